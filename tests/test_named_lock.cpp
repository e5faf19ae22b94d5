// System-wide named lock: names, threads of one process, real processes of
// both widths sharing one lock, fork, and a second local user who tries to
// break the locks of the first.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "NamedLock.h"
#include "test_support.h"

namespace ferrox::platform {
namespace {

namespace fs = std::filesystem;
using ferrox::testing::ChildProcess;
using Clock = std::chrono::steady_clock;

std::string OwnHelper(const std::string &name) {
    return std::string(FERROX_HELPER_DIR) + "/" + name;
}

// The helper of the other width, or empty when that build is absent.
std::string OtherHelper(const std::string &name) {
    const std::string dir = FERROX_OTHER_BUILD_DIR;
    if (dir.empty()) return {};
    const std::string path = dir + "/helpers/" + name;
    return access(path.c_str(), X_OK) == 0 ? path : std::string();
}

// Runs f in a thread of its own and returns its answer.
bool InOtherThread(const std::function<bool()> &f) {
    return std::async(std::launch::async, f).get();
}

int64_t MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Whether some socket has the abstract address now (this process binds it
// for a moment to find out).
bool AddressBound(const std::string &address) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (address.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path + 1, address.data(), address.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + address.size());
    const bool bound =
        bind(fd, reinterpret_cast<const sockaddr *>(&addr), len) != 0 && errno == EADDRINUSE;
    close(fd);
    return bound;
}

// The mark a process binds while it keeps a lock across its releases.
std::string KeepMarkOf(const std::string &address) {
    return "ferrox-keep" + address.substr(std::string("ferrox-lock").size());
}

// Takes and gives back `lock` until this process keeps it (taken again
// soon after a release), which the mark shows; false if it never does.
bool MakeKept(INamedLock &lock, const std::string &name) {
    for (int i = 0; i < 100; ++i) {
        if (!lock.Acquire(0)) return false;
        lock.Release();
        if (AddressBound(KeepMarkOf(NamedLockAddress(name)))) return true;
    }
    return false;
}

// Every test gets a lock scope of its own through FERROX_LOCK_DIR (inherited
// by the helper processes), named after a fresh temporary directory.
class NamedLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        scoped_ = std::make_unique<ferrox::testing::ScopedLockDir>();
        ASSERT_FALSE(scoped_->root.empty());
        root_ = scoped_->root;
        lockDir_ = scoped_->path;
    }
    void TearDown() override { scoped_.reset(); }

    // Everything in the temporary directory.
    std::set<std::string> FilesUnderRoot() const {
        std::set<std::string> names;
        for (const auto &e : fs::recursive_directory_iterator(root_)) names.insert(e.path());
        return names;
    }

    // Starts `helper` (lock_holder) on `name`; true once it says `expect`.
    static bool StartHolder(ChildProcess &child, const std::string &helper, const std::string &name,
                            int waitMs, const std::string &expect = "held") {
        if (!child.Start(helper, {name, std::to_string(waitMs)})) return false;
        return child.ReadLine() == expect;
    }

    std::string root_, lockDir_;
    std::unique_ptr<ferrox::testing::ScopedLockDir> scoped_;
};

// --- Names -------------------------------------------------------------------

TEST_F(NamedLockTest, AddressEscapesEveryByteOutsideThePlainSet) {
    const struct {
        std::string name, escaped;
    } cases[] = {
        {"abc", "abc"},
        {"A-Z_0.9", "A-Z_0.9"},
        {"a/b", "a%2Fb"},
        {"..", ".."},
        {"", ""},
        {"a b%~", "a%20b%25%7E"},
        {std::string("\x00\xff\n", 3), "%00%FF%0A"},
        {"UOCOGJ_SEP-x-127.0.0.1", "UOCOGJ_SEP-x-127.0.0.1"},
    };
    // This test's own scope: "ferrox-lock.", 16 hex digits, "/".
    const std::string head = NamedLockAddress("");
    ASSERT_EQ(head.size(), 29u) << head;
    EXPECT_EQ(head.substr(0, 12), "ferrox-lock.");
    EXPECT_EQ(head.back(), '/');
    for (const auto &c : cases) EXPECT_EQ(NamedLockAddress(c.name), head + c.escaped) << c.name;

    // The host-wide scope has no hash; other scopes have their own.
    ASSERT_EQ(unsetenv("FERROX_LOCK_DIR"), 0);
    EXPECT_EQ(NamedLockAddress("a/b"), "ferrox-lock/a%2Fb");
    ASSERT_EQ(setenv("FERROX_LOCK_SCOPE", "other", 1), 0);
    const std::string other = NamedLockAddress("a/b");
    ASSERT_EQ(unsetenv("FERROX_LOCK_SCOPE"), 0);
    ASSERT_EQ(setenv("FERROX_LOCK_DIR", lockDir_.c_str(), 1), 0);
    EXPECT_NE(other, head + "a%2Fb");
    EXPECT_NE(other, "ferrox-lock/a%2Fb");
    EXPECT_EQ(other.substr(0, 12), "ferrox-lock.");
}

