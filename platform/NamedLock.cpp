// System-wide named lock on Linux.
//
// A lock is an address in the abstract namespace of Unix sockets (see
// NamedLockAddress). It is held by binding a stream socket to that address:
// the kernel gives an address to one socket at a time and takes it back when
// the socket's last descriptor closes, at a release or when the holding
// process dies, however it dies. There is no file and no shared memory, so
// another local user can neither truncate, rewrite, replace nor unlink
// anything of a lock. What every user can do, as every process can open the
// named mutex on the original platform, is hold the lock of a name, and so
// keep the others waiting. An abstract address is the same bytes in either
// width, so the 32-bit and the 64-bit build share their locks.
//
// The holder listens on its socket. A process that waits for the lock
// connects to it and sleeps in ppoll(): when the listening socket closes, the
// kernel resets the connections still waiting to be accepted, which wakes the
// waiter at once, at the release as at the death of the holder. A waiter also
// looks again at least every 100 ms, for the cases nobody wakes it in (the
// holder's queue of pending connections is full, or the holder took the
// connection instead of leaving it pending).
//
// Within one process, the threads take turns through FOwner. A thread that
// gives the lock up while another thread of the process waits keeps the
// system-wide part for it (no new socket), unless a connection pending on
// the holder's socket says another process waits: then it lets go, and the
// processes take turns. A thread that has waited kStarving is handed the
// lock at the next release, so that threads coming back for it at once
// cannot keep it from a waiter up to that waiter's time-out.
//
// Layout of the work:
//  - LockEntry: the lock of one address in this process: the holder's socket
//    and the in-process ownership. One per address per process, found
//    through a process-wide registry, shared by every handle that names the
//    same address and kept alive by them (and by the threads that hold it).
//  - TSystemNamedLock: the INamedLock handle given to callers.
//  - ThreadHolds: per thread, the locks the thread holds, so that a thread
//    that ends while holding gives them up.
//  - fork: the child of a fork holds none of its parent's locks. Handlers
//    registered with pthread_atfork close the child's copies of the lock
//    sockets (which would otherwise keep the parent's locks held as long as
//    the child lives, and would let the child give them up) and clear the
//    child's ownership records.
#include "NamedLock.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "Settings.h"

namespace ferrox::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Longest abstract address: the bytes of sun_path after the leading NUL.
constexpr size_t kMaxAddress = sizeof(sockaddr_un::sun_path) - 1;
constexpr char kAddressPrefix[] = "ferrox-lock";
// A waiter looks at the lock again at least this often, even when nobody
// wakes it.
constexpr int64_t kRecheckMs = 100;
// A thread of this process that has waited this long for a lock another
// thread of the process holds is handed the lock at the next release, before
// the threads that come back for it at once (which otherwise win, as they
// are already running, and could starve it up to its time-out).
constexpr auto kStarving = std::chrono::milliseconds(20);
// Pending connections of waiting processes the holder's socket keeps; one
// per waiting process is enough, and a full queue only costs the waiters
// their prompt wake-up.
constexpr int kWaitQueue = 128;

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

std::string Escaped(const std::string &name) {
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
    return encoded;
}

// ---------------------------------------------------------------------------
// Sockets of the locks, and fork.
//
// Every socket of a lock is made and closed under this guard, its record
// (an atomic slot of its LockEntry) updated in the same step. The fork
// handlers hold the guard across fork(), so that a child finds in the records
// exactly the lock sockets its copy of the descriptor table has. A plain
// mutex: the child may unlock it (a read-write lock it could not).

std::mutex &ForkGuard() {
    static auto *guard = new std::mutex;  // never destroyed: used at exit
    return *guard;
}

// A new Unix stream socket, recorded in `slot`; -1 (and errno) on failure.
int OpenSocket(std::atomic<int> &slot, int extraFlags) {
    std::lock_guard guard(ForkGuard());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | extraFlags, 0);
    slot.store(fd, std::memory_order_relaxed);
    return fd;
}

// Closes the socket recorded in `slot`, if any. errno is kept.
void CloseSocket(std::atomic<int> &slot) {
    const int saved = errno;
    {
        std::lock_guard guard(ForkGuard());
        const int fd = slot.exchange(-1, std::memory_order_relaxed);
        if (fd >= 0) ::close(fd);
    }
    errno = saved;
}

