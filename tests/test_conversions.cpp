// Numeric conversions (TI C30 <-> IEEE single, time counters) and the
// parameter-record builders, through the internal routines and the exports
// linked in. Plain computation: these tests build for Windows as well.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "FerroxDef.h"
#include "IEEEconv.h"

namespace {

using ferrox::C30BitsToIEEEBits;
using ferrox::IEEEBitsToC30Bits;

// Reads a float's bits from memory without passing it through the FPU (on
// i386 a signalling NaN loaded into the x87 stack would be quieted).
uint32_t BitsOf(const float &f) {
    // memcpy copies the bytes without loading a float, so every NaN pattern survives.
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

// Value of a C30 word straight from the format's definition, in double
// precision (exact: 24 significant bits, exponents -128..127). Independent of
// the bit manipulations under test.
double C30Value(uint32_t w) {
    // The top byte is read as a signed exponent from -128 to 127.
    const int e = static_cast<int8_t>(static_cast<uint8_t>(w >> 24));
    // Exponent -128 encodes zero whatever the sign and fraction bits hold.
    if (e == -128) return 0.0;
    // The low 23 bits divided by 2^23 give a fraction in [0, 1).
    const double frac = static_cast<double>(w & 0x7FFFFFu) / 8388608.0;
    // Bit 23 is the sign. A positive mantissa is 1 + f and a negative one is -2 + f, in [-2, -1).
    // For example, 0x00C00000 has e = 0, sign set and f = 0.5, giving -1.5 as in the tables.
    const double mant = (w & 0x800000u) ? -2.0 + frac : 1.0 + frac;
    // ldexp scales exactly, because the result fits a double.
    return std::ldexp(mant, e);
}

// The IEEE bits a C30 word must become: its exact value, except that
// exponents -128 and -127 flush to +0 and -2^128 overflows to -infinity.
uint32_t ExpectedIEEEBits(uint32_t w) {
    const int e = static_cast<int8_t>(static_cast<uint8_t>(w >> 24));
    // The whole of exponent -127 flushes to +0, including -2^-126, which IEEE could hold; the
    // table rows for e=-127 expect exactly this.
    if (e <= -127) return 0u;
    const double v = C30Value(w);
    // Exponent 127 with sign set and zero fraction is -2^128, beyond the float range, so it maps
    // to the -infinity bits.
    if (v == -std::ldexp(1.0, 128)) return 0xFF800000u;
    // Every remaining value fits a float exactly, so the cast does not round.
    return std::bit_cast<uint32_t>(static_cast<float>(v));
}

struct WordCase {
    uint32_t in;
    uint32_t out;
    const char *what;
};

// ---------------------------------------------------------------------------
// C30 -> IEEE: every row of the conversion table.

const WordCase kC30ToIEEE[] = {
    // Exponent -128 or -127: +0 whatever the sign and fraction.
    {0x80000000u, 0x00000000u, "zero"},
    {0x80FFFFFFu, 0x00000000u, "e=-128 with sign and fraction"},
    {0x80800000u, 0x00000000u, "e=-128 negative"},
    {0x81000000u, 0x00000000u, "e=-127 positive (2^-127)"},
    {0x81800000u, 0x00000000u, "e=-127 negative (-2^-126)"},
    {0x817FFFFFu, 0x00000000u, "e=-127 largest fraction"},
    // -2^128: -infinity.
    {0x7F800000u, 0xFF800000u, "-2^128"},
    // Positive numbers.
    {0x00000000u, 0x3F800000u, "1.0"},
    {0x01000000u, 0x40000000u, "2.0"},
    {0xFF000000u, 0x3F000000u, "0.5"},
    {0x06480000u, 0x42C80000u, "100.0"},
    {0x7F7FFFFFu, 0x7F7FFFFFu, "largest C30 = largest IEEE"},
    {0x82000000u, 0x00800000u, "2^-126, smallest normal IEEE"},
    {0x82123456u, 0x00923456u, "fraction kept at e=-126"},
    // Negative, zero fraction: -2 * 2^e = -1.0 * 2^(e+1).
    {0xFF800000u, 0xBF800000u, "-1.0"},
    {0x00800000u, 0xC0000000u, "-2.0"},
    {0x82800000u, 0x81000000u, "-2^-125"},
    {0x7E800000u, 0xFF000000u, "-2^127"},
    // Negative, non-zero fraction: magnitude fraction 2^23 - f.
    {0x00C00000u, 0xBFC00000u, "-1.5"},
    {0x00FFFFFFu, 0xBF800001u, "-(1 + 2^-23)"},
    {0x7FFFFFFFu, 0xFF000001u, "most negative finite short of -2^128"},
    {0x82800001u, 0x80FFFFFFu, "-(2 - 2^-23) * 2^-126"},
};

// Each row is checked through the bit routine, the oracle, the in-place routine and the
// float-returning export. The oracle line guards the table itself.
TEST(ConvC30ToIEEE, EveryTableRow) {
    for (const auto &c : kC30ToIEEE) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(C30BitsToIEEEBits(c.in), c.out) << std::hex << c.in;
        EXPECT_EQ(ExpectedIEEEBits(c.in), c.out) << "oracle disagrees with the table";
        uint32_t word = c.in;
        ferrox::C30toIEEE(word);
        EXPECT_EQ(word, c.out);
        // Bits are compared rather than floats, so +0 and -0 would differ.
        EXPECT_EQ(BitsOf(ferrox::ConvertC30toIEEE(c.in)), c.out);
    }
}

// Every exponent, both signs, a spread of fractions, against the value
// computed from the format's definition.
TEST(ConvC30ToIEEE, EveryExponentMatchesDefinition) {
    // The fractions cover zero, the lowest bits, both sides of the midpoint 0x400000, and the top.
    const uint32_t fractions[] = {0u,        1u,        2u,        0x3FFFFFu, 0x400000u,
                                  0x400001u, 0x123456u, 0x7FFFFEu, 0x7FFFFFu};
    for (uint32_t e = 0; e < 256; ++e) {
        for (uint32_t s = 0; s < 2; ++s) {
            for (uint32_t f : fractions) {
                // The word is built as exponent byte, sign at bit 23 and fraction in the low 23
                // bits.
                const uint32_t w = (e << 24) | (s << 23) | f;
                ASSERT_EQ(C30BitsToIEEEBits(w), ExpectedIEEEBits(w)) << std::hex << w;
            }
        }
    }
}

TEST(ConvC30ToIEEE, RandomWordsMatchDefinition) {
    // A fixed seed keeps the 2^20 random words the same on every run; ASSERT stops at the first
    // mismatch.
    std::mt19937 rng(20240611);
    for (int i = 0; i < (1 << 20); ++i) {
        const uint32_t w = rng();
        ASSERT_EQ(C30BitsToIEEEBits(w), ExpectedIEEEBits(w)) << std::hex << w;
    }
}

// ---------------------------------------------------------------------------
// IEEE -> C30: every row of the conversion table.

const WordCase kIEEEToC30[] = {
    // Exponent field 0: zeros and subnormals become the C30 zero.
    {0x00000000u, 0x80000000u, "+0"},
    {0x80000000u, 0x80000000u, "-0"},
    {0x00000001u, 0x80000000u, "smallest subnormal"},
    {0x807FFFFFu, 0x80000000u, "largest negative subnormal"},
    // Exponent field 255, negative: most negative C30 number.
    {0xFF800000u, 0x7F800000u, "-infinity"},
    {0xFFC00000u, 0x7F800000u, "negative quiet NaN"},
    {0xFF800001u, 0x7F800000u, "negative signalling NaN"},
    // Exponent field 255, positive: largest C30 number.
    {0x7F800000u, 0x7F7FFFFFu, "+infinity"},
    {0x7FC00000u, 0x7F7FFFFFu, "positive quiet NaN"},
    {0x7F800001u, 0x7F7FFFFFu, "positive signalling NaN"},
    // Positive numbers.
    {0x3F800000u, 0x00000000u, "1.0"},
    {0x40000000u, 0x01000000u, "2.0"},
    {0x3F000000u, 0xFF000000u, "0.5"},
    {0x42C80000u, 0x06480000u, "100.0"},
    {0x00800000u, 0x82000000u, "smallest normal"},
    {0x7F7FFFFFu, 0x7F7FFFFFu, "largest finite"},
    // Negative powers of two: exponent one less, zero fraction.
    {0xBF800000u, 0xFF800000u, "-1.0"},
    {0xC0000000u, 0x00800000u, "-2.0"},
    {0xFF000000u, 0x7E800000u, "-2^127"},
    {0x80800000u, 0x81800000u, "-2^-126 (C30 exponent -127)"},
    // Other negative numbers.
    {0xBFC00000u, 0x00C00000u, "-1.5"},
    {0xBF800001u, 0x00FFFFFFu, "-(1 + 2^-23)"},
    {0x80800001u, 0x82FFFFFFu, "just below -2^-126"},
    {0xFF7FFFFFu, 0x7F800001u, "most negative finite"},
};

// Each row is also fed in as a float, via memcpy, so NaN bit patterns reach the conversion
// unchanged.
TEST(ConvIEEEToC30, EveryTableRow) {
    for (const auto &c : kIEEEToC30) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(IEEEBitsToC30Bits(c.in), c.out) << std::hex << c.in;
        uint32_t word = c.in;
        ferrox::IEEEtoC30(word);
        EXPECT_EQ(word, c.out);
        float f;
        std::memcpy(&f, &c.in, sizeof f);
        EXPECT_EQ(ferrox::ConvertIEEEtoC30(f), c.out);
    }
}

