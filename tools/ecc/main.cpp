// ferrox-ecc: compiles readable technique definitions (.tdef) into technique
// files and shows what a technique file holds.
//
//   ferrox-ecc compile [--layout orca3|orca4] [--key K] [--plain] DEF -o FILE
//   ferrox-ecc show [--key K] [--layout auto|orca3|orca4] FILE
//   ferrox-ecc schema DEF... -o FILE.json [--markdown FILE.md]
//
// The schema is the one description of the technique set that everything
// above the library reads (labels, types, units, ranges, data columns, the
// ORCA4-layout device codes); the markdown is its part of the documentation.
//
// Exit status: 0 done, 1 the definition or the file is wrong (the message
// says what and where), 2 bad command line.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "FerroxDef.h"
#include "Settings.h"
#include "UDeviceFamily.h"
#include "UTechniqueFile.h"

namespace {

using namespace ferrox;

// ---------------------------------------------------------------- definitions

enum class TParamType { Int, Bool, Single };

// One "param" line. After parsing, `words` holds exactly LENGTH elements: each int as its
// two's-complement bits, each bool as 0 or 1, each single as its float bits. `line` is kept so
// that a later duplicate label can name the line where the label first appeared.
struct TParamDef {
    std::string label;
    TParamType type = TParamType::Int;
    std::string unit;
    std::vector<uint32_t> words;  // one per element, as written in the file
    std::string meaning;
    int line = 0;
    // Bounds of every element ("range" line); text as written, empty for none.
    std::string minText, maxText;
    // Valid only where the matching has flag is set; `hasRange` refuses a second "range" line for
    // the same parameter.
    double min = 0, max = 0;
    bool hasMin = false, hasMax = false, hasRange = false;
};

// A data column: how many words of a row it takes and how they read.
enum class TColumnType { Time, Single, Int };

// A data column as the schema lists it; its width in words comes from its type when the schema is
// built.
struct TColumnDef {
    std::string name;
    TColumnType type = TColumnType::Single;
    std::string unit;
    std::string meaning;
};

// Everything one .tdef file declares, in the order of its lines; the order of `params` is the
// order of the parameter table in the compiled file.
struct TTechniqueDef {
    std::string name;
    uint32_t id = 0;
    std::string title;
    std::string about;
    std::vector<TParamDef> params;
    std::vector<std::string> settings;  // labels of the hardware settings
    std::vector<TColumnDef> columns;
    // Stays "none" until a "plot" line sets it, which is also how a second "plot" line is
    // detected.
    std::string plot = "none";
    std::vector<std::string> plotColumns;  // the columns the plot draws, by role
    // The number of element records in the parameter table. For example, an array of length 3
    // followed by a scalar gives 4. This number is written as the parameter-count record and as
    // the schema's tableRecords.
    size_t Records() const {
        size_t n = 0;
        for (const TParamDef &p : params) n += p.words.size();
        return n;
    }
};

// Longest label a host can pass (TEccParam.ParamStr).
constexpr size_t kMaxLabel = sizeof(TEccParam::ParamStr);
// Bounds both technique names and column names.
constexpr size_t kMaxName = 64;
// The largest LENGTH that a "param" line may give.
constexpr long kMaxArray = 1019;
// Device code written into the "dev" record of ORCA4-layout files.
constexpr int kOrca4Dev = KOVA_DEV_ORCA72;
// Written as the unlabelled record just before the parameter count.
constexpr uint32_t kFormatRevision = 1;

// Converts to lower case byte by byte, through unsigned char, so bytes above 0x7F never reach
// std::tolower as negative values. Used wherever labels and names are compared without regard to
// case.
std::string Lower(std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Only space and tab separate words, so a carriage return stays inside the last word;
// ParseDefinition strips it from each line first.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Splits a line into blank-separated words; starts[i] is where word i begins.
void Words(const std::string &line, std::vector<std::string> &words, std::vector<size_t> &starts) {
    // Alongside each word, its start offset in the line is recorded, so that callers can take the
    // rest of the line verbatim, inner blanks included (meanings, titles).
    words.clear();
    starts.clear();
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && IsBlank(line[i])) ++i;
        if (i >= line.size()) break;
        const size_t b = i;
        while (i < line.size() && !IsBlank(line[i])) ++i;
        words.push_back(line.substr(b, i - b));
        starts.push_back(b);
    }
}

