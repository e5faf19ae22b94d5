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
// system-wide part for it (no new socket), unless another process waits:
// then it lets go, and the processes take turns. A thread that has waited
// kStarving gets the lock at the next release, so that threads coming back
// for it at once cannot keep it from a waiter up to that waiter's time-out:
// the free lock is kept for it kReserve, the time to wake it (on a busy
// machine the others may take it after that, and it gets the next release),
// and such turns come at most once per kStarving (each costs a wake-up while
// the lock lies unused). A release wakes one waiting thread;
// when that thread finds the lock taken again (by a thread that called again
// at once, as busy threads do), the releases stop waking anybody, which
// would be for nothing each time, and that thread looks again every
// kSentinelRecheck instead (FBarged).
//
// Kept locks. Taking an address costs three system calls (socket, bind,
// listen) and giving it back one (close): more than the round trip the lock
// guards. So a process that takes a lock again within kHot of its release
// keeps the address bound across its next releases ("keeps" the lock):
// taking and giving back a kept lock is then a matter of FMutex alone, no
// system call at all. The process gives a kept lock up when another process
// asks for it, at once if no thread of the process holds it, else at that
// thread's release; and when nobody in the process used it for kKeepIdle.
// Who asks: a waiter connects to the address (as to any holder); a try
// (time-out 0) that finds the address bound connects only when the holder
// keeps the lock (it then waits at most kAskMs for the answer), else it gives
// up at once, as before. One thread of the process, the watcher, sleeps in
// poll() on the sockets of the kept locks and answers: it closes the socket
// of a lock nobody of its process holds (which resets the connections and
// wakes the asking processes, who take the address), or accepts and closes
// the pending connections of a lock a thread holds ("in use": a try gives
// up, a waiter connects again and sleeps until the release). A kept lock is
// marked by a second abstract address (the lock's address with "ferrox-keep"
// for "ferrox-lock"), bound while the watcher watches it: that is how a try
// knows it may ask. What keeping costs the others: a process that keeps a
// lock and dies frees it as any holder does; a try or a waiter pays a
// connection and the holder's answer (the watcher's wake-up). What another
// user can do against a keeper: ask (the keeper lets go, and takes the lock
// again at its next call), bind the mark first (the lock is then never
// kept: the old cost, nothing else), or flood the queue (the watcher accepts
// at most kAnswerBatch connections per wake-up); nothing that gives two
// processes the lock or stops the keeper from giving it up. A lock taken
// once in a while (less often than kHot) is never kept, and costs what it
// always did.
//
// Layout of the work:
//  - LockEntry: the lock of one address in this process: the holder's socket
//    and the in-process ownership. One per address per process, found
//    through a process-wide registry, shared by every handle that names the
//    same address and kept alive by them (and by the threads that hold it).
//  - TSystemNamedLock: the INamedLock handle given to callers.
//  - ThreadHolds: per thread, the locks the thread holds, so that a thread
//    that ends while holding gives them up.
//  - Watcher: the thread that watches the kept locks, and the list of the
//    entries it watches. Started with the first kept lock, it sleeps in
//    poll() (woken through an eventfd when the list changes); stopped and
//    joined when the library is unloaded (after which locks are no longer
//    kept).
//  - fork: the child of a fork holds none of its parent's locks. Handlers
//    registered with pthread_atfork close the child's copies of the lock
//    sockets (which would otherwise keep the parent's locks held as long as
//    the child lives, and would let the child give them up) and clear the
//    child's ownership records; the child has no watcher until it keeps a
//    lock of its own.
#include "NamedLock.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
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
#include <new>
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
// How often a waiter that was woken for nothing looks at the lock again
// (see FBarged).
constexpr auto kSentinelRecheck = std::chrono::milliseconds(2);
// How long a released lock is kept for the starving thread it goes to
// (which must first be woken).
constexpr auto kReserve = std::chrono::milliseconds(1);
// Pending connections of waiting processes the holder's socket keeps; one
// per waiting process is enough, and a full queue only costs the waiters
// their prompt wake-up.
constexpr int kWaitQueue = 128;
// A lock taken again within this time of its release is kept across the
// releases that follow.
constexpr auto kHot = std::chrono::milliseconds(20);
// A kept lock nobody of this process took for this long is given up.
constexpr auto kKeepIdle = std::chrono::milliseconds(50);
// How long a try (time-out 0) waits for the answer of a process that keeps
// the lock; the watcher answers at its next wake-up, so this bounds only a
// keeper that does not run (stopped, or starved of CPU).
constexpr int64_t kAskMs = 250;
// Connections the watcher accepts (and closes) per wake-up on a lock in use.
constexpr int kAnswerBatch = 64;
// The prefix of a lock's address, and of the mark of a kept lock; the same
// length, so that the mark of any address fits.
constexpr char kKeepPrefix[] = "ferrox-keep";
static_assert(sizeof kKeepPrefix == sizeof kAddressPrefix);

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

