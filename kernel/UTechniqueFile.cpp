/*
 * Turns technique files into records and back. DecryptToStrings reads the bytes, DecryptBytes
 * undoes the per-unit key offset, and SplitPlainLines cuts the text into lines.
 * VerifyAndRemoveStringArrayCheckSum then checks and drops the checksum line. After that,
 * ParseEccRecords yields every record, or ConvertEccStringsIntoArray indexes the parameter table
 * that follows the count record. The device tests read the "dev" and "id" records. EncryptBytes,
 * AddCheckSumToFile and VerifyCheckSum serve the writing side, and the only state is the key text
 * held by TEncryptionFile.
 */
#include "UTechniqueFile.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "Env.h"
#include "FerroxDef.h"
#include "UDeviceFamily.h"

namespace ferrox {

namespace {

// Unicode code units of the Windows-1252 bytes 0x80..0x9F. The five bytes
// that have no character there keep their own value.
constexpr uint16_t kAnsi80[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80..87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88..8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90..97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98..9F
};

// Techniques a GALE2 knows.
constexpr uint32_t kAllowedTechGale2[] = {
    KOVA_TECHID_OCV,     KOVA_TECHID_CV,        KOVA_TECHID_LOOP,    KOVA_TECHID_TO,
    KOVA_TECHID_TI,      KOVA_TECHID_TOS,       KOVA_TECHID_CPLIMIT, KOVA_TECHID_GDYNLIMIT,
    KOVA_TECHID_CALIMIT, KOVA_TECHID_PDYNLIMIT,
};

// The one place where file errors become text: reads a whole file, or
// throws std::runtime_error naming the file and the system's reason.
std::string ReadWholeFile(const std::string &name) {
    const auto file = platform::CurrentEnv()->OpenFileReader(name);
    if (!file) throw std::runtime_error("cannot open " + name + ": " + std::strerror(errno));
    std::string data;
    uint8_t buf[65536];
    for (;;) {
        // Reads in 64 KiB chunks, and a read shorter than asked for (0 included) ends the file: a
        // 100000-byte file takes a read of 65536 bytes, then one of 34464.
        const int64_t got = file->Read(buf, sizeof buf);
        if (got < 0) throw std::runtime_error("cannot read " + name + ": " + std::strerror(errno));
        data.append(reinterpret_cast<const char *>(buf), static_cast<size_t>(got));
        if (got < static_cast<int64_t>(sizeof buf)) break;
    }
    return data;
}

void WriteWholeFile(const std::string &name, const std::string &data) {
    if (!platform::CurrentEnv()->WriteFile(name, data))
        throw std::runtime_error("cannot write " + name + ": " + std::strerror(errno));
}

// A digit must lie below the base, so 'a' gives 10 in base 16 but -1 in base 10.
int DigitValue(char c, int base) {
    int d;
    if (c >= '0' && c <= '9')
        d = c - '0';
    else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
    else
        return -1;
    return d < base ? d : -1;
}

// The number syntax of record values and of the checksum line, read as a
// signed 64-bit number.
bool ParseInt64(const std::string &s, int64_t &out) {
    const size_t n = s.size();
    size_t i = 0;
    while (i < n && (s[i] == ' ' || s[i] == '\t')) ++i;
    bool neg = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) {
        neg = s[i] == '-';
        ++i;
    }
    int base = 10;
    // A lone "0" stays decimal, because the two-character test needs a character after it; "0x"
    // with nothing after it fails at the digit check below.
    if (i < n && (s[i] == '$' || s[i] == 'x' || s[i] == 'X')) {
        base = 16;
        ++i;
    } else if (i + 1 < n && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    if (i >= n) return false;  // no digit
    // Only a negative number may reach 2^63, so "-0x8000000000000000" parses while the same digits
    // without a sign fail.
    const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    uint64_t mag = 0;
    for (; i < n; ++i) {
        const int d = DigitValue(s[i], base);
        if (d < 0) return false;
        // Overflow checks without a division per digit.
        uint64_t next;
        if (__builtin_mul_overflow(mag, static_cast<uint64_t>(base), &next) ||
            __builtin_add_overflow(next, static_cast<uint64_t>(d), &next) || next > limit)
            return false;
        mag = next;
    }
    // Modular conversion: -2^63 comes out right as well.
    out = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
    return true;
}

// The length of b is known at compile time, so that the many records
// without a label (or with a longer one) are passed over at once.
template <size_t N>
bool SameTextAscii(const std::string &a, const char (&b)[N]) {
    // N counts the literal's terminating NUL. Only a is folded to lower case, so b must be written
    // in lower case.
    constexpr size_t n = N - 1;
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------- plain text

uint16_t AnsiCodeUnit(uint8_t b) { return b >= 0x80 && b <= 0x9F ? kAnsi80[b - 0x80] : b; }

std::vector<std::string> SplitPlainLines(const char *text, size_t size) {
    std::vector<std::string> lines;
    // Reserves one line per LF plus one for text after the last break.
    lines.reserve(static_cast<size_t>(std::count(text, text + size, '\n')) + 1);
    size_t start = 0;
    for (size_t i = 0; i <= size; ++i) {
        if (i == size || text[i] == '\r' || text[i] == '\n') {
            // The i > start test drops empty lines, so "a\r\nb" gives {"a", "b"}: the CR ends "a"
            // and the LF right after it ends an empty line.
            if (i > start) lines.emplace_back(text + start, i - start);
            start = i + 1;
        }
    }
    return lines;
}

// The last line gets CR LF as well, so splitting the result again gives back the same lines, as
// long as none is empty or holds a CR or LF.
std::string JoinPlainLines(const std::vector<std::string> &lines) {
    std::string s;
    for (const std::string &l : lines) {
        s += l;
        s += "\r\n";
    }
    return s;
}

// ---------------------------------------------------------------- numbers

bool StrToUInt32(const std::string &S, uint32_t &res) {
    int64_t v;
    if (!ParseInt64(S, v)) return false;
    res = static_cast<uint32_t>(static_cast<uint64_t>(v));
    return true;
}

bool StrToInt32(const std::string &S, int32_t &res) {
    int64_t v;
    if (!ParseInt64(S, v) || v < INT32_MIN || v > INT32_MAX) return false;
    res = static_cast<int32_t>(v);
    return true;
}

// ---------------------------------------------------------------- TEncryptionFile

TEncryptionFile::TEncryptionFile(const std::string &aKey) : FKey(aKey) {}

uint32_t TEncryptionFile::StrToKey(const std::string &aStr) {
    uint32_t k = 0;
    // Each byte goes through AnsiCodeUnit before it is summed, so a key byte 0x80 adds 0x20AC, not
    // 0x80.
    for (const char c : aStr) k += AnsiCodeUnit(static_cast<uint8_t>(c));
    return k;
}

std::vector<std::string> TEncryptionFile::DecryptBytes(const uint8_t *data, size_t size) const {
    // A trailing odd byte lies beyond n units and is dropped.
    const size_t n = size / 2;
    std::string plain(2 * n, '\0');
    uint32_t k = StrToKey(FKey);
    for (size_t j = 0; j < n; ++j) {
        const uint16_t c = static_cast<uint16_t>(data[2 * j] | (data[2 * j + 1] << 8));
        // Example with key value 1000 (0x3E8): stored unit 0x4629 at j = 0 gives 0x4241, the bytes
        // 'A' 'B'. The key then grows by one per unit, and the 16-bit cast makes the subtraction
        // wrap mod 65536.
        const uint16_t v = static_cast<uint16_t>(c - k);
        plain[2 * j] = static_cast<char>(v & 0xFF);
        plain[2 * j + 1] = static_cast<char>(v >> 8);
        ++k;
    }
    return SplitPlainLines(plain.data(), plain.size());
}

std::vector<std::string> TEncryptionFile::DecryptToStrings(
    const std::string &aECCSourceFileName) const {
    const std::string data = ReadWholeFile(aECCSourceFileName);
    return DecryptBytes(reinterpret_cast<const uint8_t *>(data.data()), data.size());
}

std::vector<uint8_t> TEncryptionFile::EncryptBytes(const std::string &plain) const {
    std::string p = plain;
    if (p.size() % 2 != 0) p += '\n';
    std::vector<uint8_t> out(p.size());
    uint32_t k = StrToKey(FKey);
    for (size_t j = 0; j < p.size() / 2; ++j) {
        const uint16_t v = static_cast<uint16_t>(static_cast<uint8_t>(p[2 * j]) |
                                                 (static_cast<uint8_t>(p[2 * j + 1]) << 8));
        // This is the mirror of DecryptBytes: the same starting key, growing by one per unit, is
        // added here and subtracted there.
        const uint16_t c = static_cast<uint16_t>(v + k);
        out[2 * j] = static_cast<uint8_t>(c & 0xFF);
        out[2 * j + 1] = static_cast<uint8_t>(c >> 8);
        ++k;
    }
    return out;
}

int32_t TEncryptionFile::CheckSum(const std::vector<std::string> &aStrList) {
    uint32_t sum = 0;
    // The last line and each line's last character are left out. For {"ab", "c", "97"} only 'a'
    // (97) is summed, so "97" is the matching checksum line.
    for (size_t i = 0; i + 1 < aStrList.size(); ++i) {
        const std::string &l = aStrList[i];
        for (size_t p = 0; p + 1 < l.size(); ++p) sum += AnsiCodeUnit(static_cast<uint8_t>(l[p]));
    }
    return static_cast<int32_t>(sum);
}

bool TEncryptionFile::VerifyAndRemoveStringArrayCheckSum(std::vector<std::string> &aStrList) {
    if (aStrList.empty()) throw std::invalid_argument("technique file without any line");
    int32_t stored;
    if (!StrToInt32(aStrList.back(), stored) || stored != CheckSum(aStrList)) return false;
    aStrList.pop_back();
    return true;
}

bool TEncryptionFile::VerifyCheckSum(const std::string &aFileName) {
    try {
        const std::string data = ReadWholeFile(aFileName);
        std::vector<std::string> lines = SplitPlainLines(data.data(), data.size());
        // Every exception from reading or writing turns into false. The file is rewritten, without
        // its checksum line, only after the sum matched.
        if (lines.empty() || !VerifyAndRemoveStringArrayCheckSum(lines)) return false;
        WriteWholeFile(aFileName, JoinPlainLines(lines));
        return true;
    } catch (...) {
        return false;
    }
}

void TEncryptionFile::AddCheckSumToFile(const std::string &aFileName) {
    try {
        const std::string data = ReadWholeFile(aFileName);
        std::vector<std::string> lines = SplitPlainLines(data.data(), data.size());
        // CheckSum leaves out the last line: give it one more to leave out.
        lines.emplace_back();
        const int32_t sum = CheckSum(lines);
        // The sum is written in decimal and may be negative, which is the form StrToInt32 accepts
        // when it is verified.
        lines.back() = std::to_string(sum);
        WriteWholeFile(aFileName, JoinPlainLines(lines));
    } catch (...) {
    }
}

// ---------------------------------------------------------------- records

std::string EccVersionText(const std::string &headerLine) {
    // Example: in "ECC file version 6.04" the word starts at 9, so reading starts at 17 and gives
    // "6.04". The 8 skips the seven letters and the character after them.
    const size_t p = headerLine.find("version");
    const size_t start = p == std::string::npos ? 7 : p + 8;
    // A header too short to reach the start gives an empty text, so substr is never called past
    // the end.
    if (start >= headerLine.size()) return {};
    std::string t = headerLine.substr(start, 5);
    const size_t b = t.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    const size_t e = t.find_last_not_of(" \t");
    return t.substr(b, e - b + 1);
}

bool SplitRecordLine(const std::string &line, std::string &lbl, std::string &value) {
    const size_t tab = line.find('\t');
    const size_t semi = line.find(';');
    // Only the first ';' is looked at, and it must be the last character, so "a\tb;c;" fails. A
    // ';' before the TAB also fails, because it then cannot be last.
    if (tab == std::string::npos || semi == std::string::npos || semi + 1 != line.size())
        return false;
    // semi is the last character and tab another one before it.
    lbl = line.substr(0, tab);
    value = line.substr(tab + 1, semi - tab - 1);
    return true;
}

int32_t ParseEccRecords(const std::vector<std::string> &lines, TEccFile &out) {
    out.clear();
    // Any bad line empties out and fails the whole parse, so a caller never sees part of a file.
    if (lines.size() > 1) out.reserve(lines.size() - 1);
    std::string value;
    for (size_t i = 1; i < lines.size(); ++i) {
        TRecEccFile r;
        if (!SplitRecordLine(lines[i], r.lbl, value) || !StrToUInt32(value, r.value)) {
            out.clear();
            return ERR_TECH_ECCFILECORRUPTED;
        }
        out.push_back(std::move(r));
    }
    return ERR_NOERROR;
}

int32_t ConvertEccStringsIntoArray(const std::vector<std::string> &lines, int paramsNbPos,
                                   TEccFileIndex &out) {
    out.clear();
    if (paramsNbPos < 0) return ERR_TECH_ECCFILECORRUPTED;
    const uint64_t pos = static_cast<uint64_t>(paramsNbPos);
    bool haveCount = false;
    uint64_t count = 0;
    std::string lbl, value;
    for (size_t i = 1; i < lines.size(); ++i) {
        const uint64_t j = i - 1;
        // A line longer than kEccIndexLineMax loses its final ';' here and so counts as malformed.
        const std::string line = lines[i].substr(0, kEccIndexLineMax);
        if (!SplitRecordLine(line, lbl, value)) {
            out.clear();
            return ERR_TECH_ECCFILECORRUPTED;
        }
        if (j == pos) {
            // The count record has no label.
            uint32_t n;
            if (!lbl.empty() || !StrToUInt32(value, n)) {
                out.clear();
                return ERR_TECH_ECCFILECORRUPTED;
            }
            count = n;
            haveCount = true;
        } else if (haveCount && j > pos && j <= pos + count && !lbl.empty()) {
            out.push_back({lbl, static_cast<int32_t>(j - pos - 1)});
        }
    }
    // A count record that is never reached also leaves the index empty, and so fails.
    return out.empty() ? ERR_TECH_ECCFILECORRUPTED : ERR_NOERROR;
}

int32_t GetEccParamIndex(const TEccFileIndex &index, const std::string &ParamLabel) {
    for (const TRecEccFileIndex &e : index)
        if (e.lbl == ParamLabel) return e.EccIndex;
    return -1;
}

bool IsEccFileCompatible(const TEccFile &f, int deviceCode) {
    // KOVA_DEV_LUMEX accepts any file without looking at its records.
    if (deviceCode == KOVA_DEV_LUMEX) return true;
    for (const TRecEccFile &r : f) {
        // Only the first "dev" record decides. Both the device code and that record's value must
        // have the Orca4 layout, and a value above INT_MAX is refused before it is cast to int.
        if (SameTextAscii(r.lbl, "dev"))
            return IsOrca4Layout(deviceCode) && r.value <= static_cast<uint32_t>(INT_MAX) &&
                   IsOrca4Layout(static_cast<int>(r.value));
    }
    // A file without a "dev" record suits only devices without the Orca4 layout.
    return !IsOrca4Layout(deviceCode);
}

bool IsTestedRecordLabel(const std::string &lbl) {
    return SameTextAscii(lbl, "dev") || SameTextAscii(lbl, "id");
}

bool IsAllowedTech(const TEccFile &f, int deviceCode) {
    if (deviceCode != KOVA_DEV_GALE2) return true;
    // A file without an "id" record is no technique the GALE2 knows.
    bool allowed = false;
    // Each "id" record resets the answer, so the last one decides, and it must equal one of
    // kAllowedTechGale2.
    for (const TRecEccFile &r : f) {
        if (!SameTextAscii(r.lbl, "id")) continue;
        allowed = false;
        for (const uint32_t id : kAllowedTechGale2)
            if (r.value == id) allowed = true;
    }
    return allowed;
}

}  // namespace ferrox
