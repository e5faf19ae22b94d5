// Image transfer through the communication board: TRcvtComm::LoadBinFile.
//
// Runs in the caller's thread on link 1's engine, under the connection's
// lock; the acknowledgements come through the engine's usual send-and-wait.
// One block is read, sent and acknowledged before the next is read.
#include <cstring>
#include <memory>

#include "Env.h"
#include "UDeviceBinFilesName.h"
#include "UDeviceTargetValidator.h"
#include "UGaugeFrm.h"
#include "UMessageBuffer.h"
#include "URcvtComm.h"

namespace ferrox {

namespace {

// The image file, open for reading; closed on every way out.
class TImageFile {
public:
    // A failed open leaves the reader null, which IsOpen reports; Size, Read and Rewind
    // dereference the reader, so they may be called only after IsOpen returned true.
    explicit TImageFile(const std::string &name)
        : FFile(platform::CurrentEnv()->OpenFileReader(name)) {}
    bool IsOpen() const { return FFile != nullptr; }
    // The size the file system reports; -1 when unknown.
    int64_t Size() const { return FFile->Size(); }
    // Up to n bytes, fewer only at the end of the file or on an error.
    size_t Read(uint8_t *p, size_t n) {
        const int64_t got = FFile->Read(p, n);
        // An error (negative count) and end of file both come back as 0, so callers cannot tell
        // them apart.
        return got > 0 ? static_cast<size_t>(got) : 0;
    }
    // The header check consumes the first bytes, so the file must go back to offset 0 before the
    // first block is read.
    bool Rewind() { return FFile->Seek(0); }

private:
    std::unique_ptr<platform::IFileReader> FFile;
};

bool FileExists(const std::string &name) { return platform::CurrentEnv()->FileExists(name); }

// Progress step of one block: trunc(n * 100 / size + 1).
uint32_t BlockStep(size_t n, int64_t size) {
    // The caller refuses a size of 0 before any block, so the division is defined; for example n =
    // 4344 and size = 10000 gives 43.44 + 1, truncated to 44.
    return static_cast<uint32_t>(static_cast<double>(n) * 100.0 / static_cast<double>(size) + 1.0);
}

// Clears the busy mark on every way out.
struct TLoadingMark {
    std::atomic<bool> &flag;
    // Built only after the flag was won, so only the call that set the flag ever clears it,
    // including on the return from the catch.
    ~TLoadingMark() { flag = false; }
};

}  // namespace

int32_t TRcvtComm::LoadBinFile(uint8_t Target, const std::string &FName, bool TestCS,
                               TArrayOfNBCHboolean &channels, TArrayOfNBCHint32 &res) {
    bool idle = false;
    // A second concurrent call fails the exchange and leaves the flag untouched, so one transfer
    // runs at a time.
    if (!FFirmwareLoading.compare_exchange_strong(idle, true)) return ERR_GEN_FUNCTIONINPROGRESS;
    TLoadingMark mark{FFirmwareLoading};
    if (!IsDeviceAllowed()) return ERR_GEN_NOTCONNECTED;
    std::shared_ptr<IMessageBuffer> builder;
    // Read once so every message of this transfer uses the same byte order.
    const bool ov = IsOVboard();
    int32_t result = ERR_NOERROR;
    try {
        // Cleared first, so every early error leaves all per-channel results at 0.
        std::memset(res, 0, sizeof(TArrayOfNBCHint32));
        if (!FileExists(FName)) return ERR_FIRM_FIRMFILENOTEXISTS;
        int first = 0;
        // Finds the 1-based number of the first selected channel; with only channels[1] set, first
        // becomes 2.
        for (int i = 1; i <= NB_CH && first == 0; ++i)
            if (channels[i - 1]) first = i;
        if (first == 0) return ERR_GEN_NOCHANNELSELECTED;

        TSendToDSPRec start{};
        if (TestCS) {
            uint32_t sum = 0;
            // A file that cannot be read whole sends TestCheckSum 0, with the partial sum still in
            // CheckSum.
            start.TestCheckSum = ComputeCheckSum(FName, sum) ? 1 : 0;
            start.CheckSum = sum;
        }

        const auto validator = TTargetValidatorFactory::GetTargetValidator(Target, ov);
        if (!validator) return ERR_GEN_FUNCTIONFAILED;
        if (validator->NotValidateExtension(FName)) return ERR_FIRM_FIRMINVALIDFILE;

        TImageFile file(FName);
        if (!file.IsOpen()) return ERR_FIRM_FIRMFILEACCESSFAILED;
        const int64_t size = file.Size();
        // Refuses an empty file, an unknown size (-1) and any size of 0xFFFFFFFF or more.
        if (size <= 0 || size >= int64_t{0xFFFFFFFF}) return ERR_FIRM_FIRMFILEACCESSFAILED;
        uint8_t CheckBuf[kImageHeaderSize];
        // A file shorter than the header is refused here; the rewind makes the first block start
        // at byte 0.
        if (file.Read(CheckBuf, sizeof CheckBuf) != sizeof CheckBuf || !file.Rewind())
            return ERR_FIRM_FIRMFILEACCESSFAILED;
        int64_t RemainingBytes = size;
        if (validator->NotCompareMemory(CheckBuf)) return ERR_FIRM_FIRMINVALIDFILE;

        const TCtrlType ct = GetCtrlType();
        const bool before8 = UseRecBeforeV800(ct);
        const bool v8 = UseRecV8xx(ct);
        // Kept until the end because a failed transfer needs the same builder's release message.
        builder = TMessageBufferFactory::GetRcvtMessageBuffer(before8, v8, Target, channels);
        int32_t err = 0;

        if (Target == ZYNQ_TARGET) {
            // ZYNQ blocks exist only in the newest record forms.
            if (before8 || v8) return ERR_GEN_FUNCTIONFAILED;
            int len = 0;
            uint8_t *msg = builder->FillMessageBuffer(static_cast<int16_t>(first),
                                                      static_cast<int32_t>(size), Target, ov, len);
            InitGaugeFrm(kGaugeTitleFirmware, FName, false);
            // A one-block image sends flags 3 (FIRST and LAST). A 5000-byte image sends 4328 bytes
            // with flag 1, then 672 bytes with flag 2.
            uint16_t flags = ZYNQFW_FIRST;
            while (RemainingBytes > 0) {
                const size_t n = file.Read(msg + SEND_ZYNQ_BUF_OFFSET, SEND_ZYNQ_BUF);
                // A read of 0 while bytes remain means the file is shorter than its reported size
                // or could not be read.
                if (n == 0) return ERR_COMM_LOADFIRMWAREFAILED;
                RemainingBytes -= static_cast<int64_t>(n);
                IncGaugePos(BlockStep(n, size));
                if (RemainingBytes <= 0) flags |= ZYNQFW_LAST;
                PutU16(msg + SEND_ZYNQ_FLAGS_OFFSET, flags, ov);
                if (!SendBufferToORCA(msg, len, CMDE_LOAD_ZYNQ, 0, err))
                    return ERR_COMM_LOADFIRMWAREFAILED;
                // Middle blocks carry neither flag.
                flags = 0;
            }
        } else {
            int len = 0;
            const uint8_t *alloc = builder->FillMessageBuffer(
                static_cast<int16_t>(first), static_cast<int32_t>(size), Target, ov, len);
            if (!SendBufferToORCA(alloc, len, CMDE_ALLOC_MEM_VM42, 0, err))
                return ERR_COMM_ALLOCMEMFAILED;
            // One block buffer serves every send: InitSendToVM42 writes its header once, and only
            // the word count and the payload change per block.
            std::unique_ptr<uint8_t[]> block(new uint8_t[SEND_TO_VM42_SIZE]);
            uint8_t *msg = block.get();
            uint8_t *buf = msg + SEND_TO_VM42_BUF_OFFSET;
            InitSendToVM42(msg, ov);
            SetGaugeVisible(false);
            if (Target == VM62_TARGET)
                InitGaugeFrm(kGaugeTitleFlash, FName, true);
            else
                InitGaugeFrm(kGaugeTitleFirmware, FName, false);
            const bool swap = Target == DSP_TARGET && !ov;
            while (RemainingBytes > 0) {
                const size_t n = file.Read(buf, SEND_TO_VM42_BUF);
                RemainingBytes -= static_cast<int64_t>(n);
                IncGaugePos(BlockStep(n, size));
                // For 10000 bytes the blocks are 4344 (5656 left), 4344 (1312 left) and 1312
                // (last). A file whose length differs from the reported size fits neither case and
                // stops the transfer.
                const bool whole = n == size_t{SEND_TO_VM42_BUF} && RemainingBytes >= 0;
                const bool last = n < size_t{SEND_TO_VM42_BUF} && RemainingBytes == 0;
                if (!whole && !last) {
                    result = ERR_COMM_LOADFIRMWAREFAILED;
                    break;
                }
                // A full block of 4344 bytes gives 2172 words.
                const uint16_t words = BlockWords(static_cast<uint32_t>(n));
                if (swap) {
                    // The DSP reads 16-bit words; the image holds them low byte first.
                    for (uint32_t w = 0; w < words; ++w) std::swap(buf[2 * w], buf[2 * w + 1]);
                }
                // The word count sits just before the payload, and the whole
                // SEND_TO_VM42_SIZE-byte block is sent whatever n is.
                PutU16(msg + 12, words, ov);
                if (!SendBufferToORCA(msg, SEND_TO_VM42_SIZE, CMDE_SEND_TO_VM42, 0, err)) {
                    result = ERR_COMM_LOADFIRMWAREFAILED;
                    break;
                }
            }
            if (result == ERR_NOERROR) {
                // The same record serves both start forms; v8 chooses which one is built.
                const auto dsp = TMessageDSPBufferFactory::GetMessageDSPMBuffer(v8, start, start);
                const uint8_t *sm = dsp->FIllDSPMessageBuffer(Target, channels, ov, len);
                // A flash image makes the board restart: its acknowledgement
                // may never come.
                if (!SendBufferToORCA(sm, len, CMDE_SEND_TO_DSP, 0, err) && Target != VM62_TARGET)
                    result = ERR_COMM_LOADFIRMWAREFAILED;
            }
            if (result != ERR_NOERROR) {
                int rlen = 0;
                // Only the non-ZYNQ path gets here. The release send's result is ignored so the
                // transfer's own error is returned.
                const uint8_t *rel = builder->FreeDevicememory(ov, rlen);
                int32_t ignored = 0;
                if (rel != nullptr) SendBufferToORCA(rel, rlen, CMDE_ALLOC_MEM_VM42, 0, ignored);
                return result;
            }
        }

        if (Target == DSP_TARGET || Target == ZYNQ_TARGET) {
            // The board's answer refreshes the controller type, so the channels' program codes are
            // read after the load.
            if (!SendCmde(CMDE_GET_CHANNELS_LOAD, 0, err)) return ERR_COMM_COMMFAILED;
            SendCmde(CMDE_CONTROLER_TYPE, 0, err);  // the channels' programs, current
            const TCtrlType now = GetCtrlType();
            for (int i = 0; i < NB_CH; ++i) {
                if (!channels[i]) continue;
                const uint16_t code = now.DSPprogCode[i];
                // Only DSP loads mark channels; a ZYNQ load still returns ERR_NOERROR with res
                // left at 0.
                if (Target == DSP_TARGET &&
                    (code == PRGM_NONE || code == PRGM_UNK || code == PRGM_BAD_INTERPR))
                    res[i] = ERR_FIRM_FIRMLOADINGFAILED;
            }
        }
        return ERR_NOERROR;
    } catch (...) {
        // Any exception ends here; the file and the busy flag are released by their destructors.
        return ERR_GEN_FUNCTIONFAILED;
    }
}

}  // namespace ferrox
