// USB settings read from the environment at every call (to be served by the
// library's settings module once it exists; names and defaults as there).
#pragma once

#include <cstdint>
#include <string>

namespace ferrox {

uint32_t UsbKeepAliveMs();               // FERROX_USB_KEEPALIVE_MS, 9000
uint32_t UsbRestoreWindowMs(int which);  // FERROX_USB_RESTORE{1,2,3}_MS: 9000, 13000, 15000
std::string LibUsbSetting();             // FERROX_LIBUSB, "libusb-1.0.so.0"

}  // namespace ferrox
