#include "USocketLink.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace ferrox {

namespace {

constexpr int kSliceMs = 200;

enum class TOsResult { Retry, Closed };

// The one place where an OS error number of this link is interpreted.
TOsResult FromErrno(int err) {
    return (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) ? TOsResult::Retry
                                                                 : TOsResult::Closed;
}

}  // namespace

TSocketLink::TSocketLink(int fd)
    : FFd(fd),
      FCancelFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      FWakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    FConnected = fd >= 0;
}

TSocketLink::~TSocketLink() {
    Close();
    if (FCancelFd >= 0) ::close(FCancelFd);
    if (FWakeFd >= 0) ::close(FWakeFd);
}

int TSocketLink::Wait(int timeoutMs) {
    if (FCancelled) return LINK_CANCELLED;
    const int fd = FFd;
    if (fd < 0 || !FConnected) return LINK_CLOSED;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        const int slice = static_cast<int>(std::clamp<int64_t>(left, 0, kSliceMs));
        // Descriptors that could not be made (-1) are ignored by poll.
        pollfd fds[3] = {{fd, POLLIN, 0}, {FCancelFd, POLLIN, 0}, {FWakeFd, POLLIN, 0}};
        const int n = ::poll(fds, 3, slice);
        if (FCancelled) return LINK_CANCELLED;
        if (n > 0 && (fds[2].revents & POLLIN) != 0) {
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t r = ::read(FWakeFd, &count, sizeof count);
            return LINK_INTERRUPTED;
        }
        if (n < 0) {
            if (FromErrno(errno) == TOsResult::Retry) continue;
            FConnected = false;
            return LINK_CLOSED;
        }
        if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) return 1;
        if (left <= 0) return LINK_TIMEOUT;
    }
}

int TSocketLink::Take(uint8_t *buf, size_t cap) {
    const int fd = FFd;
    if (fd < 0 || !FConnected) return LINK_CLOSED;
    for (;;) {
        const ssize_t got = ::recv(fd, buf, cap, MSG_DONTWAIT);
        if (got > 0) return static_cast<int>(got);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && FromErrno(errno) == TOsResult::Retry) return LINK_TIMEOUT;  // nothing there
        FConnected = false;  // orderly close by the peer, or a failure
        return LINK_CLOSED;
    }
}

int TSocketLink::Read(uint8_t *buf, size_t cap, int timeoutMs) {
    if (FCancelled) return LINK_CANCELLED;
    if (cap == 0) return FFd < 0 || !FConnected ? LINK_CLOSED : LINK_TIMEOUT;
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
        if (got != LINK_TIMEOUT) return got;
        if (left <= 0) return LINK_TIMEOUT;
    }
}

int TSocketLink::WaitReadable(int timeoutMs) { return Wait(timeoutMs); }

size_t TSocketLink::Write(const uint8_t *buf, size_t len) {
    const int fd = FFd;
    if (fd < 0 || !FConnected) return 0;
    size_t done = 0;
    while (done < len) {
        const ssize_t n = ::send(fd, buf + done, len - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && FromErrno(errno) == TOsResult::Retry) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, kSliceMs);
            continue;
        }
        FConnected = false;
        break;
    }
    return done;
}

void TSocketLink::Cancel() {
    FCancelled = true;
    if (FCancelFd >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(FCancelFd, &one, sizeof one);
    }
}

void TSocketLink::Interrupt() {
    if (FWakeFd >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(FWakeFd, &one, sizeof one);
    }
}

bool TSocketLink::IsConnected() const { return FConnected && FFd >= 0; }

void TSocketLink::Close() {
    std::lock_guard<std::mutex> lk(FCloseLock);
    FConnected = false;
    const int fd = FFd.exchange(-1);
    if (fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }
}

}  // namespace ferrox
