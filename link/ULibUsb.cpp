// The USB transport over libusb-1.0, loaded at run time (the Env loads
// LibUsbSetting(), "libusb-1.0.so.0" by default): the library has no
// link-time dependency on it, and when it cannot be loaded every USB call
// answers "USB library error".
//
// The few libusb types used are declared here as the library's stable
// binary interface defines them.
//
// One libusb context serves the whole process, from the first successful
// load to the end of the process. Transfers are asynchronous: a pipe owns
// one transfer, and a thread waiting for it handles the context's events
// with a time-out (libusb lets several threads do so; one of them handles,
// the others wait for its round), so no thread polls.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <vector>

#include "Env.h"
#include "Settings.h"
#include "UUsbTransport.h"

namespace ferrox {

namespace {

// ---- the binary interface of libusb-1.0 (the parts used)

struct lu_context;
// Opaque handles: they are only passed back to the library's functions and never dereferenced
// here.
struct lu_device;
struct lu_handle;
// The system's struct timeval, as libusb is built with it: two longs.
struct lu_timeval {
    long tv_sec;
    long tv_usec;
};

// Mirrors libusb's layout field for field. The fields follow the library's own order so that the
// offsets line up with the memory the library fills.
struct lu_device_descriptor {
    uint8_t bLength, bDescriptorType;
    uint16_t bcdUSB;
    uint8_t bDeviceClass, bDeviceSubClass, bDeviceProtocol, bMaxPacketSize0;
    uint16_t idVendor, idProduct, bcdDevice;
    uint8_t iManufacturer, iProduct, iSerialNumber, bNumConfigurations;
};

// Only bEndpointAddress and bmAttributes are read here; the other fields are kept so that the
// endpoint array steps by the library's element size.
struct lu_endpoint_descriptor {
    uint8_t bLength, bDescriptorType, bEndpointAddress, bmAttributes;
    uint16_t wMaxPacketSize;
    uint8_t bInterval, bRefresh, bSynchAddress;
    const unsigned char *extra;
    int extra_length;
};

struct lu_interface_descriptor {
    uint8_t bLength, bDescriptorType, bInterfaceNumber, bAlternateSetting, bNumEndpoints;
    uint8_t bInterfaceClass, bInterfaceSubClass, bInterfaceProtocol, iInterface;
    const lu_endpoint_descriptor *endpoint;
    const unsigned char *extra;
    int extra_length;
};

struct lu_interface {
    const lu_interface_descriptor *altsetting;
    int num_altsetting;
};

// interface points to bNumInterfaces entries. Each entry holds num_altsetting alternate settings,
// and those hold the endpoint arrays that IsInstrument walks.
struct lu_config_descriptor {
    uint8_t bLength, bDescriptorType;
    uint16_t wTotalLength;
    uint8_t bNumInterfaces, bConfigurationValue, iConfiguration, bmAttributes, MaxPower;
    const lu_interface *interface;
    const unsigned char *extra;
    int extra_length;
};

struct lu_transfer;
using lu_callback = void (*)(lu_transfer *);

// The transfer as libusb allocates it. Submit writes these fields in place and the library reads
// them, so their order and types must match.
struct lu_transfer {
    lu_handle *dev_handle;
    uint8_t flags;
    unsigned char endpoint;
    unsigned char type;
    unsigned int timeout;
    int status;
    int length;
    int actual_length;
    lu_callback callback;
    void *user_data;
    unsigned char *buffer;
    int num_iso_packets;
};

constexpr unsigned char kTransferBulk = 2;
constexpr int kTransferCompleted = 0;
constexpr int kTransferNoDevice = 5;
constexpr int kErrorNoDevice = -4;
constexpr int kErrorNotFound = -5;
constexpr int kErrorBusy = -6;
constexpr int kErrorTimeout = -7;
constexpr uint8_t kEndpointBulk = 2;
constexpr uint8_t kConfiguration = 1;  // configuration index 1: the device's first
constexpr int kInterface = 0;
// The limit for each control request, the descriptor and status reads below.
constexpr unsigned kControlTimeoutMs = 1000;
// Wait and Abort hand the library at most this many milliseconds per event round, then look at
// their flags and deadline again.
constexpr int kEventSliceMs = 200;
// The instrument's endpoints: links 1 and 2, IN and OUT.
constexpr auto &kEndpoints = platform::kUsbInstrumentEndpoints;

// Entry points resolved by name at load time. Each pointer's signature must match the library's
// function, because nothing checks it.
struct TLibUsbApi {
    int (*init)(lu_context **);
    ptrdiff_t (*get_device_list)(lu_context *, lu_device ***);
    void (*free_device_list)(lu_device **, int);
    lu_device *(*ref_device)(lu_device *);
    void (*unref_device)(lu_device *);
    uint8_t (*get_bus_number)(lu_device *);
    int (*get_port_numbers)(lu_device *, uint8_t *, int);
    uint8_t (*get_device_address)(lu_device *);
    int (*get_config_descriptor)(lu_device *, uint8_t, lu_config_descriptor **);
    void (*free_config_descriptor)(lu_config_descriptor *);
    int (*open)(lu_device *, lu_handle **);
    void (*close)(lu_handle *);
    int (*get_configuration)(lu_handle *, int *);
    int (*set_configuration)(lu_handle *, int);
    int (*claim_interface)(lu_handle *, int);
    int (*release_interface)(lu_handle *, int);
    int (*set_auto_detach_kernel_driver)(lu_handle *, int);
    int (*control_transfer)(lu_handle *, uint8_t, uint8_t, uint16_t, uint16_t, unsigned char *,
                            uint16_t, unsigned int);
    int (*reset_device)(lu_handle *);
    int (*clear_halt)(lu_handle *, unsigned char);
    lu_transfer *(*alloc_transfer)(int);
    void (*free_transfer)(lu_transfer *);
    int (*submit_transfer)(lu_transfer *);
    int (*cancel_transfer)(lu_transfer *);
    int (*handle_events_timeout_completed)(lu_context *, lu_timeval *, int *);
    void (*interrupt_event_handler)(lu_context *);
};

// Looks one symbol up and casts it to the slot's type; false when the library does not export it.
template <class F>
bool Bind(platform::ISharedLibrary &lib, const char *name, F &slot) {
    slot = reinterpret_cast<F>(lib.Symbol(name));
    return slot != nullptr;
}

// The && chain stops at the first missing symbol. A partly filled table is then thrown away by Lib
// together with its library.
bool BindAll(platform::ISharedLibrary &lib, TLibUsbApi &a) {
    return Bind(lib, "libusb_init", a.init) &&
           Bind(lib, "libusb_get_device_list", a.get_device_list) &&
           Bind(lib, "libusb_free_device_list", a.free_device_list) &&
           Bind(lib, "libusb_ref_device", a.ref_device) &&
           Bind(lib, "libusb_unref_device", a.unref_device) &&
           Bind(lib, "libusb_get_bus_number", a.get_bus_number) &&
           Bind(lib, "libusb_get_port_numbers", a.get_port_numbers) &&
           Bind(lib, "libusb_get_device_address", a.get_device_address) &&
           Bind(lib, "libusb_get_config_descriptor", a.get_config_descriptor) &&
           Bind(lib, "libusb_free_config_descriptor", a.free_config_descriptor) &&
           Bind(lib, "libusb_open", a.open) && Bind(lib, "libusb_close", a.close) &&
           Bind(lib, "libusb_get_configuration", a.get_configuration) &&
           Bind(lib, "libusb_set_configuration", a.set_configuration) &&
           Bind(lib, "libusb_claim_interface", a.claim_interface) &&
           Bind(lib, "libusb_release_interface", a.release_interface) &&
           Bind(lib, "libusb_set_auto_detach_kernel_driver", a.set_auto_detach_kernel_driver) &&
           Bind(lib, "libusb_control_transfer", a.control_transfer) &&
           Bind(lib, "libusb_reset_device", a.reset_device) &&
           Bind(lib, "libusb_clear_halt", a.clear_halt) &&
           Bind(lib, "libusb_alloc_transfer", a.alloc_transfer) &&
           Bind(lib, "libusb_free_transfer", a.free_transfer) &&
           Bind(lib, "libusb_submit_transfer", a.submit_transfer) &&
           Bind(lib, "libusb_cancel_transfer", a.cancel_transfer) &&
           Bind(lib, "libusb_handle_events_timeout_completed", a.handle_events_timeout_completed) &&
           Bind(lib, "libusb_interrupt_event_handler", a.interrupt_event_handler);
}

// Any non-negative result, such as a byte count from a control transfer, is success. Error -4
// means the device is not present and -7 means it is not responding; every other code, busy and
// not-found included, is a plain failure.
int FromLibUsb(int r) {
    if (r >= 0) return USB_OK;
    switch (r) {
        case kErrorNoDevice:
            return USB_ERR_DEVICE_NOT_PRESENT;
        case kErrorTimeout:
            return USB_ERR_NOT_RESPONDING;
        default:
            return USB_ERR_FAILED;
    }
}

// Splits milliseconds for the event handler: 1250 gives 1 s and 250000 µs.
lu_timeval Timeval(int ms) {
    lu_timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return tv;
}

// The loaded library and the process's context; never unloaded.
struct TLibUsb {
    // Kept with the table, because the function pointers are only valid while the library stays
    // loaded.
    std::unique_ptr<platform::ISharedLibrary> library;
    TLibUsbApi api{};
    lu_context *ctx = nullptr;
};

// ---- pipes, devices, transport

class TLibUsbPipe final : public IUsbPipe {
public:
    // One transfer with no isochronous packets is allocated per pipe. A null allocation leaves
    // Ready false, and OpenPipe then answers null.
    TLibUsbPipe(const TLibUsb &lib, lu_handle *h, uint8_t ep)
        : FLib(lib), FHandle(h), FEndpoint(ep), FTransfer(lib.api.alloc_transfer(0)) {}
    // Abort comes first, so a transfer still owned by the library is cancelled and returned before
    // it is freed.
    ~TLibUsbPipe() override {
        Abort();
        if (FTransfer != nullptr) FLib.api.free_transfer(FTransfer);
    }

