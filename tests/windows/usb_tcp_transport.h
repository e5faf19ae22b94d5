// An in-process USB transport for tests that carries each pipe pair of a
// device to a TCP link port of an instrument emulator (0x82/0x01: link 1,
// port 23456; 0x85/0x04: link 2, port 23457), through the library's own
// sockets (platform Env), so that it builds wherever the library does and
// runs, under Wine, against the native emulator. Above the pipes everything
// is the library's own USB code.
//
// The emulator serves a pipe pair as it serves a TCP connection of the same
// link: the link's bytes are the same on both. Devices answer every control
// request; their strings are the test's.
//
// Ownership: shared by the test and the library (as the installed
// transport). A device owns its link sockets, which its pipes share. Any
// thread; counters are atomic.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Env.h"
#include "UUsbTransport.h"

namespace ferrox::testing {

struct TTcpUsbDeviceConf {
    std::string address;  // the emulated instrument's IPv4 address
    std::string manufacturer = "ORVANE";
    std::string product = "ORCA3";
    std::string serial = "SN-0001";
};

class TTcpUsbTransport final : public IUsbTransport {
public:
    explicit TTcpUsbTransport(std::vector<TTcpUsbDeviceConf> devices)
        : FDevices(std::move(devices)) {}

    bool Loaded() override { return true; }

    int Open(uint32_t index, std::unique_ptr<IUsbDevice> &device) override {
        device.reset();
        if (index >= FDevices.size()) return USB_ERR_DEVICE_NOT_PRESENT;
        ++opens;
        device = std::make_unique<TDevice>(*this, FDevices[index]);
        return USB_OK;
    }

    std::atomic<int> opens{0};
    std::atomic<int> linkConnects[2] = {0, 0};  // TCP connections made for links 1 and 2

private:
    class TPipe final : public IUsbPipe {
    public:
        TPipe(std::shared_ptr<platform::ISocket> sock, bool in) : FSock(std::move(sock)), FIn(in) {}
        int Submit(uint8_t *buf, size_t len) override {
            if (FPending) return USB_ERR_FAILED;
            FBuf = buf;
            FLen = len;
            FDone = 0;
            FStatus = USB_OK;
            if (!FIn) {  // a write goes out at once and completes
                while (FDone < len) {
                    const ptrdiff_t n = FSock->Send(buf + FDone, len - FDone);
                    if (n < 0) return USB_ERR_DEVICE_NOT_PRESENT;
                    if (n == 0) FSock->WaitWritable(1000);
                    FDone += static_cast<size_t>(n > 0 ? n : 0);
                }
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
                switch (FSock->WaitReadable(timeoutMs < 0 ? 0 : timeoutMs)) {
                    case platform::ISocket::TWait::Woken:
                        return USB_ERR_WOKEN;
                    case platform::ISocket::TWait::Idle:
                        return USB_ERR_TIMEOUT;
                    case platform::ISocket::TWait::Interrupted:
                        continue;
                    case platform::ISocket::TWait::Failed:
                        FPending = false;
                        return USB_ERR_FAILED;
                    case platform::ISocket::TWait::Readable:
                        break;
                }
                const ptrdiff_t got = FSock->Receive(FBuf, FLen);
                if (got == 0) continue;
                FPending = false;
                if (got < 0) return USB_ERR_DEVICE_NOT_PRESENT;
                transferred = static_cast<size_t>(got);
                return USB_OK;
            }
        }
        void Abort() override { FPending = false; }
        int Reset() override { return USB_OK; }
        void Wake() override { FSock->Wake(); }

    private:
        const std::shared_ptr<platform::ISocket> FSock;
        const bool FIn;
        uint8_t *FBuf = nullptr;
        size_t FLen = 0, FDone = 0;
        int FStatus = USB_OK;
        bool FPending = false;
    };

    class TDevice final : public IUsbDevice {
    public:
        TDevice(TTcpUsbTransport &owner, TTcpUsbDeviceConf conf)
            : FOwner(owner), FConf(std::move(conf)) {}
        int SetConfiguration() override { return USB_OK; }
        int GetConfigurationInfo() override { return USB_OK; }
        int Unconfigure() override { return USB_OK; }
        int GetStringDescriptor(uint8_t index, std::u16string &text) override {
            const std::string *s = index == 1   ? &FConf.manufacturer
                                   : index == 2 ? &FConf.product
                                   : index == 3 ? &FConf.serial
                                                : nullptr;
            if (s == nullptr) return USB_ERR_FAILED;
            text.assign(s->begin(), s->end());
            return USB_OK;
        }
        int GetStatus() override { return USB_OK; }
        int Reset() override { return USB_OK; }
        int SetPowerState(TUsbPower) override { return USB_OK; }
        std::unique_ptr<IUsbPipe> OpenPipe(uint8_t endpoint) override {
            const int link = endpoint == 0x82 || endpoint == 0x01   ? 0
                             : endpoint == 0x85 || endpoint == 0x04 ? 1
                                                                    : -1;
            if (link < 0) return nullptr;
            std::lock_guard<std::mutex> lk(FLock);
            if (!FLinks[link]) {
                std::unique_ptr<platform::ISocket> s = platform::CurrentEnv()->ConnectTcp(
                    FConf.address, static_cast<uint16_t>(23456 + link), 5000);
                if (!s) return nullptr;
                FLinks[link] = std::move(s);
                ++FOwner.linkConnects[link];
            }
            return std::make_unique<TPipe>(FLinks[link], (endpoint & 0x80) != 0);
        }

    private:
        TTcpUsbTransport &FOwner;
        const TTcpUsbDeviceConf FConf;
        std::mutex FLock;  // guards FLinks
        std::shared_ptr<platform::ISocket> FLinks[2];
    };

    const std::vector<TTcpUsbDeviceConf> FDevices;
};

}  // namespace ferrox::testing
