// The emulated channel firmwares: the kernel's answers called directly, the
// "channel" part of the board's JSON, the handlers a server installs, and the
// presets driven through the library over loopback (127.0.0.110 to .119).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FerroxDef.h"
#include "SimKernel.h"
#include "SimServer.h"
#include "UConnManager.h"
#include "UKernelCom.h"
#include "UProtocol.h"
#include "sim_link_client.h"
#include "test_support.h"

namespace ferrox::sim {
namespace {

// Tests for the emulated channel kernel, checked at four levels: direct calls to TSimKernelChannel
// through Call, JSON keys parsed into TSimChannelConf by SimApplyJson, handlers picked per
// firmware by SimMakeChannel and served by TSimServer to a TSimLinkClient, and whole presets
// reached through OV_Connect and the channel getters. Each test builds a slot or preset board,
// sends word vectors and compares the answer's code and words. The served tests each take their
// own loopback address, and the library fixture closes every connection after each test.
// KernelSlot gives a slot with its FPGA marked loaded at version 0x0203, which the descriptor
// tests expect back in word 9.
TSimSlot KernelSlot(uint16_t code = KOVA_FIRM_KERNEL, uint16_t version = 524) {
    TSimSlot s;
    s.progCode = code;
    s.progVersion = version;
    s.fpgaLoaded = true;
    s.fpgaVersion = 0x0203;
    return s;
}

// The experiment command as the library builds it: 261 words, the name four
// bytes to a word, least significant byte first.
Words ExperimentCommand(uint32_t group, uint32_t pc, uint32_t hms, uint32_t ymd,
                        const std::vector<uint8_t> &name) {
    // Only words 5 to 68 can hold name bytes, since 256 bytes at four per word fill 64 words;
    // words 69 to 260 stay zero.
    Words w(261, 0);
    w[0] = CMD_KERNEL_SET_CH_INFOS;
    w[1] = group;
    w[2] = pc;
    w[3] = hms;
    w[4] = ymd;
    // Bytes are OR-ed into place, so byte i lands in word 5 + i/4 at bit 8*(i%4); byte 6 goes to
    // word 6, bits 16..23. Bytes past 256 are dropped.
    for (size_t i = 0; i < name.size() && i < 256; ++i)
        w[5 + i / 4] |= uint32_t(name[i]) << (8 * (i % 4));
    return w;
}

// Byte i of the name region that starts at word base.
uint8_t NameByte(const Words &a, uint32_t base, uint32_t i) {
    // The inverse of the packing in ExperimentCommand, counted from any base word: byte 6 from
    // base 20 is word 21 shifted right by 16.
    return uint8_t(a[base + i / 4] >> (8 * (i % 4)));
}

std::string MessageOf(const TAnswer &a) {
    std::string s;
    // Word 0 carries the length, so reading starts at word 1 and takes the low byte of each later
    // word as one character.
    for (size_t i = 1; i < a.words.size(); ++i) s += char(a.words[i] & 0xFF);
    return s;
}

// ---------------------------------------------------------------------------
// The kernel, called directly
// ---------------------------------------------------------------------------

TEST(SimKernel, CommandTable) {
    // The FPGA is marked unloaded here so the version case shows the answer when nothing is
    // loaded; optErr and optPos come back as the option error pair.
    TSimSlot slot = KernelSlot();
    slot.fpgaLoaded = false;
    slot.channel.optErr = 3;
    slot.channel.optPos = 7;
    const struct {
        const char *what;
        Words req;
        int16_t code;
        Words answer;
    } cases[] = {
        {"option error", {CMD_KERNEL_GET_OPT_ERR}, 0, {3, 7}},
        {"hardware configuration at start", {CMD_KERNEL_GET_HARDCONF}, 0, {0, 0}},
        {"hardware configuration accepted",
         {CMD_KERNEL_SET_HARDCONF, KOVA_MODE_FLOATING, KOVA_CONN_HV},
         0,
         {0}},
        {"FPGA version, not loaded", {CMD_KERNEL_GET_XILINX_VERSION}, 0, {0x0203, 1}},
        {"parameters of a technique not loaded", {CMD_KERNEL_READ_PARAMS, 0}, 0, {0, 0}},
        {"settings of a technique not loaded", {CMD_KERNEL_GET_HARDSETTINGS, 0, 0}, 0, {0, 0, 0}},
        {"no message", {CMD_KERNEL_GET_MESSAGE}, 0, {0}},
        {"start", {CMD_KERNEL_START_PROTOCOL}, 0, {}},
        {"stop a stopped channel", {CMD_KERNEL_STOP_PROTOCOL}, 0, {}},
        {"init", {CMD_KERNEL_INIT}, 0, {}},
        {"experiment information", {CMD_KERNEL_SET_CH_INFOS, 1, 2, 3, 4}, 0, {}},
        {"unknown code", {12345, 1, 2}, ERR_GEN_FUNCTIONFAILED, {}},
        {"no word at all", {}, ERR_GEN_FUNCTIONFAILED, {}},
    };
    // A fresh kernel for each case keeps the cases apart, so the configuration read as {0, 0} is
    // never the one a set case has just stored.
    for (const auto &c : cases) {
        TSimKernelChannel k(slot, 1, KOVA_DEV_ORCA3);
        const TAnswer a = Call(k, c.req);
        EXPECT_EQ(a.code, c.code) << c.what;
        EXPECT_EQ(a.words, c.answer) << c.what;
    }
    // A data request of a channel that never ran: the current values alone,
    // in the fixed layout of this model, without points.
    TSimKernelChannel k(slot, 1, KOVA_DEV_ORCA3);
    // With no points, 30 words are the whole answer, and word 0 is zero.
    const TAnswer a = Call(k, {CMD_KERNEL_GET_DATA, 0, 0});
    EXPECT_EQ(a.code, 0);
    ASSERT_EQ(a.words.size(), 30u);
    EXPECT_EQ(a.words[0], 0u);
}

// Defaults come from the channel number passed: kernel 4 reports serial 1004. The memory word is
// 262144, which the library test later reads as 262144 * 4 bytes.
TEST(SimKernel, DescriptorCarriesTheConfAndTheSlotsVersions) {
    // Defaults: serial from the slot number, versions from the slot.
    {
        TSimKernelChannel k(KernelSlot(KOVA_FIRM_KERNEL, 524), 4, KOVA_DEV_ORCA3);
        const TAnswer a = Call(k, {CMD_KERNEL_GET_CH_INFOS});
        ASSERT_EQ(a.code, 0);
        ASSERT_EQ(a.words.size(), 33u);
        const struct {
            uint32_t word, value;
        } expect[] = {{0, KOVA_STATE_STOP},
                      {1, 1004},
                      {2, 0},
                      {3, 262144},
                      {7, 0},
                      {8, 524},
                      {9, 0x0203},
                      {12, 10},
                      {13, 5},
                      {14, 7},
                      {15, 0},
                      {29, 0},
                      {31, 0},
                      {32, 1}};
        // Word 8 takes the slot's program version (524) and word 9 the slot's FPGA version; words
        // 12 to 14 hold the default current ranges and bandwidth (10, 5, 7), and word 32 is 1 by
        // default.
        for (const auto &e : expect) EXPECT_EQ(a.words[e.word], e.value) << "word " << e.word;
    }
    // Every configured word lands where the library reads it.
    TSimSlot slot = KernelSlot(KOVA_FIRM_KERNEL6, 0x0302);
    TSimChannelConf &c = slot.channel;
    c.boardVersion = 101;
    c.serial = 102;
    c.memWords = 103;
    c.firmwareVersion = 104;
    c.fpgaVersion = 105;
    c.ampCode = 106;
    c.zboard = 107;
    c.maxIRange = 108;
    c.minIRange = 109;
    c.maxBandwidth = 110;
    c.lcBoard = 111;
    c.amp1A48V = 112;
    c.nb4A10V = 113;
    c.ulcz = 114;
    c.gpra = 115;
    c.nb10A5V = 116;
    c.nb2A30V = 117;
    c.nb1A48VB = 118;
    c.floatFormat = 1;
    c.cpuCie = 120;
    c.vu = 121;
    c.vuSupported = 0;
    TSimKernelChannel k(slot, 2, KOVA_DEV_ORCA72);
    const TAnswer a = Call(k, {CMD_KERNEL_GET_CH_INFOS});
    // The layout read from this list: words 16 to 19 and 23 stay zero when no experiment is set,
    // floatFormat sits in word 29, cpuCie in 30, vu in 31 and vuSupported in 32.
    const Words expected = {0,   102, 0,   103, 0,   0,   0,   101, 104, 105, 106,
                            107, 108, 109, 110, 0,   0,   0,   0,   0,   111, 112,
                            113, 0,   114, 115, 116, 117, 118, 1,   120, 121, 0};
    EXPECT_EQ(a.words, expected);

    // An older kernel answers fewer words.
    for (const uint32_t n : {12u, 30u}) {
        slot.channel.descriptorWords = n;
        TSimKernelChannel old(slot, 2, KOVA_DEV_ORCA72);
        const TAnswer b = Call(old, {CMD_KERNEL_GET_CH_INFOS});
        EXPECT_EQ(b.words, Words(expected.begin(), expected.begin() + n)) << n;
    }
}

// The name region starts at word 20 on ORCA3 and GALE2 and at word 27 on the other devices here,
// and the answer always runs to base + 64 words.
TEST(SimKernel, ExperimentNameSitsByLayoutAndTheDescriptorWins) {
    std::vector<uint8_t> name(256);  // 256 bytes, no NUL among them
    // The letters cycle A to Z, so every byte is nonzero and a whole name of 256 bytes is sent.
    for (size_t i = 0; i < name.size(); ++i) name[i] = uint8_t('A' + i % 26);
    const struct {
        uint8_t device;
        uint32_t base;
        uint32_t descriptorWords;
    } cases[] = {{KOVA_DEV_ORCA3, 20, 33},  {KOVA_DEV_ORCA3, 20, 12},  {KOVA_DEV_GALE2, 20, 33},
                 {KOVA_DEV_ORCA72, 27, 33}, {KOVA_DEV_ORCA72, 27, 12}, {KOVA_DEV_CELLA196, 27, 33},
                 {KOVA_DEV_TERN58, 27, 30}};
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "device " << int(c.device) << ", " << c.descriptorWords
                                          << " descriptor words");
        // boardVersion 9 is a marker for word 7, which must survive when the descriptor overlaps
        // the name region.
        TSimSlot slot = KernelSlot();
        slot.channel.descriptorWords = c.descriptorWords;
        slot.channel.boardVersion = 9;
        TSimKernelChannel k(slot, 1, c.device);
        EXPECT_EQ(k.NameBase(), c.base);
        ASSERT_EQ(Call(k, ExperimentCommand(5, 6, 7, 8, name)).code, 0);
        const TAnswer a = Call(k, {CMD_KERNEL_GET_CH_INFOS});
        ASSERT_EQ(a.words.size(), c.base + 64);
        // The descriptor keeps its words...
        EXPECT_EQ(a.words[1], 1001u);
        EXPECT_EQ(a.words[7], 9u);
        // When the descriptor has more than 19 words, words 16 to 19 carry the experiment's group,
        // pc, hms and ymd (5, 6, 7, 8), and its last word shows vuSupported (1 at 33 words,
        // floatFormat 0 at 30 words). A shorter descriptor leaves a zero gap up to the name base.
        if (c.descriptorWords > 19) {
            EXPECT_EQ(Words(a.words.begin() + 16, a.words.begin() + 20), (Words{5, 6, 7, 8}));
            EXPECT_EQ(a.words[c.descriptorWords - 1], c.descriptorWords == 33 ? 1u : 0u);
        } else {
            EXPECT_EQ(Words(a.words.begin() + c.descriptorWords, a.words.begin() + c.base),
                      Words(c.base - c.descriptorWords, 0));
        }
        // ... and the name bytes beyond it are the ones sent.
        const uint32_t first = 4 * (std::max(c.base, c.descriptorWords) - c.base);
        for (uint32_t i = first; i < 256; ++i)
            ASSERT_EQ(NameByte(a.words, c.base, i), name[i]) << "byte " << i;
        // INIT forgets the experiment: the answer is the descriptor again.
        ASSERT_EQ(Call(k, {CMD_KERNEL_INIT}).code, 0);
        const TAnswer b = Call(k, {CMD_KERNEL_GET_CH_INFOS});
        // After INIT the answer shrinks back to the bare descriptor and the experiment words read
        // zero.
        EXPECT_EQ(b.words.size(), c.descriptorWords);
        if (c.descriptorWords > 19) {
            EXPECT_EQ(Words(b.words.begin() + 16, b.words.begin() + 20), (Words{0, 0, 0, 0}));
        }
    }
    // A name made of NUL bytes is no name; a single byte at the end is one.
    TSimKernelChannel k(KernelSlot(), 1, KOVA_DEV_ORCA3);
    // An empty name packs to all-zero words, and the answer stays at the 33 descriptor words with
    // no name region appended.
    Call(k, ExperimentCommand(1, 2, 3, 4, {}));
    EXPECT_EQ(Call(k, {CMD_KERNEL_GET_CH_INFOS}).words.size(), 33u);
    std::vector<uint8_t> last(256, 0);
    last[255] = 'z';
    // One nonzero byte is enough: byte 255 lands in word 20 + 63 = 83 at bit 24, so the answer
    // grows to 84 words.
    Call(k, ExperimentCommand(1, 2, 3, 4, last));
    const TAnswer a = Call(k, {CMD_KERNEL_GET_CH_INFOS});
    ASSERT_EQ(a.words.size(), 84u);
    EXPECT_EQ(a.words[83], uint32_t('z') << 24);
}