    bool Ready() const { return FTransfer != nullptr; }

    // A pipe carries one transfer at a time, so a second Submit before Wait or Abort fails. A
    // libusb timeout of 0 means the transfer itself never expires; only Wait's deadline bounds it.
    // FCompleted is reset so that the event handler runs until this transfer's callback sets it.
    int Submit(uint8_t *buf, size_t len) override {
        if (FPending) return USB_ERR_FAILED;
        lu_transfer *t = FTransfer;
        t->dev_handle = FHandle;
        t->flags = 0;
        t->endpoint = FEndpoint;
        t->type = kTransferBulk;
        t->timeout = 0;
        t->length = static_cast<int>(len);
        t->actual_length = 0;
        t->callback = &TLibUsbPipe::Done;
        t->user_data = this;
        t->buffer = buf;
        t->num_iso_packets = 0;
        FCompleted = 0;
        const int r = FLib.api.submit_transfer(t);
        if (r != 0) return FromLibUsb(r);
        FPending = true;
        return USB_OK;
    }

    bool Pending() const override { return FPending; }

    // Completion is checked before the wake and the deadline, so a finished transfer is reported
    // even when a wake arrived too. With timeoutMs 450 the handler runs for about 200, 200 and
    // then 50 ms before the time-out. A zero or negative time-out never handles events and answers
    // the time-out at once unless the transfer has already finished.
    int Wait(int timeoutMs, size_t &transferred) override {
        transferred = 0;
        if (!FPending) return USB_ERR_FAILED;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
        for (;;) {
            // The transfer is consumed here: the pipe becomes free for the next Submit. A short
            // read is reported through transferred, with USB_OK.
            if (FDone.load()) {
                FPending = false;
                FDone = false;
                transferred = static_cast<size_t>(std::max(FTransfer->actual_length, 0));
                switch (FTransfer->status) {
                    case kTransferCompleted:
                        return USB_OK;
                    case kTransferNoDevice:
                        return USB_ERR_DEVICE_NOT_PRESENT;
                    default:
                        return USB_ERR_FAILED;
                }
            }
            // exchange clears the flag, so one Wake ends only one Wait.
            if (FWoken.exchange(false)) return USB_ERR_WOKEN;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) return USB_ERR_TIMEOUT;
            lu_timeval tv = Timeval(static_cast<int>(std::min<int64_t>(left, kEventSliceMs)));
            // Another thread may be handling events. This call then waits for that thread's round,
            // and the callback may run on either thread.
            FLib.api.handle_events_timeout_completed(FLib.ctx, &tv, &FCompleted);
        }
    }

