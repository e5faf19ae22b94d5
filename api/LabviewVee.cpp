// LabVIEW and VEE variants: they convert the host's native forms into the
// plain records and call the plain export, which does the look-up, the lock
// and the work. Nothing of the host's memory is kept after a call.
#include "LabviewVee.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace ferrox;

namespace {

// Thrown when a count or field is not a number or a required string pointer is null; the parsers
// below throw it and GetParamsFromPPChar turns it into ERR_GEN_FUNCTIONFAILED.
struct TBadNumber {};
// Thrown inside ParamsFromLabview for a null string handle; its catch-all turns it into
// ERR_GEN_FUNCTIONFAILED rather than ERR_GEN_INVALIDPARAMETERS.
struct TBadHostData {};

// Caps every strnlen over a VEE string, so an unterminated string is read for at most 255 bytes
// and anything after that is ignored.
constexpr size_t kMaxVeeStringBytes = 255;
// Longest label copied into ParamStr; both converters reject a longer label with
// ERR_GEN_INVALIDPARAMETERS before copying it.
constexpr size_t kMaxLabelBytes = 64;
// Records reserved at once for a VEE parameter list; a longer list grows.
constexpr size_t kReserveParams = 256;

// Splits one VEE parameter string into its fields: blanks, CR and LF before
// a field are skipped, CR, LF and ';' end a field, a quoted part keeps its
// quotes and may hold ';', empty fields are dropped.
std::vector<std::string> SplitVeeFields(const char *s) {
    const size_t len = strnlen(s, kMaxVeeStringBytes);
    std::vector<std::string> fields;
    size_t i = 0;
    while (i < len) {
        while (i < len && (s[i] == ' ' || s[i] == '\r' || s[i] == '\n')) ++i;
        std::string field;
        // Example: `a;"x;y";;1` followed by CR and LF yields three fields: `a`, `"x;y"` and `1`.
        // The `;;` produces an empty field, which is dropped. The final LF is skipped as a leading
        // blank of a field that stays empty.
        while (i < len && s[i] != static_cast<char>(SEPARATOR) && s[i] != '\r' && s[i] != '\n') {
            // A quote with no closing partner takes the rest of the string into the field. The
            // closing quote is appended only when it is found.
            if (s[i] == '"' || s[i] == '\'') {
                const char quote = s[i];
                field += s[i++];
                while (i < len && s[i] != quote) field += s[i++];
                if (i < len) field += s[i++];
            } else {
                field += s[i++];
            }
        }
        if (!field.empty()) fields.push_back(field);
        // Leading blanks are skipped but trailing blanks stay in the field, which is why the
        // number parsers call TrimRight first.
        if (i < len) ++i;  // the separator or line end
    }
    return fields;
}

std::string TrimRight(std::string t) {
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
    return t;
}

// Integer in decimal with an optional sign, or hexadecimal after $ or 0x;
// hexadecimal may give the full 32 bits.
int32_t ParseInteger(const std::string &field) {
    std::string t = TrimRight(field);
    bool negative = false;
    size_t i = 0;
    // The sign must come before the prefix: "-$10" parses to -16, while "$-10" is rejected at the
    // digit loop.
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    int base = 10;
    if (i < t.size() && t[i] == '$') {
        base = 16;
        ++i;
    } else if (i + 1 < t.size() && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    // An empty field, a bare sign, or a bare prefix such as "$" or "0x" has no digits and is
    // rejected.
    if (i >= t.size()) throw TBadNumber{};
    uint64_t v = 0;
    for (; i < t.size(); ++i) {
        const char c = t[i];
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            throw TBadNumber{};
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
        // Checking after each digit keeps v at most 0xFFFFFFFF, so the next v*16+15 cannot
        // overflow 64 bits.
        if (v > 0xFFFFFFFFull) throw TBadNumber{};
    }
    if (base == 10) {
        // Decimal allows -2147483648 through 2147483647. "-2147483648" gives v = 0x80000000 and
        // passes; "2147483648" fails.
        if (negative ? v > 0x80000000ull : v > 0x7FFFFFFFull) throw TBadNumber{};
        // The negation is done in 64 bits so that -0x80000000 is representable before narrowing.
        return negative ? static_cast<int32_t>(-static_cast<int64_t>(v)) : static_cast<int32_t>(v);
    }
    const uint32_t bits = static_cast<uint32_t>(v);
    // Hexadecimal wraps modulo 2^32: "$FFFFFFFF" and "-$1" both give -1, and "$80000000" gives
    // INT32_MIN.
    return static_cast<int32_t>(negative ? 0u - bits : bits);
}

// Decimal number written with the decimal separator of the process's
// current locale; the whole field must be a number.
float ParseSingle(const std::string &field) {
    const std::string t = TrimRight(field);
    if (t.empty()) throw TBadNumber{};
    errno = 0;
    char *end = nullptr;
    // strtof skips leading blanks and accepts exponent forms such as "1e-4". The trim above lets
    // "1.5 " pass, while "1.5x" leaves end at 'x' and is rejected.
    const float v = std::strtof(t.c_str(), &end);
    if (end == t.c_str() || *end != '\0') throw TBadNumber{};
    return v;
}

// LabVIEW parameter handle to a list of plain records: 0, -4 or -6.
int32_t ParamsFromLabview(PPEccParams_LV hdl, std::vector<TEccParam> &list) {
    // A null handle, a null array, or a non-positive count is rejected before any memory is taken.
    if (hdl == nullptr || *hdl == nullptr || (*hdl)->dimSize <= 0) return ERR_GEN_INVALIDPARAMETERS;
    try {
        const TEccParams_LV *arr = *hdl;
        // The list is sized at once with value-initialised records. An early return leaves it
        // partly filled, and the callers then discard it.
        list.assign(static_cast<size_t>(arr->dimSize), TEccParam{});
        // The elements lie in the same block directly after dimSize, so the k-th element is
        // reached by indexing from the first.
        const TEccParam_LV *elems = &arr->FirstEccParam_LV;
        for (int32_t k = 0; k < arr->dimSize; ++k) {
            TEccParam_LV e;
            std::memcpy(&e, elems + k, sizeof(e));
            if (e.ppParamStr_LV == nullptr || *e.ppParamStr_LV == nullptr) throw TBadHostData{};
            const TArrayOfChar_LV *str = *e.ppParamStr_LV;
            const int32_t L = str->dimSize;
            // A LabVIEW string is counted and not terminated. Its length must be 1 to 64 bytes,
            // and exactly L bytes are copied below with no terminator added.
            if (L <= 0 || L > static_cast<int32_t>(kMaxLabelBytes))
                return ERR_GEN_INVALIDPARAMETERS;
            // The unsigned cast makes a negative type compare as huge, so only types from 0 to
            // PARAM_SINGLE are accepted.
            if (static_cast<uint32_t>(e.ParamType) > PARAM_SINGLE) return ERR_GEN_INVALIDPARAMETERS;
            TEccParam &p = list[static_cast<size_t>(k)];
            std::memcpy(p.ParamStr, &str->FirstChar, static_cast<size_t>(L));
            p.ParamVal = static_cast<uint32_t>(e.ParamVal);
            p.ParamType = e.ParamType;
            p.ParamIndex = e.ParamIndex;
        }
        return ERR_NOERROR;
    } catch (...) {
        return ERR_GEN_FUNCTIONFAILED;
    }
}

}  // namespace

namespace ferrox {

// appParams[0] holds the count as integer text and appParams[1..n] each hold
// "label;type;value;index". On success, params points into list's storage, so list must outlive
// params and must not be changed while params is in use.
int32_t GetParamsFromPPChar(TEccParams &params, std::vector<TEccParam> &list,
                            char *const *appParams) {
    try {
        // A null array or a null count string is treated like a bad number and yields
        // ERR_GEN_FUNCTIONFAILED.
        if (appParams == nullptr || appParams[0] == nullptr) throw TBadNumber{};
        const int32_t n =
            ParseInteger(std::string(appParams[0], strnlen(appParams[0], kMaxVeeStringBytes)));
        if (n < 1) return ERR_GEN_INVALIDPARAMETERS;
        // The list grows with the strings actually read: a count far beyond
        // the strings given costs no memory before the first missing one.
        list.clear();
        list.reserve(std::min<size_t>(static_cast<size_t>(n), kReserveParams));
        for (int32_t k = 0; k < n; ++k) {
            // A null among the first n strings stops the parse with ERR_GEN_FUNCTIONFAILED.
            // Strings past the n-th are never read.
            const char *s = appParams[k + 1];
            if (s == nullptr) throw TBadNumber{};
            const std::vector<std::string> f = SplitVeeFields(s);
            // Exactly four non-empty fields are required. A quoted label holding ';' counts as one
            // field, and its quotes count toward the 64-byte limit below.
            if (f.size() != 4) return ERR_GEN_INVALIDPARAMETERS;
            if (f[0].size() > kMaxLabelBytes) return ERR_GEN_INVALIDPARAMETERS;
            // emplace_back may reallocate past the reserve and move earlier records. This is why
            // params takes list.data() only after the loop.
            TEccParam &p = list.emplace_back();
            std::memcpy(p.ParamStr, f[0].data(), f[0].size());
            p.ParamType = ParseInteger(f[1]);
            if (p.ParamType == PARAM_SINGLE) {
                const float v = ParseSingle(f[2]);
                // The single is stored as its bit pattern; for example "1.0" puts 0x3F800000 in
                // ParamVal.
                std::memcpy(&p.ParamVal, &v, sizeof(v));
            } else {
                // A negative integer keeps its bits: "-1" stores 0xFFFFFFFF.
                p.ParamVal = static_cast<uint32_t>(ParseInteger(f[2]));
            }
            p.ParamIndex = ParseInteger(f[3]);
        }
        // params is written only after all n records parsed, so on any failure the caller's params
        // is left as it was.
        params.len = n;
        params.pParams = list.data();
        return ERR_NOERROR;
    } catch (const TBadNumber &) {
        return ERR_GEN_FUNCTIONFAILED;
    } catch (...) {
        return ERR_GEN_FUNCTIONFAILED;
    }
}

}  // namespace ferrox

extern "C" {

FERROX_API Integer OV_LoadTechnique_LV(Integer ID, Byte Channel, const char *pfname,
                                       PPEccParams_LV HdlParams, Boolean FirstTechnique,
                                       Boolean LastTechnique, Boolean DisplayParams) {
    try {
        std::vector<TEccParam> list;
        // A conversion error is returned to the host unchanged. The list lives only until this
        // function returns.
        const int32_t r = ParamsFromLabview(HdlParams, list);
        if (r != ERR_NOERROR) return r;
        const TEccParams params{static_cast<Integer>(list.size()), list.data()};
        return OV_LoadTechnique(ID, Channel, pfname, params, FirstTechnique, LastTechnique,
                                DisplayParams);
    } catch (...) {
        return ERR_GEN_FUNCTIONFAILED;
    }
}

FERROX_API Integer OV_UpdateParameters_LV(Integer ID, Byte Channel, Integer TechIndx,
                                          PPEccParams_LV HdlParams, const char *EccFileName) {
    try {
        std::vector<TEccParam> list;
        const int32_t r = ParamsFromLabview(HdlParams, list);
        if (r != ERR_NOERROR) return r;
        const TEccParams params{static_cast<Integer>(list.size()), list.data()};
        return OV_UpdateParameters(ID, Channel, TechIndx, params, EccFileName);
    } catch (...) {
        return ERR_GEN_FUNCTIONFAILED;
    }
}

FERROX_API Integer OV_LoadTechnique_VEE(Integer ID, Byte Channel, const char *pfname,
                                        PPAnsiChar appParams, Boolean FirstTechnique,
                                        Boolean LastTechnique, Boolean DisplayParams) {
    try {
        // Every failure of GetParamsFromPPChar, including a bad number, is reported here as
        // ERR_GEN_INVALIDPARAMETERS.
        if (appParams == nullptr) return ERR_GEN_INVALIDPARAMETERS;
        TEccParams params{};
        std::vector<TEccParam> list;
        if (GetParamsFromPPChar(params, list, appParams) != ERR_NOERROR)
            return ERR_GEN_INVALIDPARAMETERS;
        return OV_LoadTechnique(ID, Channel, pfname, params, FirstTechnique, LastTechnique,
                                DisplayParams);
    } catch (...) {
        return ERR_GEN_FUNCTIONFAILED;
    }
}

FERROX_API Integer OV_UpdateParameters_VEE(Integer ID, Byte Channel, Integer TechIndx,
                                           PPAnsiChar appParams, const char *EccFileName) {
    try {
        if (appParams == nullptr) return ERR_GEN_INVALIDPARAMETERS;
        TEccParams params{};
        std::vector<TEccParam> list;
        if (GetParamsFromPPChar(params, list, appParams) != ERR_NOERROR)
            return ERR_GEN_INVALIDPARAMETERS;
        return OV_UpdateParameters(ID, Channel, TechIndx, params, EccFileName);
    } catch (...) {
        return ERR_GEN_FUNCTIONFAILED;
    }
}

FERROX_API Integer OV_GetData_LV(Integer ID, Byte Channel, PDataBuffer pbuf,
                                 PDataInfos_LV pInfos_LV, PCurrentValues pValues) {
    try {
        if (pInfos_LV == nullptr) return ERR_GEN_INVALIDPARAMETERS;
        TDataInfos infos{};
        const int32_t r = OV_GetData(ID, Channel, pbuf, &infos, pValues);
        // On an error from OV_GetData, *pInfos_LV is left untouched.
        if (r != ERR_NOERROR) return r;
        TDataInfos_LV out{};
        out.IRQskipped = infos.IRQskipped;
        out.NbRaws = infos.NbRaws;
        out.NbCols = infos.NbCols;
        out.TechniqueIndex = infos.TechniqueIndex;
        out.TechniqueID = infos.TechniqueID;
        out.ProcessIndex = infos.ProcessIndex;
        out.loop = infos.loop;
        out.StartTime = infos.StartTime;
        out.MuxPad = infos.MuxPad;
        // The LabVIEW record is built in a local and copied into host memory in one step once
        // every field is set.
        std::memcpy(pInfos_LV, &out, sizeof(out));
        return ERR_NOERROR;
    } catch (...) {
        return ERR_GEN_FUNCTIONFAILED;
    }
}

FERROX_API Integer OV_GetData_VEE(Integer ID, Byte Channel, PDataBuffer pbuf, TArrayDouble pInfos,
                                  TArrayDouble pValues) {
    try {
        // The host arrays must hold at least 8 and 19 doubles (64 and 152 bytes); their sizes
        // cannot be checked here.
        if (pInfos == nullptr || pValues == nullptr) return ERR_GEN_INVALIDPARAMETERS;
        TDataInfos infos{};
        TCurrentValues values{};
        const int32_t r = OV_GetData(ID, Channel, pbuf, &infos, &values);
        if (r != ERR_NOERROR) return r;
        // Slot order is fixed for the host: index i here is index i in pInfos. MuxPad has no slot
        // in this array.
        const double di[8] = {double(infos.IRQskipped),  double(infos.NbRaws),
                              double(infos.NbCols),      double(infos.TechniqueIndex),
                              double(infos.TechniqueID), double(infos.ProcessIndex),
                              double(infos.loop),        infos.StartTime};
        // Reordering or inserting entries shifts every later slot the host reads.
        const double dv[19] = {
            double(values.State),     double(values.MemFilled),   double(values.TimeBase),
            double(values.Ewe),       double(values.EweRangeMin), double(values.EweRangeMax),
            double(values.Ece),       double(values.EceRangeMin), double(values.EceRangeMax),
            double(values.Eoverflow), double(values.I),           double(values.IRange),
            double(values.Ioverflow), double(values.ElapsedTime), double(values.Freq),
            double(values.Rcomp),     double(values.Saturation),  double(values.OptErr),
            double(values.OptPos)};
        std::memcpy(pInfos, di, sizeof(di));
        std::memcpy(pValues, dv, sizeof(dv));
        return ERR_NOERROR;
    } catch (...) {
        return ERR_GEN_FUNCTIONFAILED;
    }
}

}  // extern "C"
