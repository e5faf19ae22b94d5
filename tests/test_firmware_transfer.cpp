// Firmware loading over real loopback connections: the wire of image
// transfers byte for byte in every board generation and both byte orders,
// the faults of a transfer, the session's loading sequence with its FPGA
// passes, and flash loading with the board's restart. A recording board
// (firmware_board.h) carries out the transfers in front of an emulated
// instrument; each test uses its own addresses in 127.0.1.1-60.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

#include "Env.h"
#include "FerroxDef.h"
#include "Global.h"
#include "SimKernel.h"
#include "SimServer.h"
#include "UConnManager.h"
#include "UDeviceBinFilesName.h"
#include "UKernelCom.h"
#include "UKernelFPGA.h"
#include "UMessageBuffer.h"
#include "UProtocol.h"
#include "URcvtComm.h"
#include "UTcpComm.h"
#include "firmware_board.h"
#include "test_support.h"

using namespace ferrox;
using namespace ferrox::sim;
using ferrox::testing::TFirmwareBoard;

namespace {

using Bytes = std::vector<uint8_t>;

using TempDir = ferrox::testing::TTempDir;

// Sets an environment variable for one scope. The destructor restores the previous value, or
// unsets the variable when there was none; a previous empty value is also restored as unset.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const char *value) : FName(name) {
        if (const char *old = std::getenv(name)) FOld = old;
        setenv(name, value, 1);
    }
    ~ScopedEnv() {
        if (FOld.empty())
            unsetenv(FName);
        else
            setenv(FName, FOld.c_str(), 1);
    }

private:
    const char *FName;
    std::string FOld;
};

class ScopedDirectory {
public:
    // Unlike the copy in the file-name tests, this one appends the slash, so callers pass a plain
    // temporary directory path.
    explicit ScopedDirectory(const std::string &d) : FOld(LocalInfos.Directory) {
        LocalInfos.Directory = d + "/";
    }
    ~ScopedDirectory() { LocalInfos.Directory = FOld; }

private:
    std::string FOld;
};

// An image: the given header bytes, then a pattern.
Bytes Image(size_t n, Bytes head) {
    // A byte pattern of i*31+7, so a swapped pair, a shifted block or a missing byte shows up as a
    // mismatch.
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 31 + 7);
    // The header overwrites the start of the pattern and is cut off at n for images shorter than
    // it.
    for (size_t i = 0; i < head.size() && i < n; ++i) b[i] = head[i];
    return b;
}
// Bytes 0-3 and 8-11 match what the DSP signature check accepts, so images built with this head
// pass validation.
const Bytes kDspHead = {1, 0, 0, 0, 9, 9, 9, 9, 0, 0, 0, 0};
const Bytes kElfHead = {0x7F, 'E', 'L', 'F'};
const Bytes kOs9Head = {0x4A, 0xFC};

// The 32-bit byte sum, the same value the start message carries as the image checksum.
uint32_t Sum(const Bytes &b) { return std::accumulate(b.begin(), b.end(), uint32_t{0}); }

// A channel whose kernel also takes FPGA images: it records the memory
// loads and configure commands it receives, and can play a running
// experiment. Called on the emulator's loop thread; read by the test.
class TFpgaChannel final : public ISimChannel {
public:
    // Wraps a kernel channel for slot ch0, passing it the channel's 1-based number, so commands
    // this class does not handle still get a normal answer.
    TFpgaChannel(const TSimBoard &b, uint32_t ch0)
        : FInner(b.slots[ch0], int(ch0) + 1, b.deviceCode, b.run) {}
    // Handles the FPGA memory loads, configure commands and version queries itself and records
    // them. CMD_KERNEL_INIT is counted and then passed on. Everything else goes to the wrapped
    // channel.
    int16_t Handle(uint32_t ch0, const uint32_t *req, uint32_t n, uint32_t *ans,
                   uint32_t *ansWords) override {
        std::lock_guard<std::mutex> g(FLock);
        *ansWords = 0;
        switch (req[0]) {
            case CMD_KERNEL_MEMORY_LOAD:
                // The request must be exactly the 3-word header plus the declared count of words,
                // otherwise the load is refused.
                if (n < 3 || req[2] + 3 != n) return ERR_GEN_INVALIDPARAMETERS;
                offsets.push_back(req[1]);
                words.insert(words.end(), req + 3, req + n);
                return 0;
            case CMD_KERNEL_XILINX_LOAD:
            case CMD_KERNEL_LATTICE_LOAD:
                configures.push_back(req[0]);
                configured = true;
                return 0;
            case CMD_KERNEL_GET_XILINX_VERSION:
                // Before any configure the query answers version 0 with status 1; after one it
                // answers 0x0203 with status 0.
                ans[0] = configured ? 0x0203 : 0;
                ans[1] = configured ? 0 : 1;
                *ansWords = 2;
                return 0;
            case CMD_KERNEL_INIT:
                ++inits;
                break;
            default:
                break;
        }
        const int16_t r = FInner.Handle(ch0, req, n, ans, ansWords);
        // When running is set, the first answer word of a channel-info reply is replaced by the
        // running state, so the loader sees a busy channel.
        if (req[0] == CMD_KERNEL_GET_CH_INFOS && running && *ansWords > 0) ans[0] = KOVA_STATE_RUN;
        return r;
    }
    // Handle takes this on the emulator's loop thread; ExpectFpga takes it in the test thread
    // before reading the recorded vectors.
    std::mutex FLock;
    std::vector<uint32_t> offsets, words, configures;
    uint32_t inits = 0;
    bool configured = false;
    bool running = false;

private:
    TSimKernelChannel FInner;
};

