/*
 * Opens a USB instrument as a session of one or two links. The transport opens device n, the
 * device is configured and its manufacturer string checked, then link 1 and, on two-link models,
 * link 2 are opened over their pipes, each under a protocol engine, before the first exchange and
 * the data-ready message on link 1. Disconnect undoes this in the opposite order. RestoreConn
 * either reconnects from scratch or power cycles the open device through the pipe pointers kept in
 * FPipes beside the engines that own them.
 */
#include "UUsbComm.h"

#include "Env.h"
#include "Settings.h"
#include "UAddress.h"
#include "UKernelCom.h"

namespace ferrox {

namespace {

constexpr int kMaxStringChars = 127;
// Pause after a failed attempt of the restore, before the next one.
constexpr uint32_t kRestoreStepMs = 500;

// Changes only ASCII lower-case letters; every other byte passes unchanged.
std::string Upper(std::string s) {
    for (char &c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Any code unit up to the space counts as blank, so control characters and NUL are trimmed too.
bool IsBlank(char16_t c) { return c <= u' '; }

// Statuses that mean the device is no longer there; Disconnect skips the reset for them.
bool Gone(int status) {
    return status == USB_ERR_DEVICE_NOT_PRESENT || status == USB_ERR_DEVICE_NOT_OPEN ||
           status == USB_ERR_NOT_RESPONDING;
}

}  // namespace

int32_t UsbIdOf(const std::string &host) {
    // "USB12" gives 12; the first three characters are skipped, not compared.
    return host.size() < 3 ? -1 : StrToIntDef(host.substr(3), -1);
}

int GetStringDescriptor(IUsbDevice *device, uint8_t index, std::string &text) {
    text.clear();
    if (device == nullptr) return USB_ERR_DEVICE_NOT_OPEN;
    std::u16string raw;
    const int st = device->GetStringDescriptor(index, raw);
    if (st != USB_OK) return st;
    // Cut to 127 units before trimming, so leading blanks count toward the limit.
    if (raw.size() > kMaxStringChars) raw.resize(kMaxStringChars);
    size_t b = 0, e = raw.size();
    while (b < e && IsBlank(raw[b])) ++b;
    while (e > b && IsBlank(raw[e - 1])) --e;
    // One byte per character: the host's code page holds what the
    // instruments write (ASCII); anything else becomes '?'.
    for (size_t i = b; i < e; ++i) text += raw[i] < 0x100 ? static_cast<char>(raw[i]) : '?';
    return USB_OK;
}

TUsbComm::TUsbComm(int32_t timeOutMs) : TLinkedComm(timeOutMs) {}

TUsbComm::~TUsbComm() { Disconnect(false, false); }

int32_t TUsbComm::OpenLink(int link) {
    auto pipe = std::make_unique<TPipeComm>(static_cast<uint8_t>(link), FTimeOut,
                                            link == 1 ? &FLink1Alive : nullptr);
    if (link == 1) FLink1Alive = true;
    // On failure the pipe is destroyed here and FPipes keeps its null, though FLink1Alive has
    // already been set.
    if (pipe->Open(FDevice.get(), link == 1 ? "usb_ep_1" : "usb_ep_2") != ERR_NOERROR)
        return ERR_COMM_CONNECTIONFAILED;
    // This raw pointer stays usable only while the engine that receives the pipe keeps it.
    FPipes[link - 1] = pipe.get();
    return OpenEngine(link, std::move(pipe));
}

int32_t TUsbComm::Connect(const std::string &host) {
    const TConnecting connecting(*this);
    try {
        // The address is written only when it changes: a reconnection to the
        // same address leaves it alone for the connection manager, which
        // reads it from other threads.
        if (host != FHost) {
            FConnected = false;
            FHost = host;
        }
        std::shared_ptr<IUsbTransport> transport = UsbTransport();
        // Checked before Disconnect, so a missing library leaves an open session untouched.
        if (!transport || !transport->Loaded()) return ERR_GEN_USBLIBRARYERROR;
        Disconnect(false, false);
        const auto fail = [this] {
            Disconnect(false, false);
            return int32_t{ERR_COMM_CONNECTIONFAILED};
        };
        const int32_t id = GetUsbID();
        if (id < 0) return fail();
        FTransport = transport;
        if (transport->Open(static_cast<uint32_t>(id), FDevice) != USB_OK || !FDevice)
            return fail();
        const int conf = FDevice->SetConfiguration();
        // A device that is already configured is accepted as well.
        if (conf != USB_OK && conf != USB_ERR_ALREADY_CONFIGURED) return fail();
        if (FDevice->GetConfigurationInfo() != USB_OK) return fail();
        std::string company, product, serial;
        if (GetStringDescriptor(FDevice.get(), 1, company) != USB_OK ||
            Upper(company) != kUsbManufacturer)
            return fail();
        // Product and serial must both read; only the product is used afterwards, to choose the
        // link count.
        if (GetStringDescriptor(FDevice.get(), 2, product) != USB_OK ||
            GetStringDescriptor(FDevice.get(), 3, serial) != USB_OK)
            return fail();
        if (OpenLink(1) != ERR_NOERROR) return fail();
        // The one-link models have no second pipe pair.
        const std::string model = Upper(product);
        if (model != "TERN-24" && model != "LUMEX" && OpenLink(2) != ERR_NOERROR) return fail();
        // An error of the first exchange is returned as it is, not turned into a connection
        // failure.
        const int32_t r = FirstConnection();
        if (r != ERR_NOERROR) {
            Disconnect(false, false);
            return r;
        }
        int32_t err = 0;
        if (!FLinks[0] || !FLinks[0]->SetDataReady(err)) return fail();
        FConnected = true;
        return ERR_NOERROR;
    } catch (...) {
        Disconnect(false, false);
        return ERR_COMM_CONNECTIONFAILED;
    }
}

void TUsbComm::Disconnect(bool bSendMsg, bool userDisconnect) {
    try {
        CloseLinks(bSendMsg, userDisconnect);
        // Cleared after the links close; the pipe pointers go with the engines that owned their
        // pipes.
        FLink1Alive = false;
        FPipes[0] = FPipes[1] = nullptr;
        if (FDevice) {
            // A device that is still there is reset, so that it starts afresh
            // with the next connection. It is not unconfigured: closing it
            // lets its interface go.
            if (!Gone(FDevice->GetStatus())) FDevice->Reset();
            FDevice.reset();
        }
        // The transport is released after the device it opened.
        FTransport.reset();
    } catch (...) {
    }
}

int32_t TUsbComm::TestConn() {
    if (!FLinks[0]) return ERR_GEN_NOTCONNECTED;
    int32_t err = ERR_NOERROR;
    // Only link 1 is tested; the result is the code it writes into err.
    FLinks[0]->TestConn(err);
    return err;
}

bool TUsbComm::USBsetPowerOn() {
    try {
        if (!FDevice || !FLinks[0] || FPipes[0] == nullptr) return false;
        if (FDevice->SetPowerState(TUsbPower::D3) != USB_OK) return false;
        if (FDevice->SetPowerState(TUsbPower::D0) != USB_OK) return false;
        if (FDevice->GetStatus() != USB_OK) return false;
        for (TPipeComm *p : FPipes) {
            if (p == nullptr) continue;
            const int st = p->PurgePipes();
            // A purge that times out still counts as done.
            if (st != USB_OK && st != USB_ERR_TIMEOUT) return false;
        }
        int32_t err = 0;
        return FLinks[0]->UnblockSock2(err);
    } catch (...) {
        return false;
    }
}

bool TUsbComm::RestoreConn() {
    try {
        // A missing device, or one reported not present, can only be reopened from scratch.
        if (!FDevice || FDevice->GetStatus() == USB_ERR_DEVICE_NOT_PRESENT)
            return Connect(FHost) == ERR_NOERROR;
        platform::Env *env = platform::CurrentEnv();
        const uint64_t start = env->NowMs();
        const uint32_t powerEnd = UsbRestoreWindowMs(1);
        const uint32_t connectFrom = UsbRestoreWindowMs(2);
        const uint32_t connectEnd = UsbRestoreWindowMs(3);
        // With the default windows of 9000, 13000 and 15000 ms: power cycles until 9000 ms, one
        // sleep until 13000 ms, then Connect attempts until 15000 ms, each failed try followed by
        // a 500 ms pause. The end is checked only before each try, so a try started just before it
        // may finish later.
        for (;;) {
            const uint64_t elapsed = env->NowMs() - start;
            if (elapsed > connectEnd) return false;
            if (elapsed <= powerEnd) {
                if (USBsetPowerOn()) return true;
            } else if (elapsed >= connectFrom) {
                if (Connect(FHost) == ERR_NOERROR) return true;
            } else {
                // Between the windows the device is left alone.
                env->SleepMs(static_cast<uint32_t>(connectFrom - elapsed));
                continue;
            }
            env->SleepMs(kRestoreStepMs);
        }
    } catch (...) {
        return false;
    }
}

}  // namespace ferrox
