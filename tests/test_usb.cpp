// The USB link: the library's USB session, pipe links and protocol engines
// over the in-process transport (tests/usb_sim_transport.h), which carries
// the pipes to emulated instruments; and the pipe link alone over scripted
// pipes, for what the emulator cannot show (the read granule, empty reads,
// a send buffer still in transfer).
//
// Emulated instruments of this file use 127.0.2.1 - 127.0.2.20 and
// 127.0.10.1 - 127.0.10.20 (their TCP listeners are opened but not used).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "Env.h"
#include "FerroxDef.h"
#include "Global.h"
#include "Settings.h"
#include "SimServer.h"
#include "UConnManager.h"
#include "UKernelCom.h"
#include "UPipeComm.h"
#include "URcvtComm.h"
#include "UUsbComm.h"
#include "UUsbTransport.h"
#include "test_support.h"
#include "usb_sim_transport.h"

using namespace ferrox;
using ferrox::testing::ScopedLockDir;
using ferrox::testing::TSimUsbDeviceConf;
using ferrox::testing::TSimUsbTransport;

namespace {

// The platform clock moved forward by the test; SleepMs moves it instead of
// waiting. Real time still passes underneath, so nothing else stalls.
class TShiftedClockEnv final : public platform::EnvWrapper {
public:
    TShiftedClockEnv() : EnvWrapper(platform::Env::Default()) {}
    uint64_t NowMs() override { return Target()->NowMs() + FShift.load(); }
    void SleepMs(uint32_t ms) override { FShift += ms; }
    void Advance(uint64_t ms) { FShift += ms; }

private:
    std::atomic<uint64_t> FShift{0};
};

// Emulated instruments behind the in-process transport, installed for the
// length of a test.
class UsbTest : public ::testing::Test {
protected:
    // One instrument per device, of the orca3 preset, at net_(first + i):
    // each test has addresses of its own, since ctest runs tests side by side.
    void Start(int first, const std::vector<TSimUsbDeviceConf> &devices,
               const std::function<void(sim::TSimBoard &)> &change = nullptr) {
        std::vector<sim::TSimBoard> boards;
        for (size_t i = 0; i < devices.size(); ++i) {
            sim::TSimBoard b = *sim::SimPreset("orca3");
            b.address = net_ + std::to_string(first + static_cast<int>(i));
            if (change) change(b);
            boards.push_back(b);
        }
        server_ = std::make_unique<sim::TSimServer>(boards);
        // A test that cannot have its emulator stops here, with the reason
        // (an address another program holds, say), before anything uses it.
        const std::string error = server_->Open();
        ASSERT_TRUE(error.empty()) << "the emulator could not open its address: " << error;
        thread_ = std::make_unique<sim::TSimThread>(*server_);
        transport_ = std::make_shared<TSimUsbTransport>(*server_);
        for (size_t i = 0; i < devices.size(); ++i) {
            TSimUsbDeviceConf c = devices[i];
            c.inst = i;
            transport_->Add(c);
        }
        SetUsbTransportForTesting(transport_);
    }
    void TearDown() override {
        ConnManager().CloseAll();
        SetUsbTransportForTesting(nullptr);
        platform::SetEnvForTesting(nullptr);
        transport_.reset();
        thread_.reset();
        server_.reset();
    }
    sim::TSimStats Stats(size_t i = 0) { return server_->Stats(i); }
    bool WaitStats(size_t i, const std::function<bool(const sim::TSimStats &)> &pred) {
        return server_->WaitStats(i, pred, 10000);
    }

