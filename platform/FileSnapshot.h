// Reading a whole file together with what identifies its content: the file
// (device and inode) and its last change (size, modification and status
// change times in nanoseconds). A cache keyed by this identity knows that a
// file whose identity is unchanged was not rewritten since, as long as the
// change happened more than the file system's time granularity after the
// identity was taken (see IsRecentChange).
//
// Pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <string>

namespace ferrox::platform {

struct TFileIdentity {
    uint64_t dev = 0;
    uint64_t ino = 0;
    int64_t size = 0;
    int64_t mtimeNs = 0;  // last modification of the content
    int64_t ctimeNs = 0;  // last change of the content or of the inode (times set by hand too)
    bool operator==(const TFileIdentity &) const = default;
};

// Identity of the file a path names (links followed); false when it cannot
// be looked at or is not a regular file.
bool StatFile(const std::string &path, TFileIdentity &id);

enum class TSnapshotResult { Ok, Unreadable, Unstable };
// Reads the whole regular file into bytes, with its identity, taken before
// and after the read and found equal (a file rewritten during the read is
// read again, a few times). Unreadable: it cannot be opened or read (errno
// tells why); Unstable: it kept changing while read (bytes then hold the
// last read, usable once but not to be kept).
TSnapshotResult ReadFileSnapshot(const std::string &path, std::string &bytes, TFileIdentity &id);

// The wall clock in nanoseconds since the epoch, the clock file times use.
int64_t WallClockNs();

// True when a file of this identity, looked at at the wall-clock time
// seenNs, may be rewritten again without its times changing: its last change
// lies within the file system's time granularity before seenNs (a margin of
// 2 s covers every local file system; a wall clock set back counts too).
bool IsRecentChange(const TFileIdentity &id, int64_t seenNs);

}  // namespace ferrox::platform
