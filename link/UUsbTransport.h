// The USB driver operations the USB link relies on, behind one small
// interface with three implementations: the operating system's own driver
// where the system has one the library speaks to (WinUSB on Windows,
// platform/win32/WinUsb.cpp), libusb-1.0 loaded at run time (ULibUsb.cpp,
// elsewhere), and whatever a test installs with SetUsbTransportForTesting
// (an in-process transport that carries the pipes to the emulator's board
// model). The interfaces themselves lie in platform/UsbDriver.h, so that a
// system's own transport can be written beside the system's other services.
//
// Device numbers index the list of present devices that carry the
// instrument's two bulk endpoint pairs (0x82/0x01 and 0x85/0x04), in bus
// order, taken afresh at every Open (docs/usb.md).
#pragma once

#include <memory>

#include "UsbDriver.h"

namespace ferrox {

// The transport in use: the one a test installed, else the system's own
// (platform::SystemUsbTransport), else libusb.
std::shared_ptr<IUsbTransport> UsbTransport();
// Installs a transport for every later UsbTransport() (null restores the
// default). For tests; call it while no USB session is being opened.
void SetUsbTransportForTesting(std::shared_ptr<IUsbTransport> transport);

// The libusb transport of this process (loaded on first use).
std::shared_ptr<IUsbTransport> LibUsbTransport();

}  // namespace ferrox
