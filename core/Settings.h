// Every setting of the library, read in one place with its default.
//
// The library reads no configuration file: its settings are environment
// variables named FERROX_*, each with the default the instrument's own
// timing or our packaging calls for. Each function below reads its variable
// at every call, so a test may change the environment between calls; a
// value that is missing, empty, or not of the setting's form gives the
// default. Any thread may call them, as long as nobody changes the
// environment meanwhile.
//
// This file is on the ground floor: every layer may include it, and it
// includes nothing of theirs.
#pragma once

#include <cstdint>
#include <string>

namespace ferrox {

// Name of the debug marker file looked for beside the library.
inline constexpr const char *kDebugMarkerFile = "Ferrox.dll.debug";

// Technique files: FERROX_TECHNIQUE_KEY replaces the built-in key when it has
// the key's form (16 characters, eight lower-case letters then eight digits).
inline constexpr const char *kDefaultTechniqueKey = "ferroxtq52817364";
inline constexpr const char *kTechniqueKeyVariable = "FERROX_TECHNIQUE_KEY";
bool IsTechniqueKeyForm(const std::string &k);
std::string TechniqueKey();

// Scope of the system-wide locks: processes share the lock of an address only
// within one scope. FERROX_LOCK_SCOPE; else FERROX_LOCK_DIR, the setting's
// former name (from when the locks were files in that directory), whose
// former defaults "/dev/shm/ferrox-locks" and "/tmp/ferrox-locks" name the
// host-wide scope; else the host-wide scope, "".
std::string LockScopeSetting();

// Flash loading: after the image went out, the session reconnects every
// FERROX_FLASH_RECONNECT_STEP_MS (default 5000) until it succeeds or
// FERROX_FLASH_RECONNECT_LIMIT_MS (default 300000) have passed.
uint32_t FlashReconnectStepMs();
uint32_t FlashReconnectLimitMs();

// USB links: the keep-alive sent on link 2 after FERROX_USB_KEEPALIVE_MS of
// silence (default 9000), and the three restore windows of a USB session,
// FERROX_USB_RESTORE1_MS (9000), FERROX_USB_RESTORE2_MS (13000) and
// FERROX_USB_RESTORE3_MS (15000).
uint32_t UsbKeepAliveMs();
uint32_t UsbRestoreWindowMs(int which);  // which: 1, 2 or 3

// The file name of libusb-1.0 loaded at run time: FERROX_LIBUSB, default
// "libusb-1.0.so.0". Tests set it to a name that does not exist to play a
// machine without libusb.
std::string LibUsbSetting();

// The file name of the WinUSB client library loaded at run time on Windows:
// FERROX_WINUSB, default "winusb.dll" (taken from the system directory when
// it names no directory). Tests set it to a name that does not exist to
// play a system without WinUSB.
std::string WinUsbSetting();

// The X display of the progress window: DISPLAY, as for every X client;
// empty when none is named (no window then).
std::string XDisplaySetting();

// A whole number of milliseconds from the environment variable `name`:
// decimal digits only, at most 2^32 - 1; anything else gives `def`.
uint32_t SettingMs(const char *name, uint32_t def);

}  // namespace ferrox
