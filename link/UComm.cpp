#include "UComm.h"

#include <algorithm>
#include <cstring>

namespace ferrox {

bool TDeviceComm::GetPlugged(uint8_t *flags, int size) const {
    if (flags == nullptr || size < 1 || size > 16) return false;
    std::memcpy(flags, FPlugged, static_cast<size_t>(size));
    return true;
}

bool TDeviceComm::IsUnitPlugged(int unit) const {
    if (unit < 1 || unit > 16) return false;
    return FPlugged[unit - 1] != 0;
}

}  // namespace ferrox
