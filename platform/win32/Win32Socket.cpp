// The socket of Windows: a Winsock socket whose readability is signalled on
// an event (WSAEventSelect), and two more events for the wake-ups; a wait
// waits for the three at once.
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <mutex>

#include "Win32.h"

namespace ferrox::platform::win32 {
namespace {

// Owns the socket until Close, and the three events until destruction. The
// socket is non-blocking from the start (WSAEventSelect makes it so), as the
// interface's Send and Receive never wait. An event that could not be made is
// null: that wake-up is then never seen, and the caller's own time slices
// bound the wait.
class Win32Socket final : public ISocket {
public:
    explicit Win32Socket(SOCKET s)
        : FSocket(s),
          FNetEvent(WSACreateEvent()),
          FWakeEvent(
              CreateEventW(nullptr, FALSE, FALSE, nullptr)),  // auto-reset: one wait takes it
          FCancelEvent(
              CreateEventW(nullptr, TRUE, FALSE, nullptr)) {  // manual-reset: every wait sees it
        if (FNetEvent != WSA_INVALID_EVENT) WSAEventSelect(s, FNetEvent, FD_READ | FD_CLOSE);
    }
    ~Win32Socket() override {
        Close();
        if (FNetEvent != WSA_INVALID_EVENT) WSACloseEvent(FNetEvent);
        if (FWakeEvent != nullptr) CloseHandle(FWakeEvent);
        if (FCancelEvent != nullptr) CloseHandle(FCancelEvent);
    }
    Win32Socket(const Win32Socket &) = delete;
    Win32Socket &operator=(const Win32Socket &) = delete;

    TWait WaitReadable(int timeoutMs) override {
        // The wake-up first: WaitForMultipleObjects reports the lowest index
        // of the events that are set.
        HANDLE events[3];
        DWORD count = 0;
        const DWORD none = MAXIMUM_WAIT_OBJECTS;
        DWORD wakeAt = none, cancelAt = none, netAt = none;
        if (FWakeEvent != nullptr) events[wakeAt = count++] = FWakeEvent;
        if (FCancelEvent != nullptr) events[cancelAt = count++] = FCancelEvent;
        if (FNetEvent != WSA_INVALID_EVENT) events[netAt = count++] = FNetEvent;
        const uint64_t start = MonotonicMs();
        for (;;) {
            DWORD waitMs = 0;
            if (timeoutMs > 0) {
                const uint64_t spent = MonotonicMs() - start;
                waitMs = spent >= static_cast<uint64_t>(timeoutMs)
                             ? 0
                             : static_cast<DWORD>(timeoutMs - static_cast<int>(spent));
            } else if (timeoutMs < 0) {
                waitMs = INFINITE;
            }
            const DWORD r =
                count == 0 ? WAIT_TIMEOUT : WaitForMultipleObjects(count, events, FALSE, waitMs);
            if (r == WAIT_TIMEOUT) return TWait::Idle;
            if (r == WAIT_FAILED || r < WAIT_OBJECT_0 || r >= WAIT_OBJECT_0 + count)
                return TWait::Failed;
            const DWORD at = r - WAIT_OBJECT_0;
            if (at == wakeAt) return TWait::Woken;
            if (at == cancelAt) return TWait::Idle;
            if (at == netAt) {
                // Resets the event and tells what happened; a closed socket
                // counts as readable, the Receive that follows finds it closed.
                WSANETWORKEVENTS what{};
                if (WSAEnumNetworkEvents(FSocket.load(), FNetEvent, &what) != 0 ||
                    (what.lNetworkEvents & (FD_READ | FD_CLOSE)) != 0)
                    return TWait::Readable;
                // Set for bytes a Receive already took: wait on for the rest
                // of the time.
                if (timeoutMs == 0) return TWait::Idle;
            }
        }
    }

