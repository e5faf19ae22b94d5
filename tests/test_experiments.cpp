// Experiments end to end: our technique files loaded through the exports
// into emulated channels that run them on the simulated cell, data polled
// until the channel stops and converted with the conversion exports. Each
// instrument has its own 127.0.0.N (190..209).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "FerroxDef.h"
#include "Global.h"
#include "UConnManager.h"
#include "UDeviceFamily.h"
#include "sim_instrument.h"
#include "test_support.h"

using namespace ferrox;
using namespace ferrox::sim;
using ferrox::testing::TInstrument;

namespace {

// One converted point of a voltammetry or step technique.
struct TPoint {
    double t;
    float ewe, i;
    uint32_t cycle, number;
    int32_t technique, techniqueIndex, loop;
};

// A whole run: every point in order, and what the last poll said.
struct TRun {
    std::vector<TPoint> points;
    std::vector<double> startTimes;
    float timeBase = 0;
    int32_t finalState = -1;
    int polls = 0;
    bool ok = true;
};

class Experiments : public ::testing::Test {
protected:
    void SetUp() override { LocalInfos.DebugMode = false; }
    void TearDown() override { ConnManager().CloseAll(); }
    ferrox::testing::ScopedLockDir lockDir_;
};

// A fast instrument that numbers its points.
std::function<void(TSimBoard &)> Fast(double timeScale = 1000) {
    return [timeScale](TSimBoard &b) {
        b.run.timeScale = timeScale;
        b.run.numberPoints = true;
    };
}

int32_t Connect(const char *address, TDeviceInfos &infos) {
    int32_t id = -1;
    EXPECT_EQ(OV_Connect(address, 2, &id, &infos), ERR_NOERROR) << address;
    return id;
}

// The technique file of our set for the instrument's family, where the
// build put it (beside the library).
std::string File(const TDeviceInfos &infos, const char *name) {
    return std::string(FERROX_BINARY_DIR) + "/lib/" + name +
           (IsOrca4Layout(infos.DeviceCode) ? "4.ecc" : ".ecc");
}

std::vector<TEccParam> CvParams(float ei, float e1, float e2, float ef, float rate, int cycles,
                                float dE) {
    std::vector<TEccParam> p(11);
    OV_DefineSglParameter("Ei", ei, 0, &p[0]);
    OV_DefineSglParameter("E1", e1, 0, &p[1]);
    OV_DefineSglParameter("E2", e2, 0, &p[2]);
    OV_DefineSglParameter("Ef", ef, 0, &p[3]);
    OV_DefineSglParameter("Scan_rate", rate, 0, &p[4]);
    OV_DefineIntParameter("N_Cycles", cycles, 0, &p[5]);
    OV_DefineSglParameter("Record_every_dE", dE, 0, &p[6]);
    OV_DefineBoolParameter("Average_over_dE", 0, 0, &p[7]);
    OV_DefineIntParameter("I_Range", KOVA_IRANGE_1mA, 0, &p[8]);
    OV_DefineIntParameter("E_Range", KOVA_ERANGE_2_5, 0, &p[9]);
    OV_DefineIntParameter("Bandwidth", KOVA_BW_5, 0, &p[10]);
    return p;
}

// One potential step of `seconds` at `volts`, recorded every dT.
std::vector<TEccParam> CaParams(float volts, float seconds, float dT) {
    std::vector<TEccParam> p(9);
    OV_DefineSglParameter("Voltage_step", volts, 0, &p[0]);
    OV_DefineBoolParameter("vs_initial", 0, 0, &p[1]);
    OV_DefineSglParameter("Duration_step", seconds, 0, &p[2]);
    OV_DefineIntParameter("Step_number", 1, 0, &p[3]);
    OV_DefineSglParameter("Record_every_dT", dT, 0, &p[4]);
    OV_DefineSglParameter("Record_every_dI", 0.0f, 0, &p[5]);
    OV_DefineIntParameter("N_Cycles", 0, 0, &p[6]);
    OV_DefineIntParameter("I_Range", KOVA_IRANGE_AUTO, 0, &p[7]);
    OV_DefineIntParameter("E_Range", KOVA_ERANGE_2_5, 0, &p[8]);
    return p;
}

int32_t Load(int32_t id, uint8_t ch, const std::string &file, std::vector<TEccParam> &p,
             bool first = true, bool last = true) {
    return OV_LoadTechnique(id, ch, file.c_str(),
                            TEccParams{static_cast<int32_t>(p.size()), p.data()}, first, last, 0);
}

// Polls until the channel has stopped and its memory is empty, converting
// every point with the board type's formats. `columns` is the technique's
// column count without the point number.
TRun Poll(int32_t id, uint8_t ch, int columns, int maxPolls = 20000) {
    TRun run;
    uint32_t boardType = 0;
    run.ok = OV_GetChannelBoardType(id, ch, &boardType) == ERR_NOERROR;
    std::vector<uint32_t> buf(1000);
    for (int n = 0; n < maxPolls && run.ok; ++n) {
        TDataInfos d;
        TCurrentValues v;
        if (OV_GetData(id, ch, buf.data(), &d, &v) != ERR_NOERROR) {
            run.ok = false;
            break;
        }
        ++run.polls;
        run.timeBase = v.TimeBase;
        if (d.NbRaws > 0) {
            if (d.NbCols != columns + 1) {
                ADD_FAILURE() << "columns " << d.NbCols;
                run.ok = false;
                break;
            }
            run.startTimes.push_back(+d.StartTime);  // a copy: d is byte-packed
            for (int r = 0; r < d.NbRaws; ++r) {
                uint32_t *p = buf.data() + r * d.NbCols;
                TPoint pt{};
                OV_ConvertTimeChannelNumericIntoSeconds(p, &pt.t, v.TimeBase, boardType);
                OV_ConvertChannelNumericIntoSingle(p[2], &pt.ewe, boardType);
                if (columns >= 4) OV_ConvertChannelNumericIntoSingle(p[3], &pt.i, boardType);
                if (columns >= 5) pt.cycle = p[4];
                pt.number = p[columns];
                pt.technique = d.TechniqueID;
                pt.techniqueIndex = d.TechniqueIndex;
                pt.loop = d.loop;
                run.points.push_back(pt);
            }
            continue;
        }
        run.finalState = v.State;
        if (v.State == KOVA_STATE_STOP && v.MemFilled == 0) return run;
        usleep(2000);
    }
    run.ok = false;
    return run;
}

// Points numbered 0, 1, 2 ... without a gap or a repeat.
bool Contiguous(const TRun &run) {
    for (size_t k = 0; k < run.points.size(); ++k)
        if (run.points[k].number != k) return false;
    return true;
}

double RandlesSevcik(double rate) {
    const double F = 96485.33212, R = 8.314462618, T = 298.15;
    const double n = 1, A = 1, C = 1e-6, D = 1e-5;
    return 0.4463 * n * F * A * C * std::sqrt(n * F * rate * D / (R * T));
}

}  // namespace