    std::string net_ = "127.0.2.";
    ScopedLockDir locks_;
    std::unique_ptr<sim::TSimServer> server_;
    std::unique_ptr<sim::TSimThread> thread_;
    std::shared_ptr<TSimUsbTransport> transport_;
};

TEST_F(UsbTest, ConnectsOverBothLinksAndCarriesChannelCommands) {
    ASSERT_NO_FATAL_FAILURE(Start(1, {{}}));
    int32_t id = -1;
    TDeviceInfos infos{};
    ASSERT_EQ(OV_Connect("USB0", 5, &id, &infos), ERR_NOERROR);
    EXPECT_EQ(infos.DeviceCode, KOVA_DEV_ORCA3);
    EXPECT_GT(infos.NumberOfChannels, 0);
    const auto s = Stats();
    EXPECT_EQ(s.accepted[0], 1u);
    EXPECT_EQ(s.accepted[1], 1u);
    EXPECT_EQ(s.accepted[2], 0u) << "there is no link 3 on USB";
    EXPECT_EQ(s.received[CMDE_DATA_READY], 1u);

    TChannelInfos ch{};
    EXPECT_EQ(OV_GetChannelInfos(id, 0, &ch), ERR_NOERROR);
    EXPECT_EQ(ch.FirmwareCode, KOVA_FIRM_KERNEL);
    EXPECT_EQ(OV_TestConnection(id), ERR_NOERROR);
    int32_t rcvt = -1, kernel = -1;
    EXPECT_EQ(OV_TestCommSpeed(id, 0, &rcvt, &kernel), ERR_NOERROR);

    // The same address again is the same connection while it is alive.
    int32_t again = -1;
    EXPECT_EQ(OV_Connect("USB0", 5, &again, &infos), ERR_NOERROR);
    EXPECT_EQ(again, id);

    EXPECT_EQ(OV_Disconnect(id), ERR_NOERROR);
    EXPECT_TRUE(WaitStats(0, [](const sim::TSimStats &st) {
        return st.received[CMDE_STOPPING_CONN] == 1 && st.open[0] == 0 && st.open[1] == 0;
    }));
    EXPECT_EQ(transport_->Resets(0), 1) << "a device still there is reset on disconnection";
}

TEST_F(UsbTest, DeviceNumbersManufacturerAndOneLinkModels) {
    // Devices 0..5 of the list, in order.
    ASSERT_NO_FATAL_FAILURE(Start(2, {{0, "ORVANE", "ORCA3"},
                                      {0, "Orvane", "ORCA3"},
                                      {0, "Acme", "ORCA3"},
                                      {0, "ORVANE", "TERN-24"},
                                      {0, "ORVANE", "lumex"},
                                      {0, " ORVANE ", "ORCA3"}}));
    struct Case {
        const char *address;
        int32_t result;
        size_t inst;  // the instrument that must have been reached
        int links;    // links it saw opened
    } cases[] = {
        {"USB1", ERR_NOERROR, 1, 2},                // manufacturer in mixed case
        {"USB2", ERR_COMM_CONNECTIONFAILED, 2, 0},  // another manufacturer: no link opened
        {"usb3", ERR_NOERROR, 3, 1},                // TERN-24: link 1 only
        {"USB4", ERR_NOERROR, 4, 1},                // LUMEX (any case): link 1 only
        {"USB5", ERR_NOERROR, 5, 2},                // blanks around the string are trimmed
        {"USB6", ERR_COMM_CONNECTIONFAILED, 0, 0},  // no such device
        {"USBx", ERR_COMM_CONNECTIONFAILED, 0, 0},  // no device number
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        int32_t id = -1;
        TDeviceInfos infos{};
        EXPECT_EQ(OV_Connect(c.address, 2, &id, &infos), c.result);
        if (c.links > 0) {
            const auto s = Stats(c.inst);
            EXPECT_EQ(s.accepted[0], 1u);
            EXPECT_EQ(s.accepted[1], c.links == 2 ? 1u : 0u);
            EXPECT_EQ(OV_TestConnection(id), ERR_NOERROR);
        }
    }
    EXPECT_EQ(transport_->Opens(2), 1);  // opened, refused, closed
    EXPECT_EQ(transport_->Resets(2), 1);
    EXPECT_EQ(Stats(2).accepted[0], 0u);
    EXPECT_EQ(transport_->Opens(0), 0) << "USBx opens no device";
}

TEST_F(UsbTest, DeviceStringsForHosts) {
    ASSERT_NO_FATAL_FAILURE(Start(8, {{0, "ORVANE", "ORCA3", "SN-1234"}}));
    char company[32], device[32], sn[4];
    uint32_t cs = sizeof company, ds = sizeof device, ss = sizeof sn;
    EXPECT_EQ(OV_GetUSBdeviceinfos(0, company, &cs, device, &ds, sn, &ss), 1);
    EXPECT_STREQ(company, "ORVANE");
    EXPECT_EQ(cs, 7u);
    EXPECT_STREQ(device, "ORCA3");
    EXPECT_EQ(ds, 6u);
    // A buffer too small receives what fits, without terminator, size unchanged.
    EXPECT_EQ(std::string(sn, 4), "SN-1");
    EXPECT_EQ(ss, 4u);

    cs = ds = ss = 4;
    EXPECT_EQ(OV_GetUSBdeviceinfos(1, company, &cs, device, &ds, sn, &ss), 0);
    EXPECT_STREQ(company, "?");
    EXPECT_EQ(cs, 2u);
    EXPECT_EQ(Stats().accepted[0], 0u) << "reading the strings opens no link";
}

TEST_F(UsbTest, KeepAliveOnLinkTwoAfterItsQuietPeriod) {
    auto env = std::make_unique<TShiftedClockEnv>();
    platform::SetEnvForTesting(env.get());
    ASSERT_NO_FATAL_FAILURE(Start(9, {{}, {0, "ORVANE", "TERN-24"}}));
    int32_t id = -1, one = -1;
    TDeviceInfos infos{};
    ASSERT_EQ(OV_Connect("USB0", 5, &id, &infos), ERR_NOERROR);
    ASSERT_EQ(OV_Connect("USB1", 5, &one, &infos), ERR_NOERROR);
    const uint32_t before = Stats(0).received[CMDE_TEST_CONN];
    env->Advance(UsbKeepAliveMs() + 1);
    EXPECT_TRUE(WaitStats(
        0, [&](const sim::TSimStats &s) { return s.received[CMDE_TEST_CONN] == before + 1; }));
    // Counted from that test on: none follows until the period has passed again.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(Stats(0).received[CMDE_TEST_CONN], before + 1);
    // The one-link model has no link 2 and sends none.
    EXPECT_EQ(Stats(1).received[CMDE_TEST_CONN], 0u);
    ConnManager().CloseAll();
    platform::SetEnvForTesting(nullptr);
}

TEST_F(UsbTest, UnpluggedDuringACallFailsAndTheNextConnectWorks) {
    sim::TSimFaults slow;
    slow.ackCmde = 0x44;  // channel commands answered late
    slow.ackDelayMs = 3000;
    ASSERT_NO_FATAL_FAILURE(Start(11, {{}}));
    int32_t id = -1;
    TDeviceInfos infos{};
    ASSERT_EQ(OV_Connect("USB0", 10, &id, &infos), ERR_NOERROR);
    server_->SetFaults(0, slow);
    const uint32_t sent = Stats().received[0x44];
    auto call = std::async(std::launch::async, [id] {
        TChannelInfos ch{};
        return OV_GetChannelInfos(id, 0, &ch);
    });
    // The call waits for its answer when the cable is pulled.
    ASSERT_TRUE(WaitStats(0, [&](const sim::TSimStats &s) { return s.received[0x44] > sent; }));
    transport_->Unplug(0);
    const int32_t r = call.get();
    EXPECT_EQ(r, ERR_GEN_NOTCONNECTED);
    EXPECT_EQ(OV_TestConnection(id), ERR_GEN_NOTCONNECTED);
    // Nothing to find while it is unplugged.
    int32_t other = -1;
    EXPECT_EQ(OV_Connect("USB0", 1, &other, &infos), ERR_COMM_CONNECTIONFAILED);

    transport_->Plug(0);
    server_->SetFaults(0, {});
    int32_t fresh = -1;
    ASSERT_EQ(OV_Connect("USB0", 5, &fresh, &infos), ERR_NOERROR);
    EXPECT_NE(fresh, id) << "the dead connection is not handed out again";
    TChannelInfos ch{};
    EXPECT_EQ(OV_GetChannelInfos(fresh, 0, &ch), ERR_NOERROR);
}

TEST_F(UsbTest, FirmwareImagesTravelOverThePipes) {
    // Channels that run nothing get our kernel and FPGA images (from beside
    // the library) in messages of up to 4358 bytes.
    ASSERT_NO_FATAL_FAILURE(Start(14, {{}}, [](sim::TSimBoard &b) { sim::SimClearFirmware(b); }));
    ferrox::testing::TDebugMode noDebug(false);
    const std::string oldDir = LocalInfos.Directory;
    LocalInfos.Directory = std::string(FERROX_BINARY_DIR) + "/lib/";
    int32_t id = -1;
    TDeviceInfos infos{};
    ASSERT_EQ(OV_Connect("USB0", 5, &id, &infos), ERR_NOERROR);
    TChannelInfos ci{};
    EXPECT_EQ(OV_GetChannelInfos(id, 0, &ci), ERR_FIRM_FIRMWARENOTLOADED);
    uint8_t chans[1] = {1};
    int32_t res[1] = {5};
    EXPECT_EQ(OV_LoadFirmware(id, chans, res, 1, 0, 0, nullptr, nullptr), ERR_NOERROR);
    EXPECT_EQ(res[0], 0);
    EXPECT_EQ(OV_GetChannelInfos(id, 0, &ci), ERR_NOERROR);
    EXPECT_EQ(ci.FirmwareCode, KOVA_FIRM_KERNEL);
    LocalInfos.Directory = oldDir;
}

// Restore windows, on a session of its own with the platform clock driven
// by the test.
class UsbRestoreTest : public UsbTest {
protected:
    // A connected session to an instrument at 127.0.2.(address).
    void Begin(int address) {
        platform::SetEnvForTesting(&env_);
        ASSERT_NO_FATAL_FAILURE(Start(address, {{}}));
        session_ = std::make_unique<TUsbComm>(2000);
        ASSERT_EQ(session_->Connect("USB0"), ERR_NOERROR);
    }
    void TearDown() override {
        session_.reset();
        UsbTest::TearDown();
    }
    TShiftedClockEnv env_;
    std::unique_ptr<TUsbComm> session_;
};

TEST_F(UsbRestoreTest, APowerCycleThatWorksRestoresAtOnce) {
    ASSERT_NO_FATAL_FAILURE(Begin(12));
    EXPECT_TRUE(session_->RestoreConn());
    EXPECT_EQ(transport_->PowerCycles(0), 1);
    EXPECT_EQ(transport_->Opens(0), 1) << "no new connection";
    EXPECT_TRUE(WaitStats(
        0, [](const sim::TSimStats &s) { return s.received[CMDE_UNBLOCK_SOCK2 & 0xFF] == 1; }));
    uint32_t len = 1;
    uint32_t buf[VME_RAM_SIZE] = {CMD_KERNEL_GET_CH_INFOS};
    EXPECT_EQ(session_->SendBuffer(1, buf, &len, false, TARGET_KERNEL), ERR_NOERROR);
}

TEST_F(UsbRestoreTest, PowerCyclesInTheFirstWindowReconnectionsInTheThird) {
    ASSERT_NO_FATAL_FAILURE(Begin(13));
    const uint64_t t0 = env_.NowMs();
    transport_->SetClock([this, t0] { return env_.NowMs() - t0; });
    struct Case {
        bool opens;  // the device can be opened again
        bool restored;
    } cases[] = {{true, true}, {false, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.opens);
        if (!session_->IsSocketsCreated()) {
            ASSERT_EQ(session_->Connect("USB0"), ERR_NOERROR);
        }
        transport_->FailPowerCycles(0, true);
        transport_->RefuseOpens(0, !c.opens);
        const uint64_t start = env_.NowMs() - t0;
        const size_t logged = transport_->Log().size();
        EXPECT_EQ(session_->RestoreConn(), c.restored);
        const uint64_t took = env_.NowMs() - t0 - start;
        const auto log = transport_->Log();
        int powers = 0, opens = 0;
        for (size_t i = logged; i < log.size(); ++i) {
            const uint64_t at = log[i].second - start;
            if (log[i].first == 'P') {
                ++powers;
                EXPECT_LE(at, UsbRestoreWindowMs(1)) << "power cycle at " << at;
            } else {
                ++opens;
                EXPECT_GE(at, UsbRestoreWindowMs(2)) << "reconnection at " << at;
                EXPECT_LE(at, UsbRestoreWindowMs(3)) << "reconnection at " << at;
            }
        }
        EXPECT_GT(powers, 1) << "power cycles are tried again during the first window";
        if (c.restored) {
            EXPECT_EQ(opens, 1);
            EXPECT_TRUE(session_->IsSocketsCreated());
        } else {
            EXPECT_GT(opens, 1);
            EXPECT_GT(took, UsbRestoreWindowMs(3));
            EXPECT_FALSE(session_->IsSocketsCreated());
        }
    }
    transport_->RefuseOpens(0, false);
}

// The restore and retry of the sending calls, on a session of its own with
// the platform clock driven by the test.
class UsbCarryTest : public UsbTest {
protected:
    UsbCarryTest() { net_ = "127.0.10."; }
    // A session (not connected yet) to an instrument at 127.0.10.(address).
    void Begin(int address, int32_t timeOutMs,
               const std::function<void(sim::TSimBoard &)> &change = nullptr) {
        platform::SetEnvForTesting(&env_);
        ASSERT_NO_FATAL_FAILURE(Start(address, {{}}, change));
        session_ = std::make_unique<TUsbComm>(timeOutMs);
    }
    void TearDown() override {
        session_.reset();
        UsbTest::TearDown();
    }
    // The current values of channel ch1 (1-based), through the channel
    // command layer and its own command buffer.
    int32_t CurrentValues(int ch1, TCurrentValues &v) {
        TPointsOut data;
        TDataInfos infos{};
        v = TCurrentValues{};
        v.State = -1;
        return session_->Kernel()->GetData(ch1, data, &infos, &v, GET_CURVALUES);
    }
    static sim::TSimFaults ChannelCommandsUnanswered() {
        sim::TSimFaults f;
        f.ackCmde = CMDE_DLL_MSG;
        f.withholdAck = true;
        return f;
    }
    ferrox::testing::TDebugMode noDebug_{false};  // the configuration check runs
    TShiftedClockEnv env_;
    std::unique_ptr<TUsbComm> session_;
};

TEST_F(UsbCarryTest, AChannelCommandSentAgainAfterAReconnectionIsTheCallersCommand) {
    // Reconnecting identifies the instrument with channel commands of its
    // own, built in the buffer the caller's command lies in; what goes out
    // after the reconnection must still be the caller's command.
    ASSERT_NO_FATAL_FAILURE(Begin(1, 1000));
    ASSERT_EQ(session_->Connect("USB0"), ERR_NOERROR);
    std::atomic<bool> answerAgain{false};
    transport_->SetClock([&] {
        // The instrument answers again once the restore has begun.
        if (answerAgain.exchange(false)) server_->SetFaults(0, {});
        return env_.NowMs();
    });
    const struct {
        const char *what;
        bool unanswered;  // else the links were closed internally
    } cases[] = {
        {"links closed internally: reconnected before the command", false},
        {"no answer, power cycles failing: reconnected in the last window", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const int opens = transport_->Opens(0);
        if (c.unanswered) {
            server_->SetFaults(0, ChannelCommandsUnanswered());
            transport_->FailPowerCycles(0, true);
            answerAgain = true;
        } else {
            session_->Disconnect(false, false);  // the library's own, the session stays connected
        }
        TCurrentValues v{};
        EXPECT_EQ(CurrentValues(5, v), ERR_NOERROR);
        EXPECT_EQ(v.State, KOVA_STATE_STOP);
        EXPECT_EQ(v.IRange, KOVA_IRANGE_AUTO) << "the answer of a current-values request";
        EXPECT_EQ(transport_->Opens(0), opens + 1) << "one reconnection";
        EXPECT_TRUE(session_->IsSocketsCreated());
        transport_->FailPowerCycles(0, false);
    }
    transport_->SetClock(nullptr);
    EXPECT_EQ(Stats().malformed, 0u);
}

TEST_F(UsbCarryTest, TheIdentificationInsideAConnectionIsNeverCarriedThroughAnotherReconnection) {
    // Channel commands are never answered. Each command of the configuration
    // check fails once with its own code: no power cycle, no reconnection
    // and no second try inside the connection, whose time stays bounded by
    // one time-out per board.
    ASSERT_NO_FATAL_FAILURE(Begin(2, 500, [](sim::TSimBoard &b) {
        b.plugged.fill(false);
        b.plugged[0] = b.plugged[3] = true;
    }));
    server_->SetFaults(0, ChannelCommandsUnanswered());
    // The boards that could not be examined are left out of the check.
    EXPECT_EQ(session_->Connect("USB0"), ERR_NOERROR);
    EXPECT_EQ(Stats().received[CMDE_DLL_MSG], 2u) << "one command per plugged board";
    EXPECT_EQ(transport_->PowerCycles(0), 0);
    EXPECT_EQ(transport_->Opens(0), 1);

    // Outside a connection a command without answer is still restored once
    // (here by a power cycle) and sent once more.
    TCurrentValues v{};
    EXPECT_EQ(CurrentValues(1, v), ERR_COMM_COMMFAILED);
    EXPECT_EQ(Stats().received[CMDE_DLL_MSG], 4u);
    EXPECT_EQ(transport_->PowerCycles(0), 1);
    EXPECT_EQ(transport_->Opens(0), 1);
    server_->SetFaults(0, {});
    EXPECT_EQ(CurrentValues(1, v), ERR_NOERROR);
    EXPECT_EQ(v.State, KOVA_STATE_STOP);
}

// ---------------------------------------------------------------------------
// The pipe link alone, over scripted pipes.

class TScriptPipe final : public IUsbPipe {
public:
    int Submit(uint8_t *buf, size_t len) override {
        std::lock_guard<std::mutex> lk(FLock);
        if (FPending) ++violations;  // a transfer over one still in flight
        FBuf = buf;
        FLen = len;
        submitted.push_back(len);
        ++submits;
        FSnapshot.assign(buf, buf + (in ? 0 : len));
        FPending = true;
        FSince = std::chrono::steady_clock::now();
        return USB_OK;
    }
    bool Pending() const override { return FPending; }
    int Wait(int timeoutMs, size_t &transferred) override {
        transferred = 0;
        if (!FPending) return USB_ERR_FAILED;
        if (in) {
            std::unique_lock<std::mutex> lk(FLock);
            if (reads.empty()) {
                lk.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeoutMs, 20)));
                return USB_ERR_TIMEOUT;
            }
            std::string next = reads.front();
            reads.pop_front();
            const size_t n = std::min(next.size(), FLen);
            std::memcpy(FBuf, next.data(), n);
            FPending = false;
            transferred = n;
            return USB_OK;
        }
        // A write takes 30 ms on the wire; its buffer must not change meanwhile.
        std::this_thread::sleep_until(FSince + std::chrono::milliseconds(30));
        if (std::memcmp(FBuf, FSnapshot.data(), FSnapshot.size()) != 0) ++violations;
        FPending = false;
        transferred = FLen;
        sent.emplace_back(FSnapshot.begin(), FSnapshot.end());
        return USB_OK;
    }
    void Abort() override { FPending = false; }
    int Reset() override { return USB_OK; }
    void Wake() override {}

    void Feed(std::deque<std::string> r) {
        std::lock_guard<std::mutex> lk(FLock);
        reads = std::move(r);
    }
    std::vector<size_t> Submitted() {
        std::lock_guard<std::mutex> lk(FLock);
        return submitted;
    }

    bool in = true;
    std::atomic<int> submits{0};
    std::deque<std::string> reads;  // IN: what each completed read carries ("" empty)
    std::vector<size_t> submitted;
    std::vector<std::string> sent;
    std::atomic<int> violations{0};

