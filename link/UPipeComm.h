// One USB link: a pair of bulk pipes of the instrument (IN and OUT) as the
// byte link under a protocol engine.
//
// Reading: one read is always submitted on the IN pipe (first by
// PurgePipes). A read asks for 64 bytes, or, when the engine reported more
// than 64 bytes missing of a message, for that number rounded up to a
// multiple of 64 (the bulk packet size). A read that completes empty is
// submitted again. Writing: the bytes are copied to the link's send buffer
// and submitted without waiting; a transfer still in flight is waited for
// (at most the session's time-out) before its buffer is used again.
// Link 2 counts the time since its last send; after the keep-alive period
// (UsbKeepAliveMs) it asks its engine for a connection test.
//
// Ownership: created by the USB session, then owned by its engine (given to
// TRcvtComm::Open). The device is the session's and outlives the link. The
// session keeps a plain pointer to the link for PurgePipes, valid while the
// engine exists.
// Threads: as ILink. Read runs in one thread at a time (FReadLock); Write is
// serialised by the engine (and FWriteLock); Interrupt, Cancel,
// IsConnected, MissingBytes and KeepAliveDue from any thread; PurgePipes
// from the session's thread: it wakes the reader, which then waits for the
// purge to end instead of taking the pipe again.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "ULink.h"
#include "UProtocol.h"
#include "UUsbTransport.h"

namespace ferrox {

// USB_BUF_SIZE (send and receive memory of a link) and USB_BUF_IN_SIZE (the
// read granule: one bulk packet) are the protocol's (UProtocol.h).
inline constexpr uint8_t ADEP1IN = 0x82;  // link 1
inline constexpr uint8_t ADEP1OUT = 0x01;
inline constexpr uint8_t ADEP2IN = 0x85;  // link 2
inline constexpr uint8_t ADEP2OUT = 0x04;

// The next read's length for a count of missing bytes.
size_t UsbReadLength(int missing);

class TPipeComm final : public ILink {
public:
    // linkNo: 1 or 2; timeOutMs: the session's time-out; alive: cleared by
    // the link when it finds itself disconnected (may be null; must outlive
    // the link).
    TPipeComm(uint8_t linkNo, int32_t timeOutMs, std::atomic<bool> *alive = nullptr);
    ~TPipeComm() override;
    TPipeComm(const TPipeComm &) = delete;
    TPipeComm &operator=(const TPipeComm &) = delete;

    // Opens the pipes of `port` ("usb_ep_1": 0x82/0x01, any other name:
    // 0x85/0x04) on `device`, resets and purges them. 0, or -201 when the
    // device has no such pipes or the link is then not connected.
    int32_t Open(IUsbDevice *device, const std::string &port);
    // Resets both pipes and reads the IN pipe empty (reads of 100 ms until
    // one times out, at most the session's time-out); the last read stays
    // submitted. The status of the last wait: USB_ERR_TIMEOUT once empty.
    int PurgePipes();

    int Read(uint8_t *buf, size_t cap, int timeoutMs) override;
    size_t Write(const uint8_t *buf, size_t len) override;
    void Cancel() override;
    void Interrupt() override;
    bool IsConnected() const override;
    void Close() override;
    void MissingBytes(int n) override;
    bool KeepAliveDue() override;

    uint8_t LinkNo() const { return FLinkNo; }
    // The length the next read will ask for.
    size_t NextReadLength() const { return FNextLen.load(); }

private:
    int PurgeLocked();
    void Lost();

    const uint8_t FLinkNo;
    const int32_t FTimeOut;
    std::atomic<bool> *FAlive;
    std::unique_ptr<IUsbPipe> FPipeIn, FPipeOut;  // set by Open, freed by Close
    std::unique_ptr<uint8_t[]> FBufIn, FBufOut;   // USB_BUF_SIZE each
    std::mutex FReadLock;                         // the reading side: FPipeIn, FBufIn, FHeld*
    std::mutex FWriteLock;                        // FPipeOut, FBufOut
    size_t FHeldPos = 0, FHeldLen = 0;            // bytes of the last read not yet handed over
    std::atomic<size_t> FNextLen{static_cast<size_t>(USB_BUF_IN_SIZE)};
    std::atomic<uint64_t> FLastSend{0};  // tdeb: the last send, or the opening (Env ms)
    std::atomic<bool> FConnected{false};
    std::atomic<bool> FCancelled{false};
    std::atomic<bool> FInterrupted{false};
    std::atomic<bool> FPurging{false};   // PurgePipes has or awaits the reading side
    std::condition_variable FPurgeDone;  // with FReadLock: the purge is over
};

}  // namespace ferrox