TEST(SimKernel, MessagesQueueOldestFirst) {
    TSimSlot slot = KernelSlot();
    // A configured message is queued when the kernel is built, so it comes out ahead of the start
    // and stop messages.
    slot.channel.message = "board ready";
    TSimKernelChannel k(slot, 1, KOVA_DEV_ORCA3);
    Call(k, {CMD_KERNEL_START_PROTOCOL});
    Call(k, {CMD_KERNEL_START_PROTOCOL});  // already running: nothing new
    Call(k, {CMD_KERNEL_STOP_PROTOCOL});
    Call(k, {CMD_KERNEL_STOP_PROTOCOL});  // already stopped: nothing new
    for (const char *expected : {"board ready", "experiment started", "experiment stopped"}) {
        const TAnswer a = Call(k, {CMD_KERNEL_GET_MESSAGE});
        EXPECT_EQ(a.code, 0);
        ASSERT_FALSE(a.words.empty());
        EXPECT_EQ(a.words[0], std::strlen(expected));
        EXPECT_EQ(MessageOf(a), expected);
    }
    // An empty queue answers one zero length word and nothing else.
    EXPECT_EQ(Call(k, {CMD_KERNEL_GET_MESSAGE}).words, Words{0});

    // A long backlog keeps the newest: 100 runs leave the last 64 messages.
    for (int i = 0; i < 100; ++i) {
        Call(k, {CMD_KERNEL_START_PROTOCOL});
        Call(k, {CMD_KERNEL_STOP_PROTOCOL});
    }
    int n = 0;
    std::string prev;
    for (;;) {
        const TAnswer a = Call(k, {CMD_KERNEL_GET_MESSAGE});
        if (a.words == Words{0}) break;
        const std::string m = MessageOf(a);
        if (n == 0) {
            EXPECT_EQ(m, "experiment started");
        }
        EXPECT_NE(m, prev) << "started and stopped alternate";
        prev = m;
        ++n;
    }
    EXPECT_EQ(n, 64);
    EXPECT_EQ(prev, "experiment stopped");
}