    // Does nothing without a pending transfer. After cancelling, it handles events for up to 50
    // rounds, at most about ten seconds, waiting for the callback that returns the buffer.
    void Abort() override {
        if (!FPending) return;
        FLib.api.cancel_transfer(FTransfer);
        // The buffer is free once the transfer has come back (cancelled,
        // completed meanwhile, or failed with its device).
        for (int i = 0; i < 50 && !FDone.load(); ++i) {
            lu_timeval tv = Timeval(kEventSliceMs);
            FLib.api.handle_events_timeout_completed(FLib.ctx, &tv, &FCompleted);
        }
        FPending = false;
        FDone = false;
    }

    // Clears a halt on this pipe's endpoint only; the device is left as it is.
    int Reset() override { return FromLibUsb(FLib.api.clear_halt(FHandle, FEndpoint)); }

    // The flag is set before the handler is interrupted, so the waiting thread sees it once its
    // event call returns.
    void Wake() override {
        FWoken = true;
        FLib.api.interrupt_event_handler(FLib.ctx);
    }

private:
    // Runs inside event handling on whichever thread handles events. FCompleted ends that thread's
    // handler call, and FDone tells Wait or Abort that the transfer is back.
    static void Done(lu_transfer *t) {
        auto *self = static_cast<TLibUsbPipe *>(t->user_data);
        self->FCompleted = 1;
        self->FDone = true;
    }