// Sleeps `ns` nanoseconds (a bounded re-check period, not a busy wait).
void SleepNs(int64_t ns) {
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// ---------------------------------------------------------------------------
// One lock of this process.

class LockEntry {
public:
    explicit LockEntry(const std::string &address)
        : FFree(new std::condition_variable), FHandOff(new std::condition_variable) {
        std::memset(&FAddr, 0, sizeof FAddr);
        FAddr.sun_family = AF_UNIX;
        // sun_path[0] stays 0: an abstract address, not a file.
        std::memcpy(FAddr.sun_path + 1, address.data(), std::min(address.size(), kMaxAddress));
        FAddrLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 +
                                          std::min(address.size(), kMaxAddress));
    }
    ~LockEntry() {
        CloseSocket(FHolderFd);
        CloseSocket(FWaitFd);
    }
    LockEntry(const LockEntry &) = delete;
    LockEntry &operator=(const LockEntry &) = delete;

    // Takes one level for the calling thread. `self` is the shared_ptr that
    // owns this object (recorded in the thread's list of held locks).
    bool Acquire(const std::shared_ptr<LockEntry> &self, int32_t timeoutMs);
    // Gives one level back; ignored when the calling thread is not the holder.
    void Release();
    // Called when the holding thread ends: gives every level up.
    void Abandon(std::thread::id dead);

    // fork(): the handlers of the registry lock every entry before, and
    // either unlock it (parent) or reset it (child) after.
    void LockForFork() { FMutex.lock(); }
    void UnlockAfterFork() { FMutex.unlock(); }
    // In the child, with FMutex locked by LockForFork and the fork guard
    // held: holds nothing, owns nothing. Closes only the child's copies.
    void ResetInChild();

private:
    enum class BindResult { Held, InUse, Failed };
    enum class WaitResult { Woken, NotListening, Busy };

    // Cross-process part; called only by the in-process owner, without FMutex.
    bool LockSystemWide(Clock::time_point deadline, bool tryOnce);
    BindResult TryBind();
    WaitResult WaitForHolder(int64_t sliceNs);
    void UnlockSystemWide() { CloseSocket(FHolderFd); }
    // With FMutex, by the in-process owner that gives the lock up: to the
    // starving thread if there is one, else to whoever comes first (waking
    // `wakeAll` or one of the waiters).
    void PassOn(bool wakeAll);
    // With FMutex, by the owner whose last level goes: clears its hold, and
    // gives the system-wide part up unless it is kept for a waiting thread.
    void LetGo();
    // With FMutex: gives the system-wide part up when it was kept for
    // threads of this process and none is left to take it.
    void DropIfIdle();
    // Whether another process waits: a connection pending on the holder's
    // socket (one that gave up may still be counted, which only costs a
    // release that was not needed).
    bool OthersWait() const;

    sockaddr_un FAddr;
    socklen_t FAddrLen;

    // The socket bound to the address while this process holds the lock (or
    // is getting it); -1 otherwise.
    std::atomic<int> FHolderFd{-1};
    // The socket of this process's waiter, connected to the holder; -1
    // otherwise.
    std::atomic<int> FWaitFd{-1};

    std::mutex FMutex;
    // Signalled when FOwner becomes empty. Pointers only so that a forked
    // child can start with fresh ones: the old ones may count waiters that
    // were threads of the parent.
    std::unique_ptr<std::condition_variable> FFree;  // guarded by FMutex
    // Signalled when the lock is handed to FStarving; only that thread waits
    // on it.
    std::unique_ptr<std::condition_variable> FHandOff;  // guarded by FMutex
    // Guarded by FMutex: the waiting thread the next release hands the lock
    // to; empty when none waited kStarving yet.
    std::thread::id FStarving;
    // Guarded by FMutex: threads waiting on FFree, and whether one of them
    // was woken and has not run yet (no other is woken meanwhile: on a busy
    // machine the woken ones would pile up, each to find the lock taken).
    uint32_t FFreeWaiters = 0;
    bool FWoken = false;
    // Guarded by FMutex: the thread that holds the lock or is getting the
    // system-wide part of it; empty when nobody in this process does.
    std::thread::id FOwner;
    bool FHeld = false;  // guarded by FMutex: FOwner holds the lock
    // Guarded by FMutex: this process holds the system-wide part (FHolderFd
    // is bound), for FOwner or, between two threads, for the next owner.
    bool FSystemHeld = false;
    uint32_t FDepth = 0;  // guarded by FMutex: levels taken by FOwner
};