TEST(SimKernel, HardwareConfigurationOutOfRangeIsRefusedAndTheOldOneStays) {
    TSimKernelChannel k(KernelSlot(), 1, KOVA_DEV_ORCA3);
    // An accepted configuration answers {0}; a refused one answers {1}. Both carry code 0, so the
    // refusal is in the word, not the code.
    ASSERT_EQ(Call(k, {CMD_KERNEL_SET_HARDCONF, KOVA_MODE_FLOATING, KOVA_CONN_WETOGRND}).words,
              Words{0});
    const struct {
        uint32_t ground, conn;
    } refused[] = {{2, 0}, {0, 4}, {0xFFFFFFFF, 1}, {1, 0x80000000}};
    for (const auto &r : refused) {
        const TAnswer a = Call(k, {CMD_KERNEL_SET_HARDCONF, r.ground, r.conn});
        EXPECT_EQ(a.code, 0);
        EXPECT_EQ(a.words, Words{1}) << r.ground << "/" << r.conn;
        EXPECT_EQ(Call(k, {CMD_KERNEL_GET_HARDCONF}).words,
                  (Words{KOVA_MODE_FLOATING, KOVA_CONN_WETOGRND}));
    }
}

TEST(SimKernel, TechniqueTableStateAndCounters) {
    TSimKernelChannel k(KernelSlot(), 1, KOVA_DEV_ORCA3);
    // Each entry gives a technique id, its parameters and its settings.
    k.SetTechniques({{101, {1, 2, 3}, {9, 8}}, {102, {}, {}}});
    // READ_PARAMS answers the id, the parameter count and the parameters; an index past the table
    // answers {0, 0}.
    EXPECT_EQ(Call(k, {CMD_KERNEL_READ_PARAMS, 0}).words, (Words{101, 3, 1, 2, 3}));
    EXPECT_EQ(Call(k, {CMD_KERNEL_READ_PARAMS, 1}).words, (Words{102, 0}));
    EXPECT_EQ(Call(k, {CMD_KERNEL_READ_PARAMS, 2}).words, (Words{0, 0}));
    // GET_HARDSETTINGS puts the id in word 1 and the settings from word 3 on; an index past the
    // table, 0xFFFFFFFF included, answers {0, 0, 0}.
    EXPECT_EQ(Call(k, {CMD_KERNEL_GET_HARDSETTINGS, 0, 0}).words, (Words{0, 101, 0, 9, 8}));
    EXPECT_EQ(Call(k, {CMD_KERNEL_GET_HARDSETTINGS, 1, 0}).words, (Words{0, 102, 0}));
    EXPECT_EQ(Call(k, {CMD_KERNEL_GET_HARDSETTINGS, 0xFFFFFFFF, 0}).words, (Words{0, 0, 0}));

    // Word 15 of the descriptor counts loaded techniques, here 2.
    EXPECT_EQ(Call(k, {CMD_KERNEL_GET_CH_INFOS}).words[15], 2u);
    Call(k, {CMD_KERNEL_START_PROTOCOL});
    EXPECT_EQ(Call(k, {CMD_KERNEL_GET_CH_INFOS}).words[0], uint32_t(KOVA_STATE_RUN));
    Call(k, {CMD_KERNEL_STOP_PROTOCOL});
    EXPECT_EQ(Call(k, {CMD_KERNEL_GET_CH_INFOS}).words[0], uint32_t(KOVA_STATE_STOP));
    Call(k, {CMD_KERNEL_START_PROTOCOL});
    // INIT on a running kernel stops it and empties the technique table, as the next three checks
    // show.
    Call(k, {CMD_KERNEL_INIT});
    const Words d = Call(k, {CMD_KERNEL_GET_CH_INFOS}).words;
    EXPECT_EQ(d[0], uint32_t(KOVA_STATE_STOP));
    EXPECT_EQ(d[15], 0u);
    EXPECT_EQ(Call(k, {CMD_KERNEL_READ_PARAMS, 0}).words, (Words{0, 0}));

    Call(k, {CMD_KERNEL_GET_HARDCONF});
    Call(k, {70000});
    Call(k, {CMD_KERNEL_LATTICE_LOAD});
    // Counts follow the calls above: four descriptor reads and four parameter reads, while
    // SET_HARDCONF was never sent to this kernel.
    EXPECT_EQ(k.Received(CMD_KERNEL_GET_CH_INFOS), 4u);
    EXPECT_EQ(k.Received(CMD_KERNEL_START_PROTOCOL), 2u);
    EXPECT_EQ(k.Received(CMD_KERNEL_READ_PARAMS), 4u);
    EXPECT_EQ(k.Received(CMD_KERNEL_GET_HARDCONF), 1u);
    EXPECT_EQ(k.Received(CMD_KERNEL_SET_HARDCONF), 0u);
    // Code 70000 and LATTICE_LOAD are both counted under kCountedCodes, giving 2.
    EXPECT_EQ(k.Received(TSimKernelChannel::kCountedCodes), 2u) << "large codes together";
}

