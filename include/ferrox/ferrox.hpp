// Ferrox C++ layer: instruments, techniques and measurements over the C
// interface (FerroxDef.h), for C++17 and later hosts. Link libferroxpp (CMake:
// Ferrox::ferroxpp; pkg-config: ferroxpp).
//
// Channels are numbered from 1, as on the instrument's front panel, everywhere
// in this layer (the C interface numbers them from 0).
//
// Every failure is thrown as ferrox::Error: the library's code and text, and
// what to do about it. Nothing here is sent to an instrument before the
// technique's parameters have been checked against the technique schema
// (ferrox-techniques.json beside the library).
//
//     ferrox::Instrument box("127.0.0.2");
//     ferrox::Run run(box, {{1, "CV", {{"Scan_rate", 0.1}, {"N_Cycles", 2}}}});
//     run.start();
//     ferrox::Row row;
//     while (run.next(row)) std::printf("%g %g %g\n", row.time, row.values[1], row.values[2]);
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "../FerroxDef.h"

#define FERROX_CPP_API __attribute__((visibility("default")))

namespace ferrox {

// ------------------------------------------------------------------ errors

// A failure: the C library's error code (ERR_*, 0 for a failure of this layer
// that has no code of its own), the library's text for it (OV_GetErrorMsg),
// what was being done and what to do about it. what() joins them:
// "connect to 127.0.0.9: cannot establish connection with the instrument
// (error -201): no instrument answers at 127.0.0.9: is it on, is the address
// right? `ferrox sim` starts an emulator".
class FERROX_CPP_API Error : public std::runtime_error {
public:
    Error(int code, std::string context, std::string libraryText, std::string advice);
    virtual ~Error();
    int code() const noexcept { return FCode; }
    const std::string &context() const noexcept { return FContext; }
    const std::string &libraryText() const noexcept { return FText; }
    const std::string &advice() const noexcept { return FAdvice; }

protected:
    int FCode;

private:
    std::string FContext, FText, FAdvice;
};

// A value the host gave that this layer refuses before sending anything: an
// unknown technique or label, a value of the wrong type or outside its range,
// a channel outside 1..16. code() is ERR_GEN_INVALIDPARAMETERS, libraryText()
// says what is wrong and what() leaves the code out: "CV parameter Scan_rat:
// no such parameter; CV has Ei, E1, E2, Ef, Scan_rate, ...".
class FERROX_CPP_API ParameterError : public Error {
public:
    ParameterError(std::string context, std::string what);
    ~ParameterError() override;
};

struct RunMark;

// A channel that is not free for a new run: it runs, or it is stopped and
// still holds points of an earlier run. code() is ERR_GEN_CHANNEL_RUNNING;
// the text names the channel, whose run it is (its mark), the technique
// loaded and what to do.
class FERROX_CPP_API ChannelBusy : public Error {
public:
    ChannelBusy(int channel, bool running, const RunMark *mark, const std::string &technique,
                std::string advice);
    ~ChannelBusy() override;
    int Channel() const noexcept { return FChannel; }
    bool Running() const noexcept { return FRunning; }

private:
    int FChannel = 0;
    bool FRunning = false;
};

// The library's text for an error code (OV_GetErrorMsg).
FERROX_CPP_API std::string ErrorText(int code);
// What to do about an error code; `address` names the instrument in the text
// when given. Read from the advice table beside the library (ferrox-advice.json),
// which every layer shares. Empty when there is nothing better to say than the
// text.
FERROX_CPP_API std::string Advice(int code, const std::string &address = {});
// Where the layer says what it did on its own (connected again after the
// link was lost, ...): by default a line "ferrox: TEXT" on standard error; a
// handler set here gets the text instead (an empty one restores the default).
FERROX_CPP_API void SetNoticeHandler(std::function<void(const std::string &)> handler);
FERROX_CPP_API void Notice(const std::string &text);
// Throws Error(code, context, ...) unless code is 0.
FERROX_CPP_API void Check(int code, const std::string &context, const std::string &address = {});

// ------------------------------------------------------------------ schema

enum class ParamType { Int, Bool, Single };
enum class ColumnType { Time, Single, Int };

FERROX_CPP_API const char *TypeName(ParamType t);

struct ParamInfo {
    std::string label;  // as written in the technique file (letter case counts)
    ParamType type = ParamType::Int;
    int length = 1;    // elements; more than 1: an array (one element per step)
    int position = 0;  // first record within the technique's parameter table
    std::string unit;  // empty when the value has none
    std::string meaning;
    std::vector<double> defaults;  // one per element
    std::optional<double> min, max;
};

struct FERROX_CPP_API ColumnInfo {
    std::string name;  // e.g. "Ewe"
    ColumnType type = ColumnType::Single;
    int word = 0;   // first word within a row
    int words = 1;  // 2 for time
    std::string unit;
    std::string meaning;
    // "Ewe_V": the name with its unit, as a CSV header says it.
    std::string Header() const;
};

struct FERROX_CPP_API TechniqueInfo {
    std::string name;  // "CV"
    int id = 0;        // KOVA_TECHID_*
    std::string title, about;
    std::string fileOrca3, fileOrca4;  // technique files beside the library
    int tableRecords = 0;
    std::vector<ParamInfo> params;
    std::vector<std::string> settings;
    std::vector<ColumnInfo> columns;  // a row's columns, time first
    int rowWords = 0;
    // What a plot of the points shows: "none", "voltammogram" (columns E, I,
    // cycle), "impedance" (frequency, modulus, phase in degrees) or "series"
    // (x, y); plotColumns names the technique's columns in that order.
    std::string plot;
    std::vector<std::string> plotColumns;

