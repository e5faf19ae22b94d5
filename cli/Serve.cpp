// `ferrox serve`: one acquisition loop per instrument, an HTTP server
// (cpp-httplib) that serves one page, its script and the chart library, and
// a stream of Server-Sent Events per open page.
//
// Security: the server makes a random token at start and puts it in the
// page it serves. Every request that changes something is a POST that must
// carry it in the X-Ferrox-Token header; a page of another site cannot read
// it. Every request's Host must name this server (DNS rebinding), and an
// Origin, when the browser sends one, must be this server's (cross-site
// requests).
#include "Serve.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Csv.h"
#include "Os.h"
#include "ServeAssets.h"
#include "ferrox/ferrox.hpp"

namespace ferrox::cli {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Events a page has not yet been sent; beyond this the page is behind and
// gets a fresh snapshot instead.
constexpr size_t kPageQueue = 256;
// How often the loop reads each channel's state and current values.
constexpr auto kStatePeriod = std::chrono::seconds(1);
// An instrument that does not answer is tried again after a wait that
// doubles from the first to the last, and stays there until it answers;
// while it is away its runs are not polled (their points wait in it).
constexpr auto kRetryFirst = std::chrono::milliseconds(500);
constexpr auto kRetryLast = std::chrono::seconds(8);
// Every so many state reads the loop also reads each channel's firmware and
// memory size again.
constexpr int kDetailsEvery = 10;
// How often the loop polls the channels it started while they run.
constexpr auto kPollPeriod = std::chrono::milliseconds(20);
// Rows sent to the pages in one event at most.
constexpr size_t kRowsPerEvent = 2000;
// How long a request waits for its instrument's loop to do what it asks.
constexpr auto kJobWait = std::chrono::seconds(30);

// Where the points of a run of this server go: named by the run's id, so
// that a restarted server that takes the run back (through its mark) finds
// the file and goes on writing it. `step` 0: the run's one technique;
// from 1: that technique of a sequence, named as `ferrox run` names a
// sequence's files (FILE-K-TECH.csv).
std::filesystem::path RunFile(const std::string &run, int step, const std::string &technique) {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    return dir /
           ("ferrox-serve-" + run +
            (step > 0 ? "-" + std::to_string(step) + "-" + technique : std::string()) + ".csv");
}

std::string Lower(std::string s) {
    for (char &c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return s;
}

// 128 random bits as 32 hex digits.
std::string NewToken() {
    std::random_device rd;
    std::string t;
    static const char hex[] = "0123456789abcdef";
    for (int k = 0; k < 4; ++k) {
        const uint32_t v = rd();
        for (int s = 28; s >= 0; s -= 4) t += hex[(v >> s) & 15];
    }
    return t;
}

// Compares without stopping at the first difference, so that the time
// taken tells nothing of how much of a guess was right.
bool SameSecret(const std::string &a, const std::string &b) {
    if (a.size() != b.size()) return false;
    unsigned char d = 0;
    for (size_t k = 0; k < a.size(); ++k) d |= static_cast<unsigned char>(a[k] ^ b[k]);
    return d == 0;
}

// Appends "[v0,v1,...]" (after a comma unless `first`): each value in the
// shortest text that reads back the same, null for one that is not finite.
void AppendJsonRow(std::string &out, const std::vector<double> &values, bool first) {
    if (!first) out += ',';
    out += '[';
    char buf[32];
    for (size_t k = 0; k < values.size(); ++k) {
        if (k > 0) out += ',';
        if (!std::isfinite(values[k])) {
            out += "null";
            continue;
        }
        const auto r = std::to_chars(buf, buf + sizeof buf, values[k]);
        out.append(buf, r.ptr);
    }
    out += ']';
}

// "event: NAME\ndata: JSON\n\n" (the JSON is on one line).
std::string EventText(const char *name, const std::string &data) {
    return std::string("event: ") + name + "\ndata: " + data + "\n\n";
}

// ------------------------------------------------------------------ pages

// One open page's event stream: the events not yet sent, bounded. Shared by
// the hub (which adds events from the acquisition loops) and the HTTP thread
// that writes the stream (which takes them); `lock` guards every field.
struct TPage {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::string> queue;
    bool needSnapshot = true;  // the first message, and after falling behind
    bool closed = false;
};

// The open pages. Any thread may broadcast; `lock` guards `pages` and
// `closed`. A page that falls behind (its queue full) loses its queue and is
// sent a fresh snapshot: acquisition never waits for a page.
class THub {
public:
    // A new page, or null when kServeMaxPages are open or the hub is closed.
    std::shared_ptr<TPage> Open() {
        std::lock_guard<std::mutex> g(FLock);
        if (FClosed || FPages.size() >= size_t(kServeMaxPages)) return nullptr;
        auto p = std::make_shared<TPage>();
        FPages.insert(p);
        return p;
    }
    void Forget(const std::shared_ptr<TPage> &p) {
        std::lock_guard<std::mutex> g(FLock);
        FPages.erase(p);
    }
    void Broadcast(const std::string &message) {
        std::lock_guard<std::mutex> g(FLock);
        for (const auto &p : FPages) {
            std::lock_guard<std::mutex> pg(p->lock);
            if (p->queue.size() >= kPageQueue) {
                p->queue.clear();
                p->needSnapshot = true;
            } else if (!p->needSnapshot) {
                p->queue.push_back(message);
            }
            p->wake.notify_one();
        }
    }
    // Ends every stream (the server stops).
    void Close() {
        std::lock_guard<std::mutex> g(FLock);
        FClosed = true;
        for (const auto &p : FPages) {
            std::lock_guard<std::mutex> pg(p->lock);
            p->closed = true;
            p->wake.notify_one();
        }
    }

private:
    std::mutex FLock;
    std::set<std::shared_ptr<TPage>> FPages;
    bool FClosed = false;
};

// ------------------------------------------------------------------ instruments

// What a request asks an instrument's loop to do, run on the loop's thread
// (calls on one connection never overlap). Throws ferrox::Error.
using TWork = std::function<json(Instrument &)>;

// A failure of a request: its HTTP status and text.
struct THttpError {
    int status;
    std::string text;
};

// The status and text that answer the failure being handled; called in a
// catch block. Anything but these errors goes on up as it is.
THttpError CurrentFailure() {
    try {
        throw;
    } catch (const THttpError &e) {
        return e;
    } catch (const ChannelBusy &e) {
        return {409, e.what()};
    } catch (const ParameterError &e) {
        return {400, e.what()};
    } catch (const Error &e) {
        return {502, e.what()};
    } catch (const std::exception &e) {
        return {500, e.what()};
    }
}

// One instrument: a thread that owns its connection, reads every plugged
// channel's state and current values about once a second, and does the
// requests' work between reads. Reading the current values takes no point
// out of a channel, so channels of other programs are only watched, never
// polled for data. Created and destroyed by the server's thread; `FLock`
// guards the panel, the jobs and the stop flag.
class TInstrumentLoop {
public:
    TInstrumentLoop(std::string address, int timeout, THub &hub)
        : FAddress(std::move(address)), FTimeout(timeout), FHub(hub) {
        FPanel = json{{"address", FAddress}, {"answering", false}, {"connecting", true}}.dump();
        FThread = std::thread([this] { Main(); });
    }
    ~TInstrumentLoop() {
        {
            std::lock_guard<std::mutex> g(FLock);
            FStopping = true;
        }
        FWake.notify_one();
        FThread.join();
        for (auto &[c, r] : FRuns)
            for (TStepFile &f : r.files)
                if (f.file != nullptr) std::fclose(f.file);
    }
    TInstrumentLoop(const TInstrumentLoop &) = delete;
    TInstrumentLoop &operator=(const TInstrumentLoop &) = delete;

    const std::string &Address() const { return FAddress; }
    // The CSV file of a technique (from 1; 0: the first that records
    // points) of the latest run this server started on a channel, or empty;
    // `finished` tells whether the run has ended.
    std::string CsvOf(int channel, int step, bool &finished) {
        std::lock_guard<std::mutex> g(FLock);
        const auto it = FFiles.find(channel);
        if (it == FFiles.end()) return {};
        finished = it->second.finished;
        const std::vector<std::string> &paths = it->second.paths;
        if (step == 0)
            for (const std::string &p : paths)
                if (!p.empty()) return p;
        return step >= 1 && size_t(step) <= paths.size() ? paths[size_t(step - 1)] : std::string();
    }
    // Loads, marks and starts a technique or a sequence on a channel
    // (checked already); on the loop's thread, from a request.
    json StartRun(Instrument &box, int channel, const std::vector<Step> &steps) {
        if (const auto it = FRuns.find(channel); it != FRuns.end() && !it->second.finished)
            throw THttpError{409, "channel " + std::to_string(channel) +
                                      " runs a technique this server started: stop it first"};
        RunOptions o;
        o.layer = "serve";
        o.forceAdvice = "`ferrox run --force` takes it over";
        auto run = std::make_unique<Run>(
            box,
            std::vector<Measurement>{steps.size() == 1
                                         ? Measurement{channel, steps[0].technique, steps[0].params}
                                         : Measurement{channel, steps}},
            o);
        std::vector<TStepFile> files = OpenFiles(*run, channel, false);
        try {
            run->Start();
        } catch (...) {
            Drop(files);
            throw;
        }
        return Adopt(channel, std::move(run), std::move(files));
    }

    // Takes over the run another program left on a channel (a `ferrox run`
    // that was killed, say): `runId` must name the channel's marked run. The
    // channel runs on, now marked as this server's (same run id), and its
    // points from then on go into CSV files and to the pages, as for a run
    // started here. On the loop's thread, from a request.
    json TakeOver(Instrument &box, int channel, const std::string &runId) {
        const std::string c = "channel " + std::to_string(channel);
        if (const auto it = FRuns.find(channel); it != FRuns.end() && !it->second.finished)
            throw THttpError{409, c + " runs a run of this server's already"};
        const std::optional<RunMark> owner = box.Owner(channel);
        if (!box.Busy(channel))
            throw THttpError{409, c + " holds no run to take over" +
                                      (owner ? " (it last held " + owner->Describe() + ")" : "") +
                                      ": it is free for a new run"};
        ResumeOptions o;
        o.layer = "serve";
        if (owner) {
            if (runId != owner->run)
                throw THttpError{409, c + " holds " + owner->Describe() +
                                          ": to take it over, name its run id (" + owner->run +
                                          "), not \"" + runId + "\""};
            // Two readers would split the run's points between them.
            if (owner->pid != os::ProcessId() && owner->Alive() == std::optional<bool>(true))
                throw THttpError{409, c + " holds " + owner->Describe() +
                                          ", whose process still runs and reads it: end that "
                                          "program first (or stop the channel)"};
            o.runId = runId;
        } else {
            if (!runId.empty())
                throw THttpError{409, c + " holds a run that no layer of ours marked, not run " +
                                          runId + ": take it over with an empty run id"};
            o.force = true;
        }
        auto run = std::make_unique<Run>(box, channel, o);
        std::vector<TStepFile> files = OpenFiles(*run, channel, false);
        const std::string into = Paths(files);
        json j = Adopt(channel, std::move(run), std::move(files));
        if (owner) j["previous"] = owner->Describe();
        std::fprintf(stderr, "ferrox: %s %s: took over %s; its points go to %s\n", FAddress.c_str(),
                     c.c_str(), owner ? owner->Describe().c_str() : "an unmarked run",
                     into.c_str());
        return j;
    }
    std::string Panel() {
        std::lock_guard<std::mutex> g(FLock);
        return FPanel;
    }

private:
    // One technique of a run this server reads: its CSV file (none for one
    // that records no point, like LOOP).
    struct TStepFile {
        std::string technique, path;
        std::FILE *file = nullptr;
        bool header = false;   // the file has its header
        long long points = 0;  // the rows the file holds
    };

    // Closes `files` and, unless `keep` (files a former server wrote, that
    // hold points already), removes them.
    static void Drop(std::vector<TStepFile> &files, bool keep = false) {
        for (TStepFile &f : files)
            if (f.file != nullptr) {
                std::fclose(f.file);
                f.file = nullptr;
                if (!keep) std::remove(f.path.c_str());
            }
    }
    static std::string Paths(const std::vector<TStepFile> &files) {
        std::string s;
        for (const TStepFile &f : files)
            if (!f.path.empty()) s += (s.empty() ? "" : ", ") + f.path;
        return s.empty() ? "no file (no technique of it records points)" : s;
    }

    // A CSV file, created private, for each technique of `run` on `channel`
    // that records points, named by the run's id (the name a restarted server
    // finds again). `append`: taking the run back, each goes on into the file
    // a former server wrote, or into a new one when that one may not be
    // written. Throws THttpError when a file cannot be made: starting, the
    // files made are removed; taking back, every file is kept (a former
    // server's holds points).
    std::vector<TStepFile> OpenFiles(const Run &run, int channel, bool append) {
        const std::string id = run.Mark().run;
        const int count = run.TechniqueCount(channel);
        std::vector<TStepFile> files(static_cast<size_t>(count));
        for (int k = 0; k < count; ++k) {
            const TechniqueInfo &t = run.Technique(channel, k);
            TStepFile &f = files[size_t(k)];
            f.technique = t.name;
            if (t.columns.empty()) continue;
            const std::string path = RunFile(id, count > 1 ? k + 1 : 0, t.name).string();
            std::string why;
            if (!append) {
                f.file = os::OpenPrivateFile(path, false, why);
                f.path = path;
            } else {
                // The rows the file holds already, after its header. A
                // server killed in the middle of a write leaves a row
                // without its end: it is cut, not continued by the next.
                long long rows = -1;
                std::string text;
                if (std::ifstream in(path, std::ios::binary); in)
                    text.assign(std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>());
                const bool cut = !text.empty() && text.back() != '\n';
                if (cut) {
                    const size_t end = text.rfind('\n');
                    text.resize(end == std::string::npos ? 0 : end + 1);
                }
                if (!text.empty())
                    rows = static_cast<long long>(std::count(text.begin(), text.end(), '\n')) - 1;
                f.file = os::OpenPrivateFile(path, true, why);
                f.path = path;
                if (f.file != nullptr && cut) {
                    // Only once the file is known to be this user's own
                    // (opened in append mode: the next rows follow the cut).
                    std::error_code ec;
                    std::filesystem::resize_file(path, text.size(), ec);
                    if (ec) {
                        std::fclose(f.file);
                        f.file = nullptr;
                        why = "cannot cut the unfinished row of " + path + ": " + ec.message();
                    }
                }
                if (f.file != nullptr) {
                    f.header = rows >= 0;
                    f.points = std::max(rows, 0LL);
                } else {
                    // Not a file this user may go on writing: a new one.
                    std::fprintf(stderr, "ferrox: %s\n", why.c_str());
                    f.path =
                        os::CreateTemporaryFile(
                            RunFile(id, count > 1 ? k + 1 : 0, t.name).stem().string() + "-", why)
                            .string();
                    if (!f.path.empty()) f.file = os::OpenPrivateFile(f.path, true, why);
                }
            }
            if (f.file == nullptr) {
                f.path.clear();
                Drop(files, append);
                throw THttpError{500, why};
            }
        }
        return files;
    }

    // Makes `run` the channel's run of this server, its points going into
    // `files` (one per technique, opened already), and tells the pages.
    json Adopt(int channel, std::unique_ptr<Run> run, std::vector<TStepFile> files) {
        TServedRun &r = FRuns[channel];
        for (TStepFile &f : r.files) {
            if (f.file != nullptr) std::fclose(f.file);
            if (!f.path.empty())
                std::fprintf(stderr, "ferrox: %s channel %d: %s, %lld points, written to %s\n",
                             FAddress.c_str(), channel, f.technique.c_str(), f.points,
                             f.path.c_str());
        }
        r = TServedRun{};
        r.run = std::move(run);
        r.files = std::move(files);
        std::vector<std::string> paths;
        for (const TStepFile &f : r.files) {
            r.technique += (r.technique.empty() ? "" : "+") + f.technique;
            r.points += f.points;
            paths.push_back(f.path);
        }
        {
            std::lock_guard<std::mutex> g(FLock);
            FFiles[channel] = {paths, false};
        }
        const json about = RunAbout(channel, r);
        json event = about;
        event.update({{"points", r.points}, {"finished", false}});
        FHub.Broadcast(EventText("run", event.dump()));
        return about;
    }

    // After a restart: the runs that a server of this host started, whose
    // process is gone (killed, or the machine went down), are taken back so
    // that their points are not stranded in the channels; each technique
    // goes on into its file (found by the run's id), or a new one.
    void TakeBackOrphans() {
        for (int c : FPlugged) {
            if (const auto it = FRuns.find(c); it != FRuns.end() && !it->second.finished) continue;
            try {
                const std::optional<RunMark> m = FBox->Owner(c);
                if (!m || m->layer != "serve" || !m->ThisHost() ||
                    m->Alive() != std::optional<bool>(false) || !FBox->Busy(c))
                    continue;
                ResumeOptions o;
                o.layer = "serve";
                o.runId = m->run;
                auto run = std::make_unique<Run>(*FBox, c, o);
                std::vector<TStepFile> files = OpenFiles(*run, c, true);
                const std::string into = Paths(files);
                Adopt(c, std::move(run), std::move(files));
                std::fprintf(stderr,
                             "ferrox: %s channel %d: took back %s; its points go on into %s\n",
                             FAddress.c_str(), c, m->Describe().c_str(), into.c_str());
            } catch (const Error &e) {
                std::fprintf(stderr, "ferrox: %s channel %d: not taken back: %s\n",
                             FAddress.c_str(), c, e.what());
            } catch (const THttpError &e) {
                std::fprintf(stderr, "ferrox: %s channel %d: not taken back: %s\n",
                             FAddress.c_str(), c, e.text.c_str());
            }
        }
    }

public:
    // Runs `work` on the loop's thread and waits for its answer.
    // A failure comes back as a fresh THttpError thrown on the caller's
    // thread: an exception object never crosses threads (its count of
    // owners lives in the uninstrumented C++ run-time, where
    // ThreadSanitizer cannot follow it).
    json Do(TWork work) {
        auto task = std::make_shared<std::packaged_task<TOutcome(Instrument *)>>(
            [w = std::move(work), a = FAddress](Instrument *box) -> TOutcome {
                if (box == nullptr)
                    return {{}, THttpError{503, "the instrument at " + a + " does not answer"}};
                try {
                    return {w(*box), std::nullopt};
                } catch (...) {
                    return {{}, CurrentFailure()};
                }
            });
        std::future<TOutcome> answer = task->get_future();
        {
            std::lock_guard<std::mutex> g(FLock);
            if (FStopping) throw THttpError{503, "the server is stopping"};
            FJobs.push_back(task);
        }
        FWake.notify_one();
        if (answer.wait_for(kJobWait) != std::future_status::ready)
            throw THttpError{504, "the instrument at " + FAddress + " did not finish in time"};
        TOutcome outcome = answer.get();
        if (outcome.error) throw THttpError(*outcome.error);
        return outcome.value;
    }

private:
    struct TOutcome {
        json value;
        std::optional<THttpError> error;
    };
    using TJob = std::shared_ptr<std::packaged_task<TOutcome(Instrument *)>>;

    void Main() {
        auto next = Clock::now();
        for (;;) {
            std::deque<TJob> jobs;
            const auto until = FDown       ? FRetryAt
                               : Running() ? std::min(next, Clock::now() + kPollPeriod)
                                           : next;
            {
                std::unique_lock<std::mutex> g(FLock);
                FWake.wait_until(g, until, [&] { return FStopping || !FJobs.empty(); });
                if (FStopping) break;
                jobs.swap(FJobs);
            }
            // A request that comes before the first connection (or while
            // the instrument was away) waits for one try to connect.
            if (!jobs.empty() && FBox == nullptr) Refresh();
            for (TJob &j : jobs) {
                (*j)(FBox.get());
            }
            if (!jobs.empty()) next = Clock::now();  // show what the work changed at once
            if (FBox != nullptr && !FDown) PollRuns();
            if (FDown ? Clock::now() >= FRetryAt : Clock::now() >= next) {
                Refresh();
                next = Clock::now() + kStatePeriod;
            }
        }
        // Jobs that came too late are answered, not left waiting.
        std::deque<TJob> jobs;
        {
            std::lock_guard<std::mutex> g(FLock);
            jobs.swap(FJobs);
        }
        for (TJob &j : jobs) (*j)(nullptr);
        Finish();
    }

    // The server stops: as `ferrox run` does on Ctrl-C, the runs it started
    // are stopped and read until every point they recorded is in their CSV
    // files, which stay, each named on standard error.
    void Finish() {
        const auto deadline = Clock::now() + kJobWait;
        // An instrument that does not answer is not waited for: its runs'
        // points stay in it (a restarted server takes them back).
        if (FBox != nullptr && !FDown) {
            for (auto &[c, r] : FRuns)
                if (!r.finished) r.run->RequestStop();
            while (Running() && !FDown && Clock::now() < deadline) {
                PollRuns();
                if (Running()) std::this_thread::sleep_for(kPollPeriod);
            }
        }
        for (auto &[c, r] : FRuns)
            for (TStepFile &f : r.files) {
                if (f.file != nullptr) {
                    std::fclose(f.file);
                    f.file = nullptr;
                }
                if (f.path.empty()) continue;
                std::fprintf(stderr, "ferrox: %s channel %d: %s, %lld points%s, written to %s\n",
                             FAddress.c_str(), c, f.technique.c_str(), f.points,
                             r.finished ? "" : " (not every point: the instrument did not answer)",
                             f.path.c_str());
                f.path.clear();  // kept
            }
    }

    void Publish(json panel) {
        std::string text = panel.dump();
        {
            std::lock_guard<std::mutex> g(FLock);
            if (text == FPanel) return;
            FPanel = text;
        }
        FHub.Broadcast(EventText("instrument", text));
    }

    bool Running() const {
        for (const auto &[c, r] : FRuns)
            if (!r.finished) return true;
        return false;
    }

    // Reads what the runs this server started recorded, writes it to their
    // CSV files and sends it to the pages.
    void PollRuns() {
        for (auto &[c, r] : FRuns) {
            if (r.finished) continue;
            // The rows as JSON text, written straight from the values (no
            // JSON value per point: the server's CPU per point stays near
            // that of `ferrox run`).
            std::string &rows = FRowsText;
            rows.clear();
            size_t count = 0;
            size_t step = 0;  // the technique of `rows`, within the experiment
            auto send = [&, channel = c] {
                if (count == 0) return;
                TStepFile &f = r.files[step];
                std::fflush(f.file);
                // The keys in the order a JSON object of this library dumps
                // them (sorted), as every other event; "step" (from 0) only
                // for a sequence.
                std::string text =
                    "event: points\ndata: {\"channel\":" + std::to_string(channel) +
                    ",\"first\":" + std::to_string(f.points - static_cast<long long>(count)) +
                    ",\"instrument\":" + json(FAddress).dump() + ",\"rows\":[";
                text += rows;
                text += "],\"run\":" + json(r.run->Mark().run).dump();
                if (r.files.size() > 1) text += ",\"step\":" + std::to_string(step);
                text += "}\n\n";
                FHub.Broadcast(text);
                rows.clear();
                count = 0;
            };
            try {
                Row row;
                while (r.run->TryNext(row)) {
                    const size_t k =
                        size_t(row.technique) < r.files.size() ? size_t(row.technique) : 0;
                    if (k != step) send();
                    step = k;
                    TStepFile &f = r.files[k];
                    if (f.file == nullptr) continue;
                    // The columns change only with the row's technique, or
                    // when its rows show further words.
                    if (r.cols.empty() || row.technique != r.colsTechnique ||
                        row.values.size() != r.cols.size()) {
                        r.cols = r.run->Columns(c, row.technique);
                        r.colsTechnique = row.technique;
                    }
                    if (!f.header) {
                        WriteHeader(f.file, r.cols, false);
                        f.header = true;
                    }
                    WriteRow(f.file, row, r.cols, false);
                    ++f.points;
                    ++r.points;
                    AppendJsonRow(rows, row.values, count == 0);
                    if (++count >= kRowsPerEvent) send();
                }
                send();
                if (!r.run->Finished()) continue;
            } catch (const Error &e) {
                // The instrument does not answer: the points wait in the
                // channel until it answers again.
                send();
                r.error = e.what();
                Failed(e.what());
                return;
            }
            for (size_t k = 0; k < r.files.size(); ++k) {
                TStepFile &f = r.files[k];
                if (f.file == nullptr) continue;
                if (!f.header) WriteHeader(f.file, r.run->Columns(c, int(k)), false);
                std::fclose(f.file);
                f.file = nullptr;
            }
            r.finished = true;
            {
                std::lock_guard<std::mutex> g(FLock);
                FFiles[c].finished = true;
            }
            json event = RunAbout(c, r);
            event.update({{"points", r.points}, {"finished", true}});
            FHub.Broadcast(EventText("run", event.dump()));
        }
    }

    // The instrument did not answer: it is tried again after a wait that
    // doubles each time it still does not answer (so that a long absence
    // costs a few tries, not one every poll), said on standard error.
    void Failed(const std::string &why) {
        // A run of ours holds the connection: it connects again by itself
        // when the instrument answers again.
        if (!Running()) FBox.reset();
        FDown = true;
        FRetryAt = Clock::now() + FRetryWait;
        std::fprintf(stderr, "ferrox: %s does not answer; next try in %.1f s\n", FAddress.c_str(),
                     std::chrono::duration<double>(FRetryWait).count());
        FRetryWait = std::min<Clock::duration>(FRetryWait * 2, kRetryLast);
        FAnswering = false;
        Publish(json{{"address", FAddress}, {"answering", false}, {"error", why}});
    }

    void Refresh() {
        if (FBox == nullptr) {
            try {
                FBox = std::make_unique<Instrument>(FAddress, FTimeout);
                FPlugged = FBox->PluggedChannels();
                FTick = 0;
                TakeBackOrphans();
            } catch (const Error &e) {
                Failed(e.what());
                return;
            }
        }
        try {
            const bool details = FTick++ % kDetailsEvery == 0;
            const TDeviceInfos &d = FBox->Device();
            char date[32];
            std::snprintf(date, sizeof date, "%04d-%02d-%02d", d.FirmwareDate_yyyy,
                          d.FirmwareDate_mm, d.FirmwareDate_dd);
            json panel{{"address", FAddress},
                       {"answering", true},
                       {"model", DeviceName(d.DeviceCode)},
                       {"deviceCode", +d.DeviceCode},
                       {"firmwareVersion", +d.FirmwareVersion},
                       {"firmwareDate", date},
                       {"channelCount", +d.NumberOfChannels}};
            json channels = json::array();
            for (int c : FPlugged) {
                TChannel &ch = FChannels[c];
                if (details || !ch.known) {
                    ch.info = FBox->Channel(c);
                    ch.known = true;
                }
                const TCurrentValues v = FBox->CurrentValues(c);
                if (details || v.State != ch.state || !ch.ownerKnown) {
                    ch.owner = FBox->Owner(c);
                    ch.ownerKnown = true;
                }
                ch.state = v.State;
                json o{{"channel", c},
                       {"firmware", FirmwareName(ch.info.infos.FirmwareCode)},
                       {"firmwareVersion", +ch.info.infos.FirmwareVersion},
                       {"board", BoardTypeName(ch.info.boardType)},
                       {"state", StateName(v.State)},
                       {"running", v.State != KOVA_STATE_STOP},
                       {"ewe", +v.Ewe},
                       {"i", +v.I},
                       {"memoryFilled", +v.MemFilled},
                       {"memorySize", +ch.info.infos.MemSize}};
                if (const auto r = FRuns.find(c); r != FRuns.end())
                    o["served"] = {{"run", r->second.run->Mark().run},
                                   {"technique", r->second.technique},
                                   {"steps", r->second.Steps()},
                                   {"points", r->second.points},
                                   {"finished", r->second.finished}};
                if (ch.owner)
                    o["owner"] = {{"run", ch.owner->run},
                                  {"layer", ch.owner->layer},
                                  {"host", ch.owner->host},
                                  {"pid", ch.owner->pid},
                                  {"description", ch.owner->Describe()}};
                channels.push_back(o);
            }
            panel["channels"] = channels;
            FAnswering = true;
            FDown = false;
            FRetryWait = kRetryFirst;
            Publish(panel);
        } catch (const Error &e) {
            Failed(e.what());
        }
    }

    // What the loop last read of a channel (its thread only).
    struct TChannel {
        bool known = false, ownerKnown = false;
        ChannelInfo info;
        int state = -1;
        std::optional<RunMark> owner;
    };

    // A run this server started (or took over, or took back) on a channel,
    // the latest one, its CSV files written as the points come. The loop
    // thread's own.
    struct TServedRun {
        std::unique_ptr<Run> run;
        std::string technique, error;  // technique: a sequence's names joined by "+"
        std::vector<TStepFile> files;  // one per technique of the experiment
        bool finished = false;
        long long points = 0;          // of every technique
        std::vector<ColumnInfo> cols;  // of the latest row
        int colsTechnique = -1;
        json Steps() const {
            json names = json::array();
            for (const TStepFile &f : files) names.push_back(f.technique);
            return names;
        }
    };
    struct TFile {
        std::vector<std::string> paths;  // by technique; empty for one without points
        bool finished = false;
    };

    // What names a run of this server: its instrument, channel, run id and
    // techniques (the answer to a start or a take-over, and the base of
    // its "run" events).
    json RunAbout(int channel, const TServedRun &r) const {
        return json{{"instrument", FAddress},
                    {"channel", channel},
                    {"run", r.run->Mark().run},
                    {"technique", r.technique},
                    {"steps", r.Steps()}};
    }

    const std::string FAddress;
    const int FTimeout;
    THub &FHub;
    // The loop thread's own.
    std::unique_ptr<Instrument> FBox;
    bool FAnswering = false;
    // Not answering: no call until FRetryAt; the wait after the next failure.
    bool FDown = false;
    Clock::time_point FRetryAt{};
    Clock::duration FRetryWait = kRetryFirst;
    std::vector<int> FPlugged;
    std::map<int, TChannel> FChannels;
    long FTick = 0;
    std::map<int, TServedRun> FRuns;  // by channel
    std::string FRowsText;            // a poll's rows as JSON, kept for its capacity
    // Guarded by FLock.
    std::map<int, TFile> FFiles;  // the runs' CSV files, by channel
    std::mutex FLock;
    std::condition_variable FWake;
    std::deque<TJob> FJobs;
    bool FStopping = false;
    std::string FPanel;  // the latest panel, as JSON
    std::thread FThread;
};

// ------------------------------------------------------------------ listening

struct TListen {
    std::string host;
    int port = kServeDefaultPort;
};

// "HOST:PORT" with HOST a dotted IPv4 address or localhost.
TListen ParseListen(const std::string &text) {
    TListen l;
    if (text.empty()) {
        l.host = kServeDefaultHost;
        return l;
    }
    const size_t colon = text.rfind(':');
    const auto bad = [&](const std::string &why) {
        return ParameterError("--listen " + text, why);
    };
    if (colon == std::string::npos || colon == 0) throw bad("expected HOST:PORT (127.0.0.1:8642)");
    l.host = Lower(text.substr(0, colon));
    const std::string port = text.substr(colon + 1);
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535)
        throw bad("the port is a number from 0 to 65535 (0: any free port)");
    l.port = std::stoi(port);
    if (l.host == "localhost") l.host = "127.0.0.1";
    int parts = 0;
    std::istringstream in(l.host);
    for (std::string part; std::getline(in, part, '.');) {
        if (part.empty() || part.size() > 3 ||
            part.find_first_not_of("0123456789") != std::string::npos || std::stoi(part) > 255)
            throw bad("HOST is a dotted IPv4 address such as 127.0.0.1");
        ++parts;
    }
    if (parts != 4 || l.host.back() == '.')
        throw bad("HOST is a dotted IPv4 address such as 127.0.0.1");
    return l;
}

// Whether an address is this machine's alone: 127.x.y.z, or with
// `strictLoopback` 127.0.0.1 only (where other 127 addresses are forwarded
// elsewhere; the tests use it to stand for another machine).
bool IsLoopback(const std::string &host, bool strictLoopback) {
    return strictLoopback ? host == "127.0.0.1" : host.rfind("127.", 0) == 0;
}

// The token a server off the machine takes: FERROX_SERVE_TOKEN, or a file
// its owner alone may read (a token on the command line would be readable
// by every user of the machine). Empty when neither is given; throws
// ParameterError for a bad one.
std::string GivenToken(const TServeOptions &o) {
    std::string token;
    std::string from = "FERROX_SERVE_TOKEN";
    if (!o.tokenFile.empty()) {
        std::string why;
        if (!os::ReadPrivateFile(o.tokenFile, token, why))
            throw ParameterError("--token-file " + o.tokenFile, why);
        from = "--token-file " + o.tokenFile;
        while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
    } else if (const char *env = std::getenv("FERROX_SERVE_TOKEN"); env != nullptr) {
        token = env;
    } else {
        return {};
    }
    if (token.size() < 16 || token.size() > 256 ||
        token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_."
                                "~+/=") != std::string::npos)
        throw ParameterError(from,
                             "a token is 16 to 256 letters, digits or -_.~+/= "
                             "(openssl rand -hex 16 makes one)");
    return token;
}