// Every finite normal single keeps its value in C30 (the C30 encoding of a
// non-zero value is unique, so equal values mean the right word).
TEST(ConvIEEEToC30, EveryExponentKeepsValue) {
    // Exponent fields 1 to 254 are the finite normals. Fields 0 and 255 are covered only by the
    // table.
    const uint32_t mantissas[] = {0u, 1u, 0x400000u, 0x123456u, 0x7FFFFFu};
    for (uint32_t ex = 1; ex < 255; ++ex) {
        for (uint32_t s = 0; s < 2; ++s) {
            for (uint32_t m : mantissas) {
                const uint32_t bits = (s << 31) | (ex << 23) | m;
                const uint32_t c30 = IEEEBitsToC30Bits(bits);
                // A top byte of 0x80 is the C30 zero, which no normal single may become.
                ASSERT_NE(c30 >> 24, 0x80u) << std::hex << bits << " became zero";
                // Both sides are exact doubles, so equality checks the value with no tolerance.
                ASSERT_EQ(C30Value(c30), static_cast<double>(std::bit_cast<float>(bits)))
                    << std::hex << bits << " -> " << c30;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Worked values and round trips.

struct WorkedValue {
    float value;
    uint32_t ieee;
    uint32_t c30;
};

// Each row gives one value, its IEEE bits and its C30 bits.
const WorkedValue kWorked[] = {
    {1.0f, 0x3F800000u, 0x00000000u},   {-1.0f, 0xBF800000u, 0xFF800000u},
    {2.0f, 0x40000000u, 0x01000000u},   {0.5f, 0x3F000000u, 0xFF000000u},
    {-1.5f, 0xBFC00000u, 0x00C00000u},  {-2.0f, 0xC0000000u, 0x00800000u},
    {100.0f, 0x42C80000u, 0x06480000u}, {0.0f, 0x00000000u, 0x80000000u},
};

// It also checks the format-dispatching pair in both directions, with the TI and the IEEE
// selectors.
TEST(ConvRoundTrip, WorkedValues) {
    for (const auto &c : kWorked) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(std::bit_cast<uint32_t>(c.value), c.ieee);
        EXPECT_EQ(ferrox::ConvertIEEEtoC30(c.value), c.c30);
        EXPECT_EQ(ferrox::ConvertC30toIEEE(c.c30), c.value);
        EXPECT_EQ(ferrox::ConvertC30toIEEE(ferrox::ConvertIEEEtoC30(c.value)), c.value);
        EXPECT_EQ(ferrox::ConvertIEEEtoUInt32(c.value, KOVA_FLOAT_TYPE_TI), c.c30);
        EXPECT_EQ(ferrox::ConvertIEEEtoUInt32(c.value, KOVA_FLOAT_TYPE_IEEE), c.ieee);
        EXPECT_EQ(ferrox::ConvertUInt32toIEEE(c.c30, KOVA_FLOAT_TYPE_TI), c.value);
        EXPECT_EQ(ferrox::ConvertUInt32toIEEE(c.ieee, KOVA_FLOAT_TYPE_IEEE), c.value);
    }
}

// C30 -> IEEE -> C30 is the identity for every word except those the tables
// flush to zero (exponents -128 and -127, which all come back as 0x80000000).
TEST(ConvRoundTrip, C30ThroughIEEEIsIdentityOutsideFlushedExponents) {
    const uint32_t fractions[] = {0u, 1u, 0x400000u, 0x555555u, 0x7FFFFFu};
    for (uint32_t e = 0; e < 256; ++e) {
        for (uint32_t s = 0; s < 2; ++s) {
            for (uint32_t f : fractions) {
                const uint32_t w = (e << 24) | (s << 23) | f;
                const uint32_t back = IEEEBitsToC30Bits(C30BitsToIEEEBits(w));
                // 0x80 and 0x81 are exponents -128 and -127, the two that C30BitsToIEEEBits
                // flushes to zero.
                if (e == 0x80u || e == 0x81u) {
                    ASSERT_EQ(back, 0x80000000u) << std::hex << w;
                } else {
                    ASSERT_EQ(back, w) << std::hex << w;
                }
            }
        }
    }
}

// IEEE -> C30 -> IEEE is the identity for finite normal singles, except
// -2^-126, which lands on C30 exponent -127 and comes back as +0.
TEST(ConvRoundTrip, IEEEThroughC30IsIdentityForNormals) {
    const uint32_t mantissas[] = {0u, 1u, 0x400000u, 0x2AAAAAu, 0x7FFFFFu};
    for (uint32_t ex = 1; ex < 255; ++ex) {
        for (uint32_t s = 0; s < 2; ++s) {
            for (uint32_t m : mantissas) {
                const uint32_t bits = (s << 31) | (ex << 23) | m;
                const uint32_t back = C30BitsToIEEEBits(IEEEBitsToC30Bits(bits));
                // 0x80800000 is -2^-126. Its C30 form has exponent -127, which flushes on the way
                // back.
                if (bits == 0x80800000u) {
                    ASSERT_EQ(back, 0u);
                } else {
                    ASSERT_EQ(back, bits) << std::hex << bits;
                }
            }
        }
    }
}

// +infinity saturates to the largest C30 number, which reads back as FLT_MAX rather than infinity.
// -infinity becomes -2^128, which reads back as -infinity.
TEST(ConvRoundTrip, InfinitiesSaturateAndNegativeInfinityComesBack) {
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(ferrox::ConvertIEEEtoC30(inf), 0x7F7FFFFFu);
    EXPECT_EQ(ferrox::ConvertC30toIEEE(0x7F7FFFFFu), std::numeric_limits<float>::max());
    EXPECT_EQ(ferrox::ConvertIEEEtoC30(-inf), 0x7F800000u);
    EXPECT_EQ(ferrox::ConvertC30toIEEE(0x7F800000u), -inf);
    // Negative zero loses its sign: C30 has one zero.
    EXPECT_EQ(BitsOf(ferrox::ConvertC30toIEEE(ferrox::ConvertIEEEtoC30(-0.0f))), 0u);
}

// ---------------------------------------------------------------------------
// Buffer decoder.

TEST(ConvC30Buffer, MatchesWordByWordForEveryLength) {
    std::mt19937 rng(7);
    // Zero, lengths on both sides of 16 and 32, and large lengths exercise many tail lengths of
    // the buffer routine.
    const std::size_t lengths[] = {0, 1, 15, 16, 17, 31, 33, 1000, 1003};
    constexpr uint32_t kGuard = 0xDEADBEEFu;
    for (std::size_t n : lengths) {
        SCOPED_TRACE(n);
        std::vector<uint32_t> src(n);
        for (auto &w : src) w = rng();
        // Output one float off alignment, between guard words.
        std::vector<uint32_t> out(n + 3, kGuard);
        float *dst = reinterpret_cast<float *>(out.data() + 1);
        ferrox::ConvertC30BufferToIEEE(src.data(), dst, n);
        EXPECT_EQ(out[0], kGuard);
        // out[n + 1] lies directly after the last output word.
        EXPECT_EQ(out[n + 1], kGuard) << "wrote past the end";
        for (std::size_t i = 0; i < n; ++i) {
            ASSERT_EQ(out[i + 1], ExpectedIEEEBits(src[i])) << "word " << i;
        }
    }
}

// Source and destination are the same memory, so each word must be read before its slot is
// overwritten.
TEST(ConvC30Buffer, DecodesInPlace) {
    std::mt19937 rng(11);
    for (std::size_t n : {std::size_t{5}, std::size_t{16}, std::size_t{1000}}) {
        SCOPED_TRACE(n);
        std::vector<uint32_t> words(n);
        for (auto &w : words) w = rng();
        const std::vector<uint32_t> original = words;
        ferrox::ConvertC30BufferToIEEE(words.data(), reinterpret_cast<float *>(words.data()), n);
        for (std::size_t i = 0; i < n; ++i) {
            ASSERT_EQ(words[i], ExpectedIEEEBits(original[i])) << "word " << i;
        }
    }
}

// ---------------------------------------------------------------------------
// Formats chosen by value and by channel board type.

TEST(ConvFormats, FloatFormatOtherThanIEEEReadsC30) {
    const uint32_t word = 0x3F800000u;  // IEEE 1.0; as C30: e = 63, s = 1, f = 0 -> -2^64
    const float minus2p64 = -std::ldexp(1.0f, 64);
    struct {
        uint32_t format;
        float expected;
    } cases[] = {{0, minus2p64}, {1, 1.0f}, {2, minus2p64}, {0xFFFFFFFFu, minus2p64}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.format);
        EXPECT_EQ(ferrox::ConvertUInt32toIEEE(word, c.format), c.expected);
        // Encoding 1.0 gives its IEEE bits under format 1 and 0 under every other format, since
        // 1.0 in C30 is the word 0.
        EXPECT_EQ(ferrox::ConvertIEEEtoUInt32(1.0f, c.format), c.format == 1 ? word : 0u);
    }
}

// Only PREMIUM_P selects IEEE floats and little-endian 64-bit words. Unknown and out-of-range
// channel types fall back to TI with the high word first.
TEST(ConvFormats, ChannelTypeDecidesFloatFormatAndWordOrder) {
    struct {
        uint32_t channelType;
        uint32_t floatFormat;
        uint32_t int64Format;
    } cases[] = {
        {BOARD_TYPE_CHANNEL_UNKNOWN, KOVA_FLOAT_TYPE_TI, ferrox::KOVA_INT64_TYPE_HI_LO},
        {BOARD_TYPE_CHANNEL_ESSENTIAL, KOVA_FLOAT_TYPE_TI, ferrox::KOVA_INT64_TYPE_HI_LO},
        {BOARD_TYPE_CHANNEL_PREMIUM, KOVA_FLOAT_TYPE_TI, ferrox::KOVA_INT64_TYPE_HI_LO},
        {BOARD_TYPE_CHANNEL_PREMIUM_P, KOVA_FLOAT_TYPE_IEEE, ferrox::KOVA_INT64_TYPE_INT64_LE},
        {4, KOVA_FLOAT_TYPE_TI, ferrox::KOVA_INT64_TYPE_HI_LO},
        {0xFFFFFFFFu, KOVA_FLOAT_TYPE_TI, ferrox::KOVA_INT64_TYPE_HI_LO},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.channelType);
        EXPECT_EQ(ferrox::GetFloatFormatFromChannelType(c.channelType), c.floatFormat);
        EXPECT_EQ(ferrox::GetInt64FormatFromChannelType(c.channelType), c.int64Format);
    }
}

// ---------------------------------------------------------------------------
// Numeric conversion exports.

TEST(ConvExports, NumericIntoSingleReadsC30) {
    // This export always reads C30; the last case is the IEEE 1.0 bit pattern, read as C30.
    struct {
        uint32_t word;
        float expected;
    } cases[] = {{0x80000000u, 0.0f},
                 {0x00000000u, 1.0f},
                 {0x00C00000u, -1.5f},
                 {0x06480000u, 100.0f},
                 {0x3F800000u, -std::ldexp(1.0f, 64)}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.word);
        float f = 123.0f;
        EXPECT_EQ(OV_ConvertNumericIntoSingle(c.word, &f), ERR_NOERROR);
        EXPECT_EQ(f, c.expected);
    }
    // A null output pointer returns ERR_GEN_FUNCTIONFAILED.
    EXPECT_EQ(OV_ConvertNumericIntoSingle(0, nullptr), ERR_GEN_FUNCTIONFAILED);
}