// A name is 1 to kMaxName characters, each an ASCII letter, a digit or an underscore.
bool IsNameText(const std::string &s) {
    if (s.empty() || s.size() > kMaxName) return false;
    for (char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    return true;
}

// A label: printable ASCII without blanks and ";" (the record terminator).
bool IsLabelText(const std::string &s) {
    // The length limit comes from the host's label buffer.
    if (s.empty() || s.size() > kMaxLabel) return false;
    for (char c : s)
        if (c <= ' ' || c > '~' || c == ';') return false;
    return true;
}

// Accepts one leading "+", which std::from_chars would refuse. The whole text must be consumed,
// and infinities and NaN are refused. On success the float's bit pattern is copied into `bits`
// unchanged; for example "1" gives 0x3F800000.
bool ParseSingle(const std::string &s, uint32_t &bits) {
    const char *b = s.data();
    const char *e = b + s.size();
    if (b != e && *b == '+') ++b;
    float f = 0;
    const auto r = std::from_chars(b, e, f, std::chars_format::general);
    if (r.ec != std::errc() || r.ptr != e || !std::isfinite(f)) return false;
    std::memcpy(&bits, &f, sizeof bits);
    return true;
}

// Plots the schema knows; the command-line tool draws each.
// Each names its columns by role: voltammogram E I CYCLE (I against E, one
// curve per cycle), impedance FREQ MODULUS PHASE (Nyquist and Bode), series
// X Y (Y against X).
struct TPlotKind {
    // `columns` is the number of column names that a "plot" line of this kind must give after the
    // kind.
    const char *name;
    size_t columns;
};
const TPlotKind kPlots[] = {{"voltammogram", 3}, {"impedance", 3}, {"series", 2}};

// The emptiness check in IsNameText runs first, so s[0] always exists here.
bool IsColumnName(const std::string &s) { return IsNameText(s) && !std::isdigit(s[0]); }

// A bound of a "range" line: "-" for none, else a finite number.
bool ParseBound(const std::string &s, double &v) {
    // Parsed at double precision, unlike the single defaults, and checked against the parameter's
    // type by the caller.
    const char *b = s.data();
    const char *e = b + s.size();
    if (b != e && *b == '+') ++b;
    const auto r = std::from_chars(b, e, v, std::chars_format::general);
    return r.ec == std::errc() && r.ptr == e && std::isfinite(v);
}

// The value of an element as the schema states it.
double ElementValue(TParamType t, uint32_t word) {
    // Turns a stored word back into the number that the range check compares. For example, int
    // word 0xFFFFFFFF gives -1, and any nonzero bool gives 1.
    switch (t) {
        case TParamType::Int:
            return static_cast<int32_t>(word);
        case TParamType::Bool:
            return word != 0 ? 1 : 0;
        case TParamType::Single: {
            float f;
            std::memcpy(&f, &word, sizeof f);
            return f;
        }
    }
    return 0;
}

// Ints refuse leading blanks and empty text before StrToInt32 is tried. Bools accept 0, 1, false
// and true in any case. Singles go through ParseSingle.
bool ParseValue(TParamType t, const std::string &s, uint32_t &word) {
    switch (t) {
        case TParamType::Int: {
            int32_t v;
            if (s.empty() || IsBlank(s[0]) || !StrToInt32(s, v)) return false;
            word = static_cast<uint32_t>(v);
            return true;
        }
        case TParamType::Bool: {
            const std::string l = Lower(s);
            if (l == "0" || l == "false")
                word = 0;
            else if (l == "1" || l == "true")
                word = 1;
            else
                return false;
            return true;
        }
        case TParamType::Single:
            return ParseSingle(s, word);
    }
    return false;
}

// Reads a definition; on failure err is "FILE:LINE: what".
bool ParseDefinition(const std::string &text, const std::string &fileName, TTechniqueDef &def,
                     std::string &err) {
    // Reads the text line by line, and each line's first word chooses its handler. "range" and
    // "settings" may only name parameters from earlier lines, and "plot" only columns from earlier
    // lines, so the order of lines matters. The first error stops the parse.
    std::istringstream in(text);
    std::string line;
    int no = 0;
    bool haveName = false, haveId = false;
    std::vector<std::string> w;
    std::vector<size_t> at;
    // Returns false so that each handler can end the parse with `return fail(...)`.
    auto fail = [&](int n, const std::string &what) {
        err = fileName + ":" + std::to_string(n) + ": " + what;
        return false;
    };
    while (std::getline(in, line)) {
        ++no;
        // Lets files with CRLF line endings read like LF files.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        Words(line, w, at);
        // Words never yields an empty word, so w[0][0] always exists; blank lines and "#" comments
        // are skipped.
        if (w.empty() || w[0][0] == '#') continue;
        const std::string &key = w[0];
        if (key == "technique") {
            if (haveName) return fail(no, "second \"technique\" line");
            if (w.size() != 2 || !IsNameText(w[1]))
                return fail(no, "expected: technique NAME (letters, digits, _; at most 64)");
            def.name = w[1];
            haveName = true;
        } else if (key == "id") {
            if (haveId) return fail(no, "second \"id\" line");
            int32_t v;
            if (w.size() != 2 || !StrToInt32(w[1], v) || v < 0)
                return fail(no, "expected: id NUMBER (a technique identifier, 0 or more)");
            def.id = static_cast<uint32_t>(v);
            haveId = true;
        } else if (key == "param") {
            if (w.size() < 6)
                return fail(no, "expected: param LABEL TYPE LENGTH UNIT DEFAULT [MEANING]");
            TParamDef p;
            p.line = no;
            p.label = w[1];
            if (!IsLabelText(p.label))
                return fail(no, "bad label \"" + p.label +
                                    "\" (printable characters without \";\", at most 64)");
            const std::string ll = Lower(p.label);
            // Compared in lower case, like the duplicate check below, so "ID" and "Dev" are
            // refused too; "show" also finds a dev record regardless of case.
            if (ll == "id" || ll == "dev")
                return fail(no, "label \"" + p.label + "\" is reserved for the file's own records");
            for (const TParamDef &q : def.params)
                if (Lower(q.label) == ll)
                    return fail(no, "label \"" + p.label + "\" already used on line " +
                                        std::to_string(q.line));
            if (w[2] == "int")
                p.type = TParamType::Int;
            else if (w[2] == "bool")
                p.type = TParamType::Bool;
            else if (w[2] == "single")
                p.type = TParamType::Single;
            else
                return fail(no, "bad type \"" + w[2] + "\" (int, bool or single)");
            long len = 0;
            // The LENGTH must be plain digits filling the whole word: a sign other than "-", or
            // trailing text, fails.
            const auto r = std::from_chars(w[3].data(), w[3].data() + w[3].size(), len);
            if (r.ec != std::errc() || r.ptr != w[3].data() + w[3].size() || len < 1 ||
                len > kMaxArray)
                return fail(no, "bad array length \"" + w[3] + "\" (1 to 1019)");
            p.unit = w[4] == "-" ? std::string() : w[4];
            std::vector<std::string> vals;
            size_t b = 0;
            // Splits DEFAULT on commas. For example, "1,2,3" gives three values, and "0.5" gives
            // one value, which the code below repeats LENGTH times. An empty piece, as in "1,,2",
            // reaches ParseValue as "" and is refused.
            for (;;) {
                const size_t c = w[5].find(',', b);
                vals.push_back(w[5].substr(b, c == std::string::npos ? std::string::npos : c - b));
                if (c == std::string::npos) break;
                b = c + 1;
            }
            if (vals.size() != 1 && vals.size() != static_cast<size_t>(len))
                return fail(no, "\"" + p.label + "\" has " + std::to_string(len) +
                                    " elements but " + std::to_string(vals.size()) +
                                    " default values (give one for all, or one each)");
            for (const std::string &v : vals) {
                uint32_t word;
                if (!ParseValue(p.type, v, word))
                    return fail(no,
                                "bad " + w[2] + " default \"" + v + "\" for \"" + p.label + "\"");
                p.words.push_back(word);
            }
            // A single default value fills every element.
            if (p.words.size() == 1) p.words.assign(static_cast<size_t>(len), p.words[0]);
            if (w.size() > 6) {
                // The meaning is cut from the original line where the sixth word starts, so its
                // inner blanks are kept; only trailing blanks are trimmed.
                p.meaning = line.substr(at[6]);
                while (!p.meaning.empty() && IsBlank(p.meaning.back())) p.meaning.pop_back();
            }
            def.params.push_back(std::move(p));
        } else if (key == "title" || key == "about") {
            if (w.size() < 2) return fail(no, "expected: " + key + " TEXT");
            std::string rest = line.substr(at[1]);
            while (!rest.empty() && IsBlank(rest.back())) rest.pop_back();
            if (key == "title") {
                if (!def.title.empty()) return fail(no, "second \"title\" line");
                def.title = rest;
            } else {
                // Several "about" lines join into one text with single spaces, while a second
                // "title" line is an error.
                def.about += (def.about.empty() ? "" : " ") + rest;
            }
        } else if (key == "range") {
            if (w.size() != 4) return fail(no, "expected: range LABEL MIN MAX (- for no bound)");
            TParamDef *p = nullptr;
            // Matches the label's exact spelling, unlike the case-blind duplicate check for param
            // lines.
            for (TParamDef &q : def.params)
                if (q.label == w[1]) p = &q;
            if (p == nullptr)
                return fail(no, "range of \"" + w[1] + "\", which no param line before names");
            if (p->hasRange) return fail(no, "second range of \"" + w[1] + "\"");
            if (p->type == TParamType::Bool) return fail(no, "range of \"" + w[1] + "\", a bool");
            // Word 2 is MIN and word 3 is MAX; "-" leaves that bound unset. An int bound must be a
            // whole number within int32.
            for (int k : {2, 3}) {
                double v = 0;
                if (w[k] == "-") continue;
                if (!ParseBound(w[k], v) ||
                    (p->type == TParamType::Int &&
                     (v != std::floor(v) || v < INT32_MIN || v > INT32_MAX)))
                    return fail(no, "bad bound \"" + w[k] + "\" for \"" + w[1] + "\"");
                (k == 2 ? p->min : p->max) = v;
                (k == 2 ? p->hasMin : p->hasMax) = true;
                (k == 2 ? p->minText : p->maxText) = w[k];
            }
            // For example, "range n 5 1" is refused here, before any default is checked against
            // the range.
            if (p->hasMin && p->hasMax && p->min > p->max)
                return fail(no, "range of \"" + w[1] + "\": " + w[2] + " is above " + w[3]);
            p->hasRange = true;
            // Every element's default must lie within the range. For example, defaults "0,5" with
            // "range x 1 -" fail on the 0.
            for (size_t k = 0; k < p->words.size(); ++k) {
                const double v = ElementValue(p->type, p->words[k]);
                if ((p->hasMin && v < p->min) || (p->hasMax && v > p->max))
                    return fail(no, "the default of \"" + w[1] + "\" lies outside its range");
            }
        } else if (key == "settings") {
            if (w.size() < 2) return fail(no, "expected: settings LABEL...");
            // Labels from several "settings" lines add up in order.
            for (size_t k = 1; k < w.size(); ++k) {
                bool known = false;
                for (const TParamDef &q : def.params) known = known || q.label == w[k];
                if (!known)
                    return fail(no, "setting \"" + w[k] + "\", which no param line before names");
                def.settings.push_back(w[k]);
            }
        } else if (key == "column") {
            if (w.size() < 4) return fail(no, "expected: column NAME TYPE UNIT [MEANING]");
            TColumnDef c;
            c.name = w[1];
            // A column name may not begin with a digit; duplicates are compared in lower case.
            if (!IsColumnName(c.name))
                return fail(no, "bad column name \"" + c.name + "\" (letters, digits, _)");
            for (const TColumnDef &o : def.columns)
                if (Lower(o.name) == Lower(c.name))
                    return fail(no, "column \"" + c.name + "\" named twice");
            if (w[2] == "time")
                c.type = TColumnType::Time;
            else if (w[2] == "single")
                c.type = TColumnType::Single;
            else if (w[2] == "int")
                c.type = TColumnType::Int;
            else
                return fail(no, "bad column type \"" + w[2] + "\" (time, single or int)");
            c.unit = w[3] == "-" ? std::string() : w[3];
            if (w.size() > 4) {
                c.meaning = line.substr(at[4]);
                while (!c.meaning.empty() && IsBlank(c.meaning.back())) c.meaning.pop_back();
            }
            def.columns.push_back(std::move(c));
        } else if (key == "plot") {
            // Finds the plot kind by name, then requires exactly that kind's number of column
            // names. For example, "plot series t I" has 2 + 2 words.
            const TPlotKind *kind = nullptr;
            for (const TPlotKind &k : kPlots)
                if (w.size() > 1 && w[1] == k.name) kind = &k;
            if (kind == nullptr || w.size() != 2 + kind->columns)
                return fail(no, "expected: plot voltammogram E I CYCLE, plot impedance FREQ "
                                "MODULUS PHASE or plot series X Y (column names)");
            if (def.plot != "none") return fail(no, "second \"plot\" line");
            // Each plot column must already be declared by a "column" line with the same exact
            // spelling.
            for (size_t k = 2; k < w.size(); ++k) {
                bool known = false;
                for (const TColumnDef &c : def.columns) known = known || c.name == w[k];
                if (!known)
                    return fail(no, "plot of \"" + w[k] + "\", which no column line before names");
                def.plotColumns.push_back(w[k]);
            }
            def.plot = w[1];
        } else {
            return fail(no, "unknown line \"" + key +
                                "\" (technique, id, title, about, param, range, settings, "
                                "column, plot or # comment)");
        }
    }
    // What the whole file lacks has no line of its own.
    if (!haveName)
        err = fileName + ": no \"technique NAME\" line";
    else if (!haveId)
        err = fileName + ": no \"id NUMBER\" line";
    else if (def.params.empty())
        err = fileName + ": no parameter";
    // Success is read from `err` staying empty, so `err` must come in empty; only whole-file
    // omissions are reported without a line number.
    return err.empty();
}

// ---------------------------------------------------------------- compiling

std::string Hex32(uint32_t v) {
    // Always "0x" and eight upper-case hex digits, for example 1.0f gives 0x3F800000.
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08" PRIX32, v);
    return buf;
}

// For example, Record("", "1") gives a tab, then "1;"; an empty label marks a record that
// continues the array before it.
std::string Record(const std::string &label, const std::string &value) {
    return label + "\t" + value + ";";
}

// Plain lines of the file, checksum line included.
std::vector<std::string> PlainLines(const TTechniqueDef &def, bool orca4) {
    // Lays out the file: the header, then id, dev (ORCA4 layout only), format revision and
    // parameter count, then one record per element. The dev record moves the count one record
    // further in the ORCA4 layout. Only the first element of an array carries the label. Singles
    // are written in hex and the other types in signed decimal.
    std::vector<std::string> lines;
    lines.push_back("Ferrox technique " + def.name + " version " + (orca4 ? "5.40" : "5.20"));
    lines.push_back(Record("id", std::to_string(def.id)));
    if (orca4) lines.push_back(Record("dev", std::to_string(kOrca4Dev)));
    lines.push_back(Record("", std::to_string(kFormatRevision)));
    lines.push_back(Record("", std::to_string(def.Records())));
    for (const TParamDef &p : def.params) {
        for (size_t k = 0; k < p.words.size(); ++k) {
            const uint32_t v = p.words[k];
            const std::string text =
                p.type == TParamType::Single ? Hex32(v) : std::to_string(static_cast<int32_t>(v));
            lines.push_back(Record(k == 0 ? p.label : std::string(), text));
        }
    }
    // An empty placeholder is pushed first, so that CheckSum, which skips the last line, covers
    // exactly the lines before it.
    lines.emplace_back();  // CheckSum leaves out the last line
    lines.back() = std::to_string(TEncryptionFile::CheckSum(lines));
    return lines;
}

// Writes to NAME.tmp and renames it over NAME only after the write and the close succeed, so a
// failed write never leaves a partial NAME; on failure the temporary file is removed.
bool WriteFile(const std::string &name, const void *data, size_t size, std::string &err) {
    const std::string tmp = name + ".tmp";
    std::FILE *f = std::fopen(tmp.c_str(), "wb");
    if (f == nullptr) {
        err = "cannot write " + tmp + ": " + std::strerror(errno);
        return false;
    }
    const bool ok = std::fwrite(data, 1, size, f) == size;
    if (std::fclose(f) != 0 || !ok || std::rename(tmp.c_str(), name.c_str()) != 0) {
        err = "cannot write " + name + ": " + std::strerror(errno);
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

// Reads in binary mode so the bytes arrive unchanged; line endings are handled by ParseDefinition.
bool ReadText(const std::string &name, std::string &text, std::string &err) {
    std::ifstream f(name, std::ios::binary);
    if (!f) {
        err = "cannot open " + name + ": " + std::strerror(errno);
        return false;
    }
    std::ostringstream ss;
    ss << f.rdbuf();
    if (f.bad()) {
        err = "cannot read " + name;
        return false;
    }
    text = ss.str();
    return true;
}

// Parses the definition, lays out the lines, and refuses any record line longer than
// kEccIndexLineMax. It then enciphers the text, deciphers it again and parses it with the
// library's own readers, so nothing is written unless it reads back.
int Compile(const std::string &defFile, const std::string &outFile, const std::string &layout,
            const std::string &key, bool plain) {
    std::string text, err;
    TTechniqueDef def;
    if (!ReadText(defFile, text, err) || !ParseDefinition(text, defFile, def, err)) {
        std::fprintf(stderr, "ferrox-ecc: %s\n", err.c_str());
        return 1;
    }
    const bool orca4 = layout == "orca4";
    const std::vector<std::string> lines = PlainLines(def, orca4);
    for (size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].size() > kEccIndexLineMax) {
            std::fprintf(stderr, "ferrox-ecc: %s: line %zu longer than %zu characters\n",
                         defFile.c_str(), i, kEccIndexLineMax);
            return 1;
        }
    }
    const std::string plainText = JoinPlainLines(lines);
    const TEncryptionFile enc(key);
    const std::vector<uint8_t> bytes = enc.EncryptBytes(plainText);

    // Read the result back the way the library will, before writing it.
    std::vector<std::string> back = enc.DecryptBytes(bytes.data(), bytes.size());
    TEccFileIndex index;
    TEccFile records;
    bool good =
        TEncryptionFile::VerifyAndRemoveStringArrayCheckSum(back) &&
        ParseEccRecords(back, records) == 0 &&
        ConvertEccStringsIntoArray(back, orca4 ? PARAMSNB_POS_ORCA4 : PARAMSNB_POS, index) == 0 &&
        index.size() == def.params.size();
    int32_t pos = 0;
    // Each label must be found at the running total of the element counts before it. For example,
    // lengths 3 and 1 put the labels at 0 and 3.
    for (size_t i = 0; good && i < def.params.size(); ++i) {
        good = GetEccParamIndex(index, def.params[i].label) == pos;
        pos += static_cast<int32_t>(def.params[i].words.size());
    }
    if (!good) {
        std::fprintf(stderr, "ferrox-ecc: %s: the compiled file does not read back\n",
                     defFile.c_str());
        return 1;
    }
    // With --plain the checked plain text is written instead of the ciphertext; the check above
    // still ran on the ciphertext.
    const bool written = plain ? WriteFile(outFile, plainText.data(), plainText.size(), err)
                               : WriteFile(outFile, bytes.data(), bytes.size(), err);
    if (!written) {
        std::fprintf(stderr, "ferrox-ecc: %s\n", err.c_str());
        return 1;
    }
    return 0;
}

// ---------------------------------------------------------------- showing

std::string Quoted(const std::string &s) {
    // Makes a line printable for messages: a tab becomes \t, a quote or backslash gets a backslash
    // before it, and other control bytes become \xNN (0x01 gives \x01). Bytes of 0x80 and above
    // pass through unchanged.
    std::string q = "\"";
    for (const char c : s) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '\t')
            q += "\\t";
        else if (c == '"' || c == '\\')
            (q += '\\') += c;
        else if (u < 0x20 || u == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", u);
            q += buf;
        } else
            q += c;
    }
    return q + "\"";
}