// ------------------------------------------------------------------ server

// The HTTP side: routes, checks, the event streams. Created, run and
// destroyed by ServeCommand's thread; httplib calls the handlers on its
// worker threads, which share only the hub, the loops (thread-safe) and
// what is fixed before listening.
class TServer {
public:
    TServer(const TServeOptions &o, TListen listen, const std::string &token)
        : FListen(std::move(listen)),
          FToken(token.empty() ? NewToken() : token),
          FRemote(!IsLoopback(FListen.host, o.strictLoopback)),
          FTls(!o.cert.empty()),
          FProxy(o.behindProxy) {
        if (FTls)
            FHttp = std::make_unique<httplib::SSLServer>(o.cert.c_str(), o.key.c_str());
        else
            FHttp = std::make_unique<httplib::Server>();
        for (const std::string &a : o.addresses) {
            if (FLoops.count(a) != 0) throw ParameterError("instrument " + a, "is named twice");
            FOrder.push_back(a);
            FLoops[a] = nullptr;
        }
        try {
            std::ifstream f(Schema::InstalledPath(), std::ios::binary);
            std::stringstream ss;
            ss << f.rdbuf();
            FSchema = ss.str();
        } catch (const std::exception &) {
        }
        // Inside a <script> block "</" would end it; "<\/" is the same JSON.
        FSchemaInPage = FSchema.empty() ? "null" : FSchema;
        for (size_t at = 0; (at = FSchemaInPage.find("</", at)) != std::string::npos; at += 3)
            FSchemaInPage.replace(at, 2, "<\\/");
        for (const std::string &a : FOrder)
            FLoops[a] = std::make_unique<TInstrumentLoop>(a, o.timeout, FHub);
    }
    ~TServer() {
        FHub.Close();
        FLoops.clear();
    }