TEST_F(NamedLockTest, LongNamesGetDistinctShortAddresses) {
    const std::string a10k(10000, 'a');
    const size_t whole = 107 - NamedLockAddress("").size();  // the longest name kept whole
    const std::vector<std::string> names = {
        a10k,
        a10k.substr(0, 9999) + "b",  // differs in the last byte
        "b" + a10k.substr(1),        // differs in the first byte
        a10k + "a",                  // one byte longer
        std::string(10000, '/'),
        std::string(10000, '\xff'),
        std::string(whole, 'a'),
        std::string(whole + 1, 'a'),  // the shortest that is hashed
        std::string(whole + 2, 'a'),
    };
    std::set<std::string> addresses;
    for (const auto &name : names) {
        const std::string address = NamedLockAddress(name);
        EXPECT_LE(address.size(), 107u);
        EXPECT_EQ(address, NamedLockAddress(name)) << "not deterministic";
        const auto tilde = address.find('~');
        if (name.size() <= whole && name.find_first_not_of('a') == std::string::npos) {
            EXPECT_EQ(address, NamedLockAddress("") + name);
        } else {
            ASSERT_NE(tilde, std::string::npos) << address;
            EXPECT_EQ(address.size(), 107u);
            // The kept prefix never ends inside an escape.
            const std::string prefix = address.substr(0, tilde);
            const auto pct = prefix.rfind('%');
            if (pct != std::string::npos) {
                EXPECT_LE(pct + 3, prefix.size()) << prefix;
            }
        }
        addresses.insert(address);
    }
    EXPECT_EQ(addresses.size(), names.size());

    // Each lock holds its own address, and the same long name reaches the
    // same lock.
    std::vector<std::unique_ptr<INamedLock>> locks;
    for (const auto &name : names) {
        locks.push_back(OpenSystemNamedLock(name));
        ASSERT_NE(locks.back(), nullptr);
    }
    ASSERT_TRUE(locks[0]->Acquire(0));
    EXPECT_TRUE(AddressBound(NamedLockAddress(names[0])));
    EXPECT_FALSE(AddressBound(NamedLockAddress(names[1])));
    EXPECT_FALSE(InOtherThread([&] { return OpenSystemNamedLock(a10k)->Acquire(0); }));
    EXPECT_TRUE(InOtherThread([&] {
        auto other = OpenSystemNamedLock(names[1]);
        const bool ok = other->Acquire(0);
        other->Release();
        return ok;
    }));
    locks[0]->Release();
    EXPECT_FALSE(AddressBound(NamedLockAddress(names[0])));
}

TEST_F(NamedLockTest, LocksLeaveNothingInTheFileSystem) {
    // Names that would reach outside a directory, and a link planted where a
    // lock file used to be: nothing is made, followed or changed.
    ASSERT_TRUE(fs::create_directory(lockDir_));
    const std::string target = root_ + "/precious";
    std::ofstream(target) << "keep me";
    ASSERT_EQ(symlink(target.c_str(), (lockDir_ + "/evil.lock").c_str()), 0);
    const auto before = FilesUnderRoot();

    const std::vector<std::string> names = {
        "../escape", "/etc/passwd", "a/../../b", "..", ".", "",      "x/y/z",
        "%2F",       "/",           "~",         "\n", "-", ".lock", "evil",
    };
    for (const auto &name : names) {
        auto lock = OpenSystemNamedLock(name);
        ASSERT_NE(lock, nullptr) << name;
        ASSERT_TRUE(lock->Acquire(0)) << name;
        EXPECT_TRUE(AddressBound(NamedLockAddress(name))) << name;
        lock->Release();
    }
    EXPECT_EQ(FilesUnderRoot(), before);
    EXPECT_EQ(fs::file_size(target), 7u);
}