// An emulated instrument on `upstream` with FPGA-taking channels, and the
// recording board in front of it on `address`.
struct TBench {
    // The preset is copied and changed before the server is built, so the server sees the changes.
    // Each plugged slot with a nonzero progCode gets a TFpgaChannel; the server owns it and
    // channels keeps a raw pointer. The loop thread starts only if Open succeeded. The proxy takes
    // the board's byte order.
    TBench(const std::string &preset, const std::string &address, const std::string &upstream,
           const std::function<void(TSimBoard &)> &change = nullptr) {
        board = *SimPreset(preset);
        board.address = upstream;
        if (change) change(board);
        server = std::make_unique<TSimServer>(std::vector<TSimBoard>{board});
        error = server->Open();
        for (uint32_t c = 0; c < 16; ++c) {
            if (!board.plugged[c] || board.slots[c].progCode == 0) continue;
            auto ch = std::make_unique<TFpgaChannel>(board, c);
            channels[c] = ch.get();
            server->SetChannel(0, c, std::move(ch));
        }
        if (error.empty()) thread = std::make_unique<TSimThread>(*server);
        proxy = std::make_unique<TFirmwareBoard>(address, upstream, board.LittleEndian());
        if (!proxy->Listening()) error = "the recording board cannot listen on " + address;
    }
    // The front board goes first, then the loop thread, then the server, so the thread stops
    // before the server it serves is destroyed.
    ~TBench() {
        proxy.reset();
        thread.reset();
        server.reset();
    }
    TSimBoard board;
    std::string error;
    std::unique_ptr<TSimServer> server;
    std::unique_ptr<TSimThread> thread;
    std::unique_ptr<TFirmwareBoard> proxy;
    // Null for slots that got no channel (unplugged, or progCode 0).
    TFpgaChannel *channels[16] = {};
};

// Link 1's engine alone, connected to the recording board, that knows the
// board (controller type asked once).
std::unique_ptr<TRcvtComm> OpenEngine(const std::string &address, int32_t timeOutMs = 1000) {
    // Connects on port 23456 and builds engine 1 with the same timeout. Every failure returns
    // nullptr. The controller-type question is asked once here, which is why the wire tests later
    // count two of them.
    std::unique_ptr<ILink> link;
    if (OpenTcpLink(address, 23456, timeOutMs, link) != ERR_NOERROR) return nullptr;
    auto e = std::make_unique<TRcvtComm>(1, timeOutMs);
    if (e->Open(std::move(link)) != ERR_NOERROR) return nullptr;
    int32_t err = 0;
    if (!e->SendCmde(CMDE_CONTROLER_TYPE, 0, err)) return nullptr;
    return e;
}

constexpr TArrayOfNBCHboolean kSel3And9 = {0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};

// The message code is the u16 right after the 8-byte prefix, read in the board's byte order.
uint16_t Code(const Bytes &m, bool ov) { return GetU16(m.data() + 8, ov); }

// ---------------------------------------------------------------------------
// The wire
// ---------------------------------------------------------------------------

