/*
 * Builds the binary messages of a firmware transfer and the checksum of a file. RcvtGeneration
 * sorts a controller by receiver version, and the two factories pick a buffer class from that:
 * three allocate-message layouts, a ZYNQ load message and two start-message layouts. Each builder
 * clears its buffer, writes the header with the command and size, puts fields at fixed offsets
 * with ovBoard passed through, and returns the buffer with its length in len. The buffer belongs
 * to the object, so a returned pointer keeps its contents only until the next fill on that object.
 */
#include "UMessageBuffer.h"

#include <cstring>
#include <memory>

#include "Env.h"
#include "UDeviceBinFilesName.h"
#include "UDeviceFamily.h"

namespace ferrox {

bool UseRecBeforeV800(const TCtrlType &ct) {
    return ct.rcvt_version < 800 && ct.ORCAdevice != kDeviceCella;
}

bool UseRecV8xx(const TCtrlType &ct) {
    return ct.rcvt_version >= 800 && ct.rcvt_version < 900 && ct.ORCAdevice != kDeviceCella;
}

// A Cella device is never in the older generations, so it always gets rgV9. Elsewhere, version 850
// gives rgV8xx and 950 gives rgV9, while 700 on a Cella gives rgV9.
TRcvtGeneration RcvtGeneration(const TCtrlType &ct) {
    if (UseRecBeforeV800(ct)) return rgBeforeV800;
    if (UseRecV8xx(ct)) return rgV8xx;
    return rgV9;
}

// ------------------------------------------------------------ allocate message

namespace {

// The release form of every generation: the allocate message of the
// generation's size with nothing after the header.
uint8_t *ReleaseMessage(uint8_t *msg, uint16_t size, bool ovBoard, int &len) {
    // Every field after the header stays zero, including the flag byte that the allocate form sets
    // to 1.
    std::memset(msg, 0, size);
    WriteHeader(msg, CMDE_ALLOC_MEM_VM42, size, ovBoard);
    len = size;
    return msg;
}

}  // namespace

// The oldest layout ignores channel and target: the size goes at byte 12 and the flag byte 1 at
// byte 16.
uint8_t *TMessageBufferRcvtBefore8Version::FillMessageBuffer(int16_t, int32_t fileSize, uint8_t,
                                                             bool ovBoard, int &len) {
    std::memset(FMsg, 0, sizeof FMsg);
    WriteHeader(FMsg, CMDE_ALLOC_MEM_VM42, sizeof FMsg, ovBoard);
    PutU32(FMsg + 12, static_cast<uint32_t>(fileSize), ovBoard);
    FMsg[16] = 1;
    len = sizeof FMsg;
    return FMsg;
}

uint8_t *TMessageBufferRcvtBefore8Version::FreeDevicememory(bool ovBoard, int &len) {
    return ReleaseMessage(FMsg, sizeof FMsg, ovBoard, len);
}

// Channel at byte 12, size at 14, flag at 18, target at 19.
uint8_t *TMessageBufferRcvt8Version::FillMessageBuffer(int16_t channel, int32_t fileSize,
                                                       uint8_t target, bool ovBoard, int &len) {
    std::memset(FMsg, 0, sizeof FMsg);
    WriteHeader(FMsg, CMDE_ALLOC_MEM_VM42, sizeof FMsg, ovBoard);
    PutU16(FMsg + 12, static_cast<uint16_t>(channel), ovBoard);
    PutU32(FMsg + 14, static_cast<uint32_t>(fileSize), ovBoard);
    FMsg[18] = 1;
    FMsg[19] = target;
    len = sizeof FMsg;
    return FMsg;
}

uint8_t *TMessageBufferRcvt8Version::FreeDevicememory(bool ovBoard, int &len) {
    return ReleaseMessage(FMsg, sizeof FMsg, ovBoard, len);
}

// Unlike the 8xx layout, the flag and target come before the size, at bytes 14 and 15, with the
// size at 16.
uint8_t *TMessageBufferRcvt9Version::FillMessageBuffer(int16_t channel, int32_t fileSize,
                                                       uint8_t target, bool ovBoard, int &len) {
    std::memset(FMsg, 0, sizeof FMsg);
    WriteHeader(FMsg, CMDE_ALLOC_MEM_VM42, sizeof FMsg, ovBoard);
    PutU16(FMsg + 12, static_cast<uint16_t>(channel), ovBoard);
    FMsg[14] = 1;
    FMsg[15] = target;
    PutU32(FMsg + 16, static_cast<uint32_t>(fileSize), ovBoard);
    len = sizeof FMsg;
    return FMsg;
}

uint8_t *TMessageBufferRcvt9Version::FreeDevicememory(bool ovBoard, int &len) {
    return ReleaseMessage(FMsg, sizeof FMsg, ovBoard, len);
}

// ------------------------------------------------------------------ ZYNQ block

TMessageBufferZYNQVersion::TMessageBufferZYNQVersion(const TArrayOfNBCHboolean &AChannels)
    : FMsg(new uint8_t[SEND_ZYNQ_SIZE]) {
    // The selection is copied once, so later changes to the caller's array do not change the mask.
    std::memcpy(FChannels, AChannels, sizeof FChannels);
}

uint8_t *TMessageBufferZYNQVersion::FillMessageBuffer(int16_t, int32_t, uint8_t, bool ovBoard,
                                                      int &len) {
    uint8_t *m = FMsg.get();
    std::memset(m, 0, SEND_ZYNQ_SIZE);
    WriteHeader(m, CMDE_LOAD_ZYNQ, SEND_ZYNQ_SIZE, ovBoard);
    PutU16(m + SEND_ZYNQ_FLAGS_OFFSET, ZYNQFW_FIRST, ovBoard);
    // Bit i stands for channel i+1: channels 1 and 3 give mask 5.
    uint16_t mask = 0;
    for (int i = 0; i < NB_CH; ++i)
        if (FChannels[i]) mask = static_cast<uint16_t>(mask | (1u << i));
    PutU16(m + 14, mask, ovBoard);
    PutU32(m + 16, SEND_ZYNQ_BUF, ovBoard);
    len = SEND_ZYNQ_SIZE;
    return m;
}

// Order decides. The before-8 flag wins over the 8xx flag, and the ZYNQ buffer is chosen only when
// neither is set, so an 8xx receiver with a ZYNQ target gets the 8xx allocate buffer.
std::shared_ptr<IMessageBuffer> TMessageBufferFactory::GetRcvtMessageBuffer(
    bool aRcvtVersionBefore8, bool aRcvtVersion8, uint8_t ATarget,
    const TArrayOfNBCHboolean &AChannels) {
    if (aRcvtVersionBefore8) return std::make_shared<TMessageBufferRcvtBefore8Version>();
    if (aRcvtVersion8) return std::make_shared<TMessageBufferRcvt8Version>();
    if (ATarget == ZYNQ_TARGET) return std::make_shared<TMessageBufferZYNQVersion>(AChannels);
    return std::make_shared<TMessageBufferRcvt9Version>();
}

// --------------------------------------------------------------- start message

namespace {

// Channel flags fill bytes from 12 on, one per channel; the target goes at 28 and the
// checksum-test flag at 29. Only the checksum's offset differs between layouts: 30 or 32.
void FillStart(uint8_t *m, int size, const TSendToDSPRec &rec, uint8_t target,
               const TArrayOfNBCHboolean &channels, bool ovBoard, int checksumAt) {
    std::memset(m, 0, static_cast<size_t>(size));
    WriteHeader(m, CMDE_SEND_TO_DSP, static_cast<uint16_t>(size), ovBoard);
    for (int i = 0; i < NB_CH; ++i) m[12 + i] = channels[i] ? 1 : 0;
    m[28] = target;
    m[29] = rec.TestCheckSum;
    PutU32(m + checksumAt, rec.CheckSum, ovBoard);
}

}  // namespace

const uint8_t *TMessageDSPBufferV8::FIllDSPMessageBuffer(uint8_t target,
                                                         const TArrayOfNBCHboolean &channels,
                                                         bool ovBoard, int &len) {
    // FRec records the target and channels too, though the message itself is written from the
    // parameters.
    FRec.target = target;
    for (int i = 0; i < NB_CH; ++i) FRec.channels[i] = channels[i] ? 1 : 0;
    FillStart(FMsg, SEND_TO_DSP_V8XX_SIZE, FRec, target, channels, ovBoard, 30);
    len = SEND_TO_DSP_V8XX_SIZE;
    return FMsg;
}

const uint8_t *TMessageDSPBufferV9::FIllDSPMessageBuffer(uint8_t target,
                                                         const TArrayOfNBCHboolean &channels,
                                                         bool ovBoard, int &len) {
    FRec.target = target;
    for (int i = 0; i < NB_CH; ++i) FRec.channels[i] = channels[i] ? 1 : 0;
    FillStart(FMsg, SEND_TO_DSP_SIZE, FRec, target, channels, ovBoard, 32);
    len = SEND_TO_DSP_SIZE;
    return FMsg;
}

std::shared_ptr<IMessageDSPBuffer> TMessageDSPBufferFactory::GetMessageDSPMBuffer(
    bool ARcvtVersion8, const TSendToDSPRec &ASendDSP8xx, const TSendToDSPRec &ASenDSP) {
    // The record of the other generation is not used.
    if (ARcvtVersion8) return std::make_shared<TMessageDSPBufferV8>(ASendDSP8xx);
    return std::make_shared<TMessageDSPBufferV9>(ASenDSP);
}

// ------------------------------------------------------------------ data block

void InitSendToVM42(uint8_t *msg, bool ovBoard) {
    std::memset(msg, 0, SEND_TO_VM42_SIZE);
    WriteHeader(msg, CMDE_SEND_TO_VM42, SEND_TO_VM42_SIZE, ovBoard);
}

// Count of 16-bit words. An odd trailing byte adds a word only when the count of whole words is
// odd, so 7 bytes give 4 and 5 bytes give 2.
uint16_t BlockWords(uint32_t nbytes) {
    uint32_t w = nbytes / 2;
    if ((nbytes & 1) != 0 && (w & 1) != 0) ++w;  // a half word goes to the even neighbour
    return static_cast<uint16_t>(w);
}

// -------------------------------------------------------------------- checksum

namespace {

// The sum of n bytes, wrapping at 32 bits. Eight bytes at a time: the even
// and odd bytes of a word are added into four 16-bit lanes each, which are
// folded before they can overflow (128 words of at most 2 x 255 per lane).
uint32_t SumBytes(const uint8_t *p, size_t n) {
    constexpr uint64_t kLanes = 0x00FF00FF00FF00FFull;
    uint64_t total = 0;
    size_t i = 0;
    // Only whole eight-byte words are handled here; up to seven trailing bytes are added one by
    // one below. Byte order does not matter, since every byte lands in some lane.
    while (n - i >= 8) {
        uint64_t acc = 0;
        for (size_t k = 0; k < 128 && n - i >= 8; ++k, i += 8) {
            uint64_t w;
            std::memcpy(&w, p + i, 8);
            acc += (w & kLanes) + ((w >> 8) & kLanes);
        }
        for (int lane = 0; lane < 4; ++lane) total += (acc >> (16 * lane)) & 0xFFFF;
    }
    for (; i < n; ++i) total += p[i];
    return static_cast<uint32_t>(total);
}

}  // namespace

// A size of 0 gives false with sum 0. On a short read, the bytes that came are still added before
// false is returned, so sum is meaningful only on true.
bool ComputeCheckSumOf(platform::IFileReader &file, uint64_t size, uint32_t &sum) {
    sum = 0;
    if (size == 0) return false;
    uint64_t left = size;
    // Whole multiples of BSIZE at a time: the same rule (every read brings
    // what was asked, or exactly what is left) with far fewer reads.
    constexpr size_t kChunk = size_t{BSIZE} * 655;
    std::unique_ptr<uint8_t[]> buf(new uint8_t[kChunk]);
    while (left > 0) {
        const size_t want = left < uint64_t{kChunk} ? static_cast<size_t>(left) : kChunk;
        const int64_t n = file.Read(buf.get(), want);
        // Chunk sums add with the same 32-bit wrap, so the total equals the sum over the whole
        // file.
        if (n > 0) sum += SumBytes(buf.get(), static_cast<size_t>(n));
        // Each read must bring a whole chunk, or exactly what is left.
        if (n != static_cast<int64_t>(want)) return false;
        left -= static_cast<uint64_t>(n);
    }
    return true;
}

// A file that cannot be opened, or that reports no positive size, gives false without being read.
bool ComputeCheckSum(const std::string &fname, uint32_t &sum) {
    sum = 0;
    const auto file = platform::CurrentEnv()->OpenFileReader(fname);
    if (!file) return false;
    const int64_t size = file->Size();
    return size > 0 && ComputeCheckSumOf(*file, static_cast<uint64_t>(size), sum);
}

}  // namespace ferrox