// Deciphers the file and checks it step by step: the checksum line, each record's shape and value,
// the layout, and the parameter count. It stops at the first fault and names it, and only a file
// that passes every step is listed.
int Show(const std::string &file, const std::string &layout, const std::string &key) {
    std::vector<std::string> lines;
    try {
        lines = TEncryptionFile(key).DecryptToStrings(file);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "ferrox-ecc: unreadable: %s\n", e.what());
        return 1;
    }
    auto bad = [&](const std::string &what) {
        std::fprintf(stderr, "ferrox-ecc: %s: %s\n", file.c_str(), what.c_str());
        return 1;
    };
    if (lines.empty()) return bad("checksum line missing: the file deciphers to no line");
    const int32_t computed = TEncryptionFile::CheckSum(lines);
    int32_t stored;
    // A last line that is not a number usually comes from the wrong key, so the message gives the
    // checksum computed from the other lines.
    if (!StrToInt32(lines.back(), stored))
        return bad("checksum line missing: the last line " + Quoted(lines.back()) +
                   " is no number (checksum of the lines before it: " + std::to_string(computed) +
                   "; wrong key?)");
    if (stored != computed)
        return bad("checksum wrong: the file says " + std::to_string(stored) + ", its lines give " +
                   std::to_string(computed));
    // Removes the checksum line, leaving the header in lines[0] and the records after it.
    lines.pop_back();
    if (lines.empty()) return bad("no header line");

    // Records, line by line, so that the first bad one is named.
    TEccFile records;
    // Record numbers count from the line after the header, so line i holds record i - 1.
    for (size_t i = 1; i < lines.size(); ++i) {
        TRecEccFile r;
        std::string value;
        if (!SplitRecordLine(lines[i], r.lbl, value))
            return bad("malformed line " + std::to_string(i) + " (record " + std::to_string(i - 1) +
                       "): " + Quoted(lines[i]) + " (expected label<TAB>value;)");
        if (!StrToUInt32(value, r.value))
            return bad("malformed line " + std::to_string(i) + " (record " + std::to_string(i - 1) +
                       "): " + Quoted(lines[i]) + " (value " + Quoted(value) +
                       " is no 32-bit number)");
        records.push_back(std::move(r));
    }
    bool hasDev = false;
    for (const TRecEccFile &r : records) hasDev = hasDev || Lower(r.lbl) == "dev";
    // In auto mode, the ORCA4 layout is chosen when a dev record appears anywhere, in any case.
    const bool orca4 = layout == "orca4" || (layout == "auto" && hasDev);
    const size_t countPos = orca4 ? PARAMSNB_POS_ORCA4 : PARAMSNB_POS;
    if (records.size() <= countPos)
        return bad("bad parameter count: no record " + std::to_string(countPos) +
                   " (the file has " + std::to_string(records.size()) + " records)");
    if (!records[countPos].lbl.empty())
        return bad("bad parameter count: record " + std::to_string(countPos) + " has the label " +
                   Quoted(records[countPos].lbl));
    const uint64_t count = records[countPos].value;
    // The count must equal the number of records after it exactly; the size check above keeps this
    // subtraction from going below zero.
    const uint64_t after = records.size() - countPos - 1;
    if (count != after)
        return bad("bad parameter count: record " + std::to_string(countPos) + " says " +
                   std::to_string(count) + ", " + std::to_string(after) + " records follow it");
    TEccFileIndex index;
    // Indexed from `lines`, which still start with the header, just as Compile indexes the
    // deciphered lines.
    if (ConvertEccStringsIntoArray(lines, static_cast<int>(countPos), index) != 0)
        return bad("no parameter: the parameter table has no labelled record whose line fits in " +
                   std::to_string(kEccIndexLineMax) + " characters");

    std::printf("file:     %s\n", file.c_str());
    std::printf("header:   %s\n", lines[0].c_str());
    std::printf("version:  %s\n", EccVersionText(lines[0]).c_str());
    std::printf("checksum: %" PRId32 " (good)\n", stored);
    std::printf("layout:   %s (parameter count at record %zu)\n", orca4 ? "orca4" : "orca3",
                countPos);
    std::printf("records:  %zu, parameters: %zu in %" PRIu64 " records\n", records.size(),
                index.size(), count);
    std::printf("%5s  %-20s %11s  %-10s  %s\n", "index", "label", "decimal", "hex", "parameter");
    std::string param;
    size_t element = 0;
    // Names each record: the records before the count by their role, and the records after it by
    // parameter and element. A labelled record starts a new parameter, and each unlabelled record
    // is that parameter's next element.
    for (size_t i = 0; i < records.size(); ++i) {
        const TRecEccFile &r = records[i];
        std::string what;
        if (i < countPos) {
            const std::string l = Lower(r.lbl);
            what = l == "id" ? "(technique id)" : l == "dev" ? "(device code)" : "";
            // Only an unlabelled record just before the count is taken for the format revision.
            if (r.lbl.empty() && i + 1 == countPos) what = "(format revision)";
        } else if (i == countPos) {
            what = "(parameter count)";
        } else if (i > countPos) {
            if (!r.lbl.empty()) {
                param = r.lbl;
                element = 0;
            } else {
                ++element;
            }
            // A lone labelled record prints as the bare label; arrays print as label[k]. For
            // example, a three-element "E" gives E[0], E[1] and E[2].
            if (param.empty())
                what = "(no parameter)";
            else
                what = element == 0 && (i + 1 >= records.size() || !records[i + 1].lbl.empty())
                           ? param
                           : param + "[" + std::to_string(element) + "]";
        }
        // Sized to hold the fixed columns plus the label; the text is then cut to the length that
        // snprintf reports.
        std::string out(r.lbl.size() + 80, '\0');
        const int n =
            std::snprintf(out.data(), out.size(), "%5zu  %-20s %11" PRId32 "  %-10s  ", i,
                          r.lbl.c_str(), static_cast<int32_t>(r.value), Hex32(r.value).c_str());
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        out += what;
        while (!out.empty() && out.back() == ' ') out.pop_back();
        // Trailing spaces are trimmed, which matters for rows with no name in the last column.
        std::puts(out.c_str());
    }
    return 0;
}

