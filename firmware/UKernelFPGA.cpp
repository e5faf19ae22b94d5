// FPGA programming through the channel kernels (TKernelCom methods).
#include "UKernelFPGA.h"

#include <algorithm>
#include <cstring>

#include "Env.h"
#include "UDeviceBinFilesName.h"
#include "UDeviceFamily.h"
#include "UDeviceTargetValidator.h"
#include "UFPGABoards.h"
#include "UGaugeFrm.h"
#include "UKernelCom.h"
#include "UMessageBuffer.h"

namespace ferrox {

namespace {

// Board ID a channel keeps when none was read for it. The IDs are filled with it before the
// reading, and on ORCA3 devices a channel still holding it takes neither image.
constexpr uint32_t kNoBoard = 255;
constexpr uint32_t kBoardsLattice[] = {23, 24};  // BOARDS_ORCA3_LATTICE

bool IsLatticeBoard(uint32_t id) {
    return std::find(std::begin(kBoardsLattice), std::end(kBoardsLattice), id) !=
           std::end(kBoardsLattice);
}

bool RegularFileExists(const std::string &name) {
    return !name.empty() && platform::CurrentEnv()->FileExists(name);
}

// Value of one ASCII hexadecimal digit in either case, or -1 for any other byte: '7' gives 7, and
// 'b' and 'B' both give 11.
int HexDigit(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Both outputs are cleared first, so a failure leaves no words and a size of 0. The file is read
// in one call, and every check is left to ConvertFPGAImage.
int32_t ReadFPGAImage(const std::string &fname, uint8_t aFPGATarget, std::vector<uint32_t> &words,
                      uint32_t &fileSize) {
    words.clear();
    fileSize = 0;
    const auto file = platform::CurrentEnv()->OpenFileReader(fname);
    if (!file) return ERR_FIRM_XILFILEACCESSFAILED;
    const int64_t fsize = file->Size();
    if (fsize <= 0 || fsize >= int64_t{0xFFFFFFFF}) return ERR_FIRM_XILFILEACCESSFAILED;
    const size_t size = static_cast<size_t>(fsize);
    std::vector<uint8_t> bytes(size);
    // A file that ends early keeps what came, one that fails to read nothing:
    // the checks below judge what is there.
    const int64_t read = file->Read(bytes.data(), size);
    // A failed read (a negative result) counts as nothing read, which then fails the header check
    // as an access failure.
    const size_t got = read > 0 ? static_cast<size_t>(read) : 0;
    bytes.resize(got);
    const int32_t r = ConvertFPGAImage(bytes, size, FileExtension(fname), aFPGATarget, words);
    if (r == ERR_NOERROR) fileSize = static_cast<uint32_t>(size);
    return r;
}

// The order of the checks decides the code. A zero size, more bytes than declared or a header not
// fully read give ERR_FIRM_XILFILEACCESSFAILED. A wrong extension, or a bad header or odd size on
// a Xilinx image, give ERR_FIRM_XILINVALIDFILE. Only after that does a short read give the access
// failure, so a truncated file with a bad header is reported as invalid.
int32_t ConvertFPGAImage(std::vector<uint8_t> &bytes, size_t size, const std::string &ext,
                         uint8_t aFPGATarget, std::vector<uint32_t> &words) {
    words.clear();
    const size_t got = bytes.size();
    if (size == 0 || got > size) return ERR_FIRM_XILFILEACCESSFAILED;
    // The header must be readable before anything else is judged.
    if (got < size_t{kImageHeaderSize}) return ERR_FIRM_XILFILEACCESSFAILED;
    if (ext != ".xlx" && ext != ".bit") return ERR_FIRM_XILINVALIDFILE;
    const bool xilinx = aFPGATarget == XILINX_TARGET;
    // Xilinx text has an even length: hex pairs plus the two-character line end. A Lattice image
    // gets no content check.
    if (xilinx && ((size & 1) != 0 || std::memcmp(bytes.data(), XHeader, kImageHeaderSize) != 0))
        return ERR_FIRM_XILINVALIDFILE;
    if (got != size) return ERR_FIRM_XILFILEACCESSFAILED;
    if (xilinx) {
        // Two hex digits per byte, then a two-character line end.
        const size_t n = (size - 2) / 2;
        for (size_t i = 0; i < n; ++i) {
            const int hi = HexDigit(bytes[2 * i]), lo = HexDigit(bytes[2 * i + 1]);
            if (hi < 0 || lo < 0) return ERR_FIRM_XILINVALIDFILE;
            // The conversion is done in place. Byte i is written only after bytes 2i and 2i+1 were
            // read, and i never exceeds 2i, so no unread character is overwritten.
            bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
        }
        bytes.resize(n);
    }
    // Rounds up to whole words: the five bytes AA BB CC DD EE give 0xAABBCCDD and 0xEE000000.
    words.assign((bytes.size() + 3) / 4, 0);
    for (size_t i = 0; i < bytes.size(); ++i)
        words[i / 4] |= uint32_t{bytes[i]} << (24 - 8 * (i % 4));
    return ERR_NOERROR;
}

// The whole VME_RAM_SIZE buffer is cleared. With 2500 words, offsets 0, 1012 and 2024 give counts
// 1012, 1012 and 476, and lengths 1015, 1015 and 479. An offset at or past the end gives a
// three-word command carrying no words.
uint32_t InitializeSendFPGABuffer(uint32_t *buf, const std::vector<uint32_t> &words,
                                  uint32_t offset) {
    std::memset(buf, 0, VME_RAM_SIZE * sizeof(uint32_t));
    const uint32_t total = static_cast<uint32_t>(words.size());
    const uint32_t count = offset < total ? std::min(kFPGAWordsPerCommand, total - offset) : 0;
    buf[0] = CMD_KERNEL_MEMORY_LOAD;
    buf[1] = offset;
    buf[2] = count;
    std::copy_n(words.begin() + offset, count, buf + 3);
    return count + 3;
}

// Both arrays are cleared for every channel, so an unselected or failed channel reads as version 0
// and not configured. The function returns ERR_NOERROR even when every exchange failed; only an
// exception gives ERR_GEN_FUNCTIONFAILED.
int32_t TKernelCom::GetXilinxVer(const TArrayOfNBCHboolean &Channels, TArrayOfNBCHint32 &res) {
    try {
        std::memset(FXilinxVer, 0, sizeof FXilinxVer);
        std::memset(FXilinxConfigured, 0, sizeof FXilinxConfigured);
        for (int i = 1; i <= NB_CH; ++i) {
            if (!Channels[i - 1]) continue;
            res[i - 1] = Exchange(i, {CMD_KERNEL_GET_XILINX_VERSION, static_cast<uint32_t>(i)});
            if (res[i - 1] != ERR_NOERROR) continue;
            FXilinxVer[i - 1] = Word(0);
            FXilinxConfigured[i - 1] = Word(1) == 0;
        }
        return ERR_NOERROR;
    } catch (...) {
        return ERR_GEN_FUNCTIONFAILED;
    }
}

// On a device that is not ORCA3, this succeeds without touching aBoardsID, which the caller leaves
// at kNoBoard. Without a board reader, it fails.
bool TKernelCom::GetDeviceBoardsID(uint32_t (&aBoardsID)[NB_CH],
                                   const TArrayOfNBCHboolean &aChannels) {
    if (!ORCA3Device(GetDeviceCode())) return true;
    const auto reader = TBoardsFactory::GetFGPGABoardInterf(aChannels, Dev());
    if (!reader) return false;
    return reader->GetFPGABoardsID(aBoardsID, aChannels, Dev());
}

// Called once per FPGA kind with the same res. It reads the versions, picks the channels needing
// this kind, reads the image, streams it in memory-load commands, sends the configure command,
// waits, and then rereads the versions to judge the result.
int32_t TKernelCom::LoadFirmwareFPGA(const std::string &xFilename,
                                     const TArrayOfNBCHboolean &Channels, TArrayOfNBCHint32 &res,
                                     bool ForceLoad, uint8_t aFPGATarget) {
    try {
        if (!RegularFileExists(xFilename)) return ERR_FIRM_XILFILENOTEXISTS;
        TArrayOfNBCHboolean sel;
        std::memcpy(sel, Channels, sizeof sel);
        // The version readings leave a channel's earlier failure where it
        // is (the -307 of the other FPGA kind's pass, a code of the image
        // transfer): a reading's code goes only where the result is still 0.
        TArrayOfNBCHint32 readings{};
        const auto keepEarlier = [&](const TArrayOfNBCHboolean &read) {
            for (int i = 0; i < NB_CH; ++i)
                if (read[i] && res[i] == ERR_NOERROR) res[i] = readings[i];
        };
        int32_t r = GetXilinxVer(sel, readings);
        keepEarlier(sel);
        if (r != ERR_NOERROR) return r;

        // Which channels need this FPGA kind, and from which file.
        std::string fname = xFilename;
        uint32_t ids[NB_CH];
        std::fill(std::begin(ids), std::end(ids), kNoBoard);
        bool any = false;
        // When the board IDs cannot be read, no channel is selected, and the call ends with
        // ERR_NOERROR having loaded nothing.
        if (GetDeviceBoardsID(ids, sel)) {
            const bool orca3 = ORCA3Device(GetDeviceCode());
            for (int i = 0; i < NB_CH; ++i) {
                if (!sel[i]) continue;
                bool takes;
                if (orca3)
                    takes = aFPGATarget == LATTICE_TARGET
                                ? IsLatticeBoard(ids[i])
                                : ids[i] != kNoBoard && !IsLatticeBoard(ids[i]);
                else
                    takes = aFPGATarget == XILINX_TARGET;
                // A channel that is already configured is skipped unless ForceLoad is set. A
                // skipped channel leaves sel here, so it is neither sent the image nor judged
                // afterwards.
                if (takes && (ForceLoad || !FXilinxConfigured[i])) {
                    if (!any) {
                        const std::string own = GetFPGAFileName(aFPGATarget);
                        if (!own.empty()) fname = own;
                    }
                    any = true;
                } else {
                    sel[i] = 0;
                }
            }
        } else {
            std::memset(sel, 0, sizeof sel);
        }
        if (!any) return ERR_NOERROR;
        if (!RegularFileExists(fname)) return ERR_FIRM_XILFILENOTEXISTS;

        std::vector<uint32_t> words;
        uint32_t fileSize = 0;
        r = ReadFPGAImage(fname, aFPGATarget, words, fileSize);
        if (r != ERR_NOERROR) return r;

        SetGaugeVisible(false);
        InitGaugeFrm(kGaugeTitleFirmware, fname, false);
        TMsgTarget target = TBoardsFactory::GetChlTarget(sel, CtrlType());
        if (target == TARGET_INTERPR) target = TARGET_KERNEL;
        uint16_t lenCh[NB_CH];
        const uint32_t total = static_cast<uint32_t>(words.size());
        for (uint32_t offset = 0; offset < total;) {
            uint32_t len = InitializeSendFPGABuffer(FBuf, words, offset);
            const uint32_t count = len - 3;
            r = Dev().SendBufferGroup(sel, res, FBuf, &len, lenCh, target);
            if (r != ERR_NOERROR) return r;
            // Each chunk's share is rounded: 1012 of 2500 words gives 40.48 + 0.5, so 40. The
            // shares plus the 20 added below can pass 100, which the display holds at 100.
            IncGaugePos(static_cast<uint32_t>(count * 100.0 / total + 0.5));
            offset += count;
        }
        IncGaugePos(20);
        std::memset(FBuf, 0, sizeof FBuf);
        uint32_t len = 1;
        if (aFPGATarget == LATTICE_TARGET) {
            FBuf[0] = CMD_KERNEL_LATTICE_LOAD;
            FBuf[1] = fileSize;
            len = 2;
        } else {
            FBuf[0] = CMD_KERNEL_XILINX_LOAD;
        }
        // The wait happens only when the command went out. A send failure here does not end the
        // call; the version readings below judge the channels.
        if (Dev().SendBufferGroup(sel, res, FBuf, &len, lenCh, target) == ERR_NOERROR)
            platform::CurrentEnv()->SleepMs(kFPGAConfigureMs);

        // The version registers tell whether the FPGAs took the image; the
        // third reading's codes count.
        for (int k = 0; k < 3; ++k) r = GetXilinxVer(sel, readings);
        keepEarlier(sel);
        // A channel with no earlier code whose version still reads 0 is marked as failed to load.
        if (r == ERR_NOERROR) {
            for (int i = 0; i < NB_CH; ++i)
                if (sel[i] && res[i] == ERR_NOERROR && FXilinxVer[i] == 0)
                    res[i] = ERR_FIRM_XILLOADINGFAILED;
        }
        return r;
    } catch (...) {
        return ERR_GEN_FUNCTIONFAILED;
    }
}

}  // namespace ferrox
