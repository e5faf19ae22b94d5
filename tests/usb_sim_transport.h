// An in-process USB transport for tests: each device is an emulated
// instrument of a TSimServer, and each pipe pair (0x82/0x01 link 1,
// 0x85/0x04 link 2) is one end of a local socket pair whose other end the
// server serves as a connection of that link (TSimServer::Attach). Above
// the pipes everything is the library's own USB code.
//
// Devices can be unplugged and plugged again, made to fail their power
// cycles, and counted. Ownership: shared by the test and the library (as
// the installed transport); the server must outlive it. Any thread.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "SimServer.h"
#include "UUsbTransport.h"

namespace ferrox::testing {

// Emulates USB instruments for tests by backing each device's bulk pipes with one end of a Unix
// socket pair, whose other end goes to the simulation server as a connection of the matching link.
// Open picks the index-th present device and wraps its shared state in a TDevice. OpenPipe makes
// the socket pair for a link on first use and hands out TPipe objects that share it, so a link's
// IN and OUT pipes read and write one socket. Presence, failure switches, counters and live ends
// sit in a TDevState that the transport, devices and pipes share, so Unplug can shut down every
// live end and make pending pipes fail. Open and power-down attempts are logged, with timestamps,
// only once a clock is set.
struct TSimUsbDeviceConf {
    // Passed to TSimServer::Attach as the instrument whose link connection the socket becomes.
    size_t inst = 0;  // the emulator's instrument behind the device
    std::string manufacturer = "ORVANE";
    std::string product = "ORCA3";
    std::string serial = "SN-0001";
};

class TSimUsbTransport final : public IUsbTransport {
    // One pipe pair's local end, shared by its IN and OUT pipe.
    struct TLinkEnd {
        // Owned through shared_ptr by the TDevice and every pipe on the link, so the socket closes
        // only when the last of them is gone.
        int fd = -1;
        ~TLinkEnd() {
            if (fd >= 0) ::close(fd);
        }
    };

    struct TDevState {
        TSimUsbDeviceConf conf;
        // Every device and pipe call checks this; Unplug clears it and Plug sets it again.
        std::atomic<bool> present{true};
        std::atomic<bool> failPower{false};
        std::atomic<bool> refuseOpen{false};
        std::atomic<int> powerCycles{0};  // D0 states reached
        std::atomic<int> resets{0};
        std::atomic<int> opens{0};
        std::mutex lock;                            // guards ends
        // Weak pointers let Unplug reach ends that are still alive without keeping dead ones open;
        // expired entries are skipped, not removed.
        std::vector<std::weak_ptr<TLinkEnd>> ends;  // every pipe pair ever opened
    };

