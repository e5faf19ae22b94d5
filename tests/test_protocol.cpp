// Wire forms of the messages exchanged with the communication board.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "UProtocol.h"
#include "UDeviceFamily.h"

namespace ferrox {
namespace {

// The eight identifier bytes every encoded message begins with, since the 14-byte test-connection
// command must equal them followed by its six-byte tail.
std::vector<uint8_t> Id() { return {'O', 'R', 'C', ' ', 'C', 'm', 'd', 'e'}; }

// Takes the first vector by value so it can append to its own copy and return that, leaving the
// caller's vector as it was.
std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// With ov false each 16-bit word is written high byte first (command 0x001C, then size 0x000E =
// 14); with ov true each word is written low byte first, and ReadHeader must still return command
// and size 14.
TEST(Protocol, PlainTestConnectionInBothByteOrders) {
    struct Case {
        bool ov;
        std::vector<uint8_t> tail;
    } cases[] = {{false, {0x00, 0x1C, 0x00, 0x0E, 0x00, 0x00}},
                 {true, {0x1C, 0x00, 0x0E, 0x00, 0x00, 0x00}}};
    for (const auto &c : cases) {
        uint8_t buf[PLAIN_CMDE_SIZE];
        int size = 0;
        InitSendCmde_(CMDE_TEST_CONN, 0, buf, size, c.ov);
        ASSERT_EQ(size, 14);
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + size), Cat(Id(), c.tail)) << "ov=" << c.ov;
        TMsgHeader h{};
        ASSERT_TRUE(ReadHeader(buf, size, c.ov, h));
        EXPECT_EQ(h.cmde, CMDE_TEST_CONN);
        EXPECT_EQ(h.size, 14);
    }
}

TEST(Protocol, ChannelCommandFormsAndSizes) {
    // Three words to channel 5: 36 bytes in the newer form, 34 in the older.
    TDllMsg m{};
    m.channel = 4;
    m.DataSize = 3;
    m.Data[0] = 0x11223344;
    m.Data[1] = 2;
    m.Data[2] = 3;
    uint8_t out[ORCA_BUF_SIZE];
    struct Case {
        bool newForm;
        size_t size;
        int chanOff;
    } cases[] = {{true, 36, 16}, {false, 34, 14}};
    for (const auto &c : cases) {
        // New form: 24 header bytes plus 3 words of 4 bytes = 36; older form: 22 + 12 = 34. The
        // older form is two bytes shorter before the channel word, so channel and data sit two
        // bytes earlier.
        const size_t n = EncodeDllMsg(m, c.newForm, false, out, sizeof out);
        ASSERT_EQ(n, c.size);
        // Bytes 8..11 hold command 0x0044 and then the total size, both high byte first because ov
        // is false.
        EXPECT_EQ(std::vector<uint8_t>(out + 8, out + 12),
                  (std::vector<uint8_t>{0x00, 0x44, 0x00, uint8_t(c.size)}));
        EXPECT_EQ(std::vector<uint8_t>(out + c.chanOff, out + c.chanOff + 4),
                  (std::vector<uint8_t>{0, 0, 0, 4}));
        const size_t dataOff = c.newForm ? 24 : 22;
        EXPECT_EQ(std::vector<uint8_t>(out + dataOff, out + dataOff + 4),
                  (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44}));
        TDllMsg back{};
        ASSERT_TRUE(DecodeDllMsg(out, n, c.newForm, false, back));
        EXPECT_EQ(back.channel, 4u);
        EXPECT_EQ(back.DataSize, 3u);
        EXPECT_EQ(back.Data[0], 0x11223344u);
    }
}

TEST(Protocol, RawMessageLimits) {
    std::vector<uint8_t> payload(1001, 0xA5);
    uint8_t out[ORCA_BUF_SIZE];
    // 12 header bytes plus a 1000-byte payload make 1012, which is 0x03F4 in the size field after
    // command 0x0095; the first and last payload bytes land at 12 and 1011.
    EXPECT_EQ(EncodeRcvtMsg(CMDE_DLL_RCVT_MSG, payload.data(), 1000, false, out, sizeof out),
              1012u);
    EXPECT_EQ(std::vector<uint8_t>(out + 8, out + 12),
              (std::vector<uint8_t>{0x00, 0x95, 0x03, 0xF4}));
    EXPECT_EQ(out[12], 0xA5);
    EXPECT_EQ(out[1011], 0xA5);
    // One byte over the 1000-byte limit returns 0. The decode below reads the message from the
    // first call, so this refused call is expected not to overwrite it.
    EXPECT_EQ(EncodeRcvtMsg(CMDE_DLL_RCVT_MSG, payload.data(), 1001, false, out, sizeof out), 0u);
    TDllRcvtMsg m{};
    ASSERT_TRUE(DecodeRcvtMsg(out, 1012, false, m));
    EXPECT_EQ(m.len, 1000);
}

