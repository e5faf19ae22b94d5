// Parameter-record builders and numeric conversion exports. No state: every function may be called
// from any thread at any time, without a connection.
#include <cstring>

#include "FerroxDef.h"
#include "IEEEconv.h"

namespace ferrox {

namespace {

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