TEST(FirmwareWire, KernelImageInEveryGenerationAndByteOrder) {
    TempDir d;
    // 4347 bytes: one whole block, then three bytes (2 words on the wire).
    const Bytes img = Image(4347, kDspHead);
    // 4347 bytes = one full 4344-byte block plus 3 bytes, which go on the wire as 2 words.
    const std::string file = d.Write("kernel.bin", img);
    const struct {
        uint16_t version;
        bool ov;
    } cases[] = {{700, true}, {700, false}, {820, true}, {820, false}, {920, true}, {920, false}};
    // 700, 820 and 920 cover the pre-800, v8 and v9 generations, each in both byte orders.
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.version) + (c.ov ? " little-endian" : " big-endian"));
        TBench b("orca3", "127.0.1.1", "127.0.1.2", [&](TSimBoard &s) {
            s.rcvtVersion = c.version;
            // The cpu value selects the board's byte order; 360 gives a big-endian board.
            s.cpu = c.ov ? kSimLittleEndianCpu : 360;
        });
        ASSERT_EQ(b.error, "");
        auto e = OpenEngine("127.0.1.1");
        ASSERT_NE(e, nullptr);
        ASSERT_EQ(e->IsOVboard(), c.ov);
        TArrayOfNBCHboolean sel;
        std::memcpy(sel, kSel3And9, sizeof sel);
        TArrayOfNBCHint32 res;
        // Filled with 55 so the loop below shows that every entry, selected or not, is set to 0.
        std::fill(std::begin(res), std::end(res), 55);
        ASSERT_EQ(e->LoadBinFile(DSP_TARGET, file, true, sel, res), ERR_NOERROR);
        for (int32_t r : res) EXPECT_EQ(r, 0);

        // Expected transfers: the allocation, two data blocks and the start message.
        const auto t = b.proxy->Transfers();
        ASSERT_EQ(t.size(), 4u);
        const TCtrlType ct = e->GetCtrlType();
        // The expected allocation is rebuilt from the generation the engine itself read; it is 18
        // bytes before 800 and 20 after.
        auto alloc = TMessageBufferFactory::GetRcvtMessageBuffer(UseRecBeforeV800(ct),
                                                                 UseRecV8xx(ct), 0, sel);
        int len = 0;
        const uint8_t *am = alloc->FillMessageBuffer(3, 4347, DSP_TARGET, c.ov, len);
        EXPECT_EQ(t[0], Bytes(am, am + len));
        EXPECT_EQ(len, c.version < 800 ? 18 : 20);

        // Data blocks: 4358 bytes each, words in the board's order.
        for (int k = 1; k <= 2; ++k) {
            ASSERT_EQ(t[k].size(), 4358u);
            EXPECT_EQ(Code(t[k], c.ov), CMDE_SEND_TO_VM42);
            EXPECT_EQ(GetU16(t[k].data() + 10, c.ov), 4358);
        }
        EXPECT_EQ(GetU16(t[1].data() + 12, c.ov), 2172);
        EXPECT_EQ(GetU16(t[2].data() + 12, c.ov), 2);
        const uint8_t *p1 = t[1].data() + 14, *p2 = t[2].data() + 14;
        bool same = true;
        // Big-endian boards get the bytes of each 16-bit word swapped, so byte i comes from image
        // byte i^1 (p1[0] holds img[1]).
        for (size_t i = 0; i < 4344 && same; ++i) same = p1[i] == img[c.ov ? i : i ^ 1];
        EXPECT_TRUE(same) << "first block payload";
        if (c.ov) {
            EXPECT_EQ(Bytes(p2, p2 + 3), Bytes(img.begin() + 4344, img.end()));
        } else {
            // The three tail bytes are padded to two words; after the swap the third byte sits at
            // p2[3] and p2[2] is padding.
            EXPECT_EQ(p2[0], img[4345]);
            EXPECT_EQ(p2[1], img[4344]);
            EXPECT_EQ(p2[3], img[4346]);
        }

        // The start message: channels 3 and 9, checksum of the whole image.
        const Bytes &s = t[3];
        // The v8 generation (800-899) uses the 34-byte start message; pre-800 and v9 boards get 36
        // bytes.
        ASSERT_EQ(s.size(), c.version >= 800 && c.version < 900 ? 34u : 36u);
        EXPECT_EQ(Code(s, c.ov), CMDE_SEND_TO_DSP);
        // Offsets 12-27 hold the 16 selection bytes, 28 the target, 29 the checksum flag, and the
        // last four bytes the checksum.
        for (int i = 0; i < 16; ++i) EXPECT_EQ(s[12 + i], (i == 2 || i == 8) ? 1 : 0);
        EXPECT_EQ(s[28], DSP_TARGET);
        EXPECT_EQ(s[29], 1);
        EXPECT_EQ(GetU32(s.data() + s.size() - 4, c.ov), Sum(img));
        // Afterwards the board's view of the channels was read again.
        EXPECT_EQ(b.proxy->Received(CMDE_GET_CHANNELS_LOAD), 1u);
        // One controller-type question came from OpenEngine and one was asked again after the
        // load.
        EXPECT_EQ(b.proxy->Received(CMDE_CONTROLER_TYPE), 2u);
        // Loaded takes 0-based indices: 2 and 8 are channels 3 and 9.
        EXPECT_TRUE(b.proxy->Loaded(2) && b.proxy->Loaded(8) && !b.proxy->Loaded(3));
    }
}

// 8657 = 2 × 4328 + 1 needs three blocks, flagged 1, 0, 2 (first, middle, last). A single block
// (4328 or 14 bytes) carries flag 3.
TEST(FirmwareWire, ZynqImageInBlocksWithFlagsAndChannelMask) {
    TempDir d;
    const struct {
        size_t size;
        bool ov;
        std::vector<uint16_t> flags;
    } cases[] = {
        {8657, true, {1, 0, 2}}, {8657, false, {1, 0, 2}}, {4328, true, {3}}, {14, false, {3}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + (c.ov ? " little-endian" : " big-endian"));
        const Bytes img = Image(c.size, {});
        const std::string file = d.Write("kernel5.bin", img);
        TBench b("orca4", "127.0.1.3", "127.0.1.4",
                 [&](TSimBoard &s) { s.cpu = c.ov ? kSimLittleEndianCpu : 360; });
        ASSERT_EQ(b.error, "");
        auto e = OpenEngine("127.0.1.3");
        ASSERT_NE(e, nullptr);
        TArrayOfNBCHboolean sel{};
        // Channels 2 and 4 (1-based) give the mask 0x000A, bits 1 and 3, checked in every block.
        sel[1] = sel[3] = 1;
        TArrayOfNBCHint32 res{};
        ASSERT_EQ(e->LoadBinFile(ZYNQ_TARGET, file, true, sel, res), ERR_NOERROR);
        const auto t = b.proxy->Transfers();
        ASSERT_EQ(t.size(), c.flags.size());
        Bytes carried;
        for (size_t k = 0; k < t.size(); ++k) {
            // Every block is a full 4348 bytes with a size field of 4328, even when the image ends
            // part-way through it.
            ASSERT_EQ(t[k].size(), 4348u);
            EXPECT_EQ(Code(t[k], c.ov), CMDE_LOAD_ZYNQ);
            EXPECT_EQ(GetU16(t[k].data() + 10, c.ov), 4348);
            EXPECT_EQ(GetU16(t[k].data() + 12, c.ov), c.flags[k]) << "block " << k;
            EXPECT_EQ(GetU16(t[k].data() + 14, c.ov), 0x000A);
            EXPECT_EQ(GetU32(t[k].data() + 16, c.ov), 4328u);
            // The last block contributes only the bytes left in the image.
            const size_t n = std::min<size_t>(4328, c.size - carried.size());
            carried.insert(carried.end(), t[k].begin() + 20, t[k].begin() + 20 + long(n));
        }
        EXPECT_EQ(carried, img);
        if (c.size == 8657) {
            // Beyond the image end, the last block keeps what the one before held.
            EXPECT_EQ(t[2][21], img[4328 + 1]);
        } else if (c.size < 4328) {
            // With a single block, the bytes after the image are zero.
            EXPECT_EQ(t[0][20 + c.size], 0);  // one block: the rest is clear
        }
        EXPECT_EQ(b.proxy->Received(CMDE_GET_CHANNELS_LOAD), 1u);
        EXPECT_TRUE(b.proxy->Loaded(1) && b.proxy->Loaded(3) && !b.proxy->Loaded(2));
    }
}