TEST(SimKernel, HandlersByFirmware) {
    TSimBoard b = *SimPreset("orca3");
    // With every slot unplugged, only slot 3, plugged in each case, can get a handler, so slot 4
    // stays unplugged for the checks below.
    b.plugged.fill(false);
    const struct {
        uint16_t progCode;
        int16_t code;  // of a one-word command; 1: echo
    } cases[] = {{KOVA_FIRM_KERNEL, ERR_GEN_FUNCTIONFAILED},
                 {KOVA_FIRM_KERNEL6, ERR_GEN_FUNCTIONFAILED},
                 {KOVA_FIRM_ECAL, 1},
                 {KOVA_FIRM_ECAL4, 1},
                 {KOVA_FIRM_INTERPR, ERR_GEN_AMPERO_LOADED},
                 {KOVA_FIRM_NONE, ERR_FIRM_FIRMWARENOTLOADED}};
    for (const auto &c : cases) {
        b.plugged[3] = true;
        b.slots[3].progCode = c.progCode;
        auto h = SimMakeChannel(b, 3);
        ASSERT_TRUE(h) << c.progCode;
        // Code 77 is not a kernel command: kernels refuse it, ECAL firmwares echo the request, the
        // interpreter firmware answers AMPERO_LOADED and an empty slot answers FIRMWARENOTLOADED.
        const TAnswer a = Call(*h, {77, 1, 2});
        if (c.code == 1) {
            EXPECT_EQ(a.code, 0);
            EXPECT_EQ(a.words, (Words{77, 1, 2})) << c.progCode;
        } else {
            EXPECT_EQ(a.code, c.code) << c.progCode;
            EXPECT_TRUE(a.words.empty());
        }
    }
    // No handler (the board's channelError answers): firmware without
    // emulation, a slot not plugged, a channel beyond the slots, or
    // autoChannels off.
    b.slots[3].progCode = KOVA_FIRM_UNKNOWN;
    // An unknown firmware gets no handler even when its slot is plugged.
    EXPECT_FALSE(SimMakeChannel(b, 3));
    b.slots[3].progCode = KOVA_FIRM_KERNEL;
    EXPECT_FALSE(SimMakeChannel(b, 4));
    EXPECT_FALSE(SimMakeChannel(b, 20));
    b.autoChannels = false;
    EXPECT_FALSE(SimMakeChannel(b, 3));

    // Device 26: eight channels per module, each its module's kernel.
    TSimBoard cella = *SimPreset("cella");
    for (const uint32_t ch0 : {0u, 7u, 8u, 17u, 23u}) {
        auto h = SimMakeChannel(cella, ch0);
        ASSERT_TRUE(h) << ch0;
        EXPECT_EQ(Call(*h, {CMD_KERNEL_GET_CH_INFOS}).words[1], 1001 + ch0 / 8) << ch0;
    }
    EXPECT_FALSE(SimMakeChannel(cella, 24));
}