class LockEntry;

// The watcher of the kept locks (see the file comment). One per process,
// never destroyed (threads may use it during exit). Lock order: an entry's
// FMutex, then mutex, then the fork guard; the watcher thread takes an
// entry's FMutex only without holding mutex.
struct Watcher {
    std::mutex mutex;
    // Guarded by mutex: the entries watched (weak: a watched lock whose last
    // handle goes is given up by its destructor, which wakes the watcher).
    std::vector<std::weak_ptr<LockEntry>> watched;
    int wakeFd = -1;                // guarded by mutex; eventfd, made with the thread
    std::thread *thread = nullptr;  // guarded by mutex; null until started
    bool stopped = false;           // guarded by mutex: the library is being unloaded
    // Wakes the thread (to look at the list again, or to stop). errno kept.
    void Wake() const {
        const int saved = errno;
        if (wakeFd >= 0) {
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = ::write(wakeFd, &one, sizeof one);
        }
        errno = saved;
    }
};

Watcher &TheWatcher() {
    // Never destroyed (used at exit), and in the library's own static storage
    // rather than on the heap: an unloaded library leaves nothing behind
    // (the stopper empties the list when the library is unloaded).
    alignas(Watcher) static unsigned char storage[sizeof(Watcher)];
    static Watcher *watcher = new (storage) Watcher;
    return *watcher;
}

void WatcherLoop();

class LockEntry {
public:
    explicit LockEntry(const std::string &address)
        : FFree(new std::condition_variable), FHandOff(new std::condition_variable) {
        FillAddress(FAddr, FAddrLen, kAddressPrefix, address);
        FillAddress(FMark, FMarkLen, kKeepPrefix, address);
    }
    ~LockEntry() {
        // A watched socket is also referenced by the watcher's poll(): wake
        // it, so that the socket (and the address) goes at once.
        const bool watched = FWatched;
        CloseSocket(FMarkFd);
        CloseSocket(FHolderFd);
        CloseSocket(FWaitFd);
        if (watched) {
            Watcher &w = TheWatcher();
            std::lock_guard lk(w.mutex);
            w.Wake();
        }
    }
    LockEntry(const LockEntry &) = delete;
    LockEntry &operator=(const LockEntry &) = delete;

    // Takes one level for the calling thread. `self` is the shared_ptr that
    // owns this object (recorded in the thread's list of held locks).
    bool Acquire(const std::shared_ptr<LockEntry> &self, int32_t timeoutMs);
    // Gives one level back; ignored when the calling thread is not the holder.
    void Release(const std::shared_ptr<LockEntry> &self);
    // Called when the holding thread ends: gives every level up.
    void Abandon(std::thread::id dead, const std::shared_ptr<LockEntry> &self);