// CPU is CPU_LITTLE_ENDIAN only for an ov board, and the round trip checks that IsOVboard gives
// back ov from this field. Only the first four channels are marked plugged, so channel 3 reads 1
// and channel 4 reads 0.
TCtrlType SampleCtrl(bool ov) {
    TCtrlType ct{};
    ct.NbCh = 16;
    ct.buf_size = 0x01020304;
    ct.rcvt_version = 910;
    ct.rcvt_date = {2021, 7, 9};
    for (int i = 0; i < NB_CH; ++i) {
        ct.DSPprogCode[i] = uint16_t(5 + i);
        ct.DSPprogVer[i] = uint16_t(0x0100 + i);
        ct.DSPprogDate[i] = {uint16_t(2000 + i), 1, 2};
        ct.XilinxVersion[i] = uint16_t(0x0A00 + i);
        ct.plugged[i] = i < 4;
    }
    ct.HTdisplayOn = 1;
    ct.CPU = ov ? CPU_LITTLE_ENDIAN : 1234;
    ct.RAMsize = 3;
    ct.sockNb = 2;
    ct.ORCAdevice = 12;
    return ct;
}

TEST(Protocol, ControllerTypeRoundTripInBothOrders) {
    for (bool ov : {false, true}) {
        const TCtrlType ct = SampleCtrl(ov);
        uint8_t out[CTRL_TYPE_MSG_SIZE];
        // The record is 260 bytes whatever the board order, which is 0x0104 in the size field.
        ASSERT_EQ(EncodeCtrlType(ct, out, sizeof out), 260u);
        // The size field: 01 04 on a big-endian board, 04 01 on a little-endian one.
        EXPECT_EQ(out[10], ov ? 0x04 : 0x01);
        EXPECT_EQ(out[11], ov ? 0x01 : 0x04);
        // A fresh receiver (big-endian assumed) reads the size right either way.
        TMsgHeader h{};
        ASSERT_TRUE(ReadHeader(out, sizeof out, false, h));
        EXPECT_EQ(h.cmde, CMDE_CONTROLER_TYPE);
        EXPECT_EQ(h.size, 260);
        TCtrlType back{};
        ASSERT_TRUE(DecodeCtrlType(out, sizeof out, back));
        EXPECT_EQ(back.buf_size, ct.buf_size);
        EXPECT_EQ(back.rcvt_version, 910);
        EXPECT_EQ(back.rcvt_date.yyyy, 2021);
        EXPECT_EQ(back.DSPprogVer[15], 0x010F);
        EXPECT_EQ(back.DSPprogDate[3].yyyy, 2003);
        EXPECT_EQ(back.XilinxVersion[7], 0x0A07);
        EXPECT_EQ(back.CPU, ct.CPU);
        EXPECT_EQ(IsOVboard(back), ov);
        EXPECT_EQ(back.ORCAdevice, 12);
        EXPECT_EQ(back.plugged[3], 1);
        EXPECT_EQ(back.plugged[4], 0);
        EXPECT_EQ(back.sockNb, 2);
    }
}

// Only version 650 with code 13 is stored one lower (as 12); 650 with 26, 660 with 13 and 910 with
// 26 keep the reported code.
TEST(Protocol, OldBoardsReportDeviceCodeOneTooHigh) {
    struct Case {
        uint16_t version;
        uint8_t reported, stored;
    } cases[] = {{650, 13, 12}, {650, 26, 26}, {660, 13, 13}, {910, 26, 26}};
    for (const auto &c : cases) {
        TCtrlType ct = SampleCtrl(false);
        ct.rcvt_version = c.version;
        ct.ORCAdevice = c.reported;
        uint8_t out[CTRL_TYPE_MSG_SIZE];
        ASSERT_EQ(EncodeCtrlType(ct, out, sizeof out), 260u);
        TCtrlType back{};
        ASSERT_TRUE(DecodeCtrlType(out, sizeof out, back));
        EXPECT_EQ(back.ORCAdevice, c.stored) << c.version << "/" << int(c.reported);
    }
}