TEST(FirmwareWire, FlashImageGoesAsReadAndTheBoardRestarts) {
    TempDir d;
    for (bool ov : {true, false}) {
        SCOPED_TRACE(ov ? "little-endian" : "big-endian");
        // The head is ELF for the little-endian board and os9 for the big-endian one, matching
        // what each VM62 check accepts.
        const Bytes img = Image(5000, ov ? kElfHead : kOs9Head);
        const std::string file = d.Write("board.flash", img);
        TBench b("orca3", "127.0.1.5", "127.0.1.6",
                 [&](TSimBoard &s) { s.cpu = ov ? kSimLittleEndianCpu : 360; });
        ASSERT_EQ(b.error, "");
        b.proxy->SetFlashRestart(-1);
        auto e = OpenEngine("127.0.1.5");
        ASSERT_NE(e, nullptr);
        TArrayOfNBCHboolean units{1, 1};
        TArrayOfNBCHint32 res{};
        // The board restarts instead of acknowledging the start message.
        EXPECT_EQ(e->LoadBinFile(VM62_TARGET, file, true, units, res), ERR_NOERROR);
        const auto t = b.proxy->Transfers();
        ASSERT_EQ(t.size(), 4u);
        EXPECT_EQ(t[0][15], VM62_TARGET);  // version-9 form: target after the reserve byte
        Bytes carried(t[1].begin() + 14, t[1].end());
        // The second block carries the last 5000 − 4344 = 656 bytes.
        carried.insert(carried.end(), t[2].begin() + 14, t[2].begin() + 14 + (5000 - 4344));
        EXPECT_EQ(carried, img);  // never swapped, whatever the board's order
        // The word count, 328, is in the board's order, while the payload bytes were not swapped.
        EXPECT_EQ(GetU16(t[2].data() + 12, ov), (5000 - 4344) / 2);
        EXPECT_EQ(t[3][28], VM62_TARGET);
        EXPECT_EQ(b.proxy->Restarts(), 1u);
        // After a flash the board's channel view is never read back.
        EXPECT_EQ(b.proxy->Received(CMDE_GET_CHANNELS_LOAD), 0u);
    }
}

// ---------------------------------------------------------------------------
// Faults of a transfer
// ---------------------------------------------------------------------------

TEST(FirmwareTransferFaults, BadFilesAndSelectionsSendNothing) {
    TempDir d;
    const Bytes good = Image(6000, kDspHead);
    Bytes badSig = good;
    badSig[0] = 2;
    const struct {
        const char *what;
        std::string file;
        bool select;
        int32_t code;
    } cases[] = {
        {"missing", d.path + "/none.bin", true, ERR_FIRM_FIRMFILENOTEXISTS},
        {"a directory", d.path, true, ERR_FIRM_FIRMFILENOTEXISTS},
        {"upper-case extension", d.Write("k.BIN", good), true, ERR_FIRM_FIRMINVALIDFILE},
        {"no extension", d.Write("kernel", good), true, ERR_FIRM_FIRMINVALIDFILE},
        {"wrong signature", d.Write("sig.bin", badSig), true, ERR_FIRM_FIRMINVALIDFILE},
        {"empty", d.Write("empty.bin", {}), true, ERR_FIRM_FIRMFILEACCESSFAILED},
        {"truncated header", d.Write("short.bin", Bytes(good.begin(), good.begin() + 13)), true,
         ERR_FIRM_FIRMFILEACCESSFAILED},
        {"no channel", d.Write("ok.bin", good), false, ERR_GEN_NOCHANNELSELECTED},
    };
    // One bench serves every case, since the refused ones must send nothing.
    TBench b("orca3", "127.0.1.7", "127.0.1.8");
    ASSERT_EQ(b.error, "");
    auto e = OpenEngine("127.0.1.7");
    ASSERT_NE(e, nullptr);
    for (const auto &c : cases) {
        TArrayOfNBCHboolean sel{};
        if (c.select) sel[0] = 1;
        TArrayOfNBCHint32 res{};
        EXPECT_EQ(e->LoadBinFile(DSP_TARGET, c.file, true, sel, res), c.code) << c.what;
        // Each refusal clears the loading flag, so the next case is not reported as already in
        // progress.
        EXPECT_FALSE(e->FFirmwareLoading) << c.what;
    }
    // A 14-byte image with a correct header passes the checks and goes out.
    TArrayOfNBCHboolean sel{1};
    TArrayOfNBCHint32 res{};
    // 14 bytes is the shortest image that passes; the 13-byte case above was refused as truncated.
    const std::string tiny = d.Write("tiny.bin", Bytes(good.begin(), good.begin() + 14));
    // None of the refused cases put anything on the wire.
    EXPECT_TRUE(b.proxy->Transfers().empty());
    EXPECT_EQ(b.proxy->Received(CMDE_GET_CHANNELS_LOAD), 0u);
    EXPECT_EQ(e->LoadBinFile(DSP_TARGET, tiny, true, sel, res), ERR_NOERROR);
    const auto t = b.proxy->Transfers();
    // The allocation, one data block and the start message; 14 bytes travel as 7 words.
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(GetU16(t[1].data() + 12, true), 7);
    // No validator for OTHER_TARGET.
    EXPECT_EQ(e->LoadBinFile(OTHER_TARGET, tiny, true, sel, res), ERR_GEN_FUNCTIONFAILED);
}