    const TLibUsb &FLib;
    lu_handle *FHandle;
    const uint8_t FEndpoint;
    // Owned by the pipe; reused by every Submit.
    lu_transfer *FTransfer;
    int FCompleted = 0;  // written by the callback under libusb's event lock
    std::atomic<bool> FDone{false};
    std::atomic<bool> FWoken{false};
    // Set by a successful Submit and cleared by Wait on completion or by Abort; touched only by
    // the pipe's own thread.
    bool FPending = false;
};

class TLibUsbDevice final : public IUsbDevice {
public:
    // Takes its own reference to the device, so the device outlives the list that Open frees right
    // after.
    TLibUsbDevice(const TLibUsb &lib, lu_device *dev, lu_handle *h)
        : FLib(lib), FDev(lib.api.ref_device(dev)), FHandle(h) {}
    // The interface is released before the handle is closed, and the device reference is dropped
    // last.
    ~TLibUsbDevice() override {
        if (FClaimed) FLib.api.release_interface(FHandle, kInterface);
        FLib.api.close(FHandle);
        FLib.api.unref_device(FDev);
    }

    // Always claims interface 0. The configuration is set only when it differs from
    // kConfiguration. USB_ERR_ALREADY_CONFIGURED reports that the device was already in it, after
    // the claim succeeded. The result of enabling kernel-driver detach is not checked.
    int SetConfiguration() override {
        FLib.api.set_auto_detach_kernel_driver(FHandle, 1);
        int current = 0;
        int r = FLib.api.get_configuration(FHandle, &current);
        if (r < 0) return FromLibUsb(r);
        const bool already = current == kConfiguration;
        if (!already) {
            r = FLib.api.set_configuration(FHandle, kConfiguration);
            if (r < 0) return FromLibUsb(r);
        }
        r = Claim();
        if (r != USB_OK) return r;
        return already ? USB_ERR_ALREADY_CONFIGURED : USB_OK;
    }

    // USB_OK only when the device is in kConfiguration and this object holds the interface.
    int GetConfigurationInfo() override {
        int current = 0;
        const int r = FLib.api.get_configuration(FHandle, &current);
        if (r < 0) return FromLibUsb(r);
        return current == kConfiguration && FClaimed ? USB_OK : USB_ERR_FAILED;
    }

    // Releases the interface but leaves the configuration. FClaimed is cleared even when the
    // release fails.
    int Unconfigure() override {
        if (!FClaimed) return USB_OK;
        FClaimed = false;
        return FromLibUsb(FLib.api.release_interface(FHandle, kInterface));
    }

    // The first request reads the language list and takes its first entry, when the answer is at
    // least 4 bytes and byte 1 is 3. The answer's byte 0 gives its length and the text follows as
    // little-endian 16-bit units. With r = 10 and buf[0] = 8, len is 8 and units are read at bytes
    // 2, 4 and 6: three characters.
    int GetStringDescriptor(uint8_t index, std::u16string &text) override {
        text.clear();
        unsigned char buf[256];
        // The device's first language, or US English when it names none.
        uint16_t lang = 0x0409;
        int r = FLib.api.control_transfer(FHandle, 0x80, 6, 0x0300, 0, buf, sizeof buf,
                                          kControlTimeoutMs);
        if (r >= 4 && buf[1] == 3) lang = static_cast<uint16_t>(buf[2] | (buf[3] << 8));
        r = FLib.api.control_transfer(FHandle, 0x80, 6, static_cast<uint16_t>(0x0300 | index), lang,
                                      buf, sizeof buf, kControlTimeoutMs);
        if (r < 0) return FromLibUsb(r);
        if (r < 2 || buf[1] != 3) return USB_ERR_FAILED;
        const int len = std::min<int>(r, buf[0]);
        for (int i = 2; i + 1 < len; i += 2)
            text += static_cast<char16_t>(buf[i] | (buf[i + 1] << 8));
        return USB_OK;
    }