    // The parameter with this label (exact letter case), or null.
    const ParamInfo *Param(std::string_view label) const;
    // The column with this name, or null.
    const ColumnInfo *Column(std::string_view name) const;
    // "Ei, E1, E2, ..." for messages.
    std::string Labels() const;
};

// The technique set's schema (ferrox-techniques.json), read once. Immutable
// after loading: any thread may read it.
class FERROX_CPP_API Schema {
public:
    // Reads a schema file; throws Error when it cannot be read or is not one.
    static Schema Load(const std::string &path);
    // The schema beside the C library that this process loaded (read once).
    static const Schema &Installed();
    // Where Installed() reads from: the C library's directory.
    static std::string InstalledPath();

    const std::vector<TechniqueInfo> &Techniques() const { return FTechniques; }
    // By name, letter case ignored; throws ParameterError naming the known ones.
    const TechniqueInfo &Technique(std::string_view name) const;
    // By technique id (KOVA_TECHID_*), or null.
    const TechniqueInfo *ById(int id) const;
    // Whether a device code takes the ORCA4-layout technique files.
    bool IsOrca4Layout(int deviceCode) const;
    const std::vector<int> &Orca4LayoutDevices() const { return FOrca4; }
    // The file of a technique for an instrument's device code.
    const std::string &FileFor(const TechniqueInfo &t, int deviceCode) const;

private:
    std::vector<TechniqueInfo> FTechniques;
    std::vector<int> FOrca4;
};

// ------------------------------------------------------------------ parameters

// A value as the host gives it: checked and converted against the schema's
// type. Text (from a command line) is parsed by the type: "0.1", "2",
// "true"/"false"/"1"/"0".
using Value = std::variant<bool, int, double, std::string>;

// One parameter value: a label of the technique, the element (0 for a
// parameter of one element; the step of an array parameter, from 0).
struct Param {
    std::string label;
    Value value;
    int index = 0;
};
using Params = std::vector<Param>;

// "LABEL=VALUE" or "LABEL[INDEX]=VALUE" (INDEX from 0). Throws ParameterError
// when the text has no "=" or a bad index.
FERROX_CPP_API Param ParseAssignment(std::string_view text);

// One technique of a channel's experiment, with its parameters.
struct Step {
    std::string technique;
    Params params;
};

// The TEccParam records of a technique: every element of every parameter,
// the schema's default where the host gave none (the technique file's own
// defaults would be misread by a TI C30 channel), the host's values checked
// first. Throws ParameterError for an unknown label
// (naming the valid ones), a value of the wrong type, an element out of the
// parameter's length or a value outside its range.
FERROX_CPP_API std::vector<TEccParam> BuildParams(const TechniqueInfo &t, const Params &params);

// The records of each technique of a channel's experiment, in order, after
// checking all of it: every parameter of every technique (BuildParams), and
// where each technique that records no point (LOOP) stands. Such a technique
// jumps back to an earlier one, so it cannot run alone or first: a technique
// that records points must come before it, and its protocol_number must name
// a technique before it with one that records points in between. Throws
// ParameterError naming the technique (and its position, from 1, in a
// sequence) and what to do.
FERROX_CPP_API std::vector<std::vector<TEccParam>> BuildSequence(const Schema &schema,
                                                                 const std::vector<Step> &steps);

// ------------------------------------------------------------------ instrument

// What `info` tells about one channel.
struct ChannelInfo {
    int channel = 0;  // from 1
    bool plugged = false;
    // The C records are byte-packed (alignment 1); placed on an 8-byte
    // boundary, their fields sit at their natural alignment here.
    alignas(8) TChannelInfos infos{};  // filled when plugged and readable
    uint32_t boardType = 0;            // BOARD_TYPE_CHANNEL_*
    uint32_t floatFormat = 0;          // KOVA_FLOAT_TYPE_*
    int error = 0;                     // code of a failed query, 0 when all went well
};

FERROX_CPP_API const char *DeviceName(int deviceCode);
FERROX_CPP_API const char *FirmwareName(int firmwareCode);
FERROX_CPP_API const char *BoardTypeName(uint32_t boardType);
FERROX_CPP_API const char *StateName(int state);

// The mark a run of a layer leaves on each of its channels, in the experiment
// information the instrument keeps per channel (OV_SetExperimentInfos), so
// that another program can say whose run a channel holds or last held.
// FileName is "ferrox:1;LAYER;HOST;PID;RUN" then zero bytes; PCidentifier
// the process id; Group 0; TimeHMS and TimeYMD the start, UTC (hhmmss,
// yyyymmdd). A FileName that does not begin with "ferrox:1;" or has fewer
// than four fields after it is not a mark of ours; further fields are ignored.
struct FERROX_CPP_API RunMark {
    std::string layer;  // "cpp", "cli", "python" or "serve"
    std::string host;   // host name, at most 64 bytes, no ';'
    long long pid = 0;
    std::string run;               // 16 lower-case hex digits drawn at random
    int timeHMS = 0, timeYMD = 0;  // the start, UTC; 0 when unknown

