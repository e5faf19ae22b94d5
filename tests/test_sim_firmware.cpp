// Firmware on the emulated instrument: our image format, image transfers as
// the board takes them in each generation and byte order, ZYNQ blocks,
// kernels installed from images (and channels that refuse them), FPGA
// programming through the kernel, the flash restart, channels that run
// nothing; and the ferrox-fw tool run as a process on good and bad files.
// The messages are written here field by field from their layouts, over
// real loopback sockets, on addresses 127.0.1.61 to 127.0.1.120.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "FerroxDef.h"
#include "SimFirmware.h"
#include "SimImage.h"
#include "SimKernel.h"
#include "SimServer.h"
#include "UKernelCom.h"
#include "UProtocol.h"
#include "sim_instrument.h"
#include "sim_link_client.h"
#include "test_support.h"

namespace ferrox::sim {
namespace {

using Bytes = std::vector<uint8_t>;
using ferrox::testing::TInstrument;

// Each test passes its own n, so every instrument in this file listens on an address of its own in
// 127.0.1.x and no two tests share one.
std::string Addr(int n) { return "127.0.1." + std::to_string(n); }

// The date stamped into every image MakeImage builds; the tests read it back from image headers,
// controller records and the tool's output.
const TSimDate kDate{2024, 6, 7};

// Fills an image spec and has SimMakeImage write the file into f. SimMakeImage returns an empty
// string on success. A non-empty message fails the current test through EXPECT_EQ, but the
// function still returns whatever f holds, so callers go on.
Bytes MakeImage(TImageKind kind, uint16_t code, uint32_t version, size_t size, bool elf = true,
                const char *name = "test") {
    TImageSpec s;
    s.kind = kind;
    s.elf = elf;
    s.progCode = code;
    s.version = version;
    s.date = kDate;
    s.name = name;
    s.size = size;
    Bytes f;
    EXPECT_EQ(SimMakeImage(s, f), "");
    return f;
}

// ---------------------------------------------------------------------------
// Transfer messages, field by field
// ---------------------------------------------------------------------------

Bytes Message(uint16_t code, size_t size, bool ov) {
    // A zero-filled message of `size` bytes with only its header written. Callers pass
    // b.LittleEndian() as ov, so ov true means little-endian. Every field after the header is left
    // for the caller to write.
    Bytes m(size, 0);
    WriteHeader(m.data(), code, uint16_t(size), ov);
    return m;
}

// The allocation layout depends on the generation. Before 8.00 it is 18 bytes, with the size at
// 12, reserve at 16 and no channel or target. 8.xx is 20 bytes: channel at 12, size at 14, reserve
// at 18, target at 19. Later generations are also 20 bytes but put reserve at 14, target at 15 and
// the size at 16.
Bytes Alloc(TSimGeneration g, bool ov, int16_t channel, int32_t fileSize, uint8_t reserve,
            uint8_t target) {
    if (g == TSimGeneration::BeforeV8) {
        Bytes m = Message(CMDE_ALLOC_MEM_VM42, 18, ov);
        PutU32(m.data() + 12, uint32_t(fileSize), ov);
        m[16] = reserve;
        return m;
    }
    Bytes m = Message(CMDE_ALLOC_MEM_VM42, 20, ov);
    PutU16(m.data() + 12, uint16_t(channel), ov);
    if (g == TSimGeneration::V8) {
        PutU32(m.data() + 14, uint32_t(fileSize), ov);
        m[18] = reserve;
        m[19] = target;
    } else {
        m[14] = reserve;
        m[15] = target;
        PutU32(m.data() + 16, uint32_t(fileSize), ov);
    }
    return m;
}

// n / 2 rounded to the nearest integer, ties to even.
uint16_t HalfRoundedToEven(size_t n) {
    // h is the plain half; n % 2 tells whether a half word is left over.
    const size_t h = n / 2;
    // Only an odd n whose half is odd is rounded up. For example, n = 3 gives h = 1 and returns 2;
    // n = 5 gives h = 2 and returns 2; n = 7 gives h = 3 and returns 4.
    return uint16_t(n % 2 == 0 || h % 2 == 0 ? h : h + 1);
}

// The data blocks of an image as the library sends them: 4344 bytes each,
// the block buffer kept from block to block, 16-bit words swapped for a DSP
// image on a big-endian board.
std::vector<Bytes> Blocks(const Bytes &img, bool ov, bool swapWords) {
    std::vector<Bytes> out;
    // buf is never cleared between blocks. A short last block therefore carries, after its own n
    // bytes, the tail of the block before it, and the full kSimBlockBytes buffer is still sent.
    Bytes buf(kSimBlockBytes, 0);
    for (size_t at = 0; at < img.size(); at += kSimBlockBytes) {
        const size_t n = std::min(kSimBlockBytes, img.size() - at);
        std::copy_n(img.begin() + long(at), n, buf.begin());
        // The word count covers only this block's image bytes, not the stale tail; the board
        // checks it against the bytes it still expects.
        const uint16_t words = HalfRoundedToEven(n);
        Bytes data = buf;
        // Only the first `words` byte pairs are swapped. In an odd-sized block this includes the
        // pair that ends one byte past the image, inside the stale tail.
        if (swapWords)
            for (size_t k = 0; k < words; ++k) std::swap(data[2 * k], data[2 * k + 1]);
        Bytes m = Message(CMDE_SEND_TO_VM42, kSimBlockMsgSize, ov);
        // The word count goes at offset 12, and the whole buffer is copied from offset 14.
        PutU16(m.data() + 12, words, ov);
        std::copy(data.begin(), data.end(), m.begin() + 14);
        out.push_back(m);
    }
    return out;
}

// The 16-bit slot mask is spread over bytes 12 to 27, one byte per board, with 1 meaning "load".
// The target goes at 28 and the checksum-test flag at 29. The 32-bit checksum sits at 30 in the
// 34-byte 8.xx form and at 32 in the 36-byte form of the other generations, where bytes 30 and 31
// stay zero.
Bytes Start(bool v8, bool ov, uint16_t slots, uint8_t target, uint8_t testCheckSum,
            uint32_t checkSum) {
    Bytes m = Message(CMDE_SEND_TO_DSP, v8 ? 34 : 36, ov);
    for (int i = 0; i < 16; ++i) m[12 + i] = (slots >> i) & 1;
    m[28] = target;
    m[29] = testCheckSum;
    PutU32(m.data() + (v8 ? 30 : 32), checkSum, ov);
    return m;
}

// Flags, channel mask and declared buffer size go at 12, 14 and 16, and exactly kSimZynqBlockBytes
// bytes are copied from data into offset 20. data must hold at least that many bytes.
Bytes ZynqBlock(bool ov, uint16_t flags, uint16_t mask, uint32_t bufsize, const uint8_t *data) {
    Bytes m = Message(CMDE_LOAD_ZYNQ, kSimZynqMsgSize, ov);
    PutU16(m.data() + 12, flags, ov);
    PutU16(m.data() + 14, mask, ov);
    PutU32(m.data() + 16, bufsize, ov);
    std::copy_n(data, kSimZynqBlockBytes, m.begin() + 20);
    return m;
}

// The ZYNQ blocks of an image: flags 1 on the first, 2 on the last.
std::vector<Bytes> ZynqBlocks(const Bytes &img, bool ov, uint16_t mask) {
    std::vector<Bytes> out;
    Bytes buf(kSimZynqBlockBytes, 0);
    // As in Blocks, buf keeps the previous block's bytes past n. Every block, including a short
    // last one, declares the full kSimZynqBlockBytes as its bufsize.
    for (size_t at = 0; at < img.size(); at += kSimZynqBlockBytes) {
        const size_t n = std::min(kSimZynqBlockBytes, img.size() - at);
        std::copy_n(img.begin() + long(at), n, buf.begin());
        // The first test below turns 8657 bytes into three blocks flagged 1, 0 and 2. An image
        // that fits in one block gets both flags, 3.
        const uint16_t flags =
            uint16_t((at == 0 ? kSimZynqFirst : 0) | (at + n == img.size() ? kSimZynqLast : 0));
        out.push_back(ZynqBlock(ov, flags, mask, kSimZynqBlockBytes, buf.data()));
    }
    return out;
}

// The response word of an acknowledgement of `code`; 0xFFFF for anything else.
uint16_t Resp(const Bytes &ans, uint16_t code, bool ov) {
    TMsgHeader h{};
    // An answer counts only if it is at least ACK_MIN_SIZE bytes, has a header readable in order
    // ov, and carries the same command code as the request. The response word is then read from
    // offset 14.
    if (ans.size() < size_t(ACK_MIN_SIZE) || !ReadHeader(ans.data(), ans.size(), ov, h) ||
        h.cmde != code)
        return 0xFFFF;
    return GetU16(ans.data() + 14, ov);
}

uint16_t Send(TSimLinkClient &l, const Bytes &m, bool ov) {
    // The command code is read back from the outgoing message's own header, so each answer is
    // matched against what was sent. The result of ReadHeader is not checked here.
    TMsgHeader h{};
    ReadHeader(m.data(), m.size(), ov, h);
    return Resp(l.Exchange(m), h.cmde, ov);
}

// Returns the 1-based number of the lowest set bit, or 0 for an empty mask. For example, 0b101
// gives 1 and 0b10 gives 2. SendImage uses it as the allocation's channel.
int FirstSlot(uint16_t slots) {
    for (int i = 0; i < 16; ++i)
        if (slots & (1u << i)) return i + 1;
    return 0;
}

// A DSP or flash transfer as the library makes it: allocation, blocks,
// start. Returns the start message's response word; the steps before it
// must be acknowledged with 0.
uint16_t SendImage(TSimLinkClient &l, const TSimBoard &b, const Bytes &img, uint16_t slots,
                   uint8_t target, uint8_t testCheckSum = 1) {
    // ov is the board's little-endian flag, and the generation picks the allocation and start
    // layouts.
    const bool ov = b.LittleEndian();
    const TSimGeneration g = SimGeneration(b);
    // The allocation names the first selected board, the image size and reserve 1.
    EXPECT_EQ(Send(l, Alloc(g, ov, int16_t(FirstSlot(slots)), int32_t(img.size()), 1, target), ov),
              RESP_OK);
    // Words are swapped only for a DSP image on a big-endian board (ov false). Flash images and
    // little-endian boards get the bytes as they are.
    for (const Bytes &m : Blocks(img, ov, target == kSimTargetDsp && !ov))
        EXPECT_EQ(Send(l, m, ov), RESP_OK);
    // The checksum is SimByteSum over the whole image. The board only compares it when
    // testCheckSum is non-zero, and the default of 1 makes it compare.
    return Send(l,
                Start(g == TSimGeneration::V8, ov, slots, target, testCheckSum,
                      SimByteSum(img.data(), img.size())),
                ov);
}

uint16_t SendZynq(TSimLinkClient &l, bool ov, const Bytes &img, uint16_t mask) {
    // Only the last block's answer is returned; earlier answers are not checked. An empty image
    // sends nothing and returns 0xFFFF.
    uint16_t last = 0xFFFF;
    for (const Bytes &m : ZynqBlocks(img, ov, mask)) last = Send(l, m, ov);
    return last;
}

// The instrument's board with every channel running nothing.
std::function<void(TSimBoard &)> Bare(std::function<void(TSimBoard &)> more = nullptr) {
    // SimClearFirmware runs before `more`, so a caller's customiser sees the cleared board and can
    // still change versions, CPU or slots.
    return [more](TSimBoard &b) {
        SimClearFirmware(b);
        if (more) more(b);
    };
}

// Waits for the stats of the (single) instrument of `inst`.
bool WaitFor(TInstrument &inst, const std::function<bool(const TSimStats &)> &pred,
             int ms = 10000) {
    // Index 0 is the only board the TInstrument runs. The predicate is polled until it holds or
    // `ms` pass, 10 s by default.
    return inst.Server().WaitStats(0, pred, ms);
}

// ---------------------------------------------------------------------------
// The image format
// ---------------------------------------------------------------------------

TEST(SimFirmwareImage, EachKindReadsBackWithItsWrapper) {
    // Each case gives the bytes a file of that kind must start with, and the fields that must read
    // back unchanged.
    const struct {
        TImageKind kind;
        bool elf;
        uint16_t code;
        uint32_t version;
        size_t size;
        Bytes head;  // the file's first bytes
    } cases[] = {
        {TImageKind::Dsp, true, 5, 527, 5000, {1, 0, 0, 0, 0xC4, 0x09, 0, 0, 0, 0, 0, 0}},
        {TImageKind::Zynq, true, 15, 1411, 9000, {'F', 'e', 'r', 'r', 'o', 'x', 'F', 'W'}},
        {TImageKind::Xilinx,
         true,
         0,
         0x02A6,
         4050,
         {'f', 'f', 'f', 'f', 'f', 'f', 'f', 'f', 'a', 'a', '9', '9', '5', '5', '6', '6'}},
        {TImageKind::Lattice,
         true,
         0,
         0x02A4,
         3001,
         {'f', 'f', 'f', 'f', 'f', 'f', 'f', 'f', 'a', 'a', '9', '9', '5', '5', '\r', '\n'}},
        {TImageKind::Flash, true, 0, 981, 7000, {0x7F, 'E', 'L', 'F', 1, 1, 1}},
        {TImageKind::Flash, false, 0, 871, 7000, {0x4A, 0xFC, 0, 1, 0, 0, 0x1B, 0x58}},
    };
    for (const auto &c : cases) {
        const char *what = ImageKindName(c.kind);
        const Bytes f = MakeImage(c.kind, c.code, c.version, c.size, c.elf, "name-of-it");
        // The size asked for is the size of the whole file, wrapper included.
        ASSERT_EQ(f.size(), c.size) << what;
        EXPECT_TRUE(std::equal(c.head.begin(), c.head.end(), f.begin())) << what;
        TImageInfo info;
        // Starting trailing at 99 shows that the reader really writes it, since the check below
        // expects 0.
        size_t trailing = 99;
        ASSERT_EQ(SimReadImageFile(f, info, trailing), "") << what;
        EXPECT_EQ(trailing, 0u) << what;
        EXPECT_EQ(info.kind, c.kind) << what;
        // The elf flag reads back only for a Flash image. The other kinds report false even though
        // they are made with elf true.
        EXPECT_EQ(info.elf, c.elf && c.kind == TImageKind::Flash) << what;
        EXPECT_EQ(info.progCode, c.code) << what;
        EXPECT_EQ(info.version, c.version) << what;
        EXPECT_EQ(info.date, kDate) << what;
        EXPECT_STREQ(info.name.data(), "name-of-it") << what;
        if (c.kind == TImageKind::Xilinx) {
            // For a Xilinx image the reported size is the decoded byte count. For example, 4050
            // bytes less the 2-byte CR LF line end gives 4048 hex digits, which is 2024 bytes.
            EXPECT_EQ(info.size, (c.size - 2) / 2);
            EXPECT_EQ(f[c.size - 2], '\r');
            EXPECT_EQ(f[c.size - 1], '\n');
        } else {
            EXPECT_EQ(info.size, c.size) << what;
        }
    }
    // Sizes the kind cannot have are refused.
    TImageSpec s;
    Bytes f;
    s.kind = TImageKind::Dsp;
    s.size = 5001;
    EXPECT_NE(SimMakeImage(s, f), "") << "a DSP image is made of 16-bit words";
    s.kind = TImageKind::Xilinx;
    s.size = 4051;
    EXPECT_NE(SimMakeImage(s, f), "") << "Xilinx text has an even size";
    // The kind is still Xilinx and 100 is even, so only the minimum size for a wrapper and
    // descriptor can refuse it.
    s.size = 100;
    EXPECT_NE(SimMakeImage(s, f), "") << "smaller than wrapper and descriptor";
}

TEST(SimFirmwareImage, DamageIsNamed) {
    // A good 6000-byte DSP image that the cases below cut or alter; xlx is the Xilinx text they
    // damage.
    const Bytes good = MakeImage(TImageKind::Dsp, 5, 527, 6000);
    const Bytes xlx = MakeImage(TImageKind::Xilinx, 0, 0x02A6, 4050);
    auto withLineEnd = [](Bytes b) {
        // Restores a CR LF to a cut Xilinx text, so the reader gets past its line-end check and
        // reports the truncation instead.
        b.push_back('\r');
        b.push_back('\n');
        return b;
    };
    auto changed = [](Bytes b, size_t at, uint8_t v) {
        b[at] = v;
        return b;
    };
    // A descriptor (at byte 12 of a DSP image) that is whole, with a good
    // CRC, and claims a payload of nearly 4 GiB: its sum with the offsets
    // must not wrap around on a 32-bit build.
    auto hugePayload = [](Bytes b) {
        // The payload size is the 32-bit field at descriptor offset 24, written low byte first.
        // The descriptor's CRC covers its first 60 bytes and is stored just after them, so
        // recomputing it leaves only the size check to fail.
        const size_t d = 12;
        const uint32_t payload = 0xFFFFFFF0u;
        for (int i = 0; i < 4; ++i) b[d + 24 + i] = uint8_t(payload >> (8 * i));
        const uint32_t crc = SimCrc32(b.data() + d, 60);
        for (int i = 0; i < 4; ++i) b[d + 60 + i] = uint8_t(crc >> (8 * i));
        return b;
    };
    const struct {
        const char *what;
        Bytes file;
        const char *error;  // a part of the message
    } cases[] = {
        {"cut short", Bytes(good.begin(), good.begin() + 3000), "truncated"},
        {"cut inside the descriptor", Bytes(good.begin(), good.begin() + 40), "truncated"},
        {"payload size near 4 GiB", hugePayload(good), "truncated"},
        {"payload byte changed", changed(good, 5000, uint8_t(good[5000] ^ 1)), "payload's CRC"},
        {"descriptor byte changed", changed(good, 30, uint8_t(good[30] ^ 1)), "descriptor's CRC"},
        {"foreign bytes", Bytes(500, 0x55), "not one of our images"},
        {"DSP signature, no descriptor", changed(Bytes(500, 0), 0, 1), "without our descriptor"},
        {"empty", Bytes(), "not one of our images"},
        {"Xilinx text with a letter that is no digit", changed(xlx, 100, 'g'), "hexadecimal"},
        {"Xilinx text cut to an odd size", Bytes(xlx.begin(), xlx.end() - 1), "odd size"},
        {"Xilinx text cut short", Bytes(xlx.begin(), xlx.begin() + 2000), "line end"},
        {"Xilinx text cut short, with its line end",
         withLineEnd(Bytes(xlx.begin(), xlx.begin() + 2000)), "truncated"},
    };
    for (const auto &c : cases) {
        TImageInfo info;
        size_t trailing = 0;
        const std::string err = SimReadImageFile(c.file, info, trailing);
        // A case that unexpectedly reads cleanly gets an empty message, in which no fragment is
        // found, so it fails too.
        EXPECT_NE(err.find(c.error), std::string::npos) << c.what << ": " << err;
    }
}

// ---------------------------------------------------------------------------
// Kernel images through the communication board
// ---------------------------------------------------------------------------

TEST(SimFirmwareTransfer, KernelInEachGenerationAndByteOrder) {
    // The generation follows from the preset, the version and the CPU: 780 is before 8.00, 850 is
    // 8.xx, and 920 and 930 are 9.xx. The last case shows that device 26 at version 8.50 counts as
    // 9.xx.
    const struct {
        const char *what;
        const char *preset;
        uint16_t version;
        uint32_t cpu;
        TSimGeneration generation;
    } cases[] = {
        {"before 8.00, little-endian", "orca3", 780, 9200, TSimGeneration::BeforeV8},
        {"before 8.00, big-endian", "bigendian-old", 780, 360, TSimGeneration::BeforeV8},
        {"8.xx, big-endian", "bigendian-old", 850, 360, TSimGeneration::V8},
        {"8.xx, little-endian", "orca3", 850, 9200, TSimGeneration::V8},
        {"9.xx, little-endian", "orca3", 920, 9200, TSimGeneration::V9},
        {"9.xx, big-endian", "bigendian-old", 930, 360, TSimGeneration::V9},
        {"device 26 of version 8.50", "cella", 850, 9200, TSimGeneration::V9},
    };
    // An odd image size: the last block carries 3 bytes and declares 2 words,
    // the half word rounded up to the even neighbour.
    Bytes img = MakeImage(TImageKind::Dsp, KOVA_FIRM_KERNEL, 527, kSimBlockBytes + 2);
    // The byte is appended after MakeImage, giving kSimBlockBytes + 3 bytes: one full block and a
    // second block of 3 bytes.
    img.push_back(0xA5);
    const uint16_t slots = 0b101;  // boards 1 and 3
    // Addresses 61 to 67, one per case.
    int n = 61;
    for (const auto &c : cases) {
        TInstrument inst(c.preset, Addr(n++), {}, Bare([&](TSimBoard &b) {
                             b.rcvtVersion = c.version;
                             b.cpu = c.cpu;
                         }));
        ASSERT_EQ(inst.error, "") << c.what;
        ASSERT_EQ(SimGeneration(inst.board), c.generation) << c.what;
        TSimLinkClient l(inst.board);
        ASSERT_TRUE(l.Ok()) << c.what;
        // Both selected boards must take the kernel, which is checked below per slot.
        EXPECT_EQ(SendImage(l, inst.board, img, slots, kSimTargetDsp), RESP_OK) << c.what;

        TCtrlType ct{};
        ASSERT_TRUE(l.CtrlType(ct)) << c.what;
        // Only slots 0 to 3 are looked at. Bare leaves them empty, so unselected slots must read 0
        // in code, version and date.
        for (int i = 0; i < 4; ++i) {
            const bool loaded = (slots >> i) & 1;
            EXPECT_EQ(ct.DSPprogCode[i], loaded ? KOVA_FIRM_KERNEL : 0) << c.what << " slot " << i;
            EXPECT_EQ(ct.DSPprogVer[i], loaded ? 527 : 0) << c.what << " slot " << i;
            EXPECT_EQ(ct.DSPprogDate[i].yyyy, loaded ? 2024 : 0) << c.what << " slot " << i;
        }
        // The loaded boards answer as a kernel of that version; the others run nothing.
        const bool cella = inst.board.deviceCode == DEVICE_CELLA;
        // Channel 0 belongs to board 1 on every preset here. The loaded board 3 answers on channel
        // 2, except on the CELLA device where channel 7 is used. The unloaded board is reached on
        // channel 1, or channel 8 on CELLA.
        for (const uint32_t ch0 : {0u, cella ? 7u : 2u}) {
            const TAnswer a = l.Channel(ch0, {CMD_KERNEL_GET_CH_INFOS});
            EXPECT_EQ(a.code, 0) << c.what << " channel " << ch0;
            ASSERT_GT(a.words.size(), 8u) << c.what;
            // Word 8 of the channel-infos answer carries the running kernel's version.
            EXPECT_EQ(a.words[8], 527u) << c.what << " channel " << ch0;
        }
        EXPECT_EQ(l.Channel(cella ? 8 : 1, {CMD_KERNEL_GET_CH_INFOS}).code,
                  ERR_FIRM_FIRMWARENOTLOADED)
            << c.what;
        // The channels-load answer says the same.
        int len = 0;
        uint8_t plain[PLAIN_CMDE_SIZE];
        // InitSendCmde_ writes a plain command for the channels-load request into `plain` and its
        // length into len.
        InitSendCmde_(CMDE_GET_CHANNELS_LOAD, 0, plain, len, inst.board.LittleEndian());
        const Bytes ans = l.Exchange(Bytes(plain, plain + len));
        TChannelsLoad cl{};
        ASSERT_TRUE(DecodeChannelsLoad(ans.data(), ans.size(), inst.board.LittleEndian(), cl));
        EXPECT_EQ(cl.DSPprogCode[2], KOVA_FIRM_KERNEL) << c.what;
        EXPECT_EQ(cl.DSPprogVer[2], 527) << c.what;
        // The counter goes up once per board that took the image, so one transfer to two boards
        // gives 2.
        EXPECT_EQ(inst.Stats().imagesTaken, 2u) << c.what;
    }
}

TEST(SimFirmwareTransfer, RefusedMessagesAndChecksum) {
    for (const bool bigEndian : {false, true}) {
        // The little-endian orca3 is 9.xx and bigendian-old is 8.xx, as the assertion below
        // requires.
        TInstrument inst(bigEndian ? "bigendian-old" : "orca3", Addr(bigEndian ? 69 : 68), {},
                         Bare());
        ASSERT_EQ(inst.error, "");
        const TSimBoard &b = inst.board;
        const bool ov = b.LittleEndian();
        const TSimGeneration g = SimGeneration(b);
        const bool v8 = g == TSimGeneration::V8;
        ASSERT_EQ(v8, bigEndian);
        TSimLinkClient l(b);
        ASSERT_TRUE(l.Ok());
        const Bytes img = MakeImage(TImageKind::Dsp, 5, 526, 2 * kSimBlockBytes + 100);
        const uint32_t sum = SimByteSum(img.data(), img.size());
        const int32_t size = int32_t(img.size());
        // 2 × kSimBlockBytes + 100 bytes make three blocks, the last holding 100 bytes, which is
        // 50 words.
        const std::vector<Bytes> blocks = Blocks(img, ov, !ov);
        // A size of -1 means the image's own size. The defaults are channel 1, reserve 1 and
        // target 0.
        auto alloc = [&](int16_t ch = 1, int32_t sz = -1, uint8_t reserve = 1, uint8_t t = 0) {
            return Send(l, Alloc(g, ov, ch, sz < 0 ? size : sz, reserve, t), ov);
        };
        auto all = [&]() {
            for (const Bytes &m : blocks) EXPECT_EQ(Send(l, m, ov), RESP_OK);
        };
        // Each start selects board 1 only.
        auto start = [&](uint8_t test, uint32_t cs, uint8_t target = 0) {
            return Send(l, Start(v8, ov, 1, target, test, cs), ov);
        };
        // lastRefusal is read as a C string holding the board's reason for its last refusal.
        auto why = [&] { return std::string(inst.Stats().lastRefusal.data()); };
        const char *order = bigEndian ? " (big-endian, 8.xx)" : " (little-endian, 9.xx)";

        // A block or a start without an allocation.
        EXPECT_EQ(Send(l, blocks[0], ov), RESP_ERROR) << order;
        EXPECT_EQ(start(1, sum), RESP_ERROR) << order;
        // Allocations the board cannot take.
        EXPECT_EQ(alloc(1, 0), RESP_ERROR) << order;
        if (g != TSimGeneration::BeforeV8) {
            // Channel 17 lies past the 16 boards a slot mask can name, and the ZYNQ target is not
            // taken on this path. Both checks need the channel and target fields that only 8.xx
            // and later have.
            EXPECT_EQ(alloc(17), RESP_ERROR) << order;
            EXPECT_EQ(alloc(1, -1, 1, kSimTargetZynq), RESP_ERROR) << order;
        }
        EXPECT_EQ(alloc(1, int32_t(kSimMaxImageBytes) + 1), RESP_ERROR) << order;
        // A start before the last block.
        EXPECT_EQ(alloc(), RESP_OK) << order;
        EXPECT_EQ(Send(l, blocks[0], ov), RESP_OK) << order;
        EXPECT_EQ(start(1, sum), RESP_ERROR) << order;
        EXPECT_NE(why().find("whole image"), std::string::npos) << why();
        // A block whose word count is not that of the bytes still expected.
        EXPECT_EQ(alloc(), RESP_OK) << order;
        Bytes wrong = blocks[2];
        // Block 2 holds the last 100 bytes, so 51 words cannot match.
        PutU16(wrong.data() + 12, 51, ov);  // 100 bytes are 50 words
        EXPECT_EQ(Send(l, blocks[0], ov), RESP_OK);
        EXPECT_EQ(Send(l, blocks[1], ov), RESP_OK);
        EXPECT_EQ(Send(l, wrong, ov), RESP_ERROR) << order;
        // A block beyond the image; a start for another target.
        EXPECT_EQ(alloc(), RESP_OK) << order;
        all();
        // After all three blocks the image is complete, so a fourth block has nowhere to go.
        EXPECT_EQ(Send(l, blocks[2], ov), RESP_ERROR) << order;
        if (g != TSimGeneration::BeforeV8) {
            // The allocation asked for target 0, so a start naming the flash target is refused.
            EXPECT_EQ(start(1, sum, kSimTargetFlash), RESP_ERROR) << order;
            EXPECT_NE(why().find("target"), std::string::npos) << why();
        }
        // The release drops the transfer.
        EXPECT_EQ(alloc(), RESP_OK) << order;
        all();
        // Channel 0, size 0 and reserve 0 is acknowledged as a release, unlike the size-0
        // allocation with reserve 1 above. The start after it finds no transfer.
        EXPECT_EQ(alloc(0, 0, 0, 0), RESP_OK) << order;
        EXPECT_EQ(start(1, sum), RESP_ERROR) << order;
        // The checksum: refused when tested and wrong, not looked at otherwise.
        EXPECT_EQ(alloc(), RESP_OK) << order;
        all();
        // The test flag is set and the sum is one off.
        EXPECT_EQ(start(1, sum + 1), RESP_ERROR) << order;
        EXPECT_NE(why().find("checksum"), std::string::npos) << why();
        TCtrlType ct{};
        ASSERT_TRUE(l.CtrlType(ct));
        // Bare left slot 0 empty, and the refused start must not have changed it.
        EXPECT_EQ(ct.DSPprogCode[0], 0) << "a refused start loads nothing" << order;
        EXPECT_EQ(alloc(), RESP_OK) << order;
        all();
        // With the test flag 0, the checksum 12345 is not compared and the start is taken.
        EXPECT_EQ(start(0, 12345), RESP_OK) << order;
        ASSERT_TRUE(l.CtrlType(ct));
        EXPECT_EQ(ct.DSPprogCode[0], KOVA_FIRM_KERNEL) << order;
        EXPECT_EQ(ct.DSPprogVer[0], 526) << order;
        // A message of another generation's size is no transfer message at all.
        Bytes odd = Message(CMDE_ALLOC_MEM_VM42, 19, ov);
        const Bytes ans = l.Exchange(odd);
        TMsgHeader h{};
        ASSERT_TRUE(ReadHeader(ans.data(), ans.size(), ov, h));
        EXPECT_EQ(h.cmde, CMDE_MSG) << order;
    }
}

TEST(SimFirmwareTransfer, ChannelsThatDoNotTakeTheImage) {
    // Board 2 refuses images (fault); the JSON form of the fault first.
    TSimBoard conf = *SimPreset("orca3");
    // refuseImage is given as a list of board numbers and stored as a bit mask. For example, [2,
    // 16] sets bits 1 and 15, giving 0x8002.
    ASSERT_EQ(SimApplyJson(conf, R"({"faults": {"refuseImage": [2, 16]}})"), "");
    EXPECT_EQ(conf.faults.refuseImage, 0x8002);
    // Board 0 is out of range, and a bare number instead of a list is refused as well.
    EXPECT_NE(SimApplyJson(conf, R"({"faults": {"refuseImage": [0]}})"), "");
    EXPECT_NE(SimApplyJson(conf, R"({"faults": {"refuseImage": 2}})"), "");

    TSimFaults f;
    // Bit 1 is board 2, the board that refuses.
    f.refuseImage = 0x0002;
    TInstrument inst("orca3", Addr(70), f, Bare());
    ASSERT_EQ(inst.error, "");
    const TSimBoard &b = inst.board;
    TSimLinkClient l(b);
    ASSERT_TRUE(l.Ok());
    const Bytes kernel = MakeImage(TImageKind::Dsp, 5, 528, 10000);
    // Boards 1 to 3 are selected.
    EXPECT_EQ(SendImage(l, b, kernel, 0b111, kSimTargetDsp), RESP_OK)
        << "the start is acknowledged: the channels decide";
    TCtrlType ct{};
    ASSERT_TRUE(l.CtrlType(ct));
    EXPECT_EQ(ct.DSPprogCode[0], KOVA_FIRM_KERNEL);
    // The refusing board reports program code 4.
    EXPECT_EQ(ct.DSPprogCode[1], 4) << "unknown program";
    EXPECT_EQ(ct.DSPprogCode[2], KOVA_FIRM_KERNEL);
    // Channel 1 is board 2, which has no kernel.
    EXPECT_EQ(l.Channel(1, {CMD_KERNEL_GET_CH_INFOS}).code, ERR_FIRM_FIRMWARENOTLOADED);
    EXPECT_EQ(inst.Stats().imagesRefused, 1u);

    // Images a DSP does not run: a ZYNQ kernel, a foreign file, a kernel
    // whose bytes changed on the way (checksum not tested).
    inst.Server().SetFaults(0, {});
    Bytes damaged = kernel;
    damaged[5000] ^= 0x10;
    const Bytes cases[] = {MakeImage(TImageKind::Zynq, 15, 1411, 9000), Bytes(3000, 0x5A), damaged};
    for (const Bytes &img : cases) {
        // Each round first loads the good kernel on board 1, so that the bad image has a running
        // kernel to replace.
        EXPECT_EQ(SendImage(l, b, kernel, 0b1, kSimTargetDsp), RESP_OK);
        // The checksum test is off, so the transfer is acknowledged and only the DSP itself can
        // reject the bytes.
        EXPECT_EQ(SendImage(l, b, img, 0b1, kSimTargetDsp, 0), RESP_OK);
        ASSERT_TRUE(l.CtrlType(ct));
        // A rejected image leaves code 4 and an unloaded channel; the earlier kernel is gone.
        EXPECT_EQ(ct.DSPprogCode[0], 4) << img.size();
        EXPECT_EQ(l.Channel(0, {CMD_KERNEL_GET_CH_INFOS}).code, ERR_FIRM_FIRMWARENOTLOADED);
    }
    // The fault cleared at run time: board 2 takes the kernel now.
    EXPECT_EQ(SendImage(l, b, kernel, 0b10, kSimTargetDsp), RESP_OK);
    ASSERT_TRUE(l.CtrlType(ct));
    EXPECT_EQ(ct.DSPprogCode[1], KOVA_FIRM_KERNEL);
}

TEST(SimFirmwareTransfer, ZynqBlocksWithTheirFlagsAndChannelMask) {
    for (const bool bigEndian : {false, true}) {
        // orca4: boards 2, 4, 6 and 8 are ZYNQ boards.
        TInstrument inst("orca4", Addr(bigEndian ? 72 : 71), {}, Bare([&](TSimBoard &b) {
                             // A CPU of 360 makes the board big-endian, the same CPU the
                             // bigendian-old cases use.
                             if (bigEndian) b.cpu = 360;
                         }));
        ASSERT_EQ(inst.error, "");
        const TSimBoard &b = inst.board;
        const bool ov = b.LittleEndian();
        const char *order = bigEndian ? " (big-endian)" : " (little-endian)";
        TSimLinkClient l(b);
        ASSERT_TRUE(l.Ok());

        // 8657 bytes: three blocks, flags 1, 0, 2. Boards 1, 2 and 4 selected:
        // board 1 has a VC33 and does not take a ZYNQ image.
        const Bytes img = MakeImage(TImageKind::Zynq, KOVA_FIRM_KERNEL6, 1411, 8657);
        // 0x000B sets bits 0, 1 and 3, which are boards 1, 2 and 4.
        const std::vector<Bytes> blocks = ZynqBlocks(img, ov, 0x000B);
        ASSERT_EQ(blocks.size(), 3u);
        const uint16_t flags[] = {1, 0, 2};
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(GetU16(blocks[i].data() + 12, ov), flags[i]);
            EXPECT_EQ(Send(l, blocks[i], ov), RESP_OK) << order << " block " << i;
        }
        TCtrlType ct{};
        ASSERT_TRUE(l.CtrlType(ct));
        // Board 1 rejects the ZYNQ image with code 4, while boards 2 and 4 run it.
        EXPECT_EQ(ct.DSPprogCode[0], 4) << order;
        EXPECT_EQ(ct.DSPprogCode[1], KOVA_FIRM_KERNEL6) << order;
        EXPECT_EQ(ct.DSPprogVer[1], 1411) << order;
        // Bare left board 3 empty, and it was not in the mask.
        EXPECT_EQ(ct.DSPprogCode[2], 0) << order << " not selected";
        EXPECT_EQ(ct.DSPprogCode[3], KOVA_FIRM_KERNEL6) << order;
        // Channel 3 is board 4.
        const TAnswer a = l.Channel(3, {CMD_KERNEL_GET_CH_INFOS});
        EXPECT_EQ(a.code, 0) << order;
        ASSERT_GT(a.words.size(), 8u);
        EXPECT_EQ(a.words[8], 1411u) << order;

        // One block holds the whole image: flags 3.
        const Bytes small = MakeImage(TImageKind::Zynq, KOVA_FIRM_KERNEL6, 1412, 4000);
        // 0x20 selects board 6.
        ASSERT_EQ(ZynqBlocks(small, ov, 0x20).size(), 1u);
        EXPECT_EQ(GetU16(ZynqBlocks(small, ov, 0x20)[0].data() + 12, ov), 3);
        EXPECT_EQ(SendZynq(l, ov, small, 0x20), RESP_OK) << order;
        ASSERT_TRUE(l.CtrlType(ct));
        EXPECT_EQ(ct.DSPprogVer[5], 1412) << order;
        // A DSP kernel sent to a ZYNQ board, and a ZYNQ kernel through the DSP path.
        EXPECT_EQ(SendZynq(l, ov, MakeImage(TImageKind::Dsp, 15, 1413, 6000), 0x80), RESP_OK);
        EXPECT_EQ(SendImage(l, b, small, 0x04, kSimTargetDsp), RESP_OK);
        ASSERT_TRUE(l.CtrlType(ct));
        EXPECT_EQ(ct.DSPprogCode[7], 4) << order;
        EXPECT_EQ(ct.DSPprogCode[2], 4) << order;

        // Blocks the board refuses.
        Bytes data(kSimZynqBlockBytes, 0);
        // The previous transfer ended with a last block, so a block without the first flag has
        // nothing to continue.
        EXPECT_EQ(Send(l, ZynqBlock(ov, 0, 0x02, 4328, data.data()), ov), RESP_ERROR)
            << order << " no first block";
        EXPECT_EQ(Send(l, ZynqBlock(ov, 1, 0, 4328, data.data()), ov), RESP_ERROR)
            << order << " no channel";
        // This opens a new transfer on board 2 with a bufsize of 4328.
        EXPECT_EQ(Send(l, ZynqBlock(ov, 1, 0x02, 4328, data.data()), ov), RESP_OK);
        EXPECT_EQ(Send(l, ZynqBlock(ov, 0, 0x06, 4328, data.data()), ov), RESP_ERROR)
            << order << " other channels than the first block's";
        // A bufsize of 4000 is refused where 4328 was accepted just above.
        EXPECT_EQ(Send(l, ZynqBlock(ov, 1, 0x02, 4000, data.data()), ov), RESP_ERROR)
            << order << " bufsize";
    }
}

// ---------------------------------------------------------------------------
// FPGA programming through the kernel
// ---------------------------------------------------------------------------

// The words of an FPGA image as the library makes them: a Xilinx text
// decoded, a Lattice file as it is, four bytes a word, first byte most
// significant, the last word padded with zeros.
Words FpgaWords(const Bytes &file, bool xilinx) {
    Bytes bytes;
    if (xilinx) {
        // Decoding stops before the last two bytes, the CR LF, and each pair of hex digits becomes
        // one byte. For example, a 4050-byte file gives 2024 bytes, which is 506 words.
        for (size_t i = 0; i + 2 < file.size(); i += 2)
            bytes.push_back(uint8_t(std::stoul(
                std::string(file.begin() + long(i), file.begin() + long(i) + 2), nullptr, 16)));
    } else {
        bytes = file;
    }
    // The word count is rounded up. For example, the 9001-byte Lattice file used below gives 2251
    // words, the last holding one byte in its top 8 bits.
    Words w((bytes.size() + 3) / 4, 0);
    // Byte i lands in word i / 4, shifted by 24 − 8 × (i % 4).
    for (size_t i = 0; i < bytes.size(); ++i) w[i / 4] |= uint32_t(bytes[i]) << (24 - 8 * (i % 4));
    return w;
}

// The memory loads of an image: 1012 words each.
std::vector<Words> MemoryLoads(const Words &w) {
    // Each command is the load code, the word offset, the count and then the words. For example,
    // 2251 words give three loads: offset 0 and count 1012, offset 1012 and count 1012, then
    // offset 2024 and count 227.
    std::vector<Words> out;
    for (size_t at = 0; at < w.size(); at += 1012) {
        const size_t n = std::min<size_t>(1012, w.size() - at);
        Words c = {CMD_KERNEL_MEMORY_LOAD, uint32_t(at), uint32_t(n)};
        c.insert(c.end(), w.begin() + long(at), w.begin() + long(at + n));
        out.push_back(c);
    }
    return out;
}

TEST(SimFirmwareFpga, ConfigureTimeFollowsTheTimeScale) {
    const Bytes xlx = MakeImage(TImageKind::Xilinx, 0, 0x02A6, 4050);
    const Words words = FpgaWords(xlx, true);
    ASSERT_EQ(words.size(), 506u) << "4048 digits: 2024 bytes, 506 words";
    // The kernel channel is driven directly with an injected clock, without sockets. A time scale
    // of 4 shortens the configure time by a factor of four.
    for (const double scale : {1.0, 4.0}) {
        // The slot already runs kernel 524 and holds FPGA version 0x0203 on a board of version 12.
        TSimSlot slot;
        slot.progCode = KOVA_FIRM_KERNEL;
        slot.progVersion = 524;
        slot.fpgaLoaded = true;
        slot.fpgaVersion = 0x0203;
        slot.channel.boardVersion = 12;
        TSimRunSettings run;
        run.timeScale = scale;
        TSimKernelChannel k(slot, 1, KOVA_DEV_ORCA3, run);
        double now = 100;
        // The clock returns `now`, so the test moves time forward just by assigning to it.
        k.SetClock([&] { return now; });
        // The version answer is the version followed by a busy flag.
        EXPECT_EQ(Call(k, {CMD_KERNEL_GET_XILINX_VERSION}).words, (Words{0x0203, 0}));
        const std::vector<Words> loads = MemoryLoads(words);
        ASSERT_EQ(loads.size(), 1u);
        EXPECT_EQ(Call(k, loads[0]).code, 0);
        // The configure command answers 1 when it starts.
        EXPECT_EQ(Call(k, {CMD_KERNEL_XILINX_LOAD}).words, Words{1});
        // At 0.9 of the configure time the FPGA is still busy and answers {0, 1}. At exactly
        // `ends` it holds the new version.
        const double ends = kSimFpgaConfigureSeconds / scale;
        now = 100 + 0.9 * ends;
        EXPECT_EQ(Call(k, {CMD_KERNEL_GET_XILINX_VERSION}).words, (Words{0, 1}))
            << "configuring: nothing held";
        now = 100 + ends;
        EXPECT_EQ(Call(k, {CMD_KERNEL_GET_XILINX_VERSION}).words, (Words{0x02A6, 0})) << scale;
        const TAnswer d = Call(k, {CMD_KERNEL_GET_CH_INFOS});
        ASSERT_GT(d.words.size(), 9u);
        EXPECT_EQ(d.words[9], 0x02A6u) << "the descriptor follows the FPGA";
    }
}

TEST(SimFirmwareFpga, MemoryLoadConfigureAndReadBackOverTheLink) {
    // ORCA3: boards 12 (Xilinx) on slots 1..4, board 23 (Lattice) on slot 5.
    TInstrument inst("orca3", Addr(73), {}, [](TSimBoard &b) {
        // The board also runs with a time scale of 1000.
        b.run.timeScale = 1000;  // configured within a millisecond
        // Slot index 4, which is board 5, is given board version 23.
        b.slots[4].channel.boardVersion = 23;
    });
    ASSERT_EQ(inst.error, "");
    const TSimBoard &b = inst.board;
    const bool ov = b.LittleEndian();
    TSimLinkClient l(b);
    ASSERT_TRUE(l.Ok());

    // 5000 words: offsets 0, 1012, 2024, 3036 and 4048, the last with 952.
    const Bytes xlx = MakeImage(TImageKind::Xilinx, 0, 0x02A7, 2 * 4 * 5000 + 2);
    const std::vector<Words> loads = MemoryLoads(FpgaWords(xlx, true));
    ASSERT_EQ(loads.size(), 5u);
    EXPECT_EQ(loads[4][1], 4048u);
    EXPECT_EQ(loads[4][2], 952u);
    // Channels 0 and 1 are Xilinx boards 1 and 2. Group sends each command to both and returns one
    // result per channel.
    const std::vector<uint32_t> xilinxBoards = {0, 1};
    TDllMsgGroup g{};
    for (const Words &m : loads) {
        ASSERT_TRUE(l.Group(xilinxBoards, m, g));
        EXPECT_EQ(g.MsgParam[0].ErrorCode, 0);
        EXPECT_EQ(g.MsgParam[1].ErrorCode, 0);
    }
    ASSERT_TRUE(l.Group(xilinxBoards, {CMD_KERNEL_XILINX_LOAD}, g));
    // Data carries one configure answer per channel, 1 each.
    EXPECT_EQ(g.DataLength, 2);
    EXPECT_EQ(g.Data[0], 1u);
    EXPECT_EQ(g.Data[1], 1u);
    auto configured = [&](uint32_t ch0) {
        // Polls the version, with the channel as argument, up to 500 times at 10 ms intervals
        // until the busy word is 0. It returns 0xFFFFFFFF if the FPGA never settles.
        for (int i = 0; i < 500; ++i) {
            const TAnswer a = l.Channel(ch0, {CMD_KERNEL_GET_XILINX_VERSION, ch0});
            if (a.words.size() == 2 && a.words[1] == 0) return a.words[0];
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return 0xFFFFFFFFu;
    };
    EXPECT_EQ(configured(0), 0x02A7u);
    EXPECT_EQ(configured(1), 0x02A7u);
    // The board's records and the FPGA version register say the same.
    TCtrlType ct{};
    ASSERT_TRUE(l.CtrlType(ct));
    EXPECT_EQ(ct.XilinxLoaded[0], 1);
    EXPECT_EQ(ct.XilinxVersion[0], 0x02A7);
    // Board 3 keeps the FPGA version its preset gives it.
    EXPECT_EQ(ct.XilinxVersion[2], 0x0203) << "board 3 was not programmed";
    auto reg = [&](uint16_t ch) {
        uint8_t payload[4];
        // Builds a CMDE_READ_VME request for channel ch with argument 4 and returns the decoded
        // value.
        MakeReadVmePayload(ch, 4, payload);
        uint8_t buf[64];
        const size_t n = EncodeRcvtMsg(CMDE_READ_VME, payload, 4, ov, buf, sizeof buf);
        const Bytes ans = l.Exchange(Bytes(buf, buf + n));
        TVMERead r{};
        EXPECT_TRUE(DecodeVMERead(ans.data(), ans.size(), ov, r));
        return r.val;
    };
    EXPECT_EQ(reg(1), 0x02A7);

    // The Lattice board: the file as it is, the size in the configure command.
    const Bytes bit = MakeImage(TImageKind::Lattice, 0, 0x02A5, 9001);
    // The Lattice file is not decoded: its 9001 bytes are sent as 2251 words, and the configure
    // command carries the byte count.
    for (const Words &m : MemoryLoads(FpgaWords(bit, false))) EXPECT_EQ(l.Channel(4, m).code, 0);
    const TAnswer lat = l.Channel(4, {CMD_KERNEL_LATTICE_LOAD, uint32_t(bit.size())});
    EXPECT_EQ(lat.words, Words{1});
    EXPECT_EQ(configured(4), 0x02A5u);

    // What the FPGA refuses: the configuration ends empty (version 0, flag 1).
    Bytes damaged = xlx;
    // One hex digit is swapped between '0' and '1', so the text stays valid hexadecimal but its
    // content changes.
    damaged[3000] = damaged[3000] == '0' ? '1' : '0';
    const struct {
        const char *what;
        uint32_t ch0;
        Bytes file;
        bool xilinxFile;
        Words configure;
    } refusals[] = {
        {"a Xilinx image with the Lattice command",
         4,
         xlx,
         true,
         {CMD_KERNEL_LATTICE_LOAD, uint32_t((xlx.size() - 2) / 2)}},
        {"a Xilinx image on the Lattice board", 4, xlx, true, {CMD_KERNEL_XILINX_LOAD}},
        {"a Lattice image on a Xilinx board",
         2,
         bit,
         false,
         {CMD_KERNEL_LATTICE_LOAD, uint32_t(bit.size())}},
        {"a Lattice size beyond what was loaded",
         4,
         bit,
         false,
         {CMD_KERNEL_LATTICE_LOAD, uint32_t(bit.size() + 8)}},
        {"a damaged Xilinx image", 3, damaged, true, {CMD_KERNEL_XILINX_LOAD}},
    };
    // Each refusal first loads its words, which are all acknowledged, then configures. The
    // configure command answers 0, and the FPGA ends empty and still flagged.
    for (const auto &r : refusals) {
        for (const Words &m : MemoryLoads(FpgaWords(r.file, r.xilinxFile)))
            EXPECT_EQ(l.Channel(r.ch0, m).code, 0) << r.what;
        EXPECT_EQ(l.Channel(r.ch0, r.configure).words, Words{0}) << r.what;
        EXPECT_EQ(l.Channel(r.ch0, {CMD_KERNEL_GET_XILINX_VERSION}).words, (Words{0, 1})) << r.what;
    }
    ASSERT_TRUE(l.CtrlType(ct));
    // The damaged image was the last one sent to board 4, whose index is 3. It left the records
    // and the register at 0.
    EXPECT_EQ(ct.XilinxLoaded[3], 0);
    EXPECT_EQ(ct.XilinxVersion[3], 0);
    EXPECT_EQ(reg(3), 0);
    // Memory loads the kernel refuses.
    const Words bad[] = {
        {CMD_KERNEL_MEMORY_LOAD, 0, 0},
        {CMD_KERNEL_MEMORY_LOAD, 0, 1013},
        {CMD_KERNEL_MEMORY_LOAD, 0, 5, 1, 2},
        {CMD_KERNEL_MEMORY_LOAD, 262144, 1, 7},
    };
    for (const Words &m : bad) EXPECT_EQ(l.Channel(0, m).code, ERR_GEN_INVALIDPARAMETERS);
}

TEST(SimFirmwareFpga, Orca4RegisterKeepsTheBoardTypeOfAnOrca4Image) {
    // The time scale of 1000 lets the configure finish in the few milliseconds the loop below
    // waits.
    TInstrument inst("orca4", Addr(74), {}, [](TSimBoard &b) { b.run.timeScale = 1000; });
    ASSERT_EQ(inst.error, "");
    TSimLinkClient l(inst.board);
    ASSERT_TRUE(l.Ok());
    const bool ov = inst.board.LittleEndian();
    const Bytes xlx = MakeImage(TImageKind::Xilinx, 0, 0xA9AA, 4050);
    for (const Words &m : MemoryLoads(FpgaWords(xlx, true))) EXPECT_EQ(l.Channel(0, m).code, 0);
    EXPECT_EQ(l.Channel(0, {CMD_KERNEL_XILINX_LOAD}).words, Words{1});
    uint16_t val = 0;
    // Reads register 4 of channel 0 every 5 ms, up to 500 times, until it shows the image's
    // version 0xA9AA.
    for (int i = 0; i < 500 && val != 0xA9AA; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        uint8_t payload[4], buf[64];
        MakeReadVmePayload(0, 4, payload);
        const size_t n = EncodeRcvtMsg(CMDE_READ_VME, payload, 4, ov, buf, sizeof buf);
        const Bytes ans = l.Exchange(Bytes(buf, buf + n));
        TVMERead r{};
        ASSERT_TRUE(DecodeVMERead(ans.data(), ans.size(), ov, r));
        val = r.val;
    }
    EXPECT_EQ(val, 0xA9AA) << "was 0xA910: still a PREMIUM board";
}

// ---------------------------------------------------------------------------
// Flash images: the board restarts
// ---------------------------------------------------------------------------

// A connection on one link; -1 when refused.
int Connect(const std::string &addr, int link) {
    // Link numbers start at 1, and the port is kSimPorts[link − 1].
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kSimPorts[link - 1]);
    inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool ClosedByPeer(int fd) {
    pollfd p{fd, POLLIN, 0};
    // Waits up to 5 s for the socket to become readable. It is true only when recv then returns 0,
    // an orderly close; a timeout, data or an error gives false.
    if (poll(&p, 1, 5000) <= 0) return false;
    uint8_t b;
    return recv(fd, &b, 1, 0) == 0;
}

TEST(SimFirmwareFlash, RestartsRefusesConnectionsAndComesBackWithTheNewVersion) {
    const struct {
        const char *what;
        const char *preset;
        bool elf;
        uint16_t version;
    } cases[] = {
        {"little-endian board, ELF", "orca3", true, 981},
        {"big-endian board of 8.xx, OS-9 module", "bigendian-old", false, 871},
    };
    int n = 75;
    for (const auto &c : cases) {
        // A 1500 ms restart leaves time to watch the links close and to find the board down.
        // Addresses 75 and 76 are used.
        TInstrument inst(c.preset, Addr(n++), {}, [](TSimBoard &b) { b.restartMs = 1500; });
        ASSERT_EQ(inst.error, "") << c.what;
        const TSimBoard &b = inst.board;
        TSimLinkClient l(b);
        ASSERT_TRUE(l.Ok());
        // A second connection, on link 2, shows that the restart closes every link, not only the
        // one that carried the image.
        const int link2 = Connect(b.address, 2);
        ASSERT_GE(link2, 0);
        const Bytes img = MakeImage(TImageKind::Flash, 0, c.version, 20000, c.elf);
        // The image for the other kind of board is refused; nothing restarts.
        const Bytes other = MakeImage(TImageKind::Flash, 0, 999, 20000, !c.elf);
        EXPECT_EQ(SendImage(l, b, other, 0b1, kSimTargetFlash), RESP_ERROR) << c.what;
        EXPECT_EQ(inst.Stats().restarts, 0u);

        EXPECT_EQ(SendImage(l, b, img, 0b1111, kSimTargetFlash), RESP_OK) << c.what;
        EXPECT_TRUE(l.Closed()) << c.what << ": link 1 closes after the acknowledgement";
        EXPECT_TRUE(ClosedByPeer(link2)) << c.what << ": every link closes";
        close(link2);
        ASSERT_TRUE(WaitFor(inst, [](const TSimStats &s) { return s.restarts == 1; }));
        // While it restarts nothing listens: a connection is taken only once it is back.
        const int early = Connect(b.address, 1);
        if (early >= 0) {
            EXPECT_FALSE(inst.Stats().down) << c.what << ": connected while down";
            close(early);
        }
        ASSERT_TRUE(WaitFor(inst, [](const TSimStats &s) { return !s.down; })) << c.what;
        // The new client is given the version the board now runs.
        TSimBoard after = b;
        after.rcvtVersion = c.version;
        TSimLinkClient back(after);
        ASSERT_TRUE(back.Ok()) << c.what;
        TCtrlType ct{};
        ASSERT_TRUE(back.CtrlType(ct)) << c.what;
        EXPECT_EQ(ct.rcvt_version, c.version) << c.what;
        EXPECT_EQ(ct.rcvt_date.yyyy, 2024) << c.what;
        // The slots were not cleared by Bare, so board 1 keeps its preset kernel across the
        // restart.
        EXPECT_EQ(ct.DSPprogCode[0], KOVA_FIRM_KERNEL) << c.what << ": the channels run on";
    }
}

TEST(SimFirmwareFlash, NeverBackKeepsItDownUntilTheSettingIsCleared) {
    TSimBoard conf = *SimPreset("orca3");
    ASSERT_EQ(SimApplyJson(conf, R"({"restartMs": 50, "faults": {"neverBack": true}})"), "");
    EXPECT_TRUE(conf.faults.neverBack);
    EXPECT_EQ(conf.restartMs, 50u);
    // 3600001 ms is one millisecond over an hour and is refused.
    EXPECT_NE(SimApplyJson(conf, R"({"restartMs": 3600001})"), "");

    // Only the parsed faults are taken from conf; the restart time is set again in the customiser.
    TInstrument inst("orca3", Addr(77), conf.faults, [](TSimBoard &b) { b.restartMs = 50; });
    ASSERT_EQ(inst.error, "");
    TSimLinkClient l(inst.board);
    ASSERT_TRUE(l.Ok());
    EXPECT_EQ(SendImage(l, inst.board, MakeImage(TImageKind::Flash, 0, 982, 9000, true), 1,
                        kSimTargetFlash),
              RESP_OK);
    ASSERT_TRUE(WaitFor(inst, [](const TSimStats &s) { return s.restarts == 1; }));
    // Ten times its restart time later it is still down.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(inst.Stats().down);
    // Links 1 to 3 all refuse connections while the board is down.
    for (int link = 1; link <= 3; ++link) EXPECT_EQ(Connect(inst.board.address, link), -1) << link;
    // Cleared: it comes back at once (its restart time is long past).
    inst.Server().SetFaults(0, {});
    ASSERT_TRUE(WaitFor(inst, [](const TSimStats &s) { return !s.down; }));
    TSimBoard after = inst.board;
    after.rcvtVersion = 982;
    TSimLinkClient back(after);
    ASSERT_TRUE(back.Ok());
    TCtrlType ct{};
    ASSERT_TRUE(back.CtrlType(ct));
    EXPECT_EQ(ct.rcvt_version, 982);
}

// ---------------------------------------------------------------------------
// Channels that run nothing
// ---------------------------------------------------------------------------

TEST(SimFirmwareNone, JsonSettingAndSlotsGivenAfterIt) {
    TSimConfig cfg;
    // "firmware": "none" empties every slot. The slots list that follows is applied after it, so
    // slot 2 (index 1) gets code 5 and a ZYNQ flag.
    ASSERT_EQ(SimBuildConfig(R"({"board": {"firmware": "none",
                                   "slots": [{"slot": 2, "progCode": 5, "progVersion": 524,
                                              "zynq": true}]}})",
                             "orca4", {Addr(78)}, cfg),
              "");
    const TSimBoard &b = cfg.boards[0];
    EXPECT_EQ(b.slots[0].progCode, 0);
    EXPECT_EQ(b.slots[0].progVersion, 0);
    EXPECT_FALSE(b.slots[0].fpgaLoaded);
    EXPECT_EQ(b.slots[0].fpgaVersion, 0);
    EXPECT_EQ(b.slots[1].progCode, 5);
    EXPECT_TRUE(b.slots[1].zynq);
    EXPECT_EQ(b.registers.at({0, 4}), 0xA910) << "the board type stays readable";
    // Refused settings: an unknown firmware value, a number where a word is expected, and a zynq
    // flag given as 1 instead of true.
    for (const char *bad : {R"({"board": {"firmware": "all"}})", R"({"board": {"firmware": 0}})",
                            R"({"board": {"slots": [{"zynq": 1}]}})"})
        EXPECT_NE(SimBuildConfig(bad, "orca4", {Addr(78)}, cfg), "") << bad;
}