// ---------------------------------------------------------------- the schema

using Json = nlohmann::ordered_json;

const char *TypeName(TParamType t) {
    return t == TParamType::Int ? "int" : t == TParamType::Bool ? "bool" : "single";
}

// The shortest decimal text that reads back as the same single.
std::string SingleText(float f) {
    // std::to_chars for a float gives the shortest text that reads back as the same float.
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, f);
    return std::string(buf, r.ptr);
}

// An element's default as the schema writes it: a single as the double whose
// shortest text is the single's, so that 0.01 stays 0.01.
Json DefaultJson(TParamType t, uint32_t word) {
    // A single's default goes through its shortest text. For example, 0.01f widened directly to
    // double would be about 0.0099999998, while the text "0.01" parses to the double 0.01.
    switch (t) {
        case TParamType::Int:
            return static_cast<int32_t>(word);
        case TParamType::Bool:
            return word != 0;
        case TParamType::Single: {
            float f;
            std::memcpy(&f, &word, sizeof f);
            return std::strtod(SingleText(f).c_str(), nullptr);
        }
    }
    return nullptr;
}

// Int bounds become JSON integers without a fraction; the parser has already checked that they are
// whole and fit in int32.
Json BoundJson(TParamType t, double v) {
    if (t == TParamType::Int) return static_cast<int64_t>(v);
    return v;
}