    class TPipe final : public IUsbPipe {
    public:
        TPipe(std::shared_ptr<TDevState> dev, std::shared_ptr<TLinkEnd> end, bool in)
            : FDev(std::move(dev)),
              FEnd(std::move(end)),
              FIn(in),
              FWake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
        ~TPipe() override {
            if (FWake >= 0) ::close(FWake);
        }
        // Only one transfer may be outstanding: a second Submit before Wait fails. An OUT transfer
        // is written whole right here, looping over partial sends. An IN transfer only records the
        // buffer, which Wait fills.
        int Submit(uint8_t *buf, size_t len) override {
            if (FPending) return USB_ERR_FAILED;
            if (!FDev->present) return USB_ERR_DEVICE_NOT_PRESENT;
            FBuf = buf;
            FLen = len;
            FDone = 0;
            FStatus = USB_OK;
            if (!FIn) {  // a write goes out at once and completes
                size_t sent = 0;
                while (sent < len) {
                    // MSG_NOSIGNAL makes a write to a shut-down socket return an error instead of
                    // raising SIGPIPE.
                    const ssize_t n = ::send(FEnd->fd, buf + sent, len - sent, MSG_NOSIGNAL);
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) {
                        // After Unplug has shut the socket, presence tells an unplug apart from
                        // any other send failure.
                        FStatus = FDev->present ? USB_ERR_FAILED : USB_ERR_DEVICE_NOT_PRESENT;
                        break;
                    }
                    sent += static_cast<size_t>(n);
                }
                FDone = sent;
                // A failed write leaves FPending false, so the caller gets the error now and has
                // nothing to Wait for.
                if (FStatus != USB_OK) return FStatus;
            }
            FPending = true;
            return USB_OK;
        }
        bool Pending() const override { return FPending; }
        int Wait(int timeoutMs, size_t &transferred) override {
            transferred = 0;
            if (!FPending) return USB_ERR_FAILED;
            if (!FIn) {
                FPending = false;
                transferred = FDone;
                return FStatus;
            }
            for (;;) {
                if (!FDev->present) {
                    FPending = false;
                    return USB_ERR_DEVICE_NOT_PRESENT;
                }
                pollfd p[2] = {{FEnd->fd, POLLIN, 0}, {FWake, POLLIN, 0}};
                // A negative timeout becomes 0, a single check rather than an endless wait:
                // Wait(-1) with no data returns USB_ERR_TIMEOUT at once.
                const int n = ::poll(p, 2, timeoutMs < 0 ? 0 : timeoutMs);
                if (n < 0 && errno == EINTR) continue;
                // The wake check comes before data. Reading the eventfd resets its counter so the
                // next Wait blocks again. FPending stays true, so the same transfer can be waited
                // on later.
                if (n > 0 && (p[1].revents & POLLIN) != 0) {
                    uint64_t v;
                    [[maybe_unused]] const ssize_t r = ::read(FWake, &v, sizeof v);
                    return USB_ERR_WOKEN;
                }
                // A timeout also keeps the transfer pending.
                if (n <= 0) return USB_ERR_TIMEOUT;
                const ssize_t got = ::recv(FEnd->fd, FBuf, FLen, MSG_DONTWAIT);
                // The socket can still come up empty after poll reports it readable; EAGAIN goes
                // back to poll with the full timeout.
                if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                FPending = false;
                // A result of 0 means the peer closed or the end was shut down.
                if (got <= 0)
                    return FDev->present ? USB_ERR_NOT_RESPONDING : USB_ERR_DEVICE_NOT_PRESENT;
                // One recv returns whatever has arrived, possibly less than FLen.
                transferred = static_cast<size_t>(got);
                return USB_OK;
            }
        }
        // Only the pipe's own flag is cleared; bytes already queued in the socket are left for the
        // next read.
        void Abort() override { FPending = false; }
        int Reset() override { return FDev->present ? USB_OK : USB_ERR_DEVICE_NOT_PRESENT; }
        // If no Wait is running, the count stays in the eventfd and the next IN Wait returns
        // USB_ERR_WOKEN at once.
        void Wake() override {
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t r = ::write(FWake, &one, sizeof one);
        }

    private:
        std::shared_ptr<TDevState> FDev;
        std::shared_ptr<TLinkEnd> FEnd;
        const bool FIn;
        const int FWake;
        uint8_t *FBuf = nullptr;
        size_t FLen = 0, FDone = 0;
        int FStatus = USB_OK;
        bool FPending = false;
    };

    class TDevice final : public IUsbDevice {
    public:
        TDevice(std::shared_ptr<TDevState> dev, TSimUsbTransport &owner)
            : FDev(std::move(dev)), FServer(owner.FServer), FOwner(owner) {}
        int SetConfiguration() override { return Here(); }
        int GetConfigurationInfo() override { return Here(); }
        int Unconfigure() override { return Here(); }
        int GetStringDescriptor(uint8_t index, std::u16string &text) override {
            text.clear();
            if (const int st = Here(); st != USB_OK) return st;
            // String indices 1 to 3 give manufacturer, product and serial; any other index fails.
            const std::string *s = index == 1   ? &FDev->conf.manufacturer
                                   : index == 2 ? &FDev->conf.product
                                   : index == 3 ? &FDev->conf.serial
                                                : nullptr;
            if (s == nullptr) return USB_ERR_FAILED;
            // Each byte is widened to one UTF-16 unit, not decoded as UTF-8.
            for (unsigned char c : *s) text += static_cast<char16_t>(c);
            return USB_OK;
        }
        int GetStatus() override { return Here(); }
        int Reset() override {
            ++FDev->resets;
            return Here();
        }
        int SetPowerState(TUsbPower state) override {
            if (const int st = Here(); st != USB_OK) return st;
            // The attempt is logged before the failure switch is checked, so failed power-downs
            // also appear in the log.
            if (state == TUsbPower::D3) FOwner.Note('P');
            if (FDev->failPower) return USB_ERR_FAILED;
            // Only successful D0 requests are counted.
            if (state == TUsbPower::D0) ++FDev->powerCycles;
            return USB_OK;
        }
        std::unique_ptr<IUsbPipe> OpenPipe(uint8_t ep) override {
            if (Here() != USB_OK) return nullptr;
            // The direction comes from bit 0x80, so 0x82 and 0x85 are IN pipes and 0x01 and 0x04
            // are OUT pipes.
            const int link = (ep == 0x82 || ep == 0x01) ? 1 : (ep == 0x85 || ep == 0x04) ? 2 : 0;
            if (link == 0) return nullptr;
            // One socket pair per TDevice and link. A later Open makes a new TDevice, and so a new
            // pair and a new server connection.
            std::shared_ptr<TLinkEnd> &end = FEnds[link - 1];
            if (!end) {
                int sv[2];
                if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return nullptr;
                end = std::make_shared<TLinkEnd>();
                end->fd = sv[0];
                if (!FServer.Attach(FDev->conf.inst, link, sv[1])) return nullptr;
                // Recorded under the device lock so that a concurrent Unplug sees it.
                std::lock_guard<std::mutex> lk(FDev->lock);
                FDev->ends.push_back(end);
            }
            return std::make_unique<TPipe>(FDev, end, (ep & 0x80) != 0);
        }