private:
    std::mutex FLock;  // guards reads, submitted
    uint8_t *FBuf = nullptr;
    size_t FLen = 0;
    std::vector<uint8_t> FSnapshot;
    bool FPending = false;
    std::chrono::steady_clock::time_point FSince;
};

class TScriptDevice final : public IUsbDevice {
public:
    int SetConfiguration() override { return USB_OK; }
    int GetConfigurationInfo() override { return USB_OK; }
    int Unconfigure() override { return USB_OK; }
    int GetStringDescriptor(uint8_t, std::u16string &) override { return USB_ERR_FAILED; }
    int GetStatus() override { return USB_OK; }
    int Reset() override { return USB_OK; }
    int SetPowerState(TUsbPower) override { return USB_OK; }
    std::unique_ptr<IUsbPipe> OpenPipe(uint8_t ep) override {
        auto p = std::make_unique<TScriptPipe>();
        p->in = (ep & 0x80) != 0;
        (p->in ? inPipe : outPipe) = p.get();
        return p;
    }
    TScriptPipe *inPipe = nullptr;
    TScriptPipe *outPipe = nullptr;
};

TEST(UsbPipe, ReadLengthFollowsTheBytesMissing) {
    const std::pair<int, size_t> cases[] = {{0, 64},    {64, 64},     {65, 128},
                                            {150, 192}, {4480, 4480}, {9000, 4480}};
    for (const auto &[missing, len] : cases) EXPECT_EQ(UsbReadLength(missing), len) << missing;
}