    // Binds; false with the reason.
    bool Bind(std::string &why) {
        if (!FHttp->is_valid()) {
            why =
                "cannot use the certificate and key given (--cert, --key): each a PEM file, "
                "the key of that certificate, without a passphrase";
            return false;
        }
        Routes();
        // A thread per open page's stream, and some for everything else.
        FHttp->new_task_queue = [] { return new httplib::ThreadPool(kServeMaxPages + 8); };
        FHttp->set_payload_max_length(kServeMaxBody);
        FHttp->set_socket_options([](auto s) { os::ListenAlone(static_cast<long long>(s)); });
        FHttp->set_keep_alive_timeout(2);
        FHttp->set_read_timeout(10);
        FHttp->set_write_timeout(10);
        int port = FListen.port;
        if (port == 0) {
            port = FHttp->bind_to_any_port(FListen.host);
        } else if (!FHttp->bind_to_port(FListen.host, port)) {
            port = -1;
        }
        if (port <= 0) {
            why = "cannot listen on " + FListen.host + ":" + std::to_string(FListen.port) +
                  " (in use, or not an address of this machine): --listen HOST:PORT picks another";
            return false;
        }
        FListen.port = port;
        const std::string hp = FListen.host + ":" + std::to_string(port);
        FHosts.insert(hp);
        if (FListen.host == "127.0.0.1") FHosts.insert("localhost:" + std::to_string(port));
        if (port == 80) {
            FHosts.insert(FListen.host);
            if (FListen.host == "127.0.0.1") FHosts.insert("localhost");
        }
        for (const std::string &h : FHosts) FOrigins.insert((FTls ? "https://" : "http://") + h);
        // Behind a proxy, the browser names the proxy's address.
        if (!FProxy.empty()) {
            FOrigins.insert(FProxy);
            FHosts.insert(FProxy.substr(FProxy.find("://") + 3));
        }
        return true;
    }
    std::string Url() const {
        return std::string(FTls ? "https://" : "http://") + FListen.host + ":" +
               std::to_string(FListen.port) + "/";
    }
    void Listen() { FHttp->listen_after_bind(); }
    void Stop() {
        FHub.Close();
        FHttp->stop();
    }

private:
    static void Answer(httplib::Response &res, int status, const json &body) {
        res.status = status;
        res.set_content(body.dump(), "application/json");
    }
    static void Refuse(httplib::Response &res, int status, const std::string &text) {
        Answer(res, status, json{{"error", text}});
    }

