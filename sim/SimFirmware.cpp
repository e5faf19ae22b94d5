// Image transfers as the communication board takes them.
#include "SimFirmware.h"

#include <algorithm>
#include <cstring>

#include "SimImage.h"
#include "UProtocol.h"

namespace ferrox::sim {

namespace {

// The number of 16-bit words a block of n bytes declares: n / 2 rounded to
// the nearest integer, ties to even (1 byte: 0, 3 bytes: 2, 5 bytes: 2).
uint16_t BlockWords(size_t n) {
    const size_t half = n / 2;
    if (n % 2 == 0) return uint16_t(half);
    // For an odd n the half is kept when even and raised when odd, so 7 bytes (half 3) declare 4
    // words and 9 bytes (half 4) declare 4 words.
    return uint16_t(half % 2 == 0 ? half : half + 1);
}

}  // namespace

// A DEVICE_CELLA board is V9 whatever its rcvtVersion; otherwise the version decides, so 950 gives
// V9, 850 gives V8 and 799 gives BeforeV8.
TSimGeneration SimGeneration(const TSimBoard &b) {
    if (b.deviceCode == DEVICE_CELLA || b.rcvtVersion >= 900) return TSimGeneration::V9;
    return b.rcvtVersion >= 800 ? TSimGeneration::V8 : TSimGeneration::BeforeV8;
}

TSimLoad TSimLoader::Refuse(const char *why) {
    // The text stays until the next message clears it at its start, so Why() after an accepted
    // message reads "".
    FWhy = why;
    return TSimLoad::Refused;
}

void TSimLoader::Reserve() {
    // The capacity covers the largest image plus one block of slack; once reserved, later resizes
    // of FBuf stay within it and do not reallocate, since clear() in Reset keeps the capacity.
    if (FBuf.capacity() < kSimMaxImageBytes + kSimBlockBytes)
        FBuf.reserve(kSimMaxImageBytes + kSimBlockBytes);
}

void TSimLoader::Reset() {
    FAllocated = false;
    // 0xFF marks the target as unknown, which Start takes as "either target".
    FTarget = 0xFF;
    FTotal = FReceived = FLastBlockAt = 0;
    FLastWords = 0;
    FZynq = false;
    FZynqMask = 0;
    FZynqReceived = 0;
    FBuf.clear();
}

TSimLoad TSimLoader::Alloc(const uint8_t *msg, size_t size, const TSimBoard &b) {
    FWhy = "";
    const bool ov = b.LittleEndian();
    const TSimGeneration g = SimGeneration(b);
    int64_t fileSize = 0;
    uint8_t reserve = 0, target = 0xFF;
    int16_t channel = 1;
    if (g == TSimGeneration::BeforeV8) {
        if (size != kSimAllocSizeBeforeV8) return TSimLoad::Malformed;
        // Before 8.00 the size is read as a signed 32-bit value, so a size with the top bit set
        // becomes negative and is refused below; the later forms read it unsigned and can only
        // fail as too large.
        fileSize = int32_t(GetU32(msg + 12, ov));
        reserve = msg[16];
    } else {
        if (size != kSimAllocSize) return TSimLoad::Malformed;
        channel = int16_t(GetU16(msg + 12, ov));
        if (g == TSimGeneration::V8) {
            fileSize = GetU32(msg + 14, ov);
            reserve = msg[18];
            target = msg[19];
        } else {
            reserve = msg[14];
            target = msg[15];
            fileSize = GetU32(msg + 16, ov);
        }
    }
    if (reserve == 0) {  // release: the transfer is dropped
        Reset();
        return TSimLoad::Accepted;
    }
    // Every allocation message, refused ones included, drops the transfer under way before it is
    // checked.
    Reset();
    if (reserve != 1) return Refuse("allocation: AllocMemInterpr is neither 0 nor 1");
    // Boards before 8.00 carry neither channel nor target; the target then stays 0xFF.
    if (g != TSimGeneration::BeforeV8) {
        if (channel < 1 || channel > kSimSlots) return Refuse("allocation: channel not 1..16");
        if (target != kSimTargetDsp && target != kSimTargetFlash)
            return Refuse("allocation: target is neither the DSP (0) nor the flash (2)");
    }
    if (fileSize <= 0 || size_t(fileSize) > kSimMaxImageBytes)
        return Refuse("allocation: image size 0, negative or beyond the board's memory");
    Reserve();
    // One block of slack beyond the image takes the last block's copy, which can run up to
    // kSimBlockBytes past FReceived.
    FBuf.resize(size_t(fileSize) + kSimBlockBytes);
    FAllocated = true;
    FTarget = target;
    FTotal = size_t(fileSize);
    return TSimLoad::Accepted;
}

TSimLoad TSimLoader::Block(const uint8_t *msg, size_t size, const TSimBoard &b) {
    FWhy = "";
    if (size != kSimBlockMsgSize) return TSimLoad::Malformed;
    if (!FAllocated) return Refuse("data block without an allocation");
    if (FReceived >= FTotal) return Refuse("data block beyond the allocated size");
    const uint16_t words = GetU16(msg + 12, b.LittleEndian());
    // n is what this block must bring: a full block, or the rest of the image, so a 10000-byte
    // image expects 4344, 4344, then 1312 bytes declared as 656 words.
    const size_t n = std::min(kSimBlockBytes, FTotal - FReceived);
    if (words != BlockWords(n)) {
        // A wrong word count ends the whole transfer; the other refusals here leave it open.
        Reset();
        return Refuse("data block: bufsize is not that of the bytes still expected");
    }
    // Kept as received; a DSP image on a big-endian board is turned back
    // into the file's order at the start, when the target is sure. A block
    // of an odd byte count whose word count rounds up carries its last
    // byte in the pair beyond: keep that pair too.
    const size_t keep = std::min(kSimBlockBytes, std::max(n, size_t(2) * words));
    // Example: 3 bytes expected declare 2 words, so 4 bytes are copied and the extra one lands in
    // the slack.
    std::memcpy(FBuf.data() + FReceived, msg + 14, keep);
    FLastBlockAt = FReceived;
    FLastWords = words;
    // FReceived advances by the bytes expected, not by the bytes copied, so the next block
    // overwrites any extra byte kept here.
    FReceived += n;
    return TSimLoad::Accepted;
}

TSimLoad TSimLoader::Start(const uint8_t *msg, size_t size, const TSimBoard &b,
                           TSimImageArrival &out) {
    FWhy = "";
    const bool ov = b.LittleEndian();
    const bool v8 = SimGeneration(b) == TSimGeneration::V8;
    if (size != (v8 ? kSimStartSizeV8 : kSimStartSize)) return TSimLoad::Malformed;
    const uint8_t target = msg[28];
    const uint8_t testCheckSum = msg[29];
    const uint32_t checkSum = GetU32(msg + (v8 ? 30 : 32), ov);
    uint16_t slots = 0;
    // Bytes 12 to 27 each select one slot; only the value 1 selects, any other value leaves the
    // slot out.
    for (int i = 0; i < kSimSlots; ++i)
        if (msg[12 + i] == 1) slots = uint16_t(slots | (1u << i));

    const bool allocated = FAllocated;
    const uint8_t allocTarget = FTarget;
    const size_t total = FTotal, received = FReceived;
    // The state is copied first so that each refusal below still finds the allocation's values
    // after the transfer is closed.
    FAllocated = false;  // the transfer ends here, taken or not
    if (!allocated) return Refuse("start message without a transfer");
    if (target != kSimTargetDsp && target != kSimTargetFlash)
        return Refuse("start message: target is neither the DSP (0) nor the flash (2)");
    if (allocTarget != 0xFF && allocTarget != target)
        return Refuse("start message: target is not that of the allocation");
    if (received != total) return Refuse("start message before the whole image arrived");
    if (target == kSimTargetDsp && !ov) {
        // The library swapped each 16-bit word for this big-endian board.
        uint8_t *p = FBuf.data();
        // FLastBlockAt is a multiple of the even block size, so this swaps every pair before the
        // last block; the last block swaps only its declared words, which for a 1-byte last block
        // is none.
        for (size_t i = 0; i + 1 < FLastBlockAt; i += 2) std::swap(p[i], p[i + 1]);
        for (size_t k = 0; k < FLastWords; ++k)
            std::swap(p[FLastBlockAt + 2 * k], p[FLastBlockAt + 2 * k + 1]);
    }
    // The sum is taken only when the message asks for it (value 1), over the image's bytes after
    // any swap.
    if (testCheckSum == 1 && SimByteSum(FBuf.data(), total) != checkSum)
        return Refuse("start message: checksum wrong");
    out.target = target;
    out.slots = slots;
    out.image = FBuf.data();
    out.size = total;
    return TSimLoad::Arrived;
}

TSimLoad TSimLoader::Zynq(const uint8_t *msg, size_t size, const TSimBoard &b,
                          TSimImageArrival &out) {
    FWhy = "";
    const bool ov = b.LittleEndian();
    if (size != kSimZynqMsgSize) return TSimLoad::Malformed;
    const uint16_t flags = GetU16(msg + 12, ov);
    const uint16_t mask = GetU16(msg + 14, ov);
    const uint32_t words = GetU32(msg + 16, ov);
    if (flags & kSimZynqFirst) {
        // ZYNQ and DSP transfers share FBuf, so a first ZYNQ block ends any allocated DSP or flash
        // transfer.
        FAllocated = false;  // one image buffer: a DSP transfer under way is dropped
        FZynq = true;
        FZynqMask = mask;
        FZynqReceived = 0;
        if (mask == 0) {
            FZynq = false;
            return Refuse("ZYNQ block: no channel selected");
        }
    }
    // After any refusal FZynq is false, so every later block is refused until a new first block.
    if (!FZynq) return Refuse("ZYNQ block without a first block");
    if (mask != FZynqMask) {
        FZynq = false;
        return Refuse("ZYNQ block: channels differ from the first block's");
    }
    // The size field must equal kSimZynqBlockBytes; every block carries exactly that many bytes.
    if (words != kSimZynqBlockBytes) {
        FZynq = false;
        return Refuse("ZYNQ block: bufsize is not 4328");
    }
    // This bound keeps the resize within the capacity Reserve sets, so no block reallocates.
    if (FZynqReceived + kSimZynqBlockBytes > kSimMaxImageBytes + kSimBlockBytes) {
        FZynq = false;
        return Refuse("ZYNQ image beyond the board's memory");
    }
    Reserve();
    FBuf.resize(FZynqReceived + kSimZynqBlockBytes);
    std::memcpy(FBuf.data() + FZynqReceived, msg + 20, kSimZynqBlockBytes);
    FZynqReceived += kSimZynqBlockBytes;
    // A single block flagged both first and last is a complete transfer.
    if (!(flags & kSimZynqLast)) return TSimLoad::Accepted;
    FZynq = false;
    out.target = kSimTargetZynq;
    out.slots = mask;
    out.image = FBuf.data();
    // The size counts whole blocks, so it includes any padding of the last one.
    out.size = FZynqReceived;
    return TSimLoad::Arrived;
}

}  // namespace ferrox::sim