TEST(UsbPipe, TheEngineSizesTheNextReadAndEmptyReadsAreSubmittedAgain) {
    // A message of 214 bytes arrives as 64 bytes, an empty read, then the
    // 150 bytes still missing, which the next read asks for as 192.
    uint8_t msg[214] = {};
    std::memcpy(msg, "ORC Cmde", 8);
    msg[9] = 0x7E;  // a code the library does not use (big-endian board order)
    msg[11] = sizeof msg;
    TScriptDevice dev;
    auto pipe = std::make_unique<TPipeComm>(1, 1000);
    ASSERT_EQ(pipe->Open(&dev, "usb_ep_1"), ERR_NOERROR);
    TScriptPipe &in = *dev.inPipe;
    EXPECT_EQ(in.submits.load(), 1) << "the purge leaves one read submitted";
    in.Feed({std::string(reinterpret_cast<char *>(msg), 64), "",
             std::string(reinterpret_cast<char *>(msg) + 64, 150)});
    TRcvtComm engine(1, 1000);
    ASSERT_EQ(engine.Open(std::move(pipe), true), ERR_NOERROR);
    for (int i = 0; i < 500 && in.submits.load() < 4; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The pipe belongs to the engine: read its record before closing frees it.
    const std::vector<size_t> got = in.Submitted();
    const int violations = in.violations;
    engine.Close();
    const std::vector<size_t> expected = {64, 192, 192, 64};
    ASSERT_GE(got.size(), expected.size());
    EXPECT_EQ(std::vector<size_t>(got.begin(), got.begin() + 4), expected);
    EXPECT_EQ(violations, 0);
}

TEST(UsbPipe, ASendBufferInTransferIsNeverOverwritten) {
    TScriptDevice dev;
    TPipeComm pipe(1, 1000);
    ASSERT_EQ(pipe.Open(&dev, "usb_ep_1"), ERR_NOERROR);
    const std::string a(100, 'a'), b(50, 'b'), c(20, 'c');
    for (const std::string *m : {&a, &b, &c})
        EXPECT_EQ(pipe.Write(reinterpret_cast<const uint8_t *>(m->data()), m->size()), m->size());
    size_t n = 0;
    dev.outPipe->Wait(1000, n);  // the last one goes out too
    EXPECT_EQ(dev.outPipe->violations.load(), 0);
    ASSERT_EQ(dev.outPipe->sent.size(), 3u);
    EXPECT_EQ(dev.outPipe->sent[0], a);
    EXPECT_EQ(dev.outPipe->sent[1], b);
    EXPECT_EQ(dev.outPipe->sent[2], c);
    // Longer than the link's send memory: refused.
    const std::string big(USB_BUF_SIZE + 1, 'x');
    EXPECT_EQ(pipe.Write(reinterpret_cast<const uint8_t *>(big.data()), big.size()), 0u);
}

}  // namespace

