/*
 * Drives one pair of USB bulk pipes as a byte link: Open resets and purges them, Read keeps one IN
 * transfer submitted and hands its bytes out across calls, and Write copies each message into a
 * send buffer and submits it without waiting. FReadLock guards the IN pipe, FBufIn and the held
 * bytes; FWriteLock guards the OUT pipe and FBufOut. Cancel, Interrupt and PurgePipes wake a
 * blocked IN wait. The reader then learns why from FCancelled, FInterrupted or FPurging.
 * MissingBytes sets the length of the next IN submit, and FLastSend drives the keep-alive of link
 * 2.
 */
#include "UPipeComm.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "Env.h"
#include "Settings.h"
#include "UProtocol.h"

namespace ferrox {

namespace {

constexpr int kPurgeWaitMs = 100;
constexpr size_t kBufSize = USB_BUF_SIZE;
constexpr size_t kGranule = USB_BUF_IN_SIZE;
// The longest read that fits the receive memory in whole packets.
constexpr size_t kMaxReadLength = kBufSize / kGranule * kGranule;

// Time stamps of the keep-alive: the platform's clock, which tests may drive.
uint64_t NowMs() { return platform::CurrentEnv()->NowMs(); }

// Deadlines of the waits themselves: real time.
uint64_t WaitClockMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

}  // namespace

// A count of one granule or less (including zero or negative) asks for one packet. Larger counts
// round up to whole packets, capped at kMaxReadLength: with a 64-byte granule, 130 missing gives
// (130+63)/64*64 = 192.
size_t UsbReadLength(int missing) {
    if (missing <= static_cast<int>(kGranule)) return kGranule;
    const size_t up = (static_cast<size_t>(missing) + kGranule - 1) / kGranule * kGranule;
    return std::min(up, kMaxReadLength);
}

TPipeComm::TPipeComm(uint8_t linkNo, int32_t timeOutMs, std::atomic<bool> *alive)
    : FLinkNo(linkNo),
      FTimeOut(timeOutMs),
      FAlive(alive),
      FBufIn(new uint8_t[kBufSize]()),
      FBufOut(new uint8_t[kBufSize]()) {}

TPipeComm::~TPipeComm() { Close(); }

int32_t TPipeComm::Open(IUsbDevice *device, const std::string &port) {
    try {
        // Reopening starts from a closed link. Close leaves FCancelled set, so it is cleared
        // further down.
        Close();
        if (device == nullptr) return ERR_COMM_CONNECTIONFAILED;
        // No other thread uses the link before Open has returned.
        std::lock_guard<std::mutex> lk(FReadLock);
        std::memset(FBufIn.get(), 0, kBufSize);
        std::memset(FBufOut.get(), 0, kBufSize);
        const bool first = port == "usb_ep_1";
        FPipeIn = device->OpenPipe(first ? ADEP1IN : ADEP2IN);
        FPipeOut = device->OpenPipe(first ? ADEP1OUT : ADEP2OUT);
        // The link opens both pipes or neither.
        if (!FPipeIn || !FPipeOut) {
            FPipeIn.reset();
            FPipeOut.reset();
            return ERR_COMM_CONNECTIONFAILED;
        }
        FHeldPos = FHeldLen = 0;
        FNextLen = kGranule;
        FCancelled = false;
        FInterrupted = false;
        FConnected = true;
        // A time-out here means the IN pipe was read empty, which counts as success.
        const int st = PurgeLocked();
        if (st != USB_OK && st != USB_ERR_TIMEOUT) FConnected = false;
        // The keep-alive period counts from the opening.
        FLastSend = NowMs();
        return IsConnected() ? ERR_NOERROR : ERR_COMM_CONNECTIONFAILED;
    } catch (...) {
        return ERR_COMM_CONNECTIONFAILED;
    }
}

int TPipeComm::PurgePipes() {
    try {
        // The reader leaves its wait and lets the pipe go until the purge is
        // done (it waits for FPurgeDone instead of taking the pipe again).
        FPurging = true;
        if (FPipeIn) FPipeIn->Wake();
        int st;
        {
            std::lock_guard<std::mutex> lk(FReadLock);
            st = PurgeLocked();
            // Cleared under FReadLock, so a reader in wait_for sees it change together with the
            // notification.
            FPurging = false;
        }
        FPurgeDone.notify_all();
        return st;
    } catch (...) {
        return USB_ERR_FAILED;
    }
}

// The caller holds FReadLock; FWriteLock is taken inside it only for the OUT reset. Each read that
// returns data is dropped and the next is submitted. The loop stops on the first empty (timed-out)
// read, which stays submitted, on a failure, or after FTimeOut ms; a negative FTimeOut allows a
// single read.
int TPipeComm::PurgeLocked() {
    if (!FPipeIn || !FPipeOut) return USB_ERR_FAILED;
    FPipeIn->Abort();
    FPipeIn->Reset();
    {
        std::lock_guard<std::mutex> wl(FWriteLock);
        FPipeOut->Reset();
    }
    FHeldPos = FHeldLen = 0;
    FNextLen = kGranule;
    const uint64_t start = WaitClockMs();
    int st = USB_ERR_TIMEOUT;
    for (;;) {
        st = FPipeIn->Submit(FBufIn.get(), kGranule);
        if (st != USB_OK) break;
        size_t got = 0;
        do st = FPipeIn->Wait(kPurgeWaitMs, got);
        while (st == USB_ERR_WOKEN);
        if (st != USB_OK) break;  // empty (time-out: the read stays submitted) or failed
        if (WaitClockMs() - start >= static_cast<uint64_t>(FTimeOut < 0 ? 0 : FTimeOut)) break;
    }
    if (st != USB_OK && st != USB_ERR_TIMEOUT) Lost();
    return st;
}

void TPipeComm::Lost() {
    FConnected = false;
    if (FAlive != nullptr) FAlive->store(false);
}

int TPipeComm::Read(uint8_t *buf, size_t cap, int timeoutMs) {
    if (FCancelled) return LINK_CANCELLED;
    // exchange uses up a pending Interrupt, so it ends exactly one Read.
    if (FInterrupted.exchange(false)) return LINK_INTERRUPTED;
    std::unique_lock<std::mutex> lk(FReadLock);
    // The wait is bounded by the caller's time-out. A cancel also ends it, because Cancel notifies
    // FPurgeDone.
    if (FPurging) {
        FPurgeDone.wait_for(lk, std::chrono::milliseconds(std::max(timeoutMs, 0)),
                            [this] { return !FPurging || FCancelled; });
        if (FPurging) return FCancelled ? LINK_CANCELLED : LINK_TIMEOUT;
    }
    if (FCancelled) return LINK_CANCELLED;
    if (!IsConnected() || buf == nullptr) return LINK_CLOSED;
    if (cap == 0) return LINK_TIMEOUT;
    // Bytes left over from an earlier read are handed out before the pipe is touched again.
    if (FHeldLen == 0) {
        const uint64_t deadline = WaitClockMs() + static_cast<uint64_t>(std::max(timeoutMs, 0));
        for (;;) {
            // A transfer left pending by a purge or an earlier time-out is waited on again, not
            // submitted twice.
            if (!FPipeIn->Pending() && FPipeIn->Submit(FBufIn.get(), FNextLen.load()) != USB_OK) {
                Lost();
                return LINK_CLOSED;
            }
            const uint64_t now = WaitClockMs();
            const int left = now < deadline ? static_cast<int>(deadline - now) : 0;
            size_t got = 0;
            const int st = FPipeIn->Wait(left, got);
            if (st == USB_ERR_TIMEOUT) return FCancelled ? LINK_CANCELLED : LINK_TIMEOUT;
            if (st == USB_ERR_WOKEN) {
                if (FCancelled) return LINK_CANCELLED;
                if (FPurging) return LINK_INTERRUPTED;  // the purge takes the pipe
                // This wake answers the Interrupt, so the flag must not also end the next Read.
                FInterrupted = false;
                return LINK_INTERRUPTED;
            }
            if (st != USB_OK) {
                Lost();
                return LINK_CLOSED;
            }
            if (got > 0) {
                FHeldPos = 0;
                FHeldLen = std::min(got, kBufSize);
                // Until the engine says otherwise, the next read is one packet.
                FNextLen = kGranule;
                break;
            }
            // An empty read is submitted again, so that the link keeps reading.
            if (WaitClockMs() >= deadline) return LINK_TIMEOUT;
        }
    }
    // With 64 bytes held and cap 40, this call returns 40 and the next returns the other 24.
    const size_t n = std::min(cap, FHeldLen);
    std::memcpy(buf, FBufIn.get() + FHeldPos, n);
    FHeldPos += n;
    FHeldLen -= n;
    return static_cast<int>(n);
}

size_t TPipeComm::Write(const uint8_t *buf, size_t len) {
    try {
        if (!IsConnected() || buf == nullptr || len == 0 || len > kBufSize ||
            len > static_cast<size_t>(ORCA_BUF_SIZE))
            return 0;
        std::lock_guard<std::mutex> lk(FWriteLock);
        // Stamped before sending, so even a failed send restarts the keep-alive period.
        FLastSend = NowMs();
        if (FPipeOut->Pending()) {
            // The send buffer is still in transfer: it is not touched before
            // the transfer has ended.
            const uint64_t deadline = WaitClockMs() + static_cast<uint64_t>(std::max(FTimeOut, 0));
            size_t done = 0;
            int st;
            for (;;) {
                const uint64_t now = WaitClockMs();
                const int left = now < deadline ? static_cast<int>(deadline - now) : 0;
                st = FPipeOut->Wait(left, done);
                // Spurious wakes retry until the deadline; a left of 0 ends the loop.
                if (st != USB_ERR_WOKEN || left == 0) break;
            }
            // A stalled transfer is aborted and fails only this message; the link stays connected.
            if (st == USB_ERR_TIMEOUT || st == USB_ERR_WOKEN) {
                FPipeOut->Abort();  // the device takes nothing: this message fails
                return 0;
            }
            if (st != USB_OK) {
                Lost();
                return 0;
            }
        }
        // The caller's buffer is free again once Write returns, while the copy is in transfer.
        std::memcpy(FBufOut.get(), buf, len);
        if (FPipeOut->Submit(FBufOut.get(), len) != USB_OK) {
            Lost();
            return 0;
        }
        return len;
    } catch (...) {
        return 0;
    }
}

void TPipeComm::Cancel() {
    // Sticky: every later Read returns LINK_CANCELLED until Open clears it.
    FCancelled = true;
    if (FPipeIn) FPipeIn->Wake();
    FPurgeDone.notify_all();  // a reader waiting for a purge (within its slice anyway)
}

void TPipeComm::Interrupt() {
    FInterrupted = true;
    if (FPipeIn) FPipeIn->Wake();
}

bool TPipeComm::IsConnected() const { return FConnected.load(); }

void TPipeComm::Close() {
    // Wakes a blocked reader first, so it releases FReadLock before the locks below are taken.
    FCancelled = true;
    if (FPipeIn) FPipeIn->Wake();
    std::scoped_lock lk(FReadLock, FWriteLock);
    FConnected = false;
    // Skipping null pipes makes a second Close harmless.
    for (auto *p : {&FPipeIn, &FPipeOut}) {
        if (!*p) continue;
        (*p)->Abort();
        (*p)->Reset();
        p->reset();
    }
}

// Used by the next IN submit. A read that brings data resets it to one granule.
void TPipeComm::MissingBytes(int n) { FNextLen = UsbReadLength(n); }

// Only link 2 asks for tests. With a 1000 ms period and a last send at 5000, it answers false at
// 6000 and true at 6001. Restamping FLastSend counts the test as sent.
bool TPipeComm::KeepAliveDue() {
    if (FLinkNo != 2 || !IsConnected()) return false;
    const uint64_t now = NowMs();
    if (now - FLastSend.load() <= UsbKeepAliveMs()) return false;
    FLastSend = now;
    return true;
}

}  // namespace ferrox
