// Parameter-record builders and numeric conversion exports, and the buffer
// decoder of C30 data words. No state: every function may be called from any
// thread at any time, without a connection.
#include "IEEEconv.h"

#include <cstring>

#include "FerroxDef.h"

namespace ferrox {

namespace {

// The buffer decoder works on 16 words at a time as one GCC vector (one
// AVX-512 register, two AVX2 or four SSE2 registers, plain words where the
// target has none), with the same arithmetic as C30BitsToIEEEBits.
constexpr std::size_t kBlockWords = 16;
using WordBlock = uint32_t __attribute__((vector_size(kBlockWords * sizeof(uint32_t))));
using SignedWordBlock = int32_t __attribute__((vector_size(kBlockWords * sizeof(uint32_t))));

void StoreBits(float *dst, uint32_t bits) noexcept { std::memcpy(dst, &bits, sizeof bits); }

// The counter as the nearest double. Where the FPU computes with more
// precision than a double (x87 on i386), the value has to go through memory
// to be rounded; otherwise all 64 bits would reach the multiplication.
double ToDouble(int64_t counter) noexcept {
#if defined(__FLT_EVAL_METHOD__) && __FLT_EVAL_METHOD__ != 0
    volatile double rounded = static_cast<double>(counter);
    return rounded;
#else
    return static_cast<double>(counter);
#endif
}

// Longest label that fits in TEccParam.ParamStr (no terminator needed).
constexpr std::size_t kMaxLabel = sizeof(TEccParam::ParamStr);

// Fills *pParam: all zero first, then the label, type, value and index.
// A null record, or a null, empty or too long label, fails with the record
// (when there is one) left all zero.
Integer DefineParameter(const char *lbl, Integer paramType, Cardinal paramVal, Integer index,
                        PEccParam pParam) noexcept {
    if (pParam == nullptr) return ERR_GEN_FUNCTIONFAILED;
    std::memset(pParam, 0, sizeof(TEccParam));
    if (lbl == nullptr) return ERR_GEN_FUNCTIONFAILED;
    // Never read past the terminator nor further than one byte over the limit.
    std::size_t len = 0;
    while (len <= kMaxLabel && lbl[len] != '\0') ++len;
    if (len == 0 || len > kMaxLabel) return ERR_GEN_FUNCTIONFAILED;
    std::memcpy(pParam->ParamStr, lbl, len);
    pParam->ParamType = paramType;
    pParam->ParamVal = paramVal;
    pParam->ParamIndex = index;
    return ERR_NOERROR;
}

}  // namespace

// One copy per instruction set, chosen once when the library is loaded.
#if defined(__x86_64__)
#define FERROX_DECODER_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#elif defined(__i386__)
#define FERROX_DECODER_CLONES __attribute__((target_clones("avx512f", "avx2", "sse2", "default")))
#else
#define FERROX_DECODER_CLONES
#endif

FERROX_DECODER_CLONES
void ConvertC30BufferToIEEE(const uint32_t *src, float *dst, std::size_t n) noexcept {
    std::size_t i = 0;
    for (; i + kBlockWords <= n; i += kBlockWords) {
        // The whole block is read before any of it is written: in place is safe.
        WordBlock w;
        std::memcpy(&w, src + i, sizeof w);
        const WordBlock x = w << 8;
        const SignedWordBlock y = reinterpret_cast<SignedWordBlock>(x) >> 8;
        const WordBlock magnitude = reinterpret_cast<WordBlock>(y < 0 ? -y : y);
        const WordBlock exponent = ((w >> 1) + 0x3F800000u) & 0x7F800000u;
        const WordBlock bits = (exponent + magnitude) | (x & 0x80000000u);
        const WordBlock zero = {};
        const WordBlock out = (w >> 25) == 0x40u ? zero : bits;  // flushed to +0
        std::memcpy(dst + i, &out, sizeof out);
    }
    for (; i < n; ++i) StoreBits(dst + i, C30BitsToIEEEBits(src[i]));
}

}  // namespace ferrox

