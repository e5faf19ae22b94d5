// ferrox: the command that drives instruments from a shell.
//
//   ferrox sim [--preset P] [--address A] [--time-scale X] [--config F]
//   ferrox info ADDRESS [--json]
//   ferrox run ADDRESS --channel LIST --technique NAME [LABEL=VALUE ...] [-t NAME ...]
//              [--out FILE.csv] [--plot FILE.png] [--force [--drain-to FILE.csv]]
//   ferrox stop ADDRESS --channel LIST
//   ferrox fetch ADDRESS --channel N --out FILE.csv [--stop]
//   ferrox resume ADDRESS --channel N --out FILE.csv [--run ID] [--force]
//   ferrox techniques [NAME]
//   ferrox firmware ADDRESS [--channels LIST] [--force]
//   ferrox serve ADDRESS... [--listen HOST:PORT]
//
// Channels are numbered from 1, as on the instrument's front panel.
// Exit status: 0 done, 1 failed (the message says why and what to do),
// 2 bad command line, 130 interrupted (Ctrl-C; the channels were stopped and
// every point received was kept).
#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "Csv.h"
#include "Os.h"
#include "Plot.h"
#ifdef FERROX_SERVE
#include "Serve.h"
#endif
#include "ferrox/ferrox.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ferrox;
using namespace ferrox::cli;

// Shared wording for the help banner, the `techniques` listings and the end of the `info` table,
// so that every place says the same thing about channel numbering.
constexpr const char *kChannelNote = "Channels are numbered from 1, as on the front panel.";

// Prints "ferrox: MESSAGE" on standard error and returns 1, the exit status for a failure, so a
// caller can write `return Fail(...)` in a single step.
int Fail(const std::string &message) {
    std::fprintf(stderr, "ferrox: %s\n", message.c_str());
    return 1;
}

// "1", "1,3", "2-4", "1,3-5": channel numbers from 1, in order. A channel
// named twice ("1-3,2") is refused, as the C++ layer and Python refuse it.
std::vector<int> ParseChannels(const std::string &text) {
    // A std::set both catches a repeated channel and sorts the result, so "3,1" comes back as
    // {1,3}, whatever order the text used.
    std::set<int> out;
    // insert().second is false when the channel is already present. That is how "1-3,2" is
    // refused: channel 2 is added by the range and then named again.
    auto add = [&](int c) {
        if (!out.insert(c).second)
            throw ParameterError("channel list \"" + text + "\"",
                                 "channel " + std::to_string(c) + " is named twice");
    };
    // Start of the comma-separated part being read on each pass of the loop below.
    size_t b = 0;
    // Builds the error without throwing it, so that both the number check and the reversed-range
    // check can throw the same message.
    auto bad = [&] {
        return ParameterError("channel list \"" + text + "\"",
                              "expected channels from 1 to 16 (numbered as on the front panel) "
                              "such as 1 or 1,3 or 2-4");
    };
    // Takes only a whole string of digits between 1 and 16. "", "0", "17", "2x" and " 2" are all
    // refused, because from_chars must consume every character and stops at any other.
    auto number = [&](const std::string &s) {
        int v = 0;
        const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
        if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size() || v < 1 || v > 16)
            throw bad();
        return v;
    };
    for (;;) {
        // Each pass takes the text from b up to the next comma. An empty part, as in "1,,2" or the
        // trailing comma of "1,", reaches number("") and is refused.
        const size_t c = text.find(',', b);
        const std::string part = text.substr(b, c == std::string::npos ? std::string::npos : c - b);
        // Only the first dash splits a part. In "1-2-3" the upper half is "2-3", which from_chars
        // does not read to the end, so it is refused. "-1" leaves an empty lower half, which is
        // refused too.
        const size_t dash = part.find('-');
        if (dash == std::string::npos) {
            add(number(part));
        } else {
            const int lo = number(part.substr(0, dash)), hi = number(part.substr(dash + 1));
            // A reversed range such as "4-2" is refused rather than swapped.
            if (lo > hi) throw bad();
            for (int k = lo; k <= hi; ++k) add(k);
        }
        if (c == std::string::npos) break;
        b = c + 1;
    }
    // The set iterates in ascending order, so the vector comes out sorted and without repeats.
    return {out.begin(), out.end()};
}

// ------------------------------------------------------------------ sim
#ifdef FERROX_SIM

int Sim(const std::vector<std::string> &addresses, const std::string &preset,
        const std::string &config, double timeScale, const std::string &firmware, bool verbose) {
    // Beside this program, else on the search path.
    const fs::path self = os::ProgramFile();
    // The bare name is used when no ferrox-sim sits in this program's directory, or when the
    // program's own path is unknown.
    std::string program = "ferrox-sim";
    std::error_code ec;
    // The error_code overload means a failing exists() counts as "not there" instead of throwing.
    if (!self.empty() && fs::exists(self.parent_path() / program, ec))
        program = (self.parent_path() / program).string();
    std::vector<std::string> args{program};
    for (const std::string &a : addresses) {
        args.push_back("--address");
        args.push_back(a);
    }
    if (!preset.empty()) args.insert(args.end(), {"--preset", preset});
    if (!config.empty()) args.insert(args.end(), {"--config", config});
    // A time scale of 0 means --time-scale was not given, and the emulator keeps its own default.
    // The option itself only takes values from 1e-6 to 1e6.
    if (timeScale > 0) {
        char buf[32];
        // %.17g writes enough digits for the text to read back as exactly the same double, e.g.
        // 0.1 becomes "0.10000000000000001".
        std::snprintf(buf, sizeof buf, "%.17g", timeScale);
        args.insert(args.end(), {"--time-scale", buf});
    }
    if (!firmware.empty()) args.insert(args.end(), {"--firmware", firmware});
    if (verbose) args.push_back("--verbose");
    // The emulator takes over only through this call. When control comes back here it did not
    // start, and the returned text is used as the reason.
    const std::string why = os::ReplaceProgram(args);
    return Fail("cannot start ferrox-sim (" + program + "): " + why +
                ": it is installed beside ferrox");
}
#endif

// ------------------------------------------------------------------ info

std::string Date(const TDeviceInfos &d) {
    // Zero-padded ISO form of the firmware date: 2021, 3 and 7 give "2021-03-07".
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.FirmwareDate_yyyy, d.FirmwareDate_mm,
                  d.FirmwareDate_dd);
    return buf;
}

