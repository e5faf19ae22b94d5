// Numeric conversions between the channel boards' word formats and host
// numbers: TI C30 floating-point words, IEEE 754 singles, and 64-bit time
// counters that a channel delivers as two 32-bit words.
//
// Every routine here is a pure function of its arguments: no state, no lock,
// no allocation, nothing thrown; any thread may call any of them at any time.
// The word-level conversions are branch-free bit arithmetic, defined inline so
// that the data decoder can fold them into its own loops.
//
// Ground floor: the library's layers and the emulator share these formats.
//
// TI C30 word: bits 31..24 exponent e (8-bit two's complement), bit 23 sign s,
// bits 22..0 fraction f. Value (1 + f/2^23) * 2^e for s = 0 and
// (-2 + f/2^23) * 2^e for s = 1; e = -128 is zero whatever the other bits.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace ferrox {

// Float format of a channel's data words (same values as the public
// KOVA_FLOAT_TYPE_TI / KOVA_FLOAT_TYPE_IEEE). Any value other than IEEE is
// read as TI C30.
constexpr uint32_t kFloatFormatTI = 0;
constexpr uint32_t kFloatFormatIEEE = 1;

// Order of the two words of a 64-bit time counter. Any value other than
// KOVA_INT64_TYPE_INT64_LE is read as high word first.
constexpr uint32_t KOVA_INT64_TYPE_HI_LO = 0;     // first word high half, second low half
constexpr uint32_t KOVA_INT64_TYPE_INT64_LE = 1;  // first word low half, second high half

// Channel board type whose words are IEEE singles and little-endian counters
// (BOARD_TYPE_CHANNEL_PREMIUM_P); every other board uses C30 and high-first.
constexpr uint32_t kBoardTypeIEEE = 3;

// TI C30 word -> IEEE single bit pattern.
// Exponents -128 and -127 give +0 (those magnitudes have no normal IEEE
// counterpart); -2^128 gives -infinity; every other word converts exactly.
constexpr uint32_t C30BitsToIEEEBits(uint32_t c30) noexcept {
    // Sign and fraction alone, sign on top.
    const uint32_t x = c30 << 8;
    // The 24 bits of sign and fraction as a signed number: f for s = 0,
    // f - 2^23 for s = 1. Its absolute value is the IEEE fraction of the
    // magnitude: f, or 2^23 - f. For s = 1 and f = 0 it is exactly 2^23,
    // which carries one into the exponent below: -2 * 2^e is -1.0 * 2^(e+1).
    const int32_t y = static_cast<int32_t>(x) >> 8;
    const uint32_t magnitude = static_cast<uint32_t>(y < 0 ? -y : y);
    // Biased IEEE exponent (e + 127) mod 256 in place: e shifted down to bit
    // 23 plus 127 there (no carry from the bits below, which get zero added).
    const uint32_t exponent = ((c30 >> 1) + 0x3F800000u) & 0x7F800000u;
    // The magnitude's carry could only run into bit 31 for e = -128, which
    // is flushed below.
    const uint32_t bits = (exponent + magnitude) | (x & 0x80000000u);
    // Exponents 0x80 and 0x81 (-128 and -127) are flushed to +0.
    const uint32_t keep = 0u - static_cast<uint32_t>((c30 >> 25) != 0x40u);
    return bits & keep;
}