using namespace ferrox;

extern "C" {

FERROX_API Integer OV_DefineBoolParameter(const char *lbl, Boolean value, Integer index,
                                          PEccParam pParam) {
    try {
        // The byte as the host gave it: a Boolean of another language may
        // hold any non-zero value for true.
        return DefineParameter(lbl, PARAM_BOOLEAN, value, index, pParam);
    } catch (...) {
        return ERR_GEN_FUNCTIONFAILED;
    }
}

FERROX_API Integer OV_DefineSglParameter(const char *lbl, Single value, Integer index,
                                         PEccParam pParam) {
    try {
        // Always the IEEE pattern; the technique loader converts it to the
        // channel's format when it sends the value.
        return DefineParameter(lbl, PARAM_SINGLE, std::bit_cast<Cardinal>(value), index, pParam);
    } catch (...) {
        return ERR_GEN_FUNCTIONFAILED;
    }
}

FERROX_API Integer OV_DefineIntParameter(const char *lbl, Integer value, Integer index,
                                         PEccParam pParam) {
    try {
        return DefineParameter(lbl, PARAM_INT32, static_cast<Cardinal>(value), index, pParam);
    } catch (...) {
        return ERR_GEN_FUNCTIONFAILED;
    }
}

FERROX_API Integer OV_ConvertNumericIntoSingle(Cardinal num, psingle psgl) {
    try {
        if (psgl == nullptr) return ERR_GEN_FUNCTIONFAILED;
        StoreBits(psgl, ConvertUInt32toIEEEBits(num, kFloatFormatTI));
        return ERR_NOERROR;
    } catch (...) {
        return ERR_GEN_FUNCTIONFAILED;
    }
}

FERROX_API Integer OV_ConvertNumericIntoFloat(Cardinal num, psingle psgl, Cardinal FloatFormat) {
    try {
        if (psgl == nullptr) return ERR_GEN_FUNCTIONFAILED;
        StoreBits(psgl, ConvertUInt32toIEEEBits(num, FloatFormat));
        return ERR_NOERROR;
    } catch (...) {
        return ERR_GEN_FUNCTIONFAILED;
    }
}

FERROX_API Integer OV_ConvertChannelNumericIntoSingle(Cardinal num, psingle pRetFloat,
                                                      Cardinal ChannelType) {
    try {
        if (pRetFloat == nullptr) return ERR_GEN_FUNCTIONFAILED;
        StoreBits(pRetFloat,
                  ConvertUInt32toIEEEBits(num, GetFloatFormatFromChannelType(ChannelType)));
        return ERR_NOERROR;
    } catch (...) {
        return ERR_GEN_FUNCTIONFAILED;
    }
}

FERROX_API Integer OV_ConvertTimeChannelNumericIntoTimebases(puint32 pnum, int64_t *pRetTimebases,
                                                             Cardinal ChannelType) {
    try {
        if (pRetTimebases == nullptr || pnum == nullptr) return ERR_GEN_FUNCTIONFAILED;
        *pRetTimebases =
            MakeTimeCounter(pnum[0], pnum[1], GetInt64FormatFromChannelType(ChannelType));
        return ERR_NOERROR;
    } catch (...) {
        return ERR_GEN_FUNCTIONFAILED;
    }
}

FERROX_API Integer OV_ConvertTimeChannelNumericIntoSeconds(puint32 pnum, pdouble pRetTime,
                                                           Single Timebase, Cardinal ChannelType) {
    try {
        if (pnum == nullptr || pRetTime == nullptr) return ERR_GEN_FUNCTIONFAILED;
        const int64_t counter =
            MakeTimeCounter(pnum[0], pnum[1], GetInt64FormatFromChannelType(ChannelType));
        *pRetTime = ToDouble(counter) * static_cast<double>(Timebase);
        return ERR_NOERROR;
    } catch (...) {
        return ERR_GEN_FUNCTIONFAILED;
    }
}

}  // extern "C"