std::string FileStem(const std::string &name) { return Lower(name); }

// Builds the JSON schema from the parsed definitions, in the order given, with ORCA4-layout device
// codes taken from IsOrca4Layout over 0 to 255.
Json SchemaOf(const std::vector<TTechniqueDef> &defs) {
    Json root;
    root["format"] = 1;
    root["about"] =
        "The Ferrox technique set: generated from techniques/*.tdef by ferrox-ecc at build time.";
    // The device codes whose technique files use the ORCA4 layout (<name>4.ecc).
    Json devices = Json::array();
    for (int d = 0; d <= 255; ++d)
        if (IsOrca4Layout(d)) devices.push_back(d);
    root["orca4LayoutDevices"] = devices;
    root["parameterCountRecord"] = {{"orca3", PARAMSNB_POS}, {"orca4", PARAMSNB_POS_ORCA4}};
    Json techs = Json::array();
    for (const TTechniqueDef &def : defs) {
        Json t;
        t["name"] = def.name;
        t["id"] = def.id;
        t["title"] = def.title;
        t["about"] = def.about;
        t["files"] = {{"orca3", FileStem(def.name) + ".ecc"},
                      {"orca4", FileStem(def.name) + "4.ecc"}};
        t["tableRecords"] = def.Records();
        Json params = Json::array();
        // The running element position, the same one that Compile checks against the library's
        // index.
        size_t pos = 0;
        for (const TParamDef &p : def.params) {
            Json j;
            j["label"] = p.label;
            j["type"] = TypeName(p.type);
            j["length"] = p.words.size();
            j["position"] = pos;
            j["unit"] = p.unit;
            // A parameter whose elements share one default is written as a scalar; otherwise it is
            // written as an array of all the elements.
            bool same = true;
            for (uint32_t w : p.words) same = same && w == p.words[0];
            if (same) {
                j["default"] = DefaultJson(p.type, p.words[0]);
            } else {
                Json d = Json::array();
                for (uint32_t w : p.words) d.push_back(DefaultJson(p.type, w));
                j["default"] = d;
            }
            if (p.hasMin) j["min"] = BoundJson(p.type, p.min);
            if (p.hasMax) j["max"] = BoundJson(p.type, p.max);
            j["meaning"] = p.meaning;
            params.push_back(j);
            pos += p.words.size();
        }
        t["params"] = params;
        t["settings"] = def.settings;
        Json cols = Json::array();
        size_t word = 0;
        for (const TColumnDef &c : def.columns) {
            // A time column takes two words and any other column takes one. For example, time,
            // single and int columns sit at words 0, 2 and 3, and rowWords is 4.
            const size_t n = c.type == TColumnType::Time ? 2 : 1;
            cols.push_back({{"name", c.name},
                            {"type", c.type == TColumnType::Time     ? "time"
                                     : c.type == TColumnType::Single ? "single"
                                                                     : "int"},
                            {"word", word},
                            {"words", n},
                            {"unit", c.unit},
                            {"meaning", c.meaning}});
            word += n;
        }
        t["columns"] = cols;
        t["rowWords"] = word;
        t["plot"] = {{"kind", def.plot}, {"columns", def.plotColumns}};
        techs.push_back(t);
    }
    root["techniques"] = techs;
    return root;
}