// Bits are compared, so signed zeros and NaNs are checked too. The IEEE format copies the word bit
// for bit, while the C30 zero gives +0.
TEST(ConvExports, NumericIntoFloatFollowsFormat) {
    struct {
        uint32_t word;
        uint32_t format;
        uint32_t expectedBits;
    } cases[] = {
        {0x3F800000u, 1, 0x3F800000u},                                 // IEEE 1.0
        {0x3F800000u, 0, 0xDF800000u},                                 // C30 -2^64
        {0x3F800000u, 2, 0xDF800000u},                                 // any other format reads C30
        {0x80000000u, 0, 0x00000000u}, {0x80000000u, 1, 0x80000000u},  // IEEE -0 stays -0
        {0x7F800001u, 1, 0x7F800001u},  // a signalling NaN passes bit for bit
        {0xFFC12345u, 1, 0xFFC12345u},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.word << " format " << c.format);
        float f = 123.0f;
        EXPECT_EQ(OV_ConvertNumericIntoFloat(c.word, &f, c.format), ERR_NOERROR);
        EXPECT_EQ(BitsOf(f), c.expectedBits);
    }
    EXPECT_EQ(OV_ConvertNumericIntoFloat(0, nullptr, 1), ERR_GEN_FUNCTIONFAILED);
}

