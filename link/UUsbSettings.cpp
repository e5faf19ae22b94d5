/*
 * Reads the USB time settings and the libusb file name from environment variables at every call,
 * falling back to fixed defaults.
 */
#include "UUsbSettings.h"

#include <cstdlib>

namespace ferrox {

namespace {

// Only decimal digits are taken: "12000" gives 12000, while "12s", an empty value or one above
// UINT32_MAX gives def.
uint32_t MsSetting(const char *name, uint32_t def) {
    const char *v = std::getenv(name);
    if (v == nullptr || *v == '\0') return def;
    uint64_t n = 0;
    for (const char *p = v; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return def;
        n = n * 10 + static_cast<uint64_t>(*p - '0');
        if (n > UINT32_MAX) return def;
    }
    return static_cast<uint32_t>(n);
}

}  // namespace

uint32_t UsbKeepAliveMs() { return MsSetting("FERROX_USB_KEEPALIVE_MS", 9000); }

uint32_t UsbRestoreWindowMs(int which) {
    // Any which other than 1 or 2 reads the third window.
    switch (which) {
        case 1:
            return MsSetting("FERROX_USB_RESTORE1_MS", 9000);
        case 2:
            return MsSetting("FERROX_USB_RESTORE2_MS", 13000);
        default:
            return MsSetting("FERROX_USB_RESTORE3_MS", 15000);
    }
}

std::string LibUsbSetting() {
    const char *v = std::getenv("FERROX_LIBUSB");
    return (v != nullptr && *v != '\0') ? v : "libusb-1.0.so.0";
}

}  // namespace ferrox