TEST_F(Experiments, CyclicVoltammetryOnBothFamilies) {
    // An ORCA3-family channel (TI C30, time words high first) and the
    // PREMIUM_P channel of an ORCA4-family instrument (IEEE, low first).
    const struct {
        const char *preset, *address;
        uint8_t ch;
    } cases[] = {
        {"orca3", "127.0.0.190", 2}, {"orca4", "127.0.0.191", 1}, {"orca4", "127.0.0.192", 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.preset) + " channel " + std::to_string(c.ch));
        TInstrument inst(c.preset, c.address, {}, Fast());
        ASSERT_EQ(inst.error, "");
        TDeviceInfos infos;
        const int32_t id = Connect(c.address, infos);
        auto p = CvParams(0.0f, 0.5f, -0.1f, 0.0f, 0.1f, 2, 0.002f);
        ASSERT_EQ(Load(id, c.ch, File(infos, "cv"), p), ERR_NOERROR);
        const double before = static_cast<double>(time(nullptr));
        ASSERT_EQ(OV_StartChannel(id, c.ch), ERR_NOERROR);
        const TRun run = Poll(id, c.ch, 5);
        ASSERT_TRUE(run.ok);
        EXPECT_EQ(run.finalState, KOVA_STATE_STOP);
        // Path: 0 -> 0.5 -> -0.1 (cycle 0), -0.1 -> 0.5 -> -0.1 (cycle 1),
        // -0.1 -> 0: 2.4 V at 0.1 V/s, a point every 2 mV.
        ASSERT_GE(run.points.size(), 1195u);
        EXPECT_LE(run.points.size(), 1205u);
        EXPECT_TRUE(Contiguous(run)) << "no point lost or repeated";
        EXPECT_FLOAT_EQ(run.timeBase, 1e-5f);
        EXPECT_NEAR(run.points.back().t, 24.0, 0.05);
        for (size_t k = 1; k < run.points.size(); ++k)
            ASSERT_GT(run.points[k].t, run.points[k - 1].t) << k;
        // The start time is the wall clock of the start, in seconds.
        ASSERT_FALSE(run.startTimes.empty());
        EXPECT_NEAR(run.startTimes.front(), before, 5.0);
        for (double s : run.startTimes) EXPECT_EQ(s, run.startTimes.front());
        // The potential follows the programmed path, the cycles are counted.
        const auto [lo, hi] =
            std::minmax_element(run.points.begin(), run.points.end(),
                                [](const TPoint &a, const TPoint &b) { return a.ewe < b.ewe; });
        EXPECT_NEAR(lo->ewe, -0.1, 0.003);
        EXPECT_NEAR(hi->ewe, 0.5, 0.003);
        EXPECT_EQ(run.points.front().cycle, 0u);
        EXPECT_EQ(run.points.back().cycle, 1u);
        EXPECT_EQ(run.points.front().technique, KOVA_TECHID_CV);
        // The oxidation peak lies near the couple's formal potential (0.2 V).
        const auto peak =
            std::max_element(run.points.begin(), run.points.end(),
                             [](const TPoint &a, const TPoint &b) { return a.i < b.i; });
        EXPECT_NEAR(peak->ewe, 0.23, 0.02);
    }
}