// Channel type 3 reads the word as IEEE; every other type tried reads it as C30.
TEST(ConvExports, ChannelNumericIntoSingleFollowsBoardType) {
    struct {
        uint32_t channelType;
        uint32_t expectedBits;
    } cases[] = {
        {3, 0x3F800000u}, {2, 0xDF800000u}, {0, 0xDF800000u}, {1, 0xDF800000u}, {7, 0xDF800000u}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.channelType);
        float f = 123.0f;
        EXPECT_EQ(OV_ConvertChannelNumericIntoSingle(0x3F800000u, &f, c.channelType), ERR_NOERROR);
        EXPECT_EQ(BitsOf(f), c.expectedBits);
    }
    EXPECT_EQ(OV_ConvertChannelNumericIntoSingle(0, nullptr, 3), ERR_GEN_FUNCTIONFAILED);
}

// ---------------------------------------------------------------------------
// Time counters.

struct CounterCase {
    // The two words as stored, the channel type that picks their order, and the expected signed
    // counter.
    std::array<uint32_t, 2> words;
    uint32_t channelType;
    int64_t expected;
};

// For type 0 the first word is high: 1 * 2^32 + 2 = 4294967298. For type 3 the first word is low:
// 2 * 2^32 + 1 = 8589934593. A high word of 0xFFFFFFFF counts as -1, giving -2^32.
const CounterCase kCounters[] = {
    {{1u, 2u}, 0, 4294967298LL},  // high word first
    {{1u, 2u}, 3, 8589934593LL},  // little-endian: low word first
    {{1u, 2u}, 2, 4294967298LL},
    {{0xFFFFFFFFu, 0u}, 0, -4294967296LL},  // high word is signed
    {{0u, 0xFFFFFFFFu}, 3, -4294967296LL},
    {{0u, 0xFFFFFFFFu}, 0, 0xFFFFFFFFLL},  // low word is unsigned
    {{0xFFFFFFFFu, 0u}, 3, 0xFFFFFFFFLL},
    {{0xFFFFFFFFu, 0xFFFFFFFFu}, 0, -1},
    {{0x80000000u, 0u}, 0, std::numeric_limits<int64_t>::min()},
    {{0xFFFFFFFFu, 0x7FFFFFFFu}, 3, std::numeric_limits<int64_t>::max()},
};

