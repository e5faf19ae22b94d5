/*
 * Reads the library's settings from environment variables at each call, with nothing cached.
 * NonEmptyEnv treats an unset variable and an empty one alike. SettingMs parses the millisecond
 * settings and falls back to the given default on any malformed text. KeyForm is constexpr, so the
 * default technique key is checked against the key's form at compile time.
 */
#include "Settings.h"

#include <cstdlib>
#include <string_view>

namespace ferrox {

namespace {

// The form is exactly 16 characters: the first eight 'a' to 'z', the last eight '0' to '9'.
constexpr bool KeyForm(std::string_view k) {
    if (k.size() != 16) return false;
    for (size_t i = 0; i < 8; ++i)
        if (k[i] < 'a' || k[i] > 'z') return false;
    for (size_t i = 8; i < 16; ++i)
        if (k[i] < '0' || k[i] > '9') return false;
    return true;
}

static_assert(KeyForm(kDefaultTechniqueKey), "the default key must have the key's form");

const char *NonEmptyEnv(const char *name) {
    const char *env = std::getenv(name);
    return env != nullptr && *env != '\0' ? env : nullptr;
}

}  // namespace

bool IsTechniqueKeyForm(const std::string &k) { return KeyForm(k); }

std::string TechniqueKey() {
    const char *env = std::getenv(kTechniqueKeyVariable);
    // An empty variable fails the size check, so it also yields the default key.
    if (env != nullptr && KeyForm(env)) return env;
    return kDefaultTechniqueKey;
}

std::string LockScopeSetting() {
    // FERROX_LOCK_SCOPE wins even when FERROX_LOCK_DIR is also set.
    if (const char *env = NonEmptyEnv("FERROX_LOCK_SCOPE")) return env;
    if (const char *env = NonEmptyEnv("FERROX_LOCK_DIR")) {
        const std::string_view dir = env;
        // Either former default directory maps to the host-wide scope "", the same as no setting;
        // any other directory text is used as the scope name as it stands.
        if (dir != "/dev/shm/ferrox-locks" && dir != "/tmp/ferrox-locks") return env;
    }
    return "";
}

uint32_t SettingMs(const char *name, uint32_t def) {
    const char *env = NonEmptyEnv(name);
    if (env == nullptr) return def;
    uint64_t v = 0;
    // Only digits are accepted: a sign, a space or a decimal point gives the default, while "0"
    // gives 0.
    for (const char *p = env; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return def;
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        // Checking after each digit keeps v below 2^33, so it cannot overflow; "4294967296" gives
        // the default.
        if (v > UINT32_MAX) return def;
    }
    return static_cast<uint32_t>(v);
}

uint32_t FlashReconnectStepMs() { return SettingMs("FERROX_FLASH_RECONNECT_STEP_MS", 5000); }
uint32_t FlashReconnectLimitMs() { return SettingMs("FERROX_FLASH_RECONNECT_LIMIT_MS", 300000); }

uint32_t UsbKeepAliveMs() { return SettingMs("FERROX_USB_KEEPALIVE_MS", 9000); }

// Any value other than 1 or 2, including 0 or 4, reads the third window.
uint32_t UsbRestoreWindowMs(int which) {
    switch (which) {
        case 1:
            return SettingMs("FERROX_USB_RESTORE1_MS", 9000);
        case 2:
            return SettingMs("FERROX_USB_RESTORE2_MS", 13000);
        default:
            return SettingMs("FERROX_USB_RESTORE3_MS", 15000);
    }
}

std::string LibUsbSetting() {
    if (const char *env = NonEmptyEnv("FERROX_LIBUSB")) return env;
    return "libusb-1.0.so.0";
}

std::string WinUsbSetting() {
    if (const char *env = NonEmptyEnv("FERROX_WINUSB")) return env;
    return "winusb.dll";
}

std::string XDisplaySetting() {
    const char *env = NonEmptyEnv("DISPLAY");
    return env != nullptr ? env : "";
}

}  // namespace ferrox
