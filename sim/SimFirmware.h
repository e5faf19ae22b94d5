// The communication board's side of image transfers: the allocation, the
// data blocks and the start message (CMDE_ALLOC_MEM_VM42, CMDE_SEND_TO_VM42,
// CMDE_SEND_TO_DSP) in the record forms of each board generation, and the
// blocks that go straight to ZYNQ channels (CMDE_LOAD_ZYNQ).
//
// Every field is decoded one by one from the message bytes, in the board's
// byte order; the records' layouts are written out here, from the board's
// point of view, independently of the library's builders (so that a test
// through both sides checks one against the other).
//
// One TSimLoader per emulated instrument, owned by the server and used from
// its loop thread only. Its image buffer is reserved once, at the first
// transfer, for the largest image the board takes (kSimMaxImageBytes and one
// block); no later message allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "SimBoard.h"

namespace ferrox::sim {

// Record forms by board generation: before 8.00, 8.xx, and 9.00 or later
// (every board of device 26 is of the last generation).
enum class TSimGeneration { BeforeV8, V8, V9 };
TSimGeneration SimGeneration(const TSimBoard &b);

// Targets of a transfer (the library's target codes).
inline constexpr uint8_t kSimTargetDsp = 0;
inline constexpr uint8_t kSimTargetFlash = 2;
inline constexpr uint8_t kSimTargetZynq = 5;

// Message sizes.
inline constexpr size_t kSimAllocSizeBeforeV8 = 18;
inline constexpr size_t kSimAllocSize = 20;  // 8.xx and 9.xx
inline constexpr size_t kSimBlockMsgSize = 4358;
inline constexpr size_t kSimBlockBytes = 4344;
inline constexpr size_t kSimStartSizeV8 = 34;
inline constexpr size_t kSimStartSize = 36;  // before 8.00 and 9.xx
inline constexpr size_t kSimZynqMsgSize = 4348;
inline constexpr size_t kSimZynqBlockBytes = 4328;
inline constexpr uint16_t kSimZynqFirst = 1;
inline constexpr uint16_t kSimZynqLast = 2;

// The largest image the board takes.
inline constexpr size_t kSimMaxImageBytes = 16u * 1024 * 1024;

// A complete transfer: what the board is to do with the image.
struct TSimImageArrival {
    uint8_t target = 0;              // kSimTargetDsp, kSimTargetFlash or kSimTargetZynq
    uint16_t slots = 0;              // bit i: slot (channel board) i + 1 selected
    const uint8_t *image = nullptr;  // valid until the loader's next call
    size_t size = 0;                 // bytes received (a ZYNQ transfer's last block may pad)
};

// The outcome of one message.
enum class TSimLoad {
    Malformed,  // not a message of this board's generation (wrong size)
    Refused,    // acknowledged with response word 1; Why() says why
    Accepted,   // acknowledged with response word 0
    Arrived,    // acknowledged with 0 unless the server decides otherwise; see the arrival
};

class TSimLoader {
public:
    TSimLoad Alloc(const uint8_t *msg, size_t size, const TSimBoard &b);
    TSimLoad Block(const uint8_t *msg, size_t size, const TSimBoard &b);
    // Start message: tests the checksum when asked; the transfer ends here,
    // taken or not.
    TSimLoad Start(const uint8_t *msg, size_t size, const TSimBoard &b, TSimImageArrival &out);
    TSimLoad Zynq(const uint8_t *msg, size_t size, const TSimBoard &b, TSimImageArrival &out);
    // Drops any transfer under way (the board restarts).
    void Reset();
    // Why the last message was refused; "" when it was not.
    const char *Why() const { return FWhy; }

private:
    TSimLoad Refuse(const char *why);
    void Reserve();

    std::vector<uint8_t> FBuf;  // the image as received; capacity reserved once
    // DSP and flash transfers.
    bool FAllocated = false;
    uint8_t FTarget = 0xFF;  // 0xFF: not known before the start (boards before 8.00)
    size_t FTotal = 0;       // image size announced by the allocation
    size_t FReceived = 0;
    size_t FLastBlockAt = 0;
    uint16_t FLastWords = 0;  // bufsize of the last block
    // ZYNQ transfers.
    bool FZynq = false;
    uint16_t FZynqMask = 0;
    size_t FZynqReceived = 0;
    const char *FWhy = "";
};

}  // namespace ferrox::sim
