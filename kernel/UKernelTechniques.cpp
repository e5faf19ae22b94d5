// Technique loading and updating, and data acquisition: the channel
// command layer's operations that read technique files and data answers.
#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "Env.h"
#include "Global.h"
#include "IEEEconv.h"
#include "Settings.h"
#include "UDeviceFamily.h"
#include "UKernelCom.h"
#include "UTechniqueCache.h"
#include "UTechniqueFile.h"

namespace ferrox {

namespace {

// Index of the unlabelled record whose value gives the parameter table's length; the ORCA4 layout
// puts it one record later. LoadProtocol and UpdateParams choose between the two with
// IsOrca4Layout.
constexpr uint32_t kParamsNbPos = 2;       // PARAMSNB_POS
constexpr uint32_t kParamsNbPosOrca4 = 3;  // PARAMSNB_POS_ORCA4
// Values per load frame; each frame also carries three header words (command, memory index,
// count), so it is count + 3 words long.
constexpr uint32_t kMaxBlockValues = 1019;
// UpdateParams refuses more parameters than this with ERR_INSTR_TOOMANYDATA; ten pairs plus four
// words make a 24-word frame.
constexpr size_t kMaxUpdateParams = 10;
// Line breaks per information box in DisplayParameters; the break that reaches this count closes
// the page.
constexpr int kMaxLinesPerPage = 25;  // MAX_LINES_NB
// Where the points start in a non-ORCA4 data answer: its values occupy words 0 to 25 and the
// points follow from word 30.
constexpr uint32_t kFixedHeaderWords = 30;
// Size of a parameter's label field; a label is read up to the first zero byte within it, so it
// has at most 64 characters.
constexpr uint32_t kLabelBytes = 64;

// Reading a data answer: a word beyond the answer reads 0, a float is in
// the channel's format. Positions are 64-bit so that header lengths taken
// from the answer cannot wrap around.
struct TAnswerReader {
    const uint32_t *buf;
    uint32_t len;
    uint32_t floatFormat;
    // A read past the answer gives 0 rather than failing, so a short answer yields zeroed fields
    // instead of an exception; only CheckBlockLength rejects an answer.
    uint32_t W(uint64_t k) const { return k < len ? buf[k] : 0; }
    int32_t I(uint64_t k) const { return static_cast<int32_t>(W(k)); }
    float F(uint64_t k) const {
        return std::bit_cast<float>(ConvertUInt32toIEEEBits(W(k), floatFormat));
    }
    // The start time comes as two words, high then low, of a count scaled by 0.001: hi 1 and lo 0
    // give 4294967296 × 0.001 = 4294967.296.
    double StartTime(uint64_t hi, uint64_t lo) const {
        return static_cast<double>((uint64_t{W(hi)} << 32) | W(lo)) * 0.001;
    }
};

// A data answer whose block lengths cannot be those of a data answer.
struct TDataCorrupted {};

// The TDataCorrupted thrown here becomes ERR_TECH_DATACORRUPTED with no points in GetData and
// GetDataBk; a zero length is refused as well as one beyond VME_RAM_SIZE.
void CheckBlockLength(uint32_t words) {
    if (words < 1 || words > VME_RAM_SIZE) throw TDataCorrupted{};
}

// Points of an answer: the words from `first` to the end, as many as fit.
void CopyPoints(const TAnswerReader &a, uint64_t first, TPointsOut &out) {
    // out.count is left untouched when nothing is copied, so callers set it to 0 first
    // (RequestData does). With len 100, first 30 and cap 50, count is min(70, 50) = 50 words.
    if (first >= a.len || out.words == nullptr) return;
    out.count = std::min<size_t>(a.len - first, out.cap);
    std::memcpy(out.words, a.buf + first, out.count * sizeof(uint32_t));
}

void AppendLine(std::string &text, const char *s) { text += s; }

}  // namespace

std::string TKernelCom::ConvertArrayOfCharToString(const char *arrayofchar, int last) {
    // last is the index of the last byte that may be read. last + 1 bytes are scanned, clamped to
    // 0..64, so a negative last gives an empty string and 63 scans the whole field. Without a zero
    // byte, all scanned bytes are kept.
    const size_t n = static_cast<size_t>(std::clamp(last + 1, 0, static_cast<int>(kLabelBytes)));
    const char *end = static_cast<const char *>(std::memchr(arrayofchar, 0, n));
    return std::string(arrayofchar, end != nullptr ? static_cast<size_t>(end - arrayofchar) : n);
}

uint32_t TKernelCom::ParameterWord(int Channel, const TEccParam &p) const {
    // Integer and boolean parameters go out as given. Only singles depend on the channel's float
    // format, and their ParamVal is taken as IEEE bits. Channel must already be valid, since it
    // indexes ChannelFloatFormat.
    if (p.ParamType != PARAM_SINGLE) return p.ParamVal;
    // Bits only: a float through the i386 FPU would lose signalling NaNs.
    const uint32_t fmt = static_cast<uint32_t>(ChannelFloatFormat[Channel - 1]);
    return fmt == KOVA_FLOAT_TYPE_IEEE ? p.ParamVal : IEEEBitsToC30Bits(p.ParamVal);
}

// ------------------------------------------------------------------ loading

int32_t TKernelCom::LoadProtocol(int Channel, const std::string &FName,
                                 const std::vector<TEccParam> &Params, bool FirstProtocol,
                                 bool LastProtocol, bool DisplayParams) {
    try {
        // The existence test comes before the channel and parameter checks, so a missing file
        // reports ERR_TECH_ECCFILENOTEXISTS even with a bad channel. Every exception below, an
        // unreadable file included, ends as ERR_GEN_FUNCTIONFAILED.
        const std::string fileName = AddFileDir(FName);
        if (!platform::CurrentEnv()->FileExists(fileName)) return ERR_TECH_ECCFILENOTEXISTS;
        if (!ValidChannel(Channel) || Params.empty()) return ERR_GEN_INVALIDPARAMETERS;
        if (DisplayParams) DisplayParameters(FName, Params);
        const int c = Channel - 1;
        // A first protocol restarts the channel's memory at index 0 and its protocol count at 0.
        // Later calls continue from where the previous call left FMemoryIndex and FNbProtocols.
        if (FirstProtocol) {
            FMemoryIndex[c] = 0;
            FNbProtocols[c] = 0;
        }
        const uint32_t paramsNbPos =
            IsOrca4Layout(GetDeviceCode()) ? kParamsNbPosOrca4 : kParamsNbPos;

        // Deciphered and parsed once per file content, for every channel.
        const std::shared_ptr<const TTechniqueImage> image =
            TTechniqueCache::Instance().Get(fileName);
        // ERR_GEN_FUNCTIONFAILED for a file that deciphers to no line,
        // ERR_TECH_ECCFILECORRUPTED for a wrong checksum.
        if (image->status != ERR_NOERROR) return image->status;

        // The channel must run a kernel that suits the instrument and the file.
        TChannelInfos info{};
        int32_t r = GetChannelInfos(Channel, &info, true);
        if (r != ERR_NOERROR) return r;
        // Both compatibility tests see only the low byte of the firmware code.
        const auto firmware = static_cast<uint8_t>(info.FirmwareCode);
        if (!IsVersionCompatible(firmware, static_cast<uint32_t>(info.FirmwareVersion)))
            return ERR_FIRM_FIRMWAREINCOMPATIBLE;
        if (!IsEccCompatible(firmware, image->version)) return ERR_TECH_INCOMPATIBLEECC;

        const TEccFile &records = image->records;
        if (image->recordsStatus != ERR_NOERROR) return ERR_TECH_ECCFILECORRUPTED;
        if (records.empty()) return ERR_TECH_ECCFILECORRUPTED;
        // The table length is read only when the record at paramsNbPos exists and is unlabelled.
        // Otherwise it is 0, and the table then ends at paramsNbPos itself.
        const uint64_t tableCount = paramsNbPos < records.size() && records[paramsNbPos].lbl.empty()
                                        ? records[paramsNbPos].value
                                        : 0;
        // Both tests look only at the image's marker records, not at every record.
        if (!IsEccFileCompatible(image->markers, GetDeviceCode())) return ERR_TECH_INCOMPATIBLEECC;
        if (!IsAllowedTech(image->markers, GetDeviceCode())) return ERR_TECH_LOADTECHNIQUEFAILED;

        // The host's values replace the records' defaults (in a copy of the
        // values: the records are shared); a later parameter may overwrite
        // an earlier one.
        std::vector<uint32_t> &values = FValues;
        // FValues is a member reused between calls; it is rebuilt from the records' defaults each
        // time, so no value from an earlier load remains.
        values.resize(records.size());
        for (size_t k = 0; k < records.size(); ++k) values[k] = records[k].value;
        for (const TEccParam &p : Params) {
            const std::string label = ConvertArrayOfCharToString(p.ParamStr, kLabelBytes - 1);
            // A parameter with an empty label, or with a label that matches no record, fails the
            // whole load before any frame is sent. When labels repeat, the first matching record
            // is used.
            if (label.empty()) return ERR_GEN_INVALIDPARAMETERS;
            const uint32_t word = ParameterWord(Channel, p);
            const auto it = std::find_if(records.begin(), records.end(),
                                         [&](const TRecEccFile &rec) { return rec.lbl == label; });
            if (it == records.end()) return ERR_GEN_INVALIDPARAMETERS;
            const uint64_t first = static_cast<uint64_t>(it - records.begin());
            // An index of 0 or less sets the labelled record itself.
            if (p.ParamIndex <= 0) {
                values[first] = word;
                continue;
            }
            // Elements of an array parameter are the unlabelled records that
            // follow its first one, within the parameter table.
            const uint64_t target = first + static_cast<uint64_t>(p.ParamIndex);
            // Every record from the one after the label up to the target must exist, be unlabelled
            // and lie at or below paramsNbPos + tableCount. Example: paramsNbPos 2, tableCount 10,
            // label at record 5 and ParamIndex 3 give target 8. Records 6 to 8 must then be
            // unlabelled, and 8 ≤ 12 passes.
            for (uint64_t k = first + 1; k <= target; ++k) {
                if (k >= records.size() || !records[k].lbl.empty() || k > paramsNbPos + tableCount)
                    return ERR_GEN_INVALIDPARAMETERS;
            }
            values[target] = word;
        }

        // The records go out in blocks, each at its place in the channel's memory.
        uint32_t memoryIndex = static_cast<uint32_t>(FMemoryIndex[c]);
        // Every record goes out, table and the rest alike. 2500 records, for instance, go as
        // frames of 1019, 1019 and 462 values at memory indexes m, m + 1019 and m + 2038.
        for (size_t done = 0; done < records.size();) {
            const uint32_t count =
                static_cast<uint32_t>(std::min<size_t>(kMaxBlockValues, records.size() - done));
            std::memset(FBuf, 0, sizeof(FBuf));
            FBuf[0] = CMD_KERNEL_LOAD_PROTOCOL;
            FBuf[1] = memoryIndex;
            FBuf[2] = count;
            std::memcpy(FBuf + 3, values.data() + done, count * sizeof(uint32_t));
            r = Transmit(Channel, count + 3);
            if (r != ERR_NOERROR) return r;
            // A nonzero first answer word means the block was refused. The channel's index and
            // count then keep the values they had before this call (after any FirstProtocol
            // reset).
            if (Word(0) != 0) return ERR_TECH_LOADTECHNIQUEFAILED;
            memoryIndex += count;
            done += count;
        }
        // The last protocol asks the kernel to make every protocol loaded since the first. After
        // two non-last calls the count is 2, so 3 is sent. The channel's state is then reset for
        // the next sequence.
        if (LastProtocol) {
            r = Exchange(Channel,
                         {CMD_KERNEL_MAKE_PROTOCOL, static_cast<uint32_t>(FNbProtocols[c]) + 1u});
            if (r != ERR_NOERROR) return r;
            if (Word(0) != 0) return ERR_TECH_LOADTECHNIQUEFAILED;
            FNbProtocols[c] = 0;
            FMemoryIndex[c] = 0;
        } else {
            // Otherwise the next protocol is placed right after this one's records.
            ++FNbProtocols[c];
            FMemoryIndex[c] = static_cast<int32_t>(memoryIndex);
        }
        return ERR_NOERROR;
    } catch (...) {
        return ERR_GEN_FUNCTIONFAILED;
    }
}

int32_t TKernelCom::UpdateParams(int Channel, int32_t TechIndx,
                                 const std::vector<TEccParam> &Params,
                                 const std::string &EccFileName) {
    try {
        const std::string fileName = AddFileDir(EccFileName);
        // Unlike LoadProtocol, there is no existence test: an unreadable file throws in the cache
        // and ends as ERR_GEN_FUNCTIONFAILED. An empty list succeeds without touching the file or
        // the channel.
        if (!ValidChannel(Channel)) return ERR_GEN_INVALIDPARAMETERS;
        if (Params.empty()) return ERR_NOERROR;
        const std::shared_ptr<const TTechniqueImage> image =
            TTechniqueCache::Instance().Get(fileName);
        if (image->status != ERR_NOERROR) return image->status;
        const std::vector<std::string> &lines = image->lines;
        const int paramsNbPos =
            IsOrca4Layout(GetDeviceCode()) ? int{kParamsNbPosOrca4} : int{kParamsNbPos};
        TEccFileIndex index;
        // Positions come from an index rebuilt from the cached lines at each call; its error code
        // is returned unchanged.
        const int32_t r = ConvertEccStringsIntoArray(lines, paramsNbPos, index);
        if (r != ERR_NOERROR) return r;
        // The count limit is checked only after the file is indexed, so a corrupted file is
        // reported first.
        if (Params.size() > kMaxUpdateParams) return ERR_INSTR_TOOMANYDATA;

        // Frame layout: command, technique index and count, then a position word and a value word
        // per parameter, then a zero word. The position is the label's position plus ParamIndex.
        // Two parameters give 3 + 4 + 1 = 8 words, which is 2 × 2 + 4.
        std::memset(FBuf, 0, sizeof(FBuf));
        FBuf[0] = CMD_KERNEL_UPDATE_PARAMS;
        FBuf[1] = static_cast<uint32_t>(TechIndx);
        FBuf[2] = static_cast<uint32_t>(Params.size());
        for (size_t i = 0; i < Params.size(); ++i) {
            const std::string label =
                ConvertArrayOfCharToString(Params[i].ParamStr, kLabelBytes - 1);
            const int32_t position = GetEccParamIndex(index, label);
            if (position < 0) return ERR_GEN_INVALIDPARAMETERS;
            FBuf[3 + 2 * i] =
                static_cast<uint32_t>(position) + static_cast<uint32_t>(Params[i].ParamIndex);
            FBuf[4 + 2 * i] = ParameterWord(Channel, Params[i]);
        }
        // The closing zero word is already in place.
        return Transmit(Channel, static_cast<uint32_t>(2 * Params.size() + 4));
    } catch (...) {
        return ERR_GEN_FUNCTIONFAILED;
    }
}

int32_t TKernelCom::DisplayParameters(const std::string &aName,
                                      const std::vector<TEccParam> &aParams) {
    // Each parameter starts on a new line with its place in the list and its ParamIndex. Singles
    // are shown from their IEEE bits whatever the channel's format.
    std::string text = "Filename : \r\n   " + aName + "\r\n" + "Parameters : ";
    char num[64];
    for (size_t i = 0; i < aParams.size(); ++i) {
        const TEccParam &p = aParams[i];
        std::snprintf(num, sizeof num, "\r\n   #%zu: [idx:%" PRId32 "] ", i, p.ParamIndex);
        AppendLine(text, num);
        const std::string label = ConvertArrayOfCharToString(p.ParamStr, kLabelBytes - 1);
        if (label.empty()) {
            AppendLine(text, "parameter not defined !");
            continue;
        }
        switch (p.ParamType) {
            case PARAM_INT32:
                text += "[int32] " + label + " = " + std::to_string(p.ParamVal);
                break;
            case PARAM_BOOLEAN:
                text += "[boolean] " + label + " = " + (p.ParamVal != 0 ? "True" : "False");
                break;
            case PARAM_SINGLE:
                std::snprintf(num, sizeof num, "%.6g ",
                              static_cast<double>(std::bit_cast<float>(p.ParamVal)));
                text += "[single] " + label + " = " + num;
                break;
            default:
                text += "[unknown]" + label + " = ?";
                break;
        }
    }
    // Page by page in information boxes (on standard error where the system
    // has none, every page answered OK); Cancel ends the display.
    std::string page;
    // Counts the "\r\n" pairs in the current page; the line break in the header counts too.
    int breaks = 0;
    auto show = [&] { return platform::CurrentEnv()->ShowInformation("Parameters", page); };
    for (size_t k = 0; k < text.size(); ++k) {
        // Only a carriage return followed by a line feed is a break; a lone line feed is copied
        // like any other byte.
        const bool lineEnd = text[k] == '\n' && k > 0 && text[k - 1] == '\r';
        // At the 25th break the page is closed with a "...." line and shown, and the next page
        // starts with "...." to mark the continuation.
        if (lineEnd && ++breaks >= kMaxLinesPerPage) {
            page += "\r\n....";
            if (!show()) return ERR_GEN_FUNCTIONFAILED;
            page = "....";
            breaks = 0;
            continue;  // the byte that completed the break is dropped
        }
        page += text[k];
    }
    // The rest of the text is always shown, even when it is only the "...." left after a full
    // page.
    return show() ? ERR_NOERROR : ERR_GEN_FUNCTIONFAILED;
}

// --------------------------------------------------------------------- data

void TKernelCom::DefineERange(uint32_t ERange, float ERangeDC, uint32_t aGain, float &ERangeMin,
                              float &ERangeMax) {
    // An unknown range gives 0 to 0, and an unknown gain counts as 1. The range is DC ± half,
    // divided by the gain: KOVA_ERANGE_10 with DC 1.0 and KOVA_GAIN_10 gives (1 − 10)/10 = −0.9 to
    // (1 + 10)/10 = 1.1.
    double half = 0;
    switch (ERange) {
        case KOVA_ERANGE_2_5:
            half = 2.5;
            break;
        case KOVA_ERANGE_5:
            half = 5;
            break;
        case KOVA_ERANGE_10:
            half = 10;
            break;
        default:
            break;
    }
    double gain = 1;
    switch (aGain) {
        case KOVA_GAIN_10:
            gain = 10;
            break;
        case KOVA_GAIN_100:
            gain = 100;
            break;
        case KOVA_GAIN_1000:
            gain = 1000;
            break;
        default:
            break;
    }
    if (half == 0) {
        ERangeMin = ERangeMax = 0;
        return;
    }
    ERangeMin = static_cast<float>((static_cast<double>(ERangeDC) - half) / gain);
    ERangeMax = static_cast<float>((static_cast<double>(ERangeDC) + half) / gain);
}

namespace {

// The ORCA4-layout header block, shared by both forms of the current
// values (each has MemFilled, TimeBase, State and ElapsedTime). Returns h,
// the first word of the values block, after checking both block lengths.
template <class TValues>
uint32_t ReadOrca4Header(const TAnswerReader &a, TDataInfos &d, TValues &v) {
    // Word 0 is the header length h and word h is the values block's length. A zero or too large
    // length throws TDataCorrupted before any field is stored.
    const uint32_t h = a.W(0);
    CheckBlockLength(h);
    CheckBlockLength(a.W(h));
    d.NbRaws = a.I(1);
    d.NbCols = a.I(2);
    v.MemFilled = static_cast<int32_t>(a.W(3) * 4u);
    d.TechniqueID = a.I(4);
    d.TechniqueIndex = a.I(5);
    d.ProcessIndex = a.I(6);
    v.TimeBase = a.F(7);
    d.StartTime = a.StartTime(8, 9);
    v.State = a.I(10);
    v.ElapsedTime = a.F(11);
    d.loop = a.I(12);
    d.IRQskipped = a.I(13);
    return h;
}

}  // namespace

int32_t TKernelCom::RequestData(int Channel, TPointsOut &DataBuf, TDataInfos *DataInfos,
                                TGetDataKind DataType) {
    // The point count is cleared even for an invalid channel; DataInfos is cleared only for a
    // valid one and must not be null.
    DataBuf.count = 0;
    if (!ValidChannel(Channel)) return ERR_GEN_INVALIDPARAMETERS;
    std::memset(DataInfos, 0, sizeof(*DataInfos));
    // A request for current values alone asks for no points; the third word asks for the pyra data
    // along with the current values.
    const uint32_t nbpts = DataType == GET_CURVALUES ? 0 : Dev().DataPointsPerPoll();
    return Exchange(Channel,
                    {CMD_KERNEL_GET_DATA, nbpts, DataType == GET_PYRADATA_AND_CURVALUES ? 1u : 0u});
}

int32_t TKernelCom::GetData(int Channel, TPointsOut &DataBuf, TDataInfos *DataInfos,
                            TCurrentValues *CurValues, TGetDataKind DataType) {
    try {
        const int32_t r = RequestData(Channel, DataBuf, DataInfos, DataType);
        if (r != ERR_NOERROR) return r;
        // Every field is read through the reader, so words missing from a short answer read 0, and
        // the only expected exception is a bad block length.
        const TAnswerReader a{FBuf, FLen, static_cast<uint32_t>(ChannelFloatFormat[Channel - 1])};
        TCurrentValues v{};
        TDataInfos &d = *DataInfos;
        uint64_t firstPoint;
        uint32_t flags;
        if (IsOrca4Layout(GetDeviceCode())) {
            const uint64_t b = ReadOrca4Header(a, d, v);
            v.Ewe = a.F(b + 1);
            v.I = a.F(b + 2);
            v.Ece = a.F(b + 3);
            v.IRange = a.I(b + 4);
            DefineERange(a.W(b + 5), a.F(b + 6), a.W(b + 7), v.EweRangeMin, v.EweRangeMax);
            DefineERange(a.W(b + 8), a.F(b + 9), a.W(b + 10), v.EceRangeMin, v.EceRangeMax);
            flags = a.W(b + 11);
            v.Freq = a.F(b + 12);
            v.Rcomp = a.F(b + 13);
            d.MuxPad = a.I(b + 14);
            v.OptErr = a.I(b + 15);
            v.OptPos = a.I(b + 16);
            // Points start after the values block: with h 14 and a values block length of 18, they
            // start at word 32.
            firstPoint = b + a.W(b);
        } else {
            d.NbRaws = a.I(0);
            d.NbCols = a.I(1);
            v.MemFilled = static_cast<int32_t>(a.W(2) * 4u);
            d.TechniqueID = a.I(3);
            d.ProcessIndex = a.I(4);
            v.TimeBase = a.F(5);
            v.Ewe = a.F(6);
            v.I = a.F(7);
            v.Ece = a.F(8);
            v.IRange = a.I(9);
            flags = a.W(10);
            // This layout carries no gain word, so both ranges are computed with a gain of 1.
            DefineERange(a.W(11), a.F(12), KOVA_GAIN_1, v.EweRangeMin, v.EweRangeMax);
            d.TechniqueIndex = a.I(13);
            v.State = a.I(14);
            d.IRQskipped = a.I(15);
            DefineERange(a.W(16), a.F(17), KOVA_GAIN_1, v.EceRangeMin, v.EceRangeMax);
            d.loop = a.I(18);
            d.StartTime = a.StartTime(19, 20);
            v.ElapsedTime = a.F(21);
            v.Freq = a.F(22);
            v.Rcomp = a.F(23);
            v.OptErr = a.I(24);
            v.OptPos = a.I(25);
            firstPoint = kFixedHeaderWords;
        }
        // Flag bit 0 is the current overflow, bits 1 and 2 each give the potential overflow, and
        // bit 5 is saturation; flags 0x04 set only Eoverflow.
        v.Ioverflow = (flags & 0x01) != 0 ? 1 : 0;
        v.Eoverflow = (flags & 0x06) != 0 ? 1 : 0;
        v.Saturation = (flags & 0x20) != 0 ? 1 : 0;
        *CurValues = v;
        if (DataType != GET_CURVALUES && d.NbRaws > 0 && d.NbCols > 0)
            CopyPoints(a, firstPoint, DataBuf);
        return ERR_NOERROR;
    } catch (...) {
        // CurValues is written only after the whole header has been read, so on an exception it
        // keeps its earlier contents while the point count is 0.
        DataBuf.count = 0;
        return ERR_TECH_DATACORRUPTED;
    }
}

int32_t TKernelCom::GetDataBk(int Channel, TPointsOut &DataBuf, TDataInfos *DataInfos,
                              TCurrentValuesBk *CurValues, TGetDataKind DataType) {
    try {
        const int32_t r = RequestData(Channel, DataBuf, DataInfos, DataType);
        if (r != ERR_NOERROR) return r;
        const TAnswerReader a{FBuf, FLen, static_cast<uint32_t>(ChannelFloatFormat[Channel - 1])};
        TCurrentValuesBk v{};
        TDataInfos &d = *DataInfos;
        // The ORCA4 header is read whatever the device, with the same length checks and point
        // start as in GetData.
        const uint64_t b = ReadOrca4Header(a, d, v);
        v.PHout = a.F(b + 1);
        v.PMout = a.F(b + 2);
        v.HVMON = a.F(b + 3);
        v.ledbCode = a.I(b + 4);
        v.ledaCode = a.I(b + 5);
        v.phCode = a.I(b + 6);
        v.pmCode = a.I(b + 7);
        v.HVMAX = a.F(b + 8);
        const uint32_t flags = a.W(b + 9);
        // Flag bit 0 gives PhSat and bit 1 gives PmSat; Saturation is set when either bit is set.
        v.PhSat = (flags & 0x01) != 0 ? 1 : 0;
        v.PmSat = (flags & 0x02) != 0 ? 1 : 0;
        v.Saturation = (flags & 0x03) != 0 ? 1 : 0;
        v.RefPh = a.F(b + 10);
        v.RefPm = a.F(b + 11);
        v.RefokPh = a.I(b + 12);
        v.RefokPm = a.I(b + 13);
        v.HT0RefPm = a.F(b + 14);
        v.Int0RefPh = a.F(b + 15);
        v.Int0RefPm = a.F(b + 16);
        v.AUXIN = a.F(b + 17);
        *CurValues = v;
        if (DataType != GET_CURVALUES && d.NbRaws > 0 && d.NbCols > 0)
            CopyPoints(a, b + a.W(b), DataBuf);
        return ERR_NOERROR;
    } catch (...) {
        DataBuf.count = 0;
        return ERR_TECH_DATACORRUPTED;
    }
}

}  // namespace ferrox
