// The Ethernet session end to end: the exports against the emulator over
// real loopback connections, each test on its own 127.0.0.N.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "FerroxDef.h"
#include "SimServer.h"
#include "UConnManager.h"
#include "UProtocol.h"
#include "UTcpComm.h"
#include "sim_instrument.h"
#include "test_support.h"

using namespace ferrox;
using namespace ferrox::sim;
using ferrox::testing::TDebugMode;
using ferrox::testing::TInstrument;

namespace {

class TcpSession : public ::testing::Test {
protected:
    // TearDown runs even when an ASSERT ends the test body early, so a session left open by a
    // failed check is closed here through ConnManager().CloseAll() rather than carried into the
    // next test.
    void TearDown() override { ConnManager().CloseAll(); }
    // Members are built before the test body and destroyed after TearDown, so FERROX_LOCK_DIR
    // points at this test's own directory for the whole test, including the CloseAll above, and is
    // restored only afterwards.
    ferrox::testing::ScopedLockDir lockDir_;
};

// Counts the true entries of plugged, each bool adding 0 or 1; slots 0, 1 and 2 plugged gives 3.
// The tests use it as the expected channel count of a board with plain channel slots.
int PluggedCount(const TSimBoard &b) {
    int n = 0;
    for (bool p : b.plugged) n += p;
    return n;
}

// Each preset gets its own emulator on its own loopback address. The infos the library reports are
// then compared field by field with the emulator's board record, so any field read in the wrong
// byte order shows up as a mismatch for that preset.
TEST_F(TcpSession, ConnectIdentifiesTheInstrumentInEitherByteOrder) {
    const struct {
        const char *preset;
        const char *address;
    } cases[] = {{"orca3", "127.0.0.70"}, {"orca4", "127.0.0.71"}, {"bigendian-old", "127.0.0.72"}};
    for (const auto &c : cases) {
        TInstrument inst(c.preset, c.address);
        ASSERT_EQ(inst.error, "") << c.preset;
        int32_t id = 0;
        TDeviceInfos infos;
        ASSERT_EQ(OV_Connect(c.address, 2, &id, &infos), ERR_NOERROR) << c.preset;
        EXPECT_GT(id, 0);
        EXPECT_EQ(infos.DeviceCode, inst.board.deviceCode) << c.preset;
        EXPECT_EQ(infos.CPU, static_cast<int32_t>(inst.board.cpu));
        EXPECT_EQ(infos.NumberOfChannels, PluggedCount(inst.board));
        EXPECT_EQ(infos.FirmwareVersion, inst.board.rcvtVersion);
        EXPECT_EQ(infos.FirmwareDate_yyyy, inst.board.rcvtDate.yyyy);
        EXPECT_EQ(infos.FirmwareDate_mm, inst.board.rcvtDate.mm);
        EXPECT_EQ(infos.FirmwareDate_dd, inst.board.rcvtDate.dd);
        // One PC is expected because this session is the only client of that emulator.
        EXPECT_EQ(infos.NbOfConnectedPC, 1);
        // Identification sends the controller type and the HT display command exactly once each,
        // and the emulator records the display as switched on.
        EXPECT_EQ(inst.Received(CMDE_CONTROLER_TYPE), 1u);
        EXPECT_EQ(inst.Received(CMDE_HT_DISPLAY_ON), 1u);
        EXPECT_TRUE(inst.Stats().htDisplayOn);

        // The plug flags come from the board's record.
        uint8_t flags[16];
        // The 16 flags are checked twice below: through the array form and through the single-slot
        // query, which must both agree with the board record.
        ASSERT_EQ(OV_GetChannelsPlugged(id, flags, 16), ERR_NOERROR);
        for (int i = 0; i < 16; ++i) {
            EXPECT_EQ(flags[i] != 0, inst.board.plugged[i]) << c.preset << " slot " << i;
            EXPECT_EQ(OV_IsChannelPlugged(id, static_cast<uint8_t>(i)) != 0, inst.board.plugged[i]);
        }
        EXPECT_FALSE(OV_IsModulePlugged(id, 0)) << "modules exist on the modular model only";
        EXPECT_EQ(OV_Disconnect(id), ERR_NOERROR);
    }
}

// Each case starts from the orca3 preset, and the setup lambda overrides its version, device code
// and plug flags. The case then connects twice: first in normal mode, where the result must be
// outsideDebug, then under TDebugMode, where every case must connect.
TEST_F(TcpSession, BoardGenerationsAndTheModularModel) {
    const struct {
        const char *what;
        uint16_t rcvtVersion;
        uint8_t deviceCode;
        int modules;  // plugged slots 1..modules
        int channels, slots;
        int32_t outsideDebug;  // what the configuration check makes of it
    } cases[] = {
        // Boards older than 6.60 report the device code one too high.
        {"pre-660 board", 650, KOVA_DEV_ORCA3, 4, 4, 16, ERR_COMM_INCOMPATIBLESERVER},
        {"8xx board", 850, KOVA_DEV_TERN72, 2, 2, 2, ERR_NOERROR},
        {"9xx board", 960, KOVA_DEV_ORCA72, 16, 16, 16, ERR_NOERROR},
        {"64-channel model", 910, KOVA_DEV_CELLA196, 3, 24, 64, ERR_GEN_DEVICE_NOTALLOWED},
    };
    int n = 86;
    for (const auto &c : cases) {
        const std::string address = "127.0.0." + std::to_string(n++);
        // The lambda edits the board record. With modules = 3, slots 0, 1 and 2 are plugged and
        // every other slot is cleared.
        TInstrument inst("orca3", address, {}, [&](TSimBoard &b) {
            b.rcvtVersion = c.rcvtVersion;
            b.deviceCode = c.deviceCode;
            b.plugged.fill(false);
            for (int i = 0; i < c.modules; ++i) b.plugged[i] = true;
        });
        ASSERT_EQ(inst.error, "");
        int32_t id = 0;
        TDeviceInfos infos;
        // Outside the debug mode the library refuses what it does not support
        // and the connection ends; in debug mode every generation is identified.
        const int32_t r = OV_Connect(address.c_str(), 2, &id, &infos);
        EXPECT_EQ(r, c.outsideDebug) << c.what;
        // Only a successful first connect leaves a session to close; a refused one already ended
        // its connection.
        if (r == ERR_NOERROR) OV_Disconnect(id);
        // debug lives until the end of this loop pass, so the next case's first connect runs
        // outside debug mode again.
        TDebugMode debug;
        ASSERT_EQ(OV_Connect(address.c_str(), 2, &id, &infos), ERR_NOERROR) << c.what;
        EXPECT_EQ(infos.DeviceCode, c.deviceCode) << c.what;
        EXPECT_EQ(infos.FirmwareVersion, c.rcvtVersion) << c.what;
        // For the 64-channel case, 3 plugged modules at eight channels each gives the expected 24
        // channels, while the slot count stays 64 whatever is plugged.
        EXPECT_EQ(infos.NumberOfChannels, c.channels) << c.what;
        EXPECT_EQ(infos.NumberOfSlots, c.slots) << c.what;
        if (c.deviceCode == KOVA_DEV_CELLA196) {
            // Channels sit eight to a module: channel 17 is on module 2 (0-based).
            EXPECT_TRUE(OV_IsChannelPlugged(id, 17));
            // Channel 24 is the first channel of module 3 (24 / 8 = 3), and only modules 0 to 2
            // are plugged.
            EXPECT_FALSE(OV_IsChannelPlugged(id, 24));
            EXPECT_TRUE(OV_IsModulePlugged(id, 2));
            EXPECT_FALSE(OV_IsModulePlugged(id, 3));
        }
        OV_Disconnect(id);
    }
}

// Stats are taken between the two connects. Equal received and accepted counts afterwards show the
// second call opened no link and sent no command, yet returned the first call's identifier and
// byte-identical infos.
TEST_F(TcpSession, TheSameAddressTwiceGivesTheSameIdentifierAndSendsNothing) {
    TInstrument inst("orca3", "127.0.0.73");
    ASSERT_EQ(inst.error, "");
    int32_t a = 0, b = 0;
    TDeviceInfos ia, ib;
    ASSERT_EQ(OV_Connect("127.0.0.73", 2, &a, &ia), ERR_NOERROR);
    const TSimStats before = inst.Stats();
    ASSERT_EQ(OV_Connect("127.0.0.73", 2, &b, &ib), ERR_NOERROR);
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::memcmp(&ia, &ib, sizeof(ia)), 0);
    const TSimStats after = inst.Stats();
    EXPECT_EQ(after.received, before.received);
    EXPECT_EQ(after.accepted, before.accepted);
}