    void WaitWritable(int timeoutMs) override {
        const SOCKET s = FSocket.load();
        if (s == INVALID_SOCKET) return;
        fd_set writable;
        FD_ZERO(&writable);
        FD_SET(s, &writable);
        timeval tv{};
        tv.tv_sec = timeoutMs / 1000;
        tv.tv_usec = (timeoutMs % 1000) * 1000;
        ::select(0, nullptr, &writable, nullptr, timeoutMs < 0 ? nullptr : &tv);
    }

    ptrdiff_t Send(const uint8_t *buf, size_t len) override {
        const int n = ::send(FSocket.load(), reinterpret_cast<const char *>(buf),
                             static_cast<int>(std::min<size_t>(len, INT_MAX)), 0);
        if (n > 0) return n;
        return n == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
    }

    ptrdiff_t Receive(uint8_t *buf, size_t cap) override {
        const int got = ::recv(FSocket.load(), reinterpret_cast<char *>(buf),
                               static_cast<int>(std::min<size_t>(cap, INT_MAX)), 0);
        if (got > 0) return got;
        if (got == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) return 0;  // nothing there
        return -1;  // orderly close by the peer, or a failure
    }

    void Wake() override {
        if (FWakeEvent != nullptr) SetEvent(FWakeEvent);
    }
    void Cancel() override {
        if (FCancelEvent != nullptr) SetEvent(FCancelEvent);
    }

    void Close() override {
        const SOCKET s = FSocket.exchange(INVALID_SOCKET);
        if (s != INVALID_SOCKET) {
            ::shutdown(s, SD_BOTH);
            ::closesocket(s);
        }
    }

    bool IsOpen() const override { return FSocket.load() != INVALID_SOCKET; }

private:
    std::atomic<SOCKET> FSocket;  // INVALID_SOCKET once closed
    const WSAEVENT FNetEvent;
    const HANDLE FWakeEvent;
    const HANDLE FCancelEvent;
};

}  // namespace

bool StartWinsock() {
    static std::once_flag once;
    static bool started = false;
    std::call_once(once, [] {
        WSADATA data{};
        started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    });
    return started;
}

std::unique_ptr<ISocket> SocketOf(SOCKET s) { return std::make_unique<Win32Socket>(s); }

std::unique_ptr<ISocket> ConnectTcp(const std::string &ipv4, uint16_t port, int timeoutMs) {
    if (!StartWinsock()) return nullptr;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // A field above 255 passes a syntax check but is no address.
    if (inet_pton(AF_INET, ipv4.c_str(), &addr.sin_addr) != 1) return nullptr;
    // Not inherited by child processes.
    SOCKET s =
        WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return nullptr;
    // Connecting without blocking, so that the wait is bounded.
    u_long nonBlocking = 1;
    bool ok = ioctlsocket(s, FIONBIO, &nonBlocking) == 0;
    if (ok && ::connect(s, reinterpret_cast<const sockaddr *>(&addr), sizeof(addr)) != 0) {
        ok = WSAGetLastError() == WSAEWOULDBLOCK;
        if (ok) {
            fd_set writable, failed;
            FD_ZERO(&writable);
            FD_ZERO(&failed);
            FD_SET(s, &writable);
            FD_SET(s, &failed);
            timeval tv{};
            tv.tv_sec = timeoutMs / 1000;
            tv.tv_usec = (timeoutMs % 1000) * 1000;
            int err = 0;
            int len = sizeof(err);
            ok = ::select(0, nullptr, &writable, &failed, &tv) == 1 && FD_ISSET(s, &writable) &&
                 getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&err), &len) == 0 &&
                 err == 0;
        }
    }
    const BOOL one = TRUE;
    if (!ok || setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&one),
                          sizeof(one)) != 0) {
        ::closesocket(s);
        return nullptr;
    }
    return SocketOf(s);
}

}  // namespace ferrox::platform::win32

namespace ferrox::platform {

std::unique_ptr<ISocket> AdoptConnectedSocket(intptr_t handle) {
    return win32::SocketOf(static_cast<SOCKET>(handle));
}

}  // namespace ferrox::platform