// Connects, collects every plugged channel (with its owner when the channel is free of errors),
// then prints either JSON or a table from the same data.
int Info(const std::string &address, bool json, int timeout) {
    Instrument box(address, timeout);
    const TDeviceInfos &d = box.Device();
    std::vector<ChannelInfo> channels;
    std::map<int, RunMark> marks;  // whose run each channel holds or last held
    // Always probes channels 1 to 16, the same range ParseChannels accepts, rather than trusting
    // the device's channel count.
    for (int c = 1; c <= 16; ++c) {
        ChannelInfo ci = box.Channel(c);
        if (!ci.plugged) continue;
        channels.push_back(ci);
        // A channel that reports an error keeps its row, but its owner is not asked for.
        if (ci.error != 0) continue;
        // Only channels whose owner could be read get an entry in marks. The JSON "run" object and
        // the ownership lines of the table both depend on this.
        try {
            if (std::optional<RunMark> m = box.Owner(c)) marks[c] = *m;
        } catch (const Error &) {
            // a channel that cannot say keeps its row without it
        }
    }
    // The JSON branch returns early, so none of the table below is printed with --json.
    if (json) {
        nlohmann::ordered_json j;
        j["address"] = address;
        // The layout name comes from the installed schema's view of this device code, the same
        // test the table uses further down.
        j["device"] = {{"code", d.DeviceCode},
                       {"name", DeviceName(d.DeviceCode)},
                       {"channels", +d.NumberOfChannels},
                       {"slots", +d.NumberOfSlots},
                       {"firmwareVersion", +d.FirmwareVersion},
                       {"firmwareDate", Date(d)},
                       {"connectedComputers", +d.NbOfConnectedPC},
                       {"techniqueLayout",
                        box.TechniqueSchema().IsOrca4Layout(d.DeviceCode) ? "orca4" : "orca3"}};
        // Built as an explicit array, so a device with no plugged channel still prints "channels":
        // [] and not null.
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        // Fields of the byte-packed records are copied (unary +) before the
        // JSON takes them by reference: a reference to one may be misaligned.
        for (const ChannelInfo &c : channels) {
            nlohmann::ordered_json o;
            o["channel"] = c.channel;
            // A channel in error carries only its number, the code and its text; none of the
            // firmware fields are filled.
            if (c.error != 0) {
                o["error"] = c.error;
                o["errorText"] = ErrorText(c.error);
            } else {
                o["firmware"] = FirmwareName(c.infos.FirmwareCode);
                o["firmwareCode"] = +c.infos.FirmwareCode;
                o["firmwareVersion"] = +c.infos.FirmwareVersion;
                o["fpgaVersion"] = +c.infos.XilinxVersion;
                o["boardVersion"] = +c.infos.BoardVersion;
                o["boardSerial"] = +c.infos.BoardSerialNumber;
                o["boardType"] = BoardTypeName(c.boardType);
                o["floatFormat"] = c.floatFormat == KOVA_FLOAT_TYPE_IEEE ? "IEEE" : "TI C30";
                o["amplifier"] = +c.infos.AmpCode;
                o["state"] = StateName(c.infos.State);
                o["memorySize"] = +c.infos.MemSize;
                o["memoryFilled"] = +c.infos.MemFilled;
                o["techniques"] = +c.infos.NbOfTechniques;
                // "run" appears only for channels whose owner was read above; the lookup misses
                // for the rest.
                if (const auto m = marks.find(c.channel); m != marks.end())
                    o["run"] = {{"id", m->second.run},
                                {"layer", m->second.layer},
                                {"host", m->second.host},
                                {"pid", m->second.pid},
                                {"description", m->second.Describe()}};
            }
            list.push_back(o);
        }
        j["channels"] = list;
        // Pretty-printed with an indent of two spaces; ordered_json keeps the keys in insertion
        // order.
        std::printf("%s\n", j.dump(2).c_str());
        return 0;
    }
    // The table branch: two lines about the instrument, a header, one row per plugged channel,
    // then who owns each channel.
    std::printf("instrument %s: %s (device code %d), %d channels in %d slots\n", address.c_str(),
                DeviceName(d.DeviceCode), d.DeviceCode, d.NumberOfChannels, d.NumberOfSlots);
    std::printf(
        "communication firmware %d (%s), %d computer(s) connected, %s technique files\n",
        d.FirmwareVersion, Date(d).c_str(), d.NbOfConnectedPC,
        box.TechniqueSchema().IsOrca4Layout(d.DeviceCode) ? "ORCA4-layout" : "ORCA3-layout");
    // The column widths here match the row format below, so the header lines up with the values.
    std::printf("%-7s  %-13s %8s  %-8s  %-9s %6s  %-6s  %-8s %s\n", "channel", "firmware",
                "version", "FPGA", "board", "serial", "floats", "state", "memory filled");
    for (const ChannelInfo &c : channels) {
        // Channels in error print a short row and skip the columns that would need their infos.
        if (c.error != 0) {
            std::printf("%-7d  %s (error %d)\n", c.channel, ErrorText(c.error).c_str(), c.error);
            continue;
        }
        // The FPGA version is shown as four hex digits: a version of 258 prints as 0x0102.
        char fpga[16];
        std::snprintf(fpga, sizeof fpga, "0x%04X", static_cast<unsigned>(c.infos.XilinxVersion));
        std::printf("%-7d  %-13s %8d  %-8s  %-9s %6d  %-6s  %-8s %d of %d bytes\n", c.channel,
                    FirmwareName(c.infos.FirmwareCode), c.infos.FirmwareVersion, fpga,
                    BoardTypeName(c.boardType), c.infos.BoardSerialNumber,
                    c.floatFormat == KOVA_FLOAT_TYPE_IEEE ? "IEEE" : "TI C30",
                    StateName(c.infos.State), c.infos.MemFilled, c.infos.MemSize);
    }
    if (channels.empty()) std::printf("no channel is plugged\n");
    // A second pass, after the table, adds one sentence for each channel whose owner was found.
    for (const ChannelInfo &c : channels) {
        const auto m = marks.find(c.channel);
        if (m == marks.end()) continue;
        // The verb follows the channel's state. A channel that is not stopped "runs". A stopped
        // one with bytes in memory "holds points of" the run. A stopped, empty one "last ran" it.
        const char *how = c.infos.State != KOVA_STATE_STOP ? "runs"
                          : c.infos.MemFilled > 0          ? "holds points of"
                                                           : "last ran";
        std::printf("channel %d %s %s\n", c.channel, how, m->second.Describe().c_str());
    }
    std::printf("(%s)\n", kChannelNote);
    return 0;
}

// ------------------------------------------------------------------ techniques