#ifdef FERROX_SIM_PROGRAM
TEST(SimFirmwareNone, ProgramStartsWithChannelsThatRunNothing) {
    ferrox::testing::ChildProcess sim;
    // The emulator runs as a child process and prints "ready" once it listens. The test then
    // builds its own board description from the same preset and address in order to connect.
    ASSERT_TRUE(sim.Start(FERROX_SIM_PROGRAM,
                          {"--address", Addr(79), "--preset", "orca4", "--firmware", "none"}));
    ASSERT_EQ(sim.ReadLine(10000), "ready");
    TSimBoard b = *SimPreset("orca4");
    b.address = Addr(79);
    TSimLinkClient l(b);
    ASSERT_TRUE(l.Ok());
    TCtrlType ct{};
    ASSERT_TRUE(l.CtrlType(ct));
    // All eight orca4 boards are plugged in, but none runs a program or holds an FPGA.
    for (int i = 0; i < 8; ++i) {
        EXPECT_TRUE(ct.plugged[i]) << i;
        EXPECT_EQ(ct.DSPprogCode[i], 0) << i;
        EXPECT_EQ(ct.XilinxLoaded[i], 0) << i;
    }
    EXPECT_EQ(l.Channel(0, {CMD_KERNEL_GET_CH_INFOS}).code, ERR_FIRM_FIRMWARENOTLOADED);
    sim.Signal(SIGTERM);
    // SIGTERM ends the program with status 0.
    EXPECT_EQ(sim.Wait(), 0);

    ferrox::testing::ChildProcess wrong;
    ASSERT_TRUE(
        wrong.Start(FERROX_SIM_PROGRAM, {"--address", Addr(79), "--firmware", "some"}, true));
    // An unknown --firmware value makes the program exit with status 2.
    EXPECT_EQ(wrong.Wait(), 2);
}
#endif

