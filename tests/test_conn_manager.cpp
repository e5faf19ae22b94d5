// Connection manager with fake sessions (no network) and real system-wide
// locks, held by other threads and by other processes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ChildProcess.h"
#include "NamedLock.h"
#include "UConnManager.h"
#include "test_support.h"

namespace ferrox {
namespace {

namespace fs = std::filesystem;
using ferrox::testing::ChildProcess;
using Clock = std::chrono::steady_clock;

// What the fake sessions were asked to do, shared by all of them in a test.
struct SessionLog {
    // Guards the three record vectors and the behaviour switches. The tests read `created` without
    // it only when no session thread is running. `alive` is atomic instead, so constructors and
    // destructors can count without taking this mutex.
    std::mutex mutex;
    // One entry per factory call, appended before the session is built. A host refused before any
    // session is made leaves no entry here.
    std::vector<std::pair<TSessionKind, int32_t>> created;  // kind, time-out
    std::vector<std::string> connects;
    std::vector<std::pair<bool, bool>> disconnects;
    // Count of FakeSession objects now in existence: the constructor raises it and the destructor
    // lowers it. Tests read it to prove that the manager dropped a session, or that a caller's
    // shared pointer still keeps one alive.
    std::atomic<int> alive{0};
    // Behaviour of the next Connect.
    int32_t connectResult = 0;
    // When set, Connect records the host and then throws while still inside the locked block; the
    // lock_guard unlocks during unwinding.
    bool connectThrows = false;
    // The delay is applied after the mutex is released. It widens the window in which concurrent
    // Opens of one address could each reach Connect.
    int connectDelayMs = 0;
    bool disconnectThrows = false;
    // Runs inside Disconnect before the link is marked closed and before any configured throw.
    // Tests use it to look at the lock state while the manager is in the middle of a close.
    std::function<void()> onDisconnect;
};

// Records every request in the shared SessionLog and keeps the link state only in FLinkOpen. No
// network is touched.
class FakeSession : public TDeviceComm {
public:
    // The time-out goes to the TDeviceComm base, whose TimeOut() the tests later compare with the
    // value passed to Open.
    FakeSession(std::shared_ptr<SessionLog> log, int32_t timeOutMs)
        : TDeviceComm(timeOutMs), FLog(std::move(log)) {
        ++FLog->alive;
    }
    ~FakeSession() override { --FLog->alive; }