std::string ValueText(const ParamInfo &p, double v) {
    // Boolean parameters print as true or false. Every other value uses %g, so 0.0001 stays
    // "0.0001" but 1e-5 prints as "1e-05".
    if (p.type == ParamType::Bool) return v != 0 ? "true" : "false";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// "voltammogram", "impedance", "I(time)".
std::string PlotName(const TechniqueInfo &t) {
    // "none" is shown as "-" in the table. A series plot with exactly two columns, such as
    // {"time", "I"}, becomes "I(time)". Any other plot keeps its own name.
    if (t.plot == "none") return "-";
    if (t.plot == "series" && t.plotColumns.size() == 2)
        return t.plotColumns[1] + "(" + t.plotColumns[0] + ")";
    return t.plot;
}

// With no name it lists the whole installed technique set. With a name it prints that technique's
// parameters, its data columns and its plot.
int Techniques(const std::string &name) {
    const Schema &schema = Schema::Installed();
    if (name.empty()) {
        std::printf("%-6s %5s  %-26s %-15s %s\n", "name", "id", "what", "plot", "files");
        for (const TechniqueInfo &t : schema.Techniques())
            std::printf("%-6s %5d  %-26s %-15s %s, %s\n", t.name.c_str(), t.id, t.title.c_str(),
                        PlotName(t).c_str(), t.fileOrca3.c_str(), t.fileOrca4.c_str());
        std::printf("`ferrox techniques NAME` lists a technique's parameters. %s\n", kChannelNote);
        return 0;
    }
    // The schema resolves the name the user typed; t.name is the schema's own spelling and is what
    // gets printed.
    const TechniqueInfo &t = schema.Technique(name);
    std::printf("%s: %s (technique id %d; files %s, %s)\n", t.name.c_str(), t.title.c_str(), t.id,
                t.fileOrca3.c_str(), t.fileOrca4.c_str());
    if (!t.about.empty()) std::printf("%s\n", t.about.c_str());
    std::printf("\nparameters (LABEL=VALUE; an array element LABEL[INDEX]=VALUE, INDEX from 0):\n");
    // Each column as wide as its widest entry (units such as "periods" are
    // long), so that the meanings line up.
    std::vector<std::array<std::string, 6>> rows{
        {"label", "type", "unit", "default", "range", "meaning"}};
    for (const ParamInfo &p : t.params) {
        // A parameter counts as uniform when every default equals the first one. Otherwise the
        // default column reads "(per element)". defaults[0] is read unconditionally, so each
        // parameter is assumed to have at least one default.
        bool same = true;
        for (double v : p.defaults) same = same && v == p.defaults[0];
        std::string range;
        // A range is shown only when one bound exists, and it may be one-sided: "..5" when there
        // is only a maximum, "0.." when there is only a minimum.
        if (p.min || p.max)
            range =
                (p.min ? ValueText(p, *p.min) : "") + ".." + (p.max ? ValueText(p, *p.max) : "");
        rows.push_back({p.label,
                        std::string(TypeName(p.type)) +
                            (p.length > 1 ? "[" + std::to_string(p.length) + "]" : ""),
                        p.unit.empty() ? "-" : p.unit,
                        same ? ValueText(p, p.defaults[0]) : "(per element)", range, p.meaning});
    }
    // First pass over all the rows (header included) to find each column's widest text.
    std::array<size_t, 6> width{};
    for (const auto &r : rows)
        for (size_t k = 0; k < r.size(); ++k) width[k] = std::max(width[k], r[k].size());
    for (const auto &r : rows) {
        std::string line;
        // Every column except the last is padded to its width. The meaning column is printed as it
        // is, so lines carry no trailing spaces.
        for (size_t k = 0; k + 1 < r.size(); ++k)
            line += "  " + r[k] + std::string(width[k] - r[k].size(), ' ');
        std::printf("%s  %s\n", line.c_str(), r.back().c_str());
    }
    // Techniques that record nothing (rests, loops) say so instead of printing an empty CSV header
    // list.
    if (t.columns.empty()) {
        std::printf("\nno data columns\n");
    } else {
        std::printf("\ndata columns (CSV header):\n");
        for (const ColumnInfo &c : t.columns)
            std::printf("  %-14s %s\n", c.Header().c_str(), c.meaning.c_str());
    }
    if (t.plot != "none") std::printf("\nplot (--plot): %s\n", PlotName(t).c_str());
    std::printf("\nAny parameter not given takes its default. %s\n", kChannelNote);
    return 0;
}

// ------------------------------------------------------------------ run

// The run Ctrl-C stops; set while it runs.
std::atomic<Run *> gRun{nullptr};
// The pointer must be lock-free so that OnInterrupt, which can run when Ctrl-C arrives, reads it
// without taking a lock.
static_assert(std::atomic<Run *>::is_always_lock_free);

// Only asks the run to stop. The loop in RunCommand keeps reading rows until Next returns false,
// so the points still pending get written.
void OnInterrupt() noexcept {
    if (Run *run = gRun.load()) run->RequestStop();
}

// "out.csv" for channel 3: "out-ch3.csv".
std::string WithChannel(const std::string &file, int channel) {
    // Inserts "-chN" before the extension and keeps the directory: "data/out.csv" for channel 3
    // gives "data/out-ch3.csv", and "out" with no extension gives "out-ch3".
    fs::path p(file);
    const std::string suffix = "-ch" + std::to_string(channel);
    return p.replace_filename(p.stem().string() + suffix + p.extension().string()).string();
}

// Whether `file` can be written, found out before anything runs and without
// changing it: an existing file is opened for appending, a new one is
// created and removed again. False with the reason.
bool CanWrite(const std::string &file, std::string &why) {
    // Whether the file existed is checked before fopen, so the file that the probe itself creates
    // can be removed afterwards.
    std::error_code ec;
    const bool existed = fs::exists(file, ec);
    // Mode "a" creates a missing file but never truncates an existing one, so earlier data is left
    // alone.
    std::FILE *f = std::fopen(file.c_str(), "a");
    if (f == nullptr) {
        why = std::strerror(errno);
        return false;
    }
    std::fclose(f);
    if (!existed) fs::remove(file, ec);
    return true;
}

// Where one channel's rows go.
struct TSink {
    // Channel number, kept here because the plot and the summary need it apart from the map key.
    int channel = 0;
    std::string path;  // empty: standard output
    std::FILE *file = nullptr;
    // The header is written once, before the sink's first row; files that get no rows are given
    // their header after the loop.
    bool headerDone = false;
    // A temporary sink is a file made only so that gnuplot can read the data. Its rows still go to
    // standard output, and TCleanup deletes the file.
    bool temporary = false;  // written only for the plot
    // For the summary and the plot.
    long long points = 0;
    // Experiment times of the first and the latest row; lastTime is the "s of experiment" in the
    // summary.
    double firstTime = 0, lastTime = 0;
    // The highest value seen in a "cycle" column, passed to the plot.
    int maxCycle = 0;
    // Grows to the widest row seen; each entry holds the largest |value| of that column.
    std::vector<double> maxAbs;              // per column
    // Start at +HUGE_VAL and -HUGE_VAL when they grow, so the first value of a column replaces
    // both.
    std::vector<double> minValue, maxValue;  // per column
};

// A parameter as the run sends it: the host's last value for that element,
// else the schema's default.
double Effective(const TechniqueInfo &t, const Params &params, const std::string &label,
                 int index = 0) {
    // Starts from the schema default for that element. An unknown label, or an index past the
    // defaults, starts from 0.
    const ParamInfo *p = t.Param(label);
    double v = p != nullptr && size_t(index) < p->defaults.size() ? p->defaults[size_t(index)] : 0;
    // Every matching assignment overwrites v, so the last one given wins when a label is repeated.
    for (const Param &a : params) {
        if (a.label != label || a.index != index) continue;
        v = std::visit(
            [](const auto &x) -> double {
                using T = std::decay_t<decltype(x)>;
                // Text values "true" and "false" count as 1 and 0. Other text goes through strtod,
                // so text that is not a number counts as 0.
                if constexpr (std::is_same_v<T, std::string>) {
                    if (x == "true") return 1;
                    if (x == "false") return 0;
                    return std::strtod(x.c_str(), nullptr);
                } else {
                    return static_cast<double>(x);
                }
            },
            a.value);
    }
    return v;
}

// The experiment time a technique takes, where its parameters fix it: rests
// and steps by their durations, a voltammogram by its path and scan rate.
// Nothing for techniques whose length the cell decides (impedance sweeps).
std::optional<double> PlannedSeconds(const Step &step) {
    // Looks the technique up again by the step's stored name and reads each parameter through
    // Effective, so values the user left out take the schema defaults.
    const TechniqueInfo &t = Schema::Installed().Technique(step.technique);
    auto v = [&](const char *label, int index = 0) {
        return Effective(t, step.params, label, index);
    };
    // A rest lasts exactly its rest time.
    if (t.name == "OCV") return v("Rest_time_T");
    if (t.name == "CA" || t.name == "CP") {
        // The step count is clamped to 1 to 20. The durations of those steps are summed and then
        // repeated N_Cycles + 1 times. With 2 steps of 10 s and 20 s and N_Cycles 1, that gives 30
        // × 2 = 60 s. A negative N_Cycles counts as 0.
        const int n = std::clamp(static_cast<int>(v("Step_number")), 1, 20);
        double once = 0;
        for (int k = 0; k < n; ++k) once += v("Duration_step", k);
        return once * (std::max(0.0, v("N_Cycles")) + 1);
    }
    if (t.name == "CV") {
        // Direction does not matter for the time taken, so the absolute scan rate is used.
        const double rate = std::fabs(v("Scan_rate"));
        // Also catches NaN, which a text value could produce: with no usable rate the time is
        // unknown, not infinite.
        if (!(rate > 0)) return std::nullopt;
        const double ei = v("Ei"), e1 = v("E1"), e2 = v("E2"), ef = v("Ef");
        // Fewer than one cycle is treated as one.
        const double cycles = std::max(1.0, v("N_Cycles"));
        // Ei to E1, E1 to E2, each further cycle E2 to E1 to E2, then Ef.
        const double path = std::fabs(e1 - ei) + std::fabs(e2 - e1) +
                            (cycles - 1) * 2 * std::fabs(e1 - e2) + std::fabs(ef - e2);
        // With Ei 0, E1 0.5, E2 -0.5, Ef 0, 2 cycles and a rate of 0.1 V/s, the path is 0.5 + 1.0
        // + 2.0 + 0.5 = 4.0 V, which takes 40 s.
        return path / rate;
    }
    // Every other technique, including impedance, has no planned time; the progress line then
    // shows no "of" total.
    return std::nullopt;
}

// One line on standard error, rewritten in place: per channel its
// technique, the experiment's time (and its planned total when the
// parameters fix it), the points so far, and the potential and current of
// its latest point (as in the CSV; a technique that records no current
// shows none). The live values of a stopped channel (0 A) are never shown.
class TProgressLine {
public:
    // Adds up the planned time of every step of each channel. One step without a plan makes the
    // whole channel's total unknown.
    explicit TProgressLine(const Run &run) : FRun(run) {
        for (const Measurement &m : run.Measurements()) {
            std::optional<double> total = 0.0;
            for (const Step &step : m.Steps()) {
                const std::optional<double> t = PlannedSeconds(step);
                total = total && t ? std::optional<double>(*total + *t) : std::nullopt;
            }
            FChannels[m.channel].total = total;
        }
    }
    // The latest row of a channel.
    void Saw(const Row &row, const std::vector<ColumnInfo> &cols) {
        // Only the latest row matters. The time is replaced, and the potential and current are
        // cleared before being looked for again, so a technique without those columns shows
        // neither.
        TChannel &c = FChannels[row.channel];
        c.time = row.time;
        c.ewe = c.i = std::nullopt;
        // Stops at the shorter of the column list and the row, so a short row cannot read past its
        // values.
        for (size_t k = 0; k < cols.size() && k < row.values.size(); ++k) {
            if (cols[k].name == "Ewe") c.ewe = row.values[k];
            if (cols[k].name == "I") c.i = row.values[k];
        }
    }

    // Builds one line covering every channel of the run, in the run's own order, and rewrites it
    // in place. Called with true once, at the end, to leave it on its own line.
    void Show(bool final) {
        std::string line;
        char buf[200];
        for (const Measurement &m : FRun.Measurements()) {
            // The point count comes from the run's own progress, not from the sinks, so it also
            // counts rows that had nowhere to go.
            const ChannelProgress &p = FRun.Progress(m.channel);
            const TChannel &c = FChannels[m.channel];
            // The " | " separator goes before every channel except the first.
            std::string text = (line.empty() ? "" : " | ") + std::string("ch") +
                               std::to_string(m.channel) + " " + FRun.Technique(m.channel).name;
            std::snprintf(buf, sizeof buf, " %.1f", c.time);
            text += buf;
            if (c.total) {
                std::snprintf(buf, sizeof buf, " of %.1f", *c.total);
                text += buf;
            }
            std::snprintf(buf, sizeof buf, " s, %lld pts", p.points);
            text += buf;
            if (c.ewe) {
                std::snprintf(buf, sizeof buf, ", Ewe %.4f V", *c.ewe);
                text += buf;
            }
            if (c.i) {
                std::snprintf(buf, sizeof buf, ", I %.3g A", *c.i);
                text += buf;
            }
            line += text + (p.finished ? " done" : "");
        }
        // \r returns to the start of the line and \033[K erases whatever is left of a longer
        // earlier line. Only the final call ends the line with a newline.
        std::fprintf(stderr, "\r%s\033[K%s", line.c_str(), final ? "\n" : "");
        std::fflush(stderr);
    }

private:
    struct TChannel {
        double time = 0;
        // total stays empty when the plan is unknown; ewe and i stay empty until a row carries
        // them.
        std::optional<double> total, ewe, i;
    };
    // A reference: the Run must outlive this object, as it does in RunCommand.
    const Run &FRun;
    std::map<int, TChannel> FChannels;
};

// One `--technique NAME` of the command line and the LABEL=VALUE words after it.
struct TTechniqueWords {
    // Holds the name exactly as typed; RunCommand resolves it through the schema.
    std::string name;
    std::vector<std::string> assignments;
};

// Where the rows of one technique of one channel go: a channel's technique
// by its index within the experiment (always 0 for a single technique).
using TSinkKey = std::pair<int, int>;

// All checks that need no instrument come first (channels, techniques, parameters, output files).
// Only then does it connect, take the channels, open the files and stream rows to files and/or
// standard output. After the last row come the plots, a summary per sink and the exit status.
int RunCommand(const std::string &address, const std::string &channelList,
               const std::vector<TTechniqueWords> &sequence, const std::string &out,
               const std::string &plot, int timeout, bool quiet, bool force,
               const std::string &drainTo) {
    // Parsed first, so that a bad channel list throws a ParameterError (exit 2) before anything
    // else is done.
    const std::vector<int> channels = ParseChannels(channelList);
    // Everything the command line says is checked before connecting.
    const Schema &schema = Schema::Installed();
    std::vector<Step> steps;
    for (const TTechniqueWords &w : sequence) {
        // The schema's spelling of the name is stored, so file names and later lookups use the
        // canonical name and not what the user typed.
        Step step{schema.Technique(w.name).name, {}};
        for (const std::string &a : w.assignments) step.params.push_back(ParseAssignment(a));
        steps.push_back(std::move(step));
    }
    // A single technique is always checked for plotting. In a sequence only the techniques that
    // record columns are checked, so a step without data does not block --plot.
    if (!plot.empty())
        for (const Step &step : steps)
            if (steps.size() == 1 || !schema.Technique(step.technique).columns.empty())
                CheckPlottable(schema.Technique(step.technique));
    BuildSequence(schema, steps);
    // A sequence writes one file per technique (their columns differ), so
    // it needs --out; a single technique writes exactly the file it always did.
    const bool isSequence = steps.size() > 1;
    // Only these techniques get sinks. Rows from the other techniques are dropped in the loop.
    std::vector<int> measuring;  // indexes of the techniques that record points
    for (size_t k = 0; k < steps.size(); ++k)
        if (!schema.Technique(steps[k].technique).columns.empty())
            measuring.push_back(static_cast<int>(k));
    // A sequence has at least two steps, so steps[1] exists. For OCV then CA the message suggests
    // FILE-1-OCV.csv and FILE-2-CA.csv.
    if (isSequence && out.empty())
        throw ParameterError("a sequence of techniques",
                             "writes one file per technique: give --out FILE.csv (it writes "
                             "FILE-1-" +
                                 steps[0].technique + ".csv, FILE-2-" + steps[1].technique +
                                 ".csv, ...)");
    // The first technique; the summary uses its name only when there is a single technique.
    const TechniqueInfo &tech = schema.Technique(steps[0].technique);

    std::vector<Measurement> ms;
    // A sequence passes its whole list of steps per channel; a single technique passes its name
    // and parameters directly.
    for (int c : channels) {
        if (isSequence)
            ms.push_back({c, steps});
        else
            ms.push_back({c, steps[0].technique, steps[0].params});
    }
    const bool several = channels.size() > 1;
    // "out.csv": "out-ch2.csv" for channel 2 of several, "out-3-CA.csv" for
    // the third technique of a sequence, "out-ch2-3-CA.csv" for both.
    auto fileOf = [&](const std::string &file, TSinkKey key) {
        // The channel suffix comes first, then the 1-based technique number and name: "run.csv"
        // for channel 2 of several and technique index 2 (CA) gives "run-ch2-3-CA.csv".
        std::string f = several ? WithChannel(file, key.first) : file;
        if (isSequence) {
            fs::path p(f);
            f = p.replace_filename(p.stem().string() + "-" + std::to_string(key.second + 1) + "-" +
                                   steps[size_t(key.second)].technique + p.extension().string())
                    .string();
        }
        return f;
    };
    // One key for each channel × recording technique, in channel order and then technique order.
    std::vector<TSinkKey> keys;
    for (int c : channels)
        for (int k : measuring) keys.push_back({c, k});
    auto pngOf = [&](TSinkKey key) { return fileOf(plot, key); };
    // So are the pictures' files: gnuplot writes them only at the end.
    if (!plot.empty())
        for (TSinkKey key : keys) {
            std::string why;
            if (!CanWrite(pngOf(key), why)) return Fail("cannot write " + pngOf(key) + ": " + why);
        }

    // --drain-to is refused without --force, and its file must be writable before the takeover
    // could drain anything into it.
    if (!drainTo.empty()) {
        if (!force) throw ParameterError("--drain-to", "goes with --force");
        std::string why;
        if (!CanWrite(drainTo, why)) return Fail("cannot write " + drainTo + ": " + why);
    }

    // Sinks: one file per channel (and per technique of a sequence) with
    // --out; standard output otherwise (with a channel column when there are
    // several channels).
    std::map<TSinkKey, TSink> sinks;
    // With --out the sink gets its own file. With only --plot it gets a temporary file for
    // gnuplot. With neither, its path stays empty and its rows go to standard output.
    for (TSinkKey key : keys) {
        TSink s;
        s.channel = key.first;
        if (!out.empty()) {
            s.path = fileOf(out, key);
        } else if (!plot.empty()) {
            std::string err;
            // An empty path means the temporary file could not be created, and err holds the
            // reason.
            s.path = os::CreateTemporaryFile("ferrox-run-", err).string();
            if (s.path.empty()) return Fail(err);
            s.temporary = true;
        }
        sinks[key] = s;
    }
    // The files are opened (and emptied) only once the channels are ours: a
    // refused run leaves every file as it was.
    for (auto &[c, s] : sinks) {
        std::string why;
        if (!s.path.empty() && !s.temporary && !CanWrite(s.path, why))
            return Fail("cannot write " + s.path + ": " + why);
    }
    // Line buffering sends each CSV row down a pipe as soon as it is complete.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    auto closeAll = [&] {
        for (auto &[c, s] : sinks)
            if (s.file != nullptr) {
                std::fclose(s.file);
                s.file = nullptr;
            }
    };
    // Declared after sinks, so it is destroyed first while the map still exists. Temporary files
    // are removed on every way out, exceptions included.
    struct TCleanup {
        std::map<TSinkKey, TSink> &sinks;
        ~TCleanup() {
            for (auto &[c, s] : sinks)
                if (s.temporary) std::remove(s.path.c_str());
        }
    } cleanup{sinks};

    // The first contact with the instrument. Every command-line and file problem has already been
    // reported by this point.
    Instrument box(address, timeout);
    RunOptions options;
    options.force = force;
    options.drainTo = drainTo;
    options.layer = "cli";
    options.forceAdvice =
        "--force takes it over (its points go to --drain-to FILE, else they are discarded)";
    // Creating the Run takes the channels, taking over other runs as `force` allows. Each takeover
    // is reported on standard error.
    Run run(box, ms, options);
    for (const TakeOver &t : run.TakenOver())
        std::fprintf(stderr, "ferrox: %s\n", t.Describe().c_str());
    // Rows are streamed: each line goes out as it is written, so that a
    // reader (tail -f, a pipe) sees the points as they come.
    for (auto &[c, s] : sinks) {
        if (s.path.empty()) continue;
        // "w" empties the file. Doing this only after the channels are held keeps a refused run
        // from wiping earlier data.
        s.file = std::fopen(s.path.c_str(), "w");
        if (s.file == nullptr) return Fail("cannot write " + s.path + ": " + std::strerror(errno));
        std::setvbuf(s.file, nullptr, _IOLBF, 0);
    }
    // A reader that goes away is then seen as a write error, which the ferror check in the loop
    // below turns into a clean stop.
    os::KeepRunningOnBrokenPipe();
    // Set only once the Run exists. TForget, declared after run, clears it before run is
    // destroyed, on every return path.
    gRun = &run;
    struct TForget {
        ~TForget() { gRun = nullptr; }
    } forget;
    // Installed after gRun is set, so Ctrl-C always finds a run to stop. Interrupted() reports it
    // afterwards.
    const os::TInterruptScope interrupts(OnInterrupt);

    // Rows that go to a terminal are progress enough: a progress line there
    // would run into them.
    const bool progress =
        !quiet && os::IsTerminal(stderr) && !(out.empty() && os::IsTerminal(stdout));
    // Built before Start, so that the planned totals are ready for the first row.
    TProgressLine progressLine(run);
    run.Start();
    bool stdoutHeader = false;
    bool brokenPipe = false;
    double lastShown = -1;
    // One Row is reused for every call to Next.
    Row row;
    while (run.Next(row)) {
        // A row of a sequence goes to its technique's file.
        const auto found = sinks.find({row.channel, isSequence ? row.technique : 0});
        if (found == sinks.end()) continue;  // no technique of ours: nowhere to write it
        TSink &s = found->second;
        ++s.points;
        // The columns are asked of the run for each row, since a sequence's rows change technique.
        const std::vector<ColumnInfo> cols = run.Columns(row.channel);
        // A file of its own (--out, or the plot's temporary file), and
        // standard output unless --out was given.
        if (s.file != nullptr) {
            if (!s.headerDone) {
                WriteHeader(s.file, cols, false);
                s.headerDone = true;
            }
            WriteRow(s.file, row, cols, false);
        }
        // Standard output gets the row when the sink has no file, or when its file is only the
        // plot's temporary copy.
        if (s.file == nullptr || s.temporary) {
            if (!stdoutHeader) {
                WriteHeader(stdout, cols, several);
                stdoutHeader = true;
            }
            WriteRow(stdout, row, cols, several);
            // ferror stays set once it is set, so brokenPipe makes the stop request happen only
            // once.
            if (!brokenPipe && std::ferror(stdout)) {
                brokenPipe = true;  // the reader went away: stop cleanly
                run.RequestStop();
            }
        }
        // The first point of this sink fixes firstTime.
        if (s.points == 1) s.firstTime = row.time;
        s.lastTime = row.time;
        // Per-column statistics grow to the widest row seen; the new slots start at 0 for absolute
        // values.
        if (s.maxAbs.size() < row.values.size()) s.maxAbs.resize(row.values.size(), 0.0);
        for (size_t k = 0; k < row.values.size(); ++k)
            s.maxAbs[k] = std::max(s.maxAbs[k], std::fabs(row.values[k]));
        if (s.minValue.size() < row.values.size()) {
            s.minValue.resize(row.values.size(), HUGE_VAL);
            s.maxValue.resize(row.values.size(), -HUGE_VAL);
        }
        for (size_t k = 0; k < row.values.size(); ++k) {
            s.minValue[k] = std::min(s.minValue[k], row.values[k]);
            s.maxValue[k] = std::max(s.maxValue[k], row.values[k]);
        }
        // The cycle column's index is its position in the technique's columns, found by pointer
        // difference. That assumes Column returns a pointer into that same vector.
        if (const ColumnInfo *cy = run.Technique(row.channel).Column("cycle")) {
            const size_t k = static_cast<size_t>(cy - run.Technique(row.channel).columns.data());
            if (k < row.values.size())
                s.maxCycle = std::max(s.maxCycle, static_cast<int>(row.values[k]));
        }
        progressLine.Saw(row, cols);
        // Redrawn at most every 0.25 s of elapsed time, however fast the rows come.
        if (progress && run.Elapsed() - lastShown >= 0.25) {
            progressLine.Show(false);
            lastShown = run.Elapsed();
        }
    }
    // A last redraw with the final totals and a newline, so the summary lines that follow start
    // clean.
    if (progress) progressLine.Show(true);
    // Channels (and techniques) without a point still get their header.
    for (auto &[key, s] : sinks) {
        if (s.file != nullptr && !s.headerDone)
            WriteHeader(s.file, run.Columns(key.first, key.second), false);
    }
    // Without --out, standard output always gets a header, from the first channel's columns, even
    // when no row came.
    if (out.empty() && !stdoutHeader) WriteHeader(stdout, run.Columns(channels[0]), several);
    std::fflush(stdout);
    bool writeFailed = false;
    // fflush reports a failure that buffering had delayed. ferror catches errors from any earlier
    // write.
    for (auto &[key, s] : sinks)
        if (s.file != nullptr && (std::fflush(s.file) != 0 || std::ferror(s.file)))
            writeFailed = true;
    closeAll();

    int status = 0;
    // One picture per sink, drawn from its CSV file after all files are closed. A sink without
    // points is skipped with a note. A failed drawing makes the exit status 1 but does not stop
    // the other drawings.
    if (!plot.empty()) {
        for (auto &[key, s] : sinks) {
            const int c = key.first;
            const std::string png = pngOf(key);
            std::string err;
            if (s.points == 0) {
                std::fprintf(
                    stderr, "ferrox: channel %d recorded no point%s: no plot %s\n", c,
                    isSequence ? (" of " + steps[size_t(key.second)].technique).c_str() : "",
                    png.c_str());
                continue;
            }
            TPlotRequest req{run.Technique(c, key.second),
                             run.Columns(c, key.second),
                             s.path,
                             png,
                             c,
                             s.maxCycle,
                             s.maxAbs,
                             address,
                             s.minValue,
                             s.maxValue};
            if (!DrawPlot(req, err)) {
                std::fprintf(stderr, "ferrox: %s\n", err.c_str());
                status = 1;
            }
        }
    }
    // One summary line per sink. The channel's count of dropped points appears only on its last
    // recording technique, because that count is kept per channel.
    for (auto &[key, s] : sinks) {
        const ChannelProgress &p = run.Progress(key.first);
        const std::string what = isSequence ? "technique " + std::to_string(key.second + 1) +
                                                  " of " + std::to_string(steps.size()) + ", " +
                                                  steps[size_t(key.second)].technique
                                            : tech.name;
        const bool lastOfChannel = measuring.empty() || key.second == measuring.back();
        std::fprintf(stderr, "ferrox: channel %d: %s, %lld points, %.3f s of experiment%s%s%s\n",
                     key.first, what.c_str(), s.points, s.lastTime,
                     p.skipped > 0 && lastOfChannel
                         ? (", " + std::to_string(p.skipped) + " dropped by the channel").c_str()
                         : "",
                     s.path.empty() || s.temporary ? "" : ", written to ",
                     s.path.empty() || s.temporary ? "" : s.path.c_str());
    }
    // The exit status is chosen in this order: a write failure, then a closed standard output,
    // then an interrupt (130), then the plot status.
    if (writeFailed) return Fail("writing the data failed: " + std::string(std::strerror(errno)));
    if (brokenPipe) return Fail("standard output was closed: the channels were stopped");
    if (os::TInterruptScope::Interrupted()) {
        std::fprintf(stderr,
                     "ferrox: interrupted: the channels were stopped, every point received "
                     "was kept\n");
        return 130;
    }
    return status;
}

