// The C++ layer (include/ferrox/ferrox.hpp): errors, the technique schema,
// parameters, instruments and runs, over the exported C interface only.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>

#include "Os.h"
#include "ferrox/ferrox.hpp"

namespace ferrox {

namespace {

// Lower-cases byte by byte; the cast to unsigned char keeps bytes above 127 from reaching
// std::tolower as negative values. Used for case-insensitive matches of technique names, parameter
// hints, bool words and addresses.
std::string Lower(std::string_view s) {
    std::string r(s);
    for (char &c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

// Writes the shortest text that reads back as the same double, with no locale, for example 2.5 as
// "2.5" and 1e300 as "1e+300". 32 bytes hold any such form.
std::string Num(double v) {
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// Seconds of a monotonic clock.
double Now() {
    // A steady clock, so deadlines and Elapsed are not moved when the wall clock is set.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Used between idle polls of a channel and between Run::Next attempts.
void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The folder of the C library, where its technique and firmware files lie.
std::string LibraryFolder() {
    // Derived from InstalledPath, so it is "." when the module's folder cannot be found. Both the
    // advice table and the {library} placeholder depend on it.
    return std::filesystem::path(Schema::InstalledPath()).parent_path().string();
}

// Every usage error is a ParameterError, which BuildSequence catches to add the step's position.
ParameterError UsageError(const std::string &context, const std::string &what) {
    return ParameterError(context, what);
}

}  // namespace

// ------------------------------------------------------------------ errors

namespace {
// For example code -201, context "connect to usb1", text T and advice A give "connect to usb1: T
// (error -201): A". Code 0 leaves the "(error N)" part out, and an empty context leaves out the
// leading "context: ".
std::string ErrorWhat(int code, const std::string &context, const std::string &text,
                      const std::string &advice) {
    std::string w = context.empty() ? text : context + ": " + text;
    if (code != 0) w += " (error " + std::to_string(code) + ")";
    if (!advice.empty()) w += ": " + advice;
    return w;
}
}  // namespace

// The base is built first, from the strings while they are still whole. The moves into the members
// come after it, in declaration order, so the what() text is complete before the members take the
// strings.
Error::Error(int code, std::string context, std::string libraryText, std::string advice)
    : std::runtime_error(ErrorWhat(code, context, libraryText, advice)),
      FCode(code),
      FContext(std::move(context)),
      FText(std::move(libraryText)),
      FAdvice(std::move(advice)) {}

Error::~Error() = default;

// The code stays out of the text: nothing was sent, the library said nothing.
ParameterError::ParameterError(std::string context, std::string what)
    : Error(0, std::move(context), std::move(what), {}) {
    // The base sees 0, so what() carries no error number, but code() still reports
    // ERR_GEN_INVALIDPARAMETERS so callers can tell usage errors by code.
    FCode = ERR_GEN_INVALIDPARAMETERS;
}

ParameterError::~ParameterError() = default;

namespace {
// For example, running with technique "CV" and no mark gives "is running CV, a run no layer of
// ours marked". Stopped with points left gives "still holds points of CV, " followed by the mark's
// Describe text.
std::string BusyText(bool running, const RunMark *mark, const std::string &technique) {
    std::string t = running ? "is running" : "still holds points";
    if (!technique.empty()) t += (running ? " " : " of ") + technique;
    t += ", " + (mark != nullptr ? mark->Describe() : std::string("a run no layer of ours marked"));
    return t;
}
}  // namespace

// The code is ERR_GEN_CHANNEL_RUNNING whether the channel runs or only holds points. FRunning
// tells the two apart.
ChannelBusy::ChannelBusy(int channel, bool running, const RunMark *mark,
                         const std::string &technique, std::string advice)
    : Error(ERR_GEN_CHANNEL_RUNNING, "channel " + std::to_string(channel),
            BusyText(running, mark, technique), std::move(advice)),
      FChannel(channel),
      FRunning(running) {}

ChannelBusy::~ChannelBusy() = default;

// size goes in as the buffer's capacity. Any failure of the lookup itself gives "unknown error"
// rather than an exception, so building an Error never throws here.
std::string ErrorText(int code) {
    char text[512];
    Cardinal size = sizeof text;
    if (OV_GetErrorMsg(code, text, &size) != ERR_NOERROR) return "unknown error";
    return text;
}

namespace {
// The advice table (ferrox-advice.json beside the library), read once: code
// -> text with {address} and {library} still in it. Empty when the file is
// missing or unreadable: errors then carry the library's text alone.
const std::map<int, std::string> &AdviceTable() {
    // The file is read once per process, even when it is missing; a later change to the file is
    // not seen until restart.
    static std::once_flag once;
    static std::map<int, std::string> table;
    std::call_once(once, [] {
        std::ifstream f(std::filesystem::path(LibraryFolder()) / "ferrox-advice.json");
        // A missing file leaves the table empty, and Advice then returns "" for every code.
        if (!f) return;
        try {
            const nlohmann::json j = nlohmann::json::parse(f);
            for (const nlohmann::json &e : j.at("advice"))
                table[e.at("code").get<int>()] = e.at("advice").get<std::string>();
        } catch (const nlohmann::json::exception &) {
            // A file that breaks partway leaves no partial table: either every entry is loaded or
            // none is.
            table.clear();
        }
    });
    return table;
}

// The search resumes after the inserted text, so a replacement that itself contains `what` is not
// expanded again and the loop ends.
void ReplaceAll(std::string &s, std::string_view what, const std::string &by) {
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + by.size()))
        s.replace(at, what.size(), by);
}
}  // namespace

// Unknown codes give "", which ErrorWhat then leaves out. With no address, {address} becomes "the
// instrument".
std::string Advice(int code, const std::string &address) {
    const auto &table = AdviceTable();
    const auto it = table.find(code);
    if (it == table.end()) return {};
    std::string text = it->second;
    ReplaceAll(text, "{address}", address.empty() ? std::string("the instrument") : address);
    ReplaceAll(text, "{library}", LibraryFolder());
    return text;
}

// Every library return code goes through here. Any nonzero code becomes an Error carrying the
// library's text and the advice for that code, with the address filled in.
void Check(int code, const std::string &context, const std::string &address) {
    if (code != ERR_NOERROR) throw Error(code, context, ErrorText(code), Advice(code, address));
}

// ------------------------------------------------------------------ schema

const char *TypeName(ParamType t) {
    // "?" covers a value outside the enum, which the switch does not list.
    switch (t) {
        case ParamType::Int:
            return "int";
        case ParamType::Bool:
            return "bool";
        case ParamType::Single:
            return "single";
    }
    return "?";
}

// For example, name "I" with unit "mA" gives the CSV header "I_mA", and a unitless column keeps
// its bare name.
std::string ColumnInfo::Header() const { return unit.empty() ? name : name + "_" + unit; }

// An exact, case-sensitive linear search. A null result is what lets BuildParams look for a
// case-only mismatch to hint at.
const ParamInfo *TechniqueInfo::Param(std::string_view label) const {
    for (const ParamInfo &p : params)
        if (p.label == label) return &p;
    return nullptr;
}

const ColumnInfo *TechniqueInfo::Column(std::string_view n) const {
    for (const ColumnInfo &c : columns)
        if (c.name == n) return &c;
    return nullptr;
}

// Comma-separated, in schema order; used only in error messages.
std::string TechniqueInfo::Labels() const {
    std::string s;
    for (const ParamInfo &p : params) s += (s.empty() ? "" : ", ") + p.label;
    return s;
}

// A required key that is missing, or has the wrong JSON type, throws a json exception that the
// outer catch turns into "not a technique schema". Optional keys such as title, unit and meaning
// fall back to "".
Schema Schema::Load(const std::string &path) {
    const std::string context = "technique schema " + path;
    std::ifstream f(path);
    // errno is read right after the failed open, before any other call can change it.
    if (!f)
        throw Error(0, context, std::string("cannot open: ") + std::strerror(errno),
                    "it is built with the library (ferrox-techniques.json beside it)");
    Schema s;
    try {
        const nlohmann::json j = nlohmann::json::parse(f);
        // Only format 1 is accepted; dump() shows the value as given, including a string or null.
        if (j.at("format").get<int>() != 1)
            throw Error(0, context, "format " + j.at("format").dump() + " is not 1",
                        "use the schema built with this library");
        // Device codes whose technique files use the orca4 layout; FileFor and IsOrca4Layout
        // search this list.
        s.FOrca4 = j.at("orca4LayoutDevices").get<std::vector<int>>();
        for (const auto &t : j.at("techniques")) {
            TechniqueInfo ti;
            ti.name = t.at("name");
            ti.id = t.at("id");
            ti.title = t.value("title", "");
            ti.about = t.value("about", "");
            ti.fileOrca3 = t.at("files").at("orca3");
            ti.fileOrca4 = t.at("files").at("orca4");
            ti.tableRecords = t.at("tableRecords");
            for (const auto &p : t.at("params")) {
                ParamInfo pi;
                pi.label = p.at("label");
                const std::string type = p.at("type");
                // Any other text maps to Single first, and the check below then rejects it, so
                // only "int", "bool" and "single" get through.
                pi.type = type == "int"    ? ParamType::Int
                          : type == "bool" ? ParamType::Bool
                                           : ParamType::Single;
                if (type != "int" && type != "bool" && type != "single")
                    throw Error(0, context, "parameter " + pi.label + " has the type " + type,
                                "use the schema built with this library");
                pi.length = p.at("length");
                pi.position = p.at("position");
                pi.unit = p.value("unit", "");
                pi.meaning = p.value("meaning", "");
                const auto &d = p.at("default");
                // Bool defaults become 1.0 or 0.0, so every default is kept as a double whatever
                // the parameter's type.
                auto num = [](const nlohmann::json &v) {
                    return v.is_boolean() ? (v.get<bool>() ? 1.0 : 0.0) : v.get<double>();
                };
                // An array gives one default per element. A scalar is repeated length times, for
                // example length 3 with default 0.5 gives {0.5, 0.5, 0.5}.
                if (d.is_array()) {
                    for (const auto &v : d) pi.defaults.push_back(num(v));
                } else {
                    pi.defaults.assign(static_cast<size_t>(pi.length), num(d));
                }
                // The length < 1 test is needed because a scalar default with length 0 gives an
                // empty vector that matches the length. BuildSequence later reads defaults[0].
                if (pi.length < 1 || pi.defaults.size() != static_cast<size_t>(pi.length))
                    throw Error(0, context,
                                "parameter " + pi.label + ": defaults and length differ",
                                "use the schema built with this library");
                if (p.contains("min")) pi.min = p.at("min").get<double>();
                if (p.contains("max")) pi.max = p.at("max").get<double>();
                ti.params.push_back(std::move(pi));
            }
            // settings is optional and becomes empty when absent.
            ti.settings = t.value("settings", std::vector<std::string>{});
            for (const auto &c : t.at("columns")) {
                ColumnInfo ci;
                ci.name = c.at("name");
                const std::string type = c.at("type");
                // Unlike parameter types, an unlisted column type is taken as Single without an
                // error.
                ci.type = type == "time"  ? ColumnType::Time
                          : type == "int" ? ColumnType::Int
                                          : ColumnType::Single;
                ci.word = c.at("word");
                ci.words = c.at("words");
                ci.unit = c.value("unit", "");
                ci.meaning = c.value("meaning", "");
                ti.columns.push_back(std::move(ci));
            }
            ti.rowWords = t.at("rowWords");
            // "none" unless the technique has a plot entry. Each plotted column must name one of
            // its own columns, so plot code can look them up without a null check.
            ti.plot = "none";
            if (t.contains("plot")) {
                ti.plot = t.at("plot").at("kind");
                ti.plotColumns = t.at("plot").at("columns").get<std::vector<std::string>>();
                for (const std::string &c : ti.plotColumns)
                    if (ti.Column(c) == nullptr)
                        throw Error(0, context, ti.name + " plots a column " + c + " it has not",
                                    "use the schema built with this library");
            }
            s.FTechniques.push_back(std::move(ti));
        }
    } catch (const Error &) {
        throw;
    } catch (const std::exception &e) {
        throw Error(0, context, std::string("not a technique schema: ") + e.what(),
                    "use the schema built with this library");
    }
    return s;
}

// Beside the C library this layer calls (where its technique files are).
std::string Schema::InstalledPath() {
    // The folder of the module that holds OV_Connect, as os::ModuleOf reports it, so the schema is
    // found beside the C library, not beside the program.
    std::filesystem::path dir =
        os::ModuleOf(reinterpret_cast<const void *>(&OV_Connect)).parent_path();
    if (dir.empty()) dir = ".";
    return (dir / "ferrox-techniques.json").string();
}

// Loaded once per process. A failed load is kept and thrown again, as a copy, on every later call,
// so a broken file is not read again.
const Schema &Schema::Installed() {
    static std::once_flag once;
    static std::unique_ptr<Schema> schema;
    static std::unique_ptr<Error> failure;
    std::call_once(once, [] {
        try {
            schema = std::make_unique<Schema>(Load(InstalledPath()));
        } catch (const Error &e) {
            failure = std::make_unique<Error>(e);
        }
    });
    // schema is null exactly when failure is set, so the dereference below is reached only after a
    // good load.
    if (failure) throw *failure;
    return *schema;
}

// Case-insensitive, so "cv" finds "CV". An unknown name throws a ParameterError that lists every
// known name.
const TechniqueInfo &Schema::Technique(std::string_view name) const {
    for (const TechniqueInfo &t : FTechniques)
        if (Lower(t.name) == Lower(name)) return t;
    std::string known;
    for (const TechniqueInfo &t : FTechniques) known += (known.empty() ? "" : ", ") + t.name;
    throw UsageError("technique " + std::string(name), "no such technique; the set has " + known);
}

// Null when the id is absent; Drain, PollOnce and Refusal each fall back to a name or entry of
// their own.
const TechniqueInfo *Schema::ById(int id) const {
    for (const TechniqueInfo &t : FTechniques)
        if (t.id == id) return &t;
    return nullptr;
}

// A linear search of the short device list from the schema file.
bool Schema::IsOrca4Layout(int deviceCode) const {
    return std::find(FOrca4.begin(), FOrca4.end(), deviceCode) != FOrca4.end();
}

// Device codes not listed in the schema's orca4 list get the orca3 file.
const std::string &Schema::FileFor(const TechniqueInfo &t, int deviceCode) const {
    return IsOrca4Layout(deviceCode) ? t.fileOrca4 : t.fileOrca3;
}

// ------------------------------------------------------------------ parameters

Param ParseAssignment(std::string_view text) {
    // The first '=' splits the text, so the value may itself hold '='. Position 0 is rejected
    // because the label would be empty.
    const size_t eq = text.find('=');
    if (eq == std::string_view::npos || eq == 0)
        throw UsageError("parameter \"" + std::string(text) + "\"",
                         "expected LABEL=VALUE or LABEL[INDEX]=VALUE");
    Param p;
    std::string_view label = text.substr(0, eq);
    p.value = std::string(text.substr(eq + 1));
    // label is not empty here, so back() is valid. A label such as "E[2" has no final ']' and is
    // kept whole as the label, and BuildParams then reports no such parameter.
    if (label.back() == ']') {
        const size_t open = label.find('[');
        // The digits between '[' and the final ']', for example "E[12]" gives "12" and "E[]" gives
        // "".
        const std::string_view idx = open == std::string_view::npos
                                         ? std::string_view()
                                         : label.substr(open + 1, label.size() - open - 2);
        int v = -1;
        const auto r = std::from_chars(idx.data(), idx.data() + idx.size(), v);
        // Rejects a missing '[', an empty label ("[2]=1"), empty or non-digit indexes, trailing
        // text and negatives. For example "E[2]=0.5" gives label "E", index 2, value "0.5".
        if (open == std::string_view::npos || open == 0 || idx.empty() || r.ec != std::errc() ||
            r.ptr != idx.data() + idx.size() || v < 0)
            throw UsageError("parameter \"" + std::string(text) + "\"",
                             "the index in LABEL[INDEX] is a whole number from 0");
        p.index = v;
        label = label.substr(0, open);
    }
    // Without brackets, index keeps Param's default.
    p.label = std::string(label);
    return p;
}

namespace {

// The value of `v` for a parameter of type `t`; throws naming what is wrong.
double ValueFor(const TechniqueInfo &t, const ParamInfo &p, const Value &v, int index) {
    // The index appears only for parameters of more than one element, for example "CV parameter
    // E[1]" but "CV parameter N".
    const std::string context =
        t.name + " parameter " + p.label + (p.length > 1 ? "[" + std::to_string(index) + "]" : "");
    const std::string wants = p.type == ParamType::Int    ? "an int (a whole number)"
                              : p.type == ParamType::Bool ? "a bool (true, false, 1 or 0)"
                                                          : "a single (a number)";
    auto wrong = [&](const std::string &given) {
        return UsageError(context, "is " + wants + ", not " + given);
    };
    double d = 0;
    // Accepted kinds by type: a bool only for Bool parameters; an int for every type, but only 0
    // or 1 for Bool; a double for Int only when whole and never for Bool; a string is parsed as
    // below.
    if (const bool *b = std::get_if<bool>(&v)) {
        if (p.type != ParamType::Bool) throw wrong("a bool");
        d = *b ? 1 : 0;
    } else if (const int *i = std::get_if<int>(&v)) {
        if (p.type == ParamType::Bool && *i != 0 && *i != 1) throw wrong(std::to_string(*i));
        d = *i;
    } else if (const double *x = std::get_if<double>(&v)) {
        if (p.type == ParamType::Bool) throw wrong("a number");
        if (p.type == ParamType::Int && *x != std::floor(*x)) throw wrong(Num(*x));
        d = *x;
    } else {
        // Bool text is matched without regard to case, so "TRUE" and "0" are both accepted.
        const std::string &s = std::get<std::string>(v);
        const std::string l = Lower(s);
        if (p.type == ParamType::Bool) {
            if (l == "true" || l == "1")
                d = 1;
            else if (l == "false" || l == "0")
                d = 0;
            else
                throw wrong("\"" + s + "\"");
        } else {
            const char *first = s.data();
            const char *e = first + s.size();
            // from_chars takes no leading '+', so one is skipped by hand: "+2" reads as 2.
            if (first != e && *first == '+') ++first;
            const auto r = std::from_chars(first, e, d, std::chars_format::general);
            // Rejects empty text, unparsable or out-of-range text ("1e400") and trailing
            // characters ("2x"). "nan" and "inf" do parse and are caught by the isfinite test
            // below.
            if (s.empty() || r.ec != std::errc() || r.ptr != e) throw wrong("\"" + s + "\"");
            if (p.type == ParamType::Int && d != std::floor(d)) throw wrong("\"" + s + "\"");
        }
    }
    // Also catches a non-finite double given directly.
    if (!std::isfinite(d)) throw wrong(Num(d));
    // For example 3e9 is whole but exceeds INT32_MAX and is rejected here rather than cast.
    if (p.type == ParamType::Int && (d < INT32_MIN || d > INT32_MAX))
        throw UsageError(context, Num(d) + " does not fit in an int");
    // The largest finite single; a larger magnitude would become infinite when cast to Single in
    // Record.
    if (p.type == ParamType::Single && std::fabs(d) > 3.4028234663852886e38)
        throw UsageError(context, Num(d) + " does not fit in a single");
    // Bounds are inclusive and each one is optional. The message reads like "12 V is outside 0 ..
    // 10 V", with "-inf" or "inf" for a missing bound.
    if ((p.min && d < *p.min) || (p.max && d > *p.max)) {
        const std::string unit = p.unit.empty() ? "" : " " + p.unit;
        throw UsageError(context, Num(d) + unit + " is outside " +
                                      (p.min ? Num(*p.min) : std::string("-inf")) + " .. " +
                                      (p.max ? Num(*p.max) : std::string("inf")) + unit);
    }
    return d;
}

// Turns one element into the library's record through the definer for its type. The element number
// goes to the library as the index, and any nonzero value is sent as true for Bool.
TEccParam Record(const ParamInfo &p, int element, double value) {
    TEccParam r{};
    const int index = element;
    int rc = ERR_NOERROR;
    switch (p.type) {
        case ParamType::Int:
            rc = OV_DefineIntParameter(p.label.c_str(), static_cast<Integer>(value), index, &r);
            break;
        case ParamType::Bool:
            rc = OV_DefineBoolParameter(p.label.c_str(), value != 0 ? 1 : 0, index, &r);
            break;
        case ParamType::Single:
            rc = OV_DefineSglParameter(p.label.c_str(), static_cast<Single>(value), index, &r);
            break;
    }
    // A library refusal here is a plain Error, not a ParameterError, so BuildSequence passes it on
    // without adding the step's position.
    Check(rc, "parameter " + p.label);
    return r;
}

}  // namespace

// Every element of every parameter is sent, even when left at its default. Records go in schema
// order, then element order: parameters A (length 1) and B (length 3) give A[0], B[0], B[1], B[2].
std::vector<TEccParam> BuildParams(const TechniqueInfo &t, const Params &params) {
    // Every element starts at the schema's default; the host's values win,
    // the later of two for the same element.
    std::vector<std::vector<double>> values;
    for (const ParamInfo &p : t.params) values.push_back(p.defaults);
    for (const Param &given : params) {
        // A case-sensitive match first; a failed match looks for a case-only match to name in the
        // hint.
        const ParamInfo *p = t.Param(given.label);
        if (p == nullptr) {
            std::string hint;
            for (const ParamInfo &q : t.params)
                if (Lower(q.label) == Lower(given.label))
                    hint = " (letter case counts: " + q.label + ")";
            throw UsageError(t.name + " parameter " + given.label,
                             "no such parameter" + hint + "; " + t.name + " has " + t.Labels());
        }
        // For example, a length-3 parameter given index 3 is rejected with "has the elements 0 to
        // 2: no index 3".
        if (given.index < 0 || given.index >= p->length)
            throw UsageError(t.name + " parameter " + p->label,
                             p->length == 1
                                 ? "has one element: no index " + std::to_string(given.index)
                                 : "has the elements 0 to " + std::to_string(p->length - 1) +
                                       ": no index " + std::to_string(given.index));
        // p points into t.params, so the pointer difference is its position, which matches the
        // position in values, filled in the same order above.
        const size_t k = static_cast<size_t>(p - t.params.data());
        values[k][static_cast<size_t>(given.index)] = ValueFor(t, *p, given.value, given.index);
    }
    std::vector<TEccParam> out;
    // Values are validated while given, so Record below only sees values that passed ValueFor.
    for (size_t k = 0; k < t.params.size(); ++k)
        for (size_t e = 0; e < values[k].size(); ++e)
            out.push_back(Record(t.params[k], static_cast<int>(e), values[k][e]));
    return out;
}

// Builds every step's records first, so any parameter error is thrown before the rules on looping
// techniques are checked.
std::vector<std::vector<TEccParam>> BuildSequence(const Schema &schema,
                                                  const std::vector<Step> &steps) {
    if (steps.empty()) throw UsageError("experiment", "no technique to run");
    // Position text is added only for sequences of more than one step.
    const bool sequence = steps.size() > 1;
    // "CV (technique 2 of 3)" in a sequence, "CV" alone.
    auto position = [&](size_t k) {
        return sequence ? " (technique " + std::to_string(k + 1) + " of " +
                              std::to_string(steps.size()) + ")"
                        : std::string();
    };
    std::vector<const TechniqueInfo *> techniques;
    std::vector<std::vector<TEccParam>> records;
    for (const Step &s : steps) {
        techniques.push_back(&schema.Technique(s.technique));
        const std::string &name = techniques.back()->name;
        try {
            // records.size() equals the index of the current step, because a step's records are
            // pushed only after they build.
            records.push_back(BuildParams(*techniques.back(), s.params));
        } catch (const ParameterError &e) {
            // Which of the sequence's techniques the parameter is of.
            if (!sequence || e.context().rfind(name + " ", 0) != 0) throw;
            throw UsageError(name + position(records.size()) + e.context().substr(name.size()),
                             e.libraryText());
        }
    }
    auto where = [&](size_t k) { return techniques[k]->name + position(k); };
    // A technique with columns records points. One without columns is treated as a technique that
    // jumps back to earlier ones.
    auto measures = [&](size_t k) { return !techniques[k]->columns.empty(); };
    for (size_t k = 0; k < steps.size(); ++k) {
        if (measures(k)) continue;
        const TechniqueInfo &t = *techniques[k];
        bool before = false;
        // True when any earlier step records points.
        for (size_t j = 0; j < k; ++j) before = before || measures(j);
        if (!before)
            throw UsageError(where(k),
                             "records no point and jumps back to an earlier technique, so it "
                             "cannot run " +
                                 std::string(sequence ? "first" : "alone") +
                                 ": put it after the techniques it repeats, in one experiment "
                                 "(for instance CV, then " +
                                 t.name + " with protocol_number 0 and loop_N_times 2)");
        // With no protocol_number only the rule above applies.
        const ParamInfo *target = t.Param("protocol_number");
        if (target == nullptr) continue;
        // The value sent: the last one given for the element, else the default.
        double n = target->defaults[0];
        for (const Param &p : steps[k].params)
            if (p.label == target->label && p.index == 0) n = ValueFor(t, *target, p.value, 0);
        bool between = false;
        // Steps n to k-1 must include one that records. For example with CV then a loop step:
        // protocol_number 0 at k=1 scans step 0, which records, and passes. A value of 1 or more,
        // or a negative one, gives an empty range and an error.
        for (size_t j = n < 0 ? k : static_cast<size_t>(n); j < k; ++j)
            between = between || measures(j);
        // The message says the range of targets runs from 0 to k-1.
        if (!between)
            throw UsageError(where(k) + " parameter " + target->label,
                             Num(n) +
                                 " names no technique before it that records points; it "
                                 "takes 0 to " +
                                 std::to_string(k - 1) +
                                 " (the techniques before it, from 0), with one that records "
                                 "points from there on");
    }
    return records;
}

// ------------------------------------------------------------------ names

const char *DeviceName(int d) {
    // Indexed by device code; any code outside the table gives "unknown".
    static const char *const names[] = {
        "ORCA",   "ORCA2",   "GALE",     "DUOS",    "RIMA48", "ORCA3",  "LYNX",   "KOLA192",
        "NOVA96", "NOVA960", "DUOS2",    "PYRA36S", "ORCA72", "TERN12", "TERN36", "PYRA12S",
        "TERN72", "WREN120", "KOLA240",  "WREN480", "LYNX72", "TERN48", "GALE2",  "TERN24",
        "LUMEX",  "RAPIX",   "CELLA196", "TERN58",  "GALE2A", "GALE2B", "GALE2C", "GALE2D",
        "STAK72", "ORCA3E",  "LYNX3E",   "TERN12E", "TERN36E"};
    if (d >= 0 && d < static_cast<int>(sizeof names / sizeof names[0])) return names[d];
    return "unknown";
}

// Firmware codes to text for display; unlisted codes give "unknown".
const char *FirmwareName(int f) {
    switch (f) {
        case KOVA_FIRM_NONE:
            return "none";
        case KOVA_FIRM_INTERPR:
            return "interpreter";
        case KOVA_FIRM_KERNEL:
            return "kernel";
        case KOVA_FIRM_INVALID:
            return "invalid";
        case KOVA_FIRM_ECAL:
            return "calibration";
        case KOVA_FIRM_ECAL4:
            return "calibration 4";
        case KOVA_FIRM_KERNEL6:
            return "kernel 6";
        default:
            return "unknown";
    }
}

// Channel board types to text; unlisted values give "unknown".
const char *BoardTypeName(uint32_t b) {
    switch (b) {
        case BOARD_TYPE_CHANNEL_ESSENTIAL:
            return "ESSENTIAL";
        case BOARD_TYPE_CHANNEL_PREMIUM:
            return "PREMIUM";
        case BOARD_TYPE_CHANNEL_PREMIUM_P:
            return "PREMIUM_P";
        default:
            return "unknown";
    }
}

// Channel states to text; unlisted states give "unknown".
const char *StateName(int s) {
    switch (s) {
        case KOVA_STATE_STOP:
            return "stopped";
        case KOVA_STATE_RUN:
            return "running";
        case KOVA_STATE_PAUSE:
            return "paused";
        default:
            return "unknown";
    }
}

// ------------------------------------------------------------------ run marks

namespace {
// Marks written by this layer begin with this prefix; Parse ignores any FileName that does not.
constexpr const char *kMarkPrefix = "ferrox:1;";
// Limits the host field so the whole mark is more likely to fit in the record's FileName.
constexpr size_t kHostBytes = 64;

// ';' would split the host into two fields in Parse, so it becomes '_'. ThisHost builds the host
// the same way, so a stored host compares equal to the same machine's.
std::string MarkHost() {
    std::string h = os::HostName();
    std::replace(h.begin(), h.end(), ';', '_');
    if (h.size() > kHostBytes) {
        // Cut at a character's start: drop a UTF-8 sequence cut short.
        size_t n = kHostBytes;
        // h[n] is the first byte cut off. If it is a continuation byte, n walks back to the lead
        // byte of its character, so a character that straddles the cut is dropped whole rather
        // than left half there.
        if ((static_cast<unsigned char>(h[n]) & 0xC0) == 0x80) {
            while (n > 0 && (static_cast<unsigned char>(h[n]) & 0xC0) == 0x80) --n;
        }
        h.resize(n);
    }
    return h;
}
}  // namespace

// A new mark for this process, with a random 64-bit run id as 16 hex digits and the current UTC
// time.
RunMark RunMark::Mine(const std::string &layer) {
    RunMark m;
    m.layer = layer;
    m.host = MarkHost();
    m.pid = os::ProcessId();
    std::random_device rd;
    // Each rd() gives an unsigned int. One draw shifted into the high half and XORed with another
    // fills 64 bits when unsigned int is 32 bits wide.
    const uint64_t r = (uint64_t(rd()) << 32) ^ uint64_t(rd());
    char id[17];
    std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(r));
    m.run = id;
    using namespace std::chrono;
    const auto now = system_clock::now();
    // Flooring to days gives the UTC date, and the rest of the time is seconds into that day.
    const auto day = floor<days>(now);
    const year_month_day ymd{day};
    const hh_mm_ss hms{floor<seconds>(now - day)};
    // Packed as decimal digits: year Y, month M, day D gives Y*10000 + M*100 + D, and 13:05:09
    // gives 130509.
    m.timeYMD =
        int(ymd.year()) * 10000 + int(unsigned(ymd.month())) * 100 + int(unsigned(ymd.day()));
    m.timeHMS = int(hms.hours().count()) * 10000 + int(hms.minutes().count()) * 100 +
                int(hms.seconds().count());
    return m;
}

// Fields joined by ';' after the prefix: layer, host, pid, run. Parse splits in this order.
std::string RunMark::Text() const {
    return kMarkPrefix + layer + ";" + host + ";" + std::to_string(pid) + ";" + run;
}

// Group is 0 and the text goes into FileName.
TExperimentInfos RunMark::Record() const {
    TExperimentInfos e{};
    e.Group = 0;
    // Masked to 31 bits, so the identifier is never negative.
    e.PCidentifier = static_cast<Integer>(pid & 0x7FFFFFFF);
    e.TimeHMS = timeHMS;
    e.TimeYMD = timeYMD;
    const std::string t = Text();
    // At most size-1 bytes are copied, so the zeroed last byte stays a terminator; a longer text
    // is cut short.
    std::memcpy(e.FileName, t.data(), std::min(t.size(), sizeof e.FileName - 1));
    return e;
}

// Returns nullopt for any record not written by this layer, or with a malformed pid; the time
// comes from the record's own fields.
std::optional<RunMark> RunMark::Parse(const TExperimentInfos &record) {
    const char *name = record.FileName;
    // strnlen stops at the field's size, so a FileName with no terminator is still read within
    // bounds.
    const std::string raw(name, strnlen(name, sizeof record.FileName));
    if (raw.rfind(kMarkPrefix, 0) != 0) return std::nullopt;
    std::vector<std::string> f;
    size_t b = std::strlen(kMarkPrefix);
    for (;;) {
        const size_t e = raw.find(';', b);
        f.push_back(raw.substr(b, e == std::string::npos ? std::string::npos : e - b));
        if (e == std::string::npos) break;
        b = e + 1;
    }
    // At least four fields are needed; any beyond the fourth are ignored.
    if (f.size() < 4 || f[2].empty()) return std::nullopt;
    RunMark m;
    const auto r = std::from_chars(f[2].data(), f[2].data() + f[2].size(), m.pid);
    // The pid must be all digits with no sign and fit an int, for example "4096" passes while "-1"
    // and "12x" do not.
    if (r.ec != std::errc() || r.ptr != f[2].data() + f[2].size() || m.pid < 0) return std::nullopt;
    m.layer = f[0];
    m.host = f[1];
    m.run = f[3];
    m.timeHMS = record.TimeHMS;
    m.timeYMD = record.TimeYMD;
    return m;
}

// The time is appended only when timeYMD is set, unpacked as in Mine: timeHMS 130509 shows as
// 13:05:09.
std::string RunMark::Describe() const {
    std::string d = "run " + run + " of the " + layer + " layer, process " + std::to_string(pid) +
                    " on host " + host;
    // A zero timeYMD, for example from a record with no time, leaves the time out.
    if (timeYMD > 0) {
        char when[64];
        std::snprintf(when, sizeof when, " since %04d-%02d-%02d %02d:%02d:%02d UTC",
                      timeYMD / 10000, timeYMD / 100 % 100, timeYMD % 100, timeHMS / 10000,
                      timeHMS / 100 % 100, timeHMS % 100);
        d += when;
    }
    return d;
}

// Compares with the sanitised host, so a cut or ';'-replaced name still matches this machine.
bool RunMark::ThisHost() const { return host == MarkHost(); }

// nullopt on another host, where this pid means nothing; otherwise whether the process still runs
// here.
std::optional<bool> RunMark::Alive() const {
    if (!ThisHost()) return std::nullopt;
    return os::ProcessRuns(pid);
}

// For example: "channel 3: took over run ...; drained 10 points of CV into out.csv".
std::string TakeOver::Describe() const {
    std::string d =
        "channel " + std::to_string(channel) + ": took over " +
        (previous ? previous->Describe() : std::string("a run no layer of ours marked")) +
        "; drained ";
    if (drained.empty()) d += "no point";
    for (size_t k = 0; k < drained.size(); ++k)
        d += (k > 0 ? ", " : "") + std::to_string(drained[k].points) + " points of " +
             drained[k].technique;
    std::string files;
    for (const DrainedPoints &p : drained)
        if (!p.file.empty()) files += (files.empty() ? "" : ", ") + p.file;
    // With no point drained the text ends after "no point"; points with no file gain "
    // (discarded)".
    d += files.empty() ? (drained.empty() ? std::string() : std::string(" (discarded)"))
                       : " into " + files;
    return d;
}

// ------------------------------------------------------------------ rows

namespace {

// The values of one row of `cols` words of technique `t`: its columns (time
// in seconds, floats decoded for the board, ints as they are), then, when
// `extras`, any further words as ints.
void DecodeRow(const TechniqueInfo &t, const Cardinal *p, int cols, bool extras, double timeBase,
               uint32_t board, std::vector<double> &values) {
    // Each column is read at its own word offset, not in sequence. Time goes through the library's
    // conversion, with the address of its word and the time base. Singles are decoded by the
    // board's float format, and ints are taken as signed.
    values.clear();
    for (const ColumnInfo &c : t.columns) {
        // The library's conversion is given the time base and board type, which can differ from
        // channel to channel.
        if (c.type == ColumnType::Time) {
            double sec = 0;
            OV_ConvertTimeChannelNumericIntoSeconds(const_cast<Cardinal *>(p + c.word), &sec,
                                                    timeBase, board);
            values.push_back(sec);
        } else if (c.type == ColumnType::Single) {
            Single f = 0;
            OV_ConvertChannelNumericIntoSingle(p[c.word], &f, board);
            values.push_back(f);
        } else {
            // A raw word read as signed 32 bits, so 0xFFFFFFFF gives -1.
            values.push_back(static_cast<int32_t>(p[c.word]));
        }
    }
    // Words after the technique's own row, for example rowWords 3 with 5 words gives two extra
    // values.
    for (int k = t.rowWords; extras && k < cols; ++k) values.push_back(static_cast<int32_t>(p[k]));
}

// Column k beyond a technique's own (the emulator numbers its points in the first).
ColumnInfo ExtraColumn(int word, bool first) {
    // For example, with rowWords 3 the extras at words 3 and 4 are named "point" and "word4".
    ColumnInfo c;
    c.name = first ? "point" : "word" + std::to_string(word);
    c.type = ColumnType::Int;
    c.word = word;
    c.meaning = first ? "number of the point in the channel (emulator's point numbering)"
                      : "further word of the row";
    return c;
}

// One CSV line of a row, as the ferrox command writes it: time with six
// decimals, singles with seven significant digits, ints whole.
std::string CsvLine(const std::vector<double> &values, const std::vector<ColumnInfo> &cols) {
    // Values beyond the given columns are written as ints, matching the extra columns from
    // ExtraColumn.
    std::string line;
    char buf[40];
    for (size_t i = 0; i < values.size(); ++i) {
        // For example, time 1.5 gives "1.500000", single 0.123456789 gives "0.1234568", and int 7
        // gives "7".
        const ColumnType t = i < cols.size() ? cols[i].type : ColumnType::Int;
        if (t == ColumnType::Time)
            std::snprintf(buf, sizeof buf, "%.6f", values[i]);
        else if (t == ColumnType::Int)
            std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(values[i]));
        else
            std::snprintf(buf, sizeof buf, "%.7g", values[i]);
        if (i > 0) line += ',';
        line += buf;
    }
    return line;
}

// "out.csv" with "-CV" before the extension: "out-CV.csv".
std::string WithSuffix(const std::string &file, const std::string &suffix) {
    // The folder is kept. A file with no extension gets the suffix at the end: "out" gives
    // "out-CV".
    std::filesystem::path p(file);
    return p.replace_filename(p.stem().string() + suffix + p.extension().string()).string();
}

}  // namespace

// ------------------------------------------------------------------ instrument

void Instrument::CheckChannel(int channel) {
    // Host channel numbers are 1-based; every library call receives channel - 1 as a Byte.
    if (channel < 1 || channel > NB_CH)
        throw UsageError("channel " + std::to_string(channel),
                         "channels are numbered from 1 to 16, as on the front panel");
}

// One connection of the library, shared by every Instrument of this process
// open on its address: the library answers a second connect to an address
// with the identifier of the first, and one disconnect closes it for all, so
// the last Instrument to let it go disconnects. Connecting again after the
// link was lost gives every sharer the new identifier. `lock` guards `id`.
struct Instrument::TConnection {
    // Kept for Reconnect, which connects again with the same address and time-out.
    std::string address;
    // Kept for Reconnect, which connects again with the same address and time-out.
    int timeoutSeconds = 5;
    std::mutex lock;
    // -1 after a failed reconnect, or before the connection is made.
    int id = -1;

