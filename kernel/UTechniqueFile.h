// Technique files ("ECC files"): the enciphered text files that carry the
// words a channel kernel stores for one technique.
//
// Layers of a file:
//   1. enciphered: 16-bit little-endian units, unit j = (plain unit j + key
//      value + j) mod 65536; a trailing odd byte is ignored;
//   2. plain text: one byte per character (ANSI, Windows-1252); CR and LF end
//      lines, empty lines are dropped;
//   3. the last line is the checksum of all the others, in decimal;
//   4. line 0 is the header with the version text, every further line one
//      record: `label<TAB>value;` (the label may be empty).
//
// Lines are kept as the file's bytes (std::string of ANSI characters); only
// the checksum looks at them as code units.
//
// TEncryptionFile holds nothing but its key; it may be used from any thread,
// and concurrently, since every operation is const or static. The free
// functions are pure. Everything here reads only within its input: a line
// of any length, any byte and a file of any size are handled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ferrox {

// Parameter-count record position of the two layouts.
inline constexpr int PARAMSNB_POS = 2;
inline constexpr int PARAMSNB_POS_ORCA4 = 3;
// Longest part of a record line looked at when the parameter index is built.
inline constexpr size_t kEccIndexLineMax = 255;
// Lines of this many characters or more are outside the format (the tool
// refuses to write them; the reader sums them like any other).
inline constexpr size_t kEccLineLimit = 65536;

class TEncryptionFile {
public:
    explicit TEncryptionFile(const std::string &aKey);  // ASCII key text

    // Key value: the sum, with 32-bit wrap-around, of the string's code units.
    static uint32_t StrToKey(const std::string &aStr);

    // Deciphers a whole file into lines; throws std::runtime_error when the
    // file cannot be read.
    std::vector<std::string> DecryptToStrings(const std::string &aECCSourceFileName) const;
    // The same from bytes in memory.
    std::vector<std::string> DecryptBytes(const uint8_t *data, size_t size) const;
    // Enciphers plain text. A text of odd length gets a line feed at its end
    // first (a unit needs two bytes); that changes no line.
    std::vector<uint8_t> EncryptBytes(const std::string &plain) const;

    // true when the last line parses as a signed 32-bit number equal to the
    // checksum of the other lines; the last line is then removed. Otherwise
    // false and the list is left as it was. Throws std::invalid_argument for
    // an empty list.
    static bool VerifyAndRemoveStringArrayCheckSum(std::vector<std::string> &aStrList);
    // Sum over every line but the last of the code units of every character
    // but the line's last one, in 32-bit arithmetic with wrap-around.
    static int32_t CheckSum(const std::vector<std::string> &aStrList);
    // Plain text file: true when its last line is the checksum of the
    // others; the line is then removed and the file saved. False when the
    // file is missing, unreadable, empty or its checksum is wrong.
    static bool VerifyCheckSum(const std::string &aFileName);
    // Plain text file: appends the checksum of all its lines as a new last
    // line. A missing file is left alone; errors are swallowed.
    static void AddCheckSumToFile(const std::string &aFileName);

private:
    std::string FKey;
};

// Code unit of an ANSI (Windows-1252) byte: 0x80..0x9F map to their Unicode
// characters (0x81, 0x8D, 0x8F, 0x90 and 0x9D to themselves), other bytes to
// themselves.
uint16_t AnsiCodeUnit(uint8_t b);
// Splits plain text into lines: CR and LF end a line, empty lines are
// dropped, text after the last break is the last line.
std::vector<std::string> SplitPlainLines(const char *text, size_t size);
// Lines joined with CR LF after each one (plain text files).
std::string JoinPlainLines(const std::vector<std::string> &lines);

// Record values: optional leading blanks (space, TAB), optional sign, then
// decimal digits or hexadecimal digits after "$", "x", "X", "0x" or "0X";
// nothing after the digits. Read as a signed 64-bit number (one that does
// not fit fails); res receives its low 32 bits.
bool StrToUInt32(const std::string &S, uint32_t &res);
// The same syntax for the checksum line; the number must lie in the signed
// 32-bit range.
bool StrToInt32(const std::string &S, int32_t &res);

struct TRecEccFile {
    std::string lbl;
    uint32_t value = 0;
};
using TEccFile = std::vector<TRecEccFile>;

struct TRecEccFileIndex {
    std::string lbl;
    int32_t EccIndex = 0;  // position within the parameter table, from 0
};
using TEccFileIndex = std::vector<TRecEccFileIndex>;

// Version text of a header line: the 5 characters that start 8 characters
// after the first character of "version" (or at the line's 8th character
// when the word is missing), blanks trimmed.
std::string EccVersionText(const std::string &headerLine);
// Splits `label<TAB>value;`; false when there is no TAB, no ";" or when the
// first ";" is not the line's last character.
bool SplitRecordLine(const std::string &line, std::string &lbl, std::string &value);
// Records of lines 1.. (line 0 is the header): 0, or ERR_TECH_ECCFILECORRUPTED
// for a malformed line or a value that does not parse.
int32_t ParseEccRecords(const std::vector<std::string> &lines, TEccFile &out);
// Parameter index of a file's lines (checksum line removed) for the count
// record at paramsNbPos (2 or 3): 0, or ERR_TECH_ECCFILECORRUPTED for a
// malformed record line, a count record with a label or a count that does
// not parse, or a table without any labelled record.
int32_t ConvertEccStringsIntoArray(const std::vector<std::string> &lines, int paramsNbPos,
                                   TEccFileIndex &out);
// Position of the first entry labelled exactly ParamLabel (letter case
// counts), or -1.
int32_t GetEccParamIndex(const TEccFileIndex &index, const std::string &ParamLabel);
// True for the labels the two tests below look at: "dev" and "id", in any
// letter case.
bool IsTestedRecordLabel(const std::string &lbl);
// Does the file suit an instrument of this device code ("dev" record rule).
bool IsEccFileCompatible(const TEccFile &f, int deviceCode);
// May the file's technique run on an instrument of this device code ("id"
// record rule; on the GALE2 a file without an "id" record is refused).
bool IsAllowedTech(const TEccFile &f, int deviceCode);

}  // namespace ferrox
