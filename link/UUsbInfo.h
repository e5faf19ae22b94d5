// Descriptor strings of a USB instrument (manufacturer, product, serial
// number), read without opening a connection and without touching one.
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