// The export must agree with MakeTimeCounter under the channel's format and must leave the input
// words unchanged.
TEST(ConvTimeCounter, BothWordOrders) {
    for (const auto &c : kCounters) {
        SCOPED_TRACE(testing::Message()
                     << std::hex << c.words[0] << "," << c.words[1] << " type " << c.channelType);
        EXPECT_EQ(ferrox::MakeTimeCounter(c.words[0], c.words[1],
                                          ferrox::GetInt64FormatFromChannelType(c.channelType)),
                  c.expected);
        std::array<uint32_t, 2> words = c.words;
        int64_t counter = 12345;
        EXPECT_EQ(OV_ConvertTimeChannelNumericIntoTimebases(words.data(), &counter, c.channelType),
                  ERR_NOERROR);
        EXPECT_EQ(counter, c.expected);
        EXPECT_EQ(words, c.words) << "input words changed";
    }
}

// A null pointer on either side fails, and the output keeps its previous value.
TEST(ConvTimeCounter, NullPointersFailWithoutWriting) {
    uint32_t words[2] = {1u, 2u};
    int64_t counter = 12345;
    EXPECT_EQ(OV_ConvertTimeChannelNumericIntoTimebases(words, nullptr, 0), ERR_GEN_FUNCTIONFAILED);
    EXPECT_EQ(OV_ConvertTimeChannelNumericIntoTimebases(nullptr, &counter, 0),
              ERR_GEN_FUNCTIONFAILED);
    EXPECT_EQ(counter, 12345);

    double seconds = -1.0;
    EXPECT_EQ(OV_ConvertTimeChannelNumericIntoSeconds(words, nullptr, 1.0f, 0),
              ERR_GEN_FUNCTIONFAILED);
    EXPECT_EQ(OV_ConvertTimeChannelNumericIntoSeconds(nullptr, &seconds, 1.0f, 0),
              ERR_GEN_FUNCTIONFAILED);
    EXPECT_EQ(seconds, -1.0);
}

