// A recording board for the firmware tests: a small TCP peer that stands in
// front of an emulated instrument on its own loopback address. It carries out
// the image transfers itself (allocation, data blocks, start message, ZYNQ
// blocks), recording every transfer message byte for byte, and passes every
// other message through to the emulator and back. Until a slot has taken a
// kernel image, the board reports it (controller type, channel loads) as
// running nothing, so the library really loads it; the emulator's kernels
// answer once it has. It can stop answering in the middle of a transfer, and
// restart like a board that took a flash image: close every link and refuse
// connections for a while (or for good).
//
// One thread of its own serves every connection (poll). The test's thread
// calls the public members; a mutex guards the records and the faults.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "UProtocol.h"

namespace ferrox::testing {

class TFirmwareBoard {
public:
    using Bytes = std::vector<uint8_t>;

    // address: where the board listens; upstream: the emulator's address.
    // ov: the emulator's byte order (little-endian board).
    TFirmwareBoard(std::string address, std::string upstream, bool ov)
        : FAddr(std::move(address)), FUp(std::move(upstream)), FOv(ov) {
        Listen();
        FThread = std::thread([this] { Loop(); });
    }
    ~TFirmwareBoard() {
        FStop = true;
        FThread.join();
        CloseAll();
        for (int &fd : FListen)
            if (fd >= 0) ::close(fd);
    }
    TFirmwareBoard(const TFirmwareBoard &) = delete;
    TFirmwareBoard &operator=(const TFirmwareBoard &) = delete;

    bool Listening() const { return FListen[0] >= 0; }

    // Every transfer message received on link 1, whole, in order.
    std::vector<Bytes> Transfers() {
        std::lock_guard<std::mutex> g(FLock);
        return FTransfers;
    }
    void ClearTransfers() {
        std::lock_guard<std::mutex> g(FLock);
        FTransfers.clear();
    }
    // Messages of every code received on any link.
    uint32_t Received(uint16_t code) {
        std::lock_guard<std::mutex> g(FLock);
        return FReceived[code & 0xFF];
    }
    // Slots (0-based) reported as running what the emulator gives them.
    void SetLoaded(int slot, bool loaded) {
        std::lock_guard<std::mutex> g(FLock);
        FLoaded[slot] = loaded;
    }
    bool Loaded(int slot) {
        std::lock_guard<std::mutex> g(FLock);
        return FLoaded[slot];
    }
    // Faults: answer only this many more data or ZYNQ blocks, then nothing
    // at all of a transfer (-1: no limit); refuse the allocation; a slot
    // that does not take the image.
    void SetBlockLimit(int n) {
        std::lock_guard<std::mutex> g(FLock);
        FBlockLimit = n;
        FSilent = false;
    }
    void SetRefuseAlloc(bool on) {
        std::lock_guard<std::mutex> g(FLock);
        FRefuseAlloc = on;
    }
    void SetRefuseImage(int slot, bool on) {
        std::lock_guard<std::mutex> g(FLock);
        FRefuseImage[slot] = on;
    }
    // After the start message of a flash image (left unanswered, as a board
    // that restarts does): close every link, refuse connections for
    // restartMs (-1: never come back), then listen again.
    void SetFlashRestart(int restartMs) {
        std::lock_guard<std::mutex> g(FLock);
        FRestartMs = restartMs;
    }
    // Restarts after a flash image.
    uint32_t Restarts() {
        std::lock_guard<std::mutex> g(FLock);
        return FRestarts;
    }

private:
    struct TPair {
        int link;
        int client;
        int up;
        Bytes fromClient, fromUp;
    };