// ------------------------------------------------------------------ stop, fetch

// Stops channels, whoever started them; what they hold stays in them.
int StopCommand(const std::string &address, const std::string &channelList, int timeout) {
    // Owners are read before stopping, so the report can name whose run each channel held.
    const std::vector<int> channels = ParseChannels(channelList);
    Instrument box(address, timeout);
    std::vector<std::optional<RunMark>> marks;
    for (int c : channels) marks.push_back(box.Owner(c));
    // A single channel and a list go through different Stop overloads.
    if (channels.size() == 1)
        box.Stop(channels[0]);
    else
        box.Stop(channels);
    for (size_t k = 0; k < channels.size(); ++k) {
        const int c = channels[k];
        const ChannelInfo info = box.Channel(c);
        // MemFilled is a count of bytes. A channel holding any data gets the exact fetch command
        // that reads it.
        std::printf("channel %d: stopped (%s); it holds %d bytes of points%s\n", c,
                    marks[k] ? marks[k]->Describe().c_str() : "no run of ours marked it",
                    int(info.infos.MemFilled),
                    info.infos.MemFilled > 0 ? (": `ferrox fetch " + address + " -c " +
                                                std::to_string(c) + " --out FILE` reads them")
                                                   .c_str()
                                             : "");
    }
    return 0;
}

