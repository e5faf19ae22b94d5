// System-wide named lock on Linux.
//
// Layout of the work:
//  - LockFile: one open lock file of this process (fd + the shared futex
//    word mapped from it) and the in-process ownership of it. One per lock
//    file per process, found through a process-wide registry, shared by
//    every handle that names the same file and kept alive by them (and by the
//    threads that hold it).
//  - TSystemNamedLock: the INamedLock handle given to callers.
//  - ThreadHolds: per thread, the lock files the thread holds, so that a
//    thread that ends while holding gives them up.
//
// Cross-process exclusion is flock(LOCK_EX) on the file: the kernel drops it
// when the holder process dies, however it dies. Only 32-bit words live in
// the shared file, so the 32-bit and the 64-bit build share the same locks.
#include "NamedLock.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "Settings.h"

namespace ferrox::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Longest file name the lock directory accepts.
constexpr size_t kMaxFileName = 255;
constexpr char kLockSuffix[] = ".lock";
// A waiter looks at the lock again at least this often, even when nobody
// wakes it: that is how it notices a holder process that died.
constexpr int64_t kPollSliceMs = 100;

// ---------------------------------------------------------------------------
// The one place where errno is read and turned into what the lock code needs.

enum class OsStatus { Ok, WouldBlock, Interrupted, TimedOut, Failed };

OsStatus OsResult(long rc) {
    if (rc != -1) return OsStatus::Ok;
    switch (errno) {
        case EWOULDBLOCK:  // == EAGAIN
            return OsStatus::WouldBlock;
        case EINTR:
            return OsStatus::Interrupted;
        case ETIMEDOUT:
            return OsStatus::TimedOut;
        default:
            return OsStatus::Failed;
    }
}

// ---------------------------------------------------------------------------
// Futex on a word of a shared file mapping (not FUTEX_PRIVATE: the waiters are
// in other processes too).

// The kernel's own timespec for SYS_futex: two longs in either width,
// whatever width the C library gives time_t.
struct KernelTimespec {
    long tv_sec;
    long tv_nsec;
};

OsStatus FutexWait(uint32_t *word, uint32_t expected, int64_t timeoutNs) {
    KernelTimespec ts{static_cast<long>(timeoutNs / 1000000000),
                      static_cast<long>(timeoutNs % 1000000000)};
    return OsResult(syscall(SYS_futex, word, FUTEX_WAIT, expected, &ts, nullptr, 0));
}

void FutexWakeAll(uint32_t *word) {
    (void)OsResult(syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0));
}

// ---------------------------------------------------------------------------
// Names.

uint64_t Fnv1a64(const std::string &s) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

// A second hash, independent of FNV: a multiply-rotate over the bytes and the
// length, finished with the splitmix64 mixer. Plain 64-bit arithmetic, so
// both builds compute the same value.
uint64_t MixHash64(const std::string &s) {
    uint64_t h = 0x9e3779b97f4a7c15ull ^ static_cast<uint64_t>(s.size());
    for (unsigned char c : s) {
        h = (h ^ c) * 0xff51afd7ed558ccdull;
        h = (h << 29) | (h >> 35);
    }
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9ull;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebull;
    h ^= h >> 31;
    return h;
}