// The locks the current thread holds, released when the thread ends (the
// lock is then taken over by the next thread or process that asks).
struct ThreadHolds {
    std::vector<std::shared_ptr<LockEntry>> held;
    ~ThreadHolds() {
        const auto me = std::this_thread::get_id();
        // Abandon() removes nothing from `held` (it does not call back here).
        for (auto &lock : held) lock->Abandon(me);
    }
    // Takes one entry of `lock` out and hands its reference to the caller.
    std::shared_ptr<LockEntry> Remove(const LockEntry *lock) {
        auto it = std::find_if(held.begin(), held.end(),
                               [lock](const auto &p) { return p.get() == lock; });
        if (it == held.end()) return nullptr;
        std::shared_ptr<LockEntry> entry = std::move(*it);
        held.erase(it);
        return entry;
    }
};

thread_local ThreadHolds tHolds;

bool LockEntry::Acquire(const std::shared_ptr<LockEntry> &self, int32_t timeoutMs) {
    const auto me = std::this_thread::get_id();
    const bool tryOnce = timeoutMs <= 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(tryOnce ? 0 : timeoutMs);
    bool haveSystemWide = false;
    {
        std::unique_lock lk(FMutex);
        if (FOwner == me && FHeld) {
            if (FDepth == UINT32_MAX) return false;
            ++FDepth;
            return true;
        }
        if (FOwner != std::thread::id() && tryOnce) return false;
        const auto starvingAt = Clock::now() + kStarving;
        bool starving = false;
        // Until the lock is free, or handed to this thread.
        while (FOwner != std::thread::id() && FOwner != me) {
            if (!starving && FStarving == std::thread::id() && Clock::now() >= starvingAt) {
                FStarving = me;
                starving = true;
            }
            // Wake at starvingAt to claim the next release, unless claimed.
            const auto until = starving || FStarving != std::thread::id()
                                   ? deadline
                                   : std::min(deadline, starvingAt);
            std::cv_status waited;
            if (starving) {
                waited = FHandOff->wait_until(lk, until);
            } else {
                ++FFreeWaiters;
                waited = FFree->wait_until(lk, until);
                --FFreeWaiters;
                FWoken = false;
            }
            if (waited == std::cv_status::timeout && Clock::now() >= deadline &&
                FOwner != std::thread::id() && FOwner != me) {
                if (starving) FStarving = std::thread::id();
                DropIfIdle();
                return false;
            }
        }
        if (FStarving == me) FStarving = std::thread::id();
        // Reserve the lock; the other threads of this process wait
        // meanwhile. The system-wide part may still be held, kept by the
        // previous owner for this process's next one.
        FOwner = me;
        FHeld = false;
        haveSystemWide = FSystemHeld;
    }
    bool ok = false;
    try {
        ok = haveSystemWide || LockSystemWide(deadline, tryOnce);
        if (ok) {
            tHolds.held.reserve(tHolds.held.size() + 1);
            tHolds.held.push_back(self);
        }
    } catch (...) {
        ok = false;
    }
    std::lock_guard lk(FMutex);
    FSystemHeld = FHolderFd.load(std::memory_order_relaxed) >= 0;
    if (ok) {
        FHeld = true;
        FDepth = 1;
    } else {
        PassOn(true);
        DropIfIdle();
    }
    return ok;
}

bool LockEntry::OthersWait() const {
    pollfd p{FHolderFd.load(std::memory_order_relaxed), POLLIN, 0};
    return p.fd < 0 || ::poll(&p, 1, 0) != 0;
}

void LockEntry::LetGo() {
    FHeld = false;
    FDepth = 0;
    // Keep the system-wide part for the next thread of this process when one
    // waits and no other process does (a connection pending on the holder's
    // socket); else give it up, so that the processes take turns.
    const bool successor = FStarving != std::thread::id() || FFreeWaiters > 0;
    if (FSystemHeld && (!successor || OthersWait())) {
        UnlockSystemWide();
        FSystemHeld = false;
    }
}

void LockEntry::DropIfIdle() {
    if (FSystemHeld && FOwner == std::thread::id() && FStarving == std::thread::id() &&
        FFreeWaiters == 0) {
        UnlockSystemWide();
        FSystemHeld = false;
    }
}

void LockEntry::PassOn(bool wakeAll) {
    if (FStarving != std::thread::id()) {
        FOwner = FStarving;
        FStarving = std::thread::id();
        FHandOff->notify_one();
        return;
    }
    FOwner = std::thread::id();
    if (wakeAll) {
        FFree->notify_all();
    } else if (FFreeWaiters > 0 && !FWoken) {
        // One waiter is enough: it takes the lock, or finds it taken by a
        // thread that came back first (whose release wakes the next), or
        // (having given up at its deadline) lets the next release wake
        // another.
        FWoken = true;
        FFree->notify_one();
    }
}

