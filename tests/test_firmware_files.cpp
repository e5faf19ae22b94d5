// Firmware loading, the pure parts: default file names per family and the
// target rule, the image validators, the transfer messages byte for byte in
// both byte orders, block sizes, the image checksum, FPGA images and their
// memory-load commands.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Env.h"
#include "Global.h"
#include "UDeviceBinFilesName.h"
#include "UDeviceTargetValidator.h"
#include "UKernelCom.h"
#include "UKernelFPGA.h"
#include "UMessageBuffer.h"
#include "test_support.h"

using namespace ferrox;

namespace {

using Bytes = std::vector<uint8_t>;

// The library directory as the family objects see it, for one test.
class ScopedDirectory {
public:
    // Saves the current library directory and installs d exactly as given, with no slash added,
    // because the expected default names below are the directory string followed directly by the
    // file name.
    explicit ScopedDirectory(const std::string &d) : FOld(LocalInfos.Directory) {
        LocalInfos.Directory = d;
    }
    // Restores the saved directory even when an assertion ends the test early, so later tests see
    // the original value.
    ~ScopedDirectory() { LocalInfos.Directory = FOld; }

private:
    std::string FOld;
};

using TempDir = ferrox::testing::TTempDir;

// The 8-byte prefix that starts every message the builders produce; expected messages are built as
// Cat of this prefix and a body.
Bytes Id() { return {'O', 'R', 'C', ' ', 'C', 'm', 'd', 'e'}; }
// Joins the parts in the order given, giving one byte vector that can be compared whole with a
// builder's output.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// Copies n bytes from a builder's buffer, so that output can be compared with EXPECT_EQ against an
// expected vector.
Bytes Of(const uint8_t *p, int n) { return Bytes(p, p + n); }

// Each row gives a device code, a target, and the kernel and FPGA names expected. Target 5 on
// codes 12 and 16 gives the kernel5 image and an empty FPGA name. Target 3 on code 12 leaves both
// strings as they came in. Codes 5, 99 and 255 all get the kernel.bin and Orca_ii pair, whatever
// the target.
TEST(FirmwareFiles, DefaultNamesFollowTheFamilyAndOnlyOrca4LooksAtTheTarget) {
    ScopedDirectory dir("/opt/ferrox/");
    const struct {
        int32_t device;
        int8_t target;
        const char *bin, *fpga;
    } cases[] = {
        {12, 0, "/opt/ferrox/kernel4.bin", "/opt/ferrox/Orca_iv_0395_aa.xlx"},
        {12, 5, "/opt/ferrox/kernel5.bin", ""},
        {32, 0, "/opt/ferrox/kernel4.bin", "/opt/ferrox/Orca_iv_0395_aa.xlx"},
        {16, 5, "/opt/ferrox/kernel5.bin", ""},
        {12, 3, "old.bin", "old.xlx"},  // a target the family does not know
        {24, 0, "/opt/ferrox/kernelK.bin", "/opt/ferrox/Orca_iv_0395_91.xlx"},
        {24, 5, "/opt/ferrox/kernelK.bin", "/opt/ferrox/Orca_iv_0395_91.xlx"},
        {26, 5, "/opt/ferrox/kernelN.bin", "/opt/ferrox/N_0395_b1.xlx"},
        {5, 0, "/opt/ferrox/kernel.bin", "/opt/ferrox/Orca_ii_0437_a6.xlx"},
        {5, 5, "/opt/ferrox/kernel.bin", "/opt/ferrox/Orca_ii_0437_a6.xlx"},
        {99, 0, "/opt/ferrox/kernel.bin", "/opt/ferrox/Orca_ii_0437_a6.xlx"},
        {255, 0, "/opt/ferrox/kernel.bin", "/opt/ferrox/Orca_ii_0437_a6.xlx"},
    };
    // Both strings start as old.bin and old.xlx, so a row that expects them unchanged proves the
    // call wrote nothing.
    for (const auto &c : cases) {
        std::string bin = "old.bin", fpga = "old.xlx";
        TDeviceBinFileFactory::GetDeviceBinFiles(c.device)->DefaultBinFilesName(bin, fpga,
                                                                                c.target);
        EXPECT_EQ(bin, c.bin) << c.device << "/" << int(c.target);
        EXPECT_EQ(fpga, c.fpga) << c.device << "/" << int(c.target);
    }
    // Only the ORCA4 family tells targets from names.
    auto f = TDeviceBinFileFactory::GetDeviceBinFiles(12);
    // The dynamic_cast succeeds only for the object returned for code 12, so only that family
    // answers target questions; code 5's object gives nullptr.
    EXPECT_NE(dynamic_cast<IDeviceTarget *>(f.get()), nullptr);
    EXPECT_EQ(dynamic_cast<IDeviceTarget *>(TDeviceBinFileFactory::GetDeviceBinFiles(5).get()),
              nullptr);
}

// The rows pin the rule: folders are dropped (a dot in /dir.v5 does not count), case is ignored,
// and only the last extension is removed. That is why kernel4.bin.old stays kernel4.bin and is
// OTHER. The whole base name must match, so kernel45 and tnkernel4 are OTHER.
TEST(FirmwareFiles, TargetRuleIgnoresFolderExtensionAndLetterCase) {
    const struct {
        const char *name;
        uint8_t target;
    } cases[] = {
        {"kernel5.bin", ZYNQ_TARGET},
        {"/a/b/KeRnEl5.BIN", ZYNQ_TARGET},
        {"KERNEL5", ZYNQ_TARGET},
        {"kernel4.bin", DSP_TARGET},
        {"/some/where/ecal4.txt", DSP_TARGET},
        {"interpr4.bin", DSP_TARGET},
        {"Interpr5.bin", ZYNQ_TARGET},
        {"ecal5", ZYNQ_TARGET},
        {"kernel.bin", OTHER_TARGET},
        {"", OTHER_TARGET},
        {"kernel4.bin.old", OTHER_TARGET},
        {"kernel45.bin", OTHER_TARGET},
        {"/dir.v5/kernel4", DSP_TARGET},
        {"tnkernel4.bin", OTHER_TARGET},
    };
    for (const auto &c : cases) EXPECT_EQ(DeviceTargetCode(c.name), c.target) << c.name;
}

// Rows give the default kernel and FPGA names, the caller's kernel and FPGA names, and the
// expected results. An empty caller name keeps the default. A bare name gets the library directory
// in front. An absolute path, or a relative one with a folder such as sub/kernel5.bin, is kept as
// written.
TEST(FirmwareFiles, CallerNamesReplaceDefaultsAndBareNamesGoToTheLibraryDirectory) {
    ScopedDirectory dir("/opt/ferrox/");
    const struct {
        const char *defBin, *defFpga, *dsp, *xlx, *bin, *fpga;
    } cases[] = {
        {"/opt/ferrox/kernel4.bin", "/opt/ferrox/Orca_iv_0395_aa.xlx", "", "",
         "/opt/ferrox/kernel4.bin", "/opt/ferrox/Orca_iv_0395_aa.xlx"},
        {"/opt/ferrox/kernel4.bin", "/opt/ferrox/x.xlx", "kernel4.bin", "mine.xlx",
         "/opt/ferrox/kernel4.bin", "/opt/ferrox/mine.xlx"},
        {"/opt/ferrox/kernel4.bin", "/opt/ferrox/x.xlx", "/home/lab/k/kernel4.bin",
         "/home/lab/f.xlx", "/home/lab/k/kernel4.bin", "/home/lab/f.xlx"},
        // No FPGA image for the ZYNQ target, whatever the caller says.
        {"/opt/ferrox/kernel5.bin", "", "", "/home/lab/f.xlx", "/opt/ferrox/kernel5.bin", ""},
        {"/opt/ferrox/kernel5.bin", "", "sub/kernel5.bin", "", "sub/kernel5.bin", ""},
    };
    for (const auto &c : cases) {
        // Both strings are in and out parameters: they start as the defaults and AddPathDirectory
        // overwrites them in place.
        std::string bin = c.defBin, fpga = c.defFpga;
        AddPathDirectory(bin, fpga, c.dsp, c.xlx);
        EXPECT_EQ(bin, c.bin) << c.dsp;
        EXPECT_EQ(fpga, c.fpga) << c.xlx;
    }
}

// Bytes 0-3 and 8-11 of dsp are set to the values the DSP check wants; the rest stay 0xEE. dspBad
// breaks byte 0 in the little-endian check, and dspBad2 breaks byte 10 in the big-endian one.
TEST(FirmwareFiles, ValidatorsCheckExtensionExactlyAndTheSignature) {
    Bytes dsp(14, 0xEE);
    dsp[0] = 1, dsp[1] = dsp[2] = dsp[3] = 0, dsp[8] = dsp[9] = dsp[10] = dsp[11] = 0;
    Bytes dspBad = dsp;
    dspBad[0] = 2;
    Bytes dspBad2 = dsp;
    dspBad2[10] = 1;
    // The first 14 bytes of the library's reference Xilinx header, which the Xilinx and Lattice
    // checks compare against.
    const Bytes xil(refBufXilinx, refBufXilinx + 14);
    Bytes xilBad = xil;
    xilBad[13] = '6';
    // Per the VM62 rows, a little-endian board wants the ELF head and a big-endian one the os9
    // head; each is refused on the other byte order.
    Bytes elf(14, 0), os9(14, 0);
    elf[0] = 0x7F, elf[1] = 'E', elf[2] = 'L', elf[3] = 'F';
    os9[0] = 0x4A, os9[1] = 0xFC;
    // Extensions are compared exactly: .BIN and .FLASH fail, and /x.bin/kernel fails because only
    // the final name counts. Xilinx takes .txt and .xlx but not .bit, and Lattice takes only .bit.
    // ZYNQ accepts any signature, even dspBad.
    const struct {
        uint8_t target;
        bool ov;
        const char *name;
        Bytes head;
        bool extBad, sigBad;
    } cases[] = {
        {DSP_TARGET, true, "/x/kernel.bin", dsp, false, false},
        {DSP_TARGET, true, "kernel.BIN", dsp, true, false},
        {DSP_TARGET, true, "kernel", dsp, true, false},
        {DSP_TARGET, true, "/x.bin/kernel", dsp, true, false},
        {DSP_TARGET, true, "kernel.bin", dspBad, false, true},
        {DSP_TARGET, false, "kernel.bin", dspBad2, false, true},
        {XILINX_TARGET, true, "f.txt", xil, false, false},
        {XILINX_TARGET, true, "f.xlx", xil, false, false},
        {XILINX_TARGET, true, "f.bit", xil, true, false},
        {XILINX_TARGET, true, "f.xlx", xilBad, false, true},
        {LATTICE_TARGET, true, "f.bit", xil, false, false},
        {LATTICE_TARGET, true, "f.xlx", xil, true, false},
        {LATTICE_TARGET, true, "f.bit", dsp, false, true},
        {VM62_TARGET, false, "b.flash", os9, false, false},
        {VM62_TARGET, true, "b.flash", os9, false, true},
        {VM62_TARGET, true, "b.flash", elf, false, false},
        {VM62_TARGET, false, "b.flash", elf, false, true},
        {VM62_TARGET, true, "b.FLASH", elf, true, false},
        {ZYNQ_TARGET, true, "kernel5.bin", dspBad, false, false},
        {ZYNQ_TARGET, true, "kernel5.txt", dsp, true, false},
    };
    for (const auto &c : cases) {
        // Each row gets a fresh validator from the factory for its target and byte order.
        auto v = TTargetValidatorFactory::GetTargetValidator(c.target, c.ov);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->NotValidateExtension(c.name), c.extBad) << int(c.target) << " " << c.name;
        EXPECT_EQ(v->NotCompareMemory(c.head.data()), c.sigBad) << int(c.target) << " " << c.name;
    }
    // OTHER_TARGET and the unknown code 9 get no validator, so callers must handle nullptr.
    EXPECT_EQ(TTargetValidatorFactory::GetTargetValidator(OTHER_TARGET, true), nullptr);
    EXPECT_EQ(TTargetValidatorFactory::GetTargetValidator(9, true), nullptr);
}