TEST_F(Experiments, PeakCurrentFollowsRandlesSevcik) {
    TInstrument inst("orca3", "127.0.0.193", {}, Fast());
    ASSERT_EQ(inst.error, "");
    TDeviceInfos infos;
    const int32_t id = Connect("127.0.0.193", infos);
    double peaks[2] = {};
    const float rates[2] = {0.02f, 0.1f};
    for (int k = 0; k < 2; ++k) {
        auto p = CvParams(0.0f, 0.5f, 0.0f, 0.0f, rates[k], 1, 0.001f);
        ASSERT_EQ(Load(id, 3, File(infos, "cv"), p), ERR_NOERROR);
        ASSERT_EQ(OV_StartChannel(id, 3), ERR_NOERROR);
        const TRun run = Poll(id, 3, 5);
        ASSERT_TRUE(run.ok);
        for (const TPoint &pt : run.points) peaks[k] = std::max(peaks[k], double(pt.i));
        EXPECT_NEAR(peaks[k], RandlesSevcik(rates[k]), 0.05 * RandlesSevcik(rates[k]))
            << "scan rate " << rates[k];
    }
    // Five times the scan rate, sqrt(5) times the peak.
    EXPECT_NEAR(peaks[1] / peaks[0], std::sqrt(5.0), 0.05 * std::sqrt(5.0));
}

