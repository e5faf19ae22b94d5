// Feeds arbitrary bytes as a firmware or FPGA image file to every reader of
// image files: the target validators (extension and signature), the FPGA
// image reader (Xilinx hexadecimal text and Lattice binary, from the file
// and from its bytes), the image checksum, the memory-load commands that
// carry FPGA words, and the emulator's reader of our image descriptor.
// The same bytes also serve as the channels' answers to the board readers
// that tell which FPGA each channel board carries.
//
// Input: byte 0 picks the target and the board's byte order, byte 1 the
// file name's extension; the rest is the file's content.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FerroxDef.h"
#include "SimImage.h"
#include "UComm.h"
#include "UDeviceBinFilesName.h"
#include "UDeviceTargetValidator.h"
#include "UFPGABoards.h"
#include "UKernelFPGA.h"
#include "UMessageBuffer.h"
#include "UProtocol.h"

namespace {

const char *const kExtensions[] = {".bin", ".xlx", ".txt", ".bit", ".flash", ".BIN", "", ".x"};

// One directory for the whole run, removed at exit: in memory when the
// system has a memory file system (a file is written per input).
struct TScratch {
    std::string dir;
    TScratch() {
        const char *tmp = std::getenv("TMPDIR");
        std::string base = tmp != nullptr && *tmp != 0 ? tmp : "/tmp";
        if ((tmp == nullptr || *tmp == 0) && ::access("/dev/shm", W_OK) == 0) base = "/dev/shm";
        std::string pattern = base + "/ferrox-fuzz-image-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        dir = pattern;
    }
    ~TScratch() {
        for (const char *e : kExtensions) ::unlink((dir + "/image" + e).c_str());
        ::rmdir(dir.c_str());
    }
};

uint32_t ByteSum(const uint8_t *p, size_t n) {
    uint32_t s = 0;
    for (size_t i = 0; i < n; ++i) s += p[i];
    return s;
}

void WriteFile(const std::string &path, const uint8_t *p, size_t n) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    size_t done = 0;
    while (done < n) {
        const ssize_t w = ::write(fd, p + done, n - done);
        if (w <= 0) std::abort();
        done += static_cast<size_t>(w);
    }
    ::close(fd);
}

// A session whose channels answer every command with words of the input,
// as the link hands answers over: at most VME_RAM_SIZE words in all.
class TAnswerSession final : public ferrox::TDeviceComm {
public:
    TAnswerSession(const uint8_t *data, size_t size) : TDeviceComm(100) {
        FWords.resize(std::min<size_t>(size / 4, ferrox::VME_RAM_SIZE));
        if (!FWords.empty()) std::memcpy(FWords.data(), data, FWords.size() * 4);
        for (int i = 0; i < NB_CH; ++i) {
            FCt.DSPprogCode[i] = i < static_cast<int>(size) ? data[i] % 16 : 0;
            FCt.cfg[i] = static_cast<uint8_t>(i < static_cast<int>(size) ? data[i] : 0);
            FLenCh[i] = static_cast<uint16_t>(size > 16u + i ? data[16 + i] % 80 : 0);
        }
    }
    int32_t Connect(const std::string &) override { return 0; }
    void Disconnect(bool, bool) override {}
    bool IsSocketsCreated() const override { return true; }
    ferrox::TCtrlType GetCtrlType() const override { return FCt; }
    int32_t SendBuffer(int, uint32_t *buf, uint32_t *plen, bool, ferrox::TMsgTarget) override {
        std::memset(buf, 0, ferrox::VME_RAM_SIZE * sizeof(uint32_t));
        if (!FWords.empty()) std::memcpy(buf, FWords.data(), FWords.size() * 4);
        *plen = static_cast<uint32_t>(FWords.size());
        return 0;
    }
    int32_t SendBufferGroup(const TArrayOfNBCHboolean &, TArrayOfNBCHint32 &, uint32_t *buf,
                            uint32_t *plen, uint16_t *plenCh, ferrox::TMsgTarget) override {
        uint32_t n = 0;
        SendBuffer(0, buf, &n, false, ferrox::TARGET_ECAL);
        *plen = n;
        std::memcpy(plenCh, FLenCh, sizeof FLenCh);
        return 0;
    }

private:
    ferrox::TCtrlType FCt{};
    std::vector<uint32_t> FWords;
    uint16_t FLenCh[NB_CH]{};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace ferrox;
    static TScratch scratch;
    if (size < 2) return 0;
    const uint8_t target = data[0] & 7;
    const bool ov = (data[0] & 8) != 0;
    const std::string ext = kExtensions[data[1] % (sizeof kExtensions / sizeof *kExtensions)];
    data += 2;
    size -= 2;

