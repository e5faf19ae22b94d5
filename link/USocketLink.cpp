/*
 * Adapts a platform socket to the byte-link interface: it waits for readability in slices of at
 * most 200 ms, takes whatever the socket holds without blocking, and writes until every byte is
 * sent or the socket fails. Waiting and taking are split, so several threads may wait on one
 * socket and whichever takes the bytes gets them. Read joins the two steps and waits again when
 * another thread took the bytes first. A failed wait, receive or send marks the link disconnected.
 */
#include "USocketLink.h"

#include <algorithm>
#include <chrono>

namespace ferrox {

namespace {

// Each wait blocks at most this long in the socket, so FCancelled is checked again at least every
// 200 ms.
constexpr int kSliceMs = 200;

using TWait = platform::ISocket::TWait;

}  // namespace

TSocketLink::TSocketLink(std::unique_ptr<platform::ISocket> socket) : FSocket(std::move(socket)) {
    FConnected = FSocket && FSocket->IsOpen();
}

TSocketLink::~TSocketLink() { Close(); }

int TSocketLink::Wait(int timeoutMs) {
    if (FCancelled) return LINK_CANCELLED;
    if (!IsConnected()) return LINK_CLOSED;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        // Example: 450 ms gives slices of 200, 200 and 50 ms. A spent or negative remainder
        // becomes a zero-length poll, so a time-out of 0 still polls once.
        const int slice = static_cast<int>(std::clamp<int64_t>(left, 0, kSliceMs));
        const TWait w = FSocket->WaitReadable(slice);
        if (FCancelled) return LINK_CANCELLED;
        if (w == TWait::Woken) return LINK_INTERRUPTED;
        // Retries within the same deadline, because left is recomputed on each pass.
        if (w == TWait::Interrupted) continue;
        if (w == TWait::Failed) {
            FConnected = false;
            return LINK_CLOSED;
        }
        if (w == TWait::Readable) return 1;
        if (left <= 0) return LINK_TIMEOUT;
    }
}

int TSocketLink::Take(uint8_t *buf, size_t cap) {
    if (!IsConnected()) return LINK_CLOSED;
    const ptrdiff_t got = FSocket->Receive(buf, cap);
    if (got > 0) return static_cast<int>(got);
    // A count of 0 means no bytes were waiting, not that the peer closed.
    if (got == 0) return LINK_TIMEOUT;  // nothing there
    FConnected = false;                 // orderly close by the peer, or a failure
    return LINK_CLOSED;
}

int TSocketLink::Read(uint8_t *buf, size_t cap, int timeoutMs) {
    if (FCancelled) return LINK_CANCELLED;
    if (cap == 0) return !IsConnected() ? LINK_CLOSED : LINK_TIMEOUT;
    if (timeoutMs <= 0) return Take(buf, cap);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        const int w = Wait(static_cast<int>(std::max<int64_t>(left, 0)));
        if (w <= 0) return w;
        // Readable: bytes, or the close that made it so. Another thread that
        // waited too may have taken the bytes meanwhile; then wait again.
        const int got = Take(buf, cap);
        // LINK_TIMEOUT here means the readability was consumed by another waiter.
        if (got != LINK_TIMEOUT) return got;
        if (left <= 0) return LINK_TIMEOUT;
    }
}

int TSocketLink::WaitReadable(int timeoutMs) { return Wait(timeoutMs); }

size_t TSocketLink::Write(const uint8_t *buf, size_t len) {
    if (!IsConnected()) return 0;
    size_t done = 0;
    while (done < len) {
        const ptrdiff_t n = FSocket->Send(buf + done, len - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) {
            // The socket has no room. Waits up to one slice for it with no overall deadline, so
            // only a full send or a failure ends the loop.
            FSocket->WaitWritable(kSliceMs);
            continue;
        }
        FConnected = false;
        break;
    }
    return done;
}

void TSocketLink::Cancel() {
    FCancelled = true;
    if (FSocket) FSocket->Cancel();
}

void TSocketLink::Interrupt() {
    if (FSocket) FSocket->Wake();
}

// FConnected is false whenever FSocket is null, so the short circuit keeps the dereference from
// running.
bool TSocketLink::IsConnected() const { return FConnected && FSocket->IsOpen(); }

void TSocketLink::Close() {
    FConnected = false;
    if (FSocket) FSocket->Close();
}

}  // namespace ferrox