// A value of the schema as the documentation writes it.
std::string ValueText(const Json &v) {
    // Float defaults and bounds print through their single's shortest text, so 0.01 shows as
    // "0.01" in the table.
    if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
    if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
    if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
    if (v.is_number_float()) return SingleText(static_cast<float>(v.get<double>()));
    return v.dump();
}

// Puts a backslash before each "|" so that a label, unit or meaning cannot split a markdown table
// cell.
std::string Cell(const std::string &s) {
    std::string out;
    for (char c : s) {
        if (c == '|') out += '\\';
        out += c;
    }
    return out;
}

// The technique set's part of docs/techniques.md, written from the schema.
std::string MarkdownOf(const Json &schema) {
    // Writes one section per technique: a heading, the file names, a parameter table, then the
    // columns, settings and plot on one line.
    std::ostringstream md;
    md << "<!-- generated from the technique schema by `ferrox-ecc schema --markdown`; "
          "edit techniques/*.tdef, then run tools/update-technique-docs.sh -->\n";
    for (const Json &t : schema["techniques"]) {
        md << "\n### " << t["name"].get<std::string>() << ": " << t["title"].get<std::string>()
           << " (id " << t["id"].get<uint32_t>() << ", *N* = " << t["tableRecords"].get<size_t>()
           << ")\n\n";
        md << "Files `" << t["files"]["orca3"].get<std::string>() << "`, `"
           << t["files"]["orca4"].get<std::string>() << "`.";
        if (!t["about"].get<std::string>().empty()) md << " " << t["about"].get<std::string>();
        md << "\n\n| Position | Label | Type | Unit | Range | Default | Meaning |\n"
              "|---|---|---|---|---|---|---|\n";
        for (const Json &p : t["params"]) {
            // Array rows show the first and last positions, for example "3..6" for four elements
            // at position 3.
            const size_t pos = p["position"], len = p["length"];
            std::string range;
            // A range with only one bound is written with ≥ or ≤; a parameter without bounds gets
            // an empty cell.
            if (p.contains("min") && p.contains("max"))
                range = ValueText(p["min"]) + " .. " + ValueText(p["max"]);
            else if (p.contains("min"))
                range = "≥ " + ValueText(p["min"]);
            else if (p.contains("max"))
                range = "≤ " + ValueText(p["max"]);
            std::string def;
            if (p["default"].is_array()) {
                for (const Json &v : p["default"]) def += (def.empty() ? "" : ", ") + ValueText(v);
            } else {
                def = ValueText(p["default"]);
            }
            md << "| "
               << (len == 1 ? std::to_string(pos)
                            : std::to_string(pos) + ".." + std::to_string(pos + len - 1))
               << " | " << Cell(p["label"]) << " | " << p["type"].get<std::string>()
               << (len == 1 ? "" : "[" + std::to_string(len) + "]") << " | "
               << Cell(p["unit"].get<std::string>()) << " | " << range << " | " << def << " | "
               << Cell(p["meaning"].get<std::string>()) << " |\n";
        }
        md << "\n";
        if (t["columns"].empty()) {
            md << "No data points.";
        } else {
            md << "Data columns (" << t["rowWords"].get<size_t>() << " words a row): ";
            bool first = true;
            for (const Json &c : t["columns"]) {
                const std::string unit = c["unit"];
                const std::string type = c["type"];
                md << (first ? "" : ", ") << "`" << c["name"].get<std::string>() << "` ("
                   << (unit.empty() ? "" : Cell(unit) + ", ") << (type == "time" ? "2 words" : type)
                   << ": " << Cell(c["meaning"].get<std::string>()) << ")";
                first = false;
            }
            md << ".";
        }
        if (!t["settings"].empty()) {
            md << " Hardware settings:";
            bool first = true;
            for (const Json &s : t["settings"]) {
                md << (first ? " " : ", ") << s.get<std::string>();
                first = false;
            }
            md << ".";
        }
        if (t["plot"]["kind"] != "none") {
            md << " Plot: " << t["plot"]["kind"].get<std::string>() << " of";
            for (const Json &c : t["plot"]["columns"]) md << " `" << c.get<std::string>() << "`";
            md << ".";
        }
        md << "\n";
    }
    return md.str();
}

