// The messages of an image transfer through the communication board: the
// allocate message in the record form of each board generation, the data
// block, the start message, and the ZYNQ block; the image checksum.
//
// Builders are small objects obtained from the factories per transfer and
// owned by the returned shared reference. Each keeps the message it built
// in a buffer of its own, valid until the builder is used again or
// released. A builder is used by one thread at a time (the transfer's
// caller). Every field is written explicitly in the board's byte order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "FerroxDef.h"
#include "UProtocol.h"

namespace ferrox::platform {
class IFileReader;
}

namespace ferrox {

// Record forms of the communication board, by its firmware version.
enum TRcvtGeneration : int { rgBeforeV800 = 0, rgV8xx = 1, rgV9 = 2 };
bool UseRecBeforeV800(const TCtrlType &ct);
bool UseRecV8xx(const TCtrlType &ct);
TRcvtGeneration RcvtGeneration(const TCtrlType &ct);

// Program codes of a channel in the controller-type record.
inline constexpr uint16_t PRGM_NONE = 0;
inline constexpr uint16_t PRGM_INTERPR = 1;
inline constexpr uint16_t PRGM_UNK = 4;
inline constexpr uint16_t PRGM_KERNEL = 5;
inline constexpr uint16_t PRGM_BAD_INTERPR = 8;
inline constexpr uint16_t PRGM_ECAL = 10;
inline constexpr uint16_t PRGM_ECAL4 = 11;

// Message sizes and payloads.
inline constexpr int ALLOC_MEM_BEFORE_V800_SIZE = 18;
inline constexpr int ALLOC_MEM_V8XX_SIZE = 20;
inline constexpr int ALLOC_MEM_SIZE = 20;
inline constexpr int SEND_TO_VM42_SIZE = 4358;
inline constexpr int SEND_TO_VM42_BUF = 4344;  // image bytes per data block
inline constexpr int SEND_TO_VM42_BUF_OFFSET = 14;
inline constexpr int SEND_TO_DSP_V8XX_SIZE = 34;
inline constexpr int SEND_TO_DSP_SIZE = 36;
inline constexpr int SEND_ZYNQ_SIZE = 4348;
inline constexpr int SEND_ZYNQ_BUF = 4328;  // image bytes per ZYNQ block
inline constexpr int SEND_ZYNQ_FLAGS_OFFSET = 12;
inline constexpr int SEND_ZYNQ_BUF_OFFSET = 20;
inline constexpr uint16_t ZYNQFW_FIRST = 1;
inline constexpr uint16_t ZYNQFW_LAST = 2;

// The byte-order conversion of a field of width 2 or 4 held in host order
// (the board's order is little-endian on an own board, else big-endian).
struct TReverseBytes {
    static void ReverseBytes(void *field, int width, bool ovBoard) {
        ReverseBytes_(field, width, ovBoard);
    }
};

class IMessageBuffer {
public:
    virtual ~IMessageBuffer() = default;
    // The reserve form of the allocate message (for ZYNQ: the first block,
    // header filled, flags ZYNQFW_FIRST, payload cleared). channel: the
    // first selected channel, 1..16. Returns the message (len bytes).
    virtual uint8_t *FillMessageBuffer(int16_t channel, int32_t fileSize, uint8_t target,
                                       bool ovBoard, int &len) = 0;
    // The release form; null and len 0 when the form has none.
    virtual uint8_t *FreeDevicememory(bool ovBoard, int &len) = 0;
};

class TMessageBufferRcvtBefore8Version final : public IMessageBuffer {
public:
    uint8_t *FillMessageBuffer(int16_t channel, int32_t fileSize, uint8_t target, bool ovBoard,
                               int &len) override;
    uint8_t *FreeDevicememory(bool ovBoard, int &len) override;

private:
    uint8_t FMsg[ALLOC_MEM_BEFORE_V800_SIZE]{};
};

class TMessageBufferRcvt8Version final : public IMessageBuffer {
public:
    uint8_t *FillMessageBuffer(int16_t channel, int32_t fileSize, uint8_t target, bool ovBoard,
                               int &len) override;
    uint8_t *FreeDevicememory(bool ovBoard, int &len) override;

private:
    uint8_t FMsg[ALLOC_MEM_V8XX_SIZE]{};
};

class TMessageBufferRcvt9Version final : public IMessageBuffer {
public:
    uint8_t *FillMessageBuffer(int16_t channel, int32_t fileSize, uint8_t target, bool ovBoard,
                               int &len) override;
    uint8_t *FreeDevicememory(bool ovBoard, int &len) override;

private:
    uint8_t FMsg[ALLOC_MEM_SIZE]{};
};

class TMessageBufferZYNQVersion final : public IMessageBuffer {
public:
    explicit TMessageBufferZYNQVersion(const TArrayOfNBCHboolean &AChannels);
    uint8_t *FillMessageBuffer(int16_t channel, int32_t fileSize, uint8_t target, bool ovBoard,
                               int &len) override;
    uint8_t *FreeDevicememory(bool, int &len) override {
        len = 0;
        return nullptr;
    }

private:
    TArrayOfNBCHboolean FChannels;
    std::unique_ptr<uint8_t[]> FMsg;  // SEND_ZYNQ_SIZE bytes
};

class TMessageBufferFactory {
public:
    static std::shared_ptr<IMessageBuffer> GetRcvtMessageBuffer(
        bool aRcvtVersionBefore8, bool aRcvtVersion8, uint8_t ATarget,
        const TArrayOfNBCHboolean &AChannels);
};

// What the start message says, in host order.
struct TSendToDSPRec {
    uint8_t channels[NB_CH]{};  // 1 selected, 0 not; channel 1 first
    uint8_t target = 0;
    uint8_t TestCheckSum = 0;
    uint32_t CheckSum = 0;
};

class IMessageDSPBuffer {
public:
    virtual ~IMessageDSPBuffer() = default;
    // Fills identifier, code, size, channels and target, writes the
    // checksum fields in board order, and returns the message (len bytes).
    virtual const uint8_t *FIllDSPMessageBuffer(uint8_t target, const TArrayOfNBCHboolean &channels,
                                                bool ovBoard, int &len) = 0;
};

class TMessageDSPBufferV8 final : public IMessageDSPBuffer {
public:
    explicit TMessageDSPBufferV8(const TSendToDSPRec &rec) : FRec(rec) {}
    const uint8_t *FIllDSPMessageBuffer(uint8_t target, const TArrayOfNBCHboolean &channels,
                                        bool ovBoard, int &len) override;

private:
    TSendToDSPRec FRec;
    uint8_t FMsg[SEND_TO_DSP_V8XX_SIZE]{};
};

class TMessageDSPBufferV9 final : public IMessageDSPBuffer {
public:
    explicit TMessageDSPBufferV9(const TSendToDSPRec &rec) : FRec(rec) {}
    const uint8_t *FIllDSPMessageBuffer(uint8_t target, const TArrayOfNBCHboolean &channels,
                                        bool ovBoard, int &len) override;

private:
    TSendToDSPRec FRec;
    uint8_t FMsg[SEND_TO_DSP_SIZE]{};
};

class TMessageDSPBufferFactory {
public:
    // The version-8 form for version-8 boards, else the other form.
    static std::shared_ptr<IMessageDSPBuffer> GetMessageDSPMBuffer(bool ARcvtVersion8,
                                                                   const TSendToDSPRec &ASendDSP8xx,
                                                                   const TSendToDSPRec &ASenDSP);
};

// The data block: identifier, code and size in board order; payload cleared.
void InitSendToVM42(uint8_t *msg, bool ovBoard);
// The number of 16-bit words of a block of n bytes: n / 2 rounded to the
// nearest integer, ties to even.
uint16_t BlockWords(uint32_t nbytes);

// The sum of every byte of the file, wrapping at 32 bits, read in chunks of
// BSIZE bytes. False (sum so far kept) when the file cannot be read whole.
inline constexpr int BSIZE = 100;
bool ComputeCheckSum(const std::string &fname, uint32_t &sum);
// The same over `size` bytes read from an open file, from its position.
bool ComputeCheckSumOf(platform::IFileReader &file, uint64_t size, uint32_t &sum);

}  // namespace ferrox