// --- Threads of one process ------------------------------------------------

TEST_F(NamedLockTest, HolderMayTakeItAgainAndNeedsOneReleaseEach) {
    auto lock = OpenSystemNamedLock("reentrant");
    auto second = OpenSystemNamedLock("reentrant");  // another handle, same lock
    ASSERT_TRUE(lock && second);
    auto otherThreadGetsIt = [&] {
        return InOtherThread([&] {
            const bool ok = lock->Acquire(0);
            if (ok) lock->Release();
            return ok;
        });
    };

    ASSERT_TRUE(lock->Acquire(0));
    ASSERT_TRUE(lock->Acquire(0));
    ASSERT_TRUE(second->Acquire(0));  // the holder, through another handle
    EXPECT_FALSE(otherThreadGetsIt());
    second->Release();
    lock->Release();
    EXPECT_FALSE(otherThreadGetsIt());
    lock->Release();
    EXPECT_TRUE(otherThreadGetsIt());
}

TEST_F(NamedLockTest, ReleaseByAThreadThatDoesNotHoldIsIgnored) {
    auto lock = OpenSystemNamedLock("non-holder");
    ASSERT_TRUE(lock);
    lock->Release();  // never held: nothing happens
    ASSERT_TRUE(lock->Acquire(0));
    EXPECT_FALSE(InOtherThread([&] {
        lock->Release();
        lock->Release();
        return lock->Acquire(0);
    }));
    // Still held system-wide too.
    ChildProcess child;
    EXPECT_TRUE(StartHolder(child, OwnHelper("lock_holder"), "non-holder", 0, "timeout"));
    lock->Release();
    EXPECT_TRUE(InOtherThread([&] {
        const bool ok = lock->Acquire(0);
        lock->Release();
        return ok;
    }));
}

TEST_F(NamedLockTest, ThreadThatEndsHoldingGivesTheLockUp) {
    auto lock = OpenSystemNamedLock("thread-exit");
    ASSERT_TRUE(lock);
    std::thread([&] {
        EXPECT_TRUE(lock->Acquire(0));
        EXPECT_TRUE(lock->Acquire(0));
    }).join();
    // Free for another process (the system-wide part went with the thread)...
    ChildProcess child;
    EXPECT_TRUE(StartHolder(child, OwnHelper("lock_holder"), "thread-exit", 0));
    child.Kill();
    // ...and taken over normally in this process.
    EXPECT_TRUE(lock->Acquire(0));
    lock->Release();
}

TEST_F(NamedLockTest, WaiterGivesUpAfterItsTimeOutAndGetsItOnceFree) {
    auto lock = OpenSystemNamedLock("timeout");
    ASSERT_TRUE(lock);
    std::promise<void> taken, done;
    std::thread holder([&] {
        lock->Acquire(0);
        taken.set_value();
        done.get_future().wait();
        lock->Release();
    });
    taken.get_future().wait();
    EXPECT_FALSE(lock->Acquire(0));
    const auto start = Clock::now();
    EXPECT_FALSE(lock->Acquire(150));
    EXPECT_GE(MsSince(start), 150);

    auto waiter = std::async(std::launch::async, [&] {
        const bool ok = lock->Acquire(30000);
        if (ok) lock->Release();
        return ok;
    });
    done.set_value();
    EXPECT_TRUE(waiter.get());
    holder.join();
}

