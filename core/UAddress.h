// Address syntax of OV_Connect: "USB" and a device number, a dotted network
// address, or "VIRTUAL" and a device code. Only the text is looked at here;
// which session serves an address is the connection manager's choice.
//
// Ground floor: pure functions, any layer and any thread may call them.
#pragma once

#include <cstdint>
#include <string>

namespace ferrox {

// True when `text` starts with `prefix` (upper-case letters), in any case.
bool StartsWithNoCase(const std::string &text, const char *prefix);

// A whole text as a signed decimal integer (optional sign, at least one
// digit, nothing else, within 32 bits); `fallback` otherwise.
int32_t StrToIntDef(const std::string &text, int32_t fallback);

// A dotted network address: four decimal fields of one to three digits
// (0 to 999: a field above 255 passes here and fails to connect), separated
// by single dots and nothing else.
bool IsTcpIpAddress(const std::string &address);

// "USB" in any case followed by a whole decimal number (-1 is refused).
// *index receives the number.
bool IsUsbAddress(const std::string &address, int32_t *index);

// "VIRTUAL" in any case, followed by anything.
bool IsVirtualAddress(const std::string &address);

}  // namespace ferrox
