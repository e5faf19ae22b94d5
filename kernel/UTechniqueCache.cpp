/*
 * Builds technique images from file bytes and keeps them in one process-wide cache keyed by device
 * and inode. Get first stats the file and serves a plain entry whose identity still matches,
 * without reading the file. Otherwise it reads a snapshot and serves a recent entry only when its
 * kept bytes are equal. Failing that, it parses outside the lock, then inserts the image at the
 * front of the recency list and evicts from the back. The byte total equals the sum of the listed
 * entries' costs, kept so by Erase, by insertion and by the release of a recent entry's bytes.
 */
#include "UTechniqueCache.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <iterator>
#include <list>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "FerroxDef.h"
#include "FileSnapshot.h"
#include "Settings.h"

namespace ferrox {

namespace {

// A string's heap block is counted only above capacity 15, shorter ones being taken as held inside
// the string object; the result is an estimate used against the byte bound.
size_t LinesBytes(const std::vector<std::string> &lines) {
    size_t n = lines.capacity() * sizeof(std::string);
    for (const std::string &l : lines) n += l.capacity() > 15 ? l.capacity() + 1 : 0;
    return n;
}

size_t RecordsBytes(const TEccFile &records) {
    size_t n = records.capacity() * sizeof(TRecEccFile);
    for (const TRecEccFile &r : records) n += r.lbl.capacity() > 15 ? r.lbl.capacity() + 1 : 0;
    return n;
}

}  // namespace

// Every status gets a bytes figure, so a failed image is cached and served like a good one.
std::shared_ptr<TTechniqueImage> MakeTechniqueImage(const std::string &bytes) {
    auto img = std::make_shared<TTechniqueImage>();
    img->lines = TEncryptionFile(TechniqueKey())
                     .DecryptBytes(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    if (img->lines.empty()) {
        img->status = ERR_GEN_FUNCTIONFAILED;
    } else if (!TEncryptionFile::VerifyAndRemoveStringArrayCheckSum(img->lines)) {
        img->status = ERR_TECH_ECCFILECORRUPTED;
    } else {
        // The guard gives an empty version when no line is left once the checksum line is removed.
        img->version = img->lines.empty() ? std::string() : EccVersionText(img->lines[0]);
        img->recordsStatus = ParseEccRecords(img->lines, img->records);
        img->records.shrink_to_fit();
        for (const TRecEccFile &r : img->records)
            if (IsTestedRecordLabel(r.lbl)) img->markers.push_back(r);
    }
    img->bytes = sizeof(TTechniqueImage) + LinesBytes(img->lines) + RecordsBytes(img->records) +
                 RecordsBytes(img->markers);
    return img;
}

struct TTechniqueCache::TImpl {
    struct TKey {
        uint64_t dev, ino;
        bool operator==(const TKey &) const = default;
    };
    struct TKeyHash {
        size_t operator()(const TKey &k) const {
            // The inode is spread by a multiplication before the device is mixed in.
            return std::hash<uint64_t>()(k.ino * 0x9E3779B97F4A7C15ull ^ k.dev);
        }
    };
    struct TEntry {
        TKey key;
        platform::TFileIdentity id;
        std::shared_ptr<const TTechniqueImage> image;
        // The file's bytes, kept while the file changed too recently for its
        // times to tell a later rewrite (empty otherwise).
        std::string raw;
        bool recent = false;
        // The cost must be the same when an entry is counted in and when it is taken out; that is
        // why the raw bytes are released only after their capacity has been subtracted.
        size_t Cost() const { return image->bytes + raw.capacity(); }
    };
    using TList = std::list<TEntry>;  // most recently used first

    std::mutex lock;  // guards everything below
    TList lru;
    std::unordered_map<TKey, TList::iterator, TKeyHash> table;
    size_t bytes = 0;
    TStats stats;

    void Erase(TList::iterator it) {
        bytes -= it->Cost();
        table.erase(it->key);
        lru.erase(it);
    }
    // splice moves the node to the front without invalidating the iterators held in the table.
    void Touch(TList::iterator it) { lru.splice(lru.begin(), lru, it); }
};

TTechniqueCache &TTechniqueCache::Instance() {
    static TTechniqueCache cache;
    return cache;
}

TTechniqueCache::TTechniqueCache() : FImpl(std::make_unique<TImpl>()) {}
TTechniqueCache::~TTechniqueCache() = default;

std::shared_ptr<const TTechniqueImage> TTechniqueCache::Get(const std::string &path) {
    TImpl &m = *FImpl;
    platform::TFileIdentity now;
    if (platform::StatFile(path, now)) {
        std::lock_guard<std::mutex> g(m.lock);
        const auto found = m.table.find({now.dev, now.ino});
        // Only a plain entry is served on stat alone; a recent one needs the bytes read and
        // compared below.
        if (found != m.table.end() && found->second->id == now && !found->second->recent) {
            m.Touch(found->second);
            ++m.stats.hits;
            return found->second->image;
        }
    }

    // Read the file; the time is taken before, so that a change made while
    // it is read counts as recent.
    const int64_t seen = platform::WallClockNs();
    std::string bytes;
    platform::TFileIdentity id;
    const platform::TSnapshotResult read = platform::ReadFileSnapshot(path, bytes, id);
    if (read == platform::TSnapshotResult::Unreadable) {
        const int err = errno;
        throw std::runtime_error("cannot read " + path + ": " + std::strerror(err));
    }
    // An Unstable snapshot is parsed for this caller only and never cached.
    if (read == platform::TSnapshotResult::Unstable) return MakeTechniqueImage(bytes);
    const TImpl::TKey key{id.dev, id.ino};
    {
        std::lock_guard<std::mutex> g(m.lock);
        const auto found = m.table.find(key);
        if (found != m.table.end() && found->second->id == id &&
            (!found->second->recent || found->second->raw == bytes)) {
            TImpl::TEntry &e = *found->second;
            if (e.recent) {
                // Once the last change is old enough, the entry becomes plain and its kept bytes
                // are dropped.
                ++m.stats.checks;
                if (!platform::IsRecentChange(id, seen)) {
                    // Any later change will move the file's times.
                    m.bytes -= e.raw.capacity();
                    std::string().swap(e.raw);
                    e.recent = false;
                }
            }
            m.Touch(found->second);
            ++m.stats.hits;
            return e.image;
        }
    }

    std::shared_ptr<const TTechniqueImage> image = MakeTechniqueImage(bytes);
    std::lock_guard<std::mutex> g(m.lock);
    ++m.stats.parses;
    const auto found = m.table.find(key);
    // An older or concurrently added entry for the same key is dropped first, so the latest parse
    // wins, even when the new image is then too big to keep.
    if (found != m.table.end()) m.Erase(found->second);
    TImpl::TEntry e{key, id, image, std::string(), platform::IsRecentChange(id, seen)};
    if (e.recent) e.raw = std::move(bytes);
    if (e.Cost() > kTechniqueCacheBytes) return image;  // for this caller only
    // Evicts from the least recently used end until there is room for one more entry and its cost:
    // with 64 entries held, one is evicted before the next goes in.
    while (!m.lru.empty() &&
           (m.lru.size() >= kTechniqueCacheEntries || m.bytes + e.Cost() > kTechniqueCacheBytes))
        m.Erase(std::prev(m.lru.end()));
    m.bytes += e.Cost();
    m.lru.push_front(std::move(e));
    m.table[key] = m.lru.begin();
    return image;
}

void TTechniqueCache::Clear() {
    TImpl &m = *FImpl;
    std::lock_guard<std::mutex> g(m.lock);
    // Images already handed out stay alive through their shared pointers, and the hit, parse and
    // check counters are not reset.
    m.table.clear();
    m.lru.clear();
    m.bytes = 0;
}

TTechniqueCache::TStats TTechniqueCache::Stats() {
    TImpl &m = *FImpl;
    std::lock_guard<std::mutex> g(m.lock);
    TStats s = m.stats;
    s.entries = m.lru.size();
    s.bytes = m.bytes;
    return s;
}

}  // namespace ferrox