// The count is taken after connecting so the identification traffic is excluded. The test then
// waits up to 2000 ms for three more test messages, since the emulator may count them after
// OV_TestConnection has returned.
TEST_F(TcpSession, TestConnectionSendsOneTestOnEachLink) {
    TInstrument inst("orca4", "127.0.0.74");
    ASSERT_EQ(inst.error, "");
    int32_t id = 0;
    TDeviceInfos infos;
    ASSERT_EQ(OV_Connect("127.0.0.74", 2, &id, &infos), ERR_NOERROR);
    const uint32_t before = inst.Received(CMDE_TEST_CONN);
    EXPECT_EQ(OV_TestConnection(id), ERR_NOERROR);
    EXPECT_TRUE(inst.Server().WaitStats(
        0, [&](const TSimStats &s) { return s.received[CMDE_TEST_CONN] == before + 3; }, 2000));
}

// Both forms run in turn on one session. len goes in as the 6 request bytes and comes back as the
// reply length; the 1000-byte buffer has room for the reply.
TEST_F(TcpSession, RawBoardMessagesComeBackAnswered) {
    TInstrument inst("bigendian-old", "127.0.0.75");
    ASSERT_EQ(inst.error, "");
    int32_t id = 0;
    TDeviceInfos infos;
    ASSERT_EQ(OV_Connect("127.0.0.75", 2, &id, &infos), ERR_NOERROR);
    for (const bool debugForm : {false, true}) {
        uint8_t buf[1000] = {'p', 'i', 'n', 'g', 0, 7};
        uint32_t len = 6;
        const int32_t r =
            debugForm ? OV_SendMsgToRcvt_g(id, buf, &len) : OV_SendMsgToRcvt(id, buf, &len);
        ASSERT_EQ(r, ERR_NOERROR) << debugForm;
        // The emulator echoes the code and the length (board order), then the payload.
        ASSERT_EQ(len, 10u);
        const uint16_t code = debugForm ? CMDE_DEBUG_MSG2 : CMDE_DLL_RCVT_MSG;
        EXPECT_EQ(GetU16(buf, false), code);
        EXPECT_EQ(GetU16(buf + 2, false), 6);
        EXPECT_EQ(std::memcmp(buf + 4, "ping\0\7", 6), 0);
    }
}