// ---------------------------------------------------------------------------
// The ferrox-fw tool
// ---------------------------------------------------------------------------

#ifdef FERROX_FW_TOOL
struct TRun {
    // The status stays −1 when the tool cannot be started.
    int status = -1;
    std::string output;  // standard output and error
};

TRun RunTool(const std::vector<std::string> &args) {
    ferrox::testing::ChildProcess child;
    TRun r;
    // Lines are read with a 30 s timeout each; the first empty line ends the reading, and then the
    // exit status is collected.
    if (!child.Start(FERROX_FW_TOOL, args, true)) return r;
    for (;;) {
        const std::string line = child.ReadLine(30000);
        if (line.empty()) break;  // the tool writes no empty line: it ended
        r.output += line + "\n";
    }
    r.status = child.Wait();
    return r;
}

using TTempDir = ferrox::testing::TTempDir;

void WriteFile(const std::string &path, const Bytes &b) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
}

Bytes ReadFile(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

TEST(FirmwareTool, ShowsEveryDefaultImageBesideTheLibrary) {
    // The default images lie in lib/ under FERROX_BINARY_DIR.
    const std::string lib = std::string(FERROX_BINARY_DIR) + "/lib/";
    const struct {
        const char *file;
        const char *kind;
        const char *version;
    } defaults[] = {
        {"kernel.bin", "dsp", "version:  525 "},
        {"kernel4.bin", "dsp", "version:  1410 "},
        {"kernel5.bin", "zynq", "version:  1410 "},
        {"kernelK.bin", "dsp", "version:  1410 "},
        {"kernelN.bin", "dsp", "version:  532 "},
        {"Orca_iv_0395_aa.xlx", "xilinx", "version:  0xA9AA"},
        {"Orca_iv_0395_91.xlx", "xilinx", "version:  0x0091"},
        {"N_0395_b1.xlx", "xilinx", "version:  0x00B1"},
        {"Orca_ii_0437_a6.xlx", "xilinx", "version:  0x02A6"},
        {"Orca_ii_0437_a4.bit", "lattice", "version:  0x02A4"},
        {"rcvt_le.flash", "flash", "version:  980 (9.80)"},
        {"rcvt_be.flash", "flash", "version:  880 (8.80)"},
    };
    // Each version text ends with a space, so that a longer number starting with the same digits
    // does not match.
    for (const auto &d : defaults) {
        const TRun r = RunTool({"show", lib + d.file});
        ASSERT_EQ(r.status, 0) << d.file << "\n" << r.output;
        EXPECT_NE(r.output.find(std::string("kind:     ") + d.kind), std::string::npos)
            << d.file << "\n"
            << r.output;
        EXPECT_NE(r.output.find(d.version), std::string::npos) << d.file << "\n" << r.output;
        // What the library's file checks look at.
        const Bytes f = ReadFile(lib + d.file);
        ASSERT_GE(f.size(), 14u);
        // The first 14 bytes: "ffffffffaa9955" is the start shared by the Xilinx and Lattice heads
        // of the first test.
        const std::string head(f.begin(), f.begin() + 14);
        if (std::string(d.kind) == "dsp") {
            // A DSP file starts with bytes 1, 0, 0, 0 and has zeros at 8 to 11, as in the DSP head
            // of the first test.
            EXPECT_TRUE(f[0] == 1 && f[1] == 0 && f[2] == 0 && f[3] == 0) << d.file;
            EXPECT_TRUE(f[8] == 0 && f[9] == 0 && f[10] == 0 && f[11] == 0) << d.file;
        } else if (std::string(d.kind) == "xilinx" || std::string(d.kind) == "lattice") {
            EXPECT_EQ(head, "ffffffffaa9955") << d.file;
        }
        if (std::string(d.kind) == "xilinx") {
            EXPECT_EQ(f.size() % 2, 0u) << d.file;
            EXPECT_EQ(f[f.size() - 2], '\r');
            EXPECT_EQ(f[f.size() - 1], '\n');
        }
        if (std::string(d.file) == "rcvt_le.flash") {
            EXPECT_TRUE(f[0] == 0x7F && f[1] == 'E' && f[2] == 'L' && f[3] == 'F');
        }
        if (std::string(d.file) == "rcvt_be.flash") {
            EXPECT_TRUE(f[0] == 0x4A && f[1] == 0xFC);
        }
        // Every default image must be at least 32 KiB.
        EXPECT_GE(f.size(), 32u * 1024) << d.file << ": a plausible size";
    }
}

TEST(FirmwareTool, MakesWhatItIsAskedAndNamesWhatIsWrong) {
    TTempDir dir;
    ASSERT_FALSE(dir.path.empty());
    // make, then show, then the emulator's reader agree.
    const std::string k = dir.File("mykernel.bin");
    // --version 0x20F is hexadecimal and is shown as 527. The name shown comes from the output
    // file's stem.
    TRun r = RunTool({"make", "--kind", "dsp", "--code", "5", "--version", "0x20F", "--date",
                      "2023-11-30", "--size", "40000", "-o", k});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(ReadFile(k).size(), 40000u);
    r = RunTool({"show", k});
    ASSERT_EQ(r.status, 0) << r.output;
    for (const char *line : {"name:     mykernel", "program:  5 (kernel)", "version:  527 ",
                             "date:     2023-11-30", "size:     40000 bytes"})
        EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;

    const Bytes good = ReadFile(k);
    // short.bin is the first 20000 of the 40000 bytes.
    WriteFile(dir.File("short.bin"), Bytes(good.begin(), good.begin() + 20000));
    WriteFile(dir.File("foreign.bin"), Bytes(3000, 0x41));
    WriteFile(dir.File("empty.bin"), Bytes());
    const struct {
        std::vector<std::string> args;
        int status;
        const char *message;
    } cases[] = {
        {{"show", dir.File("short.bin")}, 1, "truncated"},
        {{"show", dir.File("foreign.bin")}, 1, "not one of our images"},
        {{"show", dir.File("empty.bin")}, 1, "not one of our images"},
        {{"show", dir.File("missing.bin")}, 1, "cannot open"},
        {{"make", "--kind", "dsp", "--version", "1", "-o", dir.File("k.BIN")}, 1, "extension"},
        {{"make", "--kind", "xilinx", "--version", "1", "--size", "4051", "-o", dir.File("f.xlx")},
         1,
         "even size"},
        {{"make", "--kind", "flash", "--version", "70000", "-o", dir.File("f.flash")},
         2,
         "--version"},
        {{"make", "--kind", "lattice", "--version", "1", "--size", "10", "-o", dir.File("f.bit")},
         1,
         "at least"},
        {{"make", "--kind", "rom", "--version", "1", "-o", dir.File("f.bin")}, 2, ""},
        {{"show"}, 2, ""},
    };
    for (const auto &c : cases) {
        const TRun run = RunTool(c.args);
        // The last argument labels the failing case.
        EXPECT_EQ(run.status, c.status) << c.args.back() << "\n" << run.output;
        // An empty fragment is found in any output, so for those cases only the status is checked.
        EXPECT_NE(run.output.find(c.message), std::string::npos) << c.args.back() << "\n"
                                                                 << run.output;
    }
}
#endif

}  // namespace
}  // namespace ferrox::sim