    // Host, Origin and, for a POST, the token: checked before any route.
    httplib::Server::HandlerResponse Checks(const httplib::Request &req,
                                            httplib::Response &res) const {
        const std::string host = Lower(req.get_header_value("Host"));
        if (FHosts.count(host) == 0) {
            Refuse(res, 403,
                   host.empty() ? "the request names no Host"
                                : "Host " + host + " is not this server (" + *FHosts.begin() +
                                      "): open the address ferrox serve printed");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.has_header("Origin")) {
            const std::string origin = Lower(req.get_header_value("Origin"));
            if (FOrigins.count(origin) == 0) {
                Refuse(res, 403,
                       "requests from " + origin +
                           " are refused: only this server's own page may ask");
                return httplib::Server::HandlerResponse::Handled;
            }
        }
        // Off the machine, reading needs the token too: in the header, as a
        // bearer, or in the cookie that a first visit with ?token= sets.
        if (FRemote && (req.method == "GET" || req.method == "HEAD")) {
            if (req.path == "/" && req.has_param("token")) {
                if (!SameSecret(req.get_param_value("token"), FToken)) {
                    Refuse(res, 401,
                           "wrong token: open the address with ?token= and the token "
                           "the server was given");
                    return httplib::Server::HandlerResponse::Handled;
                }
                // The token leaves the address bar (and the history) at once.
                res.set_header("Set-Cookie", std::string(kCookie) + "=" + FToken +
                                                 "; Path=/; HttpOnly; SameSite=Strict" +
                                                 (FTls || !FProxy.empty() ? "; Secure" : ""));
                res.set_redirect("/", 303);
                return httplib::Server::HandlerResponse::Handled;
            }
            if (!ReadAllowed(req)) {
                Refuse(res, 401,
                       "this server is reached over the network: open " + Url() +
                           "?token=TOKEN once with the token it was given (or send it as "
                           "Authorization: Bearer TOKEN)");
                return httplib::Server::HandlerResponse::Handled;
            }
        }
        if (req.method != "GET" && req.method != "HEAD") {
            if (!req.has_header("X-Ferrox-Token")) {
                Refuse(res, 403,
                       "the request carries no token (header X-Ferrox-Token): only the page "
                       "ferrox serve gave out may change anything");
                return httplib::Server::HandlerResponse::Handled;
            }
            if (!SameSecret(req.get_header_value("X-Ferrox-Token"), FToken)) {
                Refuse(res, 403,
                       "wrong token: reload the page (a restarted server has a new token)");
                return httplib::Server::HandlerResponse::Handled;
            }
        }
        return httplib::Server::HandlerResponse::Unhandled;
    }