    // The watcher's side, on the watcher thread. What to poll: the socket
    // and its generation; false when the entry is no longer watched.
    bool WatchState(int &fd, uint64_t &generation, Clock::time_point &due);
    // After poll(): `asked` when a connection was pending on the socket.
    // False when the entry is no longer watched.
    bool Watch(int fd, uint64_t generation, bool asked, Clock::time_point now);
    // The watcher stops (library unload): gives the lock up when nobody of
    // this process holds it, and stops watching it in any case.
    void Unwatch();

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

    static void FillAddress(sockaddr_un &addr, socklen_t &len, const char *prefix,
                            const std::string &address) {
        std::memset(&addr, 0, sizeof addr);
        addr.sun_family = AF_UNIX;
        // sun_path[0] stays 0: an abstract address, not a file. The mark
        // is the address with the other prefix, of the same length.
        const size_t n = std::min(address.size(), kMaxAddress);
        std::memcpy(addr.sun_path + 1, address.data(), n);
        const size_t p = std::min(std::strlen(prefix), n);
        if (n >= std::strlen(kAddressPrefix) &&
            std::memcmp(address.data(), kAddressPrefix, std::strlen(kAddressPrefix)) == 0)
            std::memcpy(addr.sun_path + 1, prefix, p);
        len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
    }

    // Cross-process part; called only by the in-process owner, without FMutex.
    bool LockSystemWide(Clock::time_point deadline, bool tryOnce);
    BindResult TryBind();
    WaitResult WaitForHolder(int64_t sliceNs);
    // A try that found the address bound: true when the holder keeps the
    // lock and, asked, let it go (the caller then binds again).
    bool AskKeeper();
    // With FMutex: gives the system-wide part up (the socket, and the mark).
    void UnlockSystemWide();
    // With FMutex: the lock stays bound while nobody of this process holds
    // it; false when it cannot be watched (then it must be given up).
    bool StartWatching(const std::shared_ptr<LockEntry> &self);
    // With FMutex, by the in-process owner that gives the lock up: to the
    // starving thread if there is one, else to whoever comes first (waking
    // `wakeAll` or one of the waiters).
    void PassOn(bool wakeAll);
    // With FMutex, by the owner whose last level goes: clears its hold, and
    // gives the system-wide part up unless it is kept (for a waiting thread,
    // or as a kept lock).
    void LetGo(const std::shared_ptr<LockEntry> &self);
    // With FMutex: gives the system-wide part up when nobody of this process
    // holds or waits for it, unless it is kept (watched).
    void DropIfIdle(const std::shared_ptr<LockEntry> &self);
    // With FMutex: nobody of this process holds or waits for the lock.
    bool IdleLocked() const {
        return FOwner == std::thread::id() && FStarving == std::thread::id() && FFreeWaiters == 0;
    }
    // Whether another process waits: a connection pending on the holder's
    // socket (one that gave up may still be counted, which only costs a
    // release that was not needed).
    bool OthersWait() const;

    sockaddr_un FAddr;
    socklen_t FAddrLen;
    sockaddr_un FMark;  // the mark of a kept lock
    socklen_t FMarkLen;

