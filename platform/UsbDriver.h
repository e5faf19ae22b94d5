// The USB driver interface shared by the library's USB transports: the
// operations the USB link relies on (bulk pipes with one transfer in flight,
// the device's configuration, strings, status, reset and power state), and
// the pure helpers a transport needs to pick the instrument's devices out of
// the system's list.
//
// Ownership: a transport is shared (shared_ptr) by everyone who got it; a
// device is owned by whoever opened it and must outlive its pipes; a pipe is
// owned by its link. Threads: a transport and a device may be used from any
// thread; a pipe's Submit, Wait and Abort are called by one thread at a
// time (its link serialises them), Wake from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace ferrox {

// Results of the driver operations.
enum TUsbStatus : int {
    USB_OK = 0,
    USB_ERR_TIMEOUT = 1,             // the wait ended before the transfer
    USB_ERR_WOKEN = 2,               // the wait was ended by Wake
    USB_ERR_DEVICE_NOT_PRESENT = 3,  // unplugged
    USB_ERR_DEVICE_NOT_OPEN = 4,
    USB_ERR_NOT_RESPONDING = 5,
    USB_ERR_ALREADY_CONFIGURED = 6,
    USB_ERR_FAILED = 7,  // any other failure
};

// Device power states of a power cycle.
enum class TUsbPower { D0, D3 };

// One bulk endpoint of an open device, with room for one transfer at a time.
class IUsbPipe {
public:
    virtual ~IUsbPipe() = default;
    // Starts a transfer of len bytes over buf (IN: at most len bytes are
    // read into it; OUT: len bytes are written from it). buf must stay
    // untouched until Wait reports the transfer ended or Abort returned.
    // USB_OK when the transfer was accepted (pending or done).
    virtual int Submit(uint8_t *buf, size_t len) = 0;
    // True from an accepted Submit until Wait reported its end.
    virtual bool Pending() const = 0;
    // Waits at most timeoutMs for the transfer: USB_OK with the bytes
    // transferred, USB_ERR_TIMEOUT or USB_ERR_WOKEN (still pending), or the
    // error that ended it (no longer pending).
    virtual int Wait(int timeoutMs, size_t &transferred) = 0;
    // Ends the transfer in flight, if any; when it returns the buffer is free.
    virtual void Abort() = 0;
    // Clears the endpoint's halt and data toggle.
    virtual int Reset() = 0;
    // Makes a Wait in progress (or the next one) return USB_ERR_WOKEN.
    virtual void Wake() = 0;
};

// An open device of the list.
class IUsbDevice {
public:
    virtual ~IUsbDevice() = default;
    // Configuration 1 with its interface 0 in alternate setting 0:
    // USB_OK or USB_ERR_ALREADY_CONFIGURED when it is set.
    virtual int SetConfiguration() = 0;
    // USB_OK when the configuration is in force.
    virtual int GetConfigurationInfo() = 0;
    // Lets the interface go and leaves the device unconfigured.
    virtual int Unconfigure() = 0;
    // String descriptor `index` as UTF-16 code units, at most 127.
    virtual int GetStringDescriptor(uint8_t index, std::u16string &text) = 0;
    // USB_OK when it answers; USB_ERR_DEVICE_NOT_PRESENT, _NOT_OPEN or
    // _NOT_RESPONDING when it is gone.
    virtual int GetStatus() = 0;
    virtual int Reset() = 0;
    virtual int SetPowerState(TUsbPower state) = 0;
    // The pipe of an endpoint address (0x82, 0x01, 0x85 or 0x04); null when
    // the device has no such bulk endpoint.
    virtual std::unique_ptr<IUsbPipe> OpenPipe(uint8_t endpoint) = 0;
};

class IUsbTransport {
public:
    virtual ~IUsbTransport() = default;
    // False when the driver library could not be loaded.
    virtual bool Loaded() = 0;
    // Opens device `index` of the list of present instruments: USB_OK with
    // `device` set, else an error status.
    virtual int Open(uint32_t index, std::unique_ptr<IUsbDevice> &device) = 0;
};

namespace platform {

// The operating system's own USB transport, made on first use and kept for
// the life of the process; null where the library reaches USB devices
// through libusb instead.
std::shared_ptr<IUsbTransport> SystemUsbTransport();

// The instrument's endpoints: links 1 and 2, IN and OUT.
inline constexpr uint8_t kUsbInstrumentEndpoints[] = {0x82, 0x01, 0x85, 0x04};

// Does a configuration descriptor (the whole of it, as the device sends it:
// the 9-byte header followed by its interface and endpoint descriptors)
// carry the instrument's four bulk endpoints on interface 0, alternate
// setting 0? A truncated or malformed descriptor answers false.
bool UsbConfigHasInstrumentEndpoints(const uint8_t *desc, size_t len);

// The bus order of a device from its location path as the system reports it
// ("PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)#USB(12)"): a text that sorts by
// host controller, then by the port numbers from the root hub, each port
// compared as a number.
std::string UsbBusOrderKey(const std::string &locationPath);

}  // namespace platform
}  // namespace ferrox