// ---------------------------------------------------------------------------
// The libusb transport itself.

namespace {

std::string Hex(const std::vector<uint8_t> &b) {
    static const char k[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t v : b) {
        s += k[v >> 4];
        s += k[v & 15];
    }
    return s;
}

// Device and configuration descriptors of a device whose interface 0 has
// these endpoints (address, attributes).
std::vector<uint8_t> Descriptors(const std::vector<std::pair<uint8_t, uint8_t>> &eps) {
    std::vector<uint8_t> d = {0x12, 1,    0x00, 0x02, 0, 0, 0, 64, 0x34,
                              0x12, 0x78, 0x56, 0,    1, 1, 2, 3,  1};
    const uint8_t total = static_cast<uint8_t>(9 + 9 + 7 * eps.size());
    const std::vector<uint8_t> conf = {9,    2,  total, 0, 1, 1, 0,
                                       0x80, 50, 9,     4, 0, 0, static_cast<uint8_t>(eps.size()),
                                       0xFF, 0,  0,     0};
    d.insert(d.end(), conf.begin(), conf.end());
    for (auto [addr, attr] : eps) d.insert(d.end(), {7, 5, addr, attr, 64, 0, 0});
    return d;
}

// A device of an emulated tree, at port `port` of bus 1.
std::string UmockdevDevice(int port, const std::vector<uint8_t> &desc) {
    const std::string dev = std::to_string(port + 1);
    const std::string node = "bus/usb/001/00" + dev;
    return "P: /devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(port) + "\n" +
           "N: " + node + "=" + Hex(desc) + "\nE: BUSNUM=001\nE: DEVNAME=/dev/" + node +
           "\nE: DEVNUM=00" + dev +
           "\nE: DEVTYPE=usb_device\nE: DRIVER=usb\nE: SUBSYSTEM=usb\n"
           "A: busnum=1\nA: devnum=" +
           dev + "\nA: speed=480\nA: bConfigurationValue=1\nH: descriptors=" + Hex(desc) + "\n\n";
}

}  // namespace