    private:
        int Here() const { return FDev->present ? USB_OK : USB_ERR_DEVICE_NOT_PRESENT; }
        std::shared_ptr<TDevState> FDev;
        sim::TSimServer &FServer;
        TSimUsbTransport &FOwner;
        std::shared_ptr<TLinkEnd> FEnds[2];
    };

public:
    explicit TSimUsbTransport(sim::TSimServer &server) : FServer(server) {}

    // Adds a device (plugged); its number is its place among the present ones.
    void Add(const TSimUsbDeviceConf &conf) {
        auto d = std::make_shared<TDevState>();
        d->conf = conf;
        std::lock_guard<std::mutex> lk(FLock);
        // Devices are never removed. The i taken by Unplug and the other setters is the position
        // in add order, but Open counts only present devices. With A, B and C added and B
        // unplugged, Open(1) gives C while Unplug(1) still means B.
        FDevices.push_back(std::move(d));
    }
    // Pulls the cable of device i (in the order added): its pipes fail and
    // the emulator sees its connections end.
    void Unplug(size_t i) {
        TDevState &d = *At(i);
        // Presence is cleared before the shutdown, so a pipe that fails because of it reports
        // USB_ERR_DEVICE_NOT_PRESENT.
        d.present = false;
        std::lock_guard<std::mutex> lk(d.lock);
        for (auto &w : d.ends)
            if (auto e = w.lock()) ::shutdown(e->fd, SHUT_RDWR);
    }
    // The ends that were shut down stay shut, so working pipes need a fresh Open.
    void Plug(size_t i) { At(i)->present = true; }
    void FailPowerCycles(size_t i, bool fail) { At(i)->failPower = fail; }
    // The device stays present but cannot be opened.
    void RefuseOpens(size_t i, bool refuse) { At(i)->refuseOpen = refuse; }
    // Power-cycle tries ('P') and open tries ('O'), stamped by `clock`.
    void SetClock(std::function<uint64_t()> clock) {
        std::lock_guard<std::mutex> lk(FLock);
        FClock = std::move(clock);
    }
    std::vector<std::pair<char, uint64_t>> Log() {
        std::lock_guard<std::mutex> lk(FLock);
        return FLog;
    }
    int PowerCycles(size_t i) { return At(i)->powerCycles; }
    int Resets(size_t i) { return At(i)->resets; }
    int Opens(size_t i) { return At(i)->opens; }

    bool Loaded() override { return true; }
    int Open(uint32_t index, std::unique_ptr<IUsbDevice> &device) override {
        device.reset();
        std::shared_ptr<TDevState> found;
        {
            std::lock_guard<std::mutex> lk(FLock);
            uint32_t n = 0;
            for (auto &d : FDevices) {
                if (!d->present) continue;
                if (n++ == index) {
                    found = d;
                    break;
                }
            }
        }
        if (!found) return USB_ERR_DEVICE_NOT_PRESENT;
        // The open is logged before refuseOpen is checked, so refused tries appear in the log;
        // opens counts only successful ones.
        Note('O');
        if (found->refuseOpen) return USB_ERR_FAILED;
        ++found->opens;
        device = std::make_unique<TDevice>(found, *this);
        return USB_OK;
    }

private:
    void Note(char what) {
        std::lock_guard<std::mutex> lk(FLock);
        // The clock runs while FLock is held, so it must not call Log, SetClock, Open or any
        // method that uses At.
        if (FClock) FLog.emplace_back(what, FClock());
    }
    std::shared_ptr<TDevState> At(size_t i) {
        std::lock_guard<std::mutex> lk(FLock);
        // at() throws std::out_of_range for an index never added.
        return FDevices.at(i);
    }

    sim::TSimServer &FServer;
    std::mutex FLock;  // guards FDevices, FClock, FLog
    std::vector<std::shared_ptr<TDevState>> FDevices;
    std::function<uint64_t()> FClock;
    std::vector<std::pair<char, uint64_t>> FLog;
};

}  // namespace ferrox::testing