// Every definition must parse. Names are compared without regard to case and ids exactly, so a
// repeat of either is refused. The JSON is written first and the markdown second; both are
// produced from the same schema object.
int Schema(const std::vector<std::string> &defFiles, const std::string &outFile,
           const std::string &mdFile) {
    std::vector<TTechniqueDef> defs;
    for (const std::string &f : defFiles) {
        std::string text, err;
        TTechniqueDef def;
        if (!ReadText(f, text, err) || !ParseDefinition(text, f, def, err)) {
            std::fprintf(stderr, "ferrox-ecc: %s\n", err.c_str());
            return 1;
        }
        for (const TTechniqueDef &o : defs)
            if (Lower(o.name) == Lower(def.name) || o.id == def.id) {
                std::fprintf(stderr, "ferrox-ecc: %s: technique %s (id %u) named twice\n",
                             f.c_str(), def.name.c_str(), def.id);
                return 1;
            }
        defs.push_back(std::move(def));
    }
    // Ids are unique after the check above, so sorting by id fixes the output order whatever order
    // the files were given in.
    std::sort(defs.begin(), defs.end(),
              [](const TTechniqueDef &a, const TTechniqueDef &b) { return a.id < b.id; });
    const Json schema = SchemaOf(defs);
    // Indented by two spaces and ending with a newline.
    const std::string text = schema.dump(2) + "\n";
    std::string err;
    if (!WriteFile(outFile, text.data(), text.size(), err)) {
        std::fprintf(stderr, "ferrox-ecc: %s\n", err.c_str());
        return 1;
    }
    if (!mdFile.empty()) {
        const std::string md = MarkdownOf(schema);
        if (!WriteFile(mdFile, md.data(), md.size(), err)) {
            std::fprintf(stderr, "ferrox-ecc: %s\n", err.c_str());
            return 1;
        }
    }
    return 0;
}

}  // namespace