// The stop message count is checked only after every link is seen closed, so it is final. After
// disconnecting, the same identifier is answered with ERR_GEN_NOTCONNECTED.
TEST_F(TcpSession, DisconnectSendsOneStopMessage) {
    TInstrument inst("orca3", "127.0.0.76");
    ASSERT_EQ(inst.error, "");
    int32_t id = 0;
    TDeviceInfos infos;
    ASSERT_EQ(OV_Connect("127.0.0.76", 2, &id, &infos), ERR_NOERROR);
    EXPECT_EQ(OV_Disconnect(id), ERR_NOERROR);
    EXPECT_TRUE(inst.Server().WaitStats(
        0, [](const TSimStats &s) { return s.open[0] == 0 && s.open[1] == 0 && s.open[2] == 0; },
        3000));
    EXPECT_EQ(inst.Received(CMDE_STOPPING_CONN), 1u);
    EXPECT_EQ(OV_TestConnection(id), ERR_GEN_NOTCONNECTED);
}

// refuseLink = 2 makes the emulator refuse the second link. id starts at 5, so reading -1
// afterwards proves the failed connect wrote it. The emulator must see link 1 accepted once and
// closed again, with no identification command ever sent.
TEST_F(TcpSession, ARefusedSecondPortClosesTheFirstLinkAgain) {
    TSimFaults f;
    f.refuseLink = 2;
    TInstrument inst("orca3", "127.0.0.77", f);
    ASSERT_EQ(inst.error, "");
    int32_t id = 5;
    TDeviceInfos infos;
    EXPECT_EQ(OV_Connect("127.0.0.77", 1, &id, &infos), ERR_COMM_CONNECTIONFAILED);
    EXPECT_EQ(id, -1);
    EXPECT_EQ(infos.DeviceCode, KOVA_DEV_UNKNOWN);
    EXPECT_TRUE(inst.Server().WaitStats(
        0, [](const TSimStats &s) { return s.accepted[0] == 1 && s.open[0] == 0; }, 3000));
    EXPECT_EQ(inst.Received(CMDE_CONTROLER_TYPE), 0u) << "nothing identified";
}