TEST_F(NamedLockTest, ManyThreadsNeverOverlap) {
    constexpr int kThreads = 8, kRounds = 300;
    auto lock = OpenSystemNamedLock("contended");
    ASSERT_TRUE(lock);
    std::atomic<bool> inside{false};
    std::atomic<int> overlaps{0}, failures{0};
    long counter = 0;  // guarded by the lock alone
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                if (!lock->Acquire(60000)) {
                    ++failures;
                    continue;
                }
                if (inside.exchange(true)) ++overlaps;
                const bool nested = (i + t) % 5 == 0 && lock->Acquire(0);
                const long seen = counter;
                std::this_thread::yield();
                counter = seen + 1;
                if (nested) lock->Release();
                inside.store(false);
                lock->Release();
            }
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(counter, kThreads * kRounds);
}

// --- Kept locks: a lock this process takes again soon stays bound -----------

TEST_F(NamedLockTest, AKeptLockGoesToAnotherProcessThatAsks) {
    // A try (time-out 0) and a waiter alike get a lock this process keeps
    // while none of its threads holds it, at once; and this process takes
    // it again once they are gone.
    for (const int waitMs : {0, 30000}) {
        SCOPED_TRACE(waitMs);
        const std::string name = "kept-asked-" + std::to_string(waitMs);
        auto lock = OpenSystemNamedLock(name);
        ASSERT_TRUE(lock);
        ASSERT_TRUE(MakeKept(*lock, name)) << "never kept";
        EXPECT_TRUE(AddressBound(NamedLockAddress(name))) << "kept, yet not bound";

        ChildProcess child;
        EXPECT_TRUE(StartHolder(child, OwnHelper("lock_holder"), name, waitMs));
        EXPECT_FALSE(lock->Acquire(0)) << "both hold it";
        child.Kill();
        EXPECT_TRUE(lock->Acquire(5000));
        lock->Release();
    }
}