// The 16 entries are 8 bytes in the new form and 6 in the older, starting at byte 12: 12 + 16 × 8
// = 140 and 12 + 16 × 6 = 108, where the data length follows. An entry's first byte holds
// Selected, so entries 0 and 1 read 1 at their starts.
TEST(Protocol, GroupMessageForms) {
    TDllMsgGroup g{};
    g.MsgParam[0].Selected = 1;
    g.MsgParam[1].Selected = 1;
    g.MsgParam[1].DataLength = 7;
    g.MsgParam[1].ErrorCode = -3;
    g.DataLength = 2;
    g.Data[0] = 0xDEADBEEF;
    g.Data[1] = 1;
    uint8_t out[ORCA_BUF_SIZE];
    struct Case {
        bool newForm;
        size_t size;
        int entry, lenOff;
    } cases[] = {{true, 152, 8, 140}, {false, 118, 6, 108}};
    for (const auto &c : cases) {
        for (bool ov : {false, true}) {
            const size_t n =
                EncodeDllMsgGroup(CMDE_DLL_MSG_GROUP, g, c.newForm, ov, out, sizeof out);
            ASSERT_EQ(n, c.size);
            EXPECT_EQ(out[12], 1);
            EXPECT_EQ(out[12 + c.entry], 1);
            // The data length is written in board order, so GetU16 must be given the same ov.
            EXPECT_EQ(GetU16(out + c.lenOff, ov), 2);
            TDllMsgGroup back{};
            ASSERT_TRUE(DecodeDllMsgGroup(out, n, c.newForm, ov, back));
            EXPECT_EQ(back.DataLength, 2);
            EXPECT_EQ(back.Data[0], 0xDEADBEEFu);
            EXPECT_EQ(back.MsgParam[1].DataLength, 7);
            EXPECT_EQ(back.MsgParam[1].ErrorCode, -3);
            EXPECT_EQ(back.MsgParam[2].Selected, 0);
        }
    }
}

TEST(Protocol, SmallRecordsRoundTrip) {
    uint8_t out[ORCA_BUF_SIZE];
    for (bool ov : {false, true}) {
        // Board message: ErrCmde is big-endian on every board.
        ASSERT_EQ(EncodeBoardMsg(3, CMDE_DLL_MSG, "bad", ov, out, sizeof out), 20u);
        EXPECT_EQ(out[14], 0x00);
        EXPECT_EQ(out[15], 0x44);
        uint16_t ch = 0, ec = 0;
        char text[8];
        ASSERT_TRUE(DecodeBoardMsg(out, 20, ov, ch, ec, text, sizeof text));
        EXPECT_EQ(ch, 3);
        EXPECT_EQ(ec, CMDE_DLL_MSG);
        EXPECT_STREQ(text, "bad");

        // VME read messages are 18 bytes. Only addr and val are checked after decoding.
        ASSERT_EQ(EncodeVMERead({2, 0x30, 0xBEEF}, ov, out, sizeof out), 18u);
        TVMERead r{};
        ASSERT_TRUE(DecodeVMERead(out, 18, ov, r));
        EXPECT_EQ(r.val, 0xBEEF);
        EXPECT_EQ(r.addr, 0x30);

        ASSERT_EQ(EncodeAck(CMDE_DATA_READY, 0, RESP_ERROR, nullptr, 0, ov, out, sizeof out), 16u);
        // RespOK takes no byte-order flag yet must report RESP_ERROR as not OK for both orders,
        // while ReadRespWord needs ov to recover the word.
        EXPECT_FALSE(RespOK(out, 16));
        uint16_t resp = 0;
        ASSERT_TRUE(ReadRespWord(out, 16, ov, resp));
        EXPECT_EQ(resp, RESP_ERROR);

        uint8_t block[CHL_ID_BLOCK_SIZE];
        // Each byte holds its own index, so a shifted or swapped byte breaks the memcmp. Only the
        // first CHL_ID_BUF_SIZE bytes of the block are compared.
        for (int i = 0; i < CHL_ID_BLOCK_SIZE; ++i) block[i] = uint8_t(i);
        ASSERT_EQ(EncodeChlID(5, block, sizeof block, ov, out, sizeof out), 316u);
        TChlIDbuf id{};
        ASSERT_TRUE(DecodeChlID(out, 316, ov, ch, id));
        EXPECT_EQ(ch, 5);
        EXPECT_EQ(0, std::memcmp(id.bytes, block, CHL_ID_BUF_SIZE));

        TChannelsLoad cl{};
        cl.DSPprogVer[9] = 0x1234;
        cl.XilinxLoaded[1] = 1;
        ASSERT_EQ(EncodeChannelsLoad(cl, ov, out, sizeof out), 188u);
        TChannelsLoad clb{};
        ASSERT_TRUE(DecodeChannelsLoad(out, 188, ov, clb));
        EXPECT_EQ(clb.DSPprogVer[9], 0x1234);
        EXPECT_EQ(clb.XilinxLoaded[1], 1);
    }
}