// Seconds are the counter as a double times the time base widened to double. For example, type 0
// with words {1, 2} gives 4294967298 * 0.5 = 2147483649.
TEST(ConvTimeCounter, SecondsAreCounterTimesTimebaseInDouble) {
    struct {
        std::array<uint32_t, 2> words;
        float timebase;
        uint32_t channelType;
        double expected;
    } cases[] = {
        {{1u, 2u}, 0.5f, 0, 2147483649.0},
        {{1u, 2u}, 0.5f, 3, 4294967296.5},
        // A counter beyond single precision keeps every bit.
        {{1u, 2u}, 1.0f, 0, 4294967298.0},
        // The time base is widened, not the product narrowed: 3 * 0.1f in
        // double is exactly 3 * 13421773 * 2^-27.
        {{0u, 3u}, 0.1f, 0, 40265319.0 / 134217728.0},
        // The counter is rounded to a double before the product: 2^53 + 1
        // becomes 2^53, and 3 * 2^53 is exact (with all 64 bits kept the
        // product would round to 3 * 2^53 + 4).
        {{0x00200000u, 1u}, 3.0f, 0, 27021597764222976.0},
        {{0xFFFFFFFFu, 0xFFFFFFFFu}, 0.25f, 0, -0.25},
        {{0u, 0u}, 1e-6f, 3, 0.0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.expected);
        double seconds = -1.0;
        EXPECT_EQ(OV_ConvertTimeChannelNumericIntoSeconds(c.words.data(), &seconds, c.timebase,
                                                          c.channelType),
                  ERR_NOERROR);
        EXPECT_EQ(seconds, c.expected);
    }
}

