// The C++ layer (libferroxpp) as a host uses it: linked against the shared C
// library, talking to the emulator running as its own process. Loopback
// addresses 127.0.3.10 to 127.0.3.29.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "cpp_support.h"
#include "ferrox/ferrox.hpp"

namespace {

using namespace ferrox;
using ferrox::testing::ReadFile;
using ferrox::testing::TSimProcess;

uint32_t Bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

const TEccParam *Find(const std::vector<TEccParam> &v, const std::string &label, int index = 0) {
    for (const TEccParam &p : v)
        if (label == p.ParamStr && p.ParamIndex == index) return &p;
    return nullptr;
}

TEST(CppSchema, IsReadBesideTheLibraryAndChoosesTheFileByFamily) {
    const std::string path = Schema::InstalledPath();
    EXPECT_EQ(path, std::string(FERROX_BINARY_DIR) + "/lib/ferrox-techniques.json");
    const Schema &s = Schema::Installed();
    const TechniqueInfo &cv = s.Technique("cv");  // letter case ignored
    EXPECT_EQ(cv.name, "CV");
    EXPECT_EQ(cv.id, KOVA_TECHID_CV);
    EXPECT_EQ(s.FileFor(cv, KOVA_DEV_ORCA3), "cv.ecc");
    EXPECT_EQ(s.FileFor(cv, KOVA_DEV_ORCA72), "cv4.ecc");
    EXPECT_EQ(s.FileFor(cv, KOVA_DEV_CELLA196), "cv4.ecc");
    EXPECT_EQ(s.ById(KOVA_TECHID_PEIS)->name, "PEIS");
    EXPECT_EQ(cv.columns.front().type, ColumnType::Time);
    EXPECT_EQ(cv.columns[1].Header(), "Ewe_V");
    try {
        s.Technique("CVX");
        ADD_FAILURE() << "no error";
    } catch (const ParameterError &e) {
        EXPECT_NE(std::string(e.what()).find("OCV, CA, CP, CV, PEIS, GEIS, LOOP"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_THROW(Schema::Load("/nonexistent/schema.json"), Error);
}

TEST(CppParams, EveryElementIsSentWithTheSchemaDefaultUnlessGiven) {
    const TechniqueInfo &ca = Schema::Installed().Technique("CA");
    const std::vector<TEccParam> r = BuildParams(ca, {{"Voltage_step", 0.4, 2},
                                                      {"Step_number", 3},
                                                      {"vs_initial", std::string("false"), 2},
                                                      {"Record_every_dT", std::string("0.05")},
                                                      {"Step_number", 2}});
    EXPECT_EQ(r.size(), 67u);  // every record of the table
    ASSERT_NE(Find(r, "Voltage_step", 2), nullptr);
    EXPECT_EQ(Find(r, "Voltage_step", 2)->ParamType, PARAM_SINGLE);
    EXPECT_EQ(Find(r, "Voltage_step", 2)->ParamVal, Bits(0.4f));
    EXPECT_EQ(Find(r, "Voltage_step", 1)->ParamVal, Bits(0.0f));
    EXPECT_EQ(Find(r, "Duration_step", 19)->ParamVal, Bits(10.0f));  // the schema's default
    EXPECT_EQ(Find(r, "vs_initial", 2)->ParamVal, 0u);
    EXPECT_EQ(Find(r, "vs_initial", 3)->ParamVal, 1u);
    EXPECT_EQ(Find(r, "vs_initial", 3)->ParamType, PARAM_BOOLEAN);
    EXPECT_EQ(Find(r, "Record_every_dT")->ParamVal, Bits(0.05f));
    EXPECT_EQ(Find(r, "Step_number")->ParamVal, 2u);  // the later value wins
    EXPECT_EQ(Find(r, "Step_number")->ParamType, PARAM_INT32);
}

TEST(CppParams, WrongValuesAreRefusedNamingWhatIsValid) {
    const TechniqueInfo &cv = Schema::Installed().Technique("CV");
    const struct {
        Param p;
        const char *says;
    } cases[] = {
        {{"Scan_rat", 0.1}, "no such parameter; CV has Ei, E1, E2, Ef, Scan_rate, N_Cycles"},
        {{"scan_rate", 0.1}, "letter case counts: Scan_rate"},
        {{"N_Cycles", 1.5}, "is an int (a whole number), not 1.5"},
        {{"N_Cycles", std::string("two")}, "is an int (a whole number), not \"two\""},
        {{"Average_over_dE", 0.5}, "is a bool (true, false, 1 or 0), not a number"},
        {{"Average_over_dE", 2}, "is a bool"},
        {{"Scan_rate", true}, "is a single (a number), not a bool"},
        {{"Scan_rate", std::string("0.1V")}, "not \"0.1V\""},
        {{"Scan_rate", 0.0}, "0 V/s is outside 1e-06 .. 1000 V/s"},
        {{"N_Cycles", 0}, "0 is outside 1 .. inf"},
        {{"I_Range", 15}, "15 is outside 0 .. 14"},
        {{"E1", 0.5, 1}, "has one element: no index 1"},
        {{"Scan_rate", 1e300}, "1e+300 does not fit in a single"},
    };
    for (const auto &c : cases) {
        try {
            BuildParams(cv, {c.p});
            ADD_FAILURE() << c.p.label << ": no error";
        } catch (const ParameterError &e) {
            EXPECT_EQ(e.code(), ERR_GEN_INVALIDPARAMETERS);
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos)
                << c.p.label << ": " << e.what();
        }
    }
    try {
        BuildParams(Schema::Installed().Technique("CA"), {{"Voltage_step", 1.0, 20}});
        ADD_FAILURE() << "no error";
    } catch (const ParameterError &e) {
        EXPECT_NE(std::string(e.what()).find("has the elements 0 to 19: no index 20"),
                  std::string::npos)
            << e.what();
    }
}

TEST(CppParams, AssignmentsFromACommandLine) {
    const Param a = ParseAssignment("Scan_rate=0.1");
    EXPECT_EQ(a.label, "Scan_rate");
    EXPECT_EQ(std::get<std::string>(a.value), "0.1");
    EXPECT_EQ(a.index, 0);
    const Param b = ParseAssignment("Voltage_step[12]=-0.5");
    EXPECT_EQ(b.label, "Voltage_step");
    EXPECT_EQ(b.index, 12);
    EXPECT_EQ(std::get<std::string>(b.value), "-0.5");
    for (const char *bad : {"Scan_rate", "=1", "X[a]=1", "X[-1]=1", "X[]=1", "[1]=2"})
        EXPECT_THROW(ParseAssignment(bad), ParameterError) << bad;
}

// Nothing answers, or the text is no address at all: the library answers
// -201 to both; the advice tells them apart.
TEST(CppInstrument, NoInstrumentSaysWhatToDo) {
    const struct {
        const char *address, *advice;
    } cases[] = {
        {"127.0.3.10",
         "no instrument answers at 127.0.3.10: is it on, is the address right? `ferrox sim` "
         "starts an emulator"},
        {"nonsense", "nonsense is no instrument address: give a dotted IPv4 address"},
        {"1.2.3", "1.2.3 is no instrument address"},
        {"300.0.0.1", "300.0.0.1 is no instrument address"},
        {"USBx", "USBx is no instrument address"},
        {"VIRTUAL", "VIRTUAL is no instrument address"},
    };
    for (const auto &c : cases) {
        try {
            Instrument box(c.address, 1);
            ADD_FAILURE() << "connected to " << c.address;
        } catch (const Error &e) {
            EXPECT_EQ(e.code(), ERR_COMM_CONNECTIONFAILED) << c.address;
            EXPECT_EQ(e.libraryText(), ErrorText(ERR_COMM_CONNECTIONFAILED));
            EXPECT_EQ(e.advice().rfind(c.advice, 0), 0u) << e.what();
        }
    }
}

TEST(CppInstrument, ChannelsFromOneAndTheirBoards) {
    TSimProcess sim;
    ASSERT_TRUE(sim.Start("127.0.3.11", "orca4"));
    Instrument box("127.0.3.11");
    EXPECT_EQ(box.Device().DeviceCode, KOVA_DEV_ORCA72);
    EXPECT_EQ(box.PluggedChannels(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
    const ChannelInfo c1 = box.Channel(1), c2 = box.Channel(2), c9 = box.Channel(9);
    EXPECT_TRUE(c1.plugged);
    EXPECT_EQ(c1.infos.Channel, 0);  // the C interface's own numbering
    EXPECT_EQ(c1.infos.FirmwareCode, KOVA_FIRM_KERNEL6);
    EXPECT_EQ(c1.boardType, BOARD_TYPE_CHANNEL_PREMIUM);
    EXPECT_EQ(c2.boardType, BOARD_TYPE_CHANNEL_PREMIUM_P);
    EXPECT_EQ(c2.floatFormat, uint32_t(KOVA_FLOAT_TYPE_IEEE));
    EXPECT_FALSE(c9.plugged);
    EXPECT_THROW(box.Channel(0), ParameterError);
    EXPECT_THROW(box.Channel(17), ParameterError);
    try {
        box.Load(9, "CV");
        ADD_FAILURE() << "loaded";
    } catch (const Error &e) {
        EXPECT_EQ(e.code(), ERR_GEN_CHANNELNOTPLUGGED) << e.what();
        EXPECT_NE(e.advice().find("ferrox info 127.0.3.11"), std::string::npos) << e.what();
    }
    // A move hands the connection over; the moved-from object owns nothing.
    Instrument other = std::move(box);
    EXPECT_EQ(other.Address(), "127.0.3.11");
    EXPECT_EQ(box.Id(), -1);
    EXPECT_EQ(other.PluggedChannels().size(), 8u);
    EXPECT_EQ(sim.Stop(), 0);
}

// CV on a TI C30 channel and an IEEE channel at once: the same cell gives the
// same points once each is decoded for its board.
TEST(CppRun, SeveralChannelsOfBothFloatFormatsAtOnce) {
    TSimProcess sim;
    ASSERT_TRUE(sim.Start("127.0.3.12", "orca4", {"--time-scale", "100"}));
    Instrument box("127.0.3.12");
    const Params p{{"Ei", 0.0},
                   {"E1", 0.6},
                   {"E2", -0.2},
                   {"Ef", 0.0},
                   {"Scan_rate", 0.1},
                   {"N_Cycles", 2},
                   {"Record_every_dE", 0.002},
                   {"I_Range", KOVA_IRANGE_10mA}};
    ferrox::Run run(box, {{1, "CV", p}, {2, "CV", p}});
    run.Start();
    std::map<int, std::vector<std::vector<double>>> rows;
    Row row;
    while (run.Next(row)) {
        ASSERT_EQ(row.values.size(), 4u);
        EXPECT_EQ(row.time, row.values[0]);
        rows[row.channel].push_back(row.values);
    }
    ASSERT_EQ(rows[1].size(), rows[2].size());
    // Ei -> 0.6 -> -0.2 (cycle 0), -0.2 -> 0.6 -> -0.2 (cycle 1), then to 0: 3.2 V in 2 mV steps.
    EXPECT_NEAR(double(rows[1].size()), 3.2 / 0.002, 3);
    double tPrev = -1, eMax = -9, eMin = 9, iMax = 0;
    for (size_t k = 0; k < rows[1].size(); ++k) {
        const auto &a = rows[1][k];
        const auto &b = rows[2][k];
        EXPECT_GT(a[0], tPrev);
        tPrev = a[0];
        EXPECT_NEAR(a[0], b[0], 1e-9);
        EXPECT_FLOAT_EQ(float(a[1]), float(b[1]));
        EXPECT_NEAR(a[2], b[2], 1e-6 * std::fabs(a[2]) + 1e-12);
        EXPECT_EQ(a[3], b[3]);
        eMax = std::max(eMax, a[1]);
        eMin = std::min(eMin, a[1]);
        iMax = std::max(iMax, a[2]);
    }
    EXPECT_NEAR(eMax, 0.6, 1e-3);
    EXPECT_NEAR(eMin, -0.2, 1e-3);
    EXPECT_NEAR(rows[1].back()[0], 32.0, 0.05);  // 3.2 V at 0.1 V/s
    EXPECT_EQ(rows[1].back()[3], 1.0);           // the last cycle's number
    // Randles-Sevcik for the emulator's default cell (1 mM, 1 cm2, D 1e-5 cm2/s):
    // 0.4463 F A C sqrt(F v D / R T) = 0.269 mA; the couple is quasi-reversible.
    EXPECT_NEAR(iMax, 2.687e-4, 0.03 * 2.687e-4);
    EXPECT_EQ(run.Progress(1).points, long(rows[1].size()));
    EXPECT_TRUE(run.Progress(2).finished);
    EXPECT_EQ(run.Progress(1).skipped, 0);
}

// A run stopped half-way still yields every point the channel recorded: the
// emulator numbers its points, and the numbers run without a gap.
TEST(CppRun, AStopKeepsEveryRecordedPoint) {
    char cfg[] = "/tmp/ferrox-cpp-sim-XXXXXX";
    const int fd = mkstemp(cfg);
    ASSERT_GE(fd, 0);
    const std::string json = R"({"board": {"numberPoints": true, "timeScale": 10}})";
    ASSERT_EQ(write(fd, json.data(), json.size()), ssize_t(json.size()));
    close(fd);
    TSimProcess sim;
    ASSERT_TRUE(sim.Start("127.0.3.13", "orca3", {"--config", cfg}));
    Instrument box("127.0.3.13");
    ferrox::Run run(box, {{3, "CA", {{"Duration_step", 100.0, 0}, {"Record_every_dT", 0.01}}}});
    const std::vector<ColumnInfo> before = run.Columns(3);
    EXPECT_EQ(before.size(), 4u);
    run.Start();
    Row row;
    std::vector<int> numbers;
    while (run.Next(row)) {
        numbers.push_back(int(row.values.back()));
        if (numbers.size() == 50) run.RequestStop();
    }
    std::remove(cfg);
    EXPECT_TRUE(run.Stopped());
    const std::vector<ColumnInfo> cols = run.Columns(3);
    ASSERT_EQ(cols.size(), 5u);
    EXPECT_EQ(cols.back().name, "point");
    ASSERT_GE(numbers.size(), 50u);
    EXPECT_LT(numbers.size(), 9000u);  // stopped long before its 100 s
    for (size_t k = 0; k < numbers.size(); ++k) ASSERT_EQ(numbers[k], int(k));
    EXPECT_EQ(run.Progress(3).values.State, KOVA_STATE_STOP);
    EXPECT_EQ(box.Channel(3).infos.State, KOVA_STATE_STOP);
    EXPECT_EQ(sim.Stop(), 0);
}

// Parameters are checked before anything reaches the instrument: a bad one
// leaves the channel as it was.
TEST(CppRun, NothingIsLoadedWhenAParameterIsWrong) {
    TSimProcess sim;
    ASSERT_TRUE(sim.Start("127.0.3.14", "orca3"));
    Instrument box("127.0.3.14");
    EXPECT_EQ(box.Channel(1).infos.NbOfTechniques, 0);
    EXPECT_THROW(ferrox::Run(box, {{1, "CV", {}}, {2, "CV", {{"Scan_rate", -1.0}}}}),
                 ParameterError);
    EXPECT_EQ(box.Channel(1).infos.NbOfTechniques, 0);
    EXPECT_THROW(ferrox::Run(box, {{1, "CV", {}}, {1, "CA", {}}}),
                 ParameterError);  // channel twice
    EXPECT_EQ(box.Channel(1).infos.NbOfTechniques, 0);
    EXPECT_EQ(sim.Stop(), 0);
}

// A configuration file for the emulator that numbers each point since the
// start of its experiment (a last int column), removed by the destructor.
struct TNumberingConfig {
    explicit TNumberingConfig(double timeScale) {
        const int fd = mkstemp(path);
        const std::string json = ferrox::testing::NumberingJson(timeScale);
        ok = fd >= 0 && write(fd, json.data(), json.size()) == ssize_t(json.size());
        if (fd >= 0) close(fd);
    }
    ~TNumberingConfig() { std::remove(path); }
    char path[32] = "/tmp/ferrox-cpp-sim-XXXXXX";
    bool ok = false;
};

// The lines of a CSV file: the header, then each row's last field (the
// emulator's point number); every row must have as many fields as the header.
std::pair<std::string, std::vector<long>> HeaderAndPoints(const std::string &file) {
    const std::string text = ReadFile(file);
    std::pair<std::string, std::vector<long>> r;
    size_t b = 0;
    size_t fields = 0;
    for (size_t e; (e = text.find('\n', b)) != std::string::npos; b = e + 1) {
        const std::string line = text.substr(b, e - b);
        const size_t n = size_t(std::count(line.begin(), line.end(), ',')) + 1;
        if (b == 0) {
            r.first = line;
            fields = n;
            continue;
        }
        EXPECT_EQ(n, fields) << line;
        r.second.push_back(std::stol(line.substr(line.rfind(',') + 1)));
    }
    return r;
}

// A channel that runs, then one that is stopped but holds points, is refused
// naming the run's mark; force drains it into the file named, and the new run
// yields only its own points. Fetch refuses a running channel.
TEST(CppRun, ABusyChannelIsRefusedUntilTakenOverAndDrained) {
    TNumberingConfig cfg(10);
    ASSERT_TRUE(cfg.ok);
    TSimProcess sim;
    ASSERT_TRUE(sim.Start("127.0.3.15", "orca3", {"--config", cfg.path}));
    Instrument box("127.0.3.15");
    const Params slowCv{{"Scan_rate", 0.01}};
    long lastRead = -1;
    std::string firstId;
    {
        ferrox::Run first(box, {{4, "CV", slowCv}});
        firstId = first.Mark().run;
        EXPECT_EQ(first.Mark().layer, "cpp");
        ASSERT_EQ(firstId.size(), 16u);
        const std::optional<RunMark> owner = box.Owner(4);
        ASSERT_TRUE(owner.has_value());
        EXPECT_EQ(owner->run, firstId);
        EXPECT_EQ(owner->pid, long(getpid()));
        EXPECT_EQ(owner->Alive(), std::optional<bool>(true));
        first.Start();
        Row row;
        for (int k = 0; k < 30 && first.Next(row); ++k) lastRead = long(row.values.back());
        ASSERT_EQ(lastRead, 29);
        try {
            ferrox::Run second(box, {{4, "CA", {}}});
            ADD_FAILURE() << "a running channel was not refused";
        } catch (const ChannelBusy &e) {
            EXPECT_EQ(e.code(), ERR_GEN_CHANNEL_RUNNING);
            EXPECT_EQ(e.Channel(), 4);
            EXPECT_TRUE(e.Running());
            const std::string w = e.what();
            EXPECT_NE(w.find("channel 4: is running CV, run " + firstId + " of the cpp layer"),
                      std::string::npos)
                << w;
            EXPECT_NE(e.advice().find("RunOptions::force"), std::string::npos) << e.advice();
        }
        EXPECT_THROW(box.Fetch(4, {}), ChannelBusy);
        EXPECT_EQ(box.Owner(4)->run, firstId);  // the refused run marked nothing
        // Points pile up in the channel; leaving the scope stops it, and what
        // it recorded since stays there.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    EXPECT_EQ(box.Channel(4).infos.State, KOVA_STATE_STOP);
    ASSERT_GT(box.Channel(4).infos.MemFilled, 0u);
    try {
        ferrox::Run second(box, {{4, "OCV", {}}});
        ADD_FAILURE() << "a channel holding points was not refused";
    } catch (const ChannelBusy &e) {
        EXPECT_FALSE(e.Running());
        EXPECT_NE(std::string(e.what()).find("channel 4: still holds points of CV, run " + firstId),
                  std::string::npos)
            << e.what();
    }

    char drain[] = "/tmp/ferrox-cpp-drain-XXXXXX.csv";
    const int fd = mkstemps(drain, 4);
    ASSERT_GE(fd, 0);
    close(fd);
    RunOptions force;
    force.force = true;
    force.drainTo = drain;
    ferrox::Run next(box, {{4, "OCV", {{"Rest_time_T", 5.0}, {"Record_every_dT", 0.1}}}}, force);
    ASSERT_EQ(next.TakenOver().size(), 1u);
    const TakeOver &t = next.TakenOver()[0];
    EXPECT_EQ(t.channel, 4);
    ASSERT_TRUE(t.previous.has_value());
    EXPECT_EQ(t.previous->run, firstId);
    ASSERT_EQ(t.drained.size(), 1u);
    EXPECT_EQ(t.drained[0].technique, "CV");
    EXPECT_EQ(t.drained[0].file, drain);
    const auto [header, points] = HeaderAndPoints(drain);
    std::remove(drain);
    EXPECT_EQ(header, "time_s,Ewe_V,I_A,cycle,point");
    ASSERT_EQ(long(points.size()), t.drained[0].points);
    ASSERT_FALSE(points.empty());
    // The drained points come after those the first run yielded (it had
    // polled some it never yielded), without a gap.
    EXPECT_GT(points[0], lastRead);
    for (size_t k = 1; k < points.size(); ++k) ASSERT_EQ(points[k], points[0] + long(k));
    EXPECT_NE(t.Describe().find(std::to_string(points.size()) + " points of CV into " + drain),
              std::string::npos)
        << t.Describe();

    EXPECT_NE(next.Mark().run, firstId);
    EXPECT_EQ(box.Owner(4)->run, next.Mark().run);
    next.Start();
    Row row;
    long expect = 0;
    while (next.Next(row)) {
        ASSERT_EQ(row.values.size(), 3u);  // time, Ewe, point: no CV row
        ASSERT_EQ(long(row.values.back()), expect++);
    }
    EXPECT_NEAR(double(expect), 50, 2);
    EXPECT_EQ(sim.Stop(), 0);
}

// Gives the library's reader time to see the emulator's sockets close: a
// call made while the close is still on its way would meet a link that
// breaks under it (-200, the library tries the link once more itself)
// rather than one known lost (-1), which is the case under test.
void LetTheLibrarySeeTheLinkGo() { std::this_thread::sleep_for(std::chrono::seconds(1)); }

// Two Instruments on one address share the library's one connection: closing
// one leaves the other's. When the instrument goes away and comes back (the
// emulator killed and started again, as a power cycle), the next call of
// either connects again once, says so, and both go on with the new
// connection; when it stays away, the call says that no instrument answers.
TEST(CppInstrument, SharersKeepTheConnectionAndConnectAgainAfterALostLink) {
    std::vector<std::string> notices;
    SetNoticeHandler([&](const std::string &t) { notices.push_back(t); });
    {
        TSimProcess sim;
        ASSERT_TRUE(sim.Start("127.0.3.27", "orca3"));
        Instrument a("127.0.3.27");
        {
            Instrument b("127.0.3.27");
            EXPECT_EQ(a.Id(), b.Id());
        }
        ASSERT_EQ(a.PluggedChannels().size(), 16u);  // b's end left a's connection
        EXPECT_EQ(a.Channel(3).error, ERR_NOERROR);

        Instrument b("127.0.3.27");
        EXPECT_EQ(sim.Stop(), 0);
        LetTheLibrarySeeTheLinkGo();
        TSimProcess again;
        ASSERT_TRUE(again.Start("127.0.3.27", "orca3"));
        EXPECT_EQ(a.Channel(3).error, ERR_NOERROR);
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_NE(notices[0].find("lost the link to 127.0.3.27"), std::string::npos) << notices[0];
        EXPECT_NE(notices[0].find("connected again"), std::string::npos) << notices[0];
        EXPECT_EQ(a.Id(), b.Id());  // the sharer follows without a second connect
        EXPECT_EQ(b.PluggedChannels().size(), 16u);
        EXPECT_EQ(notices.size(), 1u);

        EXPECT_EQ(again.Stop(), 0);
        LetTheLibrarySeeTheLinkGo();
        try {
            b.Channel(3);
            ADD_FAILURE() << "no instrument, yet an answer";
        } catch (const Error &e) {
            EXPECT_EQ(e.code(), ERR_COMM_CONNECTIONFAILED) << e.what();
            EXPECT_NE(e.context().find("connect again to 127.0.3.27"), std::string::npos)
                << e.what();
        }
    }
    SetNoticeHandler({});
}

// A sequence OCV, CV, CA on one channel beside a single CA on another: every
// row names the technique it belongs to, in the order loaded, with that
// technique's columns; the emulator's point numbers run on across the
// techniques without a gap, so no point is lost or given to another.
TEST(CppSequence, EveryPointBelongsToItsTechnique) {
    TNumberingConfig cfg(50);
    ASSERT_TRUE(cfg.ok);
    TSimProcess sim;
    ASSERT_TRUE(sim.Start("127.0.3.16", "orca3", {"--config", cfg.path}));
    Instrument box("127.0.3.16");
    const std::vector<Step> steps{
        {"OCV", {{"Rest_time_T", 1.0}, {"Record_every_dT", 0.1}}},
        {"cv", {{"E1", 0.3}, {"E2", -0.1}, {"Scan_rate", 0.1}, {"Record_every_dE", 0.005}}},
        {"CA", {{"Duration_step", 1.0, 0}, {"Record_every_dT", 0.05}}}};
    ferrox::Run run(box, {{1, steps}, {2, "CA", {{"Duration_step", 1.0, 0}}}});
    ASSERT_EQ(run.TechniqueCount(1), 3);
    EXPECT_EQ(run.TechniqueCount(2), 1);
    const char *names[] = {"OCV", "CV", "CA"};
    for (int k = 0; k < 3; ++k) EXPECT_EQ(run.Technique(1, k).name, names[k]);
    EXPECT_EQ(run.Technique(1).name, "OCV");  // before any row: the first
    EXPECT_THROW(run.Technique(1, 3), ParameterError);
    EXPECT_EQ(box.Channel(1).infos.NbOfTechniques, 3);
    run.Start();
    Row row;
    std::map<int, std::vector<long>> points;  // technique index -> point numbers
    std::vector<long> all;
    int lastIndex = 0;
    double lastTime = -1;
    long singles = 0;
    while (run.Next(row)) {
        if (row.channel == 2) {
            EXPECT_EQ(row.technique, 0);
            ++singles;
            continue;
        }
        ASSERT_GE(row.technique, lastIndex) << "a point of an earlier technique came late";
        ASSERT_LT(row.technique, 3);
        lastIndex = row.technique;
        EXPECT_EQ(run.Technique(1).name, names[row.technique]);
        const std::vector<ColumnInfo> cols = run.Columns(1, row.technique);
        ASSERT_EQ(cols.size(), row.values.size());
        EXPECT_EQ(cols.back().name, "point");
        EXPECT_EQ(cols.size(), row.technique == 0 ? 3u : 5u);  // OCV: time, Ewe, point
        EXPECT_GT(row.time, lastTime);
        lastTime = row.time;
        points[row.technique].push_back(long(row.values.back()));
        all.push_back(long(row.values.back()));
    }
    ASSERT_EQ(points.size(), 3u);
    for (const auto &[k, p] : points) EXPECT_GE(p.size(), 10u) << names[k];
    for (size_t k = 0; k < all.size(); ++k) ASSERT_EQ(all[k], long(k));
    EXPECT_EQ(run.Progress(1).points, long(all.size()));
    EXPECT_EQ(run.Progress(1).technique, 2);
    EXPECT_GE(singles, 10);  // 1 s, a point every 0.1 s
    EXPECT_EQ(sim.Stop(), 0);
}

// OCV, LOOP back to it twice, CA: the OCV runs three times (each pass starts
// with a point at once), then the CA once; the LOOP yields no row.
TEST(CppSequence, ALoopRepeatsWhatItJumpsBackTo) {
    TNumberingConfig cfg(50);
    ASSERT_TRUE(cfg.ok);
    TSimProcess sim;
    ASSERT_TRUE(sim.Start("127.0.3.17", "orca3", {"--config", cfg.path}));
    Instrument box("127.0.3.17");
    const Params ocv{{"Rest_time_T", 0.5}, {"Record_every_dT", 0.1}, {"Record_every_dE", 0.0}};
    long once = 0;
    {
        ferrox::Run single(box, {{2, "OCV", ocv}});
        single.Start();
        Row row;
        while (single.Next(row)) ++once;
    }
    ASSERT_GT(once, 2);
    ferrox::Run run(box, {{1,
                           {{"OCV", ocv},
                            {"LOOP", {{"loop_N_times", 2}, {"protocol_number", 0}}},
                            {"CA", {{"Duration_step", 0.5, 0}}}}}});
    run.Start();
    Row row;
    std::map<int, long> count;
    std::vector<long> all;
    double lastOcvTime = -1;
    while (run.Next(row)) {
        ++count[row.technique];
        all.push_back(long(row.values.back()));
        if (row.technique == 0) {
            // Time counts from the experiment's start, through every pass; a
            // pass's first point comes at once, when the pass before ended.
            EXPECT_GE(row.time, lastOcvTime);
            lastOcvTime = row.time;
        }
    }
    EXPECT_EQ(count[0], 3 * once);
    EXPECT_EQ(count.count(1), 0u);  // LOOP records nothing
    EXPECT_GT(count[2], 2);
    for (size_t k = 0; k < all.size(); ++k) ASSERT_EQ(all[k], long(k));
    EXPECT_EQ(sim.Stop(), 0);
}

// A technique that records no point (LOOP) alone, first, or jumping to
// nothing that records points is refused before anything reaches the
// channel: it stays free, unloaded and unmarked.
TEST(CppSequence, ALoopWithNothingToRepeatIsRefusedBeforeAnythingIsSent) {
    const Params back0{{"loop_N_times", 1}, {"protocol_number", 0}};
    const struct {
        std::vector<Step> steps;
        const char *says;
    } cases[] = {
        {{{"LOOP", {}}},
         "LOOP: records no point and jumps back to an earlier technique, so it "
         "cannot run alone: put it after the techniques it repeats"},
        {{{"LOOP", {}}, {"CV", {}}}, "LOOP (technique 1 of 2): records no point"},
        {{{"CV", {}}, {"LOOP", {{"protocol_number", 1}}}},
         "LOOP (technique 2 of 2) parameter protocol_number: 1 names no technique before it"},
        {{{"CV", {}}, {"LOOP", {{"protocol_number", 7}}}}, "it takes 0 to 0"},
        {{{"OCV", {}}, {"LOOP", back0}, {"LOOP", {{"protocol_number", 1}}}},
         "LOOP (technique 3 of 3) parameter protocol_number: 1 names no technique"},
        {{{"CV", {}}, {"LOOP", {{"loop_N_times", -1}}}}, "LOOP (technique 2 of 2) parameter"},
    };
    for (const auto &c : cases) {
        try {
            BuildSequence(Schema::Installed(), c.steps);
            ADD_FAILURE() << c.says;
        } catch (const ParameterError &e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
    // What may stand: after a technique that records points, jumping back
    // to it or to a later one that records points.
    EXPECT_EQ(BuildSequence(Schema::Installed(), {{"CV", {}}, {"LOOP", back0}}).size(), 2u);
    EXPECT_EQ(BuildSequence(Schema::Installed(),
                            {{"OCV", {}}, {"CV", {}}, {"LOOP", {{"protocol_number", 1}}}})
                  .size(),
              3u);

    TSimProcess sim;
    ASSERT_TRUE(sim.Start("127.0.3.18", "orca3"));
    Instrument box("127.0.3.18");
    for (const auto &c : cases) EXPECT_THROW(ferrox::Run(box, {{1, c.steps}}), ParameterError);
    EXPECT_THROW(ferrox::Run(box, {{1, "LOOP", {}}}), ParameterError);
    EXPECT_THROW(box.Load(1, "LOOP"), ParameterError);
    Measurement both(1, "CV");
    both.steps = {{"CV", {}}, {"CA", {}}};
    EXPECT_THROW(ferrox::Run(box, {both}), ParameterError);
    const ChannelInfo ci = box.Channel(1);
    EXPECT_EQ(ci.infos.NbOfTechniques, 0);
    EXPECT_EQ(ci.infos.State, KOVA_STATE_STOP);
    EXPECT_FALSE(box.Busy(1));
    EXPECT_FALSE(box.Owner(1).has_value());
    EXPECT_EQ(sim.Stop(), 0);
}

// A sequence goes through the checks of a single technique: a channel that
// runs another run's technique is refused before any of the sequence is
// loaded, and taken over only when asked; the sequence then replaces it.
TEST(CppSequence, ABusyChannelIsCheckedOnceBeforeAnyLoad) {
    TSimProcess sim;
    ASSERT_TRUE(sim.Start("127.0.3.19", "orca3"));
    Instrument box("127.0.3.19");
    ferrox::Run other(box, {{3, "CA", {{"Duration_step", 1000.0, 0}}}});
    other.Start();
    const std::vector<Step> steps{{"OCV", {{"Rest_time_T", 1.0}}}, {"CV", {}}, {"CA", {}}};
    try {
        ferrox::Run run(box, {{3, steps}});
        ADD_FAILURE() << "a running channel was not refused";
    } catch (const ChannelBusy &e) {
        EXPECT_TRUE(e.Running());
        EXPECT_NE(std::string(e.what()).find("is running CA, " + other.Mark().Describe()),
                  std::string::npos)
            << e.what();
    }
    ChannelInfo ci = box.Channel(3);
    EXPECT_EQ(ci.infos.State, KOVA_STATE_RUN);
    EXPECT_EQ(ci.infos.NbOfTechniques, 1);
    EXPECT_EQ(box.Owner(3)->run, other.Mark().run);

    RunOptions force;
    force.force = true;
    ferrox::Run run(box, {{3, steps}}, force);
    ASSERT_EQ(run.TakenOver().size(), 1u);
    EXPECT_EQ(run.TakenOver()[0].previous->run, other.Mark().run);
    ci = box.Channel(3);
    EXPECT_EQ(ci.infos.State, KOVA_STATE_STOP);
    EXPECT_EQ(ci.infos.NbOfTechniques, 3);
    EXPECT_EQ(box.Owner(3)->run, run.Mark().run);
    EXPECT_EQ(sim.Stop(), 0);
}

// Marks of other programs, or malformed ones, are not ours; further fields
// are ignored.
TEST(CppRunMark, OnlyOurFileNamesAreMarks) {
    struct TCase {
        const char *fileName;
        bool ours;
        const char *layer, *run;
        long long pid;
    };
    const TCase cases[] = {
        {"ferrox:1;cli;lab1;42;0123456789abcdef", true, "cli", "0123456789abcdef", 42},
        {"ferrox:1;python;lab1;7;00000000000000ff;later", true, "python", "00000000000000ff", 7},
        {"C:\\data\\exp1.mpr", false, "", "", 0},
        {"", false, "", "", 0},
        {"ferrox:1;cli;lab1;42", false, "", "", 0},
        {"ferrox:1;cli;lab1;4x2;0123456789abcdef", false, "", "", 0},
        {"ferrox:2;cli;lab1;42;0123456789abcdef", false, "", "", 0},
    };
    for (const TCase &c : cases) {
        TExperimentInfos e{};
        std::strncpy(e.FileName, c.fileName, sizeof e.FileName - 1);
        const std::optional<RunMark> m = RunMark::Parse(e);
        ASSERT_EQ(m.has_value(), c.ours) << c.fileName;
        if (!m) continue;
        EXPECT_EQ(m->layer, c.layer);
        EXPECT_EQ(m->run, c.run);
        EXPECT_EQ(m->pid, c.pid);
    }
    const RunMark mine = RunMark::Mine("cpp");
    const TExperimentInfos rec = mine.Record();
    EXPECT_EQ(rec.PCidentifier, Integer(getpid()));
    EXPECT_EQ(rec.Group, 0);
    const std::optional<RunMark> back = RunMark::Parse(rec);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->Text(), mine.Text());
    EXPECT_EQ(back->timeHMS, mine.timeHMS);
    EXPECT_EQ(back->timeYMD / 10000 >= 2024, true);
    EXPECT_TRUE(back->ThisHost());
    EXPECT_EQ(back->Alive(), std::optional<bool>(true));
    EXPECT_NE(RunMark::Mine("cpp").run, mine.run);
}

}  // namespace