    static int ListenOn(const std::string &addr, uint16_t port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    static int ConnectTo(const std::string &addr, uint16_t port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    static void SendAll(int fd, const uint8_t *p, size_t n) {
        while (n > 0) {
            const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
            if (r <= 0) return;
            p += r;
            n -= static_cast<size_t>(r);
        }
    }

    void Listen() {
        for (int i = 0; i < 3; ++i) FListen[i] = ListenOn(FAddr, kPorts[i]);
    }
    void CloseAll() {
        for (TPair &p : FPairs) {
            ::close(p.client);
            ::close(p.up);
        }
        FPairs.clear();
    }

    void Loop() {
        using TClock = std::chrono::steady_clock;
        TClock::time_point relisten{};
        bool down = false;
        while (!FStop) {
            if (down && FRestartUntilMs >= 0 && TClock::now() >= relisten) {
                Listen();
                down = false;
            }
            std::vector<pollfd> fds;
            for (int fd : FListen)
                if (fd >= 0) fds.push_back({fd, POLLIN, 0});
            const size_t nl = fds.size();
            for (TPair &p : FPairs) {
                fds.push_back({p.client, POLLIN, 0});
                fds.push_back({p.up, POLLIN, 0});
            }
            size_t polled = FPairs.size();
            if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
            for (size_t i = 0; i < nl; ++i) {
                if (!(fds[i].revents & POLLIN)) continue;
                const int c = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
                int link = 0;
                for (int k = 0; k < 3; ++k)
                    if (FListen[k] == fds[i].fd) link = k + 1;
                const int up = c >= 0 ? ConnectTo(FUp, kPorts[link - 1]) : -1;
                if (c >= 0 && up >= 0) {
                    const int one = 1;
                    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    FPairs.push_back({link, c, up, {}, {}});
                } else {
                    if (c >= 0) ::close(c);
                    if (up >= 0) ::close(up);
                }
            }
            bool restart = false;
            // Pairs accepted just now wait for the next poll.
            for (size_t k = 0; k < polled && !restart; ++k) {
                TPair &p = FPairs[k];
                const pollfd &pc = fds[nl + 2 * k], &pu = fds[nl + 2 * k + 1];
                bool closed = false;
                if (pc.revents & (POLLIN | POLLHUP | POLLERR))
                    closed |=
                        !Pump(p.client, p.fromClient, [&](const uint8_t *m, const TMsgHeader &h) {
                            return FromClient(p, m, h, restart);
                        });
                if (pu.revents & (POLLIN | POLLHUP | POLLERR))
                    closed |= !Pump(p.up, p.fromUp, [&](const uint8_t *m, const TMsgHeader &h) {
                        return FromUpstream(p, m, h);
                    });
                if (closed) {
                    ::close(p.client);
                    ::close(p.up);
                    FPairs.erase(FPairs.begin() + static_cast<long>(k));
                    fds.erase(fds.begin() + static_cast<long>(nl + 2 * k),
                              fds.begin() + static_cast<long>(nl + 2 * k + 2));
                    --k;
                    --polled;
                }
            }
            if (restart) {
                // The board restarts with its new program.
                CloseAll();
                for (int &fd : FListen) {
                    if (fd >= 0) ::close(fd);
                    fd = -1;
                }
                down = true;
                relisten = TClock::now() + std::chrono::milliseconds(FRestartUntilMs);
            }
        }
    }

    // Reads what is there and handles every complete message; false when
    // the connection ended.
    template <class F>
    bool Pump(int fd, Bytes &buf, F &&handle) {
        uint8_t tmp[65536];
        const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        buf.insert(buf.end(), tmp, tmp + n);
        size_t pos = 0;
        for (;;) {
            if (buf.size() - pos < size_t{ORCA_HEADER_SIZE}) break;
            TMsgHeader h{};
            ReadHeader(buf.data() + pos, buf.size() - pos, FOv, h);
            // Until the library knows the board's order it writes big-endian:
            // its first controller-type request reads 14 only in that order.
            if (h.cmde == CMDE_CONTROLER_TYPE && ReverseInt16Bytes(h.size) == PLAIN_CMDE_SIZE)
                h.size = PLAIN_CMDE_SIZE;
            if (h.size < ORCA_HEADER_SIZE) return false;  // not a stream this board speaks
            if (buf.size() - pos < h.size) break;
            handle(buf.data() + pos, h);
            pos += h.size;
        }
        buf.erase(buf.begin(), buf.begin() + static_cast<long>(pos));
        return true;
    }

    static bool IsTransfer(uint16_t code) {
        return code == CMDE_ALLOC_MEM_VM42 || code == CMDE_SEND_TO_VM42 ||
               code == CMDE_SEND_TO_DSP || code == CMDE_LOAD_ZYNQ;
    }

    bool FromClient(TPair &p, const uint8_t *m, const TMsgHeader &h, bool &restart) {
        std::lock_guard<std::mutex> g(FLock);
        ++FReceived[h.cmde & 0xFF];
        if (p.link != 1 || !IsTransfer(h.cmde)) {
            SendAll(p.up, m, h.size);
            return true;
        }
        FTransfers.emplace_back(m, m + h.size);
        if (FSilent) return true;
        uint16_t resp = RESP_OK;
        if (h.cmde == CMDE_ALLOC_MEM_VM42 && FRefuseAlloc) resp = RESP_ERROR;
        if (h.cmde == CMDE_SEND_TO_VM42 || h.cmde == CMDE_LOAD_ZYNQ) {
            if (FBlockLimit == 0) {
                FSilent = true;  // stops answering from here on
                return true;
            }
            if (FBlockLimit > 0) --FBlockLimit;
        }
        uint8_t ack[ACK_MIN_SIZE];
        EncodeAck(h.cmde, 0, resp, nullptr, 0, FOv, ack, sizeof ack);
        // The selected slots take the image once it is complete.
        const bool zynqLast = h.cmde == CMDE_LOAD_ZYNQ && (GetU16(m + 12, FOv) & 2) != 0;
        if (h.cmde == CMDE_SEND_TO_DSP && m[28] == 2) {
            FRestartUntilMs = FRestartMs;
            ++FRestarts;
            restart = true;
            return true;
        }
        if (h.cmde == CMDE_SEND_TO_DSP)
            for (int i = 0; i < 16; ++i)
                if (m[12 + i] && !FRefuseImage[i]) FLoaded[i] = true;
        if (zynqLast) {
            const uint16_t mask = GetU16(m + 14, FOv);
            for (int i = 0; i < 16; ++i)
                if ((mask >> i) & 1 && !FRefuseImage[i]) FLoaded[i] = true;
        }
        SendAll(p.client, ack, sizeof ack);
        return true;
    }

    bool FromUpstream(TPair &p, const uint8_t *m, const TMsgHeader &h) {
        std::lock_guard<std::mutex> g(FLock);
        if (h.cmde == CMDE_CONTROLER_TYPE && h.size == CTRL_TYPE_MSG_SIZE) {
            TCtrlType ct{};
            uint8_t out[CTRL_TYPE_MSG_SIZE];
            if (DecodeCtrlType(m, h.size, ct)) {
                for (int i = 0; i < 16; ++i) {
                    if (FLoaded[i]) continue;
                    ct.DSPprogCode[i] = 0;
                    ct.DSPprogVer[i] = 0;
                    ct.XilinxLoaded[i] = 0;
                }
                if (EncodeCtrlType(ct, out, sizeof out) == CTRL_TYPE_MSG_SIZE) {
                    SendAll(p.client, out, sizeof out);
                    return true;
                }
            }
        } else if (h.cmde == CMDE_GET_CHANNELS_LOAD) {
            TChannelsLoad cl{};
            uint8_t out[CHANNELS_LOAD_MSG_SIZE];
            if (DecodeChannelsLoad(m, h.size, FOv, cl)) {
                for (int i = 0; i < 16; ++i) {
                    if (FLoaded[i]) continue;
                    cl.DSPprogCode[i] = 0;
                    cl.DSPprogVer[i] = 0;
                    cl.XilinxLoaded[i] = 0;
                }
                const size_t n = EncodeChannelsLoad(cl, FOv, out, sizeof out);
                if (n > 0) {
                    SendAll(p.client, out, n);
                    return true;
                }
            }
        }
        SendAll(p.client, m, h.size);
        return true;
    }

    static constexpr uint16_t kPorts[3] = {23456, 23457, 23458};
    const std::string FAddr, FUp;
    const bool FOv;
    std::array<int, 3> FListen{-1, -1, -1};
    std::vector<TPair> FPairs;  // loop thread only
    std::thread FThread;
    std::atomic<bool> FStop{false};

    std::mutex FLock;  // guards everything below
    std::vector<Bytes> FTransfers;
    std::array<uint32_t, 256> FReceived{};
    std::array<bool, 16> FLoaded{};
    std::array<bool, 16> FRefuseImage{};
    int FBlockLimit = -1;
    bool FSilent = false;
    bool FRefuseAlloc = false;
    int FRestartMs = 0;
    int FRestartUntilMs = 0;
    uint32_t FRestarts = 0;
};

}  // namespace ferrox::testing