    // The socket bound to the address while this process holds the lock (or
    // is getting it, or keeps it); -1 otherwise. Non-blocking, so that the
    // watcher's accept() never waits.
    std::atomic<int> FHolderFd{-1};
    // The socket bound to the mark while the lock is watched; -1 otherwise.
    std::atomic<int> FMarkFd{-1};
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
    // Guarded by FMutex: a waiter woken at a release found the lock taken
    // again by a thread that came back first (threads that call in a loop
    // do). Releases then wake nobody, as every wake-up would be for
    // nothing; that waiter looks again every kSentinelRecheck instead, so a
    // lock given up for good is taken within that time, and the hand-overs
    // to a starving thread keep the turns. Cleared when a waiter gets the
    // lock.
    bool FBarged = false;
    // Guarded by FMutex: the last hand-over to a starving thread, and until
    // when a free lock is kept for FStarving.
    Clock::time_point FLastHandOff{};
    Clock::time_point FReservedUntil{};
    // With FMutex: a free lock is kept for a starving thread other than `me`.
    bool ReservedForAnother(std::thread::id me, Clock::time_point now) const {
        return FStarving != std::thread::id() && FStarving != me && now < FReservedUntil;
    }
    // Guarded by FMutex: the thread that holds the lock or is getting the
    // system-wide part of it; empty when nobody in this process does.
    std::thread::id FOwner;
    bool FHeld = false;  // guarded by FMutex: FOwner holds the lock
    // Guarded by FMutex: this process holds the system-wide part (FHolderFd
    // is bound), for FOwner or, between two threads, for the next owner, or
    // as a kept lock.
    bool FSystemHeld = false;
    uint32_t FDepth = 0;  // guarded by FMutex: levels taken by FOwner
    // Guarded by FMutex: the address is kept across releases (taken again
    // within kHot of a release); cleared when it is given up.
    bool FKeep = false;
    // Guarded by FMutex: the watcher watches FHolderFd (and FMarkFd is bound).
    bool FWatched = false;
    // Guarded by FMutex: the watcher found another process asking while a
    // thread held the lock: give it up at the release.
    bool FOthersWait = false;
    // Guarded by FMutex: when the last level was last given back; the far
    // past when another process asked for the lock since.
    Clock::time_point FLastRelease{};
    // Guarded by FMutex: counts the sockets bound to the address, so that
    // the watcher never acts on a socket that was replaced meanwhile.
    uint64_t FGeneration = 0;
};