    // Records the host and reads the configured result under the mutex, then sleeps. The link
    // counts as open only when the result is ERR_NOERROR, so a refused connect reports no sockets.
    int32_t Connect(const std::string &host) override {
        FHost = host;
        int32_t result;
        {
            std::lock_guard lk(FLog->mutex);
            FLog->connects.push_back(host);
            if (FLog->connectThrows) throw std::runtime_error("connect");
            result = FLog->connectResult;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(FLog->connectDelayMs));
        FLinkOpen = result == ERR_NOERROR;
        return result;
    }
    // Recording, running the hook and clearing the link all happen before the optional throw. A
    // throwing Disconnect therefore still leaves a record and a closed link.
    void Disconnect(bool bSendMsg, bool userDisconnect) override {
        {
            std::lock_guard lk(FLog->mutex);
            FLog->disconnects.emplace_back(bSendMsg, userDisconnect);
        }
        if (FLog->onDisconnect) FLog->onDisconnect();
        FLinkOpen = false;
        if (FLog->disconnectThrows) throw std::runtime_error("disconnect");
    }
    // Reports FLinkOpen. SameAddressTextFindsTheOpenConnection shows that Open does not reuse a
    // session reporting false here.
    bool IsSocketsCreated() const override { return FLinkOpen; }
    // Simulates a link that went down, without recording a Disconnect.
    void DropLink() { FLinkOpen = false; }

private:
    std::shared_ptr<SessionLog> FLog;
    // Atomic because Connect may run on one thread while another thread asks IsSocketsCreated.
    std::atomic<bool> FLinkOpen{false};
};

// The lock name is the prefix plus the exact host text, so two spellings of one address get two
// different locks.
std::string LockName(const std::string &host) { return kConnectionLockPrefix + host; }

// The tests start this helper with a lock name and a second argument "0", then wait for it to
// print "held" before relying on the lock being taken.
std::string Helper() { return std::string(FERROX_HELPER_DIR) + "/lock_holder"; }

// Elapsed milliseconds on the steady clock, used to check minimum waits.
int64_t MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// True when a thread of its own can take the system-wide lock of `host` now.
bool LockIsFree(const std::string &host) {
    // The probe runs on a new thread because the connection lock is reentrant for its holder:
    // probing from the holding thread would succeed. Acquire(0) does not wait, and a taken lock is
    // released at once so the probe leaves no trace. A lock that cannot be opened also counts as
    // not free.
    return std::async(std::launch::async,
                      [&] {
                          auto lock = platform::OpenSystemNamedLock(LockName(host));
                          const bool ok = lock && lock->Acquire(0);
                          if (ok) lock->Release();
                          return ok;
                      })
        .get();
}

// A manager of its own, fake sessions, and a lock directory of its own.
class ConnManagerTest : public ::testing::Test {
protected:
    // The lock directory comes first, then the fake factory, then the manager, so the manager is
    // built after both are in place.
    void SetUp() override {
        lockDir_ = std::make_unique<ferrox::testing::ScopedLockDir>();
        // A failed assertion here ends SetUp, and with it the test.
        ASSERT_FALSE(lockDir_->root.empty());
        root_ = lockDir_->root;
        // The lambda captures log_ by shared pointer, so the log outlives the fixture for as long
        // as any session holds it.
        SetSessionFactoryForTesting([log = log_](TSessionKind kind, int32_t timeOut) {
            {
                std::lock_guard lk(log->mutex);
                log->created.emplace_back(kind, timeOut);
            }
            return std::make_unique<FakeSession>(log, timeOut);
        });
        manager_ = std::make_unique<TConnectionManager>();
    }
    // Reverse order: the manager is destroyed while the fake factory and the lock directory still
    // exist, then the default factory is restored, then the directory goes.
    void TearDown() override {
        manager_.reset();
        SetSessionFactoryForTesting({});
        lockDir_.reset();
    }

    // Opens and expects success; the identifier.
    int32_t MustOpen(const std::string &host, int32_t timeOut = 1000) {
        // The sentinel -7 shows whether Open wrote the identifier. EXPECT rather than ASSERT lets
        // a failing test go on.
        int32_t id = -7;
        EXPECT_EQ(manager_->Open(host, timeOut, id), ERR_NOERROR) << host;
        return id;
    }
    size_t Connects() {
        std::lock_guard lk(log_->mutex);
        return log_->connects.size();
    }
    std::vector<std::pair<bool, bool>> Disconnects() {
        std::lock_guard lk(log_->mutex);
        return log_->disconnects;
    }