    // A new mark of this process for a new run of `layer`, started now.
    static RunMark Mine(const std::string &layer);
    // The mark in a record, or nothing when it holds none of ours.
    static std::optional<RunMark> Parse(const TExperimentInfos &record);
    std::string Text() const;  // the FileName text
    TExperimentInfos Record() const;
    // "run 0123456789abcdef of the cli layer, process 42 on host lab1 since
    // 2026-12-13 11:05:02 UTC"
    std::string Describe() const;
    bool ThisHost() const;
    // Whether the marking process still runs: true or false on this host,
    // nothing (cannot tell) on another.
    std::optional<bool> Alive() const;
};

// The points of one technique read out of a channel by a take-over or a
// fetch: how many, and the file they went to (empty: discarded).
struct DrainedPoints {
    std::string technique;  // schema name, "techniqueN" for an unknown id
    int index = 0;          // its place in the channel's experiment, from 0
    long long points = 0;
    std::string file;
};

// How Instrument::Resume takes a run back.
struct ResumeOptions {
    std::string runId;   // the run to take back; empty: any of a gone process of this host
    bool force = false;  // take back whatever run the channel holds
    const std::atomic<bool> *interrupt = nullptr;  // stop reading when it turns true
    std::string layer = "cpp";                     // the LAYER field of the new mark
    std::string forceAdvice;  // how the refusal says to force it; empty: this layer's words
};

// What a take-over did to one channel: whose run it was and what it drained.
struct FERROX_CPP_API TakeOver {
    int channel = 0;
    std::optional<RunMark> previous;
    std::vector<DrainedPoints> drained;
    // "channel 2: took over run ... of the cli layer, ...; drained 1702
    // points of CV into old.csv"
    std::string Describe() const;
};

// One connection to an instrument: connects in the constructor, disconnects
// in the destructor; several Instruments of a process on one address share
// the library's one connection, which the last of them closes. When the
// library answers -1 because the link was lost (the instrument was switched
// off and on), a call disconnects, connects again once and says so (Notice)
// before it gives up. Movable, not copyable. Calls on one Instrument must not
// overlap (use one per thread, or serialise); the library itself serialises
// processes and threads per instrument address.
class FERROX_CPP_API Instrument {
public:
    // "192.168.0.2", "127.0.0.2" (the emulator), "USB0", "VIRTUAL5".
    explicit Instrument(std::string address, int timeoutSeconds = 5,
                        const Schema *schema = nullptr);
    ~Instrument();
    Instrument(Instrument &&other) noexcept;
    Instrument &operator=(Instrument &&other) noexcept;
    Instrument(const Instrument &) = delete;
    Instrument &operator=(const Instrument &) = delete;