// The locks the current thread holds, released when the thread ends (the
// lock is then taken over by the next thread or process that asks).
struct ThreadHolds {
    std::vector<std::shared_ptr<LockEntry>> held;
    ~ThreadHolds() {
        const auto me = std::this_thread::get_id();
        // Abandon() removes nothing from `held` (it does not call back here).
        for (auto &lock : held) lock->Abandon(me, lock);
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
        if (tryOnce && (FOwner != std::thread::id() || ReservedForAnother(me, Clock::now())))
            return false;
        const auto starvingAt = Clock::now() + kStarving;
        bool starving = false;
        // This thread was woken at a release and found the lock taken again:
        // it looks again every kSentinelRecheck (see FBarged).
        bool sentinel = false;
        bool waitedHere = false;
        // Until the lock is free (and not kept for a starving thread), or
        // handed to this thread.
        for (;;) {
            const auto now = Clock::now();
            if (FOwner == me || (FOwner == std::thread::id() && !ReservedForAnother(me, now)))
                break;
            waitedHere = true;
            // At most one hand-over per kStarving.
            const auto claimAt = std::max(starvingAt, FLastHandOff + kStarving);
            if (!starving && FStarving == std::thread::id() && now >= claimAt) {
                FStarving = me;
                starving = true;
            }
            // Wake at claimAt to claim the next release, unless claimed.
            // Claimed by another: look again after kStarving, to claim the
            // next one (the hand-over also wakes a waiter for that).
            auto until = deadline;
            if (!starving) {
                until = std::min(until, FStarving == std::thread::id() ? claimAt : now + kStarving);
                if (sentinel) until = std::min(until, now + kSentinelRecheck);
                // Kept for a starving thread: free for all when that ends.
                if (FOwner == std::thread::id()) until = std::min(until, FReservedUntil);
            }
            std::cv_status waited;
            if (starving) {
                waited = FHandOff->wait_until(lk, until);
            } else {
                ++FFreeWaiters;
                waited = FFree->wait_until(lk, until);
                --FFreeWaiters;
                const bool woken = FWoken;
                FWoken = false;
                if (woken && waited == std::cv_status::no_timeout && FOwner != std::thread::id() &&
                    FOwner != me) {
                    // Woken for nothing: the releasing thread came back first.
                    FBarged = true;
                    sentinel = true;
                }
            }
            if (waited == std::cv_status::timeout && Clock::now() >= deadline && FOwner != me &&
                (FOwner != std::thread::id() || ReservedForAnother(me, Clock::now()))) {
                if (starving) {
                    FStarving = std::thread::id();
                    // It may have been kept for this thread: free for all now.
                    if (FOwner == std::thread::id()) FFree->notify_all();
                }
                if (sentinel) {
                    // Another waiter takes the role over.
                    FBarged = false;
                    if (FFreeWaiters > 0 && !FWoken) {
                        FWoken = true;
                        FFree->notify_one();
                    }
                }
                DropIfIdle(self);
                return false;
            }
        }
        if (waitedHere && !starving) FBarged = false;
        if (starving && FFreeWaiters > 0 && !FWoken) {
            // Handed over: the next waiter gets ready to claim the next one.
            FWoken = true;
            FFree->notify_one();
        }
        if (FStarving == me) {
            FStarving = std::thread::id();
            FReservedUntil = Clock::time_point{};
        }
        // Reserve the lock; the other threads of this process wait
        // meanwhile. The system-wide part may still be held, kept by the
        // previous owner for this process's next one, or as a kept lock.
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
    const bool bound = FHolderFd.load(std::memory_order_relaxed) >= 0;
    if (bound && !FSystemHeld) {
        // Newly bound: kept across releases when taken again soon.
        ++FGeneration;
        FKeep = Clock::now() - FLastRelease < kHot;
    }
    FSystemHeld = bound;
    if (ok) {
        FHeld = true;
        FDepth = 1;
    } else {
        PassOn(true);
        DropIfIdle(self);
    }
    return ok;
}

bool LockEntry::OthersWait() const {
    pollfd p{FHolderFd.load(std::memory_order_relaxed), POLLIN, 0};
    return p.fd < 0 || ::poll(&p, 1, 0) != 0;
}

void LockEntry::UnlockSystemWide() {
    CloseSocket(FMarkFd);
    CloseSocket(FHolderFd);
    FSystemHeld = false;
    FKeep = false;
    FOthersWait = false;
    if (FWatched) {
        // The watcher's poll() still references the socket: wake it, so
        // that it lets the socket (and the address) go.
        FWatched = false;
        Watcher &w = TheWatcher();
        std::lock_guard lk(w.mutex);
        w.Wake();
    }
}

bool LockEntry::StartWatching(const std::shared_ptr<LockEntry> &self) {
    if (FWatched) return true;
    Watcher &w = TheWatcher();
    {
        std::lock_guard lk(w.mutex);
        if (w.stopped) return false;
    }
    // The mark tells a try that it may ask. Taken by somebody else (another
    // user, say): the lock is not kept.
    const int mark = OpenSocket(FMarkFd, SOCK_NONBLOCK);
    if (mark < 0) return false;
    if (::bind(mark, reinterpret_cast<const sockaddr *>(&FMark), FMarkLen) != 0) {
        CloseSocket(FMarkFd);
        return false;
    }
    try {
        std::lock_guard lk(w.mutex);
        if (w.wakeFd < 0) {
            std::lock_guard guard(ForkGuard());
            w.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        }
        if (w.wakeFd < 0 || w.stopped) {
            CloseSocket(FMarkFd);
            return false;
        }
        std::erase_if(w.watched, [](const auto &e) { return e.expired(); });
        w.watched.push_back(self);
        if (w.thread == nullptr) w.thread = new std::thread(WatcherLoop);
        FWatched = true;
        w.Wake();
    } catch (...) {
        CloseSocket(FMarkFd);
        return false;
    }
    return true;
}

void LockEntry::LetGo(const std::shared_ptr<LockEntry> &self) {
    FHeld = false;
    FDepth = 0;
    FLastRelease = Clock::now();
    if (!FSystemHeld) return;
    // Keep the system-wide part for the next thread of this process when one
    // waits, or as a kept lock; unless another process waits (a connection
    // pending on the holder's socket: the watcher's finding for a watched
    // socket, else a look now), so that the processes take turns.
    const bool successor = FStarving != std::thread::id() || FFreeWaiters > 0;
    if ((successor || FKeep) && !FOthersWait && (FWatched || !OthersWait())) {
        if (successor || StartWatching(self)) return;
    } else if (FOthersWait || FKeep) {
        // Asked for: not kept when taken again at once.
        FLastRelease = Clock::time_point{};
    }
    UnlockSystemWide();
}

void LockEntry::DropIfIdle(const std::shared_ptr<LockEntry> &self) {
    if (!FSystemHeld || !IdleLocked() || FWatched) return;
    if (FKeep && !FOthersWait && !OthersWait() && StartWatching(self)) return;
    UnlockSystemWide();
}

void LockEntry::PassOn(bool wakeAll) {
    FOwner = std::thread::id();
    if (FStarving != std::thread::id()) {
        // Kept for the starving thread for kReserve: if it does not run by
        // then (a busy machine), the others may take it meanwhile, and it
        // gets the next release.
        const auto now = Clock::now();
        FReservedUntil = now + kReserve;
        FLastHandOff = now;
        FHandOff->notify_one();
        return;
    }
    if (wakeAll) {
        FFree->notify_all();
    } else if (FFreeWaiters > 0 && !FWoken && !FBarged) {
        // One waiter is enough: it takes the lock, or finds it taken by a
        // thread that came back first (whose release wakes the next), or
        // (having given up at its deadline) lets the next release wake
        // another.
        FWoken = true;
        FFree->notify_one();
    }
}

void LockEntry::Release(const std::shared_ptr<LockEntry> &self) {
    // Declared first, so let go of after FMutex is unlocked.
    std::shared_ptr<LockEntry> threadRef;
    std::lock_guard lk(FMutex);
    if (FOwner != std::this_thread::get_id() || !FHeld) return;
    if (--FDepth > 0) return;
    LetGo(self);
    threadRef = tHolds.Remove(this);
    PassOn(false);
}

void LockEntry::Abandon(std::thread::id dead, const std::shared_ptr<LockEntry> &self) {
    std::lock_guard lk(FMutex);
    if (FOwner != dead || !FHeld) return;
    LetGo(self);
    PassOn(true);
}

bool LockEntry::WatchState(int &fd, uint64_t &generation, Clock::time_point &due) {
    std::lock_guard lk(FMutex);
    if (!FWatched) return false;
    fd = FHolderFd.load(std::memory_order_relaxed);
    generation = FGeneration;
    // Held: looked at again after kKeepIdle; idle: when it has been idle that long.
    due = (IdleLocked() ? FLastRelease : Clock::now()) + kKeepIdle;
    return fd >= 0;
}

bool LockEntry::Watch(int fd, uint64_t generation, bool asked, Clock::time_point now) {
    std::lock_guard lk(FMutex);
    if (!FWatched || FHolderFd.load(std::memory_order_relaxed) != fd || FGeneration != generation)
        return false;
    const bool idle = IdleLocked();
    if (asked && !idle) {
        // In use: say so to whoever asks (a try gives up, a waiter connects
        // again and sleeps until the release), give the lock up at the
        // release, and stop watching (and marking) it meanwhile.
        for (int i = 0; i < kAnswerBatch; ++i) {
            std::lock_guard guard(ForkGuard());
            const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) break;
            ::close(c);
        }
        FOthersWait = true;
        FWatched = false;
        CloseSocket(FMarkFd);
        return false;
    }
    if (asked || (idle && now - FLastRelease >= kKeepIdle)) {
        if (asked) FLastRelease = Clock::time_point{};
        FWatched = false;  // the watcher is not in poll(): no wake-up needed
        UnlockSystemWide();
        return false;
    }
    return true;
}

