// Channel commands end to end: the exports against emulated channel boards
// over real loopback connections, each instrument on its own 127.0.0.N
// (120..159), plus the firmware and version rules on a record-only session.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "FerroxDef.h"
#include "Global.h"
#include "Library.h"
#include "UConnManager.h"
#include "UDeviceFamily.h"
#include "UKernelCom.h"
#include "sim_instrument.h"
#include "test_support.h"

using namespace ferrox;
using namespace ferrox::sim;
using ferrox::testing::TDebugMode;
using ferrox::testing::TInstrument;

namespace {

// Each test serves its own emulated instruments in-process. TearDown closes every connection and
// resets debug mode and the board-check record, so that a test failing halfway leaves nothing
// behind for the next one.
class Channels : public ::testing::Test {
protected:
    void SetUp() override { LocalInfos.DebugMode = false; }
    void TearDown() override {
        // Closed before the globals are reset, so that no session still open can write the
        // board-check record afterwards.
        ConnManager().CloseAll();
        LocalInfos.DebugMode = false;
        // The last board-check record is process-wide: leave it as found.
        gLastChannelId = 0;
        gLastBoardVersion = 0;
        gLastBoardVU = 0;
        gLastBoardErrorCode = 0;
    }
    // Connects to the instrument; the connection's identifier.
    int32_t Connect(const std::string &address, int32_t expect = ERR_NOERROR) {
        int32_t id = -1;
        TDeviceInfos infos;
        // The expected result is an argument so that refused connections go through the same
        // helper; the identifier is returned whatever the outcome.
        EXPECT_EQ(OV_Connect(address.c_str(), 2, &id, &infos), expect) << address;
        return id;
    }
    ferrox::testing::ScopedLockDir lockDir_;
};

// Counts the channel commands the emulated board has received. Tests take the difference around a
// call to tell whether it reached the board at all.
uint32_t ChannelMsgs(TInstrument &inst) { return inst.Received(CMDE_DLL_MSG); }

TChannelInfos Infos(int32_t id, uint8_t ch, int32_t expect = ERR_NOERROR) {
    TChannelInfos i;
    // The 0x5A pattern shows any field the call leaves unwritten, where zero-filled memory would
    // pass as a real zero.
    std::memset(&i, 0x5A, sizeof(i));
    EXPECT_EQ(OV_GetChannelInfos(id, ch, &i), expect) << "channel " << int(ch);
    return i;
}

// ---------------------------------------------------------------------------
// Firmware and version rules
// ---------------------------------------------------------------------------

// A session that only holds a controller-type record: enough for the rules.
class TRecordSession final : public TDeviceComm {
public:
    // The model goes into both the controller record and the device infos, so a rule reading
    // either one sees the same model.
    explicit TRecordSession(int device) : TDeviceComm(1000) {
        ct.ORCAdevice = static_cast<uint8_t>(device);
        FDeviceInfos.DeviceCode = device;
    }
    // The overrides below make the session look connected without any socket, so the rules run on
    // the record alone.
    int32_t Connect(const std::string &) override { return ERR_NOERROR; }
    void Disconnect(bool, bool) override {}
    bool IsSocketsCreated() const override { return true; }
    TCtrlType GetCtrlType() const override { return ct; }
    // Public so that tests can set the firmware codes and versions per unit before building a
    // TKernelCom on the session.
    TCtrlType ct{};
};

// Pins the major-version text for each input: padded, dotted and undotted forms agree ("520",
// "5.20" and "5.23.1" all give "5.2"), while too short or malformed text gives an empty string.
TEST(KernelRules, MajorVersion) {
    const struct {
        const char *text, *major;
    } cases[] = {{"520", "5.2"}, {"5.20", "5.2"}, {"5.23.1", "5.2"}, {"  540 ", "5.4"},
                 {"52", ""},     {"15.2", ""},    {"", ""},          {"5.", ""},
                 {"530", "5.3"}, {"1100", "1.1"}, {"  ", ""},        {"5x2", "5.x"}};
    for (const auto &c : cases)
        EXPECT_EQ(TKernelCom::GetMajorVersion(c.text), c.major) << '"' << c.text << '"';
}

// ORCA3-family models accept 520 and 5234 but refuse 530 and 541; ORCA72 accepts 541 and refuses
// 520. Both overloads must agree with the table.
TEST(KernelRules, VersionByFamily) {
    const struct {
        int device;
        uint32_t version;
        bool ok;
    } cases[] = {
        {KOVA_DEV_ORCA3, 520, true},    {KOVA_DEV_ORCA3, 5234, true},
        {KOVA_DEV_ORCA72, 520, false},  {KOVA_DEV_ORCA72, 541, true},
        {KOVA_DEV_ORCA3, 541, false},   {KOVA_DEV_CELLA196, 530, true},
        {KOVA_DEV_ORCA3, 530, false},   {KOVA_DEV_ORCA3, 52, false},
        {KOVA_DEV_PYRA36S, 52, true},   {KOVA_DEV_PYRA36S, 999, true},
        {KOVA_DEV_UNKNOWN, 520, false}, {KOVA_DEV_GALE2, 524, true},
    };
    for (const auto &c : cases) {
        // A fresh session for each case, so the model of the case is the one the rule reads.
        TRecordSession s(c.device);
        TKernelCom k(&s);
        EXPECT_EQ(k.IsVersionCompatible(c.version), c.ok) << c.device << " " << c.version;
        EXPECT_EQ(k.IsVersionCompatible(uint8_t{KOVA_FIRM_KERNEL}, c.version), c.ok);
        // Declared after the two checks above, so those run outside debug mode and only the last
        // check runs inside it.
        TDebugMode debug;
        EXPECT_TRUE(k.IsVersionCompatible(c.version)) << "debug mode accepts every version";
    }
}

// Kernel 6 accepts 0x0500 and 0x00FF but refuses any version with bits above the low 16 set, such
// as 0x0001'0500. Its technique-file check accepts any text, while the kernel on this ORCA72
// accepts "5.41" and refuses "5.21".
TEST(KernelRules, Kernel6VersionAndTechniqueFiles) {
    TRecordSession s(KOVA_DEV_ORCA72);
    TKernelCom k(&s);
    EXPECT_TRUE(k.IsVersionCompatible(uint8_t{KOVA_FIRM_KERNEL6}, 0x0000'0500u));
    EXPECT_TRUE(k.IsVersionCompatible(uint8_t{KOVA_FIRM_KERNEL6}, 0x0000'00FFu));
    EXPECT_FALSE(k.IsVersionCompatible(uint8_t{KOVA_FIRM_KERNEL6}, 0x0001'0500u));
    EXPECT_FALSE(k.IsVersionCompatible(uint8_t{KOVA_FIRM_KERNEL6}, 0xFF00'0000u | 0x0001'0000u));
    EXPECT_TRUE(k.IsEccCompatible(KOVA_FIRM_KERNEL6, "anything"));
    EXPECT_TRUE(k.IsEccCompatible(KOVA_FIRM_KERNEL, "5.41"));
    EXPECT_FALSE(k.IsEccCompatible(KOVA_FIRM_KERNEL, "5.21"));
}

TEST(KernelRules, FirmwareCheckAndTargets) {
    TRecordSession s(KOVA_DEV_ORCA3);
    // Channels are numbered from 1 here: index i of both arrays describes channel i + 1.
    const uint16_t codes[] = {5, 5, 1, 0, 10, 11, 15, 4};
    const uint16_t versions[] = {524, 52, 0, 0, 0, 0, 0x500, 524};
    for (int i = 0; i < 8; ++i) {
        s.ct.DSPprogCode[i] = codes[i];
        s.ct.DSPprogVer[i] = versions[i];
    }
    TKernelCom k(&s);
    const std::initializer_list<uint8_t> kernels = {KOVA_FIRM_KERNEL, KOVA_FIRM_KERNEL6};
    const struct {
        int ch;
        bool testVer;
        int32_t kernel;     // checked against the kernels
        int32_t ecal;       // checked against the calibration firmware, no version test
        TMsgTarget target;  // of the running firmware
    } cases[] = {
        {1, true, 0, ERR_FIRM_FIRMWAREINCOMPATIBLE, TARGET_KERNEL},
        {2, true, ERR_FIRM_FIRMWAREINCOMPATIBLE, ERR_FIRM_FIRMWAREINCOMPATIBLE, TARGET_KERNEL},
        {2, false, 0, ERR_FIRM_FIRMWAREINCOMPATIBLE, TARGET_KERNEL},
        {3, true, ERR_GEN_AMPERO_LOADED, ERR_GEN_AMPERO_LOADED, TARGET_KERNEL},
        {4, true, ERR_FIRM_FIRMWARENOTLOADED, ERR_FIRM_FIRMWARENOTLOADED, TARGET_KERNEL},
        {5, true, ERR_FIRM_FIRMWAREINCOMPATIBLE, 0, TARGET_ECAL},
        {6, true, ERR_FIRM_FIRMWAREINCOMPATIBLE, ERR_FIRM_FIRMWAREINCOMPATIBLE, TARGET_ECAL4},
        {7, true, 0, ERR_FIRM_FIRMWAREINCOMPATIBLE, TARGET_KERNEL},
        {8, true, ERR_FIRM_FIRMWAREINCOMPATIBLE, ERR_FIRM_FIRMWAREINCOMPATIBLE, TARGET_KERNEL},
        {0, true, ERR_GEN_INVALIDPARAMETERS, ERR_GEN_INVALIDPARAMETERS, TARGET_KERNEL},
        {17, true, ERR_GEN_INVALIDPARAMETERS, ERR_GEN_INVALIDPARAMETERS, TARGET_KERNEL},
    };
    for (const auto &c : cases) {
        // Each channel goes through the check against both kernels with the case's version flag,
        // then through the calibration check without a version test; channel 2 (version 52) fails
        // the first only when versions are tested.
        EXPECT_EQ(k.IsFirmwareCompatible(c.ch, kernels, c.testVer), c.kernel) << "channel " << c.ch;
        EXPECT_EQ(k.IsFirmwareCompatible(c.ch, uint16_t{KOVA_FIRM_ECAL}, false), c.ecal)
            << "channel " << c.ch;
        // TARGET_INTERPR is expected by no case, so a call that leaves t untouched is caught.
        TMsgTarget t = TARGET_INTERPR;
        k.GetChannelRunningFirmwareAsTarget(t, c.ch);
        EXPECT_EQ(t, c.target) << "channel " << c.ch;
    }
    // In debug mode every firmware but none at all passes, without version test.
    TDebugMode debug;
    for (int ch = 1; ch <= 8; ++ch)
        EXPECT_EQ(k.IsFirmwareCompatible(ch, kernels, true), codes[ch - 1] == 0 ? -308 : 0);
}

// The 64-channel model maps eight channels to each unit and reads the firmware from entry unit −
// 1. Channel 8 is unit 1 (entry 0, code 5), channel 9 unit 2 (entry 1, empty), and channels 17 to
// 24 unit 3 (entry 2, code 10), so channel 24 runs the calibration target.
TEST(KernelRules, SixtyFourChannelModelLooksFirmwareUpByModule) {
    TRecordSession s(KOVA_DEV_CELLA196);
    s.ct.DSPprogCode[0] = 5;
    s.ct.DSPprogVer[0] = 530;
    s.ct.DSPprogCode[2] = 10;
    TKernelCom k(&s);
    EXPECT_EQ(k.MaxChannel(), 64);
    EXPECT_EQ(k.UnitOf(8), 1);
    EXPECT_EQ(k.UnitOf(9), 2);
    EXPECT_EQ(k.UnitOf(64), 8);
    const std::initializer_list<uint8_t> kernels = {KOVA_FIRM_KERNEL, KOVA_FIRM_KERNEL6};
    EXPECT_EQ(k.IsFirmwareCompatible(8, kernels, true), 0);
    EXPECT_EQ(k.IsFirmwareCompatible(9, kernels, true), ERR_FIRM_FIRMWARENOTLOADED);
    EXPECT_EQ(k.IsFirmwareCompatible(17, uint16_t{KOVA_FIRM_ECAL}, false), 0);
    EXPECT_EQ(k.IsFirmwareCompatible(65, kernels, true), ERR_GEN_INVALIDPARAMETERS);
    TMsgTarget t = TARGET_KERNEL;
    k.GetChannelRunningFirmwareAsTarget(t, 24);
    EXPECT_EQ(t, TARGET_ECAL);
}

// On ORCA3 the name is built under LocalInfos.Directory and its suffix depends on the argument (4
// gives .bit, 0 gives .xlx); ORCA72 gets no file name at all.
TEST(KernelRules, FpgaFileNameOnOlderBoardsOnly) {
    TRecordSession orca3(KOVA_DEV_ORCA3), orca72(KOVA_DEV_ORCA72);
    TKernelCom k3(&orca3), k72(&orca72);
    EXPECT_EQ(k3.GetFPGAFileName(4), LocalInfos.Directory + "Orca_ii_0437_a4.bit");
    EXPECT_EQ(k3.GetFPGAFileName(0), LocalInfos.Directory + "Orca_ii_0437_a6.xlx");
    EXPECT_EQ(k72.GetFPGAFileName(4), "");
}

// ---------------------------------------------------------------------------
// Channel information against emulated boards
// ---------------------------------------------------------------------------

TEST_F(Channels, DescriptorOfEachPreset) {
    const struct {
        const char *preset, *address;
        uint8_t ch;
        int32_t firmware, floatFormat;
    } cases[] = {{"orca3", "127.0.0.120", 0, KOVA_FIRM_KERNEL, KOVA_FLOAT_TYPE_TI},
                 {"orca4", "127.0.0.121", 3, KOVA_FIRM_KERNEL6, KOVA_FLOAT_TYPE_IEEE},
                 {"gale2", "127.0.0.122", 1, KOVA_FIRM_KERNEL, KOVA_FLOAT_TYPE_TI},
                 {"bigendian-old", "127.0.0.123", 2, KOVA_FIRM_KERNEL, KOVA_FLOAT_TYPE_TI}};
    for (const auto &c : cases) {
        // One instrument per case on its own address; it is destroyed at the end of each
        // iteration, after the disconnect.
        TInstrument inst(c.preset, c.address);
        ASSERT_EQ(inst.error, "") << c.preset;
        const int32_t id = Connect(c.address);
        const TSimSlot &slot = inst.board.slots[c.ch];
        const TChannelInfos i = Infos(id, c.ch);
        EXPECT_EQ(i.Channel, c.ch) << c.preset;
        EXPECT_EQ(i.FirmwareCode, c.firmware) << c.preset;
        EXPECT_EQ(i.BoardVersion, int32_t(slot.channel.boardVersion)) << c.preset;
        // Without a serial in the preset the board reports 1000 + channel + 1, so channel 3 would
        // report 1004.
        EXPECT_EQ(i.BoardSerialNumber, int32_t(slot.channel.serial.value_or(1000 + c.ch + 1)))
            << c.preset;
        // The descriptor counts memory in 32-bit words; the library reports bytes.
        EXPECT_EQ(i.MemSize, int32_t(slot.channel.memWords * 4)) << c.preset;
        EXPECT_EQ(i.FirmwareVersion, int32_t(slot.progVersion)) << c.preset;
        EXPECT_EQ(i.State, KOVA_STATE_STOP) << c.preset;
        // 99 is no format code, so an output left unwritten fails the check.
        uint32_t ff = 99;
        EXPECT_EQ(OV_GetChannelFloatFormat(id, c.ch, &ff), ERR_NOERROR);
        EXPECT_EQ(ff, uint32_t(c.floatFormat)) << c.preset;
        OV_Disconnect(id);
    }
}

TEST_F(Channels, DescriptorWordsAndTheirDefaults) {
    // An ORCA3-family instrument whose boards answer descriptors of
    // different lengths and contents.
    TInstrument inst("orca3", "127.0.0.124", {}, [](TSimBoard &b) {
        b.slots[0].channel.descriptorWords = 12;  // words 0..11: ranges take their defaults
        b.slots[1].channel.descriptorWords = 15;  // words 12..14 present, all 0
        b.slots[1].channel.maxIRange = 0;
        b.slots[1].channel.minIRange = 0;
        b.slots[1].channel.maxBandwidth = 0;
        b.slots[2].channel.ampCode = KOVA_AMPL_LC_LYNX;
        b.slots[3].channel.minIRange = 9;
        b.slots[3].channel.maxIRange = 4;
        b.slots[4].channel.descriptorWords = 30;  // the float format is the last word
        b.slots[4].channel.floatFormat = KOVA_FLOAT_TYPE_IEEE;
        b.slots[5].channel.nb4A10V = 2;  // ORCA4 words mean nothing on this model
        b.slots[5].channel.lcBoard = 1;
    });
    ASSERT_EQ(inst.error, "");
    const int32_t id = Connect("127.0.0.124");
    // Channel 0 (12 words) gets the default ranges and bandwidth; channel 1 (15 words of zeros)
    // reports zeros; an LC Lynx amplifier is reported as no amplifier with LCboard set; channel
    // 3's min 9 and max 4 come back as MaxIRange 9 and MinIRange 4; only the 30-word descriptor
    // carries the IEEE format; ORCA4 words on channel 5 are ignored.
    const struct {
        uint8_t ch;
        int32_t maxI, minI, bw, amp, lc, nbAmp;
        uint32_t floatFormat;
    } cases[] = {
        {0, KOVA_IRANGE_AUTO, KOVA_IRANGE_10uA, KOVA_BW_7, 0, 0, 0, 0},
        {1, 0, 0, 0, 0, 0, 0, 0},
        {2, 10, 5, 7, KOVA_AMPL_NONE, 1, 0, 0},
        {3, 9, 4, 7, 0, 0, 0, 0},
        {4, 10, 5, 7, 0, 0, 0, KOVA_FLOAT_TYPE_IEEE},
        {5, 10, 5, 7, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        const TChannelInfos i = Infos(id, c.ch);
        EXPECT_EQ(i.MaxIRange, c.maxI) << "channel " << int(c.ch);
        EXPECT_EQ(i.MinIRange, c.minI) << "channel " << int(c.ch);
        EXPECT_EQ(i.MaxBandwidth, c.bw) << "channel " << int(c.ch);
        EXPECT_EQ(i.AmpCode, c.amp) << "channel " << int(c.ch);
        EXPECT_EQ(i.LCboard, c.lc) << "channel " << int(c.ch);
        EXPECT_EQ(i.NbAmp, c.nbAmp) << "channel " << int(c.ch);
        uint32_t ff = 99;
        ASSERT_EQ(OV_GetChannelFloatFormat(id, c.ch, &ff), ERR_NOERROR);
        EXPECT_EQ(ff, c.floatFormat) << "channel " << int(c.ch);
    }
    // A channel never described (not plugged) reports TI C30.
    TInstrument small("orca4", "127.0.0.125", {}, [](TSimBoard &b) {
        // Slots 8 onward hold no firmware, so channel 12 is never described.
        for (int i = 8; i < kSimSlots; ++i) b.slots[i].progCode = 0;
    });
    ASSERT_EQ(small.error, "");
    const int32_t id4 = Connect("127.0.0.125");
    uint32_t ff = 99;
    ASSERT_EQ(OV_GetChannelFloatFormat(id4, 12, &ff), ERR_NOERROR);
    EXPECT_EQ(ff, uint32_t{KOVA_FLOAT_TYPE_TI});
}

TEST_F(Channels, Orca4AmplifierAndBoardWords) {
    TInstrument inst("orca4", "127.0.0.126", {}, [](TSimBoard &b) {
        // Every slot's amplifier words are cleared first, so only the words set below count.
        for (auto &s : b.slots) {
            s.channel.nb4A10V = 0;
            s.channel.amp1A48V = 0;
        }
        b.slots[0].channel.nb4A10V = 2;  // both the 4 A and the 1 A amplifier words
        b.slots[0].channel.amp1A48V = 1;
        b.slots[1].channel.ulcz = 1;
        b.slots[2].channel.nb10A5V = 1;  // a later word overrides an earlier one
        b.slots[2].channel.nb2A30V = 3;
        b.slots[3].channel.nb4A10V = 0x301;  // only the low byte counts
        b.slots[4].channel.gpra = 1;
        b.slots[4].channel.lcBoard = 1;
        b.slots[5].channel.nb1A48VB = 1;
    });
    ASSERT_EQ(inst.error, "");
    const int32_t id = Connect("127.0.0.126");
    // Channel 0 takes its code from the 1 A word and its count from the 4 A word; channel 2's 2 A
    // 30 V word overrides its 10 A word; channel 3's 0x301 keeps the low byte, a count of 1;
    // channels 1 and 4 report their board flags with no amplifier.
    const struct {
        uint8_t ch;
        int32_t amp, nbAmp, lc, ulcz, gpra;
    } cases[] = {
        {0, KOVA_AMPL4_1A48V, 2, 0, 0, 0}, {1, 0, 0, 1, 1, 0}, {2, KOVA_AMPL4_2A30V, 3, 0, 0, 0},
        {3, KOVA_AMPL4_4A10V, 1, 0, 0, 0}, {4, 0, 0, 1, 0, 1}, {5, KOVA_AMPL4_1A48VB, 1, 0, 0, 0},
    };
    for (const auto &c : cases) {
        const TChannelInfos i = Infos(id, c.ch);
        EXPECT_EQ(i.AmpCode, c.amp) << "channel " << int(c.ch);
        EXPECT_EQ(i.NbAmp, c.nbAmp) << "channel " << int(c.ch);
        EXPECT_EQ(i.LCboard, c.lc) << "channel " << int(c.ch);
        EXPECT_EQ(i.ULCz, c.ulcz) << "channel " << int(c.ch);
        EXPECT_EQ(i.GPRAboard, c.gpra) << "channel " << int(c.ch);
    }
}

TEST_F(Channels, FirmwareDecidesWhatIsSentAndWhatComesBack) {
    TInstrument inst("orca3", "127.0.0.127", {}, [](TSimBoard &b) {
        b.slots[1].progVersion = 52;              // kernel of the wrong version
        b.slots[2].progCode = KOVA_FIRM_INTERPR;  // interpreter
        b.slots[3].progCode = KOVA_FIRM_NONE;     // nothing loaded
        b.slots[4].progCode = KOVA_FIRM_ECAL;     // calibration firmware
        b.slots[5].progCode = KOVA_FIRM_KERNEL6;  // kernel 6: no version rule here
        b.slots[5].progVersion = 0x0500;
    });
    ASSERT_EQ(inst.error, "");
    const int32_t id = Connect("127.0.0.127");
    // Per channel, each call's expected result and whether it put a channel command on the wire.
    // The interpreter (channel 2) and a missing firmware (channel 3) are refused without sending;
    // calibration firmware (channel 4) is described without a command but takes the other three.
    const struct {
        uint8_t ch;
        int32_t infos;    // OV_GetChannelInfos (no version test)
        int32_t message;  // OV_GetMessage (version test)
        int32_t stop;     // OV_StopChannel
        int32_t ecal;     // OV_SendEcalMsg
        bool infosSent, messageSent, stopSent, ecalSent;
    } cases[] = {
        {0, 0, 0, 0, -309, true, true, true, false},
        {1, 0, -309, -309, -309, true, false, false, false},
        {2, 0, -9, -9, -9, false, false, false, false},
        {3, -308, -308, -308, -308, false, false, false, false},
        {4, 0, 0, 0, 0, false, true, true, true},
        {5, 0, 0, 0, -309, true, true, true, false},
    };
    for (const auto &c : cases) {
        // Each call is bracketed by its own before/after count, so a command sent by one call is
        // not charged to the next.
        uint32_t before = ChannelMsgs(inst);
        const TChannelInfos i = Infos(id, c.ch, c.infos);
        EXPECT_EQ(ChannelMsgs(inst) - before, c.infosSent ? 1u : 0u) << "channel " << int(c.ch);
        if (c.infos == 0) {
            EXPECT_EQ(i.FirmwareCode, inst.board.slots[c.ch].progCode) << int(c.ch);
        }
        if (c.ch == 2 || c.ch == 4) {
            // Interpreter and calibration boards are described from the
            // communication board's record; no channel number is given.
            EXPECT_EQ(i.Channel, 0);
            EXPECT_EQ(i.FirmwareVersion, int32_t(inst.board.slots[c.ch].progVersion));
        }
        before = ChannelMsgs(inst);
        char msg[64];
        uint32_t size = sizeof(msg);
        EXPECT_EQ(OV_GetMessage(id, c.ch, msg, &size), c.message) << "channel " << int(c.ch);
        EXPECT_EQ(ChannelMsgs(inst) - before, c.messageSent ? 1u : 0u) << int(c.ch);
        before = ChannelMsgs(inst);
        EXPECT_EQ(OV_StopChannel(id, c.ch), c.stop) << "channel " << int(c.ch);
        EXPECT_EQ(ChannelMsgs(inst) - before, c.stopSent ? 1u : 0u) << int(c.ch);
        before = ChannelMsgs(inst);
        // Only four words are meaningful; the rest is there because the call may write back a
        // whole buffer.
        uint32_t buf[1022] = {1234, 5, 6, 7};  // a whole channel buffer, as the call takes
        uint32_t len = 4;
        EXPECT_EQ(OV_SendEcalMsg(id, c.ch, buf, &len), c.ecal) << "channel " << int(c.ch);
        EXPECT_EQ(ChannelMsgs(inst) - before, c.ecalSent ? 1u : 0u) << int(c.ch);
        if (c.ecalSent) {
            // The calibration board echoes what it was sent.
            EXPECT_EQ(len, 4u);
            EXPECT_EQ(buf[0], 1234u);
        }
    }
    // In debug mode the version is not tested.
    TDebugMode debug;
    char msg[64];
    uint32_t size = sizeof(msg);
    // Channel 1's kernel version 52 is refused outside debug mode in the table above; here the
    // same call passes.
    EXPECT_EQ(OV_GetMessage(id, 1, msg, &size), ERR_NOERROR);
}

TEST_F(Channels, VersionRuleFollowsTheFamily) {
    // A kernel 5.2 belongs to the ORCA3 family; on an ORCA4-family model the
    // same board is refused, before anything is sent.
    TInstrument inst("orca4", "127.0.0.128", {}, [](TSimBoard &b) {
        b.slots[0].progCode = KOVA_FIRM_KERNEL;
        b.slots[0].progVersion = 520;
        b.slots[1].progCode = KOVA_FIRM_KERNEL;
        b.slots[1].progVersion = 541;
    });
    ASSERT_EQ(inst.error, "");
    const int32_t id = Connect("127.0.0.128");
    int32_t err = 0, pos = 0;
    const uint32_t before = ChannelMsgs(inst);
    // The refusal happens before sending, so the board's count of channel commands does not move.
    EXPECT_EQ(OV_GetOptErr(id, 0, &err, &pos), ERR_FIRM_FIRMWAREINCOMPATIBLE);
    EXPECT_EQ(ChannelMsgs(inst), before);
    EXPECT_EQ(OV_GetOptErr(id, 1, &err, &pos), ERR_NOERROR);
}

TEST_F(Channels, MessagesOptionErrorsAndHardwareConfiguration) {
    TInstrument inst("orca4", "127.0.0.129", {}, [](TSimBoard &b) {
        b.slots[0].channel.message = "cell disconnected";
        b.slots[1].channel.optErr = KOVA_OPT_4A10V_OVRTEMP;
        b.slots[1].channel.optPos = 2;
    });
    ASSERT_EQ(inst.error, "");
    const int32_t id = Connect("127.0.0.129");

    char msg[64];
    // Five bytes hold four characters and the terminating zero: "cell".
    uint32_t size = 5;  // cut to the buffer, with its terminating zero
    ASSERT_EQ(OV_GetMessage(id, 0, msg, &size), ERR_NOERROR);
    EXPECT_STREQ(msg, "cell");
    EXPECT_EQ(size, 5u);
    size = sizeof(msg);
    // The first read took the message off the queue even though it was cut, so nothing is left for
    // this one.
    ASSERT_EQ(OV_GetMessage(id, 0, msg, &size), ERR_NOERROR);  // the queue is now empty
    EXPECT_EQ(size, 0u);
    EXPECT_STREQ(msg, "");

    int32_t err = -1, pos = -1;
    ASSERT_EQ(OV_GetOptErr(id, 1, &err, &pos), ERR_NOERROR);
    EXPECT_EQ(err, KOVA_OPT_4A10V_OVRTEMP);
    EXPECT_EQ(pos, 2);
    ASSERT_EQ(OV_GetOptErr(id, 0, &err, &pos), ERR_NOERROR);
    EXPECT_EQ(err, KOVA_OPT_NOERR);

    THardwareConf conf{KOVA_CONN_CETOGRND, KOVA_MODE_FLOATING};
    // Channel 2's configuration is stored on the board and read back unchanged.
    ASSERT_EQ(OV_SetHardConf(id, 2, conf), ERR_NOERROR);
    THardwareConf back{-1, -1};
    ASSERT_EQ(OV_GetHardConf(id, 2, &back), ERR_NOERROR);
    EXPECT_EQ(back.Conn, KOVA_CONN_CETOGRND);
    EXPECT_EQ(back.Ground, KOVA_MODE_FLOATING);
    // The board refuses a mode it does not know, and keeps the old one.
    EXPECT_EQ(OV_SetHardConf(id, 2, THardwareConf{KOVA_CONN_STD, 7}), ERR_GEN_FUNCTIONFAILED);
    ASSERT_EQ(OV_GetHardConf(id, 2, &back), ERR_NOERROR);
    EXPECT_EQ(back.Ground, KOVA_MODE_FLOATING);
    // Another channel keeps its own.
    ASSERT_EQ(OV_GetHardConf(id, 3, &back), ERR_NOERROR);
    EXPECT_EQ(back.Conn, KOVA_CONN_STD);
}

TEST_F(Channels, CommunicationSpeedAndBoardTypes) {
    TInstrument inst("orca4", "127.0.0.130", {}, [](TSimBoard &b) {
        // Slots 8 onward hold no firmware, for the checks on channel 12 below.
        for (int i = 8; i < kSimSlots; ++i) b.slots[i].progCode = 0;
    });
    ASSERT_EQ(inst.error, "");
    const int32_t id = Connect("127.0.0.130");
    int32_t rcvt = -1, kernel = -1;
    ASSERT_EQ(OV_TestCommSpeed(id, 0, &rcvt, &kernel), ERR_NOERROR);
    EXPECT_GE(rcvt, 0);
    EXPECT_GE(kernel, 0);
    EXPECT_EQ(OV_TestCommSpeed(id, 12, &rcvt, &kernel), ERR_FIRM_FIRMWARENOTLOADED)
        << "a slot without a board runs nothing";
    // kernel is written even on failure and comes back 0 for the empty slot.
    EXPECT_EQ(kernel, 0);

    // The FPGA register's high byte tells PREMIUM (A9) from PREMIUM_P (AE).
    for (uint8_t ch = 0; ch < 8; ++ch) {
        uint32_t ver = 0, type = 99;
        ASSERT_EQ(OV_GetFPGAVer(id, ch, &ver), ERR_NOERROR);
        const auto it = inst.board.registers.find({ch, 4});
        ASSERT_NE(it, inst.board.registers.end());
        EXPECT_EQ(ver, it->second);
        ASSERT_EQ(OV_GetChannelBoardType(id, ch, &type), ERR_NOERROR);
        // The type is chosen from bits 8 to 15 of register 4: 0xA901 gives 0xA9, a PREMIUM board.
        const uint32_t high = (it->second >> 8) & 0xFF;
        EXPECT_EQ(type, high == 0xAE   ? uint32_t{BOARD_TYPE_CHANNEL_PREMIUM_P}
                        : high == 0xA9 ? uint32_t{BOARD_TYPE_CHANNEL_PREMIUM}
                                       : uint32_t{BOARD_TYPE_CHANNEL_UNKNOWN});
    }
    // A register the board does not have reads 0: the type is unknown.
    uint32_t type = 99;
    // Slot 12 has no register 4 in the board's map, so its read gives 0 and no known high byte.
    ASSERT_EQ(OV_GetChannelBoardType(id, 12, &type), ERR_NOERROR);
    EXPECT_EQ(type, uint32_t{BOARD_TYPE_CHANNEL_UNKNOWN});

    TInstrument orca3("orca3", "127.0.0.131");
    ASSERT_EQ(orca3.error, "");
    const int32_t id3 = Connect("127.0.0.131");
    // The ORCA3 type is answered without reading any register from the board.
    const uint32_t before = orca3.Received(CMDE_READ_VME);
    ASSERT_EQ(OV_GetChannelBoardType(id3, 3, &type), ERR_NOERROR);
    EXPECT_EQ(type, uint32_t{BOARD_TYPE_CHANNEL_ESSENTIAL});
    EXPECT_EQ(orca3.Received(CMDE_READ_VME), before) << "older boards need no register read";
}

TEST_F(Channels, FpgaRegisterAnsweredForAnotherChannelReadsZero) {
    // The board answers every register read with channel 5's register.
    TInstrument inst("orca4", "127.0.0.132", {}, [](TSimBoard &b) {
        // Only the entry for channel 0, register 4, is left; channel 1's read finds no entry and
        // must report 0 rather than the other channel's value.
        b.registers.clear();
        b.registers[{0, 4}] = 0xA901;
    });
    ASSERT_EQ(inst.error, "");
    const int32_t id = Connect("127.0.0.132");
    uint32_t ver = 77;
    ASSERT_EQ(OV_GetFPGAVer(id, 0, &ver), ERR_NOERROR);
    EXPECT_EQ(ver, 0xA901u);
    ASSERT_EQ(OV_GetFPGAVer(id, 1, &ver), ERR_NOERROR);
    EXPECT_EQ(ver, 0u) << "a register the board does not hold";
}

TEST_F(Channels, TheBoardsConnectionTestsOnLinkOneAreAnsweredWhileTheHostPollsAndWhenIdle) {
    // While commands follow each other, the caller itself reads link 1 and
    // must answer what the board sends there on its own between the answers;
    // once the link is left alone, the reader thread does.
    TInstrument inst("orca3", "127.0.0.156");
    ASSERT_EQ(inst.error, "");
    const int32_t id = Connect("127.0.0.156");
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0}, calls{0};
    // Keeps link 1 busy with channel-information calls on channel 3; a failing call or an answer
    // naming another channel counts as a failure.
    std::thread poller([&] {
        TChannelInfos ci{};
        while (!stop) {
            if (OV_GetChannelInfos(id, 3, &ci) != ERR_NOERROR || ci.Channel != 3) ++failures;
            ++calls;
        }
    });
    while (calls < 50) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The board tests the connection on link 1 and awaits each reply.
    bool busyDone = true;
    // Forty connection tests, each waited for before the next so replies are matched one by one;
    // the loop stops at the first one not answered in time.
    for (uint32_t i = 0; i < 40 && busyDone; ++i) {
        // The last argument cycles through 0..15.
        inst.Server().SendTestConn(0, 1, static_cast<uint16_t>(i % 16));
        busyDone = inst.Server().WaitStats(
            0, [i](const TSimStats &st) { return st.repliesOk == i + 1; }, 3000);
    }
    // Read before stopping the poller, so it counts the calls made while tests were arriving.
    const int busyCalls = calls.load();
    stop = true;
    poller.join();
    EXPECT_TRUE(busyDone);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(busyCalls, 50);
    // Idle: only the reader thread can see these.
    inst.Server().SendTestConn(0, 1, 0);
    EXPECT_TRUE(inst.Server().WaitStats(
        0, [](const TSimStats &st) { return st.repliesOk == 41; }, 3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    inst.Server().SendTestConn(0, 1, 5);
    EXPECT_TRUE(inst.Server().WaitStats(
        0, [](const TSimStats &st) { return st.repliesOk == 42; }, 3000));
    // Besides the count of good replies, none may be wrong, missing or unexpected.
    const TSimStats st = inst.Stats();
    EXPECT_EQ(st.repliesOk, 42u) << "wrong " << st.repliesWrong << " missing " << st.repliesMissing
                                 << " unexpected " << st.unexpected;
    EXPECT_EQ(st.repliesWrong, 0u);
    EXPECT_EQ(st.repliesMissing, 0u);
    EXPECT_EQ(st.unexpected, 0u);
    EXPECT_EQ(Infos(id, 3).Channel, 3) << "the session goes on";
}

// ---------------------------------------------------------------------------
// Starting and stopping
// ---------------------------------------------------------------------------

TEST_F(Channels, StartAndStopOneChannel) {
    TInstrument inst("orca3", "127.0.0.133");
    ASSERT_EQ(inst.error, "");
    const int32_t id = Connect("127.0.0.133");
    // Starting channel 4 leaves channel 5 stopped.
    ASSERT_EQ(OV_StartChannel(id, 4), ERR_NOERROR);
    EXPECT_EQ(Infos(id, 4).State, KOVA_STATE_RUN);
    EXPECT_EQ(Infos(id, 5).State, KOVA_STATE_STOP);
    ASSERT_EQ(OV_StopChannel(id, 4), ERR_NOERROR);
    EXPECT_EQ(Infos(id, 4).State, KOVA_STATE_STOP);
    // Stopping a stopped kernel still sends the command.
    const uint32_t before = ChannelMsgs(inst);
    EXPECT_EQ(OV_StopChannel(id, 4), ERR_NOERROR);
    EXPECT_EQ(ChannelMsgs(inst) - before, 1u);
    // Channels beyond the sixteenth exist on the 64-channel model only.
    EXPECT_EQ(OV_StartChannel(id, 16), ERR_GEN_INVALIDPARAMETERS);
    EXPECT_EQ(OV_StopChannel(id, 63), ERR_GEN_INVALIDPARAMETERS);
}

TEST_F(Channels, StartOfAChannelWhoseFirmwareIsNotAKernel) {
    TInstrument inst("orca3", "127.0.0.134", {}, [](TSimBoard &b) {
        b.slots[0].progCode = KOVA_FIRM_ECAL;
        b.slots[1].progCode = KOVA_FIRM_INTERPR;
    });
    ASSERT_EQ(inst.error, "");
    const int32_t id = Connect("127.0.0.134");
    const uint32_t before = ChannelMsgs(inst);
    // Neither refusal sends anything: the firmware check comes first.
    EXPECT_EQ(OV_StartChannel(id, 0), ERR_FIRM_FIRMWAREINCOMPATIBLE);
    EXPECT_EQ(OV_StartChannel(id, 1), ERR_GEN_AMPERO_LOADED);
    EXPECT_EQ(ChannelMsgs(inst), before);
}

// Slot 9 is unplugged with no firmware and slot 6 holds calibration firmware; the first selection
// (1, 2, 5) avoids both.
TEST_F(Channels, GroupStartAndStop) {
    TInstrument inst("orca3", "127.0.0.135", {}, [](TSimBoard &b) {
        b.plugged[9] = false;
        b.slots[9].progCode = 0;
        b.slots[6].progCode = KOVA_FIRM_ECAL;
    });
    ASSERT_EQ(inst.error, "");
    const int32_t id = Connect("127.0.0.135");
    uint8_t sel[16] = {};
    int32_t res[16];
    sel[1] = sel[2] = sel[5] = 1;
    // 55 is no result code, so every entry the call overwrites shows, selected or not.
    std::fill(std::begin(res), std::end(res), 55);
    ASSERT_EQ(OV_StartChannels(id, sel, res, 16), ERR_NOERROR);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(res[i], 0) << i;
    for (uint8_t ch : {1, 2, 5}) EXPECT_EQ(Infos(id, ch).State, KOVA_STATE_RUN) << int(ch);
    EXPECT_EQ(Infos(id, 3).State, KOVA_STATE_STOP);
    // Three channels started with one group command.
    EXPECT_EQ(inst.Received(CMDE_DLL_MSG_GROUP), 1u);

    // A calibration board among kernels: its firmware check is the only
    // failure of the selection, so it is the result, and nothing is sent.
    sel[6] = 1;
    uint32_t groups = inst.Received(CMDE_DLL_MSG_GROUP);
    ASSERT_EQ(OV_StopChannels(id, sel, res, 16), ERR_FIRM_FIRMWAREINCOMPATIBLE);
    EXPECT_EQ(res[6], ERR_FIRM_FIRMWAREINCOMPATIBLE);
    EXPECT_EQ(res[1], 0);
    EXPECT_EQ(inst.Received(CMDE_DLL_MSG_GROUP), groups);
    EXPECT_EQ(Infos(id, 1).State, KOVA_STATE_RUN);
    // With an unplugged channel too the failures differ: the usable
    // channels are stopped and each failure keeps its code.
    sel[9] = 1;
    // Two different failures no longer decide the result: the group command goes out for 1, 2 and
    // 5 and each failing channel keeps its own code.
    ASSERT_EQ(OV_StopChannels(id, sel, res, 16), ERR_NOERROR);
    EXPECT_EQ(res[6], ERR_FIRM_FIRMWAREINCOMPATIBLE);
    EXPECT_EQ(res[9], ERR_GEN_NOCHANNELSELECTED);
    for (uint8_t ch : {1, 2, 5}) {
        EXPECT_EQ(res[ch], 0);
        EXPECT_EQ(Infos(id, ch).State, KOVA_STATE_STOP) << int(ch);
    }
    EXPECT_EQ(inst.Received(CMDE_DLL_MSG_GROUP), groups + 1);
    // An unplugged channel as the only failure decides the result.
    std::memset(sel, 0, sizeof(sel));
    sel[1] = sel[9] = 1;
    groups = inst.Received(CMDE_DLL_MSG_GROUP);
    // Channel 1 is usable, yet the single failure still decides and nothing is sent.
    EXPECT_EQ(OV_StartChannels(id, sel, res, 16), ERR_GEN_NOCHANNELSELECTED);
    EXPECT_EQ(res[9], ERR_GEN_NOCHANNELSELECTED);
    EXPECT_EQ(inst.Received(CMDE_DLL_MSG_GROUP), groups);
    // No channel selected at all.
    std::memset(sel, 0, sizeof(sel));
    EXPECT_EQ(OV_StopChannels(id, sel, res, 16), ERR_GEN_NOCHANNELSELECTED);
}

// Both selected slots hold calibration firmware, so a group message reaches them.
TEST_F(Channels, CalibrationGroupMessages) {
    TInstrument inst("orca3", "127.0.0.157", {}, [](TSimBoard &b) {
        b.slots[0].progCode = KOVA_FIRM_ECAL;
        b.slots[1].progCode = KOVA_FIRM_ECAL;
    });
    ASSERT_EQ(inst.error, "");
    const int32_t id = Connect("127.0.0.157");
    uint8_t sel[16] = {1, 1};
    int32_t res[16] = {};  // codes already here would count against the selection
    uint16_t lens[16];
    std::vector<uint32_t> buf(1022);
    buf[0] = 4321;
    buf[1] = 8;
    uint32_t len = 2;
    // The two answers are written back to back into buf, with each one's length in lens and the
    // total in len.
    ASSERT_EQ(OV_SendEcalMsgGroup(id, sel, res, buf.data(), &len, lens), ERR_NOERROR);
    // Each board echoes the two words, one answer after the other.
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(lens[0], 2u);
    EXPECT_EQ(lens[1], 2u);
    EXPECT_EQ(buf[0], 4321u);
    EXPECT_EQ(buf[2], 4321u);
    EXPECT_EQ(res[0], 0);
    EXPECT_EQ(res[1], 0);
    // A kernel channel in the selection is the only failure: nothing is sent.
    sel[2] = 1;
    len = 2;
    // Results cleared again, since codes left from the first call would count as failures.
    std::fill(std::begin(res), std::end(res), 0);
    const uint32_t groups = inst.Received(CMDE_DLL_MSG_GROUP);
    EXPECT_EQ(OV_SendEcalMsgGroup(id, sel, res, buf.data(), &len, lens),
              ERR_FIRM_FIRMWAREINCOMPATIBLE);
    EXPECT_EQ(res[2], ERR_FIRM_FIRMWAREINCOMPATIBLE);
    EXPECT_EQ(inst.Received(CMDE_DLL_MSG_GROUP), groups);
}

// ---------------------------------------------------------------------------
// Configuration checks
// ---------------------------------------------------------------------------

TEST_F(Channels, ConnectRefusesWhatTheLibraryDoesNotSupport) {
    const struct {
        const char *what, *preset;
        std::function<void(TSimBoard &)> change;
        int32_t result;
    } cases[] = {
        {"model not allowed", "orca3", [](TSimBoard &b) { b.deviceCode = KOVA_DEV_GALE; },
         ERR_GEN_DEVICE_NOTALLOWED},
        {"64-channel model outside debug mode", "cella", nullptr, ERR_GEN_DEVICE_NOTALLOWED},
        {"board older than 8.40", "orca3", [](TSimBoard &b) { b.rcvtVersion = 839; },
         ERR_COMM_INCOMPATIBLESERVER},
        {"nine computers", "orca3", [](TSimBoard &b) { b.extraHosts = 8; },
         ERR_COMM_MAXCONNREACHED},
        {"eight computers", "orca3", [](TSimBoard &b) { b.extraHosts = 7; }, ERR_NOERROR},
        {"three channels on a two-channel model", "orca3",
         [](TSimBoard &b) {
             b.deviceCode = KOVA_DEV_DUOS2;
             b.plugged.fill(false);
             b.plugged[0] = b.plugged[1] = b.plugged[2] = true;
         },
         ERR_GEN_INVALIDCONF},
        {"big-endian board of a newer model", "bigendian-old",
         [](TSimBoard &b) { b.deviceCode = KOVA_DEV_ORCA72; }, ERR_GEN_INVALIDCONF},
        {"three 4 A amplifiers on an ORCA3", "orca3",
         [](TSimBoard &b) {
             for (int i = 0; i < 3; ++i) b.slots[i].channel.ampCode = KOVA_AMPL_4AI;
         },
         ERR_GEN_INVALIDCONF},
        {"two 4 A amplifiers on an ORCA3", "orca3",
         [](TSimBoard &b) {
             for (int i = 0; i < 2; ++i) b.slots[i].channel.ampCode = KOVA_AMPL_4AI;
         },
         ERR_NOERROR},
        {"a board of another generation", "orca3",
         [](TSimBoard &b) { b.slots[5].channel.boardVersion = 15; }, ERR_GEN_INVALIDCONF},
        {"an amplifier the GALE2 cannot carry", "gale2",
         [](TSimBoard &b) { b.slots[0].channel.ampCode = KOVA_AMPL_10A; }, ERR_GEN_INVALIDCONF},
        {"a high-voltage amplifier anywhere", "orca4",
         [](TSimBoard &b) { b.slots[1].channel.ampCode = KOVA_AMPL_HEUS; }, ERR_GEN_INVALIDCONF},
        {"an incompatible kernel is skipped, not refused", "orca3",
         [](TSimBoard &b) { b.slots[2].progVersion = 410; }, ERR_NOERROR},
    };
    int n = 136;
    for (const auto &c : cases) {
        const std::string address = "127.0.0." + std::to_string(n++);
        TInstrument inst(c.preset, address, {}, c.change);
        ASSERT_EQ(inst.error, "") << c.what;
        const int32_t id = Connect(address, c.result);
        if (c.result == ERR_NOERROR) {
            OV_Disconnect(id);
        } else {
            // The connection was ended, with the stop message. The board may
            // read it a moment after the library has returned.
            EXPECT_TRUE(inst.Server().WaitStats(
                0,
                [](const TSimStats &s) {
                    // All three links closed and the stop message received, checked until the
                    // board has caught up.
                    return s.open[0] + s.open[1] + s.open[2] == 0 &&
                           s.received[CMDE_STOPPING_CONN & 0xFF] >= 1;
                },
                3000))
                << c.what;
            EXPECT_EQ(inst.Received(CMDE_STOPPING_CONN), 1u) << c.what;
            // In debug mode nothing is checked.
            TDebugMode debug;
            // The same board in debug mode: none of the checks apply and the connection is
            // accepted.
            const int32_t again = Connect(address, ERR_NOERROR);
            OV_Disconnect(again);
        }
    }
}

TEST_F(Channels, StartDecidesOnTheConfigurationOfItsBoard) {
    // Connected in debug mode, so that an unfit board can be reached at all;
    // outside it every start checks the boards first.
    TInstrument inst("orca4", "127.0.0.150", {}, [](TSimBoard &b) {
        b.slots[1].channel.boardVersion = 6;
        b.slots[2].channel.vuSupported = 0;
        b.slots[2].channel.vu = 5;
        b.slots[3].channel.boardVersion = 9;
        b.slots[3].channel.vuSupported = 0;
        b.slots[4].progVersion = 0;
        b.slots[4].progCode = KOVA_FIRM_ECAL;
        b.slots[6].channel.boardVersion = 7;
    });
    ASSERT_EQ(inst.error, "");
    int32_t id = 0;
    {
        // The debug scope ends here, so every start below runs outside debug mode and checks its
        // board.
        TDebugMode debug;
        id = Connect("127.0.0.150");
    }
    const struct {
        uint8_t ch;
        int32_t result;
        int32_t boardError;  // the last board-check record, for ORCA4 boards
        int32_t version;
    } cases[] = {
        {0, ERR_NOERROR, ERR_NOERROR, 2},
        {1, ERR_GEN_INVALIDCONF, ERR_GEN_INVALIDBOARDVERSION, 6},
        {2, ERR_GEN_INVALIDCONF, ERR_GEN_INVALIDBOARDVU, 2},
        {3, ERR_GEN_INVALIDCONF, ERR_GEN_INVALIDBOARDVERSIONANDVU, 9},
    };
    // Each start records the checked channel, its board version and the check's error in the
    // process-wide record; a fitting board takes two channel commands, an unfit one only the
    // descriptor request.
    for (const auto &c : cases) {
        const uint32_t before = ChannelMsgs(inst);
        EXPECT_EQ(OV_StartChannel(id, c.ch), c.result) << "channel " << int(c.ch);
        EXPECT_EQ(gLastChannelId.load(), c.ch);
        EXPECT_EQ(gLastBoardVersion.load(), c.version);
        EXPECT_EQ(gLastBoardErrorCode.load(), c.boardError);
        // Descriptor request, and the start command only when the board fits.
        EXPECT_EQ(ChannelMsgs(inst) - before, c.result == 0 ? 2u : 1u);
    }
    // Channel 3 was checked last, so the record holds its VU.
    EXPECT_EQ(gLastBoardVU.load(), int32_t(inst.board.slots[3].channel.vu));
    // The text of -8 tells what the last board check found.
    char text[512];
    uint32_t size = sizeof(text);
    ASSERT_EQ(OV_GetErrorMsg(ERR_GEN_INVALIDCONF, text, &size), ERR_NOERROR);
    // The text must contain a 9, the board version of channel 3, the last one checked.
    EXPECT_NE(std::string(text).find('9'), std::string::npos) << text;

    // The group start: the test's codes stay in the results, nothing is sent.
    uint8_t sel[16] = {};
    sel[0] = sel[4] = 1;
    int32_t res[16];
    const uint32_t groups = inst.Received(CMDE_DLL_MSG_GROUP);
    // Slot 4's calibration firmware fails the firmware test: channel 0 keeps 0, channel 4 its
    // code, and no group command goes out.
    EXPECT_EQ(OV_StartChannels(id, sel, res, 16), ERR_FIRM_FIRMWAREINCOMPATIBLE);
    EXPECT_EQ(res[0], 0);
    EXPECT_EQ(res[4], ERR_FIRM_FIRMWAREINCOMPATIBLE);
    // Boards are examined in channel order; an unfit one ends the test.
    sel[6] = 1;
    // Slot 6's board version 7 is unfit, which makes the result an invalid configuration while the
    // firmware code already written for channel 4 stays.
    EXPECT_EQ(OV_StartChannels(id, sel, res, 16), ERR_GEN_INVALIDCONF);
    EXPECT_EQ(res[4], ERR_FIRM_FIRMWAREINCOMPATIBLE) << "the test's codes, not zeros";
    EXPECT_EQ(inst.Received(CMDE_DLL_MSG_GROUP), groups);
}

TEST_F(Channels, SixtyFourChannelModelInDebugMode) {
    TDebugMode debug;
    TInstrument inst("cella", "127.0.0.151", {}, [](TSimBoard &b) {
        // Only slots 0 to 2 keep firmware, so channels 0 to 23 run a kernel and the fourth
        // module's channels run nothing.
        for (int i = 3; i < kSimSlots; ++i) b.slots[i].progCode = 0;
    });
    ASSERT_EQ(inst.error, "");
    const int32_t id = Connect("127.0.0.151");
    // Channel 12 (0-based 11) sits on module 2; channels past the sixteenth
    // are reached by the calls that take them.
    for (uint8_t ch : {0, 11}) {
        const TChannelInfos i = Infos(id, ch);
        EXPECT_EQ(i.Channel, ch);
        EXPECT_EQ(i.FirmwareCode, KOVA_FIRM_KERNEL);
        ASSERT_EQ(OV_StartChannel(id, ch), ERR_NOERROR) << int(ch);
        EXPECT_EQ(Infos(id, ch).State, KOVA_STATE_RUN);
    }
    EXPECT_EQ(Infos(id, 12).State, KOVA_STATE_STOP);
    // Channels 16 and 23 sit on the third module; each keeps its own hardware configuration, as
    // channel 22 shows.
    for (uint8_t ch : {16, 23}) {
        EXPECT_EQ(OV_StartChannel(id, ch), ERR_NOERROR) << int(ch);
        EXPECT_EQ(OV_SetHardConf(id, ch, THardwareConf{KOVA_CONN_HV, KOVA_MODE_FLOATING}),
                  ERR_NOERROR);
        THardwareConf back{};
        ASSERT_EQ(OV_GetHardConf(id, ch, &back), ERR_NOERROR);
        EXPECT_EQ(back.Conn, KOVA_CONN_HV) << int(ch);
    }
    THardwareConf other{};
    ASSERT_EQ(OV_GetHardConf(id, 22, &other), ERR_NOERROR);
    EXPECT_EQ(other.Conn, KOVA_CONN_STD) << "each channel of a module has its own";
    // Module 4 is not plugged: its channels run nothing.
    EXPECT_EQ(OV_StopChannel(id, 24), ERR_FIRM_FIRMWARENOTLOADED);
    EXPECT_EQ(OV_StopChannel(id, 63), ERR_FIRM_FIRMWARENOTLOADED);
}

// ---------------------------------------------------------------------------
// Experiment and technique information
// ---------------------------------------------------------------------------

TEST_F(Channels, ExperimentInformationRoundTrip) {
    const struct {
        const char *preset, *address;
        int descriptorWords;
    } cases[] = {{"orca3", "127.0.0.152", 20}, {"orca4", "127.0.0.153", 27}};
    // The descriptor is cut to 20 words on the ORCA3 and 27 on the ORCA4.
    for (const auto &c : cases) {
        TInstrument inst(c.preset, c.address, {}, [&](TSimBoard &b) {
            b.slots[0].channel.descriptorWords = c.descriptorWords;
        });
        ASSERT_EQ(inst.error, "");
        // A descriptor this short lacks the board variant words an ORCA4
        // board is checked on: connect without the checks.
        int32_t id = 0;
        {
            // Debug mode only for the ORCA4, the one whose checks need the missing words.
            TDebugMode debug(std::string(c.preset) == "orca4");
            id = Connect(c.address);
        }
        TExperimentInfos e{};
        e.Group = 3;
        e.PCidentifier = 0x1234;
        e.TimeHMS = 101502;
        e.TimeYMD = 20261212;
        e.NbOfTechniques = 9;  // not sent: the channel counts its own
        for (int k = 0; k < 256; ++k) e.FileName[k] = static_cast<char>('A' + k % 26);
        ASSERT_EQ(OV_SetExperimentInfos(id, 0, e), ERR_NOERROR) << c.preset;
        TExperimentInfos back;
        // The 0x77 pattern shows any field the call does not write.
        std::memset(&back, 0x77, sizeof(back));
        ASSERT_EQ(OV_GetExperimentInfos(id, 0, &back), ERR_NOERROR) << c.preset;
        EXPECT_EQ(back.Group, 3);
        EXPECT_EQ(back.PCidentifier, 0x1234);
        EXPECT_EQ(back.TimeHMS, 101502);
        EXPECT_EQ(back.TimeYMD, 20261212);
        EXPECT_EQ(back.NbOfTechniques, 0);
        EXPECT_EQ(std::memcmp(back.FileName, e.FileName, 256), 0) << c.preset;
        EXPECT_EQ(+back.TechList, nullptr);  // a copy: the record is byte-packed
        // Another channel holds nothing.
        ASSERT_EQ(OV_GetExperimentInfos(id, 1, &back), ERR_NOERROR);
        EXPECT_EQ(back.Group, 0);
        EXPECT_EQ(back.FileName[0], '\0');
    }
}

TEST_F(Channels, TechniqueAndParameterInformation) {
    TInstrument inst("orca3", "127.0.0.154");
    ASSERT_EQ(inst.error, "");
    const int32_t id = Connect("127.0.0.154");
    // Nothing loaded: the channel names no technique.
    TTechniqueInfos t;
    std::memset(&t, 0x33, sizeof(t));
    // With no technique loaded every field, the pointer included, comes back zero.
    ASSERT_EQ(OV_GetTechniqueInfos(id, 0, 0, &t), ERR_NOERROR);
    EXPECT_EQ(t.Id, 0);
    EXPECT_EQ(t.indx, 0);
    EXPECT_EQ(t.nbParams, 0);
    EXPECT_EQ(t.nbSettings, 0);
    EXPECT_EQ(t.Params, nullptr);
    // Arrays the caller did not give are not written into.
    t.nbParams = 3;
    t.Params = nullptr;
    t.nbSettings = 0;
    t.HardSettings = nullptr;
    EXPECT_EQ(OV_GetParamInfos(id, 0, 0, &t), ERR_GEN_INVALIDPARAMETERS);
    // A channel without firmware.
    TInstrument none("orca3", "127.0.0.155", {}, [](TSimBoard &b) { b.slots[0].progCode = 0; });
    ASSERT_EQ(none.error, "");
    const int32_t id2 = Connect("127.0.0.155");
    // Slot 0 without firmware: the technique query is refused with the missing-firmware code.
    EXPECT_EQ(OV_GetTechniqueInfos(id2, 0, 0, &t), ERR_FIRM_FIRMWARENOTLOADED);
}

}  // namespace
