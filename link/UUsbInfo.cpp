#include "UUsbInfo.h"

namespace ferrox {

// The USB back end is not part of this build yet: no USB instrument can be
// found, so every index answers "no such device".
bool ReadUsbDeviceStrings(uint32_t /*index*/, std::string & /*company*/,
                          std::string & /*device*/, std::string & /*serial*/) {
    return false;
}

}  // namespace ferrox