void LockEntry::Unwatch() {
    std::lock_guard lk(FMutex);
    if (!FWatched) return;
    FWatched = false;
    FKeep = false;
    CloseSocket(FMarkFd);
    if (IdleLocked()) UnlockSystemWide();
}

void LockEntry::ResetInChild() {
    // Closing the copies frees nothing of the parent, whose own descriptors
    // keep its sockets (and its locks) as they are.
    for (std::atomic<int> *slot : {&FHolderFd, &FMarkFd, &FWaitFd}) {
        const int fd = slot->exchange(-1, std::memory_order_relaxed);
        if (fd >= 0) ::close(fd);
    }
    FOwner = std::thread::id();
    FStarving = std::thread::id();
    FFreeWaiters = 0;
    FWoken = false;
    FBarged = false;
    FLastHandOff = Clock::time_point{};
    FReservedUntil = Clock::time_point{};
    FSystemHeld = false;
    FHeld = false;
    FDepth = 0;
    FKeep = false;
    FWatched = false;
    FOthersWait = false;
    FLastRelease = Clock::time_point{};
    // The old ones are left alone (they may count threads of the parent).
    (void)FFree.release();
    (void)FHandOff.release();
    FFree.reset(new std::condition_variable);
    FHandOff.reset(new std::condition_variable);
}