// ---------------------------------------------------------------------------
// JSON
// ---------------------------------------------------------------------------

TEST(SimKernelJson, ChannelEntries) {
    TSimBoard b = *SimPreset("orca3");
    // The first entry has no "slot" key and reaches every slot (slot 0's boardVersion, slot 15's
    // message); "slot": 2 picks index 1 and changes only the keys it names.
    ASSERT_EQ(SimApplyJson(b, R"({"autoChannels": false, "slots": [
        {"channel": {"boardVersion": 14, "message": "hello"}},
        {"slot": 2, "channel": {"serial": 0, "descriptorWords": 12, "ampCode": "0x3",
                                "optErr": -2, "optPos": 5}}]})"),
              "");
    EXPECT_FALSE(b.autoChannels);
    EXPECT_EQ(b.slots[0].channel.boardVersion, 14u);
    // A serial never given stays empty, while an explicit 0 in slot 2 is kept as a set value.
    EXPECT_FALSE(b.slots[0].channel.serial.has_value());
    EXPECT_EQ(b.slots[15].channel.message, "hello");
    const TSimChannelConf &c = b.slots[1].channel;
    EXPECT_EQ(c.serial, std::optional<uint32_t>(0));
    EXPECT_EQ(c.descriptorWords, 12u);
    // ampCode accepts a hex string and reads "0x3" as 3.
    EXPECT_EQ(c.ampCode, 3u);
    EXPECT_EQ(c.optErr, -2);
    EXPECT_EQ(c.boardVersion, 14u) << "keys not given stay";
    EXPECT_EQ(c.message, "hello");

    const struct {
        const char *json;
        const char *error;  // part of the message
    } bad[] = {
        {R"({"slots": [{"channel": 5}]})", "must be an object"},
        {R"({"slots": [{"channel": {"boardVerison": 1}}]})", "unknown key \"boardVerison\""},
        {R"({"slots": [{"channel": {"descriptorWords": 0}}]})", "descriptorWords"},
        {R"({"slots": [{"channel": {"descriptorWords": 34}}]})", "descriptorWords"},
        {R"({"slots": [{"channel": {"serial": -1}}]})", "out of range"},
        {R"({"slots": [{"channel": {"vu": "two"}}]})", "not a number"},
        {R"({"slots": [{"channel": {"message": 7}}]})", "message"},
        {R"({"slots": [{"channel": {"optErr": 1.5}}]})", "integer"},
        {R"({"autoChannels": 1})", "true or false"},
        // Integers beyond 64 bits' worth are refused, not cut down to a
        // value that fits (2^64 - 1 would read as -1, 2^32 + 1 as slot 1).
        {R"({"faults": {"ackCmde": 18446744073709551615}})", "out of range"},
        {R"({"faults": {"ackCmde": "0x1FFFFFFFFFFFFFFFF"}})", "out of range"},
        {R"({"plugged": [4294967297]})", "slot numbers"},
        {R"({"faults": {"refuseImage": [4294967298]}})", "slot numbers"},
    };
    // Each bad document gets its own fresh board, and only a piece of the error text is matched.
    for (const auto &c2 : bad) {
        TSimBoard x = *SimPreset("orca3");
        const std::string err = SimApplyJson(x, c2.json);
        EXPECT_NE(err.find(c2.error), std::string::npos) << c2.json << " -> " << err;
    }
    TSimBoard x = *SimPreset("orca3");
    // A message of 1022 characters must be refused with some error text.
    const std::string longMessage =
        R"({"slots": [{"channel": {"message": ")" + std::string(1022, 'm') + R"("}}]})";
    EXPECT_NE(SimApplyJson(x, longMessage), "");
}