    const std::string &Address() const { return FAddress; }
    // The library's connection identifier (-1 once moved from). Several
    // Instruments of a process on one address share one connection; it is
    // closed when the last of them goes.
    int Id() const;
    const TDeviceInfos &Device() const { return FDevice; }
    // The schema given to the constructor, else the installed one (read on
    // first use: an instrument can be described without it).
    const Schema &TechniqueSchema() const {
        return FSchema != nullptr ? *FSchema : Schema::Installed();
    }

    // Channels 1..16 that have a board.
    std::vector<int> PluggedChannels() const;
    ChannelInfo Channel(int channel) const;
    uint32_t BoardType(int channel) const;
    // The channel's current values (OV_GetCurrentValues): state, memory
    // filled, Ewe, I, ... as the channel measures them now. Reading them takes
    // no point out of the channel's memory, so any program may read them on a
    // channel that another one runs.
    TCurrentValues CurrentValues(int channel) const;

    // Loads one technique (first and last of its experiment) on a channel.
    void Load(int channel, const std::string &technique, const Params &params = {});
    // Loads a sequence as the channel's experiment: each technique in order,
    // the first with the first flag, the last with the last flag. All of it
    // is checked (BuildSequence) before the first is sent.
    void Load(int channel, const std::vector<Step> &steps);
    void Start(int channel);
    void Stop(int channel);
    // Several channels together (one group command); throws naming the
    // channels that failed.
    void Start(const std::vector<int> &channels);
    void Stop(const std::vector<int> &channels);

    // The mark of the run the channel holds or last held, or nothing when no
    // layer of ours marked it.
    std::optional<RunMark> Owner(int channel) const;
    void SetMark(int channel, const RunMark &mark);
    // Whether the channel runs or is stopped but still holds points.
    bool Busy(int channel) const;
    // The refusal for a busy channel, with `advice` after what to do first.
    ChannelBusy Refusal(int channel, const std::string &advice) const;
    // Reads everything the channel holds until it has stopped and its memory
    // is empty, with the columns of the technique each data block names, and
    // writes it as CSV with that technique's header into `out` (one file per
    // technique, "-K-NAME" before the extension, K its place in the
    // experiment from 1, when it holds several, as a run names a sequence's
    // files; nothing
    // written when `out` is empty). A running channel is refused
    // (ChannelBusy) unless `stop`: then it is stopped first. Returns the
    // points of each technique in the order they came.
    std::vector<DrainedPoints> Fetch(int channel, const std::string &out, bool stop = false,
                                     int timeoutSeconds = 30);
    // Takes back a run of this program after it was restarted: the channel's
    // mark must be of this host and of a process that is gone (or this one),
    // or carry `options.runId`; `options.force` takes any run. Otherwise
    // ChannelBusy, also for a free channel (nothing to take back). Marks the
    // channel as this process's (same run id and start) and reads it, as
    // Fetch does, until the run has ended and its memory is empty, or
    // `*options.interrupt` turns true (the channel runs on then; a later
    // Resume reads the rest). Returns the points of each technique.
    std::vector<DrainedPoints> Resume(int channel, const std::string &out,
                                      const ResumeOptions &options = {});
    // Takes a busy channel over: stops it and fetches what it holds into
    // `drainTo` (empty: discarded).
    TakeOver TakeOverChannel(int channel, const std::string &drainTo);
    // The mark a take-back (Resume, Run's take-back constructor) leaves on
    // the channel, after checking the channel's run may be taken back
    // (Resume's rule); throws ChannelBusy or Error otherwise. Sends nothing.
    RunMark TakeBackMark(int channel, const ResumeOptions &options) const;