TEST(LibUsb, TheInstalledLibraryLoads) {
    void *lib = dlopen("libusb-1.0.so.0", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) GTEST_SKIP() << "libusb-1.0 is not installed for this width";
    dlclose(lib);
    // Every function the transport uses is found and a context is made.
    EXPECT_TRUE(LibUsbTransport()->Loaded());
}

TEST(LibUsb, DeviceNumbersCountOnlyInstrumentsInAnEmulatedTree) {
#if defined(FERROX_SANITIZED)
    GTEST_SKIP() << "umockdev's preloaded library and the sanitizer's run-time both take over the "
                    "system calls the probe makes; the plain trees run this test";
#endif
    void *lib = dlopen("libusb-1.0.so.0", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) GTEST_SKIP() << "libusb-1.0 is not installed for this width";
    dlclose(lib);
#if defined(__x86_64__)
    const char *preload = "/usr/lib/x86_64-linux-gnu/libumockdev-preload.so.0";
#else
    const char *preload = "/usr/lib/i386-linux-gnu/libumockdev-preload.so.0";
#endif
    if (access("/usr/bin/umockdev-run", X_OK) != 0 || access(preload, R_OK) != 0)
        GTEST_SKIP() << "umockdev is not installed for this width";
    ScopedLockDir dir;
    const std::vector<std::pair<uint8_t, uint8_t>> instrument = {
        {0x82, 2}, {0x01, 2}, {0x85, 2}, {0x04, 2}};
    const std::string tree =
        UmockdevDevice(1, Descriptors({{0x81, 3}})) +             // a mouse-like device
        UmockdevDevice(2, Descriptors(instrument)) +              // instrument 0
        UmockdevDevice(3, Descriptors({{0x82, 2}, {0x01, 2}})) +  // one pair only
        UmockdevDevice(4, Descriptors(instrument));               // instrument 1
    const std::string file = dir.root + "/tree.umockdev";
    {
        std::FILE *f = std::fopen(file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(tree.c_str(), f);
        std::fclose(f);
    }
    ferrox::testing::ChildProcess probe;
    ASSERT_TRUE(
        probe.Start("/usr/bin/umockdev-run",
                    {"--device", file, "--", std::string(FERROX_HELPER_DIR) + "/usb_enum_probe"}));
    std::string out, line;
    while (!(line = probe.ReadLine(30000)).empty()) out += line;
    EXPECT_EQ(probe.Wait(), 0) << out;
    EXPECT_EQ(out, "loaded=1 open0=0 open1=0 open2=" + std::to_string(USB_ERR_DEVICE_NOT_PRESENT));
}