TEST_F(Experiments, ASequenceWithALoop) {
    TInstrument inst("orca4", "127.0.0.194", {}, Fast());
    ASSERT_EQ(inst.error, "");
    TDeviceInfos infos;
    const int32_t id = Connect("127.0.0.194", infos);
    auto ca = CaParams(0.6f, 0.5f, 0.01f);
    auto cv = CvParams(0.0f, 0.3f, 0.0f, 0.0f, 1.0f, 1, 0.01f);
    std::vector<TEccParam> loop(2);
    OV_DefineIntParameter("loop_N_times", 1, 0, &loop[0]);
    OV_DefineIntParameter("protocol_number", 0, 0, &loop[1]);
    ASSERT_EQ(Load(id, 5, File(infos, "ca"), ca, true, false), ERR_NOERROR);
    ASSERT_EQ(Load(id, 5, File(infos, "cv"), cv, false, false), ERR_NOERROR);
    ASSERT_EQ(Load(id, 5, File(infos, "loop"), loop, false, true), ERR_NOERROR);

    // What was loaded reads back.
    TExperimentInfos e;
    ASSERT_EQ(OV_GetExperimentInfos(id, 5, &e), ERR_NOERROR);
    EXPECT_EQ(e.NbOfTechniques, 3);
    TTechniqueInfos t;
    ASSERT_EQ(OV_GetTechniqueInfos(id, 5, 1, &t), ERR_NOERROR);
    EXPECT_EQ(t.Id, KOVA_TECHID_CV);
    EXPECT_EQ(t.indx, 1);
    EXPECT_EQ(t.nbParams, 11);
    EXPECT_EQ(t.nbSettings, 3);
    std::vector<TEccParam> values(11), settings(3);
    t.Params = values.data();
    t.HardSettings = settings.data();
    ASSERT_EQ(OV_GetParamInfos(id, 5, 1, &t), ERR_NOERROR);
    float rate = 0;
    OV_ConvertChannelNumericIntoSingle(values[4].ParamVal, &rate, BOARD_TYPE_CHANNEL_PREMIUM_P);
    EXPECT_FLOAT_EQ(rate, 1.0f) << "the scan rate, in this channel's IEEE form";
    EXPECT_EQ(values[5].ParamVal, 1u);
    EXPECT_EQ(settings[0].ParamVal, uint32_t{KOVA_IRANGE_1mA});
    ASSERT_EQ(OV_GetTechniqueInfos(id, 5, 2, &t), ERR_NOERROR);
    EXPECT_EQ(t.Id, KOVA_TECHID_LOOP);
    EXPECT_EQ(t.nbParams, 2);

    ASSERT_EQ(OV_StartChannel(id, 5), ERR_NOERROR);
    // Points of CA and CV carry 5 columns; each answer holds one technique.
    const TRun run = Poll(id, 5, 5);
    ASSERT_TRUE(run.ok);
    EXPECT_TRUE(Contiguous(run));
    // Techniques ran 0, 1, then 0, 1 again after the loop.
    std::vector<int32_t> order;
    for (const TPoint &pt : run.points)
        if (order.empty() || order.back() != pt.techniqueIndex) order.push_back(pt.techniqueIndex);
    EXPECT_EQ(order, (std::vector<int32_t>{0, 1, 0, 1}));
    EXPECT_EQ(run.points.back().loop, 1);
    EXPECT_EQ(run.points.front().technique, KOVA_TECHID_CA);
}

TEST_F(Experiments, AnUpdateChangesTheRunningTechnique) {
    // Ten times faster than real time: a step of 30 s (3 s here), the update
    // as soon as the step has recorded its first points.
    TInstrument inst("orca3", "127.0.0.195", {}, Fast(10));
    ASSERT_EQ(inst.error, "");
    TDeviceInfos infos;
    const int32_t id = Connect("127.0.0.195", infos);
    auto ca = CaParams(0.1f, 30.0f, 0.05f);
    ASSERT_EQ(Load(id, 0, File(infos, "ca"), ca), ERR_NOERROR);
    ASSERT_EQ(OV_StartChannel(id, 0), ERR_NOERROR);
    TCurrentValues v{};
    for (int n = 0; n < 1000 && v.ElapsedTime < 0.5f; ++n) {
        ASSERT_EQ(OV_GetCurrentValues(id, 0, &v), ERR_NOERROR);
        usleep(5000);
    }
    TEccParam step;
    OV_DefineSglParameter("Voltage_step", 0.45f, 0, &step);
    ASSERT_EQ(OV_UpdateParameters(id, 0, 0, TEccParams{1, &step}, File(infos, "ca").c_str()),
              ERR_NOERROR);
    const TRun run = Poll(id, 0, 5);
    ASSERT_TRUE(run.ok);
    ASSERT_FALSE(run.points.empty());
    EXPECT_NEAR(run.points.front().ewe, 0.1, 1e-3);
    EXPECT_NEAR(run.points.back().ewe, 0.45, 1e-3);
    EXPECT_TRUE(Contiguous(run));
    // The change came while the step ran, not before.
    const auto first = std::find_if(run.points.begin(), run.points.end(),
                                    [](const TPoint &pt) { return pt.ewe > 0.3f; });
    ASSERT_NE(first, run.points.end());
    EXPECT_GT(first->t, 0.4);
    EXPECT_LT(first->t, 29.0);
}

