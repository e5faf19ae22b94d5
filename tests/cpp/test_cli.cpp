// The ferrox command run as a process against the emulator run as another.
// Loopback addresses 127.0.3.30 to 127.0.3.59.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "Plot.h"
#include "cpp_support.h"
#include "ferrox/ferrox.hpp"

namespace {

namespace fs = std::filesystem;
using ferrox::testing::ChildProcess;
using ferrox::testing::Fields;
using ferrox::testing::NumberingJson;
using ferrox::testing::PointNumbers;
using ferrox::testing::ReadFile;
using ferrox::testing::RunProgram;
using ferrox::testing::TRunResult;
using ferrox::testing::TSimProcess;

const std::string kFerrox = std::string(FERROX_BINARY_DIR) + "/bin/ferrox";

TRunResult Ferrox(const std::vector<std::string> &args) { return RunProgram(kFerrox, args); }

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/ferrox-cli-test-XXXXXX";
        if (mkdtemp(tmpl) != nullptr) path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
    std::string File(const std::string &name) const { return path + "/" + name; }
    std::string path;
};

std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

bool IsPng(const std::string &file) {
    const std::string b = ReadFile(file);
    return b.size() > 1000 && b.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0;
}

bool Contains(const std::string &s, const std::string &part) {
    return s.find(part) != std::string::npos;
}