void LockEntry::Release() {
    // Declared first, so let go of after FMutex is unlocked.
    std::shared_ptr<LockEntry> threadRef;
    std::lock_guard lk(FMutex);
    if (FOwner != std::this_thread::get_id() || !FHeld) return;
    if (--FDepth > 0) return;
    LetGo();
    threadRef = tHolds.Remove(this);
    PassOn(false);
}

void LockEntry::Abandon(std::thread::id dead) {
    std::lock_guard lk(FMutex);
    if (FOwner != dead || !FHeld) return;
    LetGo();
    PassOn(true);
}

void LockEntry::ResetInChild() {
    // Closing the copies frees nothing of the parent, whose own descriptors
    // keep its sockets (and its locks) as they are.
    for (std::atomic<int> *slot : {&FHolderFd, &FWaitFd}) {
        const int fd = slot->exchange(-1, std::memory_order_relaxed);
        if (fd >= 0) ::close(fd);
    }
    FOwner = std::thread::id();
    FStarving = std::thread::id();
    FFreeWaiters = 0;
    FWoken = false;
    FSystemHeld = false;
    FHeld = false;
    FDepth = 0;
    // The old ones are left alone (they may count threads of the parent).
    (void)FFree.release();
    (void)FHandOff.release();
    FFree.reset(new std::condition_variable);
    FHandOff.reset(new std::condition_variable);
}

LockEntry::BindResult LockEntry::TryBind() {
    const int fd = OpenSocket(FHolderFd, 0);
    if (fd < 0) return BindResult::Failed;
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&FAddr), FAddrLen) == 0) {
        if (::listen(fd, kWaitQueue) == 0) return BindResult::Held;
        CloseSocket(FHolderFd);
        return BindResult::Failed;
    }
    const bool inUse = errno == EADDRINUSE;
    CloseSocket(FHolderFd);
    return inUse ? BindResult::InUse : BindResult::Failed;
}

LockEntry::WaitResult LockEntry::WaitForHolder(int64_t sliceNs) {
    const int fd = OpenSocket(FWaitFd, SOCK_NONBLOCK);
    if (fd < 0) return WaitResult::Busy;
    // A Unix stream connection is complete (pending in the holder's queue)
    // when connect() returns, or refused at once.
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&FAddr), FAddrLen) != 0) {
        const int err = errno;
        CloseSocket(FWaitFd);
        return err == ECONNREFUSED ? WaitResult::NotListening : WaitResult::Busy;
    }
    pollfd p{fd, POLLIN, 0};
    timespec ts{static_cast<time_t>(sliceNs / 1000000000), static_cast<long>(sliceNs % 1000000000)};
    // Any end (the reset, the time, a signal) sends the caller to look again.
    (void)::ppoll(&p, 1, &ts, nullptr);
    CloseSocket(FWaitFd);
    return WaitResult::Woken;
}

bool LockEntry::LockSystemWide(Clock::time_point deadline, bool tryOnce) {
    // Pause after a refused connection, doubled up to the re-check period
    // while the address stays bound by a socket that does not listen.
    int64_t pauseNs = 0;
    for (;;) {
        switch (TryBind()) {
            case BindResult::Held:
                return true;
            case BindResult::Failed:
                return false;
            case BindResult::InUse:
                break;
        }
        if (tryOnce) return false;
        // Whole nanoseconds: never give up before the deadline.
        const int64_t leftNs =
            std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
        if (leftNs <= 0) return false;
        const int64_t sliceNs = std::min<int64_t>(leftNs, kRecheckMs * 1000000);
        switch (WaitForHolder(sliceNs)) {
            case WaitResult::Woken:
                pauseNs = 0;
                break;
            case WaitResult::Busy:
                SleepNs(sliceNs);
                break;
            case WaitResult::NotListening:
                // Just released (look again at once), a holder between its
                // bind and its listen, or one that never listens.
                if (pauseNs > 0) SleepNs(std::min(pauseNs, sliceNs));
                pauseNs = pauseNs == 0 ? 1000000 : std::min(pauseNs * 2, kRecheckMs * 1000000);
                break;
        }
    }
}