// What a channel holds (after a host crashed, say), with the header of the
// technique that produced it.
int FetchCommand(const std::string &address, int channel, const std::string &out, bool stop,
                 int timeout) {
    // The channel number and the output file are checked before connecting.
    Instrument::CheckChannel(channel);
    std::string why;
    if (!CanWrite(out, why)) return Fail("cannot write " + out + ": " + why);
    Instrument box(address, timeout);
    const std::optional<RunMark> mark = box.Owner(channel);
    // A running channel is refused unless --stop is given; the refusal carries that advice.
    if (!stop && box.Channel(channel).infos.State != KOVA_STATE_STOP)
        throw box.Refusal(channel, "--stop stops it first and fetches what it holds");
    // Can return several results: per the help, points of several techniques go to separate
    // FILE-K-NAME.csv files.
    const std::vector<DrainedPoints> got = box.Fetch(channel, out, stop);
    const std::string whose = mark ? " of " + mark->Describe() : std::string();
    // An empty channel writes nothing and still exits 0.
    if (got.empty()) {
        std::fprintf(stderr, "ferrox: channel %d holds no point%s; nothing written\n", channel,
                     whose.c_str());
        return 0;
    }
    for (const DrainedPoints &d : got)
        std::fprintf(stderr, "ferrox: channel %d: %lld points of %s%s, written to %s\n", channel,
                     d.points, d.technique.c_str(), whose.c_str(), d.file.c_str());
    return 0;
}