    // Loads the channel firmware (OV_LoadFirmware) into the channels, with
    // the library's progress display when `showGauge`. Empty files: the
    // library's default files for the model. Returns each channel's code
    // (0 loaded); throws when the whole load failed.
    std::vector<int> LoadFirmware(const std::vector<int> &channels, bool force, bool showGauge,
                                  const std::string &kernelFile = {},
                                  const std::string &fpgaFile = {});

    // Checks a channel number (1..16), throwing ParameterError otherwise.
    static void CheckChannel(int channel);

private:
    friend class Run;
    struct TConnection;
    void Close() noexcept;
    // Calls fn(Id(), args...); when the library answers -1 (the link was
    // lost), connects again once, says so (Notice) and calls again.
    template <class Fn, class... Args>
    int Call(Fn fn, Args... args) const;
    void Reconnect(int failedId) const;
    void Group(const std::vector<int> &channels, bool start);
    // Reads the channel until its memory is empty (and, when `follow`, it
    // has stopped) or `*interrupt`; see Fetch.
    std::vector<DrainedPoints> Drain(int channel, const std::string &out, bool follow,
                                     int timeoutSeconds, const std::atomic<bool> *interrupt);
    std::string FAddress;
    std::shared_ptr<TConnection> FConn;
    TDeviceInfos FDevice{};
    const Schema *FSchema = nullptr;  // not owned; null: the installed schema
};

// ------------------------------------------------------------------ runs

// One converted point. `values` follows the run's Columns(channel): time in
// seconds first, then each column of the technique (floats decoded for the
// channel's board, ints as they are), then any further words of the row (the
// emulator's point number) as ints.
struct Row {
    int channel = 0;    // from 1
    int technique = 0;  // index of the technique within the experiment
    int loop = 0;
    double time = 0;  // seconds since the experiment started (= values[0])
    std::vector<double> values;
};

// What a channel of a run does now.
struct ChannelProgress {
    int channel = 0;
    long long points = 0;   // rows yielded so far
    long long skipped = 0;  // points the channel dropped (memory full)
    bool finished = false;
    alignas(8) TCurrentValues values{};  // the latest current values (see ChannelInfo::infos)
    int technique = 0;  // index within the experiment of the latest row's technique
};

// What one channel of a run does: one technique (`technique`, `params`), or
// a sequence of techniques run one after the other in the channel's
// experiment (`steps`; a LOOP among them jumps back). Exactly one of the two
// forms is given:
//
//     {1, "CV", {{"Scan_rate", 0.1}}}
//     {1, {{"OCV", {{"Rest_time_T", 10.0}}}, {"CV", {}}, {"LOOP", {{"loop_N_times", 2}}}}}
struct Measurement {
    int channel = 0;  // from 1
    std::string technique;
    Params params;
    std::vector<Step> steps;  // a sequence; empty for one technique