// Exactly one subcommand is required. A command-line error exits with 2 (help exits with 0),
// errors from the work itself exit with 1, and success exits with 0.
int main(int argc, char **argv) {
    CLI::App app{"Compiles technique definitions into technique files and shows technique files."};
    app.require_subcommand(1);
    // Each subcommand's --key starts from this key.
    const std::string defaultKey = TechniqueKey();

    // The compile and show options keep separate variables, so compile's layout default is orca3
    // while show's is auto.
    std::string defFile, outFile, layout = "orca3", key = defaultKey;
    bool plain = false;
    CLI::App *compile = app.add_subcommand("compile", "compile a definition (.tdef) into a file");
    compile->add_option("DEF", defFile, "technique definition")->required();
    compile->add_option("-o,--output", outFile, "technique file to write")->required();
    compile->add_option("--layout", layout, "record layout: orca3 (default) or orca4")
        ->check(CLI::IsMember({"orca3", "orca4"}));
    compile->add_option("--key", key, "key text (default: the library's key)");
    compile->add_flag("--plain", plain, "write the plain text, not enciphered");

    std::string file, showLayout = "auto", showKey = defaultKey;
    CLI::App *show = app.add_subcommand("show", "decipher, check and list a technique file");
    show->add_option("FILE", file, "technique file")->required();
    show->add_option("--key", showKey, "key text (default: the library's key)");
    show->add_option("--layout", showLayout,
                     "record layout: auto (default: orca4 when there is a dev record), orca3 "
                     "or orca4")
        ->check(CLI::IsMember({"auto", "orca3", "orca4"}));
    std::vector<std::string> schemaDefs;
    std::string schemaOut, schemaMd;
    CLI::App *schema =
        app.add_subcommand("schema", "write the technique set's schema (JSON) from definitions");
    schema->add_option("DEF", schemaDefs, "technique definitions (.tdef)")->required();
    schema->add_option("-o,--output", schemaOut, "schema file to write (JSON)")->required();
    schema->add_option("--markdown", schemaMd, "also write the set's documentation (markdown)");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // app.exit prints CLI11's message and returns its status; any nonzero status becomes 2, as
        // the usage promises.
        const int rc = app.exit(e);
        return rc == 0 ? 0 : 2;
    }
    try {
        // One subcommand is required, so when neither compile nor schema ran, show did.
        if (*compile) return Compile(defFile, outFile, layout, key, plain);
        if (*schema) return Schema(schemaDefs, schemaOut, schemaMd);
        return Show(file, showLayout, showKey);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "ferrox-ecc: %s\n", e.what());
        return 1;
    }
}
