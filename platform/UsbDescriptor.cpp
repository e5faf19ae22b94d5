// The pure parts of picking the instrument's devices out of a system's list:
// the endpoint layout read from a raw configuration descriptor, and the bus
// order read from a location path.
#include <algorithm>
#include <cctype>
#include <iterator>

#include "UsbDriver.h"

namespace ferrox::platform {

namespace {

constexpr uint8_t kConfigurationType = 2;
constexpr uint8_t kInterfaceType = 4;
constexpr uint8_t kEndpointType = 5;
constexpr uint8_t kBulk = 2;
constexpr size_t kConfigurationHeader = 9;
constexpr size_t kInterfaceLength = 9;
constexpr size_t kEndpointLength = 7;
// Port numbers are written with this many digits, so that text order is
// number order (a hub has at most 255 ports).
constexpr size_t kPortDigits = 3;

}  // namespace

bool UsbConfigHasInstrumentEndpoints(const uint8_t *desc, size_t len) {
    if (desc == nullptr || len < kConfigurationHeader || desc[0] < kConfigurationHeader ||
        desc[1] != kConfigurationType)
        return false;
    // The descriptor's own total length bounds what is read; bytes beyond it
    // belong to nothing.
    const size_t total = static_cast<size_t>(desc[2] | (desc[3] << 8));
    if (total < kConfigurationHeader || total > len) return false;
    bool found[std::size(kUsbInstrumentEndpoints)] = {};
    bool inFirstSetting = false;  // within interface 0, alternate setting 0
    size_t pos = desc[0];
    while (pos + 2 <= total) {
        const size_t dlen = desc[pos];
        if (dlen < 2 || pos + dlen > total) return false;  // malformed: trust none of it
        const uint8_t type = desc[pos + 1];
        if (type == kInterfaceType && dlen >= kInterfaceLength) {
            inFirstSetting = desc[pos + 2] == 0 && desc[pos + 3] == 0;
        } else if (type == kEndpointType && dlen >= kEndpointLength && inFirstSetting &&
                   (desc[pos + 3] & 3) == kBulk) {
            for (size_t k = 0; k < std::size(kUsbInstrumentEndpoints); ++k)
                if (desc[pos + 2] == kUsbInstrumentEndpoints[k]) found[k] = true;
        }
        pos += dlen;
    }
    return std::all_of(std::begin(found), std::end(found), [](bool f) { return f; });
}

std::string UsbBusOrderKey(const std::string &locationPath) {
    std::string key;
    key.reserve(locationPath.size() + 16);
    size_t i = 0;
    while (i < locationPath.size()) {
        // "USB(" opens a port number (not "USBROOT(": the controller's own
        // name is compared as text).
        if (locationPath.compare(i, 4, "USB(") == 0) {
            key += "USB(";
            i += 4;
            size_t j = i;
            while (j < locationPath.size() &&
                   std::isdigit(static_cast<unsigned char>(locationPath[j])) != 0)
                ++j;
            std::string digits = locationPath.substr(i, j - i);
            digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
            if (digits.size() < kPortDigits) digits.insert(0, kPortDigits - digits.size(), '0');
            key += digits;
            i = j;
            continue;
        }
        key += locationPath[i++];
    }
    return key;
}

}  // namespace ferrox::platform
