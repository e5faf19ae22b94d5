// The emulated channel firmwares.
#include "SimKernel.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "FerroxDef.h"
#include "SimImage.h"
#include "UDeviceFamily.h"
#include "UKernelCodes.h"
#include "UProtocol.h"

namespace ferrox::sim {

namespace {

// Kinds of pending messages.
enum : uint8_t { kMsgConfigured = 0, kMsgStarted = 1, kMsgStopped = 2, kMsgFinished = 3 };
// Each text is sent by CMD_KERNEL_GET_MESSAGE as a length word followed by one word per character.
constexpr const char *kStartedText = "experiment started";
constexpr const char *kStoppedText = "experiment stopped";
constexpr const char *kFinishedText = "experiment finished";

// Wall-clock milliseconds since the epoch, handed to the experiment at start; the simulation
// itself follows FClock.
int64_t EpochMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// 64 words of 4 bytes fill FFileName's 256 bytes exactly.
constexpr uint32_t kNameWords = 64;  // 256 bytes of the experiment file name

// Ground modes KOVA_MODE_* and connection modes KOVA_CONN_* the board knows.
constexpr uint32_t kMaxGround = KOVA_MODE_FLOATING;
// CMD_KERNEL_SET_HARDCONF refuses a ground mode above kMaxGround or a connection mode above
// kMaxConn.
constexpr uint32_t kMaxConn = KOVA_CONN_HV;

// FPGA image words go in at most this many per memory load.
constexpr uint32_t kMemoryLoadMax = 1012;
// The FPGA image memory: the channel's memory, at most 16 MiB.
constexpr uint64_t kFpgaMemoryMax = 16u * 1024 * 1024;
// Returned as the command's result, with no answer words, when a memory load's header or range is
// refused.
constexpr int16_t kBadRequest = ERR_GEN_INVALIDPARAMETERS;

}  // namespace

// Steady clock, so changes to the wall clock do not move simulated experiments or FPGA
// configuration times.
double SimClockSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool SimLatticeBoard(uint8_t deviceCode, uint32_t boardVersion) {
    return ORCA3Device(deviceCode) && (boardVersion == 23 || boardVersion == 24);
}

// A non-positive timeScale counts as 1; with a null fpga the kernel programs FOwnFpga.
TSimKernelChannel::TSimKernelChannel(const TSimSlot &slot, int slotNumber, uint8_t deviceCode,
                                     const TSimRunSettings &run, TSimFpga *fpga)
    : FConf(slot.channel),
      FNameBase(IsOrca4Layout(deviceCode) ? 27 : 20),
      FDevice(deviceCode),
      FTimeScale(run.timeScale > 0 ? run.timeScale : 1.0),
      FFpga(fpga != nullptr ? fpga : &FOwnFpga),
      FExp(run, slot.channel.floatFormat, slot.channel.memWords, IsOrca4Layout(deviceCode),
           slot.channel.optErr, slot.channel.optPos, uint32_t(slotNumber)),
      FClock(SimClockSeconds) {
    // Dereferenced unconditionally in Describe, so an unset serial gets a default: slot 3 reads
    // 1003.
    if (!FConf.serial) FConf.serial = 1000u + uint32_t(slotNumber);
    // A zero version means "as the slot describes it".
    if (FConf.firmwareVersion == 0) FConf.firmwareVersion = slot.progVersion;
    if (FConf.fpgaVersion == 0) FConf.fpgaVersion = slot.fpgaVersion;
    // FOwnFpga is only used when no FPGA was passed in.
    FOwnFpga.loaded = slot.fpgaLoaded;
    FOwnFpga.version = uint16_t(FConf.fpgaVersion);
    // Keeps the copy_n in Describe within d's kSimDescriptorWords words and sends at least one
    // word.
    FConf.descriptorWords = std::clamp<uint32_t>(FConf.descriptorWords, 1, kSimDescriptorWords);
    if (FConf.message.size() > kSimMaxMessage) FConf.message.resize(kSimMaxMessage);
    // Queued at construction, so the first CMD_KERNEL_GET_MESSAGE returns the configured text.
    if (!FConf.message.empty()) PushMessage(kMsgConfigured);
}

void TSimKernelChannel::SetTechniques(std::vector<TSimTechnique> techniques) {
    FExp.SetTechniques(std::move(techniques));
}

uint32_t TSimKernelChannel::Received(uint32_t code) const {
    // Codes from kCountedCodes up share the last counter; relaxed atomics let other threads read
    // counts while the loop thread adds.
    return FReceived[std::min(code, kCountedCodes)].load(std::memory_order_relaxed);
}

void TSimKernelChannel::PushMessage(uint8_t kind) {
    // Example: 64 pending with head 5: the head moves to 6 and the new kind goes to (6 + 63) % 64
    // = 5, the slot just freed.
    if (FMsgCount == kMessageRing) {  // full: the oldest goes
        FMsgHead = (FMsgHead + 1) % kMessageRing;
        --FMsgCount;
    }
    FMessages[(FMsgHead + FMsgCount) % kMessageRing] = kind;
    ++FMsgCount;
}

// The channel descriptor: the board's words, then, once a file name has been
// set, the name region. Where both claim a word the descriptor keeps it.
void TSimKernelChannel::Describe(uint32_t *ans, uint32_t *ansWords) const {
    // An all-zero name counts as unset; only then does the descriptor keep the board's own length.
    const bool named =
        std::any_of(FFileName.begin(), FFileName.end(), [](uint8_t b) { return b != 0; });
    // Named: e.g. FNameBase 20 gives 20 + 64 = 84 words.
    const uint32_t n = named ? FNameBase + kNameWords : FConf.descriptorWords;
    std::fill_n(ans, n, 0u);
    if (named) {
        for (uint32_t k = 0; k < kNameWords; ++k) {
            const uint8_t *b = FFileName.data() + 4 * k;
            // Bytes are packed little-endian: "abcd" becomes 0x64636261.
            ans[FNameBase + k] =
                uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
        }
    }
    const TSimChannelConf &c = FConf;
    // Words not set below (4 to 6, 23) read 0.
    uint32_t d[kSimDescriptorWords] = {};
    d[0] = FState;
    d[1] = *c.serial;
    d[2] = FExp.MemFilled();
    d[3] = c.memWords;
    d[7] = c.boardVersion;
    d[8] = c.firmwareVersion;
    d[9] = FFpga->byHost ? FFpga->version : c.fpgaVersion;
    d[10] = c.ampCode;
    d[11] = c.zboard;
    d[12] = c.maxIRange;
    d[13] = c.minIRange;
    d[14] = c.maxBandwidth;
    d[15] = uint32_t(FExp.Techniques().size());
    d[16] = FGroup;
    d[17] = FPcId;
    d[18] = FTimeHMS;
    d[19] = FTimeYMD;
    d[20] = c.lcBoard;
    d[21] = c.amp1A48V;
    d[22] = c.nb4A10V;
    d[24] = c.ulcz;
    d[25] = c.gpra;
    d[26] = c.nb10A5V;
    d[27] = c.nb2A30V;
    d[28] = c.nb1A48VB;
    d[29] = c.floatFormat;
    d[30] = c.cpuCie;
    d[31] = c.vu;
    d[32] = c.vuSupported;
    // Copied after the name region, so a board word at or past FNameBase overwrites a name word.
    std::copy_n(d, c.descriptorWords, ans);
    *ansWords = n;
}

int16_t TSimKernelChannel::Handle(uint32_t, const uint32_t *req, uint32_t reqWords, uint32_t *ans,
                                  uint32_t *ansWords) {
    // Words the command did not send read as 0, as in the library's cleared buffer.
    auto w = [&](uint32_t k) { return k < reqWords ? req[k] : 0u; };
    const uint32_t code = w(0);
    // Counted before dispatch, so unknown codes are counted too.
    FReceived[std::min(code, kCountedCodes)].fetch_add(1, std::memory_order_relaxed);
    *ansWords = 0;
    // The experiment catches up with the clock; once it has run to its end
    // the channel stops.
    FExp.Advance(FClock());
    // A run that the experiment has ended turns into a stop here, on whatever command comes next;
    // the finished message is queued only when the experiment reports one.
    if (FState == KOVA_STATE_RUN && !FExp.Running()) {
        FState = KOVA_STATE_STOP;
        if (FExp.TakeFinished()) PushMessage(kMsgFinished);
    }
    switch (code) {
        case CMD_KERNEL_GET_CH_INFOS:
            Describe(ans, ansWords);
            return 0;
        case CMD_KERNEL_GET_MESSAGE: {
            // An empty queue answers a single zero length word.
            if (FMsgCount == 0) {
                ans[0] = 0;
                *ansWords = 1;
                return 0;
            }
            const uint8_t kind = FMessages[FMsgHead];
            FMsgHead = (FMsgHead + 1) % kMessageRing;
            --FMsgCount;
            const char *text = kind == kMsgStarted    ? kStartedText
                               : kind == kMsgStopped  ? kStoppedText
                               : kind == kMsgFinished ? kFinishedText
                                                      : FConf.message.c_str();
            // The configured text uses its stored size, so bytes after an embedded zero are sent
            // too; the fixed texts use strlen.
            const uint32_t len = kind == kMsgConfigured ? uint32_t(FConf.message.size())
                                                        : uint32_t(std::strlen(text));
            ans[0] = len;
            for (uint32_t i = 0; i < len; ++i) ans[1 + i] = uint8_t(text[i]);
            *ansWords = 1 + len;
            return 0;
        }
        case CMD_KERNEL_GET_OPT_ERR:
            ans[0] = uint32_t(FConf.optErr);
            ans[1] = uint32_t(FConf.optPos);
            *ansWords = 2;
            return 0;
        case CMD_KERNEL_SET_HARDCONF:
            // A mode the board does not know is refused; the old one stays.
            if (w(1) > kMaxGround || w(2) > kMaxConn) {
                // 1 tells the host the modes were refused; 0 that they were taken.
                ans[0] = 1;
            } else {
                FGround = w(1);
                FConn = w(2);
                ans[0] = 0;
            }
            *ansWords = 1;
            return 0;
        case CMD_KERNEL_GET_HARDCONF:
            ans[0] = FGround;
            ans[1] = FConn;
            *ansWords = 2;
            return 0;
        // No answer words; a short request clears the missing fields and name bytes, since w
        // yields 0 for them.
        case CMD_KERNEL_SET_CH_INFOS:
            FGroup = w(1);
            FPcId = w(2);
            FTimeHMS = w(3);
            FTimeYMD = w(4);
            // Request words 5 to 68 unpack byte by byte, lowest byte first, the reverse of
            // Describe's packing.
            for (uint32_t k = 0; k < kNameWords; ++k) {
                const uint32_t v = w(5 + k);
                for (uint32_t i = 0; i < 4; ++i) FFileName[4 * k + i] = uint8_t(v >> (8 * i));
            }
            return 0;
        case CMD_KERNEL_LOAD_PROTOCOL:
            ans[0] = FExp.Load(req, reqWords);
            *ansWords = 1;
            return 0;
        case CMD_KERNEL_MAKE_PROTOCOL:
            ans[0] = FExp.Make(w(1));
            *ansWords = 1;
            return 0;
        case CMD_KERNEL_UPDATE_PARAMS:
            return FExp.Update(req, reqWords);
        case CMD_KERNEL_GET_DATA:
            *ansWords = FExp.Data(w(1), ans);
            return 0;
        case CMD_KERNEL_READ_PARAMS: {
            const std::vector<TSimTechnique> &techniques = FExp.Techniques();
            // An index past the table answers technique id 0 with 0 parameters.
            if (w(1) >= techniques.size()) {
                ans[0] = ans[1] = 0;
                *ansWords = 2;
                return 0;
            }
            const TSimTechnique &t = techniques[w(1)];
            // Caps the parameters so 2 + n words never exceed kSimMaxWords.
            const uint32_t n = uint32_t(std::min<size_t>(t.params.size(), kSimMaxWords - 2));
            ans[0] = t.id;
            ans[1] = n;
            std::copy_n(t.params.begin(), n, ans + 2);
            *ansWords = 2 + n;
            return 0;
        }
        case CMD_KERNEL_GET_HARDSETTINGS: {
            // Words 0 and 2 stay 0; an index past the table answers these three zero words.
            ans[0] = ans[1] = ans[2] = 0;
            *ansWords = 3;
            const std::vector<TSimTechnique> &techniques = FExp.Techniques();
            if (w(1) >= techniques.size()) return 0;
            const TSimTechnique &t = techniques[w(1)];
            const uint32_t n = uint32_t(std::min<size_t>(t.settings.size(), kSimMaxWords - 3));
            ans[1] = t.id;
            std::copy_n(t.settings.begin(), n, ans + 3);
            *ansWords = 3 + n;
            return 0;
        }
        // State becomes RUN either way; the message and experiment start happen only on a
        // transition.
        case CMD_KERNEL_START_PROTOCOL:
            // A start while running leaves the run as it is.
            if (FState != KOVA_STATE_RUN) {
                PushMessage(kMsgStarted);
                FExp.Start(FClock(), EpochMs());
            }
            FState = KOVA_STATE_RUN;
            return 0;
        case CMD_KERNEL_STOP_PROTOCOL:
            // A stop is always passed to the experiment, but queues a message only when leaving
            // another state.
            if (FState != KOVA_STATE_STOP) PushMessage(kMsgStopped);
            FState = KOVA_STATE_STOP;
            FExp.Stop();
            return 0;
        // Clears the experiment information and name, so Describe falls back to the board's words;
        // pending messages and hardware modes are kept.
        case CMD_KERNEL_INIT:
            FState = KOVA_STATE_STOP;
            FGroup = FPcId = FTimeHMS = FTimeYMD = 0;
            FFileName.fill(0);
            FExp.Init();
            return 0;
        case CMD_KERNEL_GET_XILINX_VERSION:
            ans[0] = FpgaVersionNow();
            // 0 when the FPGA holds a configuration, 1 when it does not.
            ans[1] = FFpga->loaded ? 0 : 1;
            *ansWords = 2;
            return 0;
        case CMD_KERNEL_MEMORY_LOAD:
            return MemoryLoad(req, reqWords);
        case CMD_KERNEL_XILINX_LOAD:
        case CMD_KERNEL_LATTICE_LOAD:
            ans[0] = Configure(code == CMD_KERNEL_LATTICE_LOAD, w(1));
            *ansWords = 1;
            return 0;
        // Codes not listed get an error result with no answer words.
        default:
            return ERR_GEN_FUNCTIONFAILED;
    }
}

// The version the kernel reports: the descriptor's until the host
// configures the FPGA, the FPGA's own from then on.
uint16_t TSimKernelChannel::FpgaVersionNow() {
    // Settles first so a configuration whose time has passed is reported.
    FFpga->Settle(FClock());
    return FFpga->byHost ? FFpga->version : uint16_t(FConf.fpgaVersion);
}

// CMD_KERNEL_MEMORY_LOAD: w1 offset (words), w2 count, then the words. Each
// word holds four bytes of the image, the first the most significant.
int16_t TSimKernelChannel::MemoryLoad(const uint32_t *req, uint32_t reqWords) {
    // Word 0 is the command code, then offset and count.
    if (reqWords < 3) return kBadRequest;
    const uint64_t offset = req[1], count = req[2];
    // In bytes: memWords 1048576 gives 4 MiB, and no board gets more than 16 MiB.
    const uint64_t capacity = std::min(uint64_t(FConf.memWords) * 4, kFpgaMemoryMax);
    // Example: offset 1000, count 12 needs 15 request words and 4048 bytes of capacity.
    if (count == 0 || count > kMemoryLoadMax || count > reqWords - 3 ||
        (offset + count) * 4 > capacity)
        return kBadRequest;
    // Reserved once at full capacity, so later resizes do not reallocate.
    if (FFpgaMem.capacity() < capacity) FFpgaMem.reserve(size_t(capacity));
    // A load at offset 0 starts the byte count afresh; earlier bytes stay in FFpgaMem.
    if (offset == 0) FFpgaBytes = 0;  // a new image
    const size_t end = size_t(offset + count) * 4;
    if (FFpgaMem.size() < end) FFpgaMem.resize(end);
    uint8_t *p = FFpgaMem.data() + offset * 4;
    // Big-endian unpack: 0x11223344 gives bytes 11 22 33 44.
    for (uint64_t k = 0; k < count; ++k, p += 4) {
        const uint32_t v = req[3 + k];
        p[0] = uint8_t(v >> 24);
        p[1] = uint8_t(v >> 16);
        p[2] = uint8_t(v >> 8);
        p[3] = uint8_t(v);
    }
    // The highest end reached, so words loaded out of order still count.
    FFpgaBytes = std::max(FFpgaBytes, end);
    return 0;
}

// CMD_KERNEL_XILINX_LOAD / CMD_KERNEL_LATTICE_LOAD (w1: the file's size in
// bytes): the FPGA configures from the image in memory; it takes
// kSimFpgaConfigureSeconds of simulated time and holds nothing meanwhile.
// The image must be of the command's kind and of the board's FPGA. Answers
// 1 when the configuration starts, 0 when the FPGA refuses the image.
uint32_t TSimKernelChannel::Configure(bool lattice, uint32_t fileBytes) {
    const double now = FClock();
    FFpga->Settle(now);
    // Xilinx uses every loaded byte, since SimReadImage allows trailing ones; Lattice uses the
    // host's file size, and a size past the loaded bytes gives 0, which refuses the image.
    size_t n = FFpgaBytes;
    if (lattice) n = fileBytes <= FFpgaBytes ? fileBytes : 0;
    TImageInfo info;
    const bool ok = n > 0 && SimReadImage(FFpgaMem.data(), n, info).empty() &&
                    info.kind == (lattice ? TImageKind::Lattice : TImageKind::Xilinx) &&
                    SimLatticeBoard(FDevice, FConf.boardVersion) == lattice;
    // Both outcomes leave the FPGA empty with byHost set; the version register reads 0 until
    // Settle completes an accepted image.
    FFpga->byHost = true;
    FFpga->loaded = false;
    FFpga->version = 0;
    // Example: timeScale 10 makes the one simulated second last 0.1 s; a refused image has no end
    // time, so the FPGA stays unloaded.
    FFpga->readyAt = ok ? now + kSimFpgaConfigureSeconds / FTimeScale : -1;
    FFpga->pendingOk = ok;
    FFpga->pendingVersion = ok ? uint16_t(info.version) : 0;
    return ok ? 1 : 0;
}

int16_t TSimEchoChannel::Handle(uint32_t, const uint32_t *req, uint32_t reqWords, uint32_t *ans,
                                uint32_t *ansWords) {
    // Long requests are cut to the answer's kSimMaxWords.
    const uint32_t n = std::min(reqWords, kSimMaxWords);
    std::copy_n(req, n, ans);
    *ansWords = n;
    return 0;
}

std::unique_ptr<ISimChannel> SimMakeChannel(const TSimBoard &b, uint32_t channel0, TSimFpga *fpga) {
    // On device 26 several channels share one module slot; elsewhere each channel has its own
    // slot.
    const uint32_t slot = b.deviceCode == DEVICE_CELLA ? channel0 / NB_CHMOD : channel0;
    if (!b.autoChannels || slot >= uint32_t(kSimSlots) || !b.plugged[slot]) return nullptr;
    const TSimSlot &s = b.slots[slot];
    switch (s.progCode) {
        case KOVA_FIRM_KERNEL:
        case KOVA_FIRM_KERNEL6:
            // slotNumber counts from 1.
            return std::make_unique<TSimKernelChannel>(s, int(slot) + 1, b.deviceCode, b.run, fpga);
        case KOVA_FIRM_ECAL:
        case KOVA_FIRM_ECAL4:
            return std::make_unique<TSimEchoChannel>();
        case KOVA_FIRM_INTERPR:
            return std::make_unique<TSimErrorChannel>(int16_t(ERR_GEN_AMPERO_LOADED));
        case KOVA_FIRM_NONE:
            return std::make_unique<TSimErrorChannel>(int16_t(ERR_FIRM_FIRMWARENOTLOADED));
        // Null leaves the channel to the server's fallback handler.
        default:
            return nullptr;
    }
}

}  // namespace ferrox::sim