TEST(FirmwareTransferFaults, BusyRefusedAllocationAndAChannelThatDoesNotTakeTheImage) {
    TempDir d;
    const std::string file = d.Write("kernel.bin", Image(9000, kDspHead));
    TBench b("orca3", "127.0.1.9", "127.0.1.10");
    ASSERT_EQ(b.error, "");
    auto e = OpenEngine("127.0.1.9");
    ASSERT_NE(e, nullptr);
    TArrayOfNBCHboolean sel;
    std::memcpy(sel, kSel3And9, sizeof sel);

    // A transfer already running on this board.
    TArrayOfNBCHint32 res;
    std::fill(std::begin(res), std::end(res), 77);
    // A busy engine refuses at once: res keeps 77, the flag stays set because this call does not
    // own it, and nothing is sent.
    e->FFirmwareLoading = true;
    EXPECT_EQ(e->LoadBinFile(DSP_TARGET, file, true, sel, res), ERR_GEN_FUNCTIONINPROGRESS);
    EXPECT_EQ(res[0], 77);
    EXPECT_TRUE(e->FFirmwareLoading);
    e->FFirmwareLoading = false;
    EXPECT_TRUE(b.proxy->Transfers().empty());

    // The board refuses the allocation: nothing more is sent.
    b.proxy->SetRefuseAlloc(true);
    // Only the allocation request was recorded; no block follows a refused allocation.
    EXPECT_EQ(e->LoadBinFile(DSP_TARGET, file, true, sel, res), ERR_COMM_ALLOCMEMFAILED);
    EXPECT_EQ(b.proxy->Transfers().size(), 1u);
    b.proxy->SetRefuseAlloc(false);
    b.proxy->ClearTransfers();

    // Channel 9 does not take the image: its own code, the call succeeds.
    b.proxy->SetRefuseImage(8, true);
    // One channel refusing the image does not fail the call: index 8 gets FIRMLOADINGFAILED, index
    // 2 gets 0, and the unselected index 0 is still set to 0.
    EXPECT_EQ(e->LoadBinFile(DSP_TARGET, file, true, sel, res), ERR_NOERROR);
    EXPECT_EQ(res[2], 0);
    EXPECT_EQ(res[8], ERR_FIRM_FIRMLOADINGFAILED);
    EXPECT_EQ(res[0], 0);
}

TEST(FirmwareTransferFaults, BoardSilentMidTransferThenBack) {
    TempDir d;
    // 3 × 4344 + 10 bytes make four data blocks.
    const Bytes img = Image(3 * 4344 + 10, kDspHead);
    const std::string file = d.Write("kernel.bin", img);
    for (bool ov : {true, false}) {
        SCOPED_TRACE(ov ? "little-endian" : "big-endian");
        TBench b("orca3", "127.0.1.11", "127.0.1.12",
                 [&](TSimBoard &s) { s.cpu = ov ? kSimLittleEndianCpu : 360; });
        ASSERT_EQ(b.error, "");
        // A 500 ms timeout keeps the wait for the unanswered block short.
        auto e = OpenEngine("127.0.1.11", 500);
        ASSERT_NE(e, nullptr);
        TArrayOfNBCHboolean sel{1};
        TArrayOfNBCHint32 res{};
        b.proxy->SetBlockLimit(1);  // the second block is never answered
        EXPECT_EQ(e->LoadBinFile(DSP_TARGET, file, true, sel, res), ERR_COMM_LOADFIRMWAREFAILED);
        EXPECT_FALSE(e->FFirmwareLoading);
        auto t = b.proxy->Transfers();
        // The second block is sent but never answered, so a release follows and no start message.
        ASSERT_EQ(t.size(), 4u);  // allocation, two blocks, release
        int len = 0;
        TMessageBufferRcvt9Version v9;
        const uint8_t *rel = v9.FreeDevicememory(ov, len);
        EXPECT_EQ(t[3], Bytes(rel, rel + len));
        // Byte 14 is the reserve/release byte; 0 marks this message as the release.
        EXPECT_EQ(t[3][14], 0);  // release, not reserve

        // The board answers again: the next call goes through.
        b.proxy->SetBlockLimit(-1);
        b.proxy->ClearTransfers();
        EXPECT_EQ(e->LoadBinFile(DSP_TARGET, file, true, sel, res), ERR_NOERROR);
        // The allocation, four blocks and the start message.
        EXPECT_EQ(b.proxy->Transfers().size(), 6u);
        EXPECT_EQ(res[0], 0);
    }
}