    // Reads the 2-byte status only to learn whether the device answers; the status bytes are
    // discarded.
    int GetStatus() override {
        unsigned char st[2] = {0, 0};
        const int r = FLib.api.control_transfer(FHandle, 0x80, 0, 0, 0, st, 2, kControlTimeoutMs);
        return FromLibUsb(r);
    }

    int Reset() override {
        const int r = FLib.api.reset_device(FHandle);
        // A device that comes back as another device is gone for this handle.
        return r == kErrorNotFound ? USB_ERR_DEVICE_NOT_PRESENT : FromLibUsb(r);
    }

    // A user-space driver cannot switch the bus power of a port: D3 lets the
    // interface go, D0 resets the device and claims its interface again.
    int SetPowerState(TUsbPower state) override {
        // D3 ends the claim through Unconfigure. D0 resets and then claims; Claim does nothing
        // when FClaimed is still set.
        if (state == TUsbPower::D3) return Unconfigure();
        const int r = Reset();
        if (r != USB_OK) return r;
        return Claim();
    }

    // Only the instrument's four endpoints can be opened, and other addresses get null. Null also
    // comes back when the pipe's transfer could not be allocated.
    std::unique_ptr<IUsbPipe> OpenPipe(uint8_t endpoint) override {
        if (std::find(std::begin(kEndpoints), std::end(kEndpoints), endpoint) ==
            std::end(kEndpoints))
            return nullptr;
        auto p = std::make_unique<TLibUsbPipe>(FLib, FHandle, endpoint);
        if (!p->Ready()) return nullptr;
        return p;
    }

private:
    // An interface already held by another process or driver (busy) answers a plain failure.
    int Claim() {
        if (FClaimed) return USB_OK;
        const int r = FLib.api.claim_interface(FHandle, kInterface);
        if (r == kErrorBusy) return USB_ERR_FAILED;
        if (r < 0) return FromLibUsb(r);
        FClaimed = true;
        return USB_OK;
    }

    const TLibUsb &FLib;
    lu_device *FDev;
    lu_handle *FHandle;
    bool FClaimed = false;
};

// Does the first configuration of a device carry the instrument's four bulk
// endpoints on interface 0?
bool IsInstrument(const TLibUsbApi &api, lu_device *dev) {
    // Descriptor index 0 is the device's first configuration. A device whose descriptor cannot be
    // read does not count.
    lu_config_descriptor *conf = nullptr;
    if (api.get_config_descriptor(dev, 0, &conf) != 0 || conf == nullptr) return false;
    bool found[std::size(kEndpoints)] = {};
    for (int i = 0; i < conf->bNumInterfaces; ++i) {
        const lu_interface &itf = conf->interface[i];
        for (int a = 0; a < itf.num_altsetting; ++a) {
            const lu_interface_descriptor &d = itf.altsetting[a];
            // Only interface 0 in its default alternate setting is examined.
            if (d.bInterfaceNumber != kInterface || d.bAlternateSetting != 0) continue;
            for (int e = 0; e < d.bNumEndpoints; ++e) {
                const lu_endpoint_descriptor &ep = d.endpoint[e];
                // The low two bits of bmAttributes give the transfer type; only bulk endpoints
                // count.
                if ((ep.bmAttributes & 3) != kEndpointBulk) continue;
                for (size_t k = 0; k < std::size(kEndpoints); ++k)
                    if (ep.bEndpointAddress == kEndpoints[k]) found[k] = true;
            }
        }
    }
    api.free_config_descriptor(conf);
    // Every listed endpoint must be present; extra endpoints do not matter.
    return std::all_of(std::begin(found), std::end(found), [](bool f) { return f; });
}

// Bus, then the port path from the root: the order of the device numbers.
std::vector<uint8_t> BusOrder(const TLibUsbApi &api, lu_device *dev) {
    // Bus 2 with ports 1 and 3 gives {2, 1, 3}. As keys compare element by element, {2, 1} sorts
    // before {2, 1, 3}, and any key on bus 1 sorts before both.
    std::vector<uint8_t> key{api.get_bus_number(dev)};
    uint8_t ports[8];
    const int n = api.get_port_numbers(dev, ports, 8);
    for (int i = 0; i < n; ++i) key.push_back(ports[i]);
    // When no port path is available (n is 0 or an error), the device address stands in for it.
    if (n <= 0) key.push_back(api.get_device_address(dev));
    return key;
}

class TLibUsbTransport final : public IUsbTransport {
public:
    bool Loaded() override { return Lib() != nullptr; }

