// This system has no USB driver of its own that the library speaks to:
// devices are reached through libusb (link/ULibUsb.cpp).
#include "UsbDriver.h"

namespace ferrox::platform {

std::shared_ptr<IUsbTransport> SystemUsbTransport() { return nullptr; }

}  // namespace ferrox::platform