LockEntry::BindResult LockEntry::TryBind() {
    const int fd = OpenSocket(FHolderFd, SOCK_NONBLOCK);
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

bool LockEntry::AskKeeper() {
    // Is the lock kept? Binding the mark fails then. (Bound here for a
    // moment otherwise, which at worst keeps a process from keeping the lock
    // at that moment.)
    {
        const int probe = OpenSocket(FWaitFd, SOCK_NONBLOCK);
        if (probe < 0) return false;
        const bool kept =
            ::bind(probe, reinterpret_cast<const sockaddr *>(&FMark), FMarkLen) != 0 &&
            errno == EADDRINUSE;
        CloseSocket(FWaitFd);
        if (!kept) return false;
    }
    const int fd = OpenSocket(FWaitFd, SOCK_NONBLOCK);
    if (fd < 0) return false;
    bool free = false;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&FAddr), FAddrLen) != 0) {
        // Not listening: just given up, or being taken.
        free = errno == ECONNREFUSED;
    } else {
        // The keeper's answer: a reset (it let go), or the end of the
        // connection (in use); nothing within kAskMs counts as in use.
        const auto until = Clock::now() + std::chrono::milliseconds(kAskMs);
        for (;;) {
            const int64_t leftMs =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (leftMs <= 0) break;
            pollfd p{fd, POLLIN, 0};
            const int n = ::poll(&p, 1, static_cast<int>(leftMs));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            char c;
            free = ::recv(fd, &c, 1, MSG_DONTWAIT) < 0 && errno == ECONNRESET;
            break;
        }
    }
    CloseSocket(FWaitFd);
    return free;
}