void AppendHex64(std::string &out, uint64_t v) {
    static const char kHex[] = "0123456789abcdef";
    for (int shift = 60; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

bool IsPlainNameByte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

// Opens the lock directory, creating it (one level, sticky and writable by
// everybody, like /tmp) when missing. -1 on failure.
int OpenLockDirectory(const std::string &dir) {
    if (::mkdir(dir.c_str(), 01777) == 0) {
        // mkdir obeys the umask; the directory is shared by every user.
        (void)OsResult(::chmod(dir.c_str(), 01777));
    }
    for (;;) {
        const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) return fd;
        if (OsResult(fd) != OsStatus::Interrupted) return -1;
    }
}

// ---------------------------------------------------------------------------
// One lock file of this process.

class LockFile {
public:
    LockFile(int fd, uint32_t *word) : FFd(fd), FWord(word) {}
    ~LockFile() {
        ::munmap(FWord, sizeof(uint32_t));
        ::close(FFd);
    }
    LockFile(const LockFile &) = delete;
    LockFile &operator=(const LockFile &) = delete;

    // Takes one level for the calling thread. `self` is the shared_ptr that
    // owns this object (recorded in the thread's list of held locks).
    bool Acquire(const std::shared_ptr<LockFile> &self, int32_t timeoutMs);
    // Gives one level back; ignored when the calling thread is not the holder.
    void Release();
    // Called when the holding thread ends: gives every level up.
    void Abandon(std::thread::id dead);

private:
    // Cross-process part; called only by the in-process owner, without FMutex.
    bool LockSystemWide(Clock::time_point deadline, bool tryOnce);
    void UnlockSystemWide();

    const int FFd;
    uint32_t *const FWord;  // futex word in the shared mapping, bumped by every release

    std::mutex FMutex;
    std::condition_variable FFree;  // signalled when FOwner becomes empty
    // Guarded by FMutex: the thread that holds the lock or is getting the
    // system-wide part of it; empty when nobody in this process does.
    std::thread::id FOwner;
    bool FHeld = false;   // guarded by FMutex: FOwner holds the flock
    uint32_t FDepth = 0;  // guarded by FMutex: levels taken by FOwner
};

// The lock files the current thread holds, released when the thread ends
// (the lock is then taken over by the next thread or process that asks).
struct ThreadHolds {
    std::vector<std::shared_ptr<LockFile>> held;
    ~ThreadHolds() {
        const auto me = std::this_thread::get_id();
        // Abandon() removes nothing from `held` (it does not call back here).
        for (auto &lock : held) lock->Abandon(me);
    }
    // Takes one entry of `lock` out and hands its reference to the caller.
    std::shared_ptr<LockFile> Remove(const LockFile *lock) {
        auto it = std::find_if(held.begin(), held.end(),
                               [lock](const auto &p) { return p.get() == lock; });
        if (it == held.end()) return nullptr;
        std::shared_ptr<LockFile> entry = std::move(*it);
        held.erase(it);
        return entry;
    }
};

thread_local ThreadHolds tHolds;

bool LockFile::Acquire(const std::shared_ptr<LockFile> &self, int32_t timeoutMs) {
    const auto me = std::this_thread::get_id();
    const bool tryOnce = timeoutMs <= 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(tryOnce ? 0 : timeoutMs);
    {
        std::unique_lock lk(FMutex);
        if (FOwner == me && FHeld) {
            if (FDepth == UINT32_MAX) return false;
            ++FDepth;
            return true;
        }
        while (FOwner != std::thread::id()) {
            if (tryOnce) return false;
            if (FFree.wait_until(lk, deadline) == std::cv_status::timeout &&
                FOwner != std::thread::id())
                return false;
        }
        // Reserve the right to take the system-wide part; the other threads
        // of this process wait on FFree meanwhile.
        FOwner = me;
        FHeld = false;
    }
    bool ok = false;
    try {
        ok = LockSystemWide(deadline, tryOnce);
        if (ok) {
            tHolds.held.reserve(tHolds.held.size() + 1);
            tHolds.held.push_back(self);
        }
    } catch (...) {
        if (ok) UnlockSystemWide();
        ok = false;
    }
    std::lock_guard lk(FMutex);
    if (ok) {
        FHeld = true;
        FDepth = 1;
    } else {
        FOwner = std::thread::id();
        FFree.notify_all();
    }
    return ok;
}

void LockFile::Release() {
    // Declared first, so let go of after FMutex is unlocked.
    std::shared_ptr<LockFile> threadRef;
    std::lock_guard lk(FMutex);
    if (FOwner != std::this_thread::get_id() || !FHeld) return;
    if (--FDepth > 0) return;
    UnlockSystemWide();
    FHeld = false;
    FOwner = std::thread::id();
    threadRef = tHolds.Remove(this);
    // One waiter is enough: it takes the lock, or (having given up at its
    // deadline) finds it owned by a newcomer whose release wakes the next.
    FFree.notify_one();
}

void LockFile::Abandon(std::thread::id dead) {
    std::lock_guard lk(FMutex);
    if (FOwner != dead || !FHeld) return;
    UnlockSystemWide();
    FHeld = false;
    FDepth = 0;
    FOwner = std::thread::id();
    FFree.notify_all();
}

bool LockFile::LockSystemWide(Clock::time_point deadline, bool tryOnce) {
    std::atomic_ref<uint32_t> seqWord(*FWord);
    for (;;) {
        // Read the release count before trying: a release after a failed try
        // changes it, so the futex wait below cannot miss that release.
        const uint32_t seq = seqWord.load(std::memory_order_acquire);
        const OsStatus st = OsResult(::flock(FFd, LOCK_EX | LOCK_NB));
        if (st == OsStatus::Ok) return true;
        if (st == OsStatus::Interrupted) continue;
        if (st != OsStatus::WouldBlock || tryOnce) return false;

        // Whole nanoseconds: never wake before the deadline.
        const int64_t leftNs =
            std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
        if (leftNs <= 0) return false;
        const int64_t sliceNs = std::min<int64_t>(leftNs, kPollSliceMs * 1000000);
        if (FutexWait(FWord, seq, sliceNs) == OsStatus::Failed) {
            // No futex (a filtered system call): fall back to plain sleeps.
            timespec ts{0, static_cast<long>(std::min<int64_t>(sliceNs, 10000000))};
            ::nanosleep(&ts, nullptr);
        }
    }
}

void LockFile::UnlockSystemWide() {
    (void)OsResult(::flock(FFd, LOCK_UN));
    std::atomic_ref<uint32_t>(*FWord).fetch_add(1, std::memory_order_release);
    FutexWakeAll(FWord);
}

// Opens (creating when needed) the lock file `fileName` in `dir`. Null when
// anything fails.
std::shared_ptr<LockFile> OpenLockFile(const std::string &dir, const std::string &fileName) {
    const int dirFd = OpenLockDirectory(dir);
    if (dirFd < 0) return nullptr;
    int fd = -1;
    for (;;) {
        // O_NOFOLLOW: a link planted in the shared directory is refused, not
        // followed to some other file.
        fd = ::openat(dirFd, fileName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0 || OsResult(fd) != OsStatus::Interrupted) break;
    }
    ::close(dirFd);
    if (fd < 0) return nullptr;

    struct stat st {};
    if (OsResult(::fstat(fd, &st)) != OsStatus::Ok || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    // Every user of the instrument must be able to open the file: beat the
    // umask (fails harmlessly on a file made by another user).
    if ((st.st_mode & 0777) != 0666) (void)OsResult(::fchmod(fd, 0666));
    if (st.st_size < static_cast<off_t>(sizeof(uint32_t)) &&
        OsResult(::ftruncate(fd, sizeof(uint32_t))) != OsStatus::Ok) {
        ::close(fd);
        return nullptr;
    }
    void *map = ::mmap(nullptr, sizeof(uint32_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        ::close(fd);
        return nullptr;
    }
    try {
        return std::make_shared<LockFile>(fd, static_cast<uint32_t *>(map));
    } catch (...) {
        ::munmap(map, sizeof(uint32_t));
        ::close(fd);
        return nullptr;
    }
}

// Process-wide registry: lock file path -> the LockFile open for it. Never
// destroyed, so that threads ending during process exit can still use it.
struct Registry {
    std::mutex mutex;
    std::map<std::string, std::weak_ptr<LockFile>> files;  // guarded by mutex
};

Registry &TheRegistry() {
    static Registry *registry = new Registry;
    return *registry;
}

std::shared_ptr<LockFile> SharedLockFile(const std::string &dir, const std::string &fileName) {
    const std::string path = dir + "/" + fileName;
    Registry &reg = TheRegistry();
    std::lock_guard lk(reg.mutex);
    // Forget files nobody uses any more (their LockFile is already gone).
    std::erase_if(reg.files, [](const auto &entry) { return entry.second.expired(); });
    auto it = reg.files.find(path);
    if (it != reg.files.end()) {
        if (auto existing = it->second.lock()) return existing;
    }
    auto opened = OpenLockFile(dir, fileName);
    if (opened) reg.files[path] = opened;
    return opened;
}

// The handle given to callers.
class TSystemNamedLock final : public INamedLock {
public:
    explicit TSystemNamedLock(std::shared_ptr<LockFile> file) : FFile(std::move(file)) {}
    bool Acquire(int32_t timeoutMs) override {
        try {
            return FFile->Acquire(FFile, timeoutMs);
        } catch (...) {
            return false;
        }
    }
    void Release() override {
        try {
            FFile->Release();
        } catch (...) {
        }
    }

private:
    const std::shared_ptr<LockFile> FFile;
};

}  // namespace

std::string NamedLockDirectory() { return LockDirectorySetting(); }

std::string NamedLockFileName(const std::string &name) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(name.size());
    for (unsigned char c : name) {
        if (IsPlainNameByte(c)) {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += kHex[c >> 4];
            encoded += kHex[c & 0xF];
        }
    }
    // The suffix also keeps "", "." and ".." from naming a directory.
    const size_t suffixLen = sizeof(kLockSuffix) - 1;
    if (encoded.size() + suffixLen <= kMaxFileName) return encoded + kLockSuffix;

    // Too long: a prefix, "~" (never part of an encoded name, so a shortened
    // name cannot equal a plain one) and two 64-bit hashes of the whole name.
    constexpr size_t kHashLen = 1 + 32;
    size_t keep = kMaxFileName - suffixLen - kHashLen;
    // Do not cut an escape in two.
    if (keep >= 1 && encoded[keep - 1] == '%') {
        keep -= 1;
    } else if (keep >= 2 && encoded[keep - 2] == '%') {
        keep -= 2;
    }
    std::string out = encoded.substr(0, keep);
    out += '~';
    AppendHex64(out, Fnv1a64(name));
    AppendHex64(out, MixHash64(name));
    out += kLockSuffix;
    return out;
}

std::unique_ptr<INamedLock> OpenSystemNamedLock(const std::string &name) {
    try {
        auto file = SharedLockFile(NamedLockDirectory(), NamedLockFileName(name));
        if (!file) return nullptr;
        return std::make_unique<TSystemNamedLock>(std::move(file));
    } catch (...) {
        return nullptr;
    }
}

}  // namespace ferrox::platform