    // Whether a read carries the token: X-Ferrox-Token, a bearer, or the cookie.
    bool ReadAllowed(const httplib::Request &req) const {
        if (req.has_header("X-Ferrox-Token"))
            return SameSecret(req.get_header_value("X-Ferrox-Token"), FToken);
        const std::string auth = req.get_header_value("Authorization");
        if (auth.rfind("Bearer ", 0) == 0) return SameSecret(auth.substr(7), FToken);
        const std::string cookies = req.get_header_value("Cookie");
        const std::string name = std::string(kCookie) + "=";
        for (size_t at = 0; at < cookies.size();) {
            size_t end = cookies.find(';', at);
            if (end == std::string::npos) end = cookies.size();
            size_t b = cookies.find_first_not_of(' ', at);
            if (b < end && cookies.compare(b, name.size(), name) == 0)
                return SameSecret(cookies.substr(b + name.size(), end - b - name.size()), FToken);
            at = end + 1;
        }
        return false;
    }

    static void Headers(httplib::Response &res) {
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("Referrer-Policy", "no-referrer");
        res.set_header("X-Frame-Options", "DENY");
        res.set_header("Content-Security-Policy",
                       "default-src 'self'; img-src 'self' data: blob:; frame-ancestors 'none'");
    }

    std::string Snapshot() {
        std::string s = "{\"instruments\":[";
        for (size_t k = 0; k < FOrder.size(); ++k)
            s += (k ? "," : "") + FLoops.at(FOrder[k])->Panel();
        return s + "]}";
    }