// Versions below 800 are rgBeforeV800, 800-899 are rgV8xx and 900 and up are rgV9. Device 26 is
// rgV9 even at version 700 or 850.
TEST(FirmwareFiles, BoardGenerationFromVersionAndModel) {
    const struct {
        uint16_t version;
        uint8_t device;
        TRcvtGeneration g;
    } cases[] = {{700, 5, rgBeforeV800}, {799, 12, rgBeforeV800}, {800, 5, rgV8xx},
                 {899, 5, rgV8xx},       {900, 5, rgV9},          {960, 12, rgV9},
                 {700, 26, rgV9},        {850, 26, rgV9}};
    for (const auto &c : cases) {
        // Zero-initialised so that only the version and the device model feed RcvtGeneration.
        TCtrlType ct{};
        ct.rcvt_version = c.version;
        ct.ORCAdevice = c.device;
        EXPECT_EQ(RcvtGeneration(ct), c.g) << c.version << "/" << int(c.device);
    }
}

// Channels 3 and 9 selected.
constexpr TArrayOfNBCHboolean kSel3And9 = {0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};

// The reserve message carries the 3 passed first and the size 0x12345, which little-endian writes
// 45 23 01 00 and big-endian 00 01 23 45. The layouts differ: the pre-800 form is 18 bytes, the v8
// and v9 forms 20, and they order the 3, the size and the bytes 1, 2 differently. Each release
// repeats the header with a zeroed body.
TEST(FirmwareMessages, AllocateMessageInEachGenerationAndByteOrder) {
    const auto &sel = kSel3And9;
    const struct {
        bool before8, v8, ov;
        Bytes reserve, release;
    } cases[] = {
        {true, false, true, Cat({Id(), {0x40, 0, 18, 0, 0x45, 0x23, 0x01, 0, 1, 0}}),
         Cat({Id(), {0x40, 0, 18, 0, 0, 0, 0, 0, 0, 0}})},
        {true, false, false, Cat({Id(), {0, 0x40, 0, 18, 0, 0x01, 0x23, 0x45, 1, 0}}),
         Cat({Id(), {0, 0x40, 0, 18, 0, 0, 0, 0, 0, 0}})},
        {false, true, true, Cat({Id(), {0x40, 0, 20, 0, 3, 0, 0x45, 0x23, 0x01, 0, 1, 2}}),
         Cat({Id(), {0x40, 0, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0}})},
        {false, true, false, Cat({Id(), {0, 0x40, 0, 20, 0, 3, 0, 0x01, 0x23, 0x45, 1, 2}}),
         Cat({Id(), {0, 0x40, 0, 20, 0, 0, 0, 0, 0, 0, 0, 0}})},
        {false, false, true, Cat({Id(), {0x40, 0, 20, 0, 3, 0, 1, 2, 0x45, 0x23, 0x01, 0}}),
         Cat({Id(), {0x40, 0, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0}})},
        {false, false, false, Cat({Id(), {0, 0x40, 0, 20, 0, 3, 1, 2, 0, 0x01, 0x23, 0x45}}),
         Cat({Id(), {0, 0x40, 0, 20, 0, 0, 0, 0, 0, 0, 0, 0}})},
    };
    for (const auto &c : cases) {
        auto b = TMessageBufferFactory::GetRcvtMessageBuffer(c.before8, c.v8, VM62_TARGET, sel);
        int len = 0;
        const uint8_t *m = b->FillMessageBuffer(3, 0x12345, VM62_TARGET, c.ov, len);
        EXPECT_EQ(Of(m, len), c.reserve) << c.before8 << c.v8 << c.ov;
        // The same builder makes the release; len is overwritten with the release's length.
        m = b->FreeDevicememory(c.ov, len);
        // VM62 builders always return a release message; the ZYNQ builder returns nullptr instead.
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(Of(m, len), c.release) << c.before8 << c.v8 << c.ov;
    }
}