// ---------------------------------------------------------------------------
// Process-wide registry: lock address -> the LockEntry of this process. Never
// destroyed, so that threads ending during process exit can still use it.

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::weak_ptr<LockEntry>> entries;  // guarded by mutex
    // The entries locked across a fork(), between the handlers.
    std::vector<std::shared_ptr<LockEntry>> forking;  // guarded by mutex
};

Registry &TheRegistry();

void PrepareFork() {
    Registry &reg = TheRegistry();
    reg.mutex.lock();
    try {
        for (auto &[address, weak] : reg.entries) {
            if (auto entry = weak.lock()) reg.forking.push_back(std::move(entry));
        }
    } catch (...) {
        // Out of memory: the entries not collected keep their state in the
        // child, as without these handlers.
    }
    for (auto &entry : reg.forking) entry->LockForFork();
    ForkGuard().lock();
}

void AfterForkInParent() {
    Registry &reg = TheRegistry();
    ForkGuard().unlock();
    std::vector<std::shared_ptr<LockEntry>> entries = std::move(reg.forking);
    reg.forking.clear();
    for (auto &entry : entries) entry->UnlockAfterFork();
    reg.mutex.unlock();
    // `entries` goes last, outside every lock: it may hold the last reference.
}

void AfterForkInChild() {
    Registry &reg = TheRegistry();
    std::vector<std::shared_ptr<LockEntry>> entries = std::move(reg.forking);
    reg.forking.clear();
    for (auto &entry : entries) {
        entry->ResetInChild();
        entry->UnlockAfterFork();
    }
    ForkGuard().unlock();
    reg.mutex.unlock();
    // The forking thread is the child's only thread; what it held in the
    // parent it does not hold here.
    std::vector<std::shared_ptr<LockEntry>> held = std::move(tHolds.held);
    tHolds.held.clear();
}

Registry &TheRegistry() {
    static Registry *registry = [] {
        auto *r = new Registry;
        (void)::pthread_atfork(PrepareFork, AfterForkInParent, AfterForkInChild);
        return r;
    }();
    return *registry;
}

std::shared_ptr<LockEntry> SharedLockEntry(const std::string &address) {
    Registry &reg = TheRegistry();
    std::lock_guard lk(reg.mutex);
    // Forget locks nobody uses any more (their LockEntry is already gone).
    std::erase_if(reg.entries, [](const auto &entry) { return entry.second.expired(); });
    auto it = reg.entries.find(address);
    if (it != reg.entries.end()) {
        if (auto existing = it->second.lock()) return existing;
    }
    auto made = std::make_shared<LockEntry>(address);
    reg.entries[address] = made;
    return made;
}

// The handle given to callers.
class TSystemNamedLock final : public INamedLock {
public:
    explicit TSystemNamedLock(std::shared_ptr<LockEntry> entry) : FEntry(std::move(entry)) {}
    bool Acquire(int32_t timeoutMs) override {
        try {
            return FEntry->Acquire(FEntry, timeoutMs);
        } catch (...) {
            return false;
        }
    }
    void Release() override {
        try {
            FEntry->Release();
        } catch (...) {
        }
    }

private:
    const std::shared_ptr<LockEntry> FEntry;
};

}  // namespace

std::string NamedLockAddress(const std::string &name) {
    const std::string scope = LockScopeSetting();
    std::string head = kAddressPrefix;
    if (!scope.empty()) {
        head += '.';
        AppendHex64(head, Fnv1a64(scope));
    }
    head += '/';
    std::string address = head + Escaped(name);
    if (address.size() <= kMaxAddress) return address;

    // Too long: a prefix, "~" (never part of an escaped name, so a shortened
    // address cannot equal a whole one) and two 64-bit hashes of the scope
    // and the whole name.
    constexpr size_t kHashLen = 1 + 32;
    size_t keep = kMaxAddress - kHashLen;
    // Do not cut an escape in two.
    if (keep >= 1 && address[keep - 1] == '%') {
        keep -= 1;
    } else if (keep >= 2 && address[keep - 2] == '%') {
        keep -= 2;
    }
    const std::string whole = scope + '\0' + name;
    address.resize(keep);
    address += '~';
    AppendHex64(address, Fnv1a64(whole));
    AppendHex64(address, MixHash64(whole));
    return address;
}

std::unique_ptr<INamedLock> OpenSystemNamedLock(const std::string &name) {
    try {
        return std::make_unique<TSystemNamedLock>(SharedLockEntry(NamedLockAddress(name)));
    } catch (...) {
        return nullptr;
    }
}

}  // namespace ferrox::platform