// ---------------------------------------------------------------------------
// Through the server, raw
// ---------------------------------------------------------------------------

struct TServed {
    // The server is opened at construction, so a test only needs Run to start serving.
    explicit TServed(const TSimBoard &b) : server({b}) { EXPECT_EQ(server.Open(), ""); }
    void Run() { thread = std::make_unique<TSimThread>(server); }
    TSimServer server;
    // Members are destroyed in reverse order, so the thread is torn down before the server it
    // serves; swapping the two declarations would let the thread outlive the server.
    std::unique_ptr<TSimThread> thread;  // stops the loop before the server goes
};

// Each case uses its own loopback address. Channel numbers are counted from zero, so orca3's
// channel 15 reports serial 1016.
TEST(SimKernelServer, PresetsAnswerThroughTheInstalledHandlers) {
    const struct {
        const char *preset;
        int addr;
        uint32_t ch0;
        uint32_t serial, boardVersion, floatFormat, nameBase, descriptorWords;
    } cases[] = {
        // The older generation's kernels describe themselves in 20 words.
        {"orca3", 110, 15, 1016, 12, 0, 20, 20},
        {"orca4", 111, 3, 1004, 2, 1, 27, 33},          // a PREMIUM_P board
        {"bigendian-old", 112, 3, 1004, 5, 0, 20, 20},  // older forms, big-endian
        {"cella", 113, 17, 1003, 0, 1, 27, 33},         // module 3
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.preset);
        TSimBoard b = *SimPreset(c.preset);
        b.address = "127.0.0." + std::to_string(c.addr);
        TServed s(b);
        s.Run();
        TSimLinkClient l(b);
        ASSERT_TRUE(l.Ok());
        TAnswer a = l.Channel(c.ch0, {CMD_KERNEL_GET_CH_INFOS});
        ASSERT_EQ(a.code, 0);
        ASSERT_EQ(a.words.size(), c.descriptorWords);
        EXPECT_EQ(a.words[1], c.serial);
        EXPECT_EQ(a.words[7], c.boardVersion);
        if (c.descriptorWords > 29) {
            EXPECT_EQ(a.words[29], c.floatFormat);
        }
        // On device 26 the slot is the module, ch0 / 8; elsewhere it is the channel itself.
        const uint32_t slot = b.deviceCode == 26 ? c.ch0 / 8 : c.ch0;
        EXPECT_EQ(a.words[8], b.slots[slot].progVersion);

        // The experiment travels whole, in the board's byte order both ways.
        std::vector<uint8_t> name(256);
        // Bytes run 1 to 256, so byte 200 is 201 and byte 255 wraps to 0. Both lie past the
        // descriptor on every preset here: for orca4, 4 * (33 - 27) = 24 bytes are hidden.
        for (size_t i = 0; i < name.size(); ++i) name[i] = uint8_t(i + 1);
        ASSERT_EQ(l.Channel(c.ch0, ExperimentCommand(1, 2, 3, 4, name)).code, 0);
        a = l.Channel(c.ch0, {CMD_KERNEL_GET_CH_INFOS});
        ASSERT_EQ(a.words.size(), c.nameBase + 64);
        EXPECT_EQ(NameByte(a.words, c.nameBase, 255), 0);  // 256 wraps to 0
        EXPECT_EQ(NameByte(a.words, c.nameBase, 200), 201);
        // Word 17 carries pc, the second header value sent, which shows the experiment words also
        // come through the board's byte order.
        EXPECT_EQ(a.words[17], 2u);
        // Another channel has its own kernel.
        EXPECT_EQ(l.Channel(c.ch0 - 1, {CMD_KERNEL_GET_CH_INFOS}).words.size(), c.descriptorWords);
    }
}