    // The validators look at exactly the first 14 bytes (zeros past a
    // shorter file, whose transfer is refused before this test anyway).
    std::unique_ptr<uint8_t[]> header(new uint8_t[kImageHeaderSize]());
    std::memcpy(header.get(), data, size < size_t{kImageHeaderSize} ? size : kImageHeaderSize);
    const auto validator = TTargetValidatorFactory::GetTargetValidator(target, ov);
    const bool known = target == DSP_TARGET || target == XILINX_TARGET || target == VM62_TARGET ||
                       target == LATTICE_TARGET || target == ZYNQ_TARGET;
    if (known != (validator != nullptr)) std::abort();
    if (validator) {
        (void)validator->NotValidateExtension("dir.v2/image" + ext);
        const bool wrong = validator->NotCompareMemory(header.get());
        if (target == ZYNQ_TARGET && wrong) std::abort();
        if ((target == XILINX_TARGET || target == LATTICE_TARGET) &&
            wrong != (std::memcmp(header.get(), "ffffffffaa9955", kImageHeaderSize) != 0))
            std::abort();
    }

    // The FPGA reader, from the bytes and from the file; both must agree.
    const uint8_t fpga = (target & 1) != 0 ? XILINX_TARGET : LATTICE_TARGET;
    std::vector<uint8_t> bytes(data, data + size);
    std::vector<uint32_t> words;
    const int32_t r = ConvertFPGAImage(bytes, size, ext, fpga, words);
    if (r != ERR_NOERROR && r != ERR_FIRM_XILFILEACCESSFAILED && r != ERR_FIRM_XILINVALIDFILE)
        std::abort();
    if (r == ERR_NOERROR) {
        // The image's bytes, four to a word, the first the most significant.
        const size_t nbytes = fpga == XILINX_TARGET ? (size - 2) / 2 : size;
        if (words.size() != (nbytes + 3) / 4) std::abort();
        for (size_t i = 0; i < nbytes; ++i) {
            const uint8_t b = static_cast<uint8_t>(words[i / 4] >> (24 - 8 * (i % 4)));
            if (fpga == LATTICE_TARGET && b != data[i]) std::abort();
        }
        // Every memory-load command stays inside the kernel buffer.
        std::unique_ptr<uint32_t[]> cmd(new uint32_t[VME_RAM_SIZE]);
        size_t sent = 0;
        for (uint32_t off = 0; off < words.size(); off += kFPGAWordsPerCommand) {
            const uint32_t len = InitializeSendFPGABuffer(cmd.get(), words, off);
            if (len > static_cast<uint32_t>(VME_RAM_SIZE) || len != cmd[2] + 3) std::abort();
            sent += cmd[2];
        }
        if (sent != words.size()) std::abort();
    }
    const std::string path = scratch.dir + "/image" + ext;
    WriteFile(path, data, size);
    std::vector<uint32_t> fromFile;
    uint32_t fileSize = 0;
    const int32_t rf = ReadFPGAImage(path, fpga, fromFile, fileSize);
    if (size == 0 ? rf != ERR_FIRM_XILFILEACCESSFAILED : rf != r) std::abort();
    if (rf == ERR_NOERROR && (fromFile != words || fileSize != size)) std::abort();

    // The image checksum: the sum of every byte; an empty file has none.
    uint32_t sum = 1;
    const bool summed = ComputeCheckSum(path, sum);
    if (summed != (size != 0) || sum != ByteSum(data, size)) std::abort();

    // The board readers: a selected channel gets a word of the answers, a
    // byte of the board's configuration or 0; the others keep their value.
    {
        TAnswerSession session(data, size);
        TArrayOfNBCHboolean sel{};
        for (int i = 0; i < NB_CH; ++i) sel[i] = ((header[i % 2] >> (i / 2)) & 1) != 0;
        const auto boards = TBoardsFactory::GetFGPGABoardInterf(sel, session);
        const TBoardsID before = {0xB0A4D5u, 0xB0A4D5u, 0xB0A4D5u, 0xB0A4D5u, 0xB0A4D5u, 0xB0A4D5u,
                                  0xB0A4D5u, 0xB0A4D5u, 0xB0A4D5u, 0xB0A4D5u, 0xB0A4D5u, 0xB0A4D5u,
                                  0xB0A4D5u, 0xB0A4D5u, 0xB0A4D5u, 0xB0A4D5u};
        TBoardsID ids;
        std::memcpy(ids, before, sizeof ids);
        if (boards && boards->GetFPGABoardsID(ids, sel, session)) {
            for (int i = 0; i < NB_CH; ++i)
                if (!sel[i] && ids[i] != before[i]) std::abort();
        }
    }

    // The emulator's reader: whatever it accepts lies inside the bytes.
    sim::TImageInfo info;
    size_t trailing = 0;
    const std::vector<uint8_t> file(data, data + size);
    if (sim::SimReadImageFile(file, info, trailing).empty()) {
        if (info.size > size || trailing > size) std::abort();
        if (info.descriptorAt + sim::kImageDescriptorSize > info.size) std::abort();
    }
    if (sim::SimReadImage(data, size, info).empty()) {
        if (info.size > size || info.descriptorAt + sim::kImageDescriptorSize > info.size)
            std::abort();
    }
    return 0;
}