// The run that this command started before it was killed (or, with --run,
// the run named), followed to its end: what it still records is written as
// fetch writes it. Ctrl-C ends the reading and leaves the run going.
std::atomic<bool> gStopFollowing{false};
// Only sets the flag. Resume reads it through options.interrupt and stops reading, while the run
// itself keeps going.
void OnInterruptFollowing() noexcept { gStopFollowing = true; }

// Connects, names the run it follows when the owner is known, and writes what Resume drains.
// Ctrl-C ends only the reading: it exits 130 and the run goes on.
int ResumeCommand(const std::string &address, int channel, const std::string &out,
                  const std::string &runId, bool force, int timeout) {
    Instrument::CheckChannel(channel);
    std::string why;
    if (!CanWrite(out, why)) return Fail("cannot write " + out + ": " + why);
    Instrument box(address, timeout);
    const std::optional<RunMark> mark = box.Owner(channel);
    ResumeOptions options;
    options.runId = runId;
    options.force = force;
    options.layer = "cli";
    options.interrupt = &gStopFollowing;
    options.forceAdvice = "--run ID names your run, --force takes any";
    // The interrupt handler is active only while this scope lives, which covers the Resume call
    // below.
    const os::TInterruptScope interrupts(OnInterruptFollowing);
    if (mark)
        std::fprintf(stderr, "ferrox: channel %d: following %s\n", channel,
                     mark->Describe().c_str());
    const std::vector<DrainedPoints> got = box.Resume(channel, out, options);
    for (const DrainedPoints &d : got)
        std::fprintf(stderr, "ferrox: channel %d: %lld points of %s, written to %s\n", channel,
                     d.points, d.technique.c_str(), d.file.c_str());
    if (got.empty())
        std::fprintf(stderr, "ferrox: channel %d: no point came; nothing written\n", channel);
    // Checked after the results are reported, so the points written before Ctrl-C are still
    // listed.
    if (gStopFollowing) {
        std::fprintf(stderr,
                     "ferrox: interrupted: the run goes on; `ferrox resume` again reads the "
                     "rest\n");
        return 130;
    }
    return 0;
}

