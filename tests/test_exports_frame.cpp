// The exported frame: look-up, argument checks in their order, the lock,
// routing to the session and channel command layer, buffer protocols.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <functional>
#include <thread>

#include "Env.h"
#include "FerroxDef.h"
#include "Global.h"
#include "UConnManager.h"
#include "fake_session.h"
#include "test_support.h"

using namespace ferrox;
using ferrox::testing::ChildProcess;
using ferrox::testing::TCallLog;
using ferrox::testing::TFakeSession;

namespace {

// Test fixture for the exported frame. Each test gets its own lock directory and a session factory
// that builds fake sessions writing into one shared call log, so a test checks what reached the
// command layer by reading that log.
class ExportsFrame : public ::testing::Test {
protected:
    // The factory lambda captures `this` and reads deviceCode_ only when a session is created.
    // Setting deviceCode_ before a connect therefore picks the model of the next session only.
    // timeOutMs comes from the connect call: 2 s arrives as 2000 ms, as the connect test checks.
    void SetUp() override {
        lockDir_ = std::make_unique<ferrox::testing::ScopedLockDir>();
        SetSessionFactoryForTesting([this](TSessionKind, int32_t timeOutMs) {
            return std::make_unique<TFakeSession>(timeOutMs, log_, deviceCode_);
        });
    }
    // Closes every connection while the fake factory is still installed, then passes nullptr so
    // the next test starts with the default factory.
    void TearDown() override {
        ConnManager().CloseAll();
        SetSessionFactoryForTesting(nullptr);
    }

    // Connects, expecting success, then drains the log. The connect's own entry (for example
    // "Connect <address>") would otherwise appear in the first log comparison of the test.
    // timeOutS is in seconds; the lock tests pass 0 or 1.
    int32_t Connect(const char *address, uint8_t timeOutS = 1) {
        int32_t id = 0;
        TDeviceInfos infos;
        EXPECT_EQ(OV_Connect(address, timeOutS, &id, &infos), ERR_NOERROR);
        log_.Take();
        return id;
    }
    // Fetches the connection's session and downcasts it by reference. A session that is not a
    // TFakeSession makes dynamic_cast throw std::bad_cast, so this works only while the fixture's
    // factory is installed and the id is connected.
    TFakeSession &Session(int32_t id) {
        return dynamic_cast<TFakeSession &>(*ConnManager().Get(id)->DeviceComm());
    }