    // The request's body as a JSON object; THttpError otherwise.
    static json Body(const httplib::Request &req) {
        const std::string type = Lower(req.get_header_value("Content-Type"));
        if (type.rfind("application/json", 0) != 0)
            throw THttpError{415, "the body must be JSON (Content-Type: application/json)"};
        json j = json::parse(req.body, nullptr, false);
        if (j.is_discarded()) throw THttpError{400, "the body is not valid JSON"};
        if (!j.is_object()) throw THttpError{400, "the body must be a JSON object"};
        return j;
    }

    TInstrumentLoop &LoopOf(const json &body) {
        const auto a = body.find("instrument");
        if (a == body.end() || !a->is_string())
            throw THttpError{400, "\"instrument\" (its address, as a text) is missing"};
        const auto it = FLoops.find(a->get<std::string>());
        if (it == FLoops.end())
            throw THttpError{404, "this server watches no instrument " + a->get<std::string>()};
        return *it->second;
    }

    static int ChannelOf(const json &body) {
        const auto c = body.find("channel");
        if (c == body.end() || !c->is_number_integer())
            throw THttpError{400, "\"channel\" (a whole number, from 1) is missing"};
        const long long v = c->get<long long>();
        if (v < 1 || v > 16)
            throw THttpError{400, "channel " + std::to_string(v) +
                                      ": channels are numbered from 1 to 16, as on the front "
                                      "panel"};
        return static_cast<int>(v);
    }