bool LockEntry::LockSystemWide(Clock::time_point deadline, bool tryOnce) {
    // Pause after a refused connection, doubled up to the re-check period
    // while the address stays bound by a socket that does not listen.
    int64_t pauseNs = 0;
    bool asked = false;
    for (;;) {
        switch (TryBind()) {
            case BindResult::Held:
                return true;
            case BindResult::Failed:
                return false;
            case BindResult::InUse:
                break;
        }
        if (tryOnce) {
            // Once: a keeper that lets go on being asked hands the lock over.
            if (asked || !AskKeeper()) return false;
            asked = true;
            continue;
        }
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

// The watcher thread: polls the sockets of the kept locks (and its eventfd)
// until the library is unloaded.
void WatcherLoop() {
    Watcher &w = TheWatcher();
    struct Item {
        std::weak_ptr<LockEntry> entry;
        int fd;
        uint64_t generation;
    };
    std::vector<Item> items;
    std::vector<pollfd> fds;
    for (;;) {
        std::vector<std::weak_ptr<LockEntry>> list;
        int wakeFd = -1;
        {
            std::lock_guard lk(w.mutex);
            if (w.stopped) break;
            list = w.watched;
            wakeFd = w.wakeFd;
        }
        items.clear();
        fds.clear();
        fds.push_back({wakeFd, POLLIN, 0});
        Clock::time_point due = Clock::time_point::max();
        std::vector<std::weak_ptr<LockEntry>> gone;
        for (auto &weak : list) {
            Item item{weak, -1, 0};
            Clock::time_point entryDue;
            auto entry = weak.lock();
            if (entry && entry->WatchState(item.fd, item.generation, entryDue)) {
                due = std::min(due, entryDue);
                items.push_back(item);
                fds.push_back({item.fd, POLLIN, 0});
            } else {
                gone.push_back(weak);
            }
            // `entry` goes here, outside every lock: it may be the last reference.
        }
        if (!gone.empty()) {
            std::lock_guard lk(w.mutex);
            std::erase_if(w.watched, [&](const std::weak_ptr<LockEntry> &e) {
                return e.expired() || std::any_of(gone.begin(), gone.end(), [&](const auto &g) {
                           return !g.owner_before(e) && !e.owner_before(g);
                       });
            });
        }
        int timeoutMs = -1;
        if (due != Clock::time_point::max()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
            timeoutMs = static_cast<int>(std::clamp<int64_t>(left + 1, 0, 60000));
        }
        const int n = ::poll(fds.data(), fds.size(), timeoutMs);
        if (n < 0 && errno != EINTR) SleepNs(1000000);  // out of memory: look again soon
        if (n > 0 && (fds[0].revents & POLLIN) != 0) {
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t r = ::read(wakeFd, &count, sizeof count);
        }
        const auto now = Clock::now();
        for (size_t i = 0; i < items.size(); ++i) {
            const bool asked = n > 0 && (fds[i + 1].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
            if (auto entry = items[i].entry.lock())
                (void)entry->Watch(items[i].fd, items[i].generation, asked, now);
        }
    }
    // Unloading: the kept locks are given up, and no longer kept.
    std::vector<std::weak_ptr<LockEntry>> list;
    {
        std::lock_guard lk(w.mutex);
        list.swap(w.watched);
    }
    for (auto &weak : list) {
        if (auto entry = weak.lock()) entry->Unwatch();
    }
}

// Stops and joins the watcher when the library is unloaded (or the program
// ends): its code must not run after that.
struct WatcherStopper {
    ~WatcherStopper() {
        Watcher &w = TheWatcher();
        std::thread *thread = nullptr;
        {
            std::lock_guard lk(w.mutex);
            w.stopped = true;
            thread = w.thread;
            w.thread = nullptr;
            w.Wake();
        }
        if (thread != nullptr && thread->joinable()) {
            if (thread->get_id() == std::this_thread::get_id()) {
                thread->detach();
            } else {
                thread->join();
            }
        }
        delete thread;
        // The thread is gone: its wake-up goes too, so that a library
        // loaded and unloaded again leaves no descriptor behind.
        std::lock_guard lk(w.mutex);
        if (w.wakeFd >= 0 && w.thread == nullptr) {
            ::close(w.wakeFd);
            w.wakeFd = -1;
        }
    }
};
WatcherStopper gWatcherStopper;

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
    TheWatcher().mutex.lock();
    ForkGuard().lock();
}

void AfterForkInParent() {
    Registry &reg = TheRegistry();
    ForkGuard().unlock();
    TheWatcher().mutex.unlock();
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
    // The child has no watcher thread (only the forking thread goes on),
    // and must not share the parent's eventfd: it starts one of its own
    // when it keeps a lock. The parent's thread object is left alone.
    Watcher &w = TheWatcher();
    w.thread = nullptr;
    w.watched.clear();
    if (w.wakeFd >= 0) ::close(w.wakeFd);
    w.wakeFd = -1;
    for (auto &entry : entries) entry->ResetInChild();
    w.mutex.unlock();
    for (auto &entry : entries) entry->UnlockAfterFork();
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
            FEntry->Release(FEntry);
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
