// The USB session: an instrument reached as device n of the USB transport
// ("USB<n>"), with link 1 on the bulk pipes 0x82/0x01 and link 2 on
// 0x85/0x04 (none on the one-link models TERN-24 and LUMEX), each with its
// protocol engine, and the power-cycling recovery of a stalled device.
//
// Owned by its TConnectionSync. Connect, Disconnect, RestoreConn,
// USBsetPowerOn, TestConn and the senders run in the calling thread, which
// holds the connection's lock. IsSocketsCreated and the plug queries may be
// called from any thread (they read atomics, or values written before the
// session is published).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "UComm.h"
#include "UPipeComm.h"
#include "URcvtComm.h"
#include "UUsbTransport.h"

namespace ferrox {

// The device number of a "USB<n>" address (the characters from the fourth
// on); -1 when they are not an integer.
int32_t UsbIdOf(const std::string &host);

// The manufacturer every instrument reports (compared in upper case).
inline constexpr char kUsbManufacturer[] = "ORVANE";

// String descriptor `index` of an open device as the library keeps it: at
// most 127 characters, blanks trimmed at both ends, one byte per character.
int GetStringDescriptor(IUsbDevice *device, uint8_t index, std::string &text);

class TUsbComm final : public TLinkedComm {
public:
    explicit TUsbComm(int32_t timeOutMs);
    ~TUsbComm() override;

    int32_t Connect(const std::string &host) override;
    void Disconnect(bool bSendMsg, bool userDisconnect) override;
    // Link 1 exists and has not found its device gone.
    bool IsSocketsCreated() const override {
        return TLinkedComm::IsSocketsCreated() && FLink1Alive.load();
    }
    // Link 1 answers the connection test.
    int32_t TestConn() override;

    // Brings a stalled device back: a new Connect when the device is gone,
    // else power cycles during the first restore window, nothing until the
    // second, Connect attempts until the third (UsbRestoreWindowMs).
    bool RestoreConn() override;
    // Power cycle (D3, then D0), purge of both links, and the board told to
    // unblock link 2. True when every step succeeded.
    bool USBsetPowerOn();
    int32_t GetUsbID() const { return UsbIdOf(FHost); }

protected:
    // A device found gone under a command is not retried: the command fails
    // with -1 and the host connects again. The restore serves commands left
    // unanswered by a device that is still there.
    bool RetriesLinkLostInCommand() const override { return false; }

private:
    int32_t OpenLink(int link);

    std::shared_ptr<IUsbTransport> FTransport;  // the transport of the open device
    std::unique_ptr<IUsbDevice> FDevice;        // from step 4 of Connect to Disconnect
    TPipeComm *FPipes[2] = {nullptr, nullptr};  // the USB links of links 1 and 2 (owned by
                                                // their engines)
    std::atomic<bool> FLink1Alive{false};       // cleared by link 1 when its device is gone
};

}  // namespace ferrox