// Each fault hits a different step of identification. The lambdas build each TSimFaults field by
// field inside the array initializer. Every case must end refused, with all three links closed on
// the emulator side.
TEST_F(TcpSession, IdentificationFailuresRefuseTheConnection) {
    const struct {
        const char *what;
        TSimFaults faults;
    } cases[] = {
        {"controller type of the wrong size",
         [] {
             TSimFaults f;
             f.ctrlTypeSize = 200;
             return f;
         }()},
        {"HT display refused",
         [] {
             TSimFaults f;
             f.ackCmde = CMDE_HT_DISPLAY_ON;
             f.boardMsgInsteadOfAck = true;
             return f;
         }()},
        {"controller type withheld",
         [] {
             TSimFaults f;
             f.ackCmde = CMDE_CONTROLER_TYPE;
             f.withholdAck = true;
             return f;
         }()},
    };
    int n = 78;
    for (const auto &c : cases) {
        const std::string address = "127.0.0." + std::to_string(n++);
        TInstrument inst("orca3", address, c.faults);
        ASSERT_EQ(inst.error, "");
        int32_t id = 0;
        TDeviceInfos infos;
        EXPECT_EQ(OV_Connect(address.c_str(), 1, &id, &infos), ERR_COMM_CONNECTIONFAILED) << c.what;
        EXPECT_EQ(id, -1);
        EXPECT_TRUE(inst.Server().WaitStats(
            0,
            [](const TSimStats &s) { return s.open[0] == 0 && s.open[1] == 0 && s.open[2] == 0; },
            3000))
            << c.what << ": every link closed again";
    }
}

// A withheld answer gives ERR_COMM_COMMFAILED, one reconnection (accepted reaches 2) and one more
// send. A board message in place of the answer gives ERR_INSTR_RESPERROR with a single send and a
// single connection.
TEST_F(TcpSession, AFailedSendIsRepeatedOnceAfterReconnectingButNeverAfterAnError) {
    const struct {
        const char *what;
        bool withhold;
        int32_t result;
        uint32_t sends;
        uint32_t connections;
    } cases[] = {
        {"no answer: -200, reconnect, one more try", true, ERR_COMM_COMMFAILED, 2, 2},
        {"board message: -104, no retry", false, ERR_INSTR_RESPERROR, 1, 1},
    };
    int n = 82;
    for (const auto &c : cases) {
        const std::string address = "127.0.0." + std::to_string(n++);
        TInstrument inst("orca3", address);
        ASSERT_EQ(inst.error, "");
        int32_t id = 0;
        TDeviceInfos infos;
        ASSERT_EQ(OV_Connect(address.c_str(), 1, &id, &infos), ERR_NOERROR);
        TSimFaults f;
        f.ackCmde = CMDE_DLL_RCVT_MSG;
        f.withholdAck = c.withhold;
        f.boardMsgInsteadOfAck = !c.withhold;
        // Faults are set after connecting, so the identification exchange is not affected and only
        // the following send meets them.
        inst.Server().SetFaults(0, f);
        uint8_t buf[1000] = {1, 2, 3};
        uint32_t len = 3;
        EXPECT_EQ(OV_SendMsgToRcvt(id, buf, &len), c.result) << c.what;
        EXPECT_EQ(inst.Received(CMDE_DLL_RCVT_MSG), c.sends) << c.what;
        EXPECT_EQ(inst.Stats().accepted[0], c.connections) << c.what;
    }
}