// The files read through an Env whose image reads fail once they reach a
// given offset of the file (the disk gives up part-way through the image).
class TFailingReadEnv final : public platform::EnvWrapper {
public:
    // Wraps the default Env and wraps only the reader opened for FPath; other files pass through
    // untouched.
    TFailingReadEnv(std::string path, uint64_t failAt)
        : EnvWrapper(platform::Env::Default()), FPath(std::move(path)), FFailAt(failAt) {}
    std::unique_ptr<platform::IFileReader> OpenFileReader(const std::string &path) override {
        auto file = Target()->OpenFileReader(path);
        if (!file || path != FPath) return file;
        return std::make_unique<TReader>(std::move(file), FFailAt);
    }

private:
    class TReader final : public platform::IFileReader {
    public:
        TReader(std::unique_ptr<platform::IFileReader> file, uint64_t failAt)
            : FFile(std::move(file)), FFailAt(failAt) {}
        int64_t Size() override { return FFile->Size(); }
        int64_t Read(uint8_t *buf, size_t n) override {
            // Fails with EIO when this read would go past FFailAt. With 4444, a first 4344-byte
            // read from offset 0 succeeds and the next one fails.
            if (FAt + n > FFailAt) {
                errno = EIO;
                return -1;
            }
            const int64_t got = FFile->Read(buf, n);
            // Only bytes actually read move the position; a failed or empty read leaves it where
            // it was.
            if (got > 0) FAt += static_cast<uint64_t>(got);
            return got;
        }
        bool Seek(uint64_t offset) override {
            // Tracks seeks, so a rewind after reading the header starts the count again from the
            // new offset.
            FAt = offset;
            return FFile->Seek(offset);
        }

    private:
        std::unique_ptr<platform::IFileReader> FFile;
        uint64_t FFailAt;
        uint64_t FAt = 0;
    };
    std::string FPath;
    uint64_t FFailAt;
};

TEST(FirmwareTransferFaults, ImageFileUnreadablePartWayReleasesTheBoardsMemory) {
    TempDir d;
    const std::string file = d.Write("kernel.bin", Image(3 * 4344 + 10, kDspHead));
    TBench b("orca3", "127.0.1.21", "127.0.1.22");
    ASSERT_EQ(b.error, "");
    // 4344 + 100: the first block reads fully, and the read for the second block crosses the
    // limit.
    TFailingReadEnv env(file, 4344 + 100);  // the second block cannot be read
    struct TEnvScope {
        // Installs the failing Env and removes it on scope exit, even if an assertion returns
        // early.
        explicit TEnvScope(platform::Env *e) { platform::SetEnvForTesting(e); }
        ~TEnvScope() { platform::SetEnvForTesting(nullptr); }
    } scope(&env);
    auto e = OpenEngine("127.0.1.21");
    ASSERT_NE(e, nullptr);
    TArrayOfNBCHboolean sel{1};
    TArrayOfNBCHint32 res{};
    EXPECT_EQ(e->LoadBinFile(DSP_TARGET, file, false, sel, res), ERR_COMM_LOADFIRMWAREFAILED);
    EXPECT_FALSE(e->FFirmwareLoading);
    // The allocation, the one block that was read, then the release: no
    // block of what could not be read, no start.
    const auto t = b.proxy->Transfers();
    // The allocation, the one block that was read, then the release.
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(Code(t[1], true), CMDE_SEND_TO_VM42);
    int len = 0;
    TMessageBufferRcvt9Version v9;
    const uint8_t *rel = v9.FreeDevicememory(true, len);
    EXPECT_EQ(t[2], Bytes(rel, rel + len));
    EXPECT_FALSE(b.proxy->Loaded(0));

    // Readable again: the next call loads the image.
    platform::SetEnvForTesting(nullptr);
    b.proxy->ClearTransfers();
    EXPECT_EQ(e->LoadBinFile(DSP_TARGET, file, false, sel, res), ERR_NOERROR);
    // The retry sends the allocation, four blocks and the start message.
    EXPECT_EQ(b.proxy->Transfers().size(), 6u);
    EXPECT_TRUE(b.proxy->Loaded(0));
}

// ---------------------------------------------------------------------------
// The loading sequence of a session
// ---------------------------------------------------------------------------

class FirmwareLoading : public ::testing::Test {
protected:
    // Closes every session so the next test's connect to the same address starts fresh.
    void TearDown() override { ConnManager().CloseAll(); }
    ferrox::testing::ScopedLockDir lockDir_;
    ferrox::testing::TDebugMode noDebug_{false};
};

// The FPGA words a channel received, in order, are the image's.
void ExpectFpga(TFpgaChannel *c, const std::vector<uint32_t> &words, bool loaded, int ch) {
    // Locks before reading, since the loop thread writes these vectors. An unloaded channel must
    // have got no words and no configure; a loaded one must have got exactly the image's words and
    // one Xilinx configure.
    ASSERT_NE(c, nullptr);
    std::lock_guard<std::mutex> g(c->FLock);
    if (!loaded) {
        EXPECT_TRUE(c->words.empty()) << "channel " << ch;
        EXPECT_TRUE(c->configures.empty()) << "channel " << ch;
        return;
    }
    EXPECT_EQ(c->words, words) << "channel " << ch;
    EXPECT_EQ(c->configures, std::vector<uint32_t>{CMD_KERNEL_XILINX_LOAD}) << "channel " << ch;
}

Bytes XilinxText(size_t nbytes) {
    std::string s = "ffffffffaa9955";
    // The bytes after the 7 header bytes are (i*11) & 0xFF, each written as two lowercase hex
    // digits.
    for (size_t i = 7; i < nbytes; ++i) {
        char h[3];
        std::snprintf(h, sizeof h, "%02x", unsigned((i * 11) & 0xFF));
        s += h;
    }
    s += "\r\n";
    return Bytes(s.begin(), s.end());
}