    // Runs a POST's handler, turning each kind of failure into its status.
    template <class Fn>
    static void Guarded(httplib::Response &res, Fn fn) {
        try {
            Answer(res, 200, fn());
        } catch (...) {
            const THttpError e = CurrentFailure();
            Refuse(res, e.status, e.text);
        }
    }

    void Routes() {
        FHttp->set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
            Headers(res);
            return Checks(req, res);
        });
        FHttp->set_error_handler([](const httplib::Request &req, httplib::Response &res) {
            if (!res.body.empty()) return;
            std::string text = "HTTP " + std::to_string(res.status);
            if (res.status == 404) text = "nothing here: " + req.path;
            if (res.status == 413)
                text = "the body is larger than " + std::to_string(kServeMaxBody) + " bytes";
            if (res.status == 400) text = "malformed request";
            Refuse(res, res.status, text);
        });
        FHttp->Get("/", [this](const httplib::Request &, httplib::Response &res) {
            const TAsset *page = FindAsset("/index.html");
            std::string html(reinterpret_cast<const char *>(page->data), page->size);
            auto put = [&html](const std::string &mark, const std::string &text) {
                const size_t at = html.find(mark);
                if (at != std::string::npos) html.replace(at, mark.size(), text);
            };
            put("@TOKEN@", FToken);
            put("@SCHEMA@", FSchemaInPage);
            res.set_content(html, "text/html; charset=utf-8");
        });
        for (size_t k = 0; k < kServeAssetCount; ++k) {
            const TAsset &a = kServeAssets[k];
            if (std::string(a.path) == "/index.html") continue;
            FHttp->Get(a.path, [&a](const httplib::Request &, httplib::Response &res) {
                res.set_content(reinterpret_cast<const char *>(a.data), a.size, a.type);
            });
        }
        FHttp->Get("/api/state", [this](const httplib::Request &, httplib::Response &res) {
            res.set_content(Snapshot(), "application/json");
        });
        FHttp->Get("/api/schema", [this](const httplib::Request &, httplib::Response &res) {
            if (FSchema.empty()) return Refuse(res, 500, "the technique schema could not be read");
            res.set_content(FSchema, "application/json");
        });
        FHttp->Get("/events", [this](const httplib::Request &, httplib::Response &res) {
            std::shared_ptr<TPage> page = FHub.Open();
            if (page == nullptr)
                return Refuse(res, 503,
                              "too many pages are open (at most " + std::to_string(kServeMaxPages) +
                                  "): close one");
            res.set_chunked_content_provider(
                "text/event-stream",
                [this, page](size_t, httplib::DataSink &sink) {
                    std::string out;
                    {
                        std::unique_lock<std::mutex> g(page->lock);
                        page->wake.wait_for(g, std::chrono::seconds(15), [&] {
                            return page->closed || page->needSnapshot || !page->queue.empty();
                        });
                        if (page->closed) {
                            sink.done();
                            return true;
                        }
                        if (page->needSnapshot) {
                            page->needSnapshot = false;
                            page->queue.clear();
                        } else {
                            for (std::string &m : page->queue) out += m;
                            page->queue.clear();
                            if (out.empty()) out = ": still here\n\n";
                        }
                    }
                    if (out.empty()) out = EventText("snapshot", Snapshot());
                    return sink.write(out.data(), out.size());
                },
                [this, page](bool) { FHub.Forget(page); });
        });
        FHttp->Get("/api/csv", [this](const httplib::Request &req, httplib::Response &res) {
            const auto it = FLoops.find(req.get_param_value("instrument"));
            if (it == FLoops.end())
                return Refuse(
                    res, 404,
                    "this server watches no instrument " + req.get_param_value("instrument"));
            const std::string c = req.get_param_value("channel");
            int channel = 0;
            if (c.empty() || c.size() > 2 ||
                c.find_first_not_of("0123456789") != std::string::npos ||
                (channel = std::stoi(c)) < 1 || channel > 16)
                return Refuse(
                    res, 400,
                    "channel " + c + ": channels are numbered from 1 to 16, as on the front panel");
            // A sequence's techniques from 1, as `ferrox run` numbers its files.
            const std::string s = req.get_param_value("step");
            int step = 0;
            if (!s.empty() &&
                (s.size() > 2 || s.find_first_not_of("0123456789") != std::string::npos ||
                 (step = std::stoi(s)) < 1))
                return Refuse(res, 400,
                              "step " + s + ": the techniques of a sequence are numbered from 1");
            bool finished = false;
            const std::string path = it->second->CsvOf(channel, step, finished);
            if (path.empty())
                return Refuse(
                    res, 404,
                    "this server started no run on channel " + c +
                        (s.empty() ? "" : " with a technique " + s + " that records points"));
            std::ifstream f(path, std::ios::binary);
            std::stringstream ss;
            ss << f.rdbuf();
            res.set_header("Content-Disposition", "attachment; filename=\"ch" + c +
                                                      (s.empty() ? "" : "-" + s) +
                                                      (finished ? "" : "-partial") + ".csv\"");
            res.set_content(ss.str(), "text/csv");
        });
        FHttp->Post("/api/start", [this](const httplib::Request &req, httplib::Response &res) {
            Guarded(res, [&] {
                const json body = Body(req);
                TInstrumentLoop &loop = LoopOf(body);
                const int channel = ChannelOf(body);
                // The same checks and messages as `ferrox run`, before
                // anything is sent: each value as the command line gives it.
                const Schema &schema = Schema::Installed();
                auto stepOf = [&schema](const json &one) {
                    const auto t = one.find("technique");
                    if (t == one.end() || !t->is_string())
                        throw THttpError{400, "\"technique\" (its name, as a text) is missing"};
                    Step step{schema.Technique(t->get<std::string>()).name, {}};
                    const auto params = one.find("params");
                    if (params != one.end() && !params->is_object())
                        throw THttpError{400, "\"params\" must be an object of LABEL: value"};
                    if (params != one.end())
                        for (const auto &[label, v] : params->items()) {
                            std::string text;
                            if (v.is_string())
                                text = v.get<std::string>();
                            else if (v.is_boolean())
                                text = v.get<bool>() ? "true" : "false";
                            else if (v.is_number())
                                text = v.dump();
                            else
                                throw THttpError{400, "parameter " + label +
                                                          ": a number, true, false or a text"};
                            step.params.push_back(ParseAssignment(label + "=" + text));
                        }
                    return step;
                };
                // One technique, or a sequence: "steps", a list of
                // {"technique", "params"}, run one after the other.
                std::vector<Step> steps;
                if (const auto list = body.find("steps"); list != body.end()) {
                    if (!list->is_array() || list->empty() || body.contains("technique"))
                        throw THttpError{400,
                                         "\"steps\" is a list of {\"technique\": NAME, \"params\": "
                                         "{...}}, given instead of \"technique\""};
                    for (const json &one : *list) {
                        if (!one.is_object())
                            throw THttpError{400, "each of \"steps\" is an object"};
                        steps.push_back(stepOf(one));
                    }
                } else {
                    steps.push_back(stepOf(body));
                }
                BuildSequence(schema, steps);
                return loop.Do([&loop, channel, steps](Instrument &box) {
                    return loop.StartRun(box, channel, steps);
                });
            });
        });
        FHttp->Post("/api/takeover", [this](const httplib::Request &req, httplib::Response &res) {
            Guarded(res, [&] {
                const json body = Body(req);
                TInstrumentLoop &loop = LoopOf(body);
                const int channel = ChannelOf(body);
                const auto r = body.find("run");
                if (r == body.end() || !r->is_string())
                    throw THttpError{400,
                                     "\"run\" (the id of the run the channel holds, as a text; "
                                     "empty for an unmarked run) is missing"};
                const std::string run = r->get<std::string>();
                return loop.Do([&loop, channel, run](Instrument &box) {
                    return loop.TakeOver(box, channel, run);
                });
            });
        });
        // Routes that change something take only a POST.
        for (const char *path : {"/api/stop", "/api/start", "/api/takeover"})
            FHttp->Get(path, [](const httplib::Request &, httplib::Response &res) {
                res.set_header("Allow", "POST");
                Refuse(res, 405, "this changes something: use a POST with the page's token");
            });
        FHttp->Post("/api/stop", [this](const httplib::Request &req, httplib::Response &res) {
            Guarded(res, [&] {
                const json body = Body(req);
                TInstrumentLoop &loop = LoopOf(body);
                const int channel = ChannelOf(body);
                return loop.Do([channel](Instrument &box) {
                    const std::optional<RunMark> owner = box.Owner(channel);
                    box.Stop(channel);
                    json j{{"channel", channel}, {"stopped", true}};
                    if (owner) j["run"] = owner->Describe();
                    return j;
                });
            });
        });
    }

    static constexpr const char *kCookie = "ferrox_token";
    TListen FListen;
    const std::string FToken;
    const bool FRemote;        // listening off this machine: reads need the token
    const bool FTls;           // HTTPS, with the certificate given
    const std::string FProxy;  // the public origin of a TLS proxy in front; empty: none
    std::set<std::string> FHosts, FOrigins;  // fixed once bound
    std::string FSchema;                     // the schema file's text
    std::string FSchemaInPage;               // the same, safe inside the page's <script>
    THub FHub;
    std::vector<std::string> FOrder;  // the instruments in the command's order
    std::map<std::string, std::unique_ptr<TInstrumentLoop>> FLoops;
    std::unique_ptr<httplib::Server> FHttp;  // an SSLServer with a certificate
};