    // Runs when the last sharer lets go. The registry entry is erased only if it has expired,
    // because after a reconnect the same id may belong to another live connection.
    ~TConnection() {
        {
            std::lock_guard<std::mutex> g(RegistryLock());
            auto &reg = Registry();
            auto it = reg.find(id);
            // Erased under the registry lock, which is released before the disconnect.
            if (it != reg.end() && it->second.expired()) reg.erase(it);
        }
        // A -1 id means nothing is open to disconnect.
        if (id >= 0) OV_Disconnect(id);
    }

    // Identifier -> the connection open on it (weak: Instruments own it).
    static std::map<int, std::weak_ptr<TConnection>> &Registry() {
        // Function-local statics are built on first use, so the registry exists before any
        // Instrument uses it.
        static std::map<int, std::weak_ptr<TConnection>> r;
        return r;
    }
    static std::mutex &RegistryLock() {
        static std::mutex m;
        return m;
    }
};

namespace {
// Guards GNotice; the handler is copied out under this lock and called outside it.
std::mutex GNoticeLock;
std::function<void(const std::string &)> GNotice;
}  // namespace

// An empty handler sends notices to stderr again.
void SetNoticeHandler(std::function<void(const std::string &)> handler) {
    std::lock_guard<std::mutex> g(GNoticeLock);
    GNotice = std::move(handler);
}

// The handler is called after the lock is released, so it may call SetNoticeHandler without
// deadlocking.
void Notice(const std::string &text) {
    std::function<void(const std::string &)> h;
    {
        std::lock_guard<std::mutex> g(GNoticeLock);
        h = GNotice;
    }
    // With no handler, the text goes to stderr prefixed with "ferrox: ".
    if (h)
        h(text);
    else
        std::fprintf(stderr, "ferrox: %s\n", text.c_str());
}

namespace {
// Whether `address` has the form of an instrument address: dotted IPv4,
// USB or VIRTUAL followed by a number (letter case ignored). The library
// answers -201 to any other text, as to an instrument that does not answer;
// the advice then says what an address looks like.
bool LooksLikeAddress(const std::string &address) {
    const std::string a = Lower(address);
    auto digits = [](std::string_view s) {
        return !s.empty() && s.size() <= 9 &&
               std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    // The text after the prefix must be 1 to 9 digits.
    if (a.rfind("usb", 0) == 0) return digits(std::string_view(a).substr(3));
    if (a.rfind("virtual", 0) == 0) return digits(std::string_view(a).substr(7));
    int parts = 0;
    size_t b = 0;
    for (;;) {
        const size_t dot = a.find('.', b);
        const std::string_view part =
            std::string_view(a).substr(b, dot == std::string::npos ? std::string::npos : dot - b);
        // digits() has checked the text and the length limit keeps it to 3 characters, so
        // std::stoi always succeeds here.
        if (!digits(part) || part.size() > 3 || std::stoi(std::string(part)) > 255) return false;
        ++parts;
        if (dot == std::string::npos) break;
        b = dot + 1;
    }
    // Exactly four dotted parts.
    return parts == 4;
}
}  // namespace

// The time-out is passed as a Byte, hence 0 to 255. The registry lock is held across the connect
// and the lookup, so two constructors on one address do not both create a connection for the same
// identifier.
Instrument::Instrument(std::string address, int timeoutSeconds, const Schema *schema)
    : FAddress(std::move(address)), FSchema(schema) {
    if (timeoutSeconds < 0 || timeoutSeconds > 255)
        throw UsageError("connect to " + FAddress, "the time-out is 0 to 255 seconds");
    // Taken before OV_Connect, in the same order as Reconnect, which also takes it before the
    // connection's lock.
    std::lock_guard<std::mutex> g(TConnection::RegistryLock());
    Integer id = -1;
    const int rc = OV_Connect(FAddress.c_str(), static_cast<Byte>(timeoutSeconds), &id, &FDevice);
    // The error code stays the library's, but the advice is the invalid-address one, so a mistyped
    // address is not reported as an instrument that does not answer.
    if (rc == ERR_COMM_CONNECTIONFAILED && !LooksLikeAddress(FAddress))
        throw Error(rc, "connect to " + FAddress, ErrorText(rc),
                    Advice(ERR_COMM_INVALIDIPADDRESS, FAddress));
    Check(rc, "connect to " + FAddress, FAddress);
    auto &reg = TConnection::Registry();
    // A live connection with this id is shared; an expired one is replaced below.
    if (auto it = reg.find(id); it != reg.end()) FConn = it->second.lock();
    if (FConn == nullptr) {
        FConn = std::make_shared<TConnection>();
        FConn->address = FAddress;
        FConn->timeoutSeconds = timeoutSeconds;
        FConn->id = id;
        reg[id] = FConn;
    }
}

// Dropping the last share disconnects, through ~TConnection.
Instrument::~Instrument() { Close(); }

// Safe to call twice; Id() then returns -1.
void Instrument::Close() noexcept { FConn.reset(); }

// Read under the connection's lock because Reconnect may change the id from another sharer's
// thread.
int Instrument::Id() const {
    if (FConn == nullptr) return -1;
    std::lock_guard<std::mutex> g(FConn->lock);
    return FConn->id;
}

// The moved-from object's FConn is null, so its destructor's Close releases nothing.
Instrument::Instrument(Instrument &&o) noexcept
    : FAddress(std::move(o.FAddress)),
      FConn(std::move(o.FConn)),
      FDevice(o.FDevice),
      FSchema(o.FSchema) {}

// Releases this object's own share before taking the other's; a self-move is skipped so the share
// is not dropped.
Instrument &Instrument::operator=(Instrument &&o) noexcept {
    if (this != &o) {
        Close();
        FAddress = std::move(o.FAddress);
        FConn = std::move(o.FConn);
        FDevice = o.FDevice;
        FSchema = o.FSchema;
    }
    return *this;
}

// The library answers -1 when the link to the instrument was lost (it was
// switched off, the cable pulled): disconnect, connect again once and say
// so, then make the call again. Nothing was sent by a call that answered -1,
// so making it again is safe. Throws when the instrument does not answer.
template <class Fn, class... Args>
int Instrument::Call(Fn fn, Args... args) const {
    // The id is read once and passed to Reconnect, so only the first sharer to see this id fail
    // reconnects. Arguments are taken by value and passed again on the retry.
    const int id = Id();
    const int rc = fn(id, args...);
    // A closed Instrument (id -1) is not reconnected, and its error is returned as it is.
    if (rc != ERR_GEN_NOTCONNECTED || FConn == nullptr) return rc;
    Reconnect(id);
    // A second -1 is returned as it is; there is only one retry.
    return fn(Id(), args...);
}

// Takes the registry lock before the connection's lock, the same order as the constructor, so the
// two do not deadlock.
void Instrument::Reconnect(int failedId) const {
    std::lock_guard<std::mutex> r(TConnection::RegistryLock());
    std::lock_guard<std::mutex> g(FConn->lock);
    if (FConn->id != failedId) return;  // another sharer connected again already
    auto &reg = TConnection::Registry();
    // The old id is forgotten before the disconnect, so no new Instrument can share it.
    reg.erase(failedId);
    OV_Disconnect(failedId);
    // Set before the connect, so a failed reconnect leaves -1 and ~TConnection skips the
    // disconnect.
    FConn->id = -1;
    Integer id = -1;
    TDeviceInfos device{};
    const int rc =
        OV_Connect(FConn->address.c_str(), static_cast<Byte>(FConn->timeoutSeconds), &id, &device);
    if (rc != ERR_NOERROR)
        throw Error(rc, "connect again to " + FConn->address + " after the link was lost",
                    ErrorText(rc), Advice(rc, FConn->address));
    FConn->id = id;
    reg[id] = FConn;
    // Reported through Notice so the host can log it; the call that failed is then made again by
    // Call.
    Notice("lost the link to " + FConn->address + " (error -1: " + ErrorText(ERR_GEN_NOTCONNECTED) +
           "); connected again");
}

// 1-based: nonzero flags at 0 and 2 give {1, 3}.
std::vector<int> Instrument::PluggedChannels() const {
    uint8_t plugged[NB_CH] = {};
    Check(Call(OV_GetChannelsPlugged, plugged, NB_CH), "plugged channels of " + FAddress, FAddress);
    std::vector<int> out;
    for (int i = 0; i < NB_CH; ++i)
        if (plugged[i] != 0) out.push_back(i + 1);
    return out;
}

// Channel info for one channel, including whether it is plugged. Unlike the other readers, it does
// not throw on a library error from the info call: the code goes into c.error.
ChannelInfo Instrument::Channel(int channel) const {
    CheckChannel(channel);
    ChannelInfo c;
    c.channel = channel;
    const Byte ch = static_cast<Byte>(channel - 1);
    // First a call that answers -1 on a lost link (and connects again).
    const int rc = Call(OV_GetChannelInfos, ch, &c.infos);
    // Comes after a Call, because it uses Id() directly and so relies on Call having reconnected
    // first.
    c.plugged = OV_IsChannelPlugged(Id(), ch) != 0;
    // An unplugged channel returns zeroed infos with error and board fields left at their
    // defaults.
    if (!c.plugged) {
        c.infos = {};
        return c;
    }
    c.error = rc;
    Cardinal v = 0;
    // Board type and float format stay at their defaults when their calls fail.
    if (Call(OV_GetChannelBoardType, ch, &v) == ERR_NOERROR) c.boardType = v;
    v = 0;
    if (Call(OV_GetChannelFloatFormat, ch, &v) == ERR_NOERROR) c.floatFormat = v;
    return c;
}

// Throws through Check on failure, so the UNKNOWN start value is never returned.
uint32_t Instrument::BoardType(int channel) const {
    CheckChannel(channel);
    Cardinal v = BOARD_TYPE_CHANNEL_UNKNOWN;
    Check(Call(OV_GetChannelBoardType, static_cast<Byte>(channel - 1), &v),
          "board type of channel " + std::to_string(channel), FAddress);
    return v;
}

TCurrentValues Instrument::CurrentValues(int channel) const {
    CheckChannel(channel);
    alignas(8) TCurrentValues v{};
    Check(Call(OV_GetCurrentValues, static_cast<Byte>(channel - 1), &v),
          "current values of channel " + std::to_string(channel), FAddress);
    return v;
}

// One technique is loaded as a one-step sequence.
void Instrument::Load(int channel, const std::string &technique, const Params &params) {
    Load(channel, std::vector<Step>{{technique, params}});
}

// The whole sequence is validated by BuildSequence before anything is sent, and the plug check
// comes before the first load.
void Instrument::Load(int channel, const std::vector<Step> &steps) {
    CheckChannel(channel);
    const Schema &schema = TechniqueSchema();
    std::vector<std::vector<TEccParam>> records = BuildSequence(schema, steps);
    // A fixed code is routed through Check, so the error carries the library's text and advice for
    // an unplugged channel.
    if (OV_IsChannelPlugged(Id(), static_cast<Byte>(channel - 1)) == 0)
        Check(ERR_GEN_CHANNELNOTPLUGGED,
              "load " + schema.Technique(steps[0].technique).name + " on channel " +
                  std::to_string(channel),
              FAddress);
    for (size_t k = 0; k < steps.size(); ++k) {
        const TechniqueInfo &t = schema.Technique(steps[k].technique);
        TEccParams list{static_cast<Integer>(records[k].size()), records[k].data()};
        const std::string &file = schema.FileFor(t, FDevice.DeviceCode);
        // The first and last flags mark the sequence's ends: three steps send (1,0), (0,0), (0,1),
        // and a single step sends (1,1).
        const bool first = k == 0, last = k + 1 == steps.size();
        Check(Call(OV_LoadTechnique, static_cast<Byte>(channel - 1), file.c_str(), list,
                   Boolean(first ? 1 : 0), Boolean(last ? 1 : 0), Boolean(0)),
              "load " + t.name + " (" + file + ")" +
                  (steps.size() > 1 ? ", technique " + std::to_string(k + 1) + " of " +
                                          std::to_string(steps.size()) + ","
                                    : std::string()) +
                  " on channel " + std::to_string(channel),
              FAddress);
    }
}

void Instrument::Start(int channel) {
    CheckChannel(channel);
    Check(Call(OV_StartChannel, static_cast<Byte>(channel - 1)),
          "start channel " + std::to_string(channel), FAddress);
}

void Instrument::Stop(int channel) {
    CheckChannel(channel);
    Check(Call(OV_StopChannel, static_cast<Byte>(channel - 1)),
          "stop channel " + std::to_string(channel), FAddress);
}

// nullopt for a channel whose mark is absent or not this layer's; a failing library call throws.
std::optional<RunMark> Instrument::Owner(int channel) const {
    CheckChannel(channel);
    TExperimentInfos e{};
    Check(Call(OV_GetExperimentInfos, static_cast<Byte>(channel - 1), &e),
          "experiment information of channel " + std::to_string(channel), FAddress);
    return RunMark::Parse(e);
}

// Writes the mark's record; Owner reads it back through RunMark::Parse.
void Instrument::SetMark(int channel, const RunMark &mark) {
    CheckChannel(channel);
    Check(Call(OV_SetExperimentInfos, static_cast<Byte>(channel - 1), mark.Record()),
          "mark the run on channel " + std::to_string(channel), FAddress);
}

// True when the channel runs or is paused, or when it is stopped with points left in memory.
bool Instrument::Busy(int channel) const {
    CheckChannel(channel);
    alignas(8) TChannelInfos ci{};
    Check(Call(OV_GetChannelInfos, static_cast<Byte>(channel - 1), &ci),
          "state of channel " + std::to_string(channel), FAddress);
    // For example, stopped with MemFilled 12 is still busy.
    return ci.State != KOVA_STATE_STOP || ci.MemFilled > 0;
}

// Builds the error for the caller to throw. Each detail is optional: a failed lookup leaves it
// out, and an unknown technique id is shown as "technique N".
ChannelBusy Instrument::Refusal(int channel, const std::string &advice) const {
    const Byte ch = static_cast<Byte>(channel - 1);
    alignas(8) TChannelInfos ci{};
    const bool running =
        Call(OV_GetChannelInfos, ch, &ci) == ERR_NOERROR && ci.State != KOVA_STATE_STOP;
    std::string technique;
    alignas(8) TTechniqueInfos ti{};
    // Index 0 is the first technique of the channel's experiment.
    if (Call(OV_GetTechniqueInfos, ch, 0, &ti) == ERR_NOERROR) {
        try {
            const TechniqueInfo *t = TechniqueSchema().ById(ti.Id);
            technique = t != nullptr ? t->name : "technique " + std::to_string(ti.Id);
        } catch (const Error &) {
            technique = "technique " + std::to_string(ti.Id);
        }
    }
    std::optional<RunMark> mark;
    // A failed mark read leaves mark empty, and the text then says no layer of ours marked the
    // run.
    try {
        mark = Owner(channel);
    } catch (const Error &) {
    }
    const std::string c = std::to_string(channel);
    const std::string read = "read what it holds (`ferrox fetch " + FAddress + " -c " + c +
                             " --out FILE`, Instrument::Fetch)";
    return ChannelBusy(channel, running, mark ? &*mark : nullptr, technique,
                       running ? "stop it (`ferrox stop " + FAddress + " -c " + c +
                                     "`, Instrument::Stop) and " + read + ", or " + advice
                               : read + ", or " + advice);
}

// Reads out a stopped channel's points into out. A running channel is stopped only when stop is
// true; otherwise a ChannelBusy is thrown and nothing is read.
std::vector<DrainedPoints> Instrument::Fetch(int channel, const std::string &out, bool stop,
                                             int timeoutSeconds) {
    CheckChannel(channel);
    const Byte ch = static_cast<Byte>(channel - 1);
    alignas(8) TChannelInfos ci{};
    Check(Call(OV_GetChannelInfos, ch, &ci), "state of channel " + std::to_string(channel),
          FAddress);
    // A paused channel counts as not stopped too.
    if (ci.State != KOVA_STATE_STOP) {
        if (!stop)
            throw Refusal(channel, "fetch with stop (Fetch(channel, out, true)) stops it first");
        Stop(channel);
    }
    // follow is false, so Drain ends once memory is empty, or throws after timeoutSeconds.
    return Drain(channel, out, false, timeoutSeconds, nullptr);
}

// The run is ours when runId matches. Without a runId it is ours when the mark is from this host
// and either this process or a process known to have ended. A mark from another host gives Alive()
// nullopt, which is not false.
RunMark Instrument::TakeBackMark(int channel, const ResumeOptions &options) const {
    CheckChannel(channel);
    const std::optional<RunMark> mark = Owner(channel);
    // For example, a mark for pid 42 on this host whose process has ended counts as ours without
    // force.
    const bool ours =
        mark && (!options.runId.empty()
                     ? mark->run == options.runId
                     : mark->ThisHost() && (mark->pid == os::ProcessId() ||
                                            mark->Alive() == std::optional<bool>(false)));
    if (!ours && !options.force) {
        // A free channel gives a plain Error rather than ChannelBusy, since there is nothing to
        // take back.
        if (!Busy(channel))
            throw Error(0, "channel " + std::to_string(channel),
                        "holds no run to take back (" +
                            (mark ? "it last held " + mark->Describe()
                                  : std::string("no run of ours marked it")) +
                            ")",
                        "it is free for a new run");
        throw Refusal(channel, options.forceAdvice.empty()
                                   ? "Resume with the run's id names your run, force takes any"
                                   : options.forceAdvice);
    }
    // The new mark names this process but keeps the run id and start time, so Describe still shows
    // when the run began.
    RunMark mine = RunMark::Mine(options.layer);
    if (mark) {
        mine.run = mark->run;
        mine.timeHMS = mark->timeHMS;
        mine.timeYMD = mark->timeYMD;
    }
    return mine;
}

// Marks first, then drains while the channel runs, until it stops and its memory is empty, or
// interrupt is set.
std::vector<DrainedPoints> Instrument::Resume(int channel, const std::string &out,
                                              const ResumeOptions &options) {
    SetMark(channel, TakeBackMark(channel, options));
    // The 0 time-out is never checked, because Drain only applies its deadline when not following.
    return Drain(channel, out, true, 0, options.interrupt);
}

// Rows are kept per pair of technique id and index, as CSV text in memory, only when out is given;
// files are written after the loop ends. The point counts are returned even when out is empty.
std::vector<DrainedPoints> Instrument::Drain(int channel, const std::string &out, bool follow,
                                             int timeoutSeconds,
                                             const std::atomic<bool> *interrupt) {
    const Byte ch = static_cast<Byte>(channel - 1);
    const std::string context = "data of channel " + std::to_string(channel);
    // Read once; every row decoded here uses this board type.
    const uint32_t board = BoardType(channel);
    // The points of each technique in the order they came, as CSV lines.
    struct TPart {
        int id = 0, index = 0;  // technique id and place in the experiment
        const TechniqueInfo *technique = nullptr;
        TechniqueInfo unknown;  // for an id the schema does not know
        int extraWords = 0;
        long long points = 0;
        std::vector<std::string> lines;
    };
    std::vector<std::unique_ptr<TPart>> parts;
    // 1000 words per poll, and only whole rows are decoded: 3-word rows give at most 333.
    std::vector<Cardinal> buf(1000);
    alignas(8) TDataInfos infos{};
    alignas(8) TCurrentValues values{};
    std::vector<double> row;
    // Used only when not following.
    const double deadline = Now() + timeoutSeconds;
    for (;;) {
        Check(Call(OV_GetData, ch, buf.data(), &infos, &values), context, FAddress);
        if (infos.NbRaws > 0 && infos.NbCols > 0) {
            TPart *part = nullptr;
            // The same technique at two places in a sequence gets two parts, told apart by index.
            for (auto &pp : parts)
                if (pp->id == infos.TechniqueID && pp->index == infos.TechniqueIndex)
                    part = pp.get();
            if (part == nullptr) {
                parts.push_back(std::make_unique<TPart>());
                part = parts.back().get();
                part->id = infos.TechniqueID;
                part->index = infos.TechniqueIndex;
                part->technique = TechniqueSchema().ById(infos.TechniqueID);
                // An id the schema does not know gets a placeholder with no columns, so every
                // value of its rows comes from the words after its rowWords.
                if (part->technique == nullptr) {
                    part->unknown.name = "technique" + std::to_string(infos.TechniqueID);
                    part->unknown.id = infos.TechniqueID;
                    part->technique = &part->unknown;
                }
            }
            const TechniqueInfo &t = *part->technique;
            const int cols = infos.NbCols;
            // Rows shorter than the technique's own would be read past their end by DecodeRow.
            if (cols < t.rowWords)
                throw Error(ERR_TECH_DATACORRUPTED, context,
                            "rows of " + std::to_string(cols) + " words, " + t.name + " has " +
                                std::to_string(t.rowWords),
                            "the technique files and the channel firmware do not match");
            // The widest row seen sets the header; shorter rows simply write fewer fields.
            part->extraWords = std::max(part->extraWords, cols - t.rowWords);
            // Rows that do not fit whole in the buffer are left out of this block.
            const int rows = std::min(infos.NbRaws, 1000 / cols);
            for (int r = 0; r < rows; ++r) {
                DecodeRow(t, buf.data() + r * cols, cols, true, values.TimeBase, board, row);
                if (!out.empty()) part->lines.push_back(CsvLine(row, t.columns));
                ++part->points;
            }
            // Polls again at once, without sleeping, while blocks keep coming.
            continue;
        }
        // Ends when memory is empty, and also, when following, once the channel reports stopped.
        if (values.MemFilled == 0 && (!follow || values.State == KOVA_STATE_STOP)) break;
        // Checked only on idle polls, so a block that came is always decoded first.
        if (interrupt != nullptr && interrupt->load()) break;
        // The deadline is checked only when a poll brought nothing, so it fires only while points
        // are still pending but slow to arrive.
        if (!follow && Now() > deadline)
            throw Error(0, context,
                        "still holds points after " + std::to_string(timeoutSeconds) + " s",
                        "the instrument sends them slowly: fetch again");
        SleepMs(20);
    }
    std::vector<DrainedPoints> result;
    for (const auto &pp : parts) {
        DrainedPoints d;
        d.technique = pp->technique->name;
        d.index = pp->index;
        d.points = pp->points;
        // For example, out "out.csv" with CV at index 1 among several parts gives "out-2-CV.csv".
        if (!out.empty()) {
            // Several techniques: named as a run names a sequence's files.
            d.file = parts.size() == 1
                         ? out
                         : WithSuffix(out, "-" + std::to_string(d.index + 1) + "-" + d.technique);
            // Extra columns follow the technique's own, named as in Run::Columns.
            std::vector<ColumnInfo> cols = pp->technique->columns;
            for (int k = 0; k < pp->extraWords; ++k)
                cols.push_back(ExtraColumn(pp->technique->rowWords + k, k == 0));
            // Binary mode keeps '\n' as the line end on every platform; trunc replaces an existing
            // file.
            std::ofstream f(d.file, std::ios::binary | std::ios::trunc);
            std::string header;
            for (const ColumnInfo &c : cols) header += (header.empty() ? "" : ",") + c.Header();
            f << header << '\n';
            for (const std::string &l : pp->lines) f << l << '\n';
            f.flush();
            // A failure is seen only after the flush, once everything has been written.
            if (!f)
                throw Error(0, "write " + d.file, std::strerror(errno),
                            "check the folder and the free space");
        }
        result.push_back(std::move(d));
    }
    return result;
}

// The owner is read before Fetch, which may stop the channel and empty its memory.
TakeOver Instrument::TakeOverChannel(int channel, const std::string &drainTo) {
    TakeOver t;
    t.channel = channel;
    // Fetch is called with stop set, so a running channel is stopped rather than refused.
    t.previous = Owner(channel);
    t.drained = Fetch(channel, drainTo, true);
    return t;
}

// Starts or stops several channels in one library call, with a selection mask and one result per
// channel.
void Instrument::Group(const std::vector<int> &channels, bool start) {
    uint8_t sel[NB_CH] = {};
    Integer res[NB_CH] = {};
    for (int c : channels) {
        Instrument::CheckChannel(c);
        sel[c - 1] = 1;
    }
    const int rc =
        start ? Call(OV_StartChannels, sel, res, NB_CH) : Call(OV_StopChannels, sel, res, NB_CH);
    std::string which;
    // The call's own code wins; otherwise it is the first failing channel's. For example, channels
    // {1, 2} with channel 2 failing give the context "start channels 1, 2; failed: 2 (text)" and
    // channel 2's code.
    int first = rc;
    for (int c : channels)
        if (res[c - 1] != ERR_NOERROR) {
            which += (which.empty() ? "" : ", ") + std::to_string(c) + " (" +
                     ErrorText(res[c - 1]) + ")";
            if (first == ERR_NOERROR) first = res[c - 1];
        }
    std::string list;
    for (int c : channels) list += (list.empty() ? "" : ", ") + std::to_string(c);
    const std::string context = std::string(start ? "start" : "stop") + " channels " + list +
                                (which.empty() ? std::string() : "; failed: " + which);
    // Throws only when the call or a named channel failed.
    Check(first, context, FAddress);
}

void Instrument::Start(const std::vector<int> &channels) { Group(channels, true); }
void Instrument::Stop(const std::vector<int> &channels) { Group(channels, false); }

// Results come back in the order the channels were given. A nonzero overall code throws before
// they are returned.
std::vector<int> Instrument::LoadFirmware(const std::vector<int> &channels, bool force,
                                          bool showGauge, const std::string &kernelFile,
                                          const std::string &fpgaFile) {
    uint8_t sel[NB_CH] = {};
    Integer res[NB_CH] = {};
    for (int c : channels) {
        CheckChannel(c);
        sel[c - 1] = 1;
    }
    const int rc = Call(OV_LoadFirmware, sel, res, NB_CH, showGauge ? 1 : 0, force ? 1 : 0,
                        kernelFile.c_str(), fpgaFile.c_str());
    std::vector<int> out;
    // Each result is read from the channel's 0-based slot.
    for (int c : channels) out.push_back(res[c - 1]);
    Check(rc, "load firmware", FAddress);
    return out;
}

// ------------------------------------------------------------------ runs

struct Run::TChannelState {
    int channel = 0;
    // The techniques of the channel's experiment, in order (schema entries).
    std::vector<const TechniqueInfo *> techniques;
    // Parallel to techniques; what Load sends for this channel.
    std::vector<Step> steps;
    // Read once at construction, and used to decode every row.
    uint32_t boardType = BOARD_TYPE_CHANNEL_UNKNOWN;
    // Points, skipped count, current technique, last values and finished flag, as seen by
    // Run::Progress.
    ChannelProgress progress;
    // Per technique: words of a row beyond its columns, seen so far.
    std::vector<int> extraWords;
    // Rows of the last poll not yet yielded.
    Cardinal buf[1000] = {};
    TDataInfos infos{};
    // The technique used to decode the buffered block, which may be an outside one found by id.
    const TechniqueInfo *rowsTechnique = nullptr;
    int rowsIndex = -1;  // the block's technique index when it is one of ours, else -1
    // A cursor into buf: rows next to rows-1 are still to be yielded, and PollOnce polls only when
    // next reaches rows, so a block is never overwritten before it is read.
    int next = 0, rows = 0;
    bool drained = false;  // after a stop: a poll brought nothing
};

// Order: validate every channel, check which are busy, take over busy ones only with force, load
// all, then mark and read board types. Nothing starts until Start.
Run::Run(Instrument &instrument, std::vector<Measurement> measurements, RunOptions options)
    : FInstrument(instrument), FMeasurements(std::move(measurements)) {
    if (FMeasurements.empty()) throw UsageError("run", "no channel to run");
    // Everything is checked before anything is sent.
    const Schema &schema = instrument.TechniqueSchema();
    for (const Measurement &m : FMeasurements) {
        Instrument::CheckChannel(m.channel);
        // Compared with the states built so far, so a second mention of a channel is caught.
        for (const auto &s : FStates)
            if (s->channel == m.channel)
                throw UsageError("channel " + std::to_string(m.channel), "named twice");
        // A measurement holds either one technique with its parameters or a list of steps, but not
        // both.
        if (!m.steps.empty() && (!m.technique.empty() || !m.params.empty()))
            throw UsageError("channel " + std::to_string(m.channel),
                             "give either one technique and its parameters or a sequence of "
                             "steps, not both");
        auto s = std::make_unique<TChannelState>();
        s->channel = m.channel;
        s->steps = m.Steps();
        // Called only to validate; Instrument::Load builds the records again.
        BuildSequence(schema, s->steps);
        for (const Step &step : s->steps)
            s->techniques.push_back(&schema.Technique(step.technique));
        s->extraWords.assign(s->techniques.size(), 0);
        s->progress.channel = m.channel;
        FStates.push_back(std::move(s));
    }
    // A channel that runs or still holds points is another run's: the data
    // blocks cannot tell its points from this run's (same technique index
    // and id), so it is checked before the load and taken over only when
    // asked.
    std::vector<int> busy;
    // Checked for all channels before anything is loaded.
    for (const auto &s : FStates)
        if (instrument.Busy(s->channel)) busy.push_back(s->channel);
    // Only the first busy channel is named in the refusal.
    if (!busy.empty() && !options.force)
        throw instrument.Refusal(busy[0], options.forceAdvice.empty()
                                              ? "RunOptions::force takes it over (its points go to "
                                                "RunOptions::drainTo, else they are discarded)"
                                              : options.forceAdvice);
    // With several busy channels each gets its own file: drainTo "old.csv" with channels 2 and 5
    // gives "old-ch2.csv" and "old-ch5.csv". An empty drainTo discards their points.
    for (int c : busy)
        FTakenOver.push_back(instrument.TakeOverChannel(
            c, options.drainTo.empty() || busy.size() == 1
                   ? options.drainTo
                   : WithSuffix(options.drainTo, "-ch" + std::to_string(c))));
    // The records are built again from the same steps that were validated above.
    for (const auto &s : FStates) instrument.Load(s->channel, s->steps);
    // Marked after the load, before the start.
    FMark = RunMark::Mine(options.layer);
    // One mark is shared by every channel of the run.
    for (auto &s : FStates) {
        instrument.SetMark(s->channel, FMark);
        s->boardType = instrument.BoardType(s->channel);
    }
}

// Takes back a run already on the channel. The technique list is read from the channel, the run
// counts as started, and Elapsed is measured from now, not from the run's real start.
Run::Run(Instrument &instrument, int channel, const ResumeOptions &options)
    : FInstrument(instrument) {
    FMark = instrument.TakeBackMark(channel, options);
    // The channel's experiment, technique by technique, as it was loaded.
    auto s = std::make_unique<TChannelState>();
    s->channel = channel;
    const Schema &schema = instrument.TechniqueSchema();
    // Asks for techniques by index and stops at the first failure, at an empty id, or at an id the
    // schema does not know, with 64 as the upper bound.
    for (int index = 0; index < 64; ++index) {
        alignas(8) TTechniqueInfos ti{};
        if (instrument.Call(OV_GetTechniqueInfos, static_cast<Byte>(channel - 1), index, &ti) !=
                ERR_NOERROR ||
            ti.Id == KOVA_TECHID_NONE)
            break;
        const TechniqueInfo *t = schema.ById(ti.Id);
        // An unknown technique ends the list, so only the known ones before it are followed.
        if (t == nullptr) break;
        s->techniques.push_back(t);
        s->steps.push_back({t->name, {}});
    }
    // Only the first index needs to be known; otherwise the run cannot be decoded.
    if (s->techniques.empty())
        throw Error(ERR_TECH_DATACORRUPTED,
                    "take back the run of channel " + std::to_string(channel),
                    "the channel names no technique this schema knows",
                    "read what it holds with Instrument::Fetch");
    s->extraWords.assign(s->techniques.size(), 0);
    s->progress.channel = channel;
    s->boardType = instrument.BoardType(channel);
    // The steps have no parameters, since what was loaded cannot be read back.
    FMeasurements.emplace_back(channel, s->steps);
    FStates.push_back(std::move(s));
    // Marked only after the checks above, so a failed take-back leaves the old mark in place.
    instrument.SetMark(channel, FMark);
    // No Start is needed; TryNext may be called at once.
    FStarted = true;
    FStartClock = Now();
}

// A started run that was not stopped is stopped here; errors are swallowed because a destructor
// must not throw.
Run::~Run() {
    if (FStarted && !FStopped) {
        try {
            Stop();
        } catch (...) {
        }
    }
}

// FStarted is set only after the start succeeded, so a failed start leaves TryNext refusing and
// the destructor not stopping.
void Run::Start() {
    std::vector<int> channels;
    for (const auto &s : FStates) channels.push_back(s->channel);
    // One channel uses the single-channel call, so its error text names the channel directly.
    if (channels.size() == 1)
        FInstrument.Start(channels[0]);
    else
        FInstrument.Start(channels);
    FStarted = true;
    FStartClock = Now();
}

// Does nothing a second time. FStopped is set before the calls, so a failing stop is not tried
// again by the destructor.
void Run::Stop() {
    if (!FStarted || FStopped) return;
    // Also tells PollOnce that a channel with empty memory is over, whatever state it reports.
    FStopped = true;
    std::vector<int> channels;
    for (const auto &s : FStates)
        if (!s->progress.finished) channels.push_back(s->channel);
    if (channels.size() == 1)
        FInstrument.Stop(channels[0]);
    else if (!channels.empty())
        FInstrument.Stop(channels);
}

// A channel outside the run throws a ParameterError.
Run::TChannelState &Run::State(int channel) {
    for (auto &s : FStates)
        if (s->channel == channel) return *s;
    throw UsageError("channel " + std::to_string(channel), "not part of this run");
}

// Reuses the non-const lookup, which changes nothing.
const Run::TChannelState &Run::State(int channel) const {
    return const_cast<Run *>(this)->State(channel);
}

// The technique of the latest row that was one of ours; 0 before any such row.
const TechniqueInfo &Run::Technique(int channel) const {
    return Technique(channel, State(channel).progress.technique);
}

const TechniqueInfo &Run::Technique(int channel, int index) const {
    const TChannelState &s = State(channel);
    if (index < 0 || size_t(index) >= s.techniques.size())
        throw UsageError(
            "channel " + std::to_string(channel) + " technique " + std::to_string(index),
            "its experiment has the techniques 0 to " + std::to_string(s.techniques.size() - 1));
    return *s.techniques[size_t(index)];
}

int Run::TechniqueCount(int channel) const {
    return static_cast<int>(State(channel).techniques.size());
}

std::vector<ColumnInfo> Run::Columns(int channel) const {
    return Columns(channel, State(channel).progress.technique);
}

// The columns grow as wider rows arrive: rowWords 4 with 2 extras seen adds "point" and "word5".
std::vector<ColumnInfo> Run::Columns(int channel, int index) const {
    const TechniqueInfo &t = Technique(channel, index);
    std::vector<ColumnInfo> cols = t.columns;
    int word = t.rowWords;
    const int extra = State(channel).extraWords[size_t(index)];
    // The word numbering starts right after the technique's own words.
    for (int k = 0; k < extra; ++k) cols.push_back(ExtraColumn(word++, k == 0));
    return cols;
}

const ChannelProgress &Run::Progress(int channel) const { return State(channel).progress; }

// 0 before Start.
double Run::Elapsed() const { return FStarted ? Now() - FStartClock : 0; }

// Polls every channel whose last rows are all yielded; true when some rows came.
bool Run::PollOnce() {
    // Returns true when some block brought rows; finishing a channel alone does not count.
    bool any = false;
    for (auto &sp : FStates) {
        TChannelState &s = *sp;
        // A channel with rows still buffered is not polled, so its block is kept until yielded.
        if (s.progress.finished || s.next < s.rows) continue;
        const Byte ch = static_cast<Byte>(s.channel - 1);
        const int rc = FInstrument.Call(OV_GetData, ch, s.buf, &s.infos, &s.progress.values);
        Check(rc, "data of channel " + std::to_string(s.channel), FInstrument.Address());
        // Adds up the library's skipped count across polls.
        s.progress.skipped += s.infos.IRQskipped;
        s.next = 0;
        s.rows = 0;
        if (s.infos.NbRaws > 0 && s.infos.NbCols > 0) {
            // The block names its technique by index within the experiment
            // and by id; a block that fits neither of ours is decoded by its id.
            const int index = s.infos.TechniqueIndex;
            s.rowsIndex = -1;
            // The block counts as ours only when its index is in range and its id matches that
            // entry.
            if (index >= 0 && size_t(index) < s.techniques.size() &&
                s.techniques[size_t(index)]->id == s.infos.TechniqueID)
                s.rowsIndex = index;
            s.rowsTechnique = s.rowsIndex >= 0
                                  ? s.techniques[size_t(index)]
                                  : FInstrument.TechniqueSchema().ById(s.infos.TechniqueID);
            // An id the schema does not know is decoded as the channel's first technique.
            if (s.rowsTechnique == nullptr) s.rowsTechnique = s.techniques[0];
            const int cols = s.infos.NbCols;
            if (cols < s.rowsTechnique->rowWords)
                throw Error(ERR_TECH_DATACORRUPTED, "data of channel " + std::to_string(s.channel),
                            "rows of " + std::to_string(cols) + " words, " + s.rowsTechnique->name +
                                " has " + std::to_string(s.rowsTechnique->rowWords),
                            "the technique files and the channel firmware do not match");
            // Only whole rows in the 1000-word buffer are yielded.
            s.rows = std::min(s.infos.NbRaws, 1000 / cols);
            // Outside blocks do not widen the run's columns.
            if (s.rowsIndex >= 0)
                s.extraWords[size_t(s.rowsIndex)] =
                    std::max(s.extraWords[size_t(s.rowsIndex)], cols - s.rowsTechnique->rowWords);
            any = true;
        } else if (s.progress.values.State == KOVA_STATE_STOP && s.progress.values.MemFilled == 0) {
            s.progress.finished = true;
        } else if (FStopped && s.progress.values.MemFilled == 0) {
            // Stopped by the host: once nothing is left in memory it is over
            // whatever state the channel reports now.
            s.progress.finished = true;
        }
    }
    // False also when every polled channel only finished.
    return any;
}

// Blocks until a row comes or the run is finished. With idleMs 0 it polls without pause.
bool Run::Next(Row &row, int idleMs) {
    for (;;) {
        if (TryNext(row)) return true;
        if (Finished()) return false;
        // Sleeps only after a try that yielded nothing.
        if (idleMs > 0) SleepMs(idleMs);
    }
}

// True only when every channel is finished and every buffered row has been yielded.
bool Run::Finished() const {
    for (const auto &s : FStates)
        if (!s->progress.finished || s->next < s->rows) return false;
    return true;
}

// Returns at most one row, polling at most once, and never waits. Channels are served in the run's
// order: an earlier channel's buffered rows come out before a later one's.
bool Run::TryNext(Row &row) {
    if (!FStarted) throw UsageError("run", "start it first");
    for (bool polled = false;; polled = true) {
        // A stop asked for through FStopRequested is carried out here, on the thread that reads
        // rows.
        if (FStopRequested.load() && !FStopped) Stop();
        // Scans for the first channel with buffered rows; the next call resumes from the start of
        // the list.
        for (auto &sp : FStates) {
            TChannelState &s = *sp;
            if (s.next >= s.rows) continue;
            const TechniqueInfo &t = *s.rowsTechnique;
            // Row next starts at word next * NbCols of the block.
            const Cardinal *p = s.buf + s.next * s.infos.NbCols;
            ++s.next;
            row.channel = s.channel;
            // The block's own index, even when the block is not one of ours.
            row.technique = s.infos.TechniqueIndex;
            row.loop = s.infos.loop;
            DecodeRow(t, p, s.infos.NbCols, s.rowsIndex >= 0, s.progress.values.TimeBase,
                      s.boardType, row.values);
            // Only our blocks move the channel's current technique, which Technique and Columns
            // then follow.
            if (s.rowsIndex >= 0) s.progress.technique = s.rowsIndex;
            const ColumnInfo *time = t.columns.empty() ? nullptr : &t.columns[0];
            // The time comes from the first column only when it is a time column, and is 0
            // otherwise.
            row.time = time != nullptr && time->type == ColumnType::Time ? row.values[0] : 0;
            ++s.progress.points;
            return true;
        }
        // One poll per call: a poll that brought rows is yielded from above.
        if (polled || Finished() || !PollOnce()) return false;
    }
}

}  // namespace ferrox
