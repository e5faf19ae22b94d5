// ferrox-ecc: compiles readable technique definitions (.tdef) into technique
// files and shows what a technique file holds.
//
//   ferrox-ecc compile [--layout orca3|orca4] [--key K] [--plain] DEF -o FILE
//   ferrox-ecc show [--key K] [--layout auto|orca3|orca4] FILE
//
// Exit status: 0 done, 1 the definition or the file is wrong (the message
// says what and where), 2 bad command line.
#include <CLI/CLI.hpp>
#include <cctype>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "FerroxDef.h"
#include "UTechniqueFile.h"
#include "Settings.h"

namespace {

using namespace ferrox;

// ---------------------------------------------------------------- definitions

enum class TParamType { Int, Bool, Single };

struct TParamDef {
    std::string label;
    TParamType type = TParamType::Int;
    std::string unit;
    std::vector<uint32_t> words;  // one per element, as written in the file
    std::string meaning;
    int line = 0;
};

struct TTechniqueDef {
    std::string name;
    uint32_t id = 0;
    std::vector<TParamDef> params;
    size_t Records() const {
        size_t n = 0;
        for (const TParamDef &p : params) n += p.words.size();
        return n;
    }
};

// Longest label a host can pass (TEccParam.ParamStr).
constexpr size_t kMaxLabel = sizeof(TEccParam::ParamStr);
constexpr size_t kMaxName = 64;
constexpr long kMaxArray = 1019;
// Device code written into the "dev" record of ORCA4-layout files.
constexpr int kOrca4Dev = KOVA_DEV_ORCA72;
constexpr uint32_t kFormatRevision = 1;

std::string Lower(std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Splits a line into blank-separated words; starts[i] is where word i begins.
void Words(const std::string &line, std::vector<std::string> &words, std::vector<size_t> &starts) {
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

bool IsNameText(const std::string &s) {
    if (s.empty() || s.size() > kMaxName) return false;
    for (char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    return true;
}

// A label: printable ASCII without blanks and ";" (the record terminator).
bool IsLabelText(const std::string &s) {
    if (s.empty() || s.size() > kMaxLabel) return false;
    for (char c : s)
        if (c <= ' ' || c > '~' || c == ';') return false;
    return true;
}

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
    std::istringstream in(text);
    std::string line;
    int no = 0;
    bool haveName = false, haveId = false;
    std::vector<std::string> w;
    std::vector<size_t> at;
    auto fail = [&](int n, const std::string &what) {
        err = fileName + ":" + std::to_string(n) + ": " + what;
        return false;
    };
    while (std::getline(in, line)) {
        ++no;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        Words(line, w, at);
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
            const auto r = std::from_chars(w[3].data(), w[3].data() + w[3].size(), len);
            if (r.ec != std::errc() || r.ptr != w[3].data() + w[3].size() || len < 1 ||
                len > kMaxArray)
                return fail(no, "bad array length \"" + w[3] + "\" (1 to 1019)");
            p.unit = w[4] == "-" ? std::string() : w[4];
            std::vector<std::string> vals;
            size_t b = 0;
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
            if (p.words.size() == 1) p.words.assign(static_cast<size_t>(len), p.words[0]);
            if (w.size() > 6) {
                p.meaning = line.substr(at[6]);
                while (!p.meaning.empty() && IsBlank(p.meaning.back())) p.meaning.pop_back();
            }
            def.params.push_back(std::move(p));
        } else {
            return fail(no, "unknown line \"" + key + "\" (technique, id, param or # comment)");
        }
    }
    // What the whole file lacks has no line of its own.
    if (!haveName)
        err = fileName + ": no \"technique NAME\" line";
    else if (!haveId)
        err = fileName + ": no \"id NUMBER\" line";
    else if (def.params.empty())
        err = fileName + ": no parameter";
    return err.empty();
}

// ---------------------------------------------------------------- compiling

std::string Hex32(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08" PRIX32, v);
    return buf;
}

std::string Record(const std::string &label, const std::string &value) {
    return label + "\t" + value + ";";
}

// Plain lines of the file, checksum line included.
std::vector<std::string> PlainLines(const TTechniqueDef &def, bool orca4) {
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
    lines.emplace_back();  // CheckSum leaves out the last line
    lines.back() = std::to_string(TEncryptionFile::CheckSum(lines));
    return lines;
}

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
    for (size_t i = 0; good && i < def.params.size(); ++i) {
        good = GetEccParamIndex(index, def.params[i].label) == pos;
        pos += static_cast<int32_t>(def.params[i].words.size());
    }
    if (!good) {
        std::fprintf(stderr, "ferrox-ecc: %s: the compiled file does not read back\n",
                     defFile.c_str());
        return 1;
    }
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
    if (!StrToInt32(lines.back(), stored))
        return bad("checksum line missing: the last line " + Quoted(lines.back()) +
                   " is no number (checksum of the lines before it: " + std::to_string(computed) +
                   "; wrong key?)");
    if (stored != computed)
        return bad("checksum wrong: the file says " + std::to_string(stored) + ", its lines give " +
                   std::to_string(computed));
    lines.pop_back();
    if (lines.empty()) return bad("no header line");

    // Records, line by line, so that the first bad one is named.
    TEccFile records;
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
    const bool orca4 = layout == "orca4" || (layout == "auto" && hasDev);
    const size_t countPos = orca4 ? PARAMSNB_POS_ORCA4 : PARAMSNB_POS;
    if (records.size() <= countPos)
        return bad("bad parameter count: no record " + std::to_string(countPos) +
                   " (the file has " + std::to_string(records.size()) + " records)");
    if (!records[countPos].lbl.empty())
        return bad("bad parameter count: record " + std::to_string(countPos) + " has the label " +
                   Quoted(records[countPos].lbl));
    const uint64_t count = records[countPos].value;
    const uint64_t after = records.size() - countPos - 1;
    if (count != after)
        return bad("bad parameter count: record " + std::to_string(countPos) + " says " +
                   std::to_string(count) + ", " + std::to_string(after) + " records follow it");
    TEccFileIndex index;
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
    for (size_t i = 0; i < records.size(); ++i) {
        const TRecEccFile &r = records[i];
        std::string what;
        if (i < countPos) {
            const std::string l = Lower(r.lbl);
            what = l == "id" ? "(technique id)" : l == "dev" ? "(device code)" : "";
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
            if (param.empty())
                what = "(no parameter)";
            else
                what = element == 0 && (i + 1 >= records.size() || !records[i + 1].lbl.empty())
                           ? param
                           : param + "[" + std::to_string(element) + "]";
        }
        std::string out(r.lbl.size() + 80, '\0');
        const int n =
            std::snprintf(out.data(), out.size(), "%5zu  %-20s %11" PRId32 "  %-10s  ", i,
                          r.lbl.c_str(), static_cast<int32_t>(r.value), Hex32(r.value).c_str());
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        out += what;
        while (!out.empty() && out.back() == ' ') out.pop_back();
        std::puts(out.c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"Compiles technique definitions into technique files and shows technique files."};
    app.require_subcommand(1);
    const std::string defaultKey = TechniqueKey();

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
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        const int rc = app.exit(e);
        return rc == 0 ? 0 : 2;
    }
    try {
        if (*compile) return Compile(defFile, outFile, layout, key, plain);
        return Show(file, showLayout, showKey);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "ferrox-ecc: %s\n", e.what());
        return 1;
    }
}