TEST_F(FirmwareLoading, Orca3KernelAndFpgaThroughTheExport) {
    TempDir d;
    ScopedDirectory dir(d.path);
    // 10000 bytes make three blocks (2 × 4344 = 8688, plus 1312), hence one allocation, three
    // blocks and one start.
    const Bytes kernel = Image(10000, kDspHead);
    d.Write("kernel.bin", kernel);
    const std::string xlx = d.Write("Orca_ii_0437_a6.xlx", XilinxText(5000));
    std::vector<uint32_t> words;
    uint32_t size = 0;
    ASSERT_EQ(ReadFPGAImage(xlx, XILINX_TARGET, words, size), 0);

    TBench b("orca3", "127.0.1.13", "127.0.1.14");
    ASSERT_EQ(b.error, "");
    int32_t id = 0;
    TDeviceInfos infos{};
    ASSERT_EQ(OV_Connect("127.0.1.13", 2, &id, &infos), ERR_NOERROR);
    // Channels 1, 2 and 4 (1-based) are selected; the third gets neither kernel nor FPGA image.
    uint8_t chans[4] = {1, 1, 0, 1};
    int32_t results[4] = {9, 9, 9, 9};
    EXPECT_EQ(OV_LoadFirmware(id, chans, results, 4, true, false, nullptr, ""), ERR_NOERROR);
    for (int32_t r : results) EXPECT_EQ(r, 0);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(b.proxy->Loaded(i), i == 0 || i == 1 || i == 3) << i;
    const auto t = b.proxy->Transfers();
    ASSERT_EQ(t.size(), 1u + 3u + 1u);
    // The allocation names the first selected channel, 1-based.
    EXPECT_EQ(GetU16(t[0].data() + 12, true), 1);  // the first selected channel
    for (int i = 0; i < 4; ++i) ExpectFpga(b.channels[i], words, i != 2, i + 1);
    for (int i : {0, 1, 3}) EXPECT_EQ(b.channels[i]->inits, 1u);
    // The transfer is wrapped in one VME-communication-off and one on.
    EXPECT_EQ(b.proxy->Received(CMDE_DLL_VME_COMM_OFF), 1u);
    EXPECT_EQ(b.proxy->Received(CMDE_DLL_VME_COMM_ON), 1u);
    // The channels run the kernel now: the channel layer talks to them.
    TChannelInfos info{};
    EXPECT_EQ(OV_GetChannelInfos(id, 0, &info), ERR_NOERROR);
    EXPECT_EQ(info.FirmwareCode, KOVA_FIRM_KERNEL);
    EXPECT_EQ(OV_GetChannelInfos(id, 2, &info), ERR_FIRM_FIRMWARENOTLOADED);

    // Loaded and current: nothing to do, nothing sent.
    b.proxy->ClearTransfers();
    // Already loaded and current without forcing: nothing is sent and the off count stays at 1.
    EXPECT_EQ(OV_LoadFirmware(id, chans, results, 4, false, false, "", ""), ERR_NOERROR);
    EXPECT_TRUE(b.proxy->Transfers().empty());
    EXPECT_EQ(b.proxy->Received(CMDE_DLL_VME_COMM_OFF), 1u);
}

TEST_F(FirmwareLoading, Orca4SplitsChannelsByProcessorAndCallerName) {
    TempDir d;
    ScopedDirectory dir(d.path);
    d.Write("kernel4.bin", Image(5000, kDspHead));
    d.Write("kernel5.bin", Image(5000, {}));
    const std::string xlx = d.Write("Orca_iv_0395_aa.xlx", XilinxText(3000));
    std::vector<uint32_t> words;
    uint32_t size = 0;
    ASSERT_EQ(ReadFPGAImage(xlx, XILINX_TARGET, words, size), 0);
    // Even channels (0-based) carry PREMIUM boards (DSP), odd ones PREMIUM_P (ZYNQ).
    const std::string k5 = d.path + "/kernel5.bin";
    const struct {
        const char *bin;
        bool dsp, zynq;
    } cases[] = {{"", true, true}, {"kernel4.bin", true, false}, {k5.c_str(), false, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bin);
        TBench b("orca4", "127.0.1.15", "127.0.1.16");
        ASSERT_EQ(b.error, "");
        int32_t id = 0;
        TDeviceInfos infos{};
        ASSERT_EQ(OV_Connect("127.0.1.15", 2, &id, &infos), ERR_NOERROR);
        uint8_t chans[8] = {1, 1, 1, 1, 1, 1, 1, 1};
        int32_t results[8];
        EXPECT_EQ(OV_LoadFirmware(id, chans, results, 8, false, false, c.bin, nullptr), 0);
        for (int32_t r : results) EXPECT_EQ(r, 0);
        int zynqBlocks = 0, allocs = 0;
        for (const Bytes &m : b.proxy->Transfers()) {
            if (Code(m, true) == CMDE_LOAD_ZYNQ) {
                ++zynqBlocks;
                // 0x00AA sets bits 1, 3, 5 and 7, the odd 0-based channels that carry ZYNQ boards.
                EXPECT_EQ(GetU16(m.data() + 14, true), 0x00AA);
            }
            if (Code(m, true) == CMDE_SEND_TO_DSP) {
                for (int i = 0; i < 16; ++i) EXPECT_EQ(m[12 + i], i < 8 && i % 2 == 0 ? 1 : 0);
            }
            allocs += Code(m, true) == CMDE_ALLOC_MEM_VM42;
        }
        // 5000 bytes need two ZYNQ blocks; the DSP channels share one allocation.
        EXPECT_EQ(zynqBlocks, c.zynq ? 2 : 0);
        EXPECT_EQ(allocs, c.dsp ? 1 : 0);
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(b.proxy->Loaded(i), i % 2 == 0 ? c.dsp : c.zynq) << i;
            // Only the DSP boards take an FPGA image.
            ExpectFpga(b.channels[i], words, c.dsp && i % 2 == 0, i + 1);
        }
        // Disconnects so the next case can connect to the same address again.
        EXPECT_EQ(OV_Disconnect(id), 0);
    }
}

