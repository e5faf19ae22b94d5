/*
 * Text predicates for the addresses given to OV_Connect. StartsWithNoCase upper-cases only the
 * text, so every prefix passed to it must be written in upper case. IsUsbAddress parses the part
 * after "USB" with StrToIntDef, using -1 as its failure value.
 */
#include "UAddress.h"

#include <climits>

namespace ferrox {

namespace {

char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool StartsWithNoCase(const std::string &text, const char *prefix) {
    size_t i = 0;
    for (; prefix[i] != '\0'; ++i) {
        // A lower-case letter in the prefix can never match; an empty prefix always matches.
        if (i >= text.size() || UpperAscii(text[i]) != prefix[i]) return false;
    }
    return true;
}

int32_t StrToIntDef(const std::string &text, int32_t fallback) {
    size_t i = 0;
    bool negative = false;
    // A lone sign, such as "-", reaches the emptiness check and gives the fallback.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i >= text.size()) return fallback;
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (!IsDigit(text[i])) return fallback;
        value = value * 10 + (text[i] - '0');
        // The bound INT32_MAX + 1 lets "-2147483648" through; "2147483648" also passes here and is
        // refused by the range check after the sign is applied.
        if (value > static_cast<int64_t>(INT32_MAX) + 1) return fallback;
    }
    if (negative) value = -value;
    if (value < INT32_MIN || value > INT32_MAX) return fallback;
    return static_cast<int32_t>(value);
}

bool IsTcpIpAddress(const std::string &address) {
    int fields = 0;
    size_t i = 0;
    while (true) {
        size_t digits = 0;
        // Up to four digits are read, so a four-digit field is counted and then refused.
        while (i < address.size() && IsDigit(address[i]) && digits < 4) {
            ++i;
            ++digits;
        }
        // Each field is 1 to 3 digits: 0 to 999, not limited to 255.
        if (digits == 0 || digits > 3) return false;
        ++fields;
        if (i == address.size()) return fields == 4;
        // A trailing dot, as in "1.2.3.", leads to an empty field on the next pass and is refused
        // there.
        if (address[i] != '.' || fields == 4) return false;
        ++i;
    }
}

bool IsUsbAddress(const std::string &address, int32_t *index) {
    if (!StartsWithNoCase(address, "USB")) return false;
    const int32_t n = StrToIntDef(address.substr(3), -1);
    // "USB" alone, "USB-1" and "USBx" all come back as -1 and are refused.
    if (n == -1) return false;
    if (index != nullptr) *index = n;
    return true;
}

bool IsVirtualAddress(const std::string &address) { return StartsWithNoCase(address, "VIRTUAL"); }

}  // namespace ferrox