TEST_F(NamedLockTest, AKeptLockInUseIsGivenUpAtItsRelease) {
    auto lock = OpenSystemNamedLock("kept-busy");
    ASSERT_TRUE(lock);
    ASSERT_TRUE(MakeKept(*lock, "kept-busy"));
    ASSERT_TRUE(lock->Acquire(0));
    // Held by a thread: a try is told so, a waiter waits...
    ChildProcess tryer, waiter;
    EXPECT_TRUE(StartHolder(tryer, OwnHelper("lock_holder"), "kept-busy", 0, "timeout"));
    ASSERT_TRUE(waiter.Start(OwnHelper("lock_holder"), {"kept-busy", "30000"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // ...and gets it at the release, though this process would have kept it.
    lock->Release();
    EXPECT_EQ(waiter.ReadLine(), "held");
    EXPECT_FALSE(lock->Acquire(0));
}

TEST_F(NamedLockTest, AKeptLockUnusedForAWhileIsGivenUp) {
    auto lock = OpenSystemNamedLock("kept-idle");
    ASSERT_TRUE(lock);
    ASSERT_TRUE(MakeKept(*lock, "kept-idle"));
    const std::string address = NamedLockAddress("kept-idle");
    const auto start = Clock::now();
    while ((AddressBound(address) || AddressBound(KeepMarkOf(address))) && MsSince(start) < 10000)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(AddressBound(address)) << "still kept after " << MsSince(start) << " ms";
    EXPECT_FALSE(AddressBound(KeepMarkOf(address)));
    // And it is taken again as usual.
    ASSERT_TRUE(lock->Acquire(0));
    EXPECT_TRUE(AddressBound(address));
    lock->Release();
}

TEST_F(NamedLockTest, AKilledKeeperFreesTheLock) {
    auto lock = OpenSystemNamedLock("kept-killed");
    ASSERT_TRUE(lock);
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        // Keeps the lock (or says it could not), then waits to be killed.
        const char said = MakeKept(*lock, "kept-killed") ? 'k' : '-';
        (void)!write(ready[1], &said, 1);
        for (;;) pause();
    }
    close(ready[1]);
    char said = 0;
    EXPECT_EQ(read(ready[0], &said, 1), 1);
    close(ready[0]);
    EXPECT_EQ(said, 'k');
    EXPECT_TRUE(AddressBound(NamedLockAddress("kept-killed")));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(lock->Acquire(0));
    lock->Release();
}

// --- Processes -------------------------------------------------------------

TEST_F(NamedLockTest, LockOfAKilledProcessIsTakenOver) {
    auto lock = OpenSystemNamedLock("killed");
    ASSERT_TRUE(lock);
    ChildProcess child;
    ASSERT_TRUE(StartHolder(child, OwnHelper("lock_holder"), "killed", 0));

    EXPECT_FALSE(lock->Acquire(0));
    const auto start = Clock::now();
    EXPECT_FALSE(lock->Acquire(300));
    EXPECT_GE(MsSince(start), 300);

    // A waiter already asleep when the holder dies (nobody wakes it).
    auto waiter = std::async(std::launch::async, [&] { return lock->Acquire(30000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    child.Kill();
    ASSERT_TRUE(waiter.get());
    // The waiter thread has ended holding it: given up, so free again.
    EXPECT_TRUE(lock->Acquire(0));
    lock->Release();
}

TEST_F(NamedLockTest, ProcessesHandTheLockBackAndForth) {
    auto lock = OpenSystemNamedLock("handover");
    ASSERT_TRUE(lock);
    ChildProcess child;
    ASSERT_TRUE(StartHolder(child, OwnHelper("lock_holder"), "handover", 300));

    auto waiter = std::async(std::launch::async, [&] {
        const bool ok = lock->Acquire(30000);
        if (ok) lock->Release();
        return ok;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(child.WriteLine("release"));
    EXPECT_EQ(child.ReadLine(), "released");
    EXPECT_TRUE(waiter.get());

    ASSERT_TRUE(lock->Acquire(0));
    ASSERT_TRUE(child.WriteLine("acquire"));
    EXPECT_EQ(child.ReadLine(), "timeout");
    lock->Release();
    ASSERT_TRUE(child.WriteLine("acquire"));
    EXPECT_EQ(child.ReadLine(), "held");
}

TEST_F(NamedLockTest, BothWidthsShareOneLock) {
    const std::string other = OtherHelper("lock_holder");
    if (other.empty())
        GTEST_SKIP() << "the other-width build (FERROX_OTHER_BUILD_DIR=\"" FERROX_OTHER_BUILD_DIR
                        "\") has no helpers/lock_holder; build it to run this test";
    // A long name with bytes that need escaping: both widths must derive the
    // same address from it.
    const std::string name = "UOCOGJ_SEP-width/../" + std::string(400, 'x') + " \xe9";
    auto lock = OpenSystemNamedLock(name);
    ASSERT_TRUE(lock);
    ChildProcess child;
    ASSERT_TRUE(StartHolder(child, other, name, 0));
    EXPECT_TRUE(AddressBound(NamedLockAddress(name)));  // the same address in both widths

    EXPECT_FALSE(lock->Acquire(0));
    ASSERT_TRUE(child.WriteLine("release"));
    ASSERT_EQ(child.ReadLine(), "released");
    ASSERT_TRUE(lock->Acquire(0));
    ASSERT_TRUE(child.WriteLine("acquire"));
    EXPECT_EQ(child.ReadLine(), "timeout");
    lock->Release();
    ASSERT_TRUE(child.WriteLine("acquire"));
    ASSERT_EQ(child.ReadLine(), "held");

    auto waiter = std::async(std::launch::async, [&] { return lock->Acquire(30000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    child.Kill();
    EXPECT_TRUE(waiter.get());
}

TEST_F(NamedLockTest, BusyThreadsOfOneProcessLetAnotherProcessIn) {
    // Threads of this process take the lock one after the other without a
    // pause (between two of them the lock may stay held for this process);
    // a process that waits still gets its turn, and soon.
    auto lock = OpenSystemNamedLock("busy");
    ASSERT_TRUE(lock);
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                if (!lock->Acquire(30000)) {
                    ++failures;
                    continue;
                }
                std::this_thread::yield();
                lock->Release();
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int round = 0; round < 3; ++round) {
        ChildProcess child;
        EXPECT_TRUE(StartHolder(child, OwnHelper("lock_holder"), "busy", 5000))
            << "round " << round;
        child.Kill();
    }
    stop = true;
    for (auto &th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(NamedLockTest, ProcessesOfBothWidthsNeverOverlap) {
    constexpr int kRounds = 400;
    const std::string counterFile = root_ + "/counter";
    {
        std::ofstream out(counterFile, std::ios::binary);
        const uint32_t zero = 0;
        out.write(reinterpret_cast<const char *>(&zero), sizeof zero);
    }
    std::vector<std::string> helpers = {OwnHelper("lock_counter"), OwnHelper("lock_counter")};
    const std::string other = OtherHelper("lock_counter");
    if (!other.empty()) {
        helpers.push_back(other);
    } else {
        std::cout << "[ NOTE     ] other-width lock_counter absent: this width only\n";
    }

    std::vector<std::unique_ptr<ChildProcess>> children;
    for (const auto &path : helpers) {
        children.push_back(std::make_unique<ChildProcess>());
        ASSERT_TRUE(
            children.back()->Start(path, {"counter-lock", counterFile, std::to_string(kRounds)}));
    }
    for (auto &child : children) {
        EXPECT_EQ(child->ReadLine(120000), "done");
        EXPECT_EQ(child->Wait(), 0);
    }
    uint32_t value = 0;
    std::ifstream(counterFile, std::ios::binary)
        .read(reinterpret_cast<char *>(&value), sizeof value);
    EXPECT_EQ(value, helpers.size() * kRounds);
}

// --- fork --------------------------------------------------------------------

TEST_F(NamedLockTest, ForkedChildHoldsNoneOfItsParentsLocks) {
    // The lock held (two levels) by the thread that forks, or by another
    // thread of the parent.
    for (const bool byForkingThread : {true, false}) {
        SCOPED_TRACE(byForkingThread ? "held by the forking thread" : "held by another thread");
        const std::string name = byForkingThread ? "fork-self" : "fork-other";
        auto lock = OpenSystemNamedLock(name);
        ASSERT_TRUE(lock);
        int toChild[2], fromChild[2];
        ASSERT_EQ(pipe2(toChild, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(fromChild, O_CLOEXEC), 0);
        std::promise<void> taken, letGo;
        std::thread holder;
        if (byForkingThread) {
            ASSERT_TRUE(lock->Acquire(0));
            ASSERT_TRUE(lock->Acquire(0));
        } else {
            holder = std::thread([&] {
                const bool ok = lock->Acquire(0) && lock->Acquire(0);
                taken.set_value();
                letGo.get_future().wait();
                if (ok) {
                    lock->Release();
                    lock->Release();
                }
            });
            taken.get_future().wait();
        }

        const pid_t pid = fork();
        if (pid == 0) {
            // The child neither holds the lock nor can give the parent's up;
            // once the parent let go it takes the lock like anybody, and ends
            // holding it.
            char said[2];
            said[0] = lock->Acquire(0) ? 'H' : '-';
            for (int i = 0; i < 3; ++i) lock->Release();
            (void)!write(fromChild[1], said, 1);
            char go = 0;
            (void)!read(toChild[0], &go, 1);
            said[1] = lock->Acquire(5000) ? 'H' : '-';
            (void)!write(fromChild[1], said + 1, 1);
            _exit(0);
        }
        close(toChild[0]);
        close(fromChild[1]);
        char first = 0, second = 0;
        EXPECT_EQ(read(fromChild[0], &first, 1), 1);
        EXPECT_EQ(first, '-') << "the child believed it held its parent's lock";
        // Still held by the parent, for other processes too.
        ChildProcess other;
        EXPECT_TRUE(StartHolder(other, OwnHelper("lock_holder"), name, 0, "timeout"))
            << "the child gave its parent's lock up";

        // The parent lets go: the child's copies of its descriptors do not
        // keep the lock held.
        if (byForkingThread) {
            lock->Release();
            lock->Release();
        } else {
            letGo.set_value();
            holder.join();
        }
        EXPECT_TRUE(other.WriteLine("acquire"));
        EXPECT_EQ(other.ReadLine(), "held");
        other.Kill();

        EXPECT_EQ(write(toChild[1], "g", 1), 1);
        EXPECT_EQ(read(fromChild[0], &second, 1), 1);
        EXPECT_EQ(second, 'H') << "the child could not take the lock once it was free";
        int status = -1;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        close(toChild[1]);
        close(fromChild[0]);
        // The child's end freed it.
        EXPECT_TRUE(lock->Acquire(0));
        lock->Release();
    }
}

// --- Two users of one host ---------------------------------------------------
//
// The second user's processes run the helpers through run_as. The test user
// is created once (useradd) and left in place: runs of both widths may use
// it at the same time.

constexpr char kTestUser[] = "ferrox-locktest";

struct TestUser {
    uid_t uid = 0;
    gid_t gid = 0;
};

std::optional<TestUser> LookUpUser(const char *name) {
    passwd pw{}, *found = nullptr;
    std::vector<char> buf(16384);
    if (getpwnam_r(name, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr)
        return std::nullopt;
    return TestUser{pw.pw_uid, pw.pw_gid};
}

// The test user, created when missing; empty when it cannot be (`why` says).
std::optional<TestUser> EnsureTestUser(std::string &why) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (auto user = LookUpUser(kTestUser)) return user;
        // Another test run may be adding it at this moment: look again.
        ChildProcess add;
        if (!add.Start("/usr/sbin/useradd",
                       {"--system", "--user-group", "--no-create-home", "--home-dir",
                        "/nonexistent", "--shell", "/usr/sbin/nologin", kTestUser},
                       true)) {
            why = "/usr/sbin/useradd cannot be run";
            return std::nullopt;
        }
        const std::string said = add.ReadLine(10000);
        if (add.Wait() != 0 && attempt == 0) why = "useradd failed: " + said;
        if (auto user = LookUpUser(kTestUser)) return user;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (why.empty()) why = "useradd gave no user";
    return std::nullopt;
}

class TwoUsersTest : public NamedLockTest {
protected:
    void SetUp() override {
        NamedLockTest::SetUp();
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root, to create the second user " << kTestUser
                         << " (useradd) and to run processes as that user";
        std::string why;
        auto user = EnsureTestUser(why);
        if (!user) GTEST_SKIP() << "no second user " << kTestUser << ": " << why;
        other_ = *user;
        ASSERT_NE(other_.uid, 0u);
        // The second user reaches the lock directory, made as the default one
        // is: shared and sticky.
        ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(lockDir_.c_str(), 0777), 0);
        ASSERT_EQ(chmod(lockDir_.c_str(), 01777), 0);
        // Its programs run from this test's directory; a folder above it that
        // is closed to other users (a chroot's root made by mktemp, say)
        // keeps the second user from running anything there.
        for (fs::path dir = fs::path(root_).parent_path();; dir = dir.parent_path()) {
            struct stat st{};
            if (stat(dir.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0)
                GTEST_SKIP() << "the second user cannot enter " << dir.string()
                             << " (closed to other users), so it cannot run a program below it";
            if (dir == dir.root_path()) break;
        }
    }

    // Starts `helper` with `args` as the second user. The build tree may lie
    // where that user cannot go (root's home folder, mode 700), so the
    // program runs from a copy in this test's directory, which it can reach.
    bool StartAsOther(ChildProcess &child, const std::string &helper,
                      const std::vector<std::string> &args) const {
        const std::string bin = root_ + "/bin";
        const std::string copy = bin + "/" + fs::path(helper).filename().string();
        std::error_code ec;
        fs::create_directories(bin, ec);
        if (!fs::exists(copy) &&
            (!fs::copy_file(helper, copy, ec) ||
             chmod(bin.c_str(), 0755) != 0 || chmod(copy.c_str(), 0755) != 0)) {
            ADD_FAILURE() << "cannot copy " << helper << " to " << copy << ": " << ec.message();
            return false;
        }
        std::vector<std::string> all = {std::to_string(other_.uid), std::to_string(other_.gid),
                                        copy};
        all.insert(all.end(), args.begin(), args.end());
        return child.Start(OwnHelper("run_as"), all);
    }

    // Runs one lock_attacker step as the second user; what it said it did.
    std::string Attack(const std::string &mode, const std::string &arg) const {
        ChildProcess attacker;
        if (!StartAsOther(attacker, OwnHelper("lock_attacker"), {mode, arg})) return "not started";
        std::string said = attacker.ReadLine(10000);
        attacker.Wait();
        std::cout << "[ ATTACK   ] " << mode << ": " << said << "\n";
        return said;
    }

    // Where a lock of that (plain) name would keep a file in the lock directory.
    std::string LockFilePath(const std::string &name) const {
        return lockDir_ + "/" + name + ".lock";
    }

    TestUser other_;
};

TEST_F(TwoUsersTest, AnotherUserCannotCrashOrOpenAHeldAndAwaitedLock) {
    ChildProcess holder, waiter;
    ASSERT_TRUE(StartHolder(holder, OwnHelper("lock_holder"), "victim", 0));
    ASSERT_TRUE(waiter.Start(OwnHelper("lock_holder"), {"victim", "60000"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the waiter waits

    // Where the lock kept a file that every user could write...
    for (const char *mode : {"scribble", "truncate"}) Attack(mode, LockFilePath("victim"));
    // ...and what holding is made of now.
    const std::string address = NamedLockAddress("victim");
    EXPECT_EQ(Attack("steal", address), "refused");
    ChildProcess flood;  // fills the holder's queue of waiters while it runs
    ASSERT_TRUE(StartAsOther(flood, OwnHelper("lock_attacker"), {"flood", address}));
    std::cout << "[ ATTACK   ] flood: " << flood.ReadLine() << "\n";
    // Several re-check periods of the waiter.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));

    // Both victims live, the lock still keeps them apart and passes from one
    // to the other.
    ASSERT_TRUE(holder.WriteLine("release"));
    ASSERT_EQ(holder.ReadLine(), "released") << "the holder died";
    ASSERT_EQ(waiter.ReadLine(), "held") << "the waiter died or never got the lock";
    ASSERT_TRUE(holder.WriteLine("acquire"));
    EXPECT_EQ(holder.ReadLine(), "timeout");
    ASSERT_TRUE(waiter.WriteLine("release"));
    EXPECT_EQ(waiter.ReadLine(), "released");
    ASSERT_TRUE(holder.WriteLine("acquire"));
    EXPECT_EQ(holder.ReadLine(), "held");
}

TEST_F(TwoUsersTest, AnotherUserCannotGiveTwoProcessesTheSameLock) {
    // The other user comes first and makes the lock's file, so that it may
    // later remove it; then replaces it while a victim holds the lock.
    Attack("create", LockFilePath("split"));
    ChildProcess first, second;
    ASSERT_TRUE(StartHolder(first, OwnHelper("lock_holder"), "split", 0));
    Attack("replace", LockFilePath("split"));
    EXPECT_TRUE(StartHolder(second, OwnHelper("lock_holder"), "split", 0, "timeout"));
    auto lock = OpenSystemNamedLock("split");
    ASSERT_TRUE(lock);
    EXPECT_FALSE(lock->Acquire(0));

    first.Kill();
    ASSERT_TRUE(second.WriteLine("acquire"));
    EXPECT_EQ(second.ReadLine(), "held");
    EXPECT_FALSE(lock->Acquire(0));
}

TEST_F(TwoUsersTest, AnotherUsersHolderExcludesUntilItDies) {
    // Holding the lock of an address is open to every user, as on the
    // original platform; the lock is shared across users.
    ChildProcess other;
    ASSERT_TRUE(StartAsOther(other, OwnHelper("lock_holder"), {"shared", "0"}));
    ASSERT_EQ(other.ReadLine(), "held");
    auto lock = OpenSystemNamedLock("shared");
    ASSERT_TRUE(lock);
    EXPECT_FALSE(lock->Acquire(0));
    auto waiter = std::async(std::launch::async, [&] {
        const bool ok = lock->Acquire(30000);
        if (ok) lock->Release();
        return ok;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    other.Kill();
    EXPECT_TRUE(waiter.get());

    // And the other way round: this user's holder keeps the other user out.
    ASSERT_TRUE(lock->Acquire(0));
    ChildProcess outsider;
    ASSERT_TRUE(StartAsOther(outsider, OwnHelper("lock_holder"), {"shared", "0"}));
    EXPECT_EQ(outsider.ReadLine(), "timeout");
    lock->Release();
    ASSERT_TRUE(outsider.WriteLine("acquire"));
    EXPECT_EQ(outsider.ReadLine(), "held");
}

}  // namespace
}  // namespace ferrox::platform
