// The USB transport over WinUSB, the system's generic USB driver: the
// instrument's devices are those bound to WinUSB whose first configuration
// carries the instrument's four bulk endpoints, found through SetupAPI.
//
// setupapi.dll and the WinUSB client library (WinUsbSetting(), "winusb.dll"
// from the system directory by default) are loaded at the first USB call, so
// that the DLL imports neither; when either cannot be loaded, or lacks a
// function, every USB call answers "USB library error", and the load is
// tried again at the next call. Once loaded they stay for the life of the
// process.
//
// Ownership and threads: one transport serves the process (never destroyed).
// A device owns its file handle and WinUSB interface handle and must outlive
// its pipes; a pipe owns its two events and its overlapped record, and one
// thread at a time submits, waits and aborts on it (its link serialises
// them) while any thread may wake it. WinUSB itself lets several threads use
// one interface handle at once.
#include "Win32.h"
// clang-format off: the SetupAPI and WinUSB headers need windows.h first.
#include <setupapi.h>
#include <winusb.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <iterator>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "Settings.h"
#include "UsbDriver.h"

namespace ferrox::platform {

namespace {

// Every USB device's interface class (the hub driver registers it for each
// device it enumerates), whatever its function driver.
constexpr GUID kUsbDeviceInterface = {
    0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
constexpr ULONG kControlTimeoutMs = 1000;
constexpr ULONG kStringArea = 256;
constexpr uint8_t kConfigurationType = 2;
constexpr uint8_t kStringType = 3;
// The longest configuration descriptor read (wTotalLength is 16 bits).
constexpr size_t kConfigMax = 65535;
// How long an abort waits for the transfer to come back before the pipe is
// given up (the buffer is then still lent to the driver: the pipe keeps it
// pending and refuses new transfers).
constexpr DWORD kAbortWaitMs = 10000;
// ERROR_NO_SUCH_DEVICE, which mingw-w64's headers lack.
constexpr DWORD kErrorNoSuchDevice = 433;

struct TWinUsbApi {
    decltype(&SetupDiGetClassDevsW) GetClassDevs;
    decltype(&SetupDiEnumDeviceInterfaces) EnumDeviceInterfaces;
    decltype(&SetupDiGetDeviceInterfaceDetailW) GetDeviceInterfaceDetail;
    decltype(&SetupDiGetDeviceRegistryPropertyW) GetDeviceRegistryProperty;
    decltype(&SetupDiDestroyDeviceInfoList) DestroyDeviceInfoList;
    decltype(&WinUsb_Initialize) Initialize;
    decltype(&WinUsb_Free) Free;
    decltype(&WinUsb_GetDescriptor) GetDescriptor;
    decltype(&WinUsb_GetCurrentAlternateSetting) GetCurrentAlternateSetting;
    decltype(&WinUsb_SetCurrentAlternateSetting) SetCurrentAlternateSetting;
    decltype(&WinUsb_ControlTransfer) ControlTransfer;
    decltype(&WinUsb_ReadPipe) ReadPipe;
    decltype(&WinUsb_WritePipe) WritePipe;
    decltype(&WinUsb_GetOverlappedResult) GetOverlappedResult;
    decltype(&WinUsb_AbortPipe) AbortPipe;
    decltype(&WinUsb_ResetPipe) ResetPipe;
    decltype(&WinUsb_SetPipePolicy) SetPipePolicy;
    decltype(&WinUsb_SetPowerPolicy) SetPowerPolicy;
};

template <class F>
bool Bind(HMODULE lib, const char *name, F &slot) {
    slot = reinterpret_cast<F>(reinterpret_cast<void *>(GetProcAddress(lib, name)));
    return slot != nullptr;
}

bool BindSetupApi(HMODULE lib, TWinUsbApi &a) {
    return Bind(lib, "SetupDiGetClassDevsW", a.GetClassDevs) &&
           Bind(lib, "SetupDiEnumDeviceInterfaces", a.EnumDeviceInterfaces) &&
           Bind(lib, "SetupDiGetDeviceInterfaceDetailW", a.GetDeviceInterfaceDetail) &&
           Bind(lib, "SetupDiGetDeviceRegistryPropertyW", a.GetDeviceRegistryProperty) &&
           Bind(lib, "SetupDiDestroyDeviceInfoList", a.DestroyDeviceInfoList);
}

bool BindWinUsb(HMODULE lib, TWinUsbApi &a) {
    return Bind(lib, "WinUsb_Initialize", a.Initialize) && Bind(lib, "WinUsb_Free", a.Free) &&
           Bind(lib, "WinUsb_GetDescriptor", a.GetDescriptor) &&
           Bind(lib, "WinUsb_GetCurrentAlternateSetting", a.GetCurrentAlternateSetting) &&
           Bind(lib, "WinUsb_SetCurrentAlternateSetting", a.SetCurrentAlternateSetting) &&
           Bind(lib, "WinUsb_ControlTransfer", a.ControlTransfer) &&
           Bind(lib, "WinUsb_ReadPipe", a.ReadPipe) && Bind(lib, "WinUsb_WritePipe", a.WritePipe) &&
           Bind(lib, "WinUsb_GetOverlappedResult", a.GetOverlappedResult) &&
           Bind(lib, "WinUsb_AbortPipe", a.AbortPipe) &&
           Bind(lib, "WinUsb_ResetPipe", a.ResetPipe) &&
           Bind(lib, "WinUsb_SetPipePolicy", a.SetPipePolicy) &&
           Bind(lib, "WinUsb_SetPowerPolicy", a.SetPowerPolicy);
}

std::wstring Widen(const std::string &s) {
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

// A library named without a directory comes from the system directory only
// (never from the host's directory or the current one).
HMODULE LoadSystemLibrary(const std::string &name) {
    const std::wstring w = Widen(name);
    const bool bare = name.find_first_of("\\/:") == std::string::npos;
    return bare ? LoadLibraryExW(w.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)
                : LoadLibraryW(w.c_str());
}

// The driver's last error as a transport status.
int FromLastError(DWORD e) {
    switch (e) {
        case ERROR_DEVICE_NOT_CONNECTED:
        case kErrorNoSuchDevice:
        case ERROR_BAD_COMMAND:  // what WinUSB answers once the device is unplugged
        case ERROR_FILE_NOT_FOUND:
        case ERROR_DEV_NOT_EXIST:
            return USB_ERR_DEVICE_NOT_PRESENT;
        case ERROR_INVALID_HANDLE:
            return USB_ERR_DEVICE_NOT_OPEN;
        case ERROR_SEM_TIMEOUT:
        case WAIT_TIMEOUT:
            return USB_ERR_NOT_RESPONDING;
        default:
            return USB_ERR_FAILED;
    }
}

// The loaded libraries with their functions; never unloaded.
struct TWinUsbLib {
    HMODULE setupapi = nullptr;
    HMODULE winusb = nullptr;
    TWinUsbApi api{};
};

// The handles of one open device, shared by the device and its pipes (a
// pipe may be destroyed after its device when a link is torn down late).
struct TDeviceHandles {
    const TWinUsbLib &lib;
    HANDLE file;
    WINUSB_INTERFACE_HANDLE itf;
    TDeviceHandles(const TWinUsbLib &l, HANDLE f, WINUSB_INTERFACE_HANDLE i)
        : lib(l), file(f), itf(i) {}
    ~TDeviceHandles() {
        lib.api.Free(itf);
        CloseHandle(file);
    }
    TDeviceHandles(const TDeviceHandles &) = delete;
    TDeviceHandles &operator=(const TDeviceHandles &) = delete;
};

class TWinUsbPipe final : public IUsbPipe {
public:
    TWinUsbPipe(std::shared_ptr<TDeviceHandles> dev, uint8_t ep)
        : FDev(std::move(dev)),
          FEndpoint(ep),
          FDoneEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          FWakeEvent(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
        FOverlapped.hEvent = FDoneEvent;
    }
    ~TWinUsbPipe() override {
        Abort();
        // A transfer that never came back keeps its overlapped record: the
        // record and the event are left to the process then.
        if (FPending) return;
        if (FDoneEvent != nullptr) CloseHandle(FDoneEvent);
        if (FWakeEvent != nullptr) CloseHandle(FWakeEvent);
    }

    bool Ready() const { return FDoneEvent != nullptr && FWakeEvent != nullptr; }

    int Submit(uint8_t *buf, size_t len) override {
        if (FPending || len > MAXDWORD) return USB_ERR_FAILED;
        const TWinUsbApi &api = FDev->lib.api;
        ResetEvent(FDoneEvent);
        FOverlapped.Internal = FOverlapped.InternalHigh = 0;
        FOverlapped.Offset = FOverlapped.OffsetHigh = 0;
        const ULONG n = static_cast<ULONG>(len);
        const BOOL ok = (FEndpoint & 0x80) != 0
                            ? api.ReadPipe(FDev->itf, FEndpoint, buf, n, nullptr, &FOverlapped)
                            : api.WritePipe(FDev->itf, FEndpoint, buf, n, nullptr, &FOverlapped);
        if (!ok) {
            const DWORD e = GetLastError();
            if (e != ERROR_IO_PENDING) return FromLastError(e);
        } else {
            SetEvent(FDoneEvent);  // done at once: the wait collects it
        }
        FPending = true;  // pending, or done and waiting to be collected
        return USB_OK;
    }

    bool Pending() const override { return FPending; }

    int Wait(int timeoutMs, size_t &transferred) override {
        transferred = 0;
        if (!FPending) return USB_ERR_FAILED;
        const HANDLE events[2] = {FDoneEvent, FWakeEvent};
        // The transfer's own event comes first: a transfer that ended is
        // collected even when a wake-up came at the same time.
        const DWORD r =
            WaitForMultipleObjects(2, events, FALSE, static_cast<DWORD>(std::max(timeoutMs, 0)));
        if (r == WAIT_OBJECT_0 + 1) return USB_ERR_WOKEN;
        if (r == WAIT_TIMEOUT) return USB_ERR_TIMEOUT;
        if (r != WAIT_OBJECT_0) return USB_ERR_FAILED;
        return Collect(transferred);
    }

    void Abort() override {
        if (!FPending) return;
        FDev->lib.api.AbortPipe(FDev->itf, FEndpoint);
        // The buffer is free once the transfer has come back (aborted,
        // completed meanwhile, or failed with its device).
        if (WaitForSingleObject(FDoneEvent, kAbortWaitMs) != WAIT_OBJECT_0) return;
        size_t ignored = 0;
        Collect(ignored);
    }

    int Reset() override {
        if (FDev->lib.api.ResetPipe(FDev->itf, FEndpoint)) return USB_OK;
        return FromLastError(GetLastError());
    }

    void Wake() override { SetEvent(FWakeEvent); }

private:
    int Collect(size_t &transferred) {
        DWORD n = 0;
        const BOOL ok = FDev->lib.api.GetOverlappedResult(FDev->itf, &FOverlapped, &n, FALSE);
        const DWORD e = ok ? ERROR_SUCCESS : GetLastError();
        if (!ok && e == ERROR_IO_INCOMPLETE) return USB_ERR_TIMEOUT;  // not yet, after all
        FPending = false;
        transferred = n;
        return ok ? USB_OK : FromLastError(e);
    }

    const std::shared_ptr<TDeviceHandles> FDev;
    const uint8_t FEndpoint;
    const HANDLE FDoneEvent;  // manual reset: set by the driver when the transfer ends
    const HANDLE FWakeEvent;  // auto reset: one Wake ends one wait
    OVERLAPPED FOverlapped{};
    bool FPending = false;  // the submitting thread's alone
};

class TWinUsbDevice final : public IUsbDevice {
public:
    explicit TWinUsbDevice(std::shared_ptr<TDeviceHandles> dev) : FDev(std::move(dev)) {
        const TWinUsbApi &api = FDev->lib.api;
        // Requests on the default pipe give up after a second, as on Linux.
        ULONG timeout = kControlTimeoutMs;
        api.SetPipePolicy(FDev->itf, 0, PIPE_TRANSFER_TIMEOUT, sizeof timeout, &timeout);
        // The instrument stays powered while it is open: no selective suspend.
        UCHAR off = FALSE;
        api.SetPowerPolicy(FDev->itf, AUTO_SUSPEND, sizeof off, &off);
    }

    // WinUSB has put the device in its first configuration when it bound to
    // it: only the interface's alternate setting is chosen here.
    int SetConfiguration() override {
        const TWinUsbApi &api = FDev->lib.api;
        UCHAR alt = 0xFF;
        if (!api.GetCurrentAlternateSetting(FDev->itf, &alt)) return FromLastError(GetLastError());
        if (alt == 0) return USB_ERR_ALREADY_CONFIGURED;
        if (!api.SetCurrentAlternateSetting(FDev->itf, 0)) return FromLastError(GetLastError());
        return USB_OK;
    }

    int GetConfigurationInfo() override {
        UCHAR alt = 0xFF;
        if (!FDev->lib.api.GetCurrentAlternateSetting(FDev->itf, &alt))
            return FromLastError(GetLastError());
        return alt == 0 ? USB_OK : USB_ERR_FAILED;
    }

    // The configuration belongs to WinUSB for as long as it is bound to the
    // device; closing the device lets the interface go.
    int Unconfigure() override { return USB_OK; }

    int GetStringDescriptor(uint8_t index, std::u16string &text) override {
        text.clear();
        const TWinUsbApi &api = FDev->lib.api;
        UCHAR buf[kStringArea];
        ULONG got = 0;
        // The device's first language, or US English when it names none.
        USHORT lang = 0x0409;
        if (api.GetDescriptor(FDev->itf, kStringType, 0, 0, buf, sizeof buf, &got) && got >= 4 &&
            buf[1] == kStringType)
            lang = static_cast<USHORT>(buf[2] | (buf[3] << 8));
        got = 0;
        if (!api.GetDescriptor(FDev->itf, kStringType, index, lang, buf, sizeof buf, &got))
            return FromLastError(GetLastError());
        if (got < 2 || buf[1] != kStringType) return USB_ERR_FAILED;
        const ULONG len = std::min<ULONG>(got, buf[0]);
        for (ULONG i = 2; i + 1 < len; i += 2)
            text += static_cast<char16_t>(buf[i] | (buf[i + 1] << 8));
        return USB_OK;
    }

    int GetStatus() override {
        WINUSB_SETUP_PACKET setup{};
        setup.RequestType = 0x80;  // device to host, standard, device
        setup.Request = 0;         // GET_STATUS
        setup.Length = 2;
        UCHAR st[2] = {0, 0};
        ULONG got = 0;
        if (FDev->lib.api.ControlTransfer(FDev->itf, setup, st, sizeof st, &got, nullptr))
            return USB_OK;
        return FromLastError(GetLastError());
    }

    // A WinUSB client can neither reset the device's port nor switch its
    // power: a reset clears the halt and data toggle of the instrument's
    // four endpoints, which is all of the device state this link keeps.
    // Transfers still in flight on them are left alone (their links abort
    // them before they reset their pipes).
    int Reset() override {
        int st = GetStatus();
        if (st != USB_OK) return st;
        for (uint8_t ep : kUsbInstrumentEndpoints)
            if (!FDev->lib.api.ResetPipe(FDev->itf, ep)) {
                const int e = FromLastError(GetLastError());
                if (e == USB_ERR_DEVICE_NOT_PRESENT) return e;
            }
        return USB_OK;
    }

    // As with libusb: D3 lets the interface go (WinUSB keeps it bound to
    // this handle, so nothing is left to do but to find the device there),
    // D0 resets the device as above.
    int SetPowerState(TUsbPower state) override {
        if (state == TUsbPower::D3) return GetStatus();
        return Reset();
    }

    std::unique_ptr<IUsbPipe> OpenPipe(uint8_t endpoint) override {
        if (std::find(std::begin(kUsbInstrumentEndpoints), std::end(kUsbInstrumentEndpoints),
                      endpoint) == std::end(kUsbInstrumentEndpoints))
            return nullptr;
        auto p = std::make_unique<TWinUsbPipe>(FDev, endpoint);
        if (!p->Ready()) return nullptr;
        return p;
    }

private:
    const std::shared_ptr<TDeviceHandles> FDev;
};

// A device bound to WinUSB, as SetupAPI lists it.
struct TCandidate {
    std::string order;  // its bus order key
    std::wstring path;  // the path its handle is opened with
};

// The registry property `prop` of a device as text (the first string of a
// list), empty when it has none.
std::wstring Property(const TWinUsbApi &api, HDEVINFO set, SP_DEVINFO_DATA &dev, DWORD prop) {
    wchar_t buf[512];
    DWORD type = 0, size = 0;
    if (!api.GetDeviceRegistryProperty(set, &dev, prop, &type, reinterpret_cast<BYTE *>(buf),
                                       sizeof buf - sizeof(wchar_t), &size))
        return {};
    buf[std::min<size_t>(size / sizeof(wchar_t), std::size(buf) - 1)] = L'\0';
    return buf;
}

std::string Narrow(const std::wstring &w) {
    std::string s;
    s.reserve(w.size());
    for (wchar_t c : w) s += c < 0x80 ? static_cast<char>(c) : '?';
    return s;
}

bool IsWinUsbService(const std::wstring &service) {
    return service.size() == 6 &&
           CompareStringOrdinal(service.c_str(), -1, L"WinUSB", -1, TRUE) == CSTR_EQUAL;
}

// The present USB devices whose function driver is WinUSB. Devices of other
// drivers are never opened: their handles would not be WinUSB's.
std::vector<TCandidate> WinUsbDevices(const TWinUsbApi &api) {
    std::vector<TCandidate> out;
    HDEVINFO set = api.GetClassDevs(&kUsbDeviceInterface, nullptr, nullptr,
                                    DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return out;
    std::vector<uint8_t> detail;
    for (DWORD i = 0;; ++i) {
        SP_DEVICE_INTERFACE_DATA itf{};
        itf.cbSize = sizeof itf;
        if (!api.EnumDeviceInterfaces(set, nullptr, &kUsbDeviceInterface, i, &itf)) break;
        DWORD need = 0;
        api.GetDeviceInterfaceDetail(set, &itf, nullptr, 0, &need, nullptr);
        if (need < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) continue;
        detail.assign(need, 0);
        auto *d = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W *>(detail.data());
        d->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        SP_DEVINFO_DATA dev{};
        dev.cbSize = sizeof dev;
        if (!api.GetDeviceInterfaceDetail(set, &itf, d, need, nullptr, &dev)) continue;
        if (!IsWinUsbService(Property(api, set, dev, SPDRP_SERVICE))) continue;
        std::wstring where = Property(api, set, dev, SPDRP_LOCATION_PATHS);
        if (where.empty()) where = Property(api, set, dev, SPDRP_LOCATION_INFORMATION);
        out.push_back({UsbBusOrderKey(Narrow(where)), d->DevicePath});
    }
    api.DestroyDeviceInfoList(set);
    return out;
}

// Opens a device's file and WinUSB handles; null when it cannot be opened,
// with the system's reason in `error`.
std::shared_ptr<TDeviceHandles> OpenDevice(const TWinUsbLib &lib, const std::wstring &path,
                                           DWORD &error) {
    error = ERROR_SUCCESS;
    HANDLE file =
        CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = GetLastError();
        return nullptr;
    }
    WINUSB_INTERFACE_HANDLE itf = nullptr;
    if (!lib.api.Initialize(file, &itf)) {
        error = GetLastError();
        CloseHandle(file);
        return nullptr;
    }
    return std::make_shared<TDeviceHandles>(lib, file, itf);
}

// A WinUSB device is open by one handle at a time: one held by a session
// (of this process or another) cannot be opened again.
bool Busy(DWORD error) { return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION; }

// Does the device's first configuration carry the instrument's endpoints?
bool IsInstrument(const TDeviceHandles &dev) {
    UCHAR head[9];
    ULONG got = 0;
    if (!dev.lib.api.GetDescriptor(dev.itf, kConfigurationType, 0, 0, head, sizeof head, &got) ||
        got < sizeof head)
        return false;
    const size_t total =
        std::min<size_t>(static_cast<size_t>(head[2] | (head[3] << 8)), kConfigMax);
    std::vector<uint8_t> conf(std::max<size_t>(total, sizeof head));
    got = 0;
    if (!dev.lib.api.GetDescriptor(dev.itf, kConfigurationType, 0, 0, conf.data(),
                                   static_cast<ULONG>(conf.size()), &got))
        return false;
    return UsbConfigHasInstrumentEndpoints(conf.data(), got);
}

class TWinUsbTransport final : public IUsbTransport {
public:
    bool Loaded() override { return Lib() != nullptr; }

    int Open(uint32_t index, std::unique_ptr<IUsbDevice> &device) override {
        device.reset();
        const TWinUsbLib *lib = Lib();
        if (lib == nullptr) return USB_ERR_FAILED;
        std::vector<TCandidate> list = WinUsbDevices(lib->api);
        std::stable_sort(list.begin(), list.end(), [](const TCandidate &a, const TCandidate &b) {
            return a.order < b.order;
        });
        // Each device is opened to read its configuration; the one asked for
        // stays open. A device that cannot be opened because it is in use (a
        // session holds it) still counts when it was seen to be an
        // instrument before, or was never seen: device numbers then stay
        // those of the list with every device free, as with libusb, which
        // reads the descriptors without opening the device.
        uint32_t n = 0;
        for (const TCandidate &c : list) {
            DWORD error = ERROR_SUCCESS;
            std::shared_ptr<TDeviceHandles> dev = OpenDevice(*lib, c.path, error);
            bool instrument;
            if (dev) {
                instrument = IsInstrument(*dev);
                Remember(c.path, instrument);
            } else {
                instrument = Busy(error) && Known(c.path, true);
            }
            if (!instrument) continue;
            if (n++ == index) {
                if (!dev) return FromLastError(error);
                device = std::make_unique<TWinUsbDevice>(std::move(dev));
                return USB_OK;
            }
        }
        return USB_ERR_DEVICE_NOT_PRESENT;
    }

private:
    // Loads both libraries on first use; a failed load is tried again by
    // the next call (the setting may have changed).
    const TWinUsbLib *Lib() {
        std::lock_guard<std::mutex> lk(FLock);
        if (FLib) return FLib.get();
        auto lib = std::make_unique<TWinUsbLib>();
        lib->setupapi = LoadSystemLibrary("setupapi.dll");
        lib->winusb = LoadSystemLibrary(WinUsbSetting());
        if (lib->setupapi == nullptr || lib->winusb == nullptr ||
            !BindSetupApi(lib->setupapi, lib->api) || !BindWinUsb(lib->winusb, lib->api)) {
            if (lib->setupapi != nullptr) FreeLibrary(lib->setupapi);
            if (lib->winusb != nullptr) FreeLibrary(lib->winusb);
            return nullptr;
        }
        FLib = std::move(lib);  // kept with its libraries for the life of the process
        return FLib.get();
    }

    // What an earlier open found a device to be.
    void Remember(const std::wstring &path, bool instrument) {
        std::lock_guard<std::mutex> lk(FLock);
        FSeen[path] = instrument;
    }
    bool Known(const std::wstring &path, bool unseen) {
        std::lock_guard<std::mutex> lk(FLock);
        const auto it = FSeen.find(path);
        return it == FSeen.end() ? unseen : it->second;
    }

    std::mutex FLock;
    std::unique_ptr<TWinUsbLib> FLib;  // guarded by FLock until set, then read-only
    // Device paths (one per device instance) and whether each carries the
    // instrument's endpoints; guarded by FLock. It grows by the devices
    // plugged in during the process's life.
    std::map<std::wstring, bool> FSeen;
};

}  // namespace

std::shared_ptr<IUsbTransport> SystemUsbTransport() {
    // Never destroyed: transfers may be in flight until the end of the process.
    static auto *transport = new std::shared_ptr<IUsbTransport>(new TWinUsbTransport);
    return *transport;
}

}  // namespace ferrox::platform