// IEEE single bit pattern -> TI C30 word.
// Zeros and subnormal numbers give the C30 zero 0x80000000; +infinity and
// positive NaNs saturate to the largest C30 number 0x7F7FFFFF, -infinity and
// negative NaNs to the most negative one 0x7F800000 (-2^128).
constexpr uint32_t IEEEBitsToC30Bits(uint32_t ieee) noexcept {
    const uint32_t s = ieee >> 31;
    const uint32_t ex = (ieee >> 23) & 0xFFu;
    const uint32_t m = ieee & 0x7FFFFFu;
    const uint32_t neg = 0u - s;
    // A negative power of two, -2^k, is -2 * 2^(k-1) in C30: one less in the
    // exponent and a zero fraction.
    const uint32_t borrow = s & static_cast<uint32_t>(m == 0u);
    const uint32_t e = (ex - 127u - borrow) & 0xFFu;
    const uint32_t f = ((m ^ neg) - neg) & 0x7FFFFFu;  // m, or 2^23 - m when negative
    const uint32_t general = (e << 24) | (s << 23) | f;
    const uint32_t isZero = 0u - static_cast<uint32_t>(ex == 0u);
    const uint32_t isInf = 0u - static_cast<uint32_t>(ex == 0xFFu);
    // 0x7F7FFFFF + 1 = 0x7F800000: the saturated value for either sign.
    return (general & ~(isZero | isInf)) | (isZero & 0x80000000u) | (isInf & (0x7F7FFFFFu + s));
}

// In place on one word: C30 word -> IEEE bit pattern, and back.
inline void C30toIEEE(uint32_t &word) noexcept { word = C30BitsToIEEEBits(word); }
inline void IEEEtoC30(uint32_t &word) noexcept { word = IEEEBitsToC30Bits(word); }

// C30 word -> IEEE single.
inline float ConvertC30toIEEE(uint32_t c30) noexcept {
    return std::bit_cast<float>(C30BitsToIEEEBits(c30));
}

// IEEE single -> C30 word.
inline uint32_t ConvertIEEEtoC30(float ieee) noexcept {
    return IEEEBitsToC30Bits(std::bit_cast<uint32_t>(ieee));
}

// A channel word in the given float format -> IEEE bit pattern. Prefer this
// to ConvertUInt32toIEEE where the bits matter exactly: on i386 a float that
// passes through the FPU stack has its signalling NaNs quieted.
constexpr uint32_t ConvertUInt32toIEEEBits(uint32_t iVal, uint32_t floatFormat) noexcept {
    return floatFormat == kFloatFormatIEEE ? iVal : C30BitsToIEEEBits(iVal);
}

// A channel word in the given float format -> IEEE single.
inline float ConvertUInt32toIEEE(uint32_t iVal, uint32_t floatFormat) noexcept {
    return std::bit_cast<float>(ConvertUInt32toIEEEBits(iVal, floatFormat));
}

// IEEE single -> channel word in the given float format.
inline uint32_t ConvertIEEEtoUInt32(float ieee, uint32_t floatFormat) noexcept {
    const uint32_t bits = std::bit_cast<uint32_t>(ieee);
    return floatFormat == kFloatFormatIEEE ? bits : IEEEBitsToC30Bits(bits);
}

constexpr uint32_t GetFloatFormatFromChannelType(uint32_t channelType) noexcept {
    return channelType == kBoardTypeIEEE ? kFloatFormatIEEE : kFloatFormatTI;
}

constexpr uint32_t GetInt64FormatFromChannelType(uint32_t channelType) noexcept {
    return channelType == kBoardTypeIEEE ? KOVA_INT64_TYPE_INT64_LE : KOVA_INT64_TYPE_HI_LO;
}

// The signed 64-bit counter made of two words as the channel sent them, in
// the given order: high word as the upper 32 bits, low word as the lower.
constexpr int64_t MakeTimeCounter(uint32_t first, uint32_t second, uint32_t int64Format) noexcept {
    const uint32_t le = 0u - static_cast<uint32_t>(int64Format == KOVA_INT64_TYPE_INT64_LE);
    const uint32_t hi = (first & ~le) | (second & le);
    const uint32_t lo = (second & ~le) | (first & le);
    return static_cast<int64_t>((static_cast<uint64_t>(hi) << 32) | lo);
}

// Decodes n C30 words into n IEEE singles, bit-exact (as C30BitsToIEEEBits).
// src and dst may be the same buffer (in-place decoding of a data buffer) or
// disjoint ones; they must not overlap otherwise.
void ConvertC30BufferToIEEE(const uint32_t *src, float *dst, std::size_t n) noexcept;

}  // namespace ferrox