    Measurement() = default;
    Measurement(int channel_, std::string technique_, Params params_ = {})
        : channel(channel_), technique(std::move(technique_)), params(std::move(params_)) {}
    Measurement(int channel_, std::vector<Step> steps_)
        : channel(channel_), steps(std::move(steps_)) {}
    // The techniques in the order they run: `steps`, else the one technique.
    std::vector<Step> Steps() const {
        return steps.empty() ? std::vector<Step>{{technique, params}} : steps;
    }
};

// How a run treats channels that are not free.
struct RunOptions {
    // Take over a channel that runs or still holds points (stop it, drain
    // it); without it such a channel is refused (ChannelBusy) and nothing is
    // sent to any channel of the run.
    bool force = false;
    // Where the points of a taken-over channel go (CSV with the header of
    // their technique; "-chN" before the extension when several channels are
    // taken over); empty: discarded.
    std::string drainTo;
    // The LAYER field of the run's mark.
    std::string layer = "cpp";
    // How the refusal of a busy channel says to take it over; empty: in
    // this layer's words.
    std::string forceAdvice;
};

// A measurement on one or several channels: the constructor checks every
// parameter, reads each channel's state and memory (refusing or, when
// forced, taking over a busy channel), loads each channel's technique (or
// sequence of techniques) and
// marks the channel with the run's mark (RunMark); Start starts them together;
// Next yields converted rows until every channel has finished. Stop (also
// from RequestStop) stops the channels and still yields every point they had
// recorded. The destructor stops channels that still run. Used from one
// thread, except RequestStop, which any thread or a signal handler may call.
class FERROX_CPP_API Run {
public:
    Run(Instrument &instrument, std::vector<Measurement> measurements, RunOptions options = {});
    // Takes back the run a channel holds, by Instrument::Resume's rule
    // (`options.runId`, `force`, `layer`, `forceAdvice`; `interrupt` is not
    // used), without loading or starting anything: the channel is marked as
    // this process's (same run id and start) and its experiment's techniques
    // are read from the channel. The run counts as started: Next yields the
    // points the channel still holds and records until its run ends; Stop
    // stops it.
    Run(Instrument &instrument, int channel, const ResumeOptions &options);
    ~Run();
    Run(const Run &) = delete;
    Run &operator=(const Run &) = delete;

    void Start();
    // The next row of any channel; polls the channels as needed, waiting
    // `idleMs` between polls that bring nothing. False once every channel
    // has finished (or been stopped) and every point was yielded.
    bool Next(Row &row, int idleMs = 20);
    // Next without waiting, for a host that polls several runs (or does
    // other work) on one thread: the next row when one is at hand or one
    // poll of the channels brings some; false otherwise. Finished() then
    // tells whether the run is over.
    bool TryNext(Row &row);
    // Whether every channel has finished and every point was yielded.
    bool Finished() const;
    // Stops every channel that runs; Next then yields what is left.
    void Stop();
    // Asks Next to stop the channels at its next call (async-signal-safe).
    void RequestStop() noexcept { FStopRequested.store(true); }
    bool StopRequested() const noexcept { return FStopRequested.load(); }
    bool Stopped() const { return FStopped; }

    const std::vector<Measurement> &Measurements() const { return FMeasurements; }
    // The technique of the channel's latest row (before any row: the first
    // of its experiment); after Next, the technique of the row it yielded.
    const TechniqueInfo &Technique(int channel) const;
    // The technique at `index` of the channel's experiment (from 0, as
    // Row::technique).
    const TechniqueInfo &Technique(int channel, int index) const;
    // How many techniques the channel's experiment has (1 for one technique).
    int TechniqueCount(int channel) const;
    // Column headers of a channel's rows: the technique's columns (time
    // first) and, once seen, the further words of its rows; of the latest
    // row's technique (as Technique(channel)), or of the one at `index`.
    std::vector<ColumnInfo> Columns(int channel) const;
    std::vector<ColumnInfo> Columns(int channel, int index) const;
    const ChannelProgress &Progress(int channel) const;
    double Elapsed() const;  // seconds since Start
    // The mark on the run's channels; its `run` names the run.
    const RunMark &Mark() const { return FMark; }
    // The channels taken over (RunOptions::force), in the order of the run.
    const std::vector<TakeOver> &TakenOver() const { return FTakenOver; }

private:
    struct TChannelState;
    bool PollOnce();
    TChannelState &State(int channel);
    const TChannelState &State(int channel) const;

    Instrument &FInstrument;
    std::vector<Measurement> FMeasurements;
    std::vector<std::unique_ptr<TChannelState>> FStates;
    std::atomic<bool> FStopRequested{false};
    bool FStarted = false, FStopped = false;
    double FStartClock = 0;
    RunMark FMark;
    std::vector<TakeOver> FTakenOver;
};

}  // namespace ferrox
