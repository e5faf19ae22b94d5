// Descriptor strings of a USB instrument, read without opening a connection.
#pragma once

#include <cstdint>
#include <string>

namespace ferrox {

// Reads the manufacturer, product and serial-number strings of USB
// instrument number `index`. False when there is no such device or it
// cannot be read.
bool ReadUsbDeviceStrings(uint32_t index, std::string &company, std::string &device,
                          std::string &serial);

}  // namespace ferrox