TEST(SimKernelServer, GroupStartAReplacedHandlerAndNoHandlers) {
    TSimBoard b = *SimPreset("orca4");
    b.address = "127.0.0.114";
    // Slot 5 is unplugged so that one group member is refused while the others start.
    b.plugged[5] = false;
    {
        TServed s(b);
        // The test keeps a view of a kernel it hands to the server; the
        // server owns it and only its counters are read from here.
        auto own = std::make_unique<TSimKernelChannel>(b.slots[1], 2, b.deviceCode);
        const TSimKernelChannel *view = own.get();
        s.server.SetChannel(0, 1, std::move(own));
        s.Run();
        TSimLinkClient l(b);
        ASSERT_TRUE(l.Ok());

        TDllMsgGroup g{};
        // Channels 0, 1 and 5 are grouped; the unplugged one reports CHANNELNOTPLUGGED and no data
        // comes back.
        ASSERT_TRUE(l.Group({0, 1, 5}, {CMD_KERNEL_START_PROTOCOL}, g));
        EXPECT_EQ(g.MsgParam[0].ErrorCode, 0);
        EXPECT_EQ(g.MsgParam[1].ErrorCode, 0);
        EXPECT_EQ(g.MsgParam[5].ErrorCode, ERR_GEN_CHANNELNOTPLUGGED);
        EXPECT_EQ(g.DataLength, 0);
        for (const uint32_t ch0 : {0u, 1u, 2u}) {
            const TAnswer a = l.Channel(ch0, {CMD_KERNEL_GET_CH_INFOS});
            ASSERT_FALSE(a.words.empty());
            // Channel 2 was not in the group and stays stopped.
            EXPECT_EQ(a.words[0], ch0 == 2 ? uint32_t(KOVA_STATE_STOP) : uint32_t(KOVA_STATE_RUN))
                << ch0;
        }
        EXPECT_EQ(MessageOf(l.Channel(1, {CMD_KERNEL_GET_MESSAGE})), "experiment started");
        // Each counter is 1, so the start, the descriptor read and the message read on channel 1
        // all reached the installed kernel and no built-in one.
        EXPECT_EQ(view->Received(CMD_KERNEL_START_PROTOCOL), 1u);
        EXPECT_EQ(view->Received(CMD_KERNEL_GET_CH_INFOS), 1u);
        EXPECT_EQ(view->Received(CMD_KERNEL_GET_MESSAGE), 1u);
    }
    // autoChannels off: the board's channelError answers every plugged channel.
    b.autoChannels = false;
    b.channelError = -21;
    TServed s(b);
    s.Run();
    TSimLinkClient l(b);
    ASSERT_TRUE(l.Ok());
    const TAnswer a = l.Channel(0, {CMD_KERNEL_GET_CH_INFOS});
    // The board's channelError comes back as the answer code, with no words.
    EXPECT_EQ(a.code, -21);
    EXPECT_TRUE(a.words.empty());
}