TEST_F(Experiments, OurTechniqueSetLoadsOnBothFamilies) {
    // Every technique of the set, with the parameters its users pass, loads
    // into a channel of either family and reads back its identifier.
    const struct {
        const char *name;
        int32_t id;
        const char *label;
        bool single;
    } set[] = {{"ocv", KOVA_TECHID_OCV, "Rest_time_T", true},
               {"ca", KOVA_TECHID_CA, "Voltage_step", true},
               {"cp", KOVA_TECHID_CP, "Current_step", true},
               {"cv", KOVA_TECHID_CV, "Ei", true},
               {"peis", KOVA_TECHID_PEIS, "E_DC", true},
               {"geis", KOVA_TECHID_GEIS, "I_DC", true},
               {"loop", KOVA_TECHID_LOOP, "loop_N_times", false}};
    const char *presets[][2] = {{"orca3", "127.0.0.196"}, {"orca4", "127.0.0.197"}};
    for (const auto &pr : presets) {
        TInstrument inst(pr[0], pr[1]);
        ASSERT_EQ(inst.error, "");
        TDeviceInfos infos;
        const int32_t id = Connect(pr[1], infos);
        for (const auto &tech : set) {
            SCOPED_TRACE(std::string(pr[0]) + " " + tech.name);
            TEccParam first;  // the technique's first parameter
            if (tech.single)
                OV_DefineSglParameter(tech.label, 0.0f, 0, &first);
            else
                OV_DefineIntParameter(tech.label, 1, 0, &first);
            ASSERT_EQ(OV_LoadTechnique(id, 2, File(infos, tech.name).c_str(), TEccParams{1, &first},
                                       1, 1, 0),
                      ERR_NOERROR);
            TTechniqueInfos t;
            ASSERT_EQ(OV_GetTechniqueInfos(id, 2, 0, &t), ERR_NOERROR);
            EXPECT_EQ(t.Id, tech.id);
        }
        // A file of the other family is refused.
        TEccParam e;
        OV_DefineSglParameter("Ei", 0.0f, 0, &e);
        const std::string other = std::string(FERROX_BINARY_DIR) + "/lib/" +
                                  (IsOrca4Layout(infos.DeviceCode) ? "cv.ecc" : "cv4.ecc");
        EXPECT_EQ(OV_LoadTechnique(id, 2, other.c_str(), TEccParams{1, &e}, 1, 1, 0),
                  ERR_TECH_INCOMPATIBLEECC);
    }
}

TEST_F(Experiments, DetectorValuesWithTheirPoints) {
    // An instrument whose channels report the detector form of the current
    // values: OV_GetDataBk polls a CA step to its end.
    TInstrument inst("orca3", "127.0.0.198", {}, [](TSimBoard &b) {
        Fast()(b);
        b.run.currentValuesBk = true;
    });
    ASSERT_EQ(inst.error, "");
    TDeviceInfos infos;
    const int32_t id = Connect("127.0.0.198", infos);
    auto ca = CaParams(0.4f, 1.0f, 0.01f);
    ASSERT_EQ(Load(id, 1, File(infos, "ca"), ca), ERR_NOERROR);
    ASSERT_EQ(OV_StartChannel(id, 1), ERR_NOERROR);
    std::vector<uint32_t> buf(1000);
    uint32_t next = 0;
    TCurrentValuesBk v{};
    for (int n = 0; n < 5000; ++n) {
        TDataInfos d;
        ASSERT_EQ(OV_GetDataBk(id, 1, buf.data(), &d, &v), ERR_NOERROR);
        for (int r = 0; r < d.NbRaws; ++r) ASSERT_EQ(buf[r * d.NbCols + 5], next++);
        if (d.NbRaws == 0 && v.State == KOVA_STATE_STOP && v.MemFilled == 0) break;
        if (d.NbRaws == 0) usleep(2000);
    }
    EXPECT_EQ(v.State, KOVA_STATE_STOP);
    EXPECT_EQ(next, 100u) << "a point every 10 ms for 1 s";
    EXPECT_FLOAT_EQ(v.TimeBase, 1e-5f);
    EXPECT_FLOAT_EQ(v.HVMON, 600.0f);
    EXPECT_EQ(v.ledbCode, 3);
    EXPECT_EQ(v.RefokPm, 1);
    EXPECT_EQ(v.Saturation, 0);
    EXPECT_NEAR(v.AUXIN, 0.4f, 1e-3);
    EXPECT_NEAR(v.PHout, 0.54f, 1e-3);
}
