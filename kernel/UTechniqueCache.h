// Technique files deciphered, checked and parsed once per content, for every
// channel and connection of the process: loading one file on sixteen
// channels reads its records once.
//
// An entry is keyed by the file's identity (device and inode) and is served
// only while its size, modification and status-change times (nanoseconds)
// are those it was read with. A file changed within the file system's time
// granularity of its reading could be rewritten again without its times
// moving: such an entry keeps its bytes and is served only after the file
// was read again and found byte for byte the same (the first such check made
// long enough after the last change makes the entry plain). So a changed file
// is never served from the cache.
//
// Bounds: at most kTechniqueCacheEntries entries and kTechniqueCacheBytes of
// parsed content; the least recently used go first, and a file bigger than
// the byte bound is parsed for its caller only.
//
// Threads: Get, Clear and Stats may be called from any thread at once. One
// lock guards the table; files are read and parsed outside it, so that two
// callers may parse the same new file at once (the later one's result is
// kept). An image, once handed out, is immutable and lives as long as a
// caller holds it, whatever the cache does meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "UTechniqueFile.h"

namespace ferrox {

inline constexpr size_t kTechniqueCacheEntries = 64;
inline constexpr size_t kTechniqueCacheBytes = size_t{32} << 20;

// A technique file as the loaders need it.
struct TTechniqueImage {
    // 0; ERR_GEN_FUNCTIONFAILED when the file deciphers to no line;
    // ERR_TECH_ECCFILECORRUPTED when its checksum line is missing or wrong.
    // The fields below are meaningful only for 0.
    int32_t status = 0;
    std::vector<std::string> lines;  // checksum line removed
    std::string version;             // version text of the header line
    // ParseEccRecords of the lines (0 or ERR_TECH_ECCFILECORRUPTED), and
    // the records it gave.
    int32_t recordsStatus = 0;
    TEccFile records;
    // The records labelled "dev" or "id" (any letter case), in file order:
    // the instrument and technique tests give the same answer on them as on
    // all records, without going through thousands of them at every load.
    TEccFile markers;
    size_t bytes = 0;  // memory it takes, roughly
};

class TTechniqueCache {
public:
    static TTechniqueCache &Instance();

    // The image of the file at path, from the cache or read now. Throws
    // std::runtime_error when the file cannot be read.
    std::shared_ptr<const TTechniqueImage> Get(const std::string &path);
    void Clear();

    struct TStats {
        uint64_t hits = 0;    // served without deciphering
        uint64_t parses = 0;  // files deciphered and parsed
        uint64_t checks = 0;  // hits that needed the bytes compared
        size_t entries = 0;
        size_t bytes = 0;
    };
    TStats Stats();

    TTechniqueCache();
    ~TTechniqueCache();
    TTechniqueCache(const TTechniqueCache &) = delete;
    TTechniqueCache &operator=(const TTechniqueCache &) = delete;

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
};

// Deciphers, checks and parses a technique file's bytes (no cache).
std::shared_ptr<TTechniqueImage> MakeTechniqueImage(const std::string &bytes);

}  // namespace ferrox