// ------------------------------------------------------------------ firmware

int Firmware(const std::string &address, const std::string &channelList, bool force,
             const std::string &kernel, const std::string &fpga, int timeout) {
    // Connects first, since the default channel list depends on which channels are plugged.
    Instrument box(address, timeout);
    const std::vector<int> channels =
        channelList.empty() ? box.PluggedChannels() : ParseChannels(channelList);
    if (channels.empty()) return Fail("no channel is plugged in " + address);
    // The loader is asked for a progress gauge only when standard error is a terminal.
    const bool gauge = os::IsTerminal(stderr);
    std::vector<int> results;
    // Library errors are reported here and end with exit status 1.
    try {
        results = box.LoadFirmware(channels, force, gauge, kernel, fpga);
    } catch (const Error &e) {
        std::fprintf(stderr, "ferrox: %s\n", e.what());
        return 1;
    }
    int status = 0;
    // results is read by the same index as channels, one entry per channel. 0 means loaded. Any
    // other value is an error code, which makes the exit status 1.
    for (size_t i = 0; i < channels.size(); ++i) {
        if (results[i] == 0) {
            std::printf("channel %d: firmware loaded\n", channels[i]);
        } else {
            std::printf("channel %d: %s (error %d)\n", channels[i], ErrorText(results[i]).c_str(),
                        results[i]);
            status = 1;
        }
    }
    return status;
}

}  // namespace

