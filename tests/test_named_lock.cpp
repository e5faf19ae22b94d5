// System-wide named lock: names and files, threads of one process, and real
// processes of both widths sharing one lock.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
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

// Every test gets a lock directory of its own, not yet created, through
// FERROX_LOCK_DIR (inherited by the helper processes).
class NamedLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        scoped_ = std::make_unique<ferrox::testing::ScopedLockDir>();
        ASSERT_FALSE(scoped_->root.empty());
        root_ = scoped_->root;
        lockDir_ = scoped_->path;
    }
    void TearDown() override { scoped_.reset(); }

    std::set<std::string> LockFiles() const {
        std::set<std::string> names;
        for (const auto &e : fs::directory_iterator(lockDir_)) {
            EXPECT_TRUE(e.is_regular_file()) << e.path();
            names.insert(e.path().filename().string());
        }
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

// --- Names and files -------------------------------------------------------

TEST_F(NamedLockTest, FileNameEscapesEveryByteOutsideThePlainSet) {
    const struct {
        std::string name, file;
    } cases[] = {
        {"abc", "abc.lock"},
        {"A-Z_0.9", "A-Z_0.9.lock"},
        {"a/b", "a%2Fb.lock"},
        {"..", "...lock"},
        {".", "..lock"},
        {"", ".lock"},
        {"a b%~", "a%20b%25%7E.lock"},
        {std::string("\x00\xff\n", 3), "%00%FF%0A.lock"},
        {"UOCOGJ_SEP-x-127.0.0.1", "UOCOGJ_SEP-x-127.0.0.1.lock"},
    };
    for (const auto &c : cases) EXPECT_EQ(NamedLockFileName(c.name), c.file) << c.name;
    EXPECT_EQ(NamedLockDirectory(), lockDir_);
}

TEST_F(NamedLockTest, LongNamesGetDistinctShortFiles) {
    const std::string a10k(10000, 'a');
    const std::vector<std::string> names = {
        a10k,
        a10k.substr(0, 9999) + "b",  // differs in the last byte
        "b" + a10k.substr(1),        // differs in the first byte
        a10k + "a",                  // one byte longer
        std::string(10000, '/'),
        std::string(10000, '\xff'),
        std::string(250, 'a'),  // the longest that is kept whole
        std::string(251, 'a'),  // the shortest that is hashed
        std::string(252, 'a'),
    };
    std::set<std::string> files;
    for (const auto &name : names) {
        const std::string file = NamedLockFileName(name);
        EXPECT_LE(file.size(), 255u);
        EXPECT_EQ(file.find('/'), std::string::npos);
        EXPECT_EQ(file, NamedLockFileName(name)) << "not deterministic";
        const auto tilde = file.find('~');
        if (name.size() <= 250 && name.find_first_not_of('a') == std::string::npos) {
            EXPECT_EQ(file, name + ".lock");
        } else {
            ASSERT_NE(tilde, std::string::npos) << file;
            // The kept prefix never ends inside an escape.
            const std::string prefix = file.substr(0, tilde);
            const auto pct = prefix.rfind('%');
            if (pct != std::string::npos) {
                EXPECT_LE(pct + 3, prefix.size()) << prefix;
            }
        }
        files.insert(file);
    }
    EXPECT_EQ(files.size(), names.size());

    // The files really exist, one per name, and the same long name reaches
    // the same lock.
    std::vector<std::unique_ptr<INamedLock>> locks;
    for (const auto &name : names) {
        locks.push_back(OpenSystemNamedLock(name));
        ASSERT_NE(locks.back(), nullptr);
    }
    EXPECT_EQ(LockFiles(), files);
    ASSERT_TRUE(locks[0]->Acquire(0));
    EXPECT_FALSE(InOtherThread([&] { return OpenSystemNamedLock(a10k)->Acquire(0); }));
    EXPECT_TRUE(InOtherThread([&] {
        auto other = OpenSystemNamedLock(names[1]);
        const bool ok = other->Acquire(0);
        other->Release();
        return ok;
    }));
    locks[0]->Release();
}

TEST_F(NamedLockTest, HostileNamesStayInTheLockDirectory) {
    const std::vector<std::string> names = {
        "../escape", "/etc/passwd", "a/../../b", "..", ".", "",      "x/y/z",
        "%2F",       "/",           "~",         "\n", "-", ".lock",
    };
    for (const auto &name : names) {
        auto lock = OpenSystemNamedLock(name);
        ASSERT_NE(lock, nullptr) << name;
        ASSERT_TRUE(lock->Acquire(0)) << name;
        lock->Release();
    }
    // One file per name, all in the lock directory, nothing beside it.
    EXPECT_EQ(LockFiles().size(), names.size());
    std::vector<std::string> inRoot;
    for (const auto &e : fs::directory_iterator(root_)) inRoot.push_back(e.path().string());
    EXPECT_EQ(inRoot, std::vector<std::string>{lockDir_});
    EXPECT_FALSE(fs::exists(root_ + "/escape"));
    EXPECT_FALSE(fs::exists(root_ + "/b"));
}

TEST_F(NamedLockTest, DirectoryAndFileAreSharedWhateverTheUmask) {
    const mode_t old = umask(077);
    auto lock = OpenSystemNamedLock("modes");
    umask(old);
    ASSERT_NE(lock, nullptr);
    struct stat st {};
    ASSERT_EQ(stat(lockDir_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 01777u);
    ASSERT_EQ(stat((lockDir_ + "/" + NamedLockFileName("modes")).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
}

TEST_F(NamedLockTest, LinkPlantedInTheDirectoryIsNotFollowed) {
    ASSERT_TRUE(fs::create_directory(lockDir_));
    const std::string target = root_ + "/precious";
    std::ofstream(target) << "keep me";
    ASSERT_EQ(symlink(target.c_str(), (lockDir_ + "/" + NamedLockFileName("evil")).c_str()), 0);

    EXPECT_EQ(OpenSystemNamedLock("evil"), nullptr);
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
    // same file from it.
    const std::string name = "UOCOGJ_SEP-width/../" + std::string(400, 'x') + " \xe9";
    auto lock = OpenSystemNamedLock(name);
    ASSERT_TRUE(lock);
    ChildProcess child;
    ASSERT_TRUE(StartHolder(child, other, name, 0));
    EXPECT_EQ(LockFiles().size(), 1u);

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

}  // namespace
}  // namespace ferrox::platform
