// Device families: which instrument models share firmware rules, answer
// layouts and board identifiers, and how many channel slots each model has.
// Device codes are the KOVA_DEV_* values. Each family is listed here once;
// the library and the emulator both read it.
//
// Ground floor: pure functions, any layer may include this file.
#pragma once

namespace ferrox {

inline constexpr int kDeviceCella = 26;  // 64 channels in modules of eight

// Models of the ORCA3 generation (kernel 5.2).
constexpr bool IsOrca3Family(int d) {
    switch (d) {
        case 1:
        case 3:
        case 4:
        case 5:
        case 6:
        case 7:
        case 10:
        case 11:
        case 13:
        case 14:
        case 15:
        case 18:
        case 22:
        case 28:
        case 29:
        case 30:
        case 31:
        case 33:
        case 34:
        case 35:
        case 36:
            return true;
        default:
            return false;
    }
}

// Models of the ORCA4 generation (kernel 5.4 or kernel 6).
constexpr bool IsOrca4Family(int d) {
    switch (d) {
        case 12:
        case 16:
        case 20:
        case 21:
        case 23:
        case 27:
        case 32:
            return true;
        default:
            return false;
    }
}

// Models exempt from the kernel version rule.
constexpr bool IsPyraFamily(int d) { return d == 11 || d == 15; }

// The one model of its own family (kernel K).
constexpr bool IsVeloxFamily(int d) { return d == 24; }

// Models the library drives at all: the ORCA3, ORCA4, PYRA and VELOX
// families. The 64-channel model is a family of its own and is refused.
constexpr bool IsAllowedDeviceCode(int d) {
    return IsOrca3Family(d) || IsOrca4Family(d) || IsPyraFamily(d) || IsVeloxFamily(d);
}

// Models whose technique files, data answers and experiment answers use the
// ORCA4 layout.
constexpr bool IsOrca4Layout(int d) { return IsOrca4Family(d) || d == kDeviceCella; }

// Models of the older board generation (FPGA image files, board identifiers):
// every model but the ORCA4-layout ones and the VELOX.
constexpr bool ORCA3Device(int d) { return !IsOrca4Layout(d) && !IsVeloxFamily(d); }

// Channel slots of a model (modules count as eight slots each on the
// 64-channel model).
constexpr int GetMaxSlots(int deviceCode) {
    switch (deviceCode) {
        case 0:
        case 1:
        case 2:
        case 5:
        case 12:
        case 22:
        case 25:
        case 33:
            return 16;
        case 3:
        case 4:
        case 10:
        case 16:
        case 30:
        case 32:
            return 2;
        case 6:
            return 5;
        case 20:
            return 6;
        case 26:
            return 64;
        case 28:
        case 34:
            return 8;
        case 29:
            return 4;
        default:
            return deviceCode >= 37 ? 16 : 1;
    }
}

}  // namespace ferrox