TEST(Protocol, DecodersRefuseShortMessagesAndNeverReadPastThem) {
    // Messages that declare more data than they hold keep only what they hold.
    uint8_t out[ORCA_BUF_SIZE] = {};
    TDllMsg m{};
    m.DataSize = 10;
    // Ten words in the new form give 24 + 40 = 64 bytes.
    const size_t n = EncodeDllMsg(m, true, false, out, sizeof out);
    ASSERT_EQ(n, 64u);
    TDllMsg back{};
    // 32 bytes hold a 24-byte header and room for (32 − 24) / 4 = 2 words, so the count drops from
    // 10 to 2.
    ASSERT_TRUE(DecodeDllMsg(out, 32, true, false, back));  // only 2 words present
    EXPECT_EQ(back.DataSize, 2u);
    // Declared word count above the record's capacity.
    PutU32(out + 20, 5000, false);
    ASSERT_TRUE(DecodeDllMsg(out, ORCA_BUF_SIZE, true, false, back));
    EXPECT_EQ(back.DataSize, uint32_t(VME_RAM_SIZE));

    struct Case {
        const char *what;
        bool ok;
    } cases[] = {
        {"ctrl 259",
         [&] {
             TCtrlType c;
             return DecodeCtrlType(out, 259, c);
         }()},
        {"dll 23", [&] { return DecodeDllMsg(out, 23, true, false, back); }()},
        {"dll8xx 21", [&] { return DecodeDllMsg(out, 21, false, false, back); }()},
        {"group 143",
         [&] {
             TDllMsgGroup g;
             return DecodeDllMsgGroup(out, 143, true, false, g);
         }()},
        {"rcvt 11",
         [&] {
             TDllRcvtMsg r;
             return DecodeRcvtMsg(out, 11, false, r);
         }()},
        {"vme 17",
         [&] {
             TVMERead r;
             return DecodeVMERead(out, 17, false, r);
         }()},
        {"chlid 315",
         [&] {
             uint16_t c;
             TChlIDbuf b;
             return DecodeChlID(out, 315, false, c, b);
         }()},
        {"header 11",
         [&] {
             TMsgHeader h;
             return ReadHeader(out, 11, false, h);
         }()},
    };
    // Each length is below what its decoder needs; most are one byte short of a full record or
    // header (259 of 260, 315 of 316, 17 of 18, 11 of 12), and each decoder must return false.
    for (const auto &c : cases) EXPECT_FALSE(c.ok) << c.what;

    // Encoders refuse what does not fit.
    m.DataSize = VME_RAM_SIZE + 1;
    // One word over VME_RAM_SIZE is refused with 0.
    EXPECT_EQ(EncodeDllMsg(m, true, false, out, sizeof out), 0u);
    m.DataSize = 3;
    // Three words need 36 bytes, so a 35-byte output is refused.
    EXPECT_EQ(EncodeDllMsg(m, true, false, out, 35), 0u);
}

// Reversal happens only when ov is false and the length is even. The first call turns 1 2 3 4 into
// 4 3 2 1, and the two later calls must leave byte 0 at 4.
TEST(Protocol, ReverseBytesRule) {
    uint8_t b[4] = {1, 2, 3, 4};
    ReverseBytes_(b, 4, false);
    EXPECT_EQ(b[0], 4);
    ReverseBytes_(b, 4, true);  // little-endian board: untouched
    EXPECT_EQ(b[0], 4);
    ReverseBytes_(b, 3, false);  // odd: untouched
    EXPECT_EQ(b[0], 4);
    EXPECT_EQ(ReverseInt16Bytes(0x1C00), 0x001C);
}

TEST(Protocol, AllowedDevices) {
    const int allowed[] = {1,  3,  4,  5,  6,  7,  10, 11, 12, 13, 14, 15, 16, 18, 20,
                           21, 22, 23, 24, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36};
    int count = 0;
    // Every code from 0 to 255 is counted, so any code allowed beyond the 29 listed makes the
    // count differ.
    for (int code = 0; code < 256; ++code) count += IsAllowedDeviceCode(code) ? 1 : 0;
    EXPECT_EQ(count, int(sizeof allowed / sizeof allowed[0]));
    for (int code : allowed) EXPECT_TRUE(IsAllowedDeviceCode(code)) << code;
    // 26 is refused even though the controller record above carries it through decoding unchanged.
    EXPECT_FALSE(IsAllowedDeviceCode(26));
}

}  // namespace
}  // namespace ferrox