    // A shared pointer, so the factory lambda and every FakeSession keep the log alive regardless
    // of member order.
    std::shared_ptr<SessionLog> log_ = std::make_shared<SessionLog>();
    std::unique_ptr<TConnectionManager> manager_;
    std::string root_;
    std::unique_ptr<ferrox::testing::ScopedLockDir> lockDir_;
};

// Identifiers count up from 1 and are not reused after Close. Closing an identifier that is
// unknown, already closed, zero or negative changes nothing.
TEST_F(ConnManagerTest, IdentifiersAreNeverGivenTwice) {
    EXPECT_EQ(MustOpen("127.0.0.1"), 1);
    EXPECT_EQ(MustOpen("127.0.0.2"), 2);
    manager_->Close(1);
    EXPECT_EQ(manager_->Get(1), nullptr);
    EXPECT_NE(manager_->Get(2), nullptr);
    EXPECT_EQ(MustOpen("127.0.0.3"), 3);
    EXPECT_EQ(MustOpen("127.0.0.1"), 4);  // the closed address again: a new connection

    // 1 is included to show that a second Close of the same identifier does nothing.
    for (int32_t id : {1, 0, -1, 5, 12345}) {
        manager_->Close(id);  // nothing to close: no effect
        EXPECT_EQ(manager_->Get(id), nullptr) << id;
    }
    EXPECT_NE(manager_->Get(2), nullptr);
    EXPECT_NE(manager_->Get(4), nullptr);
}

// A second Open with identical text returns the existing identifier without creating a session or
// connecting again, and keeps the first time-out (1000, not 9000).
TEST_F(ConnManagerTest, SameAddressTextFindsTheOpenConnection) {
    EXPECT_EQ(MustOpen("127.0.0.1", 1000), 1);
    EXPECT_EQ(MustOpen("127.0.0.1", 9000), 1);
    EXPECT_EQ(Connects(), 1u);  // nothing sent the second time
    EXPECT_EQ(log_->created.size(), 1u);
    EXPECT_EQ(manager_->Get(1)->DeviceComm()->TimeOut(), 1000);  // time-out unchanged

    // A session whose link went down is not reused.
    static_cast<FakeSession *>(manager_->Get(1)->DeviceComm().get())->DropLink();
    // After DropLink, Open makes and connects a new session under the next identifier, 2.
    EXPECT_EQ(MustOpen("127.0.0.1"), 2);
    EXPECT_EQ(Connects(), 2u);
}

TEST_F(ConnManagerTest, OtherTextOfTheSameAddressIsAnotherConnection) {
    // Each pair names one address in two spellings. The manager treats them as two hosts, with two
    // identifiers and two locks.
    const std::pair<const char *, const char *> cases[] = {
        {"127.0.0.1", "127.000.000.001"},
        {"VIRTUAL26", "virtual26"},
        {"USB1", "usb1"},
        {"USB1", "USB01"},
    };
    for (const auto &[first, second] : cases) {
        const int32_t a = MustOpen(first), b = MustOpen(second);
        EXPECT_NE(a, b) << first << " / " << second;
        EXPECT_EQ(manager_->Get(b)->DeviceComm()->Host(), second);
        // Each has its own lock: holding one leaves the other free.
        ASSERT_TRUE(manager_->Get(a)->Acquire());
        EXPECT_TRUE(LockIsFree(second));
        EXPECT_FALSE(LockIsFree(first));
        manager_->Get(a)->Release();
    }
}

// The cases show the accepted forms: "USB" in any letter case followed only by digits; four
// dot-separated fields of one to three digits each; or text starting with "VIRTUAL" in any letter
// case. Every other text is refused before any session is created.
TEST_F(ConnManagerTest, AddressDecidesTheSessionKind) {
    const struct {
        const char *host;
        std::optional<TSessionKind> kind;  // empty: refused with -201
    } cases[] = {
        {"USB", {}},
        {"USB-1", {}},
        {"USBx", {}},
        {"USB1x", {}},
        {"usb", {}},
        {"COM1", {}},
        {"", {}},
        {"VIRTUA", {}},
        {"127.0.0", {}},
        {"1000.0.0.1", {}},
        {"127.0.0.1000", {}},
        {"127.0.0.1.5", {}},
        {"127.0.0.1 ", {}},
        {"127..0.1", {}},
        {"localhost", {}},
        {"usb2", TSessionKind::Usb},
        {"USB0", TSessionKind::Usb},
        {"uSb15", TSessionKind::Usb},
        {"127.0.0.2", TSessionKind::Tcp},
        {"127.000.000.002", TSessionKind::Tcp},
        // Fields up to 999 pass the address test; such an address then
        // fails to connect, not to parse.
        {"127.0.0.256", TSessionKind::Tcp},
        {"999.999.999.999", TSessionKind::Tcp},
        {"VIRTUAL", TSessionKind::Virtual},
        {"virtual26", TSessionKind::Virtual},
        {"ViRtUaL-127.0.0.1", TSessionKind::Virtual},
    };
    // `created` is cleared each time, so its size proves exactly one session per accepted host.
    for (const auto &c : cases) {
        log_->created.clear();
        int32_t id = 99;
        const int32_t rc = manager_->Open(c.host, 0, id);
        if (!c.kind) {
            EXPECT_EQ(rc, ERR_COMM_CONNECTIONFAILED) << c.host;
            EXPECT_EQ(id, -1) << c.host;
            EXPECT_TRUE(log_->created.empty()) << c.host;
        } else {
            ASSERT_EQ(rc, ERR_NOERROR) << c.host;
            ASSERT_EQ(log_->created.size(), 1u) << c.host;
            EXPECT_EQ(log_->created[0].first, *c.kind) << c.host;
            EXPECT_EQ(manager_->Get(id)->DeviceComm()->Host(), c.host);
        }
    }
    // Ten cases are accepted: three USB, four TCP and three virtual. Refused hosts never reach
    // Connect, so exactly ten connects are recorded.
    EXPECT_EQ(Connects(), 10u);
}

// An empty factory, a factory returning null and a throwing factory all give
// ERR_COMM_CONNECTIONFAILED, with id -1 and nothing registered.
TEST_F(ConnManagerTest, NoSessionMeansConnectionFailed) {
    const struct {
        const char *what;
        TSessionFactory factory;
    } cases[] = {
        {"default factory", {}},
        {"factory gives null",
         [](TSessionKind, int32_t) { return std::unique_ptr<TDeviceComm>(); }},
        {"factory throws",
         [](TSessionKind, int32_t) -> std::unique_ptr<TDeviceComm> { throw std::bad_alloc(); }},
    };
    for (const auto &c : cases) {
        // This overrides the fixture's factory for the rest of the test; TearDown restores the
        // default anyway.
        SetSessionFactoryForTesting(c.factory);
        int32_t id = 99;
        EXPECT_EQ(manager_->Open("127.0.0.1", 0, id), ERR_COMM_CONNECTIONFAILED) << c.what;
        EXPECT_EQ(id, -1) << c.what;
        EXPECT_EQ(manager_->Get(1), nullptr) << c.what;
    }
}

// An error code returned by Connect is passed through unchanged, while a throwing Connect becomes
// ERR_COMM_CONNECTIONFAILED. In every case the session is destroyed without a Disconnect and the
// lock is released.
TEST_F(ConnManagerTest, FailedConnectLeavesNothingBehind) {
    const struct {
        int32_t result;
        bool throws;
        int32_t expected;
    } cases[] = {
        {ERR_COMM_INVALIDIPADDRESS, false, ERR_COMM_INVALIDIPADDRESS},
        {ERR_COMM_MAXCONNREACHED, false, ERR_COMM_MAXCONNREACHED},
        {ERR_NOERROR, true, ERR_COMM_CONNECTIONFAILED},
    };
    for (const auto &c : cases) {
        log_->connectResult = c.result;
        log_->connectThrows = c.throws;
        int32_t id = 99;
        EXPECT_EQ(manager_->Open("127.0.0.1", 0, id), c.expected);
        EXPECT_EQ(id, -1);
        EXPECT_EQ(log_->alive.load(), 0);      // the session is gone...
        EXPECT_TRUE(Disconnects().empty());    // ...without a word to the instrument
        EXPECT_TRUE(LockIsFree("127.0.0.1"));  // and the lock was given back
    }
    log_->connectResult = ERR_NOERROR;
    log_->connectThrows = false;
    // The three failed Opens used up no identifiers, so the first success is still 1.
    EXPECT_EQ(MustOpen("127.0.0.1"), 1);
}

// While another process holds the system-wide lock, Open waits at least the time-out and then
// returns ERR_GEN_FUNCTIONINPROGRESS. It never creates a session or connects.
TEST_F(ConnManagerTest, LockHeldByAnotherProcessRefusesTheConnection) {
    const std::string host = "127.0.0.4";
    ChildProcess holder;
    ASSERT_TRUE(holder.Start(Helper(), {LockName(host), "0"}));
    ASSERT_EQ(holder.ReadLine(), "held");

    for (int32_t timeOut : {0, 200}) {
        int32_t id = 99;
        const auto start = Clock::now();
        EXPECT_EQ(manager_->Open(host, timeOut, id), ERR_GEN_FUNCTIONINPROGRESS);
        EXPECT_GE(MsSince(start), timeOut);
        EXPECT_EQ(id, -1);
    }
    EXPECT_EQ(Connects(), 0u);
    EXPECT_EQ(log_->alive.load(), 0);

    // Killing the holder process frees its lock; the next Open succeeds and gets identifier 1, as
    // the refused Opens used none.
    holder.Kill();
    const int32_t id = MustOpen(host, 0);
    EXPECT_EQ(id, 1);

    // The other process takes the lock of the open connection: every call of
    // this process is refused, and Close cannot tell the instrument.
    ChildProcess other;
    ASSERT_TRUE(other.Start(Helper(), {LockName(host), "0"}));
    ASSERT_EQ(other.ReadLine(), "held");
    // Get returns a shared pointer. It is reset before Close, so that the manager drops the last
    // reference and alive falls to 0.
    auto conn = manager_->Get(id);
    EXPECT_FALSE(conn->Acquire());
    conn.reset();
    // Close cannot take the lock held by the other process, so no Disconnect is recorded, but the
    // connection is still removed and its session destroyed.
    manager_->Close(id);
    EXPECT_TRUE(Disconnects().empty());
    EXPECT_EQ(log_->alive.load(), 0);
    EXPECT_EQ(manager_->Get(id), nullptr);
}

// Close sends Disconnect(true, true) while it holds the connection lock. The hook's probe, made
// from another thread, finds the lock taken. An exception from Disconnect does not escape Close,
// and afterwards the lock is free.
TEST_F(ConnManagerTest, CloseTellsTheInstrumentUnderTheLock) {
    const int32_t id = MustOpen("127.0.0.1");
    std::optional<bool> freeDuringDisconnect;
    log_->onDisconnect = [&] { freeDuringDisconnect = LockIsFree("127.0.0.1"); };
    log_->disconnectThrows = true;  // ignored by Close
    manager_->Close(id);
    EXPECT_EQ(Disconnects(), (std::vector<std::pair<bool, bool>>{{true, true}}));
    EXPECT_EQ(freeDuringDisconnect, false);
    EXPECT_EQ(log_->alive.load(), 0);
    EXPECT_EQ(manager_->Get(id), nullptr);
    EXPECT_TRUE(LockIsFree("127.0.0.1"));
}

// Close(2) runs first, and its Disconnect record is then cleared, so the later empty check covers
// only CloseAll. CloseAll drops every connection without a Disconnect and starts identifiers again
// at 1.
TEST_F(ConnManagerTest, CloseAllTellsNobodyAndStartsIdsAgain) {
    MustOpen("127.0.0.1");
    MustOpen("127.0.0.2");
    MustOpen("VIRTUAL1");
    manager_->Close(2);
    log_->disconnects.clear();
    manager_->CloseAll();
    EXPECT_TRUE(Disconnects().empty());
    EXPECT_EQ(log_->alive.load(), 0);
    for (int32_t id : {1, 2, 3}) EXPECT_EQ(manager_->Get(id), nullptr);
    EXPECT_EQ(MustOpen("127.0.0.2"), 1);

    // The process-detach hook does the same to the process's manager.
    int32_t id = -1;
    // ConnManager() is the process-wide manager, separate from manager_, but it uses the same fake
    // factory. Its two connections get identifiers 1 and 2.
    ASSERT_EQ(ConnManager().Open("127.0.0.3", 0, id), ERR_NOERROR);
    ASSERT_EQ(ConnManager().Open("127.0.0.4", 0, id), ERR_NOERROR);
    EXPECT_EQ(id, 2);
    OnProcessDetach();
    EXPECT_TRUE(Disconnects().empty());
    EXPECT_EQ(ConnManager().Get(1), nullptr);
    // The one remaining session is manager_'s connection opened just above, so the detach hook
    // emptied only the process-wide manager.
    EXPECT_EQ(log_->alive.load(), 1);  // only this manager's connection 1 is left
}

// The holding thread can take the lock twice. Any other thread waits the session time-out (0 or
// 300 ms) and then fails. A Release from a thread that does not hold the lock is ignored, and only
// the second Release by the holder frees the lock.
TEST_F(ConnManagerTest, ConnectionLockIsReentrantAndWaitsTheSessionTimeOut) {
    const int32_t quick = MustOpen("127.0.0.1", 0), slow = MustOpen("127.0.0.2", 300);
    for (int32_t id : {quick, slow}) {
        auto conn = manager_->Get(id);
        ASSERT_TRUE(conn->Acquire());
        ASSERT_TRUE(conn->Acquire());
        const auto start = Clock::now();
        EXPECT_FALSE(std::async(std::launch::async, [&] { return conn->Acquire(); }).get());
        EXPECT_GE(MsSince(start), conn->DeviceComm()->TimeOut());
        // One Release against two Acquires leaves the lock still held.
        conn->Release();
        EXPECT_FALSE(std::async(std::launch::async, [&] { return conn->Acquire(); }).get());
        std::async(std::launch::async, [&] { conn->Release(); }).get();  // not the holder
        EXPECT_FALSE(std::async(std::launch::async, [&] { return conn->Acquire(); }).get());
        conn->Release();
        EXPECT_TRUE(std::async(std::launch::async, [&] {
                        const bool ok = conn->Acquire();
                        conn->Release();
                        return ok;
                    }).get());
    }
}

// A call holds a connection that another thread closes: the call's objects
// stay alive and its lock is given back normally.
TEST_F(ConnManagerTest, ConnectionClosedDuringACallStaysUsableByThatCall) {
    // The 30 s time-out keeps the waiting Close from giving up during the test.
    const int32_t id = MustOpen("127.0.0.1", 30000);
    auto conn = manager_->Get(id);
    auto session = conn->DeviceComm();
    ASSERT_TRUE(conn->Acquire());

    // Close runs on another thread and removes the identifier at once; the loop waits for that
    // before checking that Close is still blocked on the lock.
    auto closer = std::async(std::launch::async, [&] { manager_->Close(id); });
    while (manager_->Get(id) != nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Close waits for the lock: the instrument is not told while the call runs.
    EXPECT_EQ(closer.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_TRUE(Disconnects().empty());
    EXPECT_EQ(session->Host(), "127.0.0.1");
    // Releasing lets the waiting Close take the lock and send Disconnect(true, true).
    conn->Release();
    closer.get();
    EXPECT_EQ(Disconnects(), (std::vector<std::pair<bool, bool>>{{true, true}}));
    // The test's own `session` pointer keeps the session alive. The closed connection object
    // itself no longer hands out a session and refuses Acquire.
    EXPECT_EQ(log_->alive.load(), 1);  // still ours
    EXPECT_EQ(conn->DeviceComm(), nullptr);
    EXPECT_FALSE(conn->Acquire());
    session.reset();
    EXPECT_EQ(log_->alive.load(), 0);
}

// With time-out 0, Close cannot take the busy lock. It skips the Disconnect but still removes the
// identifier. The caller's Release still frees the system-wide lock, which the helper process then
// takes.
TEST_F(ConnManagerTest, CloseThatCannotTakeTheLockLeavesTheCallWorking) {
    const std::string host = "127.0.0.1";
    const int32_t id = MustOpen(host, 0);
    auto conn = manager_->Get(id);
    auto session = conn->DeviceComm();
    ASSERT_TRUE(conn->Acquire());

    std::async(std::launch::async, [&] { manager_->Close(id); }).get();
    EXPECT_TRUE(Disconnects().empty());  // the lock was busy
    EXPECT_EQ(manager_->Get(id), nullptr);
    EXPECT_EQ(log_->alive.load(), 1);  // the call's session is still there
    EXPECT_FALSE(LockIsFree(host));
    conn->Release();  // still reaches the lock after Close
    EXPECT_TRUE(LockIsFree(host));
    conn.reset();
    session.reset();
    EXPECT_EQ(log_->alive.load(), 0);

    ChildProcess other;
    ASSERT_TRUE(other.Start(Helper(), {LockName(host), "0"}));
    EXPECT_EQ(other.ReadLine(), "held");
}

// Six threads open one address while each Connect takes 50 ms. All get identifier 1 and only one
// Connect happens, so concurrent Opens of a host do not race into separate sessions.
TEST_F(ConnManagerTest, ConcurrentOpensOfOneAddressConnectOnce) {
    log_->connectDelayMs = 50;
    std::vector<std::future<std::pair<int32_t, int32_t>>> opens;
    for (int i = 0; i < 6; ++i) {
        opens.push_back(std::async(std::launch::async, [&] {
            int32_t id = -7;
            const int32_t rc = manager_->Open("127.0.0.5", 5000, id);
            return std::make_pair(rc, id);
        }));
    }
    for (auto &f : opens) EXPECT_EQ(f.get(), (std::pair<int32_t, int32_t>(ERR_NOERROR, 1)));
    EXPECT_EQ(Connects(), 1u);
}

}  // namespace
}  // namespace ferrox