// ---------------------------------------------------------------------------
// Parameter-record builders.

// A record filled with a pattern, to see what the builders write.
TEccParam DirtyRecord() {
    // The 0xAA fill makes any byte a builder leaves unwritten stand out.
    TEccParam p;
    std::memset(&p, 0xAA, sizeof p);
    return p;
}

// Every byte, padding included, must be zero.
bool AllZero(const TEccParam &p) {
    const auto *b = reinterpret_cast<const unsigned char *>(&p);
    for (std::size_t i = 0; i < sizeof p; ++i) {
        if (b[i] != 0) return false;
    }
    return true;
}

// The three builders behind one signature, for label checks that hold for all.
using Builder = Integer (*)(const char *lbl, Integer index, PEccParam p);
// Captureless lambdas fix a value for each builder and convert to one function-pointer type, so a
// single loop can run all three builders.
const struct {
    const char *name;
    Builder build;
} kBuilders[] = {
    {"Bool",
     [](const char *l, Integer i, PEccParam p) { return OV_DefineBoolParameter(l, 1, i, p); }},
    {"Sgl",
     [](const char *l, Integer i, PEccParam p) { return OV_DefineSglParameter(l, 2.5f, i, p); }},
    {"Int",
     [](const char *l, Integer i, PEccParam p) { return OV_DefineIntParameter(l, 7, i, p); }},
};

// Labels of 1 to 64 bytes are copied into ParamStr and the rest is padded with zeros. A 64-byte
// label fills it with no terminator. Empty, null and 65-byte labels are refused, and the record is
// zeroed.
TEST(ConvDefineParam, LabelLengths) {
    const std::string l64(64, 'L');
    const std::string l65(65, 'L');
    struct {
        const char *label;
        bool ok;
        const char *what;
    } cases[] = {
        {"Ewe", true, "short label"},
        {"x", true, "one byte"},
        {"\xE9lan", true, "ANSI byte above 0x7F"},
        {l64.c_str(), true, "64 bytes fill ParamStr"},
        {l65.c_str(), false, "65 bytes"},
        {"", false, "empty"},
        {nullptr, false, "null"},
    };
    for (const auto &b : kBuilders) {
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << b.name << ": " << c.what);
            TEccParam p = DirtyRecord();
            const Integer rc = b.build(c.label, 3, &p);
            if (!c.ok) {
                EXPECT_EQ(rc, ERR_GEN_FUNCTIONFAILED);
                EXPECT_TRUE(AllZero(p)) << "a refused record must be all zero";
                continue;
            }
            EXPECT_EQ(rc, ERR_NOERROR);
            // strlen is reached only for accepted cases, whose labels are never null.
            const std::size_t len = std::strlen(c.label);
            EXPECT_EQ(std::memcmp(p.ParamStr, c.label, len), 0);
            for (std::size_t i = len; i < sizeof p.ParamStr; ++i) {
                ASSERT_EQ(p.ParamStr[i], 0) << "padding at " << i;
            }
            // A label of exactly 64 bytes leaves no NUL anywhere in ParamStr.
            if (len == sizeof p.ParamStr) {
                EXPECT_EQ(std::memchr(p.ParamStr, 0, sizeof p.ParamStr), nullptr);
            }
            EXPECT_EQ(p.ParamIndex, 3);
        }
    }
}