// ---------------------------------------------------------------------------
// Through the library
// ---------------------------------------------------------------------------

class SimKernelLibrary : public ::testing::Test {
protected:
    // Connections left open by a failed assertion are closed here, so the next test does not
    // inherit them.
    void TearDown() override { ConnManager().CloseAll(); }
    ferrox::testing::ScopedLockDir lockDir_;
};

// Every preset passes the library's configuration checks at connection and
// describes its channels as configured. The library does not drive device 26
// at all (model not allowed); its channels pass the channel checks (kernel
// 5.3 on device 26, any board), which the raw test above serves.
TEST_F(SimKernelLibrary, PresetsConnectAndDescribeTheirChannels) {
    const struct {
        const char *preset;
        int32_t connect;
        uint8_t ch0;
        int32_t boardVersion, ampCode, nbAmp;
        uint32_t floatFormat;
    } cases[] = {
        {"orca3", ERR_NOERROR, 4, 12, KOVA_AMPL_NONE, 0, KOVA_FLOAT_TYPE_TI},
        {"orca4", ERR_NOERROR, 2, 2, KOVA_AMPL4_4A10V, 1, KOVA_FLOAT_TYPE_TI},  // a PREMIUM board
        {"bigendian-old", ERR_NOERROR, 1, 5, KOVA_AMPL_NONE, 0, KOVA_FLOAT_TYPE_TI},
        {"gale2", ERR_NOERROR, 1, 16, KOVA_AMPL_5A, 0, KOVA_FLOAT_TYPE_TI},
        {"cella", ERR_GEN_DEVICE_NOTALLOWED, 0, 0, 0, 0, 0},
    };
    // Each preset is served on its own address, 115 upward, so no two servers in this test share
    // one.
    int addr = 115;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.preset);
        TSimBoard b = *SimPreset(c.preset);
        b.address = "127.0.0." + std::to_string(addr++);
        TServed s(b);
        s.Run();
        int32_t id = 0;
        TDeviceInfos infos;
        // Cella's connection is refused with DEVICE_NOTALLOWED, and continue skips the channel
        // checks; its server is still torn down at the end of the iteration.
        ASSERT_EQ(OV_Connect(b.address.c_str(), 2, &id, &infos), c.connect);
        if (c.connect != ERR_NOERROR) continue;
        TChannelInfos ci{};
        ASSERT_EQ(OV_GetChannelInfos(id, c.ch0, &ci), ERR_NOERROR);
        const uint32_t slot = c.ch0;
        EXPECT_EQ(ci.Channel, c.ch0);
        EXPECT_EQ(ci.BoardVersion, c.boardVersion);
        // The library's channel numbers are counted from zero, so the serial is 1001 plus the slot
        // index.
        EXPECT_EQ(ci.BoardSerialNumber, int32_t(1001 + slot));
        EXPECT_EQ(ci.FirmwareCode, b.slots[slot].progCode);
        EXPECT_EQ(ci.FirmwareVersion, b.slots[slot].progVersion);
        EXPECT_EQ(ci.AmpCode, c.ampCode);
        EXPECT_EQ(ci.NbAmp, c.nbAmp);
        // The descriptor gives memory in words; the library reports it in bytes, four per word.
        EXPECT_EQ(ci.MemSize, 262144 * 4);
        EXPECT_EQ(ci.MaxIRange, KOVA_IRANGE_1A);
        EXPECT_EQ(ci.State, KOVA_STATE_STOP);
        uint32_t ff = 99;
        ASSERT_EQ(OV_GetChannelFloatFormat(id, c.ch0, &ff), ERR_NOERROR);
        EXPECT_EQ(ff, c.floatFormat);
        // On the ORCA72 preset the two channels report different board types, PREMIUM for channel
        // 0 and PREMIUM_P for channel 1.
        if (b.deviceCode == KOVA_DEV_ORCA72) {
            for (uint8_t ch = 0; ch < 2; ++ch) {
                uint32_t type = 0;
                ASSERT_EQ(OV_GetChannelBoardType(id, ch, &type), ERR_NOERROR);
                EXPECT_EQ(type, ch == 0 ? uint32_t(BOARD_TYPE_CHANNEL_PREMIUM)
                                        : uint32_t(BOARD_TYPE_CHANNEL_PREMIUM_P));
            }
        }
        EXPECT_EQ(OV_Disconnect(id), ERR_NOERROR);
    }
}

}  // namespace
}  // namespace ferrox::sim