    // index is 0-based over the matching instruments in bus-and-port order, so the same index
    // picks the same physical port while the wiring stays the same. An index past the count
    // answers USB_ERR_DEVICE_NOT_PRESENT.
    int Open(uint32_t index, std::unique_ptr<IUsbDevice> &device) override {
        device.reset();
        const TLibUsb *lib = Lib();
        if (lib == nullptr) return USB_ERR_FAILED;
        const TLibUsbApi &api = lib->api;
        lu_device **list = nullptr;
        const ptrdiff_t n = api.get_device_list(lib->ctx, &list);
        if (n < 0 || list == nullptr) return USB_ERR_FAILED;
        std::vector<std::pair<std::vector<uint8_t>, lu_device *>> found;
        for (ptrdiff_t i = 0; i < n; ++i)
            if (IsInstrument(api, list[i])) found.emplace_back(BusOrder(api, list[i]), list[i]);
        // Pairs compare by key first; the device pointer only orders devices with equal keys.
        std::sort(found.begin(), found.end());
        int st = USB_ERR_DEVICE_NOT_PRESENT;
        if (index < found.size()) {
            lu_handle *h = nullptr;
            const int r = api.open(found[index].second, &h);
            if (r == 0 && h != nullptr) {
                device = std::make_unique<TLibUsbDevice>(*lib, found[index].second, h);
                st = USB_OK;
            } else {
                st = FromLibUsb(r);
            }
        }
        // The 1 drops the list's references. An opened device survives because TLibUsbDevice took
        // its own.
        api.free_device_list(list, 1);
        return st;
    }

private:
    // Loads the library and makes the context on first use; a failed load
    // is tried again by the next call (the setting may have changed).
    const TLibUsb *Lib() {
        // The lock makes only one thread load the library and create the context.
        std::lock_guard<std::mutex> lk(FLock);
        if (FLib) return FLib.get();
        auto library = platform::CurrentEnv()->LoadSharedLibrary(LibUsbSetting());
        if (!library) return nullptr;
        auto lib = std::make_unique<TLibUsb>();
        // On any failure the partly built record and its library are dropped and nothing is
        // stored, so the next call tries again from the start.
        if (!BindAll(*library, lib->api) || lib->api.init(&lib->ctx) != 0) return nullptr;
        lib->library = std::move(library);
        FLib = std::move(lib);  // kept with its library for the life of the process
        return FLib.get();
    }

    std::mutex FLock;
    std::unique_ptr<TLibUsb> FLib;
};

// An injected transport that replaces every other when set.
struct TTransportSlot {
    std::mutex lock;
    std::shared_ptr<IUsbTransport> testing;  // guarded by lock
};

// A function-local static, built on first use.
TTransportSlot &Slot() {
    static TTransportSlot slot;
    return slot;
}

}  // namespace

// Each call returns a copy of the same shared pointer, so every caller shares the one transport.
std::shared_ptr<IUsbTransport> LibUsbTransport() {
    // Never destroyed: transfers and the context may be in use until the end.
    static auto *transport = new std::shared_ptr<IUsbTransport>(new TLibUsbTransport);
    return *transport;
}

// Order of choice: the injected transport, then the platform's own transport when it offers one,
// then libusb. The slot's lock is released before the platform is asked.
std::shared_ptr<IUsbTransport> UsbTransport() {
    {
        TTransportSlot &s = Slot();
        std::lock_guard<std::mutex> lk(s.lock);
        if (s.testing) return s.testing;
    }
    if (std::shared_ptr<IUsbTransport> system = platform::SystemUsbTransport()) return system;
    return LibUsbTransport();
}

// Passing null removes the override, and UsbTransport falls back to the platform or libusb.
void SetUsbTransportForTesting(std::shared_ptr<IUsbTransport> transport) {
    TTransportSlot &s = Slot();
    std::lock_guard<std::mutex> lk(s.lock);
    s.testing = std::move(transport);
}

}  // namespace ferrox