TEST(ConvDefineParam, NullRecordFails) {
    for (const auto &b : kBuilders) {
        SCOPED_TRACE(b.name);
        EXPECT_EQ(b.build("Ewe", 0, nullptr), ERR_GEN_FUNCTIONFAILED);
    }
}

// Bool stores the byte as given, so 2 stays 2. Single stores the raw IEEE bits, NaN payload
// included. Int stores the two's-complement bits, and the index is kept at its extreme values.
TEST(ConvDefineParam, TypeValueAndIndex) {
    using Call = Integer (*)(PEccParam p);
    constexpr Integer kMin = std::numeric_limits<Integer>::min();
    constexpr Integer kMax = std::numeric_limits<Integer>::max();
    const struct {
        const char *what;
        Call call;
        Integer type;
        Cardinal val;
        Integer index;
    } cases[] = {
        {"bool true", [](PEccParam p) { return OV_DefineBoolParameter("b", 1, 0, p); },
         PARAM_BOOLEAN, 1u, 0},
        {"bool false", [](PEccParam p) { return OV_DefineBoolParameter("b", 0, 1, p); },
         PARAM_BOOLEAN, 0u, 1},
        {"bool byte 2 kept", [](PEccParam p) { return OV_DefineBoolParameter("b", 2, 2, p); },
         PARAM_BOOLEAN, 2u, 2},
        {"single 1.5", [](PEccParam p) { return OV_DefineSglParameter("s", 1.5f, 0, p); },
         PARAM_SINGLE, 0x3FC00000u, 0},
        {"single -0", [](PEccParam p) { return OV_DefineSglParameter("s", -0.0f, 4, p); },
         PARAM_SINGLE, 0x80000000u, 4},
        {"single -inf",
         [](PEccParam p) {
             return OV_DefineSglParameter("s", -std::numeric_limits<float>::infinity(), 5, p);
         },
         PARAM_SINGLE, 0xFF800000u, 5},
        {"single NaN payload",
         [](PEccParam p) {
             return OV_DefineSglParameter("s", std::bit_cast<float>(0x7FC00123u), 6, p);
         },
         PARAM_SINGLE, 0x7FC00123u, 6},
        {"int -1", [](PEccParam p) { return OV_DefineIntParameter("i", -1, -1, p); }, PARAM_INT32,
         0xFFFFFFFFu, -1},
        {"int min", [](PEccParam p) { return OV_DefineIntParameter("i", kMin, kMax, p); },
         PARAM_INT32, 0x80000000u, kMax},
        {"int 42", [](PEccParam p) { return OV_DefineIntParameter("i", 42, kMin, p); }, PARAM_INT32,
         42u, kMin},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TEccParam p = DirtyRecord();
        EXPECT_EQ(c.call(&p), ERR_NOERROR);
        EXPECT_EQ(p.ParamType, c.type);
        EXPECT_EQ(p.ParamVal, c.val);
        EXPECT_EQ(p.ParamIndex, c.index);
    }
}

// Byte offsets as a host in another language reads them.
TEST(ConvDefineParam, FieldsAtTheirOffsets) {
    // After the 64-byte ParamStr come the type, the value and the index, each four bytes and
    // little-endian: 1.5f appears as 00 00 C0 3F, and index 0x01020304 as 04 03 02 01.
    TEccParam p = DirtyRecord();
    ASSERT_EQ(OV_DefineSglParameter("Ei", 1.5f, 0x01020304, &p), ERR_NOERROR);
    unsigned char raw[sizeof(TEccParam)];
    std::memcpy(raw, &p, sizeof raw);
    const unsigned char expect[12] = {2, 0, 0, 0, 0x00, 0x00, 0xC0, 0x3F, 4, 3, 2, 1};
    EXPECT_EQ(std::memcmp(raw + 64, expect, sizeof expect), 0);
    EXPECT_EQ(raw[0], 'E');
    EXPECT_EQ(raw[1], 'i');
    EXPECT_EQ(raw[2], 0);
}

}  // namespace