// Declares every subcommand and its options, parses the line, then hands the values to the
// function of the chosen subcommand. Exceptions become exit statuses: 2 for a ParameterError, 1
// for any other error.
int main(int argc, char **argv) {
    CLI::App app{std::string("Drives potentiostats through the Ferrox library. ") + kChannelNote};
    // Exactly one subcommand must be given; otherwise parsing fails with status 2.
    app.require_subcommand(1);
    app.footer("Exit status: 0 done, 1 failed, 2 bad command line, 130 interrupted (Ctrl-C).");
    // Shared by every subcommand that has --timeout, except serve, which keeps its own in
    // serveOptions.
    int timeout = 5;

#ifdef FERROX_SIM
    // sim (where the emulator is built)
    std::vector<std::string> simAddresses;
    std::string simPreset, simConfig;
    // 0 means "not given": Sim then passes no --time-scale.
    double simTimeScale = 0;
    bool simVerbose = false;
    CLI::App *sim =
        app.add_subcommand("sim", "start the instrument emulator (ferrox-sim) until Ctrl-C");
    sim->add_option("--address", simAddresses,
                    "loopback address 127.x.y.z of an emulated instrument (default 127.0.0.2; "
                    "repeatable)");
    sim->add_option("--preset", simPreset,
                    "instrument model: orca3 (default), orca4, "
                    "bigendian-old, gale2, cella");
    sim->add_option("--time-scale", simTimeScale,
                    "simulated seconds per real second (default 1; e.g. 20 to run faster)")
        ->check(CLI::Range(1e-6, 1e6));
    sim->add_option("--config", simConfig, "JSON configuration (docs/emulator.md)")
        ->check(CLI::ExistingFile);
    std::string simFirmware;
    sim->add_option("--firmware", simFirmware,
                    "none: every channel starts without firmware (`ferrox firmware` loads it)")
        ->check(CLI::IsMember({"none", "preset"}));
    sim->add_flag("--verbose", simVerbose, "trace every message on standard error");
#endif

    // info
    std::string infoAddress;
    bool infoJson = false;
    CLI::App *info = app.add_subcommand("info", "the instrument and every plugged channel");
    info->add_option("ADDRESS", infoAddress, "instrument address (e.g. 127.0.0.2, 192.168.0.2)")
        ->required();
    info->add_flag("--json", infoJson, "print JSON instead of a table");
    info->add_option("--timeout", timeout, "seconds to wait for the instrument (default 5)")
        ->check(CLI::Range(0, 255));

    // run
    std::string runAddress, runChannels, runOut, runPlot;
    std::vector<std::string> runParams, runTechniques;
    bool runQuiet = false;
    CLI::App *run = app.add_subcommand(
        "run",
        "load a technique (or a sequence of them), start it, stream its points as "
        "CSV, optionally plot them");
    run->add_option("ADDRESS", runAddress, "instrument address")->required();
    // Its pointer is kept so the parse order can show which technique each LABEL=VALUE followed.
    CLI::Option *runParamsOption =
        run->add_option("LABEL=VALUE", runParams,
                        "technique parameters (`ferrox techniques NAME` lists them; an array "
                        "element LABEL[INDEX]=VALUE, INDEX from 0); they belong to the "
                        "technique named before them");
    run->add_option("--channel,-c", runChannels,
                    "channels, numbered from 1 as on the front panel: 1 or 1,3 or 2-4")
        ->required();
    // Each -t takes exactly one name and repeated -t options accumulate. The words after a name
    // are left for LABEL=VALUE, e.g. `-t OCV Rest_time_T=10 -t CA`.
    CLI::Option *runTechniqueOption =
        run->add_option("--technique,-t", runTechniques,
                        "technique name (`ferrox techniques`); several -t NAME [LABEL=VALUE ...] "
                        "run one after the other on each channel (a sequence; LOOP jumps back)")
            ->required()
            ->expected(1)
            ->allow_extra_args(false)
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    run->add_option("--out,-o", runOut,
                    "CSV file (default: standard output); several channels write FILE-chN.csv");
    run->add_option("--plot,-p", runPlot,
                    "PNG file drawn with gnuplot; several channels draw FILE-chN.png");
    run->add_option("--timeout", timeout, "seconds to wait for the instrument (default 5)")
        ->check(CLI::Range(0, 255));
    run->add_flag("--quiet,-q", runQuiet, "no progress line on the terminal");
    bool runForce = false;
    std::string runDrainTo;
    run->add_flag("--force", runForce,
                  "take over a channel that runs or still holds points of another run: stop "
                  "it and drain it first");
    run->add_option("--drain-to", runDrainTo,
                    "with --force: CSV file for the drained points (default: discarded); "
                    "several techniques write FILE-K-NAME.csv, several channels FILE-chN.csv");

    // stop
    std::string stopAddress, stopChannels;
    CLI::App *stopCmd =
        app.add_subcommand("stop",
                           "stop channels, whoever started them; what they hold stays in them "
                           "(`ferrox fetch`)");
    stopCmd->add_option("ADDRESS", stopAddress, "instrument address")->required();
    stopCmd
        ->add_option("--channel,-c", stopChannels,
                     "channels, numbered from 1 as on the front panel: 1 or 1,3 or 2-4")
        ->required();
    stopCmd->add_option("--timeout", timeout, "seconds to wait for the instrument (default 5)")
        ->check(CLI::Range(0, 255));

    // fetch
    std::string fetchAddress, fetchOut;
    int fetchChannel = 0;
    bool fetchStop = false;
    CLI::App *fetch =
        app.add_subcommand("fetch",
                           "read what a stopped channel holds (a run whose program ended) into a "
                           "CSV file with the header of its technique");
    fetch->add_option("ADDRESS", fetchAddress, "instrument address")->required();
    fetch
        ->add_option("--channel,-c", fetchChannel,
                     "one channel, numbered from 1 as on the front panel")
        ->required();
    fetch
        ->add_option("--out,-o", fetchOut,
                     "CSV file; points of several techniques write FILE-K-NAME.csv")
        ->required();
    fetch->add_flag("--stop", fetchStop, "stop a running channel first");
    fetch->add_option("--timeout", timeout, "seconds to wait for the instrument (default 5)")
        ->check(CLI::Range(0, 255));

    // resume
    std::string resumeAddress, resumeOut, resumeRun;
    int resumeChannel = 0;
    bool resumeForce = false;
    CLI::App *resume =
        app.add_subcommand("resume",
                           "take back a run this command started before it was killed (or the run "
                           "--run names) and write what it records until it ends; Ctrl-C leaves it "
                           "running");
    resume->add_option("ADDRESS", resumeAddress, "instrument address")->required();
    resume
        ->add_option("--channel,-c", resumeChannel,
                     "one channel, numbered from 1 as on the front panel")
        ->required();
    resume
        ->add_option("--out,-o", resumeOut,
                     "CSV file; points of several techniques write FILE-K-NAME.csv")
        ->required();
    resume->add_option("--run", resumeRun,
                       "the run's id (16 hex digits; `ferrox stop` and "
                       "refusals show it)");
    resume->add_flag("--force", resumeForce, "take back any run, whoever started it");
    resume->add_option("--timeout", timeout, "seconds to wait for the instrument (default 5)")
        ->check(CLI::Range(0, 255));

    // techniques
    std::string techName;
    CLI::App *techniques =
        app.add_subcommand("techniques", "the technique set, or one technique's parameters");
    techniques->add_option("NAME", techName, "technique name (letter case ignored)");

    // firmware
    std::string fwAddress, fwChannels, fwKernel, fwFpga;
    bool fwForce = false;
    CLI::App *firmware =
        app.add_subcommand("firmware", "load the channel firmware, with a progress bar");
    firmware->add_option("ADDRESS", fwAddress, "instrument address")->required();
    firmware->add_option("--channels,-c", fwChannels,
                         "channels, numbered from 1 as on the front panel (default: every "
                         "plugged channel)");
    firmware->add_flag("--force", fwForce, "load even where the same firmware is loaded");
    firmware->add_option("--kernel", fwKernel,
                         "kernel image (default: the model's file beside "
                         "the library)");
    firmware->add_option("--fpga", fwFpga, "FPGA image (default: the model's file)");
    firmware->add_option("--timeout", timeout, "seconds to wait for the instrument (default 5)")
        ->check(CLI::Range(0, 255));

#ifdef FERROX_SERVE
    // serve
    TServeOptions serveOptions;
    CLI::App *serve = app.add_subcommand(
        "serve", "a web page that shows the instruments' channels live, until Ctrl-C");
    serve->add_option("ADDRESS", serveOptions.addresses, "instrument addresses")->required();
    serve->add_option("--listen", serveOptions.listen,
                      std::string("HOST:PORT to listen on (default ") + kServeDefaultHost + ":" +
                          std::to_string(kServeDefaultPort) +
                          "); off this machine it needs a token and TLS");
    serve->add_option("--token-file", serveOptions.tokenFile,
                      "a file only you may read that holds the token (else FERROX_SERVE_TOKEN)");
    serve->add_option("--cert", serveOptions.cert, "the TLS certificate (PEM) to serve HTTPS with");
    serve->add_option("--key", serveOptions.key, "the certificate's private key (PEM)");
    serve->add_option("--behind-proxy", serveOptions.behindProxy,
                      "https://NAME of the TLS proxy in front, when listening off this machine "
                      "without --cert");
    serve->add_flag("--strict-loopback", serveOptions.strictLoopback,
                    "count only 127.0.0.1 as this machine (other 127.x addresses as off it)");
    serve
        ->add_option("--timeout", serveOptions.timeout,
                     "seconds to wait for an instrument (default 5)")
        ->check(CLI::Range(0, 255));
#endif

    // A parse error, --help included, goes through app.exit, which prints the message. A status of
    // 0 (help) stays 0; anything else becomes the documented 2.
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        const int rc = app.exit(e);
        return rc == 0 ? 0 : 2;
    }
    try {
#ifdef FERROX_SIM
        if (*sim)
            return Sim(simAddresses.empty() ? std::vector<std::string>{"127.0.0.2"} : simAddresses,
                       simPreset, simConfig, simTimeScale, simFirmware, simVerbose);
#endif
        if (*info) return Info(infoAddress, infoJson, timeout);
        if (*techniques) return Techniques(techName);
        if (*run) {
            // Each LABEL=VALUE belongs to the technique named before it (those
            // before the first -t to the first).
            std::vector<TTechniqueWords> sequence;
            // Cursors into the names and the parameters, moved forward as parse_order replays the
            // command line in the order it was written.
            size_t nextName = 0, nextParam = 0;
            std::vector<std::string> early;
            for (const CLI::Option *o : run->parse_order()) {
                if (o == runTechniqueOption && nextName < runTechniques.size()) {
                    sequence.push_back({runTechniques[nextName++], {}});
                    // Words written before the first -t are handed to the first technique when it
                    // appears.
                    if (sequence.size() == 1) sequence[0].assignments = early;
                } else if (o == runParamsOption && nextParam < runParams.size()) {
                    (sequence.empty() ? early : sequence.back().assignments)
                        .push_back(runParams[nextParam++]);
                }
            }
            // In `-t OCV Rest_time_T=10 -t CA`, OCV receives Rest_time_T=10 and CA receives
            // nothing.
            return RunCommand(runAddress, runChannels, sequence, runOut, runPlot, timeout, runQuiet,
                              runForce, runDrainTo);
        }
        if (*stopCmd) return StopCommand(stopAddress, stopChannels, timeout);
        if (*fetch) return FetchCommand(fetchAddress, fetchChannel, fetchOut, fetchStop, timeout);
        if (*resume)
            return ResumeCommand(resumeAddress, resumeChannel, resumeOut, resumeRun, resumeForce,
                                 timeout);
        if (*firmware) return Firmware(fwAddress, fwChannels, fwForce, fwKernel, fwFpga, timeout);
#ifdef FERROX_SERVE
        if (*serve) return ServeCommand(serveOptions);
#endif
    } catch (const ParameterError &e) {
        // ParameterError is caught before the broader Error, so a bad option or value gives status
        // 2 rather than 1.
        std::fprintf(stderr, "ferrox: %s\n", e.what());
        return 2;
    } catch (const Error &e) {
        return Fail(e.what());
    } catch (const std::exception &e) {
        return Fail(e.what());
    }
    // Reached only if no subcommand branch returned.
    return 2;
}