// The start message is the prefix, a code and length header, the 16 selection bytes, the target,
// the TestCheckSum flag and the checksum 0x01020304. The v9 form adds two zero bytes before the
// checksum, so it is 36 bytes against the v8 form's 34.
TEST(FirmwareMessages, StartMessageV8AndV9InBothByteOrders) {
    const auto &sel = kSel3And9;
    const Bytes ch = {0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
    TSendToDSPRec rec{};
    rec.TestCheckSum = 1;
    rec.CheckSum = 0x01020304;
    const struct {
        bool v8, ov;
        Bytes expect;
    } cases[] = {
        {true, true, Cat({Id(), {0x42, 0, 34, 0}, ch, {0, 1, 4, 3, 2, 1}})},
        {true, false, Cat({Id(), {0, 0x42, 0, 34}, ch, {0, 1, 1, 2, 3, 4}})},
        {false, true, Cat({Id(), {0x42, 0, 36, 0}, ch, {0, 1, 0, 0, 4, 3, 2, 1}})},
        {false, false, Cat({Id(), {0, 0x42, 0, 36}, ch, {0, 1, 0, 0, 1, 2, 3, 4}})},
    };
    for (const auto &c : cases) {
        // The factory takes both records but reads only the one for the form being built, so the
        // other is left empty.
        TSendToDSPRec other{};  // the record of the other form is not used
        auto b = TMessageDSPBufferFactory::GetMessageDSPMBuffer(c.v8, c.v8 ? rec : other,
                                                                c.v8 ? other : rec);
        int len = 0;
        const uint8_t *m = b->FIllDSPMessageBuffer(DSP_TARGET, sel, c.ov, len);
        EXPECT_EQ(Of(m, len), c.expect) << c.v8 << c.ov;
    }
}

// The first ZYNQ block is 4348 bytes: a 20-byte header, then 4328 zero bytes. The header holds
// 0x10FC (4348), flag 1, the channel mask 0x0104 (bits 2 and 8 for channels 3 and 9) and the
// payload size 0x10E8 (4328).
TEST(FirmwareMessages, ZynqFirstBlockAndDataBlockHeaders) {
    const auto &sel = kSel3And9;
    for (bool ov : {true, false}) {
        auto b = TMessageBufferFactory::GetRcvtMessageBuffer(false, false, ZYNQ_TARGET, sel);
        ASSERT_NE(dynamic_cast<TMessageBufferZYNQVersion *>(b.get()), nullptr);
        int len = 0;
        const uint8_t *m = b->FillMessageBuffer(3, 100000, ZYNQ_TARGET, ov, len);
        ASSERT_EQ(len, 4348);
        const Bytes head =
            ov ? Cat({Id(), {0xBA, 0, 0xFC, 0x10, 1, 0, 0x04, 0x01, 0xE8, 0x10, 0, 0}})
               : Cat({Id(), {0, 0xBA, 0x10, 0xFC, 0, 1, 0x01, 0x04, 0, 0, 0x10, 0xE8}});
        EXPECT_EQ(Of(m, 20), head) << ov;
        EXPECT_EQ(Of(m + 20, 4328), Bytes(4328, 0));
        // ZYNQ has no release message: nullptr comes back and len is set to 0.
        EXPECT_EQ(b->FreeDevicememory(ov, len), nullptr);
        EXPECT_EQ(len, 0);

        // The block is pre-filled with 0xAA, so the check below shows that everything after the
        // 12-byte header (length 0x1106 = 4358) is cleared.
        Bytes block(4358, 0xAA);
        InitSendToVM42(block.data(), ov);
        EXPECT_EQ(Bytes(block.begin(), block.begin() + 12),
                  Cat({Id(), ov ? Bytes{0x41, 0, 0x06, 0x11} : Bytes{0, 0x41, 0x11, 0x06}}));
        EXPECT_EQ(Bytes(block.begin() + 12, block.end()), Bytes(4346, 0));
    }
    // Older boards have no ZYNQ blocks: their allocate builders are chosen.
    EXPECT_NE(dynamic_cast<TMessageBufferRcvt8Version *>(
                  TMessageBufferFactory::GetRcvtMessageBuffer(false, true, ZYNQ_TARGET, sel).get()),
              nullptr);
}

// Even byte counts give n/2 (2→1, 4344→2172). Odd counts give n/2 rounded down and then up to an
// even number: 3→2, 5→2, 7→4 and 4343→2172. 1 gives 0.
TEST(FirmwareMessages, BlockWordsRoundHalfWordsToEven) {
    const struct {
        uint32_t bytes;
        uint16_t words;
    } cases[] = {{4344, 2172}, {1, 0}, {3, 2}, {5, 2}, {7, 4}, {2, 1}, {0, 0}, {4343, 2172}};
    for (const auto &c : cases) EXPECT_EQ(BlockWords(c.bytes), c.words) << c.bytes;
}

// The checksum is the unsigned sum of all bytes: 1+2+255 = 258. sum starts at 99 to show it is
// overwritten. An empty file returns false with sum 0, and a missing file returns false.
TEST(FirmwareMessages, ChecksumOfTheWholeFileAndOfAShortRead) {
    TempDir d;
    uint32_t sum = 99;
    EXPECT_TRUE(ComputeCheckSum(d.Write("a.bin", {0x01, 0x02, 0xFF}), sum));
    EXPECT_EQ(sum, 258u);
    Bytes big(1050);
    uint32_t expect = 0;
    // Each byte is i*7 cut to 8 bits, and expect adds the byte values as the checksum does.
    for (size_t i = 0; i < big.size(); ++i) expect += big[i] = uint8_t(i * 7);
    EXPECT_TRUE(ComputeCheckSum(d.Write("b.bin", big), sum));
    EXPECT_EQ(sum, expect);
    EXPECT_FALSE(ComputeCheckSum(d.Write("empty.bin", {}), sum));
    EXPECT_EQ(sum, 0u);
    EXPECT_FALSE(ComputeCheckSum(d.path + "/missing.bin", sum));

    // A source that ends before its declared size: 150 bytes of 300. The
    // read comes back short; the sum so far is kept.
    const auto part = platform::Env::Default()->OpenFileReader(d.Write("part.bin", Bytes(150, 2)));
    ASSERT_NE(part, nullptr);
    // Only 150 of the 300 declared bytes exist, so the call reports failure but leaves the partial
    // sum of 150 × 2 = 300.
    EXPECT_FALSE(ComputeCheckSumOf(*part, 300, sum));
    EXPECT_EQ(sum, 300u);
}

// A Xilinx text image of n bitstream bytes (b, b+1, ...) after the header.
Bytes XilinxText(size_t nbytes, const char *eol = "\r\n") {
    // A hex text image: the 14 header characters encode the first 7 bytes, and the loop adds two
    // characters per byte for the rest.
    std::string s = "ffffffffaa9955";
    static const char *hex = "0123456789abcdef";
    // Starts at 7 because the header already stands for bytes 0-6; 2024 bytes give 14 + 2 × 2017 =
    // 4048 characters.
    for (size_t i = 7; i < nbytes; ++i) {
        const uint8_t b = uint8_t(i * 13 + 5);
        s += hex[b >> 4];
        s += hex[b & 15];
    }
    s += eol;
    return Bytes(s.begin(), s.end());
}

// Words are read big-endian: words[1] joins the last three header bytes with the first pattern
// byte, 7*13+5 = 96. size is the whole file, 4050 bytes including the line end. Here the .bit name
// is accepted for Xilinx, while .txt is refused.
TEST(FirmwareFpga, XilinxTextAndLatticeBinaryBecomeBigEndianWords) {
    TempDir d;
    std::vector<uint32_t> words;
    uint32_t size = 0;
    // 4048 hex digits and a line end: 2024 bytes, 506 words.
    const Bytes text = XilinxText(2024);
    ASSERT_EQ(text.size(), 4050u);
    ASSERT_EQ(ReadFPGAImage(d.Write("x.xlx", text), XILINX_TARGET, words, size), 0);
    EXPECT_EQ(size, 4050u);
    ASSERT_EQ(words.size(), 506u);
    EXPECT_EQ(words[0], 0xFFFFFFFFu);
    EXPECT_EQ(words[1], 0xAA995500u | uint8_t(7 * 13 + 5));
    EXPECT_EQ(ReadFPGAImage(d.Write("x.bit", text), XILINX_TARGET, words, size), 0);

    // Lattice images are raw bytes: 15 bytes give four big-endian words, with the last one padded
    // by a zero byte, and size stays 15.
    const Bytes lattice = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    ASSERT_EQ(ReadFPGAImage(d.Write("l.bit", lattice), LATTICE_TARGET, words, size), 0);
    EXPECT_EQ(words, (std::vector<uint32_t>{0x01020304, 0x05060708, 0x090A0B0C, 0x0D0E0F00}));
    EXPECT_EQ(size, 15u);

    // Refused with XILINVALIDFILE: an extra newline, a bad first header character, a non-hex
    // digit, or the .txt name. A 13-byte or empty file fails earlier, as a file-access error.
    Bytes odd = text;
    odd.push_back('\n');
    Bytes badHead = text;
    badHead[0] = 'e';
    Bytes badDigit = text;
    badDigit[100] = 'g';
    const struct {
        const char *name;
        Bytes content;
        uint8_t target;
        int32_t code;
    } refused[] = {
        {"odd.xlx", odd, XILINX_TARGET, ERR_FIRM_XILINVALIDFILE},
        {"head.xlx", badHead, XILINX_TARGET, ERR_FIRM_XILINVALIDFILE},
        {"digit.xlx", badDigit, XILINX_TARGET, ERR_FIRM_XILINVALIDFILE},
        {"x.txt", text, XILINX_TARGET, ERR_FIRM_XILINVALIDFILE},
        {"l.txt", lattice, LATTICE_TARGET, ERR_FIRM_XILINVALIDFILE},
        {"short.xlx", Bytes(text.begin(), text.begin() + 13), XILINX_TARGET,
         ERR_FIRM_XILFILEACCESSFAILED},
        {"empty.bit", {}, LATTICE_TARGET, ERR_FIRM_XILFILEACCESSFAILED},
    };
    for (const auto &c : refused)
        EXPECT_EQ(ReadFPGAImage(d.Write(c.name, c.content), c.target, words, size), c.code)
            << c.name;
    EXPECT_EQ(ReadFPGAImage(d.path + "/none.xlx", XILINX_TARGET, words, size),
              ERR_FIRM_XILFILEACCESSFAILED);
}

// Each command is the code, the word offset, the count, then count words; it returns count + 3.
// Chunks hold at most 1012 words, so the last one at offset 4048 carries 5000 − 4048 = 952.
TEST(FirmwareFpga, MemoryLoadCommandsCarry1012WordsAtTheirOffsets) {
    std::vector<uint32_t> words(5000);
    for (uint32_t i = 0; i < 5000; ++i) words[i] = i * 3 + 1;
    // Filled with 0xDEAD so the check after the command shows that the call clears the rest of the
    // buffer.
    uint32_t buf[VME_RAM_SIZE];
    const uint32_t offsets[] = {0, 1012, 2024, 3036, 4048};
    for (uint32_t off : offsets) {
        std::fill(std::begin(buf), std::end(buf), 0xDEADu);
        const uint32_t len = InitializeSendFPGABuffer(buf, words, off);
        const uint32_t count = off == 4048 ? 952 : 1012;
        ASSERT_EQ(len, count + 3) << off;
        EXPECT_EQ(buf[0], uint32_t{CMD_KERNEL_MEMORY_LOAD});
        EXPECT_EQ(buf[1], off);
        EXPECT_EQ(buf[2], count);
        EXPECT_EQ(buf[3], words[off]);
        EXPECT_EQ(buf[len - 1], words[off + count - 1]);
        EXPECT_EQ(buf[len], 0u);  // cleared beyond the command
    }
    std::vector<uint32_t> small(506, 7);
    // 506 words fit in one command: 506 + 3 = 509.
    EXPECT_EQ(InitializeSendFPGABuffer(buf, small, 0), 509u);
}

}  // namespace