TEST_F(FirmwareLoading, RefusalsLeaveTheChannelsAlone) {
    TempDir d;
    ScopedDirectory dir(d.path);
    d.Write("kernel.bin", Image(5000, kDspHead));
    d.Write("Orca_ii_0437_a6.xlx", XilinxText(100));
    // (channel selected 1-based, loaded, running, outdated kernel, ForceLoad, expected)
    const struct {
        const char *what;
        int channel;
        bool loaded, running, outdated, force;
        int32_t code, chCode;
    } cases[] = {
        {"unplugged", 12, false, false, false, false, ERR_GEN_NOCHANNELSELECTED,
         ERR_GEN_NOCHANNELSELECTED},
        {"running, forced", 2, true, true, false, true, ERR_GEN_CHANNEL_RUNNING, 0},
        {"running, outdated", 2, true, true, true, false, ERR_GEN_CHANNEL_RUNNING, 0},
        {"current, not forced", 2, true, false, false, false, ERR_NOERROR, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TBench b("orca3", "127.0.1.17", "127.0.1.18", [&](TSimBoard &s) {
            // Channel 12 (slot 11) is unplugged; an outdated kernel is set up as program version
            // 430 on slot 1.
            s.plugged[11] = false;
            if (c.outdated) s.slots[1].progVersion = 430;
        });
        ASSERT_EQ(b.error, "");
        // Index 1 is channel 2, the channel the other rows select.
        b.proxy->SetLoaded(1, c.loaded);
        b.channels[1]->running = c.running;
        // The session is used directly so that ForceLoad and the loading flag can be set.
        TTcpComm s(2000);
        ASSERT_EQ(s.Connect("127.0.1.17"), ERR_NOERROR);
        TArrayOfNBCHboolean sel{};
        sel[c.channel - 1] = 1;
        TArrayOfNBCHint32 res;
        // A refusal happens before anything is sent: no transfers and no VME-off, checked below.
        EXPECT_EQ(s.LoadFirmware(sel, res, "", "", false, c.force), c.code);
        EXPECT_EQ(res[c.channel - 1], c.chCode);
        EXPECT_TRUE(b.proxy->Transfers().empty());
        EXPECT_EQ(b.proxy->Received(CMDE_DLL_VME_COMM_OFF), 0u);
        EXPECT_FALSE(s.FFirmwareLoading);
        // A request while one runs on the session.
        s.FFirmwareLoading = true;
        // A session already loading refuses a second request, even a forced one.
        EXPECT_EQ(s.LoadFirmware(sel, res, "", "", false, true), ERR_GEN_FUNCTIONINPROGRESS);
        s.FFirmwareLoading = false;
    }
}

TEST_F(FirmwareLoading, FlashRestartsTheBoardAndTheSessionReconnects) {
    TempDir d;
    const std::string flash = d.Write("board.flash", Image(9000, kElfHead));
    // A short reconnect step and limit keep the wait brief: a restart of 700 ms falls inside the
    // 1500 ms limit, and a board that never returns (-1) ends with WAITINGACK.
    ScopedEnv step("FERROX_FLASH_RECONNECT_STEP_MS", "200");
    ScopedEnv limit("FERROX_FLASH_RECONNECT_LIMIT_MS", "1500");
    const struct {
        int restartMs;
        int32_t code;
    } cases[] = {{700, ERR_NOERROR}, {-1, ERR_COMM_WAITINGACK}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.restartMs);
        TBench b("orca3", "127.0.1.19", "127.0.1.20");
        ASSERT_EQ(b.error, "");
        b.proxy->SetFlashRestart(c.restartMs);
        TTcpComm s(2000);
        ASSERT_EQ(s.Connect("127.0.1.19"), ERR_NOERROR);
        // Not a flash image: refused, the session stays.
        EXPECT_EQ(s.LoadFlash(d.Write("board.bin", Image(100, kElfHead)), true),
                  ERR_FIRM_FIRMINVALIDFILE);
        EXPECT_TRUE(s.IsSocketsCreated());
        EXPECT_EQ(s.LoadFlash(flash, true), c.code);
        EXPECT_EQ(b.proxy->Restarts(), 1u);
        // The sockets exist again only when the board came back within the limit.
        EXPECT_EQ(s.IsSocketsCreated(), c.code == ERR_NOERROR);
        if (c.code == ERR_NOERROR) {
            // After reconnecting, the session has read the board's device code again.
            EXPECT_EQ(s.DeviceInfos().DeviceCode, 5);
            EXPECT_EQ(s.TestConn(), ERR_NOERROR);
        }
    }
}

}  // namespace