// No emulator is started here, so nothing listens on 127.0.0.99.
TEST_F(TcpSession, AnAddressWhereNothingListensIsRefused) {
    int32_t id = 0;
    TDeviceInfos infos;
    EXPECT_EQ(OV_Connect("127.0.0.99", 1, &id, &infos), ERR_COMM_CONNECTIONFAILED);
    EXPECT_EQ(id, -1);
    // A field above 255 passes the address test and then fails to connect.
    EXPECT_EQ(OV_Connect("127.0.0.300", 1, &id, &infos), ERR_COMM_CONNECTIONFAILED);
}

}  // namespace

namespace {

// The emulator itself sends a test message on link 2 and a board message on link 3. repliesOk
// reaches 2 only when the library has answered both, and the wrong and missing counters must stay
// at zero.
TEST_F(TcpSession, TheBoardsOwnMessagesAreAnsweredOnLinksTwoAndThree) {
    TInstrument inst("orca3", "127.0.0.90");
    ASSERT_EQ(inst.error, "");
    int32_t id = 0;
    TDeviceInfos infos;
    ASSERT_EQ(OV_Connect("127.0.0.90", 2, &id, &infos), ERR_NOERROR);
    inst.Server().SendTestConn(0, 2, 0);
    inst.Server().SendBoardMsg(0, 3, 4, CMDE_DLL_MSG);
    EXPECT_TRUE(inst.Server().WaitStats(
        0, [](const TSimStats &s) { return s.repliesOk == 2; }, 3000));
    const TSimStats s = inst.Stats();
    EXPECT_EQ(s.repliesWrong, 0u);
    EXPECT_EQ(s.repliesMissing, 0u);
    EXPECT_EQ(OV_TestConnection(id), ERR_NOERROR) << "the session goes on";
}

// The first send succeeds because its answer arrives before link 1 closes. The test waits for the
// close before going on, so the following calls meet a link that is already gone.
TEST_F(TcpSession, AConnectionDroppedByTheBoardIsNotReopenedBehindTheCallersBack) {
    TInstrument inst("orca3", "127.0.0.91");
    ASSERT_EQ(inst.error, "");
    int32_t id = 0;
    TDeviceInfos infos;
    ASSERT_EQ(OV_Connect("127.0.0.91", 1, &id, &infos), ERR_NOERROR);
    // Link 1 closes once it has answered the next message.
    TSimFaults f;
    f.closeLink = 1;
    f.closeAfterMessages = 1;
    inst.Server().SetFaults(0, f);
    uint8_t buf[1000] = {1};
    uint32_t len = 1;
    ASSERT_EQ(OV_SendMsgToRcvt(id, buf, &len), ERR_NOERROR);
    ASSERT_TRUE(inst.Server().WaitStats(
        0, [](const TSimStats &s) { return s.open[0] == 0; }, 3000));
    // The speed test (never carried through a reconnection) finds link 1
    // gone, so the library knows before the next command.
    int32_t spdRcvt = 0, spdKernel = 0;
    // Only failure is required here, not a particular error code.
    EXPECT_NE(OV_TestCommSpeed(id, 0, &spdRcvt, &spdKernel), ERR_NOERROR);
    len = 1;
    // accepted staying at 1 shows the library returned ERR_GEN_NOTCONNECTED instead of opening a
    // new connection.
    EXPECT_EQ(OV_SendMsgToRcvt(id, buf, &len), ERR_GEN_NOTCONNECTED);
    EXPECT_EQ(inst.Stats().accepted[0], 1u) << "no reconnection";
}

// The board drops link 1 once the identification commands are answered,
// while the configuration check asks the channels for their information
// (which it goes on without): the connection is refused as a failed
// identification is, with every link closed.
TEST_F(TcpSession, LinkOneDroppedDuringTheIdentificationRefusesTheConnection) {
    const struct {
        const char *what;
        // With 2, link 1 closes after the controller type and HT display answers; with 3, it also
        // answers the first channel's information request.
        uint32_t closeAfter;  // messages link 1 answers before it closes
    } cases[] = {
        {"right after the HT display", 2},
        {"after the first channel's information", 3},
    };
    int n = 92;
    for (const auto &c : cases) {
        const std::string address = "127.0.0." + std::to_string(n++);
        TSimFaults f;
        f.closeLink = 1;
        f.closeAfterMessages = c.closeAfter;
        TInstrument inst("orca3", address, f);
        ASSERT_EQ(inst.error, "");
        // At least two plugged channels are needed so the check still has a channel to ask after
        // link 1 closes in the second case.
        ASSERT_GE(PluggedCount(inst.board), 2) << "the check asks two channels at least";
        int32_t id = 0;
        TDeviceInfos infos;
        EXPECT_EQ(OV_Connect(address.c_str(), 1, &id, &infos), ERR_COMM_CONNECTIONFAILED) << c.what;
        EXPECT_EQ(id, -1) << c.what;
        EXPECT_EQ(infos.DeviceCode, KOVA_DEV_UNKNOWN) << c.what;
        // One controller type command and one fault-driven close show that identification was not
        // retried after the drop.
        EXPECT_EQ(inst.Received(CMDE_CONTROLER_TYPE), 1u) << c.what;
        EXPECT_EQ(inst.Stats().closedByFault, 1u) << c.what;
        EXPECT_TRUE(inst.Server().WaitStats(
            0,
            [](const TSimStats &s) { return s.open[0] == 0 && s.open[1] == 0 && s.open[2] == 0; },
            3000))
            << c.what << ": every link closed again";
    }
}

}  // namespace

