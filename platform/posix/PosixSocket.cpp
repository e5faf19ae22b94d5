// The socket of the POSIX systems: a descriptor, and two eventfds for the
// wake-ups (a wait polls all three).
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "Posix.h"

namespace ferrox::platform::posix {
namespace {

// The one place where an OS error number of a socket is interpreted: worth
// another try, or the end of the connection.
bool IsRetry(int err) { return err == EINTR || err == EAGAIN || err == EWOULDBLOCK; }

// Owns the descriptor until Close, and the eventfds until destruction. An
// eventfd that could not be made is -1, which poll ignores: that wake-up is
// then never seen, and the caller's own time slices bound the wait.
class PosixSocket final : public ISocket {
public:
    explicit PosixSocket(int fd)
        : FFd(fd),
          FCancelFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
          FWakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~PosixSocket() override {
        Close();
        if (FCancelFd >= 0) ::close(FCancelFd);
        if (FWakeFd >= 0) ::close(FWakeFd);
    }
    PosixSocket(const PosixSocket &) = delete;
    PosixSocket &operator=(const PosixSocket &) = delete;

    TWait WaitReadable(int timeoutMs) override {
        pollfd fds[3] = {{FFd.load(), POLLIN, 0}, {FCancelFd, POLLIN, 0}, {FWakeFd, POLLIN, 0}};
        const int n = ::poll(fds, 3, timeoutMs);
        if (n > 0 && (fds[2].revents & POLLIN) != 0) {
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t r = ::read(FWakeFd, &count, sizeof count);
            return TWait::Woken;
        }
        if (n < 0) return IsRetry(errno) ? TWait::Interrupted : TWait::Failed;
        if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) return TWait::Readable;
        return TWait::Idle;
    }

    void WaitWritable(int timeoutMs) override {
        pollfd p{FFd.load(), POLLOUT, 0};
        ::poll(&p, 1, timeoutMs);
    }

    ptrdiff_t Send(const uint8_t *buf, size_t len) override {
        const ssize_t n = ::send(FFd.load(), buf, len, MSG_NOSIGNAL);
        if (n > 0) return n;
        return n < 0 && IsRetry(errno) ? 0 : -1;
    }

    ptrdiff_t Receive(uint8_t *buf, size_t cap) override {
        for (;;) {
            const ssize_t got = ::recv(FFd.load(), buf, cap, MSG_DONTWAIT);
            if (got > 0) return got;
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && IsRetry(errno)) return 0;  // nothing there
            return -1;                                // orderly close by the peer, or a failure
        }
    }

    void Wake() override { Signal(FWakeFd); }
    void Cancel() override { Signal(FCancelFd); }

    void Close() override {
        const int fd = FFd.exchange(-1);
        if (fd >= 0) {
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
        }
    }

    bool IsOpen() const override { return FFd.load() >= 0; }

private:
    static void Signal(int efd) {
        if (efd < 0) return;
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(efd, &one, sizeof one);
    }

    std::atomic<int> FFd;  // -1 once closed
    const int FCancelFd;
    const int FWakeFd;
};

}  // namespace

std::unique_ptr<ISocket> SocketOf(int fd) { return std::make_unique<PosixSocket>(fd); }

std::unique_ptr<ISocket> ConnectTcp(const std::string &ipv4, uint16_t port, int timeoutMs) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // A field above 255 passes a syntax check but is no address.
    if (inet_pton(AF_INET, ipv4.c_str(), &addr.sin_addr) != 1) return nullptr;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return nullptr;
    // Connecting without blocking, so that the wait is bounded.
    int rc = ::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof(addr));
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        do rc = ::poll(&p, 1, timeoutMs);
        while (rc < 0 && errno == EINTR);
        int err = 0;
        socklen_t len = sizeof(err);
        rc = (rc == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) ? 0
                                                                                              : -1;
    }
    if (rc != 0) {
        ::close(fd);
        return nullptr;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    const int one = 1;
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0) {
        ::close(fd);
        return nullptr;
    }
    return SocketOf(fd);
}

}  // namespace ferrox::platform::posix

namespace ferrox::platform {

std::unique_ptr<ISocket> AdoptConnectedSocket(intptr_t handle) {
    return posix::SocketOf(static_cast<int>(handle));
}

}  // namespace ferrox::platform