std::atomic<bool> gServeInterrupted{false};
void OnServeInterrupt() noexcept { gServeInterrupted = true; }

}  // namespace

int ServeCommand(const TServeOptions &options) {
    if (options.addresses.empty()) throw ParameterError("serve", "name at least one instrument");
    TListen listen = ParseListen(options.listen);
    if (options.cert.empty() != options.key.empty())
        throw ParameterError("--cert, --key", "give both, the certificate and its key");
    if (!options.behindProxy.empty()) {
        const std::string &p = options.behindProxy;
        if (p.rfind("https://", 0) != 0 || p.size() <= 8 ||
            p.find_first_of("/?#", 8) != std::string::npos)
            throw ParameterError("--behind-proxy " + p,
                                 "the address the browser opens, as https://NAME[:PORT] (the "
                                 "proxy's, with TLS)");
        if (!options.cert.empty())
            throw ParameterError("--behind-proxy",
                                 "with --cert: the proxy or this server does "
                                 "TLS, not both");
    }
    const std::string token = GivenToken(options);
    if (!IsLoopback(listen.host, options.strictLoopback)) {
        if (token.empty())
            throw ParameterError(
                "--listen " + options.listen,
                "off this machine, reading needs the token too: give it in FERROX_SERVE_TOKEN "
                "or a file only you may read (--token-file), never on the command line");
        if (options.cert.empty() && options.behindProxy.empty())
            throw ParameterError(
                "--listen " + options.listen,
                "off this machine the token must not cross the network in clear: give a "
                "certificate (--cert FILE --key FILE), or say that a TLS proxy stands in front "
                "(--behind-proxy https://NAME)");
    }
    os::KeepRunningOnBrokenPipe();
    SetNoticeHandler(
        [](const std::string &text) { std::fprintf(stderr, "ferrox: %s\n", text.c_str()); });
    TServer server(options, listen, token);
    std::string why;
    if (!server.Bind(why)) {
        std::fprintf(stderr, "ferrox: %s\n", why.c_str());
        return 1;
    }
    const os::TInterruptScope interrupts(OnServeInterrupt);
    std::thread http([&] { server.Listen(); });
    std::printf("ferrox: serving %zu instrument(s) on %s\n", options.addresses.size(),
                server.Url().c_str());
    std::fflush(stdout);
    // The signal handler may only set a flag: look at it a few times a second.
    while (!gServeInterrupted.load()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    server.Stop();
    http.join();
    std::fprintf(stderr, "ferrox: stopped serving\n");
    return 0;
}

}  // namespace ferrox::cli