namespace {

TEST(TcpSessionAddress, ATextThatIsNoAddressIsRefusedWithoutTouchingTheNetwork) {
    struct Case {
        const char *host;
        int32_t result;
    } cases[] = {{"127.0.0", ERR_COMM_INVALIDIPADDRESS},
                 {"1000.0.0.1", ERR_COMM_INVALIDIPADDRESS},
                 {"", ERR_COMM_INVALIDIPADDRESS},
                 {"127.0.0.300", ERR_COMM_CONNECTIONFAILED}};
    for (const Case &c : cases) {
        TTcpComm session(1000);
        EXPECT_EQ(session.Connect(c.host), c.result) << c.host;
        EXPECT_FALSE(session.IsSocketsCreated());
        EXPECT_EQ(session.DeviceInfos().DeviceCode, KOVA_DEV_UNKNOWN);
    }
}

// Codes 0, 5, 33, 37 and 200 all map to 16 slots; the rest of the table pins the other counts (2,
// 5, 6, 64, 8, 4 and 1) code by code.
TEST(TcpSessionAddress, SlotsByModel) {
    struct Case {
        int code, slots;
    } cases[] = {{0, 16}, {5, 16},  {33, 16}, {37, 16}, {200, 16}, {3, 2}, {32, 2}, {6, 5},
                 {20, 6}, {26, 64}, {28, 8},  {34, 8},  {29, 4},   {7, 1}, {27, 1}, {36, 1}};
    for (const Case &c : cases) EXPECT_EQ(GetMaxSlots(c.code), c.slots) << c.code;
}

}  // namespace