TEST(Cli, TechniquesComeFromTheSchema) {
    TRunResult r = Ferrox({"techniques"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const auto &t : ferrox::Schema::Installed().Techniques())
        EXPECT_TRUE(Contains(r.out, t.name + " ")) << t.name << "\n" << r.out;
    EXPECT_TRUE(Contains(r.out, "numbered from 1")) << r.out;

    r = Ferrox({"techniques", "peis"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, "PEIS: potentiostatic impedance")) << r.out;
    EXPECT_TRUE(Contains(r.out, "Initial_frequency")) << r.out;
    EXPECT_TRUE(Contains(r.out, "Z_mod_Ohm")) << r.out;
    EXPECT_TRUE(Contains(r.out, " Hz ")) << r.out;

    // Every technique's parameter table keeps its meanings in one column,
    // whatever the length of a unit ("periods") or a range.
    for (const auto &t : ferrox::Schema::Installed().Techniques()) {
        r = Ferrox({"techniques", t.name});
        ASSERT_EQ(r.status, 0) << r.err;
        std::istringstream in(r.out);
        std::string line;
        size_t at = std::string::npos;
        bool inTable = false;
        int rows = 0;
        while (std::getline(in, line)) {
            if (line.rfind("  label ", 0) == 0) {
                at = line.find("meaning");
                inTable = true;
                continue;
            }
            if (!inTable) continue;
            if (line.empty()) break;
            ++rows;
            ASSERT_GT(line.size(), at) << t.name << ": " << line;
            EXPECT_TRUE(line[at - 1] == ' ' && line[at] != ' ') << t.name << ": " << line;
        }
        EXPECT_EQ(rows, static_cast<int>(t.params.size())) << t.name;
    }

    r = Ferrox({"techniques", "XYZ"});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(Contains(r.err, "no such technique; the set has OCV, CA, CP, CV")) << r.err;
}

// How channels are numbered is said once: in the overview, and in the help
// of each command that takes channels (at its channel option), never on
// every line of a listing.
TEST(Cli, HelpSaysOnceHowChannelsAreNumbered) {
    auto count = [](const std::string &text) {
        size_t n = 0;
        for (size_t at = text.find("numbered from 1"); at != std::string::npos;
             at = text.find("numbered from 1", at + 1))
            ++n;
        return n;
    };
    const struct {
        const char *sub;
        size_t times;
    } cases[] = {{"sim", 0},   {"info", 0},   {"run", 1},        {"stop", 1},
                 {"fetch", 1}, {"resume", 1}, {"techniques", 0}, {"firmware", 1}};
    for (const auto &c : cases) {
        const TRunResult r = Ferrox({c.sub, "--help"});
        EXPECT_EQ(r.status, 0) << c.sub;
        EXPECT_EQ(count(r.out), c.times) << c.sub << "\n" << r.out;
    }
    const TRunResult r = Ferrox({"--help"});
    EXPECT_EQ(count(r.out), 1u) << r.out;
    EXPECT_EQ(Ferrox({"nonsense"}).status, 2);
}

TEST(Cli, InfoAsATableAndAsJson) {
    TSimProcess sim;
    ASSERT_TRUE(sim.Start("127.0.3.30", "orca4"));
    TRunResult r = Ferrox({"info", "127.0.3.30"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, "ORCA72 (device code 12), 8 channels")) << r.out;
    EXPECT_TRUE(Contains(r.out, "ORCA4-layout")) << r.out;
    EXPECT_TRUE(Contains(r.out, "PREMIUM_P")) << r.out;

    r = Ferrox({"info", "127.0.3.30", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["device"]["code"], 12);
    ASSERT_EQ(j["channels"].size(), 8u);
    EXPECT_EQ(j["channels"][0]["channel"], 1);
    EXPECT_EQ(j["channels"][0]["firmware"], "kernel 6");
    EXPECT_EQ(j["channels"][1]["boardType"], "PREMIUM_P");
    EXPECT_EQ(j["channels"][1]["floatFormat"], "IEEE");
    EXPECT_EQ(j["channels"][7]["state"], "stopped");
    EXPECT_EQ(sim.Stop(), 0);
}

TEST(Cli, FirmwareLoadsChannelsThatRunNothing) {
    TSimProcess sim;
    ASSERT_TRUE(sim.Start("127.0.3.37", "orca3", {"--firmware", "none"}));
    // An image that is not there: the library's text, nothing loaded.
    TRunResult r = Ferrox({"firmware", "127.0.3.37", "--channels", "1", "--kernel", "missing.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(r.out + r.err, "(error -300)")) << r.out << r.err;

    r = Ferrox({"firmware", "127.0.3.37", "--channels", "1,3"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "channel 1: firmware loaded")) << r.out;
    EXPECT_TRUE(Contains(r.out, "channel 3: firmware loaded")) << r.out;

    r = Ferrox({"info", "127.0.3.37", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json j = nlohmann::json::parse(r.out);
    ASSERT_GE(j["channels"].size(), 3u);
    EXPECT_EQ(j["channels"][0]["firmware"], "kernel");
    EXPECT_EQ(j["channels"][2]["firmware"], "kernel");
    EXPECT_TRUE(j["channels"][1].contains("error")) << j["channels"][1].dump();
    EXPECT_EQ(sim.Stop(), 0);
}

TEST(Cli, NoInstrumentGivesTheLibraryTextAndWhatToDo) {
    const TRunResult r = Ferrox({"info", "127.0.3.31", "--timeout", "2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(r.err, "cannot establish connection with the instrument (error -201)"))
        << r.err;
    EXPECT_TRUE(Contains(r.err,
                         "no instrument answers at 127.0.3.31: is it on, is the address "
                         "right? `ferrox sim` starts an emulator"))
        << r.err;
}

// A bad parameter is refused before anything else: no instrument is needed
// to be told.
TEST(Cli, BadCommandLinesAreRefusedBeforeConnecting) {
    const struct {
        std::vector<std::string> args;
        const char *says;
    } cases[] = {
        {{"run", "127.0.3.32", "-c", "1", "-t", "CV", "Scan_rat=0.1"},
         "CV parameter Scan_rat: no such parameter; CV has Ei, E1, E2, Ef, Scan_rate"},
        {{"run", "127.0.3.32", "-c", "1", "-t", "CV", "N_Cycles=1.5"}, "is an int"},
        {{"run", "127.0.3.32", "-c", "1", "-t", "CV", "Scan_rate"}, "expected LABEL=VALUE"},
        {{"run", "127.0.3.32", "-c", "0", "-t", "CV"}, "numbered as on the front panel"},
        {{"run", "127.0.3.32", "-c", "1-17", "-t", "CV"}, "expected channels from 1 to 16"},
        {{"run", "127.0.3.32", "-c", "1-3,2", "-t", "CV"}, "channel 2 is named twice"},
        {{"stop", "127.0.3.32", "-c", "4,4"}, "channel 4 is named twice"},
        {{"run", "127.0.3.32", "-c", "1", "-t", "LOOP", "--plot", "x.png"},
         "LOOP records nothing to plot"},
        {{"run", "127.0.3.32", "-c", "1", "-t", "NOPE"}, "no such technique"},
        // Sequences: each LABEL=VALUE belongs to the technique before it.
        {{"run", "127.0.3.32", "-c", "1", "-t", "LOOP"},
         "LOOP: records no point and jumps back to an earlier technique, so it cannot run "
         "alone: put it after the techniques it repeats"},
        {{"run", "127.0.3.32", "-c", "1", "-t", "LOOP", "-t", "CV", "-o", "x.csv"},
         "LOOP (technique 1 of 2): records no point and jumps back to an earlier technique, so "
         "it cannot run first"},
        {{"run", "127.0.3.32", "-c", "1", "-t", "CV", "-t", "LOOP", "protocol_number=1", "-o",
          "x.csv"},
         "LOOP (technique 2 of 2) parameter protocol_number: 1 names no technique before it"},
        {{"run", "127.0.3.32", "-c", "1", "-t", "OCV", "Rest_time_T=1", "-t", "CV", "Rest_time_T=1",
          "-o", "x.csv"},
         "CV (technique 2 of 2) parameter Rest_time_T: no such parameter"},
        {{"run", "127.0.3.32", "-c", "1", "-t", "OCV", "-t", "CV"},
         "a sequence of techniques: writes one file per technique: give --out FILE.csv (it "
         "writes FILE-1-OCV.csv, FILE-2-CV.csv, ...)"},
    };
    for (const auto &c : cases) {
        const TRunResult r = Ferrox(c.args);
        EXPECT_EQ(r.status, 2) << c.args.back() << "\n" << r.err;
        EXPECT_TRUE(Contains(r.err, c.says)) << c.args.back() << "\n" << r.err;
        EXPECT_FALSE(Contains(r.err, "connect")) << r.err;
    }
}

// A file that cannot be written is refused before the instrument is
// contacted (nothing listens at the address: contacting it would fail
// otherwise), and checking a picture's file leaves nothing behind.
TEST(Cli, UnwritableFilesAreRefusedBeforeConnecting) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string missing = dir.File("missing/x");
    const struct {
        std::vector<std::string> args;
        std::string refused;
    } cases[] = {
        {{"--out", missing + ".csv"}, missing + ".csv"},
        {{"--out", missing + ".csv", "--plot", dir.File("new.png")}, missing + ".csv"},
        {{"--plot", missing + ".png"}, missing + ".png"},
        {{"--plot", dir.path}, dir.path},
        {{"--out", dir.File("new.csv"), "--plot", missing + ".png"}, missing + ".png"},
        {{"-c", "1,2", "--plot", missing + ".png"}, dir.File("missing/x-ch1.png")},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args{"run", "127.0.3.38", "-t", "CV", "--timeout", "1"};
        if (c.args[0] != "-c") args.insert(args.end(), {"-c", "1"});
        args.insert(args.end(), c.args.begin(), c.args.end());
        const TRunResult r = Ferrox(args);
        EXPECT_EQ(r.status, 1) << c.refused << "\n" << r.err;
        EXPECT_TRUE(Contains(r.err, "ferrox: cannot write " + c.refused + ": ")) << r.err;
        EXPECT_FALSE(Contains(r.err, "connect")) << r.err;
        EXPECT_FALSE(fs::exists(dir.File("new.png")));
        EXPECT_FALSE(fs::exists(dir.File("new.csv")));
    }
}

// Where gnuplot cannot write the picture it draws on its standard output;
// that never reaches ours, where the CSV goes. The picture's folder goes
// away during the run, after the command checked it.
TEST(Cli, GnuplotNeverWritesToStandardOutput) {
    TSimProcess sim;
    ASSERT_TRUE(sim.Start("127.0.3.39", "orca3"));
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string gone = dir.File("gone");
    ASSERT_TRUE(fs::create_directory(gone));
    ChildProcess run;
    ASSERT_TRUE(run.Start(kFerrox, {"run", "127.0.3.39", "-c", "3", "-t", "CV", "Scan_rate=0.01",
                                    "--plot", gone + "/cv.png", "--quiet"}));
    std::vector<std::string> lines;
    while (lines.size() < 20) {
        const std::string l = run.ReadLine(10000);
        if (l.empty()) break;
        lines.push_back(l);
    }
    ASSERT_EQ(lines.size(), 20u);
    fs::remove_all(gone);
    run.Signal(SIGINT);
    for (std::string l; !(l = run.ReadLine(20000)).empty();) lines.push_back(l);
    // Interrupted (130) takes precedence over the failed plot.
    EXPECT_EQ(run.Wait(), 130);
    EXPECT_EQ(lines[0], "time_s,Ewe_V,I_A,cycle");
    for (size_t k = 1; k < lines.size(); ++k) {
        char expect[32];
        std::snprintf(expect, sizeof expect, "%.6f,", 0.1 * double(k));
        ASSERT_EQ(lines[k].rfind(expect, 0), 0u) << k << ": " << lines[k];
    }
    EXPECT_FALSE(fs::exists(gone));
    EXPECT_EQ(sim.Stop(), 0);
}

TEST(Cli, RunStreamsCsvAndDrawsEachPlot) {
    TSimProcess sim;
    ASSERT_TRUE(sim.Start("127.0.3.33", "orca3", {"--time-scale", "200"}));
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    // To standard output: a header naming columns and units, one row per point.
    // With a plot and no file, the points still go to standard output.
    TRunResult r =
        Ferrox({"run", "127.0.3.33", "--channel", "1", "--technique", "cv", "E1=0.6", "E2=-0.2",
                "Scan_rate=0.1", "Record_every_dE=0.01", "--plot", dir.File("stdout.png")});
    EXPECT_TRUE(IsPng(dir.File("stdout.png")));
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = Lines(r.out);
    ASSERT_GT(lines.size(), 100u);
    EXPECT_EQ(lines[0], "time_s,Ewe_V,I_A,cycle");
    EXPECT_EQ(lines[1].substr(0, 14), "0.100000,0.01,");
    EXPECT_TRUE(Contains(r.err, "channel 1: CV, " + std::to_string(lines.size() - 1) + " points"))
        << r.err;

    // Every technique with a plot, to files.
    const struct {
        const char *technique;
        std::vector<std::string> params;
        const char *header;
    } runs[] = {
        {"CV", {"E1=0.6", "E2=-0.2", "Scan_rate=0.1", "N_Cycles=2"}, "time_s,Ewe_V,I_A,cycle"},
        {"CA",
         {"Voltage_step[0]=0.5", "vs_initial[0]=false", "Duration_step[0]=2"},
         "time_s,Ewe_V,I_A,cycle"},
        {"CP", {"Current_step[0]=1e-4", "Duration_step[0]=2"}, "time_s,Ewe_V,I_A,cycle"},
        {"OCV", {"Rest_time_T=2", "Record_every_dT=0.1"}, "time_s,Ewe_V"},
        {"PEIS",
         {"E_DC=0.2", "Final_frequency=1"},
         "time_s,freq_Hz,Z_mod_Ohm,Z_phase_deg,Ewe_mod_V,I_mod_A,Ewe_V,I_A"},
        {"GEIS",
         {"Amplitude=1e-5", "Final_frequency=1"},
         "time_s,freq_Hz,Z_mod_Ohm,Z_phase_deg,Ewe_mod_V,I_mod_A,Ewe_V,I_A"},
    };
    int channel = 2;
    for (const auto &run : runs) {
        const std::string csv = dir.File(std::string(run.technique) + ".csv");
        const std::string png = dir.File(std::string(run.technique) + ".png");
        std::vector<std::string> args{
            "run", "127.0.3.33", "-c", std::to_string(channel++), "-t", run.technique, "--out",
            csv,   "--plot",     png};
        args.insert(args.end(), run.params.begin(), run.params.end());
        r = Ferrox(args);
        ASSERT_EQ(r.status, 0) << run.technique << "\n" << r.err;
        EXPECT_EQ(r.out, "");
        lines = Lines(ReadFile(csv));
        ASSERT_GT(lines.size(), 5u) << run.technique;
        EXPECT_EQ(lines[0], run.header);
        EXPECT_TRUE(IsPng(png)) << png;
        EXPECT_TRUE(Contains(r.err, "written to " + csv)) << r.err;
    }
    // Flat data (the emulator's OCV holds its potential; one frequency has
    // one of everything) draws without gnuplot's warnings of empty ranges.
    const std::vector<std::vector<std::string>> flat{
        {"-t", "OCV", "Rest_time_T=1"},
        {"-t", "PEIS", "Initial_frequency=100", "Final_frequency=100"}};
    for (const auto &f : flat) {
        std::vector<std::string> args{
            "run",   "127.0.3.33",         "-c",     std::to_string(channel++),
            "--out", dir.File("flat.csv"), "--plot", dir.File("flat.png")};
        args.insert(args.end(), f.begin(), f.end());
        r = Ferrox(args);
        ASSERT_EQ(r.status, 0) << f[1] << "\n" << r.err;
        EXPECT_TRUE(IsPng(dir.File("flat.png"))) << f[1];
        EXPECT_FALSE(Contains(r.err, "arning")) << f[1] << "\n" << r.err;
    }
    EXPECT_EQ(sim.Stop(), 0);
}

TEST(Cli, SeveralChannelsOneFileEachOrAChannelColumn) {
    TSimProcess sim;
    ASSERT_TRUE(sim.Start("127.0.3.34", "orca3", {"--time-scale", "200"}));
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    TRunResult r = Ferrox({"run", "127.0.3.34", "-c", "2,4-5", "-t", "OCV", "Rest_time_T=1",
                           "Record_every_dT=0.1", "--out", dir.File("ocv.csv"), "--plot",
                           dir.File("ocv.png")});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *ch : {"2", "4", "5"}) {
        const std::vector<std::string> lines =
            Lines(ReadFile(dir.File(std::string("ocv-ch") + ch + ".csv")));
        ASSERT_GE(lines.size(), 11u) << ch;
        EXPECT_EQ(lines[0], "time_s,Ewe_V");
        EXPECT_TRUE(IsPng(dir.File(std::string("ocv-ch") + ch + ".png"))) << ch;
    }
    EXPECT_FALSE(fs::exists(dir.File("ocv.csv")));

    r = Ferrox(
        {"run", "127.0.3.34", "-c", "1,3", "-t", "OCV", "Rest_time_T=1", "Record_every_dT=0.1"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_GT(lines.size(), 20u);
    EXPECT_EQ(lines[0], "channel,time_s,Ewe_V");
    int ones = 0, threes = 0;
    for (size_t k = 1; k < lines.size(); ++k) {
        ones += lines[k].rfind("1,", 0) == 0;
        threes += lines[k].rfind("3,", 0) == 0;
    }
    EXPECT_EQ(ones + threes, int(lines.size()) - 1);
    EXPECT_EQ(ones, threes);
    EXPECT_EQ(sim.Stop(), 0);
}

// The progress line on a terminal (script(1) gives the command one): the
// experiment's own time, not the wall clock, against the total the
// parameters fix; the potential and current of the latest point, none for
// a technique that records no current; and no progress line at all when the
// rows themselves go to the terminal.
TEST(Cli, TheProgressLineShowsTheExperimentsTime) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    TSimProcess sim;
    ASSERT_TRUE(sim.Start("127.0.3.46", "orca3", {"--time-scale", "20"}));
    auto onTerminal = [&](const std::string &args) {
        const TRunResult r =
            RunProgram("/usr/bin/script", {"-qec", kFerrox + " " + args, "/dev/null"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        std::string last;  // the last state of the progress line
        std::istringstream in(r.out);
        for (std::string piece; std::getline(in, piece, '\r');)
            if (piece.rfind("ch", 0) == 0) last = piece;
        return std::make_pair(r.out, last);
    };
    // 20 s of experiment pass in 1 s at this time scale.
    auto [out, last] =
        onTerminal("run 127.0.3.46 -c 1 -t CA Duration_step[0]=20 -o " + dir.File("ca.csv"));
    EXPECT_TRUE(Contains(last, "ch1 CA 20.0 of 20.0 s, 200 pts, Ewe ")) << out;
    EXPECT_TRUE(Contains(last, " A done")) << last;
    EXPECT_FALSE(Contains(last, "I 0 A")) << last;
    std::tie(out, last) =
        onTerminal("run 127.0.3.46 -c 2 -t OCV Rest_time_T=2 -o " + dir.File("ocv.csv"));
    EXPECT_TRUE(Contains(last, "ch2 OCV 2.0 of 2.0 s, 5 pts, Ewe ")) << out;
    EXPECT_FALSE(Contains(last, " I ")) << last;
    std::tie(out, last) = onTerminal("run 127.0.3.46 -c 3 -t OCV Rest_time_T=1");
    EXPECT_EQ(last, "") << out;
    EXPECT_TRUE(Contains(out, "time_s,Ewe_V\r\n0.000000,")) << out;
    EXPECT_EQ(sim.Stop(), 0);
}

// Ctrl-C: the channel is stopped, every point received is in the file, the
// status says the run was interrupted.
TEST(Cli, InterruptStopsTheChannelAndKeepsThePoints) {
    TSimProcess sim;
    ASSERT_TRUE(sim.Start("127.0.3.35", "orca3"));
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string csv = dir.File("cv.csv");
    ChildProcess run;
    ASSERT_TRUE(run.Start(
        kFerrox,
        {"run", "127.0.3.35", "-c", "7", "-t", "CV", "Scan_rate=0.01", "--out", csv, "--quiet"},
        true));
    // Wait for points to arrive (slow CV: it would take minutes to end).
    for (int k = 0; k < 200; ++k) {
        if (Lines(ReadFile(csv)).size() > 20) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GT(Lines(ReadFile(csv)).size(), 20u);
    run.Signal(SIGINT);
    std::string messages;
    for (std::string l; !(l = run.ReadLine(10000)).empty();) messages += l + "\n";
    EXPECT_EQ(run.Wait(), 130) << messages;
    EXPECT_TRUE(Contains(messages, "interrupted: the channels were stopped")) << messages;
    const std::vector<std::string> lines = Lines(ReadFile(csv));
    EXPECT_TRUE(Contains(messages, "CV, " + std::to_string(lines.size() - 1) + " points"))
        << messages;
    EXPECT_LT(lines.size(), 2000u);  // the whole CV would be 2000 points
    // Rows follow each other: nothing lost or repeated.
    for (size_t k = 1; k < lines.size(); ++k) {
        char expect[32];
        std::snprintf(expect, sizeof expect, "%.6f,", 0.1 * double(k));
        ASSERT_EQ(lines[k].rfind(expect, 0), 0u) << k << ": " << lines[k];
    }
    const TRunResult info = Ferrox({"info", "127.0.3.35", "--json"});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(nlohmann::json::parse(info.out)["channels"][6]["state"], "stopped");
    EXPECT_EQ(sim.Stop(), 0);
}

// An emulator configuration that numbers each point since the start of its
// experiment (a last int column "point"), so that a test can tell whose run a
// row belongs to and whether one is missing.
std::string NumberingConfig(const TempDir &dir, double timeScale) {
    const std::string file = dir.File("sim.json");
    std::ofstream(file) << NumberingJson(timeScale);
    return file;
}

// The "point" numbers of a CSV file's rows.
std::vector<long> FilePoints(const std::string &file) { return PointNumbers(ReadFile(file), file); }

// Numbers that run on without a gap from `first`.
::testing::AssertionResult Consecutive(const std::vector<long> &n, long first) {
    for (size_t k = 0; k < n.size(); ++k)
        if (n[k] != first + long(k))
            return ::testing::AssertionFailure()
                   << "point " << k << " is " << n[k] << ", expected " << first + long(k);
    return ::testing::AssertionSuccess();
}

// Starts `ferrox run` in the background and waits until its file has rows.
bool StartRun(ChildProcess &run, const std::vector<std::string> &args, const std::string &csv) {
    std::vector<std::string> all{"run"};
    all.insert(all.end(), args.begin(), args.end());
    all.insert(all.end(), {"--out", csv, "--quiet"});
    if (!run.Start(kFerrox, all, true)) return false;
    for (int k = 0; k < 200; ++k) {
        if (Lines(ReadFile(csv)).size() > 20) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// A second run on a running channel is refused before anything is sent;
// the first run goes on and its file has every point of the CV, once.
TEST(Cli, ARunOnARunningChannelIsRefusedAndTheFirstStaysWhole) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    TSimProcess sim;
    ASSERT_TRUE(sim.Start("127.0.3.40", "orca3", {"--config", NumberingConfig(dir, 10)}));
    const std::string same1 = dir.File("same1.csv"), same2 = dir.File("same2.csv");
    ChildProcess first;
    ASSERT_TRUE(StartRun(first,
                         {"127.0.3.40", "-c", "5", "-t", "CV", "Ei=0", "E1=0.6", "E2=-0.2", "Ef=0",
                          "Scan_rate=0.1", "N_Cycles=2", "Record_every_dE=0.002"},
                         same1));
    const TRunResult second = Ferrox({"run", "127.0.3.40", "-c", "5", "-t", "CA",
                                      "Voltage_step[0]=0.3", "Duration_step[0]=2", "-o", same2});
    EXPECT_EQ(second.status, 1) << second.err;
    for (const char *part : {"channel 5: is running CV, run ", "of the cli layer, process ",
                             "(error -13)", "`ferrox stop 127.0.3.40 -c 5`", "--force"})
        EXPECT_TRUE(Contains(second.err, part)) << part << "\n" << second.err;
    EXPECT_FALSE(fs::exists(same2));
    // Nor does a refused run empty a file it names: here the first run's.
    const size_t before = ReadFile(same1).size();
    EXPECT_EQ(Ferrox({"run", "127.0.3.40", "-c", "5", "-t", "OCV", "-o", same1}).status, 1);
    EXPECT_GE(ReadFile(same1).size(), before);

    std::string messages;
    for (std::string l; !(l = first.ReadLine(30000)).empty();) messages += l + "\n";
    ASSERT_EQ(first.Wait(), 0) << messages;
    const std::vector<long> n = FilePoints(same1);
    EXPECT_TRUE(Consecutive(n, 0));
    EXPECT_NEAR(double(n.size()), 3.2 / 0.002, 3);
    EXPECT_TRUE(Contains(messages, "CV, " + std::to_string(n.size()) + " points")) << messages;
    EXPECT_EQ(Lines(ReadFile(same1))[0], "time_s,Ewe_V,I_A,cycle,point");
    EXPECT_EQ(sim.Stop(), 0);
}

// A run killed with SIGKILL leaves its channel running: the next run is
// refused naming it; --force stops it, drains what it holds into the file
// named, says how many points of which technique, and the new run's file has
// only its own rows.
TEST(Cli, AKilledRunIsRefusedThenTakenOverAndDrained) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    TSimProcess sim;
    ASSERT_TRUE(sim.Start("127.0.3.41", "orca3", {"--config", NumberingConfig(dir, 10)}));
    const std::string killed = dir.File("killed.csv"), after = dir.File("after.csv"),
                      old = dir.File("old.csv");
    ChildProcess run;
    ASSERT_TRUE(StartRun(run, {"127.0.3.41", "-c", "2", "-t", "CV", "Scan_rate=0.01"}, killed));
    run.Signal(SIGKILL);
    EXPECT_EQ(run.Wait(), -1);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // points pile up in the channel

    const std::vector<std::string> ocv{
        "run", "127.0.3.41", "-c", "2", "-t", "OCV", "Rest_time_T=10", "Record_every_dT=0.1",
        "-o",  after};
    TRunResult r = Ferrox(ocv);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(Contains(r.err, "channel 2: is running CV, run ")) << r.err;
    EXPECT_TRUE(Contains(r.err, "of the cli layer")) << r.err;
    EXPECT_FALSE(fs::exists(after));

    std::vector<std::string> forced = ocv;
    forced.insert(forced.end(), {"--force", "--drain-to", old});
    r = Ferrox(forced);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<long> drained = FilePoints(old);
    EXPECT_EQ(Lines(ReadFile(old))[0], "time_s,Ewe_V,I_A,cycle,point");
    ASSERT_FALSE(drained.empty());
    EXPECT_TRUE(Contains(r.err, "channel 2: took over run ")) << r.err;
    EXPECT_TRUE(
        Contains(r.err, "drained " + std::to_string(drained.size()) + " points of CV into " + old))
        << r.err;
    // The drained points continue the killed run's (those it had read and
    // not written died with it) without a gap.
    const std::vector<long> before = FilePoints(killed);
    ASSERT_FALSE(before.empty());
    EXPECT_GT(drained[0], before.back());
    EXPECT_TRUE(Consecutive(drained, drained[0]));
    // The new run: OCV rows only, numbered from its own start.
    EXPECT_EQ(Lines(ReadFile(after))[0], "time_s,Ewe_V,point");
    const std::vector<long> own = FilePoints(after);
    EXPECT_NEAR(double(own.size()), 100, 2);
    EXPECT_TRUE(Consecutive(own, 0));

    // Nothing is left behind: a further run needs no --force.
    r = Ferrox(ocv);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sim.Stop(), 0);
}

// resume takes back a run of a killed `ferrox run`: refused while its
// process lives or for another run's id, then it follows the run to its end
// with every point the channel still held or recorded, and leaves the
// channel free.
TEST(Cli, ResumeTakesBackTheRunOfAKilledCommand) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    TSimProcess sim;
    ASSERT_TRUE(sim.Start("127.0.3.45", "orca3", {"--config", NumberingConfig(dir, 10)}));
    const std::string killed = dir.File("killed.csv"), resumed = dir.File("resumed.csv");
    ChildProcess run;
    ASSERT_TRUE(StartRun(run,
                         {"127.0.3.45", "-c", "3", "-t", "CV", "Ei=0", "E1=0.3", "E2=-0.1", "Ef=0",
                          "Scan_rate=0.05", "N_Cycles=1", "Record_every_dE=0.002"},
                         killed));
    const std::vector<std::string> resume{"resume", "127.0.3.45", "-c", "3", "-o", resumed};
    TRunResult r = Ferrox(resume);  // its process still runs
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(Contains(r.err, "--run ID names your run, --force takes any")) << r.err;
    run.Signal(SIGKILL);
    EXPECT_EQ(run.Wait(), -1);

    std::string runId;
    {
        ferrox::Instrument box("127.0.3.45");
        const std::optional<ferrox::RunMark> m = box.Owner(3);
        ASSERT_TRUE(m.has_value());
        runId = m->run;
    }
    // Whose run it is shows in info, as a line and in the JSON.
    r = Ferrox({"info", "127.0.3.45"});
    EXPECT_TRUE(Contains(r.out, "channel 3 runs run " + runId + " of the cli layer")) << r.out;
    r = Ferrox({"info", "127.0.3.45", "--json"});
    const nlohmann::json info = nlohmann::json::parse(r.out);
    EXPECT_EQ(info["channels"][2]["run"]["id"], runId) << r.out;
    EXPECT_FALSE(info["channels"][3].contains("run")) << r.out;

    std::vector<std::string> other = resume;
    other.insert(other.end(), {"--run", "0000000000000000"});
    r = Ferrox(other);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_FALSE(fs::exists(resumed));

    r = Ferrox(resume);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Contains(r.err, "following run " + runId)) << r.err;
    EXPECT_EQ(Lines(ReadFile(resumed))[0], "time_s,Ewe_V,I_A,cycle,point");
    const std::vector<long> before = FilePoints(killed), after = FilePoints(resumed);
    ASSERT_FALSE(before.empty());
    ASSERT_FALSE(after.empty());
    EXPECT_GT(after[0], before.back());  // read by the killed run: died with it
    EXPECT_TRUE(Consecutive(after, after[0]));
    // To the run's end: 0.8 V swept at 50 mV/s is 16 s of experiment.
    EXPECT_GT(std::stod(Fields(Lines(ReadFile(resumed)).back())[0]), 15.5);
    {
        ferrox::Instrument box("127.0.3.45");
        EXPECT_FALSE(box.Busy(3));
        const std::optional<ferrox::RunMark> m = box.Owner(3);
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(m->run, runId);  // the same run, now this layer's again
        EXPECT_EQ(m->layer, "cli");
    }
    const size_t written = ReadFile(resumed).size();
    r = Ferrox(resume);  // its own run, ended and read: nothing more comes
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Contains(r.err, "no point came; nothing written")) << r.err;
    EXPECT_EQ(ReadFile(resumed).size(), written);
    r = Ferrox({"resume", "127.0.3.45", "-c", "4", "-o", resumed});  // never ran anything
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(Contains(r.err, "holds no run to take back (no run of ours marked it)")) << r.err;
    EXPECT_EQ(sim.Stop(), 0);
}

// stop leaves the points in the channel; fetch reads them with the header
// of the technique that produced them, refusing a running channel.
TEST(Cli, StopThenFetchWhatAKilledRunLeft) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    TSimProcess sim;
    ASSERT_TRUE(sim.Start("127.0.3.42", "orca3", {"--config", NumberingConfig(dir, 10)}));
    const std::string killed = dir.File("killed.csv"), fetched = dir.File("fetched.csv");
    ChildProcess run;
    ASSERT_TRUE(run.Start(kFerrox,
                          {"run", "127.0.3.42", "-c", "3", "-t", "CA", "Duration_step[0]=1000",
                           "Record_every_dT=0.1", "--out", killed, "--quiet"},
                          true));
    for (int k = 0; k < 200 && Lines(ReadFile(killed)).size() <= 20; ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    run.Signal(SIGKILL);
    EXPECT_EQ(run.Wait(), -1);

    TRunResult r = Ferrox({"fetch", "127.0.3.42", "-c", "3", "--out", fetched});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(Contains(r.err, "channel 3: is running CA")) << r.err;
    EXPECT_TRUE(Contains(r.err, "--stop")) << r.err;

    r = Ferrox({"stop", "127.0.3.42", "-c", "3"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, "channel 3: stopped (run ")) << r.out;
    EXPECT_TRUE(Contains(r.out, "`ferrox fetch 127.0.3.42 -c 3 --out FILE`")) << r.out;
    TRunResult info = Ferrox({"info", "127.0.3.42", "--json"});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(nlohmann::json::parse(info.out)["channels"][2]["state"], "stopped");
    // A stopped channel still holding points is refused as well.
    r = Ferrox({"run", "127.0.3.42", "-c", "3", "-t", "OCV", "Rest_time_T=0.5"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(Contains(r.err, "channel 3: still holds points of CA")) << r.err;

    r = Ferrox({"fetch", "127.0.3.42", "-c", "3", "--out", fetched});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Lines(ReadFile(fetched))[0], "time_s,Ewe_V,I_A,cycle,point");
    const std::vector<long> n = FilePoints(fetched);
    ASSERT_FALSE(n.empty());
    EXPECT_GT(n[0], FilePoints(killed).back());
    EXPECT_TRUE(Consecutive(n, n[0]));
    EXPECT_TRUE(Contains(r.err, std::to_string(n.size()) + " points of CA")) << r.err;
    r = Ferrox({"fetch", "127.0.3.42", "-c", "3", "--out", dir.File("again.csv")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Contains(r.err, "holds no point")) << r.err;
    r = Ferrox({"run", "127.0.3.42", "-c", "3", "-t", "OCV", "Rest_time_T=0.5"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sim.Stop(), 0);
}

// A sequence OCV, CV, CA writes one file per technique, each with that
// technique's columns; the emulator's point numbers, read file after file,
// run without a gap: no point is lost or written to another technique's file.
// A LOOP repeats what it jumps back to, and writes nothing of its own.
TEST(CliSequence, OneFilePerTechniqueEveryPointInItsOwn) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    TSimProcess sim;
    ASSERT_TRUE(sim.Start("127.0.3.43", "orca3", {"--config", NumberingConfig(dir, 50)}));
    TRunResult r = Ferrox({"run",
                           "127.0.3.43",
                           "-c",
                           "1",
                           "-t",
                           "OCV",
                           "Rest_time_T=1",
                           "Record_every_dT=0.1",
                           "-t",
                           "cv",
                           "E1=0.3",
                           "E2=-0.1",
                           "Scan_rate=0.1",
                           "Record_every_dE=0.005",
                           "-t",
                           "CA",
                           "Duration_step[0]=1",
                           "Record_every_dT=0.05",
                           "-o",
                           dir.File("seq.csv"),
                           "--plot",
                           dir.File("seq.png")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(dir.File("seq.csv")));
    const struct {
        const char *file, *header, *summary;
    } parts[] = {{"seq-1-OCV", "time_s,Ewe_V,point", "technique 1 of 3, OCV, "},
                 {"seq-2-CV", "time_s,Ewe_V,I_A,cycle,point", "technique 2 of 3, CV, "},
                 {"seq-3-CA", "time_s,Ewe_V,I_A,cycle,point", "technique 3 of 3, CA, "}};
    std::vector<long> all;
    for (const auto &p : parts) {
        const std::string csv = dir.File(std::string(p.file) + ".csv");
        EXPECT_EQ(Lines(ReadFile(csv)).at(0), p.header) << csv;
        const std::vector<long> n = FilePoints(csv);
        EXPECT_GE(n.size(), 10u) << csv;
        all.insert(all.end(), n.begin(), n.end());
        EXPECT_TRUE(Contains(
            r.err, "channel 1: " + std::string(p.summary) + std::to_string(n.size()) + " points"))
            << r.err;
        EXPECT_TRUE(Contains(r.err, "written to " + csv)) << r.err;
        EXPECT_TRUE(IsPng(dir.File(std::string(p.file) + ".png"))) << p.file;
    }
    EXPECT_TRUE(Consecutive(all, 0));

    // OCV, LOOP back to it twice, CA on two channels; the same OCV alone on a
    // third writes today's single file.
    const std::vector<std::string> ocv{"Rest_time_T=0.5", "Record_every_dT=0.1",
                                       "Record_every_dE=0"};
    std::vector<std::string> args{"run", "127.0.3.43", "-c", "4", "-t", "OCV"};
    args.insert(args.end(), ocv.begin(), ocv.end());
    args.insert(args.end(), {"-o", dir.File("once.csv")});
    r = Ferrox(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Lines(ReadFile(dir.File("once.csv"))).at(0), "time_s,Ewe_V,point");
    const size_t once = FilePoints(dir.File("once.csv")).size();
    ASSERT_GT(once, 2u);
    args = {"run", "127.0.3.43", "-c", "2-3", "-t", "OCV"};
    args.insert(args.end(), ocv.begin(), ocv.end());
    args.insert(args.end(), {"-t", "LOOP", "loop_N_times=2", "protocol_number=0", "-t", "CA",
                             "Duration_step[0]=0.5", "-o", dir.File("loop.csv")});
    r = Ferrox(args);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *ch : {"2", "3"}) {
        const std::string base = dir.File(std::string("loop-ch") + ch);
        const std::vector<long> o = FilePoints(base + "-1-OCV.csv");
        const std::vector<long> a = FilePoints(base + "-3-CA.csv");
        EXPECT_EQ(o.size(), 3 * once) << ch;
        EXPECT_GT(a.size(), 2u) << ch;
        EXPECT_FALSE(fs::exists(base + "-2-LOOP.csv")) << ch;
        std::vector<long> both = o;
        both.insert(both.end(), a.begin(), a.end());
        EXPECT_TRUE(Consecutive(both, 0)) << ch;
    }

    // LOOP alone is refused before anything is sent: no file, the channel
    // stays free, unloaded and unmarked.
    r = Ferrox({"run", "127.0.3.43", "-c", "5", "-t", "LOOP", "-o", dir.File("alone.csv")});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_TRUE(Contains(r.err, "cannot run alone")) << r.err;
    EXPECT_FALSE(fs::exists(dir.File("alone.csv")));
    {
        ferrox::Instrument box("127.0.3.43");
        EXPECT_FALSE(box.Busy(5));
        EXPECT_EQ(box.Channel(5).infos.NbOfTechniques, 0);
        EXPECT_FALSE(box.Owner(5).has_value());
    }
    EXPECT_EQ(sim.Stop(), 0);
}

// The legend of a voltammogram names each cycle by the value of the CSV's
// cycle column (cycle 0 first), as gnuplot draws it: the run's own script,
// drawn as SVG so that its text can be read.
TEST(CliPlot, TheLegendNumbersCyclesAsTheCsvDoes) {
    if (system("gnuplot --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no gnuplot";
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    TSimProcess sim;
    ASSERT_TRUE(sim.Start("127.0.3.44", "orca3", {"--time-scale", "200"}));
    const std::string csv = dir.File("cv.csv");
    const TRunResult r = Ferrox({"run", "127.0.3.44", "-c", "1", "-t", "CV", "E1=0.3", "E2=-0.1",
                                 "Scan_rate=0.1", "N_Cycles=2", "Record_every_dE=0.01", "-o", csv});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sim.Stop(), 0);
    std::set<int> cycles;
    const std::vector<std::string> lines = Lines(ReadFile(csv));
    ASSERT_EQ(lines.at(0), "time_s,Ewe_V,I_A,cycle");
    for (size_t k = 1; k < lines.size(); ++k) cycles.insert(std::stoi(Fields(lines[k]).at(3)));
    ASSERT_EQ(cycles, (std::set<int>{0, 1}));

    const ferrox::TechniqueInfo &cv = ferrox::Schema::Installed().Technique("CV");
    const ferrox::cli::TPlotRequest req{
        cv, cv.columns, csv, dir.File("cv.png"), 1, *cycles.rbegin(), {1, 1, 1e-3, 1}, ""};
    std::string script = ferrox::cli::PlotScript(req);
    // The same script, drawn by gnuplot as SVG in place of PNG.
    const size_t end = script.find('\n', script.find("set output"));
    ASSERT_EQ(script.rfind("set terminal pngcairo", 0), 0u) << script;
    script = "set terminal svg size 900,650\nset output '" + dir.File("cv.svg") + "'" +
             script.substr(end);
    std::ofstream(dir.File("cv.gp")) << script;
    ASSERT_EQ(system(("gnuplot " + dir.File("cv.gp")).c_str()), 0) << script;
    const std::string svg = ReadFile(dir.File("cv.svg"));
    std::set<int> legend;
    for (size_t at = 0; (at = svg.find(">cycle ", at)) != std::string::npos; ++at)
        legend.insert(std::atoi(svg.c_str() + at + 7));
    EXPECT_EQ(legend, cycles) << svg.substr(0, 2000);
}

TEST(Cli, SimStartsTheEmulator) {
    ChildProcess sim;
    ASSERT_TRUE(sim.Start(
        kFerrox, {"sim", "--address", "127.0.3.36", "--preset", "gale2", "--time-scale", "1000"}));
    ASSERT_EQ(sim.ReadLine(10000), "ready");
    const TRunResult r = Ferrox({"info", "127.0.3.36", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(nlohmann::json::parse(r.out)["device"]["code"], KOVA_DEV_GALE2);
    // The time scale reached the emulator: a 1000 s rest runs 1000 times faster.
    const TRunResult ocv = Ferrox({"run", "127.0.3.36", "-c", "1", "-t", "OCV", "Rest_time_T=1000",
                                   "Record_every_dT=10", "Record_every_dE=0"});
    EXPECT_EQ(ocv.status, 0) << ocv.err;
    EXPECT_GE(Lines(ocv.out).size(), 100u);
    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.Wait(), 0);
    // Bad arguments are the emulator's to refuse.
    EXPECT_EQ(Ferrox({"sim", "--address", "10.0.0.1"}).status, 2);
}

}  // namespace