    // Shared by every fake session. As the tests use it, Take() returns the entries gathered since
    // the previous Take.
    TCallLog log_;
    // Read by the factory each time a session is created, not once at SetUp.
    int32_t deviceCode_ = KOVA_DEV_ORCA3;
    // Created in SetUp rather than as a plain member, so its lifetime runs from SetUp to the
    // fixture's destruction.
    std::unique_ptr<ferrox::testing::ScopedLockDir> lockDir_;
};

// Every call that needs a connection, with valid arguments.
struct TCallCase {
    // Printed with a failing expectation to show which export answered wrongly.
    const char *name;
    // Receives the connection identifier to test, so the same list serves connected and
    // unconnected ids.
    std::function<int32_t(int32_t id)> call;
};

// The arguments are function-local statics. The lambdas use them without capturing anything, and
// they outlive the returned vector. Every case passes arguments valid enough that only the
// connection look-up can refuse them.
std::vector<TCallCase> ConnectionCalls() {
    static TDataBuffer buf;
    static TDataInfos infos;
    static TCurrentValues values;
    static TCurrentValuesBk valuesBk;
    static TChannelInfos chInfos;
    static TEccParam params[2];
    static TTechniqueInfos techInfos;
    static TExperimentInfos expInfos;
    static THardwareConf hardConf;
    static TVMEbuffer vme;
    static TDllRcvtBuf rcvt;
    // Only the first entry is 1. The calls that take a selection length pass 1, so they select
    // channel 0 alone.
    static uint8_t flags[16] = {1};
    static int32_t results[16];
    static char text[64];
    // u32a is shared as an out-value (for example by GetFPGAVer) and as an in/out length. The
    // cases that need it as a length set it just before calling.
    static uint32_t u32a;
    static int32_t i32a, i32b;
    // Only the first element is set, so the group send selects one channel.
    static TArrayOfNBCHboolean sel = {1};
    static TArrayOfNBCHint32 res;
    static TArrayOfNBCHuint16 lens;
    // Two records pointing into the static params array. It is captured by value, and the pointer
    // stays valid because the array is static.
    const TEccParams eccParams{2, params};
    return {
        {"TestConnection", [](int32_t id) { return OV_TestConnection(id); }},
        {"TestCommSpeed", [](int32_t id) { return OV_TestCommSpeed(id, 0, &i32a, &i32b); }},
        {"GetChannelsPlugged", [](int32_t id) { return OV_GetChannelsPlugged(id, flags, 16); }},
        {"GetModulesPlugged", [](int32_t id) { return OV_GetModulesPlugged(id, flags, 16); }},
        {"GetChannelInfos", [](int32_t id) { return OV_GetChannelInfos(id, 0, &chInfos); }},
        {"GetModuleInfos", [](int32_t id) { return OV_GetModuleInfos(id, 0, &chInfos); }},
        {"GetMessage",
         [](int32_t id) {
             // Reset on every call because GetMessage writes the message length back through this
             // pointer, and another case may have changed u32a.
             u32a = sizeof(text);
             return OV_GetMessage(id, 0, text, &u32a);
         }},
        {"GetFPGAVer", [](int32_t id) { return OV_GetFPGAVer(id, 0, &u32a); }},
        {"GetChannelBoardType", [](int32_t id) { return OV_GetChannelBoardType(id, 0, &u32a); }},
        {"GetChannelFloatFormat",
         [](int32_t id) { return OV_GetChannelFloatFormat(id, 0, &u32a); }},
        {"GetHardConf", [](int32_t id) { return OV_GetHardConf(id, 0, &hardConf); }},
        {"SetHardConf", [](int32_t id) { return OV_SetHardConf(id, 0, hardConf); }},
        {"GetOptErr", [](int32_t id) { return OV_GetOptErr(id, 0, &i32a, &i32b); }},
        {"LoadFirmware",
         [](int32_t id) { return OV_LoadFirmware(id, flags, results, 1, 0, 0, "", ""); }},
        {"LoadFlash", [](int32_t id) { return OV_LoadFlash(id, "board.flash", 0); }},
        {"StartChannel", [](int32_t id) { return OV_StartChannel(id, 0); }},
        {"StopChannel", [](int32_t id) { return OV_StopChannel(id, 0); }},
        {"StartChannels", [](int32_t id) { return OV_StartChannels(id, flags, results, 1); }},
        {"StopChannels", [](int32_t id) { return OV_StopChannels(id, flags, results, 1); }},
        {"LoadTechnique",
         [eccParams](int32_t id) { return OV_LoadTechnique(id, 0, "cv.ecc", eccParams, 1, 1, 0); }},
        {"UpdateParameters",
         [eccParams](int32_t id) { return OV_UpdateParameters(id, 0, 0, eccParams, "cv.ecc"); }},
        {"ReadParameters", [](int32_t id) { return OV_ReadParameters(id, 0, params, 2); }},
        {"GetTechniqueInfos",
         [](int32_t id) { return OV_GetTechniqueInfos(id, 0, 0, &techInfos); }},
        {"GetParamInfos", [](int32_t id) { return OV_GetParamInfos(id, 0, 0, &techInfos); }},
        {"SetExperimentInfos", [](int32_t id) { return OV_SetExperimentInfos(id, 0, expInfos); }},
        {"GetExperimentInfos", [](int32_t id) { return OV_GetExperimentInfos(id, 0, &expInfos); }},
        {"GetData", [](int32_t id) { return OV_GetData(id, 0, buf, &infos, &values); }},
        {"GetPYRAData", [](int32_t id) { return OV_GetPYRAData(id, 0, buf, &infos, &values); }},
        {"GetDataBk", [](int32_t id) { return OV_GetDataBk(id, 0, buf, &infos, &valuesBk); }},
        {"GetCurrentValues", [](int32_t id) { return OV_GetCurrentValues(id, 0, &values); }},
        {"GetCurrentValuesBk", [](int32_t id) { return OV_GetCurrentValuesBk(id, 0, &valuesBk); }},
        {"SendMsg",
         [](int32_t id) {
             // A 4-word message, set here rather than once because u32a is shared with the other
             // cases.
             u32a = 4;
             return OV_SendMsg(id, 0, vme, &u32a);
         }},
        {"SendEcalMsg",
         [](int32_t id) {
             u32a = 4;
             return OV_SendEcalMsg(id, 0, vme, &u32a);
         }},
        {"SendEcalMsgGroup",
         [](int32_t id) {
             u32a = 4;
             return OV_SendEcalMsgGroup(id, sel, res, vme, &u32a, lens);
         }},
        {"SendMsgToRcvt",
         [](int32_t id) {
             // A 10-byte message, inside the 1000-byte limit that the argument test checks.
             u32a = 10;
             return OV_SendMsgToRcvt(id, rcvt, &u32a);
         }},
        {"SendMsgToRcvt_g",
         [](int32_t id) {
             u32a = 10;
             return OV_SendMsgToRcvt_g(id, rcvt, &u32a);
         }},
    };
}

// With nothing connected in this test, id 1 is as unknown as the negative and large ids. Every
// export must refuse with ERR_GEN_NOTCONNECTED and create no session, which the empty log
// confirms.
TEST_F(ExportsFrame, EveryConnectionCallAnswersNotConnectedForUnknownIdentifiers) {
    for (const TCallCase &c : ConnectionCalls())
        for (int32_t id : {1, 0, -1, 12345}) EXPECT_EQ(c.call(id), ERR_GEN_NOTCONNECTED) << c.name;
    EXPECT_TRUE(log_.Take().empty());
    // The Boolean queries answer false, OV_Disconnect 0.
    EXPECT_EQ(OV_IsChannelPlugged(1, 0), 0);
    EXPECT_EQ(OV_IsModulePlugged(1, 0), 0);
    // Disconnecting an identifier that was never issued is not an error.
    EXPECT_EQ(OV_Disconnect(12345), ERR_NOERROR);
}

TEST_F(ExportsFrame, AddressesWithoutASessionOrAnInstrumentAreRefused) {
    // Drops the fake, so the default factory decides. None of these addresses gives it a session
    // or an instrument.
    SetSessionFactoryForTesting(nullptr);
    // No test serves 127.0.0.69; a simulated instrument needs a device code.
    for (const char *address : {"127.0.0.69", "VIRTUALX", "COM1"}) {
        int32_t id = 5;
        TDeviceInfos infos;
        // Fills the description with 0x5A bytes so the checks below prove that a failed connect
        // writes id -1 and resets these fields, instead of leaving them as they were.
        std::memset(&infos, 0x5A, sizeof(infos));
        EXPECT_EQ(OV_Connect(address, 1, &id, &infos), ERR_COMM_CONNECTIONFAILED) << address;
        EXPECT_EQ(id, -1);
        EXPECT_EQ(infos.DeviceCode, KOVA_DEV_UNKNOWN);
        EXPECT_EQ(infos.NumberOfChannels, 0);
        EXPECT_EQ(infos.NbOfConnectedPC, 0);
    }
}

TEST_F(ExportsFrame, ConnectChecksItsArgumentsAndReturnsTheDescription) {
    int32_t id = 9;
    TDeviceInfos infos;
    // Each of the four calls lacks exactly one argument, and each is refused before any session is
    // made.
    EXPECT_EQ(OV_Connect(nullptr, 1, &id, &infos), ERR_GEN_INVALIDPARAMETERS);
    EXPECT_EQ(OV_Connect("", 1, &id, &infos), ERR_GEN_INVALIDPARAMETERS);
    EXPECT_EQ(OV_Connect("127.0.0.3", 1, nullptr, &infos), ERR_GEN_INVALIDPARAMETERS);
    EXPECT_EQ(OV_Connect("127.0.0.3", 1, &id, nullptr), ERR_GEN_INVALIDPARAMETERS);
    EXPECT_EQ(id, 9) << "a refused call writes nothing";
    EXPECT_TRUE(log_.Take().empty());

    // The first connection of a test gets identifier 1. The time-out given in seconds is kept in
    // milliseconds: 2 becomes 2000.
    ASSERT_EQ(OV_Connect("127.0.0.3", 2, &id, &infos), ERR_NOERROR);
    EXPECT_EQ(id, 1);
    EXPECT_EQ(infos.DeviceCode, KOVA_DEV_ORCA3);
    EXPECT_EQ(infos.NumberOfChannels, 3);
    EXPECT_EQ(ConnManager().Get(id)->DeviceComm()->TimeOut(), 2000);

    // Connecting again to the same address returns the existing identifier and leaves its 2000 ms
    // time-out; the 9 s asked for here is not applied. The log holds a single Connect for both
    // calls.
    int32_t again = 0;
    ASSERT_EQ(OV_Connect("127.0.0.3", 9, &again, &infos), ERR_NOERROR);
    EXPECT_EQ(again, id);
    EXPECT_EQ(log_.Take(), std::vector<std::string>{"Connect 127.0.0.3"})
        << "the second connection to the same address sends nothing";
    EXPECT_EQ(ConnManager().Get(id)->DeviceComm()->TimeOut(), 2000);
}

TEST_F(ExportsFrame, ConnectRefusesBeforeAnythingWhenTheLibraryDidNotLoad) {
    // With the library marked as not loaded, this check comes before the argument checks. Even
    // all-null arguments answer ERR_GEN_LIBNOTCORRECTLYLOADED, and the identifier keeps its 3. The
    // flag is restored at the end, since the assertions are EXPECTs and do not leave the test
    // early.
    LocalInfos.LibInitialized = false;
    int32_t id = 3;
    TDeviceInfos infos{};
    EXPECT_EQ(OV_Connect("127.0.0.3", 1, &id, &infos), ERR_GEN_LIBNOTCORRECTLYLOADED);
    EXPECT_EQ(OV_Connect(nullptr, 1, nullptr, nullptr), ERR_GEN_LIBNOTCORRECTLYLOADED);
    EXPECT_EQ(id, 3);
    LocalInfos.LibInitialized = true;
}

// Exports take 0-based numbers. Several operations log them plus one (StartChannel 0 becomes 1,
// GetChannelInfos 15 becomes 16, module 2 becomes 3). GetFPGAVer and GetChannelBoardType log the
// number as given (15, 4).
TEST_F(ExportsFrame, ConnectedCallsReachTheirOperationWithChannelsCountedFromOne) {
    const int32_t id = Connect("127.0.0.4");
    struct Case {
        std::function<int32_t()> call;
        std::vector<std::string> expected;
    };
    TChannelInfos ci{};
    uint32_t u = 0;
    int32_t a = 0, b = 0;
    uint32_t vme[1022] = {};
    uint32_t len = 5;
    uint8_t rcvt[1000] = {};
    uint32_t rlen = 12;
    // Each case runs once, and its log must match exactly. TestCommSpeed logs the session's test
    // first, then the channel's test with channel 63 as 64. The two single sends differ in the
    // third logged field (1 or 0) and in their target.
    const Case cases[] = {
        {[&] { return OV_TestConnection(id); }, {"TestConn"}},
        {[&] { return OV_TestCommSpeed(id, 63, &a, &b); },
         {"Session.TestCommSpeed", "TestCommSpeed 64"}},
        {[&] { return OV_GetChannelInfos(id, 15, &ci); }, {"GetChannelInfos 16"}},
        {[&] { return OV_GetModuleInfos(id, 2, &ci); }, {"GetChannelInfos 3"}},
        {[&] { return OV_GetFPGAVer(id, 15, &u); }, {"GetFPGAVersion 15"}},
        {[&] { return OV_GetChannelBoardType(id, 4, &u); }, {"GetChannelBoardType 4"}},
        {[&] {
             return OV_SetHardConf(id, 63, THardwareConf{2, 1});
         },
         {"SetHardConf 64 2 1"}},
        {[&] { return OV_StartChannel(id, 0); }, {"StartChannel 1"}},
        {[&] { return OV_StopChannel(id, 63); }, {"StopChannel 64"}},
        {[&] { return OV_SendMsg(id, 7, vme, &len); },
         {"SendBuffer 8 5 1 " + std::to_string(TARGET_KERNEL)}},
        {[&] { return OV_SendEcalMsg(id, 7, vme, &len); },
         {"SendBuffer 8 5 0 " + std::to_string(TARGET_ECAL)}},
        {[&] { return OV_SendMsgToRcvt(id, rcvt, &rlen); }, {"SendBufferToRcvt 12 149"}},
        {[&] { return OV_SendMsgToRcvt_g(id, rcvt, &rlen); }, {"SendBufferToRcvt 12 115"}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.call(), ERR_NOERROR);
        EXPECT_EQ(log_.Take(), c.expected);
    }
    // ci was written last by GetModuleInfos with module 2. It reads 2, the caller's number,
    // although the layer was asked for 3.
    EXPECT_EQ(ci.Channel, 2);
    EXPECT_EQ(u, static_cast<uint32_t>(BOARD_TYPE_CHANNEL_PREMIUM));

    // The operation's own code passes up unchanged.
    Session(id).kernel.result = ERR_INSTR_RESPERROR;
    EXPECT_EQ(OV_StartChannel(id, 1), ERR_INSTR_RESPERROR);
    // A failing session speed test skips the channel's own test.
    log_.Take();
    EXPECT_EQ(OV_TestCommSpeed(id, 0, &a, &b), ERR_INSTR_RESPERROR);
    EXPECT_EQ(log_.Take(), std::vector<std::string>{"Session.TestCommSpeed"});
}

// Two channel ranges are in use. TestCommSpeed, GetMessage, SetHardConf, StartChannel, SendMsg and
// GetParamInfos accept 0..63. GetChannelInfos, GetFPGAVer, GetChannelBoardType,
// GetChannelFloatFormat, GetPYRAData, GetDataBk and GetCurrentValuesBk accept 0..15.
TEST_F(ExportsFrame, BadArgumentsAreRefusedInTheirOrderAndNothingIsSent) {
    const int32_t id = Connect("127.0.0.5");
    TChannelInfos ci{};
    uint32_t u = 8;
    int32_t a = 0;
    uint8_t flags[16] = {1};
    int32_t results[16] = {};
    uint32_t vme[1022] = {};
    uint8_t rcvt[1000] = {};
    char text[8];
    TEccParam p[1]{};
    TDataBuffer buf;
    TDataInfos infos;
    TCurrentValues values;
    TCurrentValuesBk valuesBk;
    TTechniqueInfos ti;
    TArrayOfNBCHboolean sel{};
    TArrayOfNBCHint32 res{};
    TArrayOfNBCHuint16 lens{};
    // Lengths just outside their limits. A VME message may hold 1..1022 words, so 1023 fails. A
    // Rcvt message may hold up to 1000 bytes, so 1001 fails. A channel selection may hold 1..16
    // entries.
    uint32_t zero = 0, big1023 = 1023, big1001 = 1001, one = 1;
    struct Case {
        const char *what;
        std::function<int32_t()> call;
    };
    const Case cases[] = {
        {"TestCommSpeed ch 64", [&] { return OV_TestCommSpeed(id, 64, &a, &a); }},
        {"TestCommSpeed null", [&] { return OV_TestCommSpeed(id, 0, nullptr, &a); }},
        {"GetChannelsPlugged null", [&] { return OV_GetChannelsPlugged(id, nullptr, 4); }},
        {"GetChannelsPlugged 0", [&] { return OV_GetChannelsPlugged(id, flags, 0); }},
        {"GetChannelsPlugged 17", [&] { return OV_GetChannelsPlugged(id, flags, 17); }},
        {"GetChannelInfos ch 16", [&] { return OV_GetChannelInfos(id, 16, &ci); }},
        {"GetChannelInfos null", [&] { return OV_GetChannelInfos(id, 0, nullptr); }},
        {"GetMessage ch 64", [&] { return OV_GetMessage(id, 64, text, &u); }},
        {"GetMessage null", [&] { return OV_GetMessage(id, 0, nullptr, &u); }},
        {"GetMessage null size", [&] { return OV_GetMessage(id, 0, text, nullptr); }},
        {"GetMessage size 0", [&] { return OV_GetMessage(id, 0, text, &zero); }},
        {"GetFPGAVer ch 16", [&] { return OV_GetFPGAVer(id, 16, &u); }},
        {"GetChannelBoardType ch 16", [&] { return OV_GetChannelBoardType(id, 16, &u); }},
        {"GetChannelFloatFormat ch 16", [&] { return OV_GetChannelFloatFormat(id, 16, &u); }},
        {"GetHardConf null", [&] { return OV_GetHardConf(id, 0, nullptr); }},
        {"SetHardConf ch 64", [&] { return OV_SetHardConf(id, 64, THardwareConf{}); }},
        {"GetOptErr null", [&] { return OV_GetOptErr(id, 0, &a, nullptr); }},
        {"LoadFirmware len 0", [&] { return OV_LoadFirmware(id, flags, results, 0, 0, 0, 0, 0); }},
        {"LoadFirmware len 17",
         [&] { return OV_LoadFirmware(id, flags, results, 17, 0, 0, 0, 0); }},
        {"LoadFirmware null", [&] { return OV_LoadFirmware(id, nullptr, results, 1, 0, 0, 0, 0); }},
        {"LoadFlash null", [&] { return OV_LoadFlash(id, nullptr, 0); }},
        {"LoadFlash empty", [&] { return OV_LoadFlash(id, "", 0); }},
        {"StartChannel ch 64", [&] { return OV_StartChannel(id, 64); }},
        {"StartChannels len 17", [&] { return OV_StartChannels(id, flags, results, 17); }},
        {"StopChannels null", [&] { return OV_StopChannels(id, flags, nullptr, 1); }},
        {"LoadTechnique null name",
         [&] {
             return OV_LoadTechnique(id, 0, nullptr, TEccParams{1, p}, 1, 1, 0);
         }},
        {"LoadTechnique null params",
         [&] {
             return OV_LoadTechnique(id, 0, "a.ecc", TEccParams{1, nullptr}, 1, 1, 0);
         }},
        {"LoadTechnique len 0",
         [&] {
             return OV_LoadTechnique(id, 0, "a.ecc", TEccParams{0, p}, 1, 1, 0);
         }},
        {"UpdateParameters null params",
         [&] {
             return OV_UpdateParameters(id, 0, 0, TEccParams{1, nullptr}, nullptr);
         }},
        {"ReadParameters length 0", [&] { return OV_ReadParameters(id, 0, p, 0); }},
        {"GetTechniqueInfos null", [&] { return OV_GetTechniqueInfos(id, 0, 0, nullptr); }},
        {"GetParamInfos ch 64", [&] { return OV_GetParamInfos(id, 64, 0, &ti); }},
        {"GetExperimentInfos null", [&] { return OV_GetExperimentInfos(id, 0, nullptr); }},
        {"GetData null buf", [&] { return OV_GetData(id, 0, nullptr, &infos, &values); }},
        {"GetData null infos", [&] { return OV_GetData(id, 0, buf, nullptr, &values); }},
        {"GetPYRAData ch 16", [&] { return OV_GetPYRAData(id, 16, buf, &infos, &values); }},
        {"GetDataBk ch 16", [&] { return OV_GetDataBk(id, 16, buf, &infos, &valuesBk); }},
        {"GetCurrentValues null", [&] { return OV_GetCurrentValues(id, 0, nullptr); }},
        {"GetCurrentValuesBk ch 16", [&] { return OV_GetCurrentValuesBk(id, 16, &valuesBk); }},
        {"SendMsg len 0", [&] { return OV_SendMsg(id, 0, vme, &zero); }},
        {"SendMsg len 1023", [&] { return OV_SendMsg(id, 0, vme, &big1023); }},
        {"SendMsg ch 64", [&] { return OV_SendMsg(id, 64, vme, &one); }},
        {"SendEcalMsgGroup null",
         [&] { return OV_SendEcalMsgGroup(id, sel, res, vme, &one, nullptr); }},
        {"SendEcalMsgGroup len 1023",
         [&] { return OV_SendEcalMsgGroup(id, sel, res, vme, &big1023, lens); }},
        {"SendMsgToRcvt len 1001", [&] { return OV_SendMsgToRcvt(id, rcvt, &big1001); }},
        {"SendMsgToRcvt_g null", [&] { return OV_SendMsgToRcvt_g(id, nullptr, &one); }},
    };
    // Every case holds exactly one bad argument and must answer ERR_GEN_INVALIDPARAMETERS.
    for (const Case &c : cases) {
        EXPECT_EQ(c.call(), ERR_GEN_INVALIDPARAMETERS) << c.what;
        // The connection look-up comes first: the same call on no connection is -1.
    }
    // No refused call reached the fake session.
    EXPECT_TRUE(log_.Take().empty());
    EXPECT_EQ(OV_GetChannelInfos(id + 1, 16, nullptr), ERR_GEN_NOTCONNECTED);
    // u started at 8 and went through the refused GetMessage and GetFPGAVer cases unchanged.
    EXPECT_EQ(u, 8u) << "refused calls write nothing";

    // Channel 63 passes the 0..63 check, 15 the 0..15 one.
    u = sizeof(text);
    EXPECT_EQ(OV_GetMessage(id, 63, text, &u), ERR_NOERROR);
    EXPECT_EQ(OV_GetCurrentValuesBk(id, 15, &valuesBk), ERR_TECH_DATACORRUPTED)
        << "reaches the channel layer";
}

// A null out-pointer that is not among the argument checks, or a negative parameter count, gives
// ERR_GEN_FUNCTIONFAILED rather than ERR_GEN_INVALIDPARAMETERS. Nothing is sent either way.
TEST_F(ExportsFrame, NullPointersOutsideTheListedChecksFailWithoutWork) {
    const int32_t id = Connect("127.0.0.6");
    TDataBuffer buf;
    TDataInfos infos;
    EXPECT_EQ(OV_GetFPGAVer(id, 0, nullptr), ERR_GEN_FUNCTIONFAILED);
    EXPECT_EQ(OV_GetChannelBoardType(id, 0, nullptr), ERR_GEN_FUNCTIONFAILED);
    EXPECT_EQ(OV_GetChannelFloatFormat(id, 0, nullptr), ERR_GEN_FUNCTIONFAILED);
    EXPECT_EQ(OV_GetData(id, 0, buf, &infos, nullptr), ERR_GEN_FUNCTIONFAILED);
    TEccParam p{};
    EXPECT_EQ(OV_LoadTechnique(id, 0, "a.ecc", TEccParams{-1, &p}, 1, 1, 0),
              ERR_GEN_FUNCTIONFAILED);
    EXPECT_TRUE(log_.Take().empty());
}

TEST_F(ExportsFrame, AnExceptionInsideAnOperationIsFunctionFailedAndReleasesTheLock) {
    const int32_t id = Connect("127.0.0.7", 0);
    // Makes the fake kernel throw from inside the operation. The export turns the throw into
    // ERR_GEN_FUNCTIONFAILED.
    Session(id).kernel.throwInOperation = true;
    EXPECT_EQ(OV_StartChannel(id, 0), ERR_GEN_FUNCTIONFAILED);
    Session(id).kernel.throwInOperation = false;
    // With a time-out of 0 a lock left taken would answer -12 from another thread.
    int32_t fromOtherThread = 1;
    // The second call runs on another thread because the lock is re-entrant. The same thread would
    // get through even if the lock had been left taken.
    std::thread([&] { fromOtherThread = OV_StartChannel(id, 0); }).join();
    EXPECT_EQ(fromOtherThread, ERR_NOERROR);
}

TEST_F(ExportsFrame, LockHeldByAnotherThreadAnswersInProgressWithoutWork) {
    const int32_t id = Connect("127.0.0.8", 0);
    auto conn = ConnManager().Get(id);
    // Taken on the test thread, so any other thread finds the lock busy. With a time-out of 0 it
    // answers at once.
    ASSERT_TRUE(conn->Acquire());
    int32_t r = 0;
    std::thread([&] { r = OV_StartChannel(id, 0); }).join();
    EXPECT_EQ(r, ERR_GEN_FUNCTIONINPROGRESS);
    EXPECT_TRUE(log_.Take().empty());
    // The plug queries take no lock.
    uint8_t flags[3] = {9, 9, 9};
    bool plugged = false;
    int32_t plugResult = 0;
    std::thread([&] {
        plugResult = OV_GetChannelsPlugged(id, flags, 3);
        plugged = OV_IsChannelPlugged(id, 2) != 0;
    }).join();
    EXPECT_EQ(plugResult, ERR_NOERROR);
    EXPECT_EQ((std::array<uint8_t, 3>{flags[0], flags[1], flags[2]}),
              (std::array<uint8_t, 3>{1, 0, 1}));
    EXPECT_TRUE(plugged);
    // The holder itself may call again (the lock is re-entrant).
    EXPECT_EQ(OV_StartChannel(id, 0), ERR_NOERROR);
    // Balances the Acquire taken at the start of the test.
    conn->Release();
}

TEST_F(ExportsFrame, LockHeldByAnotherProcessAnswersInProgressAfterTheTimeOut) {
    const int32_t id = Connect("127.0.0.9", 1);
    // A separate process holds the connection's named lock: the lock prefix followed by the
    // address.
    ChildProcess holder;
    ASSERT_TRUE(ferrox::testing::StartLockHolder(holder,
                                                 std::string(FERROX_HELPER_DIR) + "/lock_holder",
                                                 std::string(kConnectionLockPrefix) + "127.0.0.9"));
    const uint64_t t0 = NowMs();
    EXPECT_EQ(OV_TestConnection(id), ERR_GEN_FUNCTIONINPROGRESS);
    // The time-out of 1 s is waited in full before giving up; the 900 ms bound leaves room for
    // timing jitter.
    EXPECT_GE(NowMs() - t0, 900u) << "waits the connection's time-out";
    EXPECT_TRUE(log_.Take().empty());
    // Once the holding process is gone, its lock no longer blocks the next call.
    holder.Kill();
    EXPECT_EQ(OV_TestConnection(id), ERR_NOERROR) << "a killed holder does not block us";
}

TEST_F(ExportsFrame, ChannelSelectionsTakeOnlyOnesAndCopyBackTheirLength) {
    const int32_t id = Connect("127.0.0.10");
    // Only the value 1 selects a channel, so 2 does not. The logged selection has 16 characters,
    // channel 0 first, and channels beyond the given length are unselected.
    uint8_t flags[2] = {1, 2};
    int32_t results[3] = {-1, -1, -1};
    // The fake answers 100 and 101. Only as many results as the given length are copied back, so
    // results[2] keeps its -1.
    EXPECT_EQ(OV_StartChannels(id, flags, results, 2), ERR_NOERROR);
    EXPECT_EQ(log_.Take(), std::vector<std::string>{"StartChannels 1000000000000000"});
    EXPECT_EQ(results[0], 100);
    EXPECT_EQ(results[1], 101);
    EXPECT_EQ(results[2], -1) << "only length results are copied back";

    uint8_t all[16];
    std::memset(all, 1, sizeof(all));
    // 255 is not 1, so channel 3 shows as 0 in the logged selection.
    all[3] = 255;
    int32_t res16[16];
    EXPECT_EQ(OV_StopChannels(id, all, res16, 16), ERR_NOERROR);
    EXPECT_EQ(log_.Take(), std::vector<std::string>{"StopChannels 1110111111111111"});
}

// The size is in and out and counts the terminator. The 15-character message in a 64-byte buffer
// answers size 16. With 8 bytes, 7 characters and a terminator are written and the size stays 8.
// With 1 byte only the terminator is written. An empty message answers size 0.
TEST_F(ExportsFrame, GetMessageCutsToTheBufferAndKeepsZerosOnFailure) {
    const int32_t id = Connect("127.0.0.11");
    TFakeSession &s = Session(id);
    struct Case {
        std::string message;
        uint32_t size;
        int32_t result;
        std::string text;
        uint32_t sizeAfter;
    } cases[] = {
        {"channel 1 ready", 64, ERR_NOERROR, "channel 1 ready", 16},
        {"channel 1 ready", 8, ERR_NOERROR, "channel", 8},
        {"channel 1 ready", 1, ERR_NOERROR, "", 1},
        {"", 10, ERR_NOERROR, "", 0},
    };
    for (const Case &c : cases) {
        s.kernel.message = c.message;
        char buf[65];
        // Filled with 'x' so the check on buf[c.size] shows that nothing was written past the size
        // given.
        std::memset(buf, 'x', sizeof(buf));
        uint32_t size = c.size;
        EXPECT_EQ(OV_GetMessage(id, 0, buf, &size), c.result);
        EXPECT_EQ(std::string(buf), c.text);
        EXPECT_EQ(size, c.sizeAfter);
        EXPECT_EQ(buf[c.size], 'x') << "nothing written past the buffer";
    }
    // A failing read zeroes the first size bytes of the buffer and leaves the size at 10.
    s.kernel.message = "lost";
    s.kernel.result = ERR_COMM_COMMFAILED;
    char buf[16];
    std::memset(buf, 'x', sizeof(buf));
    uint32_t size = 10;
    EXPECT_EQ(OV_GetMessage(id, 0, buf, &size), ERR_COMM_COMMFAILED);
    EXPECT_EQ(std::string(buf, 10), std::string(10, '\0'));
    EXPECT_EQ(size, 10u);
}

TEST_F(ExportsFrame, DataCallsClearTheBufferAndCopyAtMostOneBuffer) {
    const int32_t id = Connect("127.0.0.12");
    TFakeSession &s = Session(id);
    std::vector<uint32_t> host(1001, 0xEEEEEEEEu);
    TDataInfos infos;
    TCurrentValues values;

    // The fake offers 1500 words numbered 1..1500. Only the first 1000 are copied, and the 1001st
    // host word keeps its marker.
    s.kernel.data.assign(1500, 0);
    for (size_t i = 0; i < s.kernel.data.size(); ++i)
        s.kernel.data[i] = static_cast<uint32_t>(i + 1);
    EXPECT_EQ(OV_GetData(id, 0, host.data(), &infos, &values), ERR_NOERROR);
    EXPECT_EQ(host[0], 1u);
    EXPECT_EQ(host[999], 1000u);
    EXPECT_EQ(host[1000], 0xEEEEEEEEu) << "never past the 1000 words of the host buffer";

    // A shorter answer is copied and the rest of the 1000-word buffer is zeroed, so no stale word
    // from the previous call stays.
    s.kernel.data = {5, 6};
    EXPECT_EQ(OV_GetData(id, 0, host.data(), &infos, &values), ERR_NOERROR);
    EXPECT_EQ(host[1], 6u);
    EXPECT_EQ(host[2], 0u) << "the rest of the buffer is cleared";

    // The buffer is zeroed before the read, so after the failure it holds zeros rather than the
    // previous data. Each of the three reads is logged once.
    s.kernel.result = ERR_TECH_DATACORRUPTED;
    EXPECT_EQ(OV_GetData(id, 0, host.data(), &infos, &values), ERR_TECH_DATACORRUPTED);
    EXPECT_EQ(host[0], 0u) << "a failed read leaves the cleared buffer";
    EXPECT_EQ(log_.Take().size(), 3u);
}

TEST_F(ExportsFrame, ParameterCallsFollowTheirOwnRules) {
    TEccParam p[2]{};
    // No parameters: done before any look-up.
    EXPECT_EQ(OV_UpdateParameters(4242, 99, 0, TEccParams{0, nullptr}, nullptr), ERR_NOERROR);
    const int32_t id = Connect("127.0.0.13");
    // An empty file name is accepted here. Channel 2 is logged as 3, and the three flags are
    // logged in order as "101".
    EXPECT_EQ(OV_LoadTechnique(id, 2, "", TEccParams{2, p}, 1, 0, 1), ERR_NOERROR);
    EXPECT_EQ(OV_UpdateParameters(id, 2, 1, TEccParams{1, p}, nullptr), ERR_NOERROR);
    EXPECT_EQ(log_.Take(),
              (std::vector<std::string>{"LoadProtocol 3 '' 2 101", "UpdateParams 3 1 1 ''"}));
    TEccParam mine;
    // Fills the record with 0x33 so the byte check shows that ReadParameters wrote nothing into it
    // for this fake.
    std::memset(&mine, 0x33, sizeof(mine));
    EXPECT_EQ(OV_ReadParameters(id, 0, &mine, 1), ERR_NOERROR);
    for (size_t i = 0; i < sizeof(mine); ++i)
        ASSERT_EQ(reinterpret_cast<uint8_t *>(&mine)[i], 0x33) << "record untouched";
}

TEST_F(ExportsFrame, PlugQueriesOfTheModularInstrumentCountInModules) {
    // Read by the factory at the next connect, so this session reports the modular model.
    deviceCode_ = KOVA_DEV_CELLA196;
    const int32_t id = Connect("127.0.0.14");
    TFakeSession &s = Session(id);
    s.SetPlugged(1, false);
    s.SetPlugged(2, false);
    // SetPlugged counts modules from 1. Channels 16..23 then answer plugged, which is eight
    // channels per module: 15 falls in module 1 and 24 in module 3, both unplugged.
    s.SetPlugged(3, true);  // module 2 (0-based)
    struct Case {
        uint8_t ch;
        bool plugged;
    } cases[] = {{0, false}, {15, false}, {16, true}, {17, true}, {23, true}, {24, false}};
    for (const Case &c : cases)
        EXPECT_EQ(OV_IsChannelPlugged(id, c.ch) != 0, c.plugged) << int(c.ch);
    EXPECT_TRUE(OV_IsModulePlugged(id, 2));
    EXPECT_FALSE(OV_IsModulePlugged(id, 1));
    EXPECT_FALSE(OV_IsModulePlugged(id, 16));

    // Only the next session takes this code; the modular connection already open keeps its own.
    deviceCode_ = KOVA_DEV_ORCA3;
    const int32_t other = Connect("127.0.0.15");
    EXPECT_TRUE(OV_IsChannelPlugged(other, 2));
    EXPECT_FALSE(OV_IsChannelPlugged(other, 16)) << "numbers beyond 15 are never plugged";
    EXPECT_FALSE(OV_IsModulePlugged(other, 0)) << "modules exist on the modular model only";
}

TEST_F(ExportsFrame, DisconnectClosesOnceAndIdentifiersAreNotReused) {
    const int32_t first = Connect("127.0.0.16");
    // The first disconnect reaches the session once.
    EXPECT_EQ(OV_Disconnect(first), ERR_NOERROR);
    EXPECT_EQ(log_.Take(), std::vector<std::string>{"Disconnect 11"});
    EXPECT_EQ(OV_TestConnection(first), ERR_GEN_NOTCONNECTED);
    // The second disconnect of the same id succeeds without sending anything.
    EXPECT_EQ(OV_Disconnect(first), ERR_NOERROR);
    EXPECT_TRUE(log_.Take().empty());
    // The closed identifier is not handed out again: the same address gets the next one.
    EXPECT_EQ(Connect("127.0.0.16"), first + 1);
}

TEST_F(ExportsFrame, UsbDescriptorsOfAMissingDeviceGiveQuestionMarks) {
    char a[8], b[8], c[1];
    uint32_t sa = 8, sb = 8, sc = 1;
    std::memset(a, 'x', 8);
    // c has size 1, and one size below 2 makes the call write nothing into any buffer and leave
    // every size unchanged.
    EXPECT_EQ(OV_GetUSBdeviceinfos(0, a, &sa, b, &sb, c, &sc), 0);
    EXPECT_EQ(a[0], 'x') << "a size below 2 writes nothing";
    EXPECT_EQ(sa, 8u);
    char s3[8];
    uint32_t s3size = 8;
    // With every size at least 2, each buffer is cleared, then holds "?" and its size becomes 2,
    // counting the terminator.
    EXPECT_EQ(OV_GetUSBdeviceinfos(0, a, &sa, b, &sb, s3, &s3size), 0);
    EXPECT_EQ(std::string(a), "?");
    EXPECT_EQ(std::string(s3), "?");
    EXPECT_EQ(sa, 2u);
    EXPECT_EQ(s3size, 2u);
    EXPECT_EQ(a[2], '\0') << "the whole buffer was cleared first";
    // A null buffer still answers 0.
    EXPECT_EQ(OV_GetUSBdeviceinfos(0, nullptr, &sa, b, &sb, s3, &s3size), 0);
}

}  // namespace
