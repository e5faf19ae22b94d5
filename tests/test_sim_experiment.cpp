// The emulated kernel's experiments: technique words built by hand, loaded
// in blocks, made into an experiment and run on the simulated cell with a
// clock the test drives; the data answers decoded word by word.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FerroxDef.h"
#include "IEEEconv.h"
#include "SimCell.h"
#include "SimExperiment.h"
#include "SimKernel.h"
#include "SimServer.h"
#include "UKernelCom.h"
#include "UProtocol.h"
#include "sim_link_client.h"

namespace ferrox::sim {
namespace {

// Faraday constant, gas constant and temperature in kelvin. The tests use them to compute the
// Randles-Sevcik, Cottrell, Sand and Warburg values that the simulated cell's answers are checked
// against.
constexpr double kF = 96485.33212, kR = 8.314462618, kT = 298.15;

// A parameter table built from typed values, singles in the channel's format.
struct TTable {
    uint32_t ff;
    Words w;
    // Narrows the double to float before converting, so a table value carries single precision
    // only. Returning *this lets a whole table be written as one chain ending in .w.
    TTable &S(double v) {
        w.push_back(ConvertIEEEtoUInt32(float(v), ff));
        return *this;
    }
    // Stores the integer's two's-complement bit pattern unchanged, with no float conversion; for
    // example -1 becomes 0xFFFFFFFF.
    TTable &I(int32_t v) {
        w.push_back(uint32_t(v));
        return *this;
    }
};

// One technique as the tests build it: its id and its parameter words, without the id, revision or
// size words that Records adds in front.
struct TTech {
    uint32_t id;
    Words table;
};

// Four table words: rest duration, dE and dT as singles, then the potential range as an integer.
// With rest 2.0 and dT 0.25 the channel records points at 0, 0.25 .. 2.0, which is nine points.
TTech Ocv(uint32_t ff, double rest, double dE, double dT, int32_t eRange = KOVA_ERANGE_2_5) {
    return {KOVA_TECHID_OCV, TTable{ff, {}}.S(rest).S(dE).S(dT).I(eRange).w};
}

// value is a potential for CA and a current for CP, as the tests use it; duration is in seconds;
// vsInitial is written to the table as 1 or 0.
struct TStep {
    double value, duration;
    bool vsInitial = false;
};

// Builds the step-technique table: three blocks of 20 slots each, then seven trailing words. That
// is always 20*3 + 7 = 67 words, the size the read-back test expects next to KOVA_TECHID_CA.
// Unused slots hold 0.
TTech Steps(uint32_t id, uint32_t ff, const std::vector<TStep> &steps, double dT, double dX,
            int32_t cycles = 0, int32_t iRange = KOVA_IRANGE_AUTO, int32_t eRange = KOVA_ERANGE_2_5,
            int32_t bw = KOVA_BW_5) {
    TTable t{ff, {}};
    // Step values, one per slot; slots past the given steps are zero.
    for (size_t k = 0; k < 20; ++k) t.S(k < steps.size() ? steps[k].value : 0);
    // The per-step vsInitial flags as integers.
    for (size_t k = 0; k < 20; ++k) t.I(k < steps.size() && steps[k].vsInitial ? 1 : 0);
    // Step durations in seconds, in the same slot order as the values.
    for (size_t k = 0; k < 20; ++k) t.S(k < steps.size() ? steps[k].duration : 0);
    // The count of real steps, then the recording intervals, cycles, the two ranges and the
    // bandwidth. The count is what tells the channel how many of the 20 slots to use.
    t.I(int32_t(steps.size())).S(dT).S(dX).I(cycles).I(iRange).I(eRange).I(bw);
    return {id, t.w};
}

// CV table of 11 words: the four vertex potentials, the scan rate, the cycle count, the recording
// step dE, the averaging flag as 1 or 0, then the current range, potential range and bandwidth.
TTech Cv(uint32_t ff, double ei, double e1, double e2, double ef, double v, int32_t cycles,
         double dE, bool average = false, int32_t iRange = KOVA_IRANGE_AUTO,
         int32_t eRange = KOVA_ERANGE_2_5, int32_t bw = KOVA_BW_5) {
    return {KOVA_TECHID_CV, TTable{ff, {}}
                                .S(ei)
                                .S(e1)
                                .S(e2)
                                .S(ef)
                                .S(v)
                                .I(cycles)
                                .S(dE)
                                .I(average ? 1 : 0)
                                .I(iRange)
                                .I(eRange)
                                .I(bw)
                                .w};
}

// EIS table of 11 words; id chooses between PEIS and GEIS. The last three words are fixed at auto
// current range, 10 V range and bandwidth 7, whatever the caller wants.
TTech Eis(uint32_t id, uint32_t ff, double dc, double amp, double fi, double fl, int32_t ppd,
          int32_t avg, double wait) {
    return {id, TTable{ff, {}}
                    .S(dc)
                    .S(amp)
                    .S(fi)
                    .S(fl)
                    .I(ppd)
                    .I(avg)
                    .S(wait)
                    .I(KOVA_IRANGE_AUTO)
                    .I(KOVA_ERANGE_10)
                    .I(KOVA_BW_7)
                    .w};
}

// LOOP's two-word table, stored as raw integers and not through the float format: how many more
// times to run, and the index of the technique to jump back to. Loop(1, 0) runs the whole sequence
// twice.
TTech Loop(int32_t times, int32_t target) {
    return {KOVA_TECHID_LOOP, {uint32_t(times), uint32_t(target)}};
}

// The records of a technique as they lie in the channel's memory.
Words Records(const TTech &t, bool orca4) {
    // The record starts with the technique id. The ORCA4 layout inserts one more word before the
    // revision, so the same technique takes one word more on ORCA4 than on ORCA3.
    Words r = {t.id};
    if (orca4) r.push_back(12);  // dev
    r.push_back(1);              // revision
    // The table size word, which MAKE compares with the technique's expected size. An OCV record
    // declaring 3 instead of 4 is refused in the refusals test.
    r.push_back(uint32_t(t.table.size()));
    r.insert(r.end(), t.table.begin(), t.table.end());
    return r;
}

// Loads the techniques in blocks of at most 1019 words, then makes the
// experiment; the MAKE status.
uint32_t LoadExperiment(ISimChannel &k, const std::vector<TTech> &techs, bool orca4,
                        uint32_t block = 1019) {
    // All records are concatenated into one image, so a technique's record may straddle two LOAD
    // blocks. Each block says where it belongs by its start offset.
    Words all;
    for (const TTech &t : techs) {
        const Words r = Records(t, orca4);
        all.insert(all.end(), r.begin(), r.end());
    }
    // For example, 2100 words with block 1019 go as three loads: offsets 0, 1019 and 2038, with
    // counts 1019, 1019 and 62. A load of 1020 words is refused, as the refusals test shows.
    for (size_t at = 0; at < all.size(); at += block) {
        const size_t n = std::min<size_t>(block, all.size() - at);
        Words req = {CMD_KERNEL_LOAD_PROTOCOL, uint32_t(at), uint32_t(n)};
        req.insert(req.end(), all.begin() + std::ptrdiff_t(at),
                   all.begin() + std::ptrdiff_t(at + n));
        const TAnswer a = Call(k, req);
        // Every block must succeed with code 0 and the single status word 0; the block offset in
        // the message locates a failing one.
        EXPECT_EQ(a.code, 0);
        EXPECT_EQ(a.words, Words{0}) << "block at " << at;
    }
    // MAKE takes the number of techniques, not a word count; the channel finds each record's
    // boundary from its size word.
    const TAnswer m = Call(k, {CMD_KERNEL_MAKE_PROTOCOL, uint32_t(techs.size())});
    EXPECT_EQ(m.code, 0);
    // An answer without words yields 99, which differs from both the 0 (made) and 1 (refused)
    // statuses the tests compare against.
    return m.words.empty() ? 99u : m.words[0];
}

// A data answer decoded by its layout.
struct TData {
    // One structure for both answer layouts, so the tests can read fields by name whichever device
    // is used.
    uint32_t nbRaws = 0, nbCols = 0, memFilled = 0, techId = 0, techIndex = 0, process = 0;
    float timeBase = 0;
    uint64_t startMs = 0;
    uint32_t state = 0, loop = 0, skipped = 0;
    float elapsed = 0, ewe = 0, i = 0, ece = 0, freq = 0, rcomp = 0, eweOffset = 0;
    uint32_t iRange = 0, eweRange = 0, eceRange = 0, flags = 0;
    int32_t optErr = 0, optPos = 0;
    // Index into raw of the first word of the first point row; rows follow each other nbCols words
    // apart.
    uint32_t first = 0;  // first point word
    Words raw;
};

TData Decode(const Words &a, bool orca4, uint32_t ff) {
    // Uses .at, so reading a float word past the end of the answer throws instead of reading out
    // of range.
    auto f = [&](uint32_t k) { return ConvertUInt32toIEEE(a.at(k), ff); };
    TData d;
    d.raw = a;
    if (orca4) {
        // In the ORCA4 layout, word 0 is the header length h and word h is the length c of the
        // current-values block. Points start at h + c. With the layout test's h = 14 and c = 17,
        // first is 31, the base that test uses.
        const uint32_t h = a.at(0), c = a.at(h);
        d.nbRaws = a[1];
        d.nbCols = a[2];
        d.memFilled = a[3];
        d.techId = a[4];
        d.techIndex = a[5];
        d.process = a[6];
        d.timeBase = f(7);
        // The start time spans two words, high word first, regardless of the float format.
        d.startMs = uint64_t(a[8]) << 32 | a[9];
        d.state = a[10];
        d.elapsed = f(11);
        d.loop = a[12];
        d.skipped = a[13];
        d.ewe = f(h + 1);
        d.i = f(h + 2);
        d.ece = f(h + 3);
        d.iRange = a[h + 4];
        d.eweRange = a[h + 5];
        d.eweOffset = f(h + 6);
        // The ORCA4 current-values block keeps gaps between the named words. h + 7, h + 9, h + 10
        // and h + 14 are not read here.
        d.eceRange = a[h + 8];
        d.flags = a[h + 11];
        d.freq = f(h + 12);
        d.rcomp = f(h + 13);
        d.optErr = int32_t(a[h + 15]);
        d.optPos = int32_t(a[h + 16]);
        d.first = h + c;
    } else {
        // The ORCA3 layout is fixed: every field sits at a constant index and points always start
        // at word 30, the base the layout test checks.
        d.nbRaws = a.at(0);
        d.nbCols = a[1];
        d.memFilled = a[2];
        d.techId = a[3];
        d.process = a[4];
        d.timeBase = f(5);
        d.ewe = f(6);
        d.i = f(7);
        d.ece = f(8);
        d.iRange = a[9];
        d.flags = a[10];
        d.eweRange = a[11];
        d.eweOffset = f(12);
        d.techIndex = a[13];
        d.state = a[14];
        d.skipped = a[15];
        d.eceRange = a[16];
        d.loop = a[18];
        d.startMs = uint64_t(a[19]) << 32 | a[20];
        d.elapsed = f(21);
        d.freq = f(22);
        d.rcomp = f(23);
        d.optErr = int32_t(a[24]);
        d.optPos = int32_t(a[25]);
        d.first = 30;
    }
    return d;
}

// One point as the host reads it.
struct TPoint {
    // The index and id of the technique that produced the point, copied from the answer's header.
    // Every point of one answer shares them.
    uint32_t techIndex, techId;
    double t;
    std::vector<double> v;   // the float columns
    std::vector<int32_t> n;  // the int columns (cycle, point number)
};

// A channel with a clock the test moves.
struct TBench {
    TSimSlot slot;
    uint8_t device;
    TSimRunSettings run;
    // The test-driven clock in seconds. Only moves forward from this start matter, since point
    // times are counted from the experiment's start.
    double now = 1000.0;
    std::unique_ptr<TSimKernelChannel> k;
    bool orca4;
    uint32_t ff;

    // Only KOVA_DEV_ORCA72 selects the ORCA4 answer layout. optErr 3 and optPos 7 are the values
    // the layout test expects at the end of the current-values block.
    explicit TBench(uint8_t dev = KOVA_DEV_ORCA3, uint32_t floatFormat = 0,
                    TSimRunSettings settings = {}, uint32_t memWords = 262144)
        : device(dev), run(settings), orca4(dev == KOVA_DEV_ORCA72), ff(floatFormat) {
        slot.progCode = KOVA_FIRM_KERNEL;
        slot.progVersion = 524;
        slot.fpgaLoaded = true;
        slot.channel.floatFormat = floatFormat;
        slot.channel.memWords = memWords;
        slot.channel.optErr = 3;
        slot.channel.optPos = 7;
        // The channel reads its clock through the lambda below, which captures this. A TBench must
        // therefore stay where it was built for as long as the channel runs.
        k = std::make_unique<TSimKernelChannel>(slot, 1, device, run);
        k->SetClock([this] { return now; });
    }
    // GET_DATA asks for at most nbpts points. With 0 the answer holds only the header and current
    // values.
    TData Poll(uint32_t nbpts = 500) {
        const TAnswer a = Call(*k, {CMD_KERNEL_GET_DATA, nbpts, 0});
        EXPECT_EQ(a.code, 0);
        return Decode(a.words, orca4, ff);
    }
    // The points of one answer.
    std::vector<TPoint> Points(const TData &d) const {
        std::vector<TPoint> out;
        const TSimTechniqueShape *s = SimTechniqueShape(d.techId);
        if (!s) return out;
        // OCV rows carry only Ewe. Techniques whose shape has 9 columns carry 7 floats; all others
        // carry 2 (Ewe and I). Columns after the floats are integers, for example a CA row of 5
        // words is 2 time words, 2 floats and 1 cycle word.
        const uint32_t floats = d.techId == KOVA_TECHID_OCV ? 1 : s->columns == 9 ? 7 : 2;
        for (uint32_t r = 0; r < d.nbRaws; ++r) {
            const uint32_t *w = d.raw.data() + d.first + r * d.nbCols;
            TPoint p{d.techIndex, d.techId, 0, {}, {}};
            // The two time words count 10 us ticks. They are joined in the format's word order
            // (low first for IEEE, high first for the TI format) and scaled to seconds.
            p.t = double(MakeTimeCounter(w[0], w[1], ff)) * 1e-5;
            for (uint32_t c = 0; c < floats; ++c) p.v.push_back(ConvertUInt32toIEEE(w[2 + c], ff));
            for (uint32_t c = 2 + floats; c < d.nbCols; ++c) p.n.push_back(int32_t(w[c]));
            out.push_back(p);
        }
        return out;
    }
    // Moves the clock by `step` seconds per poll until the channel stops and
    // its memory is empty; every point, and every answer.
    std::vector<TPoint> RunToEnd(double step, uint32_t nbpts = 500,
                                 std::vector<TData> *answers = nullptr, int maxPolls = 100000) {
        std::vector<TPoint> all;
        for (int i = 0; i < maxPolls; ++i) {
            // The clock moves before each poll, so step sets how much recorded data each answer
            // can hold.
            now += step;
            const TData d = Poll(nbpts);
            if (answers) answers->push_back(d);
            const auto p = Points(d);
            all.insert(all.end(), p.begin(), p.end());
            if (d.state == KOVA_STATE_STOP && d.memFilled == 0 && d.nbRaws == 0) break;
        }
        return all;
    }
    // START must answer code 0. The experiment must already be loaded and made, or the channel
    // runs idle.
    void Start() { EXPECT_EQ(Call(*k, {CMD_KERNEL_START_PROTOCOL}).code, 0); }
};

std::string Message(ISimChannel &k) {
    // Word 0 of the answer is skipped. Each later word gives one character from its low byte, so
    // an answer with no queued message yields an empty string.
    const TAnswer a = Call(k, {CMD_KERNEL_GET_MESSAGE});
    std::string s;
    for (size_t i = 1; i < a.words.size(); ++i) s += char(a.words[i] & 0xFF);
    return s;
}

// ---------------------------------------------------------------------------
// Answer layouts
// ---------------------------------------------------------------------------

TEST(SimExperiment, DataAnswerLayoutsWordByWord) {
    // The ORCA3 layout is checked with the TI float format only; the ORCA4 layout is checked with
    // both formats.
    const struct {
        const char *what;
        uint8_t device;
        uint32_t ff;
    } cases[] = {
        {"ORCA3 layout, TI C30", KOVA_DEV_ORCA3, KOVA_FLOAT_TYPE_TI},
        {"ORCA4 layout, IEEE", KOVA_DEV_ORCA72, KOVA_FLOAT_TYPE_IEEE},
        {"ORCA4 layout, TI C30", KOVA_DEV_ORCA72, KOVA_FLOAT_TYPE_TI},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TBench b(c.device, c.ff);
        // A 2 s rest at 0.25 s intervals on the 5 V range, which the Ewe and Ece range words must
        // then show.
        ASSERT_EQ(LoadExperiment(*b.k, {Ocv(c.ff, 2.0, 0, 0.25, KOVA_ERANGE_5)}, b.orca4), 0u);
        // Wall-clock milliseconds taken just before START, so the start time the channel reports
        // can be bounded to the next 5 s.
        const int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
        b.Start();
        b.now += 1.0;  // 1 s of the 2 s rest: points at 0, 0.25 .. 1.0
        const TAnswer raw = Call(*b.k, {CMD_KERNEL_GET_DATA, 500, 0});
        ASSERT_EQ(raw.code, 0);
        const Words &a = raw.words;
        // 30 header words on ORCA3. On ORCA4 it is 14 header words plus a 17-word current-values
        // block, which is 31.
        const uint32_t base = b.orca4 ? 31 : 30;
        // Five points of three words each: two time words and Ewe.
        ASSERT_EQ(a.size(), base + 5 * 3);
        const uint32_t zero = ConvertIEEEtoUInt32(0.0f, c.ff);
        // The Ewe the simulated cell shows at rest. It is compared bit for bit in the answer's own
        // float format.
        const uint32_t rest = ConvertIEEEtoUInt32(0.05f, c.ff);
        if (b.orca4) {
            EXPECT_EQ(a[0], 14u);
            EXPECT_EQ(a[1], 5u);  // rows
            EXPECT_EQ(a[2], 3u);  // columns
            EXPECT_EQ(a[3], 0u);  // nothing left
            EXPECT_EQ(a[4], uint32_t(KOVA_TECHID_OCV));
            EXPECT_EQ(a[5], 0u);
            EXPECT_EQ(a[6], 0u);
            EXPECT_EQ(a[7], ConvertIEEEtoUInt32(1e-5f, c.ff));
            EXPECT_EQ(a[10], uint32_t(KOVA_STATE_RUN));
            EXPECT_EQ(a[11], ConvertIEEEtoUInt32(1.0f, c.ff));
            EXPECT_EQ(a[12], 0u);
            EXPECT_EQ(a[13], 0u);
            // The length of the current-values block; Decode adds it to the header length to find
            // the first point.
            EXPECT_EQ(a[14], 17u);
            EXPECT_EQ(a[15], rest);                                        // Ewe
            EXPECT_EQ(a[16], zero);                                        // I
            EXPECT_EQ(a[17], ConvertIEEEtoUInt32(-0.025f, c.ff));          // Ece
            EXPECT_EQ(a[18], uint32_t(KOVA_IRANGE_AUTO));                  // no current range set
            EXPECT_EQ((Words{a[19], a[20], a[21]}), (Words{1, zero, 0}));  // Ewe range
            EXPECT_EQ((Words{a[22], a[23], a[24]}), (Words{1, zero, 0}));  // Ece range
            EXPECT_EQ(a[25], 0u);                                          // flags
            EXPECT_EQ(a[26], zero);                                        // frequency
            EXPECT_EQ(a[27], zero);                                        // Rcomp
            EXPECT_EQ(a[28], 0u);                                          // MuxPad
            EXPECT_EQ(a[29], 3u);
            EXPECT_EQ(a[30], 7u);
        } else {
            // ORCA3 words 0 to 18, in the order Decode reads them. Words 19 and 20 are the start
            // time, checked only by range further down.
            const Words expect = {5,
                                  3,
                                  0,
                                  KOVA_TECHID_OCV,
                                  0,
                                  ConvertIEEEtoUInt32(1e-5f, c.ff),
                                  rest,
                                  zero,
                                  ConvertIEEEtoUInt32(-0.025f, c.ff),
                                  KOVA_IRANGE_AUTO,
                                  0,
                                  1,
                                  zero,
                                  0,
                                  KOVA_STATE_RUN,
                                  0,
                                  1,
                                  zero,
                                  0};
            for (size_t k = 0; k < expect.size(); ++k) EXPECT_EQ(a[k], expect[k]) << "word " << k;
            // ORCA3 words 21 to 25: elapsed time, frequency, Rcomp, then the optErr and optPos
            // values set on the slot. Words 26 to 29 are zero.
            EXPECT_EQ(a[21], ConvertIEEEtoUInt32(1.0f, c.ff));
            EXPECT_EQ(a[22], zero);
            EXPECT_EQ(a[23], zero);
            EXPECT_EQ(a[24], 3u);
            EXPECT_EQ(a[25], 7u);
            EXPECT_EQ((Words{a[26], a[27], a[28], a[29]}), (Words{0, 0, 0, 0}));
        }
        const TData d = Decode(a, b.orca4, c.ff);
        EXPECT_GE(int64_t(d.startMs), before);
        EXPECT_LE(int64_t(d.startMs), before + 5000);
        // Points: ticks of 10 us in the board's word order, then Ewe.
        for (uint32_t r = 0; r < 5; ++r) {
            const uint32_t *w = a.data() + base + 3 * r;
            const uint32_t ticks = 25000 * r;
            if (c.ff == KOVA_FLOAT_TYPE_IEEE) {
                EXPECT_EQ(w[0], ticks) << "low word first";
                EXPECT_EQ(w[1], 0u);
            } else {
                EXPECT_EQ(w[0], 0u) << "high word first";
                EXPECT_EQ(w[1], ticks);
            }
            EXPECT_EQ(w[2], rest) << "row " << r;
        }
        // Current values only: no points even when some wait.
        b.now += 0.5;
        const TData cur = b.Poll(0);
        EXPECT_EQ(cur.nbRaws, 0u);
        EXPECT_EQ(cur.memFilled, 6u);
        EXPECT_EQ(cur.raw.size(), base);
        EXPECT_EQ(Call(*b.k, {CMD_KERNEL_GET_CH_INFOS}).words[2], 6u) << "descriptor word 2";
        // The end: the last points, then STOP and the message.
        b.now += 1.0;
        const TData end = b.Poll();
        EXPECT_EQ(end.nbRaws, 4u);  // 1.25 .. 2.0
        EXPECT_EQ(end.state, uint32_t(KOVA_STATE_STOP));
        EXPECT_FLOAT_EQ(end.elapsed, 2.0f);
        EXPECT_EQ(Call(*b.k, {CMD_KERNEL_GET_CH_INFOS}).words[0], uint32_t(KOVA_STATE_STOP));
        // Messages are queued in order, and each GET_MESSAGE call takes the oldest one.
        EXPECT_EQ(Message(*b.k), "experiment started");
        EXPECT_EQ(Message(*b.k), "experiment finished");
    }
}

TEST(SimExperiment, AnswersHoldWhatFitsAndTheWantedCount) {
    TBench b(KOVA_DEV_ORCA3, 0);
    // One CA step of 0.3 V for 10 s with a point every 1 ms.
    ASSERT_EQ(LoadExperiment(*b.k, {Steps(KOVA_TECHID_CA, 0, {{0.3, 10}}, 0.001, 0)}, false), 0u);
    b.Start();
    b.now += 1.0;  // 1000 points of 5 words waiting
    const TData a = b.Poll(500);
    // 500 points are asked for, but an answer holds at most 1022 words. With 30 header words and
    // 5-word rows that is (1022 - 30) / 5 = 198 rows.
    EXPECT_EQ(a.nbRaws, (1022u - 30u) / 5u) << "what fits in 1022 words";
    EXPECT_EQ(a.raw.size(), 30u + a.nbRaws * 5u);
    // The remaining 802 points times 5 words gives 4010 words still in memory.
    EXPECT_EQ(a.memFilled, (1000u - a.nbRaws) * 5u);
    const TData c = b.Poll(7);
    EXPECT_EQ(c.nbRaws, 7u);
    EXPECT_EQ(c.memFilled, (1000u - a.nbRaws - 7u) * 5u);
    // The expected time implies the CA's k-th point (counting from 0) lies at (k + 1) * dT. After
    // 198 points the next is at 0.199 s, so nothing was lost or reordered between answers.
    EXPECT_NEAR(b.Points(c).front().t, 0.001 * (a.nbRaws + 1), 1e-9) << "the next points in order";
}

// ---------------------------------------------------------------------------
// The cell through the techniques
// ---------------------------------------------------------------------------

TEST(SimExperiment, CvPeaksFollowRandlesSevcik) {
    const TSimCellParams cell;
    // Randles-Sevcik predicts a peak current that grows with the square root of the scan rate. Two
    // rates check that the simulated peak follows it.
    for (double v : {0.02, 0.1}) {
        SCOPED_TRACE(v);
        TBench b;
        // Scan from 0.05 V up to 0.6 V, down to -0.2 V, ending there, one cycle, a point every 0.5
        // mV.
        ASSERT_EQ(LoadExperiment(*b.k, {Cv(0, 0.05, 0.6, -0.2, -0.2, v, 1, 0.0005)}, false), 0u);
        b.Start();
        // At 0.5 mV per point the forward sweep alone gives 1100 points and the return 1600, hence
        // the lower bound below.
        const auto pts = b.RunToEnd(2.0);
        ASSERT_GT(pts.size(), 2000u);
        const TPoint *top = &pts[0], *bottom = &pts[0];
        for (const TPoint &p : pts) {
            if (p.v[1] > top->v[1]) top = &p;
            if (p.v[1] < bottom->v[1]) bottom = &p;
        }
        // Randles-Sevcik peak for one electron at 25 C: 0.4463 F A C sqrt(F v D / (R T)).
        const double rs = 0.4463 * kF * cell.A * cell.C * std::sqrt(kF * v * cell.D / (kR * kT));
        // The faradaic peak: less the charging current on the way up.
        const double ip = top->v[1] - cell.Cdl * v;
        EXPECT_NEAR(ip / rs, 1.0, 0.02) << ip << " vs " << rs;
        // For a reversible one-electron couple the anodic peak lies about 28.5 mV above E0, and
        // the cathodic peak the same distance below.
        EXPECT_NEAR(top->v[0], cell.E0 + 0.0285, 0.004);
        EXPECT_LT(bottom->v[1], -0.5 * ip) << "the reduction peak on the way back";
        EXPECT_NEAR(bottom->v[0], cell.E0 - 0.0285, 0.006);
        // Time and potential go together on the scan.
        EXPECT_NEAR(top->t, (top->v[0] - 0.05) / v, 1e-3);
    }
}

TEST(SimExperiment, CaFollowsCottrell) {
    const TSimCellParams cell;
    TBench b;
    // A 0.8 V step for 2 s with points every 10 ms gives exactly 200 points.
    ASSERT_EQ(LoadExperiment(*b.k, {Steps(KOVA_TECHID_CA, 0, {{0.8, 2.0}}, 0.01, 0)}, false), 0u);
    b.Start();
    const auto pts = b.RunToEnd(0.5);
    ASSERT_EQ(pts.size(), 200u);
    for (const TPoint &p : pts) {
        EXPECT_FLOAT_EQ(p.v[0], 0.8f);
        EXPECT_EQ(p.n.at(0), 0);
        if (p.t < 0.02) continue;  // the first few steps
        // Cottrell current for one electron: F A C sqrt(D / (pi t)).
        const double cottrell = kF * cell.A * cell.C * std::sqrt(cell.D / (M_PI * p.t));
        EXPECT_NEAR(p.v[1] / cottrell, 1.0, 0.02) << "t " << p.t;
    }
}

TEST(SimExperiment, PeisShowsRsAndTheWarburgTail) {
    const TSimCellParams cell;
    // An ORCA4 channel with float format 1, so the EIS points go through the ORCA4 layout and that
    // format.
    TBench b(KOVA_DEV_ORCA72, 1);
    ASSERT_EQ(
        LoadExperiment(*b.k, {Eis(KOVA_TECHID_PEIS, 1, cell.E0, 0.01, 1e5, 0.01, 5, 2, 0.1)}, true),
        0u);
    b.Start();
    const auto pts = b.RunToEnd(60.0);
    // 1e5 Hz down to 0.01 Hz is 7 decades. At 5 points a decade plus the last frequency that gives
    // 7 * 5 + 1 = 36 points.
    ASSERT_EQ(pts.size(), 36u);  // 7 decades, 5 a decade, both ends
    EXPECT_FLOAT_EQ(pts.front().v[0], 1e5f);
    EXPECT_FLOAT_EQ(pts.back().v[0], 0.01f);
    // High frequency: the solution resistance.
    EXPECT_NEAR(pts.front().v[1], cell.Rs, 0.02 * cell.Rs);
    // Columns as the test reads them: v[0] frequency, v[1] |Z|, v[2] phase in degrees. Near-zero
    // phase at 1e5 Hz means the cell looks purely resistive there.
    EXPECT_NEAR(pts.front().v[2], 0, 1.0);
    // Low frequency: -Im Z against Re Z at 45 degrees, Re Z against w^-1/2
    // by the Warburg coefficient (surface at E0: half of C each).
    auto re = [](const TPoint &p) { return p.v[1] * std::cos(p.v[2] * M_PI / 180); };
    auto im = [](const TPoint &p) { return -p.v[1] * std::sin(p.v[2] * M_PI / 180); };
    const TPoint &p1 = pts[pts.size() - 2], &p2 = pts.back();
    EXPECT_NEAR((im(p2) - im(p1)) / (re(p2) - re(p1)), 1.0, 0.05);
    // The Warburg coefficient for one electron, with oxidised and reduced forms each at C/2 at the
    // surface because the cell is held at E0.
    const double sigma =
        4 * kR * kT / (kF * kF * cell.A * std::sqrt(2.0) * cell.C * std::sqrt(cell.D));
    const double w1 = 2 * M_PI * p1.v[0], w2 = 2 * M_PI * p2.v[0];
    EXPECT_NEAR((re(p2) - re(p1)) / (1 / std::sqrt(w2) - 1 / std::sqrt(w1)), sigma, 0.05 * sigma);
    // Amplitudes: the potential's as asked, the current's by |Z|; the
    // potential held at E_DC.
    for (const TPoint &p : pts) {
        EXPECT_FLOAT_EQ(p.v[3], 0.01f);
        // The current amplitude must equal the 10 mV potential amplitude divided by |Z|.
        EXPECT_NEAR(p.v[4], 0.01 / p.v[1], 1e-6 * p.v[4]);
        EXPECT_FLOAT_EQ(p.v[5], float(cell.E0));
    }
    // Points come one per frequency, each after (wait + average) periods.
    EXPECT_NEAR(pts.back().t - pts[pts.size() - 2].t, 2.1 / 0.01, 1e-3);
}

TEST(SimExperiment, CpRisesAtTheSandTimeAndSaturates) {
    const TSimCellParams cell;
    const double i = 200e-6;
    const double nfac = kF * cell.A * cell.C;
    // Sand time tau = (F A C)^2 pi D / (4 i^2); before it the surface concentration is still
    // non-zero.
    const double sand = nfac * nfac * M_PI * cell.D / (4 * i * i);  // about 1.8 s
    TBench b;
    // A 200 uA step for 4 s with 5 ms points, on the 1 mA current range and the 2.5 V potential
    // range.
    ASSERT_EQ(LoadExperiment(*b.k,
                             {Steps(KOVA_TECHID_CP, 0, {{i, 4.0}}, 0.005, 0, 0, KOVA_IRANGE_1mA,
                                    KOVA_ERANGE_2_5)},
                             false),
              0u);
    b.Start();
    std::vector<TData> answers;
    const auto pts = b.RunToEnd(0.25, 500, &answers);
    ASSERT_FALSE(pts.empty());
    // Sand: C_R(0) = C (1 - sqrt(t / tau)), the surface at equilibrium.
    size_t checked = 0;
    for (const TPoint &p : pts) {
        // Before the transition the applied current must come back as given.
        if (p.t < 0.9 * sand) {
            EXPECT_FLOAT_EQ(p.v[1], float(i));
        }
        for (double q : {0.25, 0.5, 0.75}) {
            // The window is half a recording interval wide on each side, so at most one point
            // matches each fraction q. That lets checked come to exactly 3.
            if (std::fabs(p.t - q * sand) > 0.0025) continue;
            // Nernst for the surface ratio sqrt(q) / (1 - sqrt(q)) at t = q tau, plus the ohmic
            // drop i Rs.
            const double e =
                cell.E0 + kR * kT / kF * std::log(std::sqrt(q) / (1 - std::sqrt(q))) + i * cell.Rs;
            EXPECT_NEAR(p.v[0], e, 0.003) << "t " << p.t;
            ++checked;
        }
        if (p.t > 1.2 * sand) {
            EXPECT_GT(p.v[0], cell.E0 + 0.3) << "beyond the transition, t " << p.t;
        }
    }
    EXPECT_EQ(checked, 3u);
    EXPECT_FLOAT_EQ(pts.back().v[0], 2.5f) << "clamped at the range's limit";
    bool saturated = false;
    // Bit value 32 of the flags must appear in at least one answer once the potential is pinned at
    // the range's limit.
    for (const TData &d : answers) saturated = saturated || (d.flags & 32u);
    EXPECT_TRUE(saturated);
}

TEST(SimExperiment, FlagsFollowTheRanges) {
    // 0.8 V against a 10 uA range: the current overflows; the potential fits.
    TBench b;
    ASSERT_EQ(LoadExperiment(
                  *b.k, {Steps(KOVA_TECHID_CA, 0, {{0.8, 5}}, 0.1, 0, 0, KOVA_IRANGE_10uA)}, false),
              0u);
    b.Start();
    b.now += 1.0;
    const TData d = b.Poll(0);
    // Bit value 1 marks the current overflow. The range word still reports the fixed 10 uA range,
    // and process stays 0 for CA.
    EXPECT_EQ(d.flags, 1u);
    EXPECT_EQ(d.iRange, uint32_t(KOVA_IRANGE_10uA));
    EXPECT_EQ(d.process, 0u);
    // Auto range: never.
    TBench a;
    ASSERT_EQ(LoadExperiment(*a.k, {Steps(KOVA_TECHID_CA, 0, {{0.8, 5}}, 0.1, 0)}, false), 0u);
    a.Start();
    a.now += 1.0;
    EXPECT_EQ(a.Poll(0).flags, 0u);
    // A potential beyond the 2.5 V range.
    TBench e;
    ASSERT_EQ(LoadExperiment(*e.k, {Steps(KOVA_TECHID_CA, 0, {{-3.0, 5}}, 0.1, 0)}, false), 0u);
    e.Start();
    e.now += 1.0;
    // Bit value 4 marks a potential outside the 2.5 V range, with the current range on auto.
    EXPECT_EQ(e.Poll(0).flags, 4u);
}

// ---------------------------------------------------------------------------
// The sequencer
// ---------------------------------------------------------------------------

TEST(SimExperiment, LoopRunsTheSequenceAgain) {
    TBench b(KOVA_DEV_ORCA72, 1);
    // Sequence: a 0.1 s CA step (10 points at 10 ms), a CV from 0.05 to 0.3 V and back at 1 V/s
    // with 5 mV points (100 points in 0.5 s), then a loop back to index 0 once.
    ASSERT_EQ(LoadExperiment(*b.k,
                             {Steps(KOVA_TECHID_CA, 1, {{0.5, 0.1}}, 0.01, 0),
                              Cv(1, 0.05, 0.3, 0.05, 0.05, 1.0, 1, 0.005), Loop(1, 0)},
                             true),
              0u);
    b.Start();
    std::vector<TData> answers;
    const auto pts = b.RunToEnd(0.01, 500, &answers);
    // Runs in time order: a change of technique, or time going back to a
    // technique's start.
    std::vector<uint32_t> runs;
    // Answers with no points are skipped. Consecutive answers of the same technique collapse, so a
    // repeat shows as a new entry after a change of technique.
    for (const TData &d : answers) {
        if (d.nbRaws == 0) continue;
        if (runs.empty() || runs.back() != d.techIndex) runs.push_back(d.techIndex);
    }
    EXPECT_EQ(runs, (std::vector<uint32_t>{0, 1, 0, 1}));
    for (size_t k = 1; k < pts.size(); ++k) EXPECT_GT(pts[k].t, pts[k - 1].t) << k;
    // Each pass gives 10 CA points plus 100 CV points, and the loop makes two passes.
    EXPECT_EQ(pts.size(), 2u * (10 + 100));
    EXPECT_EQ(answers.front().loop, 0u);
    EXPECT_EQ(answers.back().loop, 1u);
    EXPECT_EQ(answers.back().state, uint32_t(KOVA_STATE_STOP));
    // Two passes of 0.1 s CA plus 0.5 s CV. The loop itself adds no time.
    EXPECT_NEAR(answers.back().elapsed, 2 * (0.1 + 0.5), 1e-3);
    for (const TData &d : answers) {
        if (d.nbRaws > 0) {
            // On this device and float format both CA and CV rows have 5 columns.
            EXPECT_EQ(d.nbCols, 5u);
        }
    }
    EXPECT_EQ(Message(*b.k), "experiment started");
    EXPECT_EQ(Message(*b.k), "experiment finished");
    EXPECT_EQ(Message(*b.k), "");
}

TEST(SimExperiment, CvCyclesAndProcessIndex) {
    TBench b;
    // Three cycles between 0 and 0.4 V at 1 V/s with 10 mV points, then a final sweep from 0 to
    // 0.2 V.
    ASSERT_EQ(LoadExperiment(*b.k, {Cv(0, 0.0, 0.4, 0.0, 0.2, 1.0, 3, 0.01)}, false), 0u);
    b.Start();
    std::map<int, int> perCycle;
    std::vector<TData> answers;
    const auto pts = b.RunToEnd(0.05, 500, &answers);
    for (const TPoint &p : pts) ++perCycle[p.n.at(0)];
    // Cycle 0: 0 -> 0.4 -> 0; cycles 1, 2: 0 -> 0.4 -> 0; the final sweep 0 -> 0.2.
    EXPECT_EQ(perCycle, (std::map<int, int>{{0, 80}, {1, 80}, {2, 100}}));
    EXPECT_NEAR(pts.back().v[0], 0.2, 1e-6);
    bool sawFinal = false;
    // The process index becomes 1 during the final sweep in at least one answer.
    for (const TData &d : answers) sawFinal = sawFinal || d.process == 1;
    EXPECT_TRUE(sawFinal);
}

TEST(SimExperiment, UpdateParamsReachesTheRunningStep) {
    TBench b;
    // A 0.3 V step lasting 100 s with points every 0.5 s, so each 10 s of clock brings 20 points.
    ASSERT_EQ(LoadExperiment(*b.k, {Steps(KOVA_TECHID_CA, 0, {{0.3, 100}}, 0.5, 0)}, false), 0u);
    b.Start();
    b.now += 10;
    auto before = b.Points(b.Poll());
    ASSERT_EQ(before.size(), 20u);
    for (const TPoint &p : before) EXPECT_FLOAT_EQ(p.v[0], 0.3f);
    const uint32_t w = ConvertIEEEtoUInt32(0.8f, 0), half = ConvertIEEEtoUInt32(0.5f, 0);
    // UPDATE_PARAMS words: technique index, number of pairs, then pairs of table position and
    // value, and a trailing 0. Position 0 is the first step's value, so the running step moves to
    // 0.8 V.
    EXPECT_EQ(Call(*b.k, {CMD_KERNEL_UPDATE_PARAMS, 0, 1, 0, w, 0}).code, 0);
    b.now += 10;
    auto after = b.Points(b.Poll());
    ASSERT_EQ(after.size(), 20u);
    for (const TPoint &p : after) EXPECT_FLOAT_EQ(p.v[0], 0.8f);
    // READ_PARAMS answers with the id, the table size, then the table, so word 2 is table position
    // 0.
    EXPECT_EQ(Call(*b.k, {CMD_KERNEL_READ_PARAMS, 0}).words.at(2), w);
    // Refused: no such technique, no such position, a count out of 1..10.
    const Words refused[] = {{CMD_KERNEL_UPDATE_PARAMS, 1, 1, 0, w, 0},
                             {CMD_KERNEL_UPDATE_PARAMS, 0, 1, 67, w, 0},
                             {CMD_KERNEL_UPDATE_PARAMS, 0, 2, 0, half, 67, w, 0},
                             {CMD_KERNEL_UPDATE_PARAMS, 0, 0, 0},
                             {CMD_KERNEL_UPDATE_PARAMS, 0, 11, 0, w, 0}};
    for (const Words &r : refused) {
        const TAnswer a = Call(*b.k, r);
        EXPECT_EQ(a.code, ERR_GEN_INVALIDPARAMETERS);
        EXPECT_TRUE(a.words.empty());
    }
    // The valid first pair of the mixed request was not applied either, so a request is checked as
    // a whole before any write.
    EXPECT_EQ(Call(*b.k, {CMD_KERNEL_READ_PARAMS, 0}).words.at(2), w) << "nothing applied";
}

TEST(SimExperiment, FullMemoryDropsAndCountsPoints) {
    TSimRunSettings run;
    run.numberPoints = true;
    // A memory of 100 words. With numbering on, each CA row is 6 words: 2 time words, Ewe, I,
    // cycle and point number.
    TBench b(KOVA_DEV_ORCA3, 0, run, 100);  // 100 words: 16 points of 6
    ASSERT_EQ(LoadExperiment(*b.k, {Steps(KOVA_TECHID_CA, 0, {{0.3, 10}}, 0.001, 0)}, false), 0u);
    b.Start();
    b.now += 1.0;  // 1000 points due
    const Words desc = Call(*b.k, {CMD_KERNEL_GET_CH_INFOS}).words;
    // Only 96 of the 100 words fill, because a row is stored whole or not at all.
    EXPECT_EQ(desc[2], 96u);
    const TData d = b.Poll();
    EXPECT_EQ(d.nbRaws, 16u);
    // Points due while memory is full are dropped and counted. That is roughly the 984 not stored,
    // with tolerance for where recording stopped and resumed.
    EXPECT_NEAR(double(d.skipped), 1000.0 - 16.0, 30.0);
    const auto first = b.Points(d);
    // Point numbers are given before storage, so the stored points are 0 to 15.
    for (size_t k = 0; k < first.size(); ++k) EXPECT_EQ(first[k].n.at(1), int32_t(k));
    // Room again: recording goes on, the numbers show the gap.
    b.now += 0.005;
    const auto next = b.Points(b.Poll());
    ASSERT_FALSE(next.empty());
    // Point numbers kept counting through the drops, so the first point after room was freed
    // carries a number past 900.
    EXPECT_GT(next.front().n.at(1), 900);
    EXPECT_EQ(b.Poll(0).skipped, d.skipped) << "nothing more lost";
}

TEST(SimExperiment, NumberedPointsArriveOnceAndInOrder) {
    TSimRunSettings run;
    run.numberPoints = true;
    TBench b(KOVA_DEV_ORCA72, 0, run);
    ASSERT_EQ(LoadExperiment(*b.k,
                             {Steps(KOVA_TECHID_CA, 0, {{0.4, 0.3}, {0.1, 0.2}}, 0.002, 0, 1),
                              Cv(0, 0.05, 0.5, 0.05, 0.05, 0.5, 2, 0.002), Ocv(0, 0.5, 0, 0.01)},
                             true),
              0u);
    b.Start();
    std::vector<TData> answers;
    // Irregular polls of a few points each.
    std::vector<TPoint> pts;
    for (int i = 0; i < 100000; ++i) {
        // The clock moves 1 to 13 ms per poll and 1 to 9 points are asked for, in patterns from
        // fixed multipliers, so the boundaries between answers fall irregularly.
        b.now += 0.001 * (1 + (i * 7919) % 13);
        const TData d = b.Poll(1 + (i * 31) % 9);
        const auto p = b.Points(d);
        pts.insert(pts.end(), p.begin(), p.end());
        if (d.state == KOVA_STATE_STOP && d.memFilled == 0 && d.nbRaws == 0) break;
    }
    ASSERT_GT(pts.size(), 1000u);
    for (size_t k = 0; k < pts.size(); ++k) {
        // The point number is the last integer column. It must equal the point's position in the
        // collected sequence, which rules out loss, repetition and reordering across answers and
        // techniques.
        ASSERT_EQ(pts[k].n.back(), int32_t(k)) << "point " << k;
        if (k > 0) {
            EXPECT_GE(pts[k].t, pts[k - 1].t);
        }
    }
    EXPECT_EQ(pts.back().techId, uint32_t(KOVA_TECHID_OCV));
}

// ---------------------------------------------------------------------------
// Loading, reading back, INIT
// ---------------------------------------------------------------------------

TEST(SimExperiment, ParametersAndSettingsReadBackFromWhatWasLoaded) {
    for (bool orca4 : {false, true}) {
        SCOPED_TRACE(orca4);
        TBench b(orca4 ? KOVA_DEV_ORCA72 : KOVA_DEV_ORCA3, 0);
        // CA and CV carry non-default ranges and bandwidths so GET_HARDSETTINGS must echo what was
        // loaded, not defaults.
        const TTech ca = Steps(KOVA_TECHID_CA, 0, {{0.3, 1}}, 0.1, 0, 0, KOVA_IRANGE_1mA,
                               KOVA_ERANGE_5, KOVA_BW_8);
        const TTech cv =
            Cv(0, 0, 1, -1, 0, 0.1, 1, 0.001, false, KOVA_IRANGE_10mA, KOVA_ERANGE_10, KOVA_BW_3);
        const TTech ocv = Ocv(0, 1, 0, 0.1, KOVA_ERANGE_2_5);
        // Blocks of 50 words: a technique spans blocks.
        ASSERT_EQ(LoadExperiment(*b.k, {ca, cv, ocv, Loop(2, 1)}, orca4, 50), 0u);
        // Read-back holds the id, the size of 67 and the table only. The revision word and ORCA4's
        // extra word are not returned, so both devices give the same answer.
        Words expect = {KOVA_TECHID_CA, 67};
        expect.insert(expect.end(), ca.table.begin(), ca.table.end());
        EXPECT_EQ(Call(*b.k, {CMD_KERNEL_READ_PARAMS, 0}).words, expect);
        EXPECT_EQ(Call(*b.k, {CMD_KERNEL_READ_PARAMS, 3}).words,
                  (Words{KOVA_TECHID_LOOP, 2, 2, 1}));
        // An index past the made techniques reads back as id 0 and size 0.
        EXPECT_EQ(Call(*b.k, {CMD_KERNEL_READ_PARAMS, 4}).words, (Words{0, 0}));
        const struct {
            uint32_t index;
            Words answer;
        } settings[] = {
            {0, {0, KOVA_TECHID_CA, 0, KOVA_IRANGE_1mA, KOVA_ERANGE_5, KOVA_BW_8}},
            {1, {0, KOVA_TECHID_CV, 0, KOVA_IRANGE_10mA, KOVA_ERANGE_10, KOVA_BW_3}},
            {2, {0, KOVA_TECHID_OCV, 0, KOVA_ERANGE_2_5}},
            {3, {0, KOVA_TECHID_LOOP, 0}},
            {4, {0, 0, 0}},
        };
        // Settings answers list only the ranges a technique has: CA and CV give current range,
        // potential range and bandwidth, OCV only its potential range, LOOP none.
        for (const auto &s : settings)
            EXPECT_EQ(Call(*b.k, {CMD_KERNEL_GET_HARDSETTINGS, s.index, 0}).words, s.answer)
                << s.index;
        // Descriptor word 15 counts the techniques of the made experiment: CA, CV, OCV and LOOP.
        EXPECT_EQ(Call(*b.k, {CMD_KERNEL_GET_CH_INFOS}).words[15], 4u);
        // A new experiment replaces it: a load at index 0, then MAKE.
        ASSERT_EQ(LoadExperiment(*b.k, {ocv}, orca4), 0u);
        // A new load at offset 0 followed by MAKE with 1 replaces the four-technique experiment
        // with the single OCV.
        EXPECT_EQ(Call(*b.k, {CMD_KERNEL_GET_CH_INFOS}).words[15], 1u);
        EXPECT_EQ(Call(*b.k, {CMD_KERNEL_READ_PARAMS, 0}).words.at(0), uint32_t(KOVA_TECHID_OCV));
    }
}

TEST(SimExperiment, LoadAndMakeRefusals) {
    TBench b;
    const Words fine = Records(Ocv(0, 1, 0, 0.1), false);
    // A LOAD answers with one word: 0 when accepted and 1 when refused. count overrides the
    // declared word count when it is 0 or more.
    auto load = [&](uint32_t index, Words values, int64_t count = -1) {
        Words req = {CMD_KERNEL_LOAD_PROTOCOL, index,
                     count < 0 ? uint32_t(values.size()) : uint32_t(count)};
        req.insert(req.end(), values.begin(), values.end());
        return Call(*b.k, req).words;
    };
    EXPECT_EQ(load(0, {}, 0), Words{1}) << "count 0";
    EXPECT_EQ(load(0, Words(1020, 0)), Words{1}) << "count 1020";
    EXPECT_EQ(load(0, Words(5, 0), 6), Words{1}) << "fewer words than the count";
    // Loading at 65535 accepts one word but refuses two, so the last loadable offset is 65535.
    EXPECT_EQ(load(65535, Words(2, 0)), Words{1}) << "beyond the memory";
    EXPECT_EQ(load(65535, Words(1, 0)), Words{0}) << "the last word";

    const struct {
        const char *what;
        Words memory;
        uint32_t n;
    } makes[] = {
        {"unknown technique", {999, 1, 4, 0, 0, 0, 0}, 1},
        {"table size not the technique's", {KOVA_TECHID_OCV, 1, 3, 0, 0, 0}, 1},
        {"runs past what was loaded", {fine.begin(), fine.end() - 1}, 1},
        {"more techniques than loaded", fine, 2},
        {"no technique", fine, 0},
    };
    for (const auto &m : makes) {
        EXPECT_EQ(load(0, m.memory), Words{0}) << m.what;
        EXPECT_EQ(Call(*b.k, {CMD_KERNEL_MAKE_PROTOCOL, m.n}).words, Words{1}) << m.what;
        EXPECT_EQ(Call(*b.k, {CMD_KERNEL_GET_CH_INFOS}).words[15], 0u) << m.what;
    }
    // A refused experiment runs idle: RUN, no points, until stopped.
    b.Start();
    b.now += 100;
    const TData d = b.Poll();
    EXPECT_EQ(d.state, uint32_t(KOVA_STATE_RUN));
    EXPECT_EQ(d.nbRaws, 0u);
    EXPECT_EQ(d.techId, 0u);
    EXPECT_FLOAT_EQ(d.elapsed, 100.0f);
    EXPECT_EQ(Call(*b.k, {CMD_KERNEL_STOP_PROTOCOL}).code, 0);
    EXPECT_EQ(b.Poll().state, uint32_t(KOVA_STATE_STOP));
}

TEST(SimExperiment, StopKeepsPointsInitClearsEverything) {
    TBench b;
    // A 0.3 V step for 10 s with 100 ms points: 1 s of clock makes 10 points.
    ASSERT_EQ(LoadExperiment(*b.k, {Steps(KOVA_TECHID_CA, 0, {{0.3, 10}}, 0.1, 0)}, false), 0u);
    b.Start();
    b.now += 1.0;
    Call(*b.k, {CMD_KERNEL_STOP_PROTOCOL});
    b.now += 5.0;
    TData d = b.Poll();
    EXPECT_EQ(d.state, uint32_t(KOVA_STATE_STOP));
    EXPECT_EQ(d.nbRaws, 10u) << "recorded before the stop";
    // Points recorded before STOP stay readable after it. The 5 s of clock after the stop adds
    // none.
    EXPECT_EQ(b.Poll().nbRaws, 0u) << "nothing after it";

    // A new start: its points follow those left over.
    b.Start();
    b.now += 0.5;
    Call(*b.k, {CMD_KERNEL_STOP_PROTOCOL});
    b.Start();
    b.now += 0.3;
    d = b.Poll();
    // 8 points wait from two runs, but the first answer stops at the run boundary and returns only
    // the first run's 5.
    EXPECT_EQ(d.nbRaws, 5u) << "the first run's points first";
    EXPECT_EQ(b.Poll().nbRaws, 3u) << "then the second's";
    b.now += 1.0;
    EXPECT_GT(Call(*b.k, {CMD_KERNEL_GET_CH_INFOS}).words[2], 0u);
    // INIT stops the channel, empties the point memory and clears the made experiment and the
    // loaded technique words.
    Call(*b.k, {CMD_KERNEL_INIT});
    const Words desc = Call(*b.k, {CMD_KERNEL_GET_CH_INFOS}).words;
    EXPECT_EQ(desc[0], uint32_t(KOVA_STATE_STOP));
    EXPECT_EQ(desc[2], 0u);
    EXPECT_EQ(desc[15], 0u);
    EXPECT_EQ(Call(*b.k, {CMD_KERNEL_READ_PARAMS, 0}).words, (Words{0, 0}));
    EXPECT_EQ(b.Poll().nbRaws, 0u);
    // The technique memory is empty too: MAKE finds nothing loaded.
    EXPECT_EQ(Call(*b.k, {CMD_KERNEL_MAKE_PROTOCOL, 1}).words, Words{1});
}

// ---------------------------------------------------------------------------
// Board settings
// ---------------------------------------------------------------------------

TEST(SimExperiment, BoardSettingsReachTheChannels) {
    // The orca3 preset with JSON applied on top. An empty string return means accepted; any other
    // string is the refusal.
    TSimBoard board = *SimPreset("orca3");
    ASSERT_EQ(SimApplyJson(board, R"({"timeScale": 1000, "numberPoints": true, "noise": 0.01,
                                      "seed": 42, "cell": {"Rs": 25, "ohmicDrop": true}})"),
              "");
    EXPECT_EQ(board.run.timeScale, 1000.0);
    EXPECT_TRUE(board.run.numberPoints);
    EXPECT_EQ(board.run.seed, 42u);
    EXPECT_EQ(board.run.cell.Rs, 25.0);
    EXPECT_TRUE(board.run.cell.ohmicDrop);
    // Cell fields the JSON does not name keep their defaults.
    EXPECT_EQ(board.run.cell.k0, TSimCellParams{}.k0);
    const struct {
        const char *json;
    } bad[] = {{R"({"timeScale": 0})"},   {R"({"timeScale": "fast"})"},  {R"({"noise": -1})"},
               {R"({"cell": {"D": 0}})"}, {R"({"cell": {"alpha": 1}})"}, {R"({"cell": {"Rz": 1}})"},
               {R"({"cell": 5})"},        {R"({"numberPoints": 1})"}};
    for (const auto &c : bad) {
        TSimBoard x = *SimPreset("orca3");
        EXPECT_NE(SimApplyJson(x, c.json), "") << c.json;
    }

    // The channel a server would install: high-frequency |Z| is the
    // board's Rs, the points carry their numbers, and the noise is the same
    // for the same seed.
    board.run.noise = 0;
    // Builds channel 0 from the board as a server would, drives it with its own clock from 0, and
    // returns the first answer of a GEIS from 1e5 to 1e3 Hz. That range at 2 points a decade is 5
    // points.
    auto runEis = [&](const TSimBoard &bd) {
        auto h = SimMakeChannel(bd, 0);
        auto *k = dynamic_cast<TSimKernelChannel *>(h.get());
        EXPECT_NE(k, nullptr);
        double now = 0;
        k->SetClock([&now] { return now; });
        EXPECT_EQ(LoadExperiment(*k, {Eis(KOVA_TECHID_GEIS, 0, 0, 1e-5, 1e5, 1e3, 2, 1, 0)}, false),
                  0u);
        Call(*k, {CMD_KERNEL_START_PROTOCOL});
        now += 1.0;
        return Decode(Call(*k, {CMD_KERNEL_GET_DATA, 500, 0}).words, false, 0);
    };
    const TData d = runEis(board);
    ASSERT_EQ(d.nbRaws, 5u);
    // 2 time words, 7 floats and the point number make 10 columns.
    EXPECT_EQ(d.nbCols, 10u);
    // Row 0's second float is |Z|, which equals the JSON's Rs of 25 ohm at 1e5 Hz.
    EXPECT_NEAR(ConvertUInt32toIEEE(d.raw[30 + 3], 0), 25.0, 0.5);
    // The point number is the last column: row 0 holds 0, and row 1, starting at word 40, holds 1.
    EXPECT_EQ(d.raw[30 + 9], 0u);
    EXPECT_EQ(d.raw[40 + 9], 1u);
    board.run.noise = 0.05;
    const TData n1 = runEis(board), n2 = runEis(board);
    // With noise on, two channels built from the same seed give identical point words. The noise
    // also moves |Z| away from the noise-free value.
    EXPECT_EQ(Words(n1.raw.begin() + 30, n1.raw.end()), Words(n2.raw.begin() + 30, n2.raw.end()));
    EXPECT_NE(ConvertUInt32toIEEE(n1.raw[30 + 3], 0), ConvertUInt32toIEEE(d.raw[30 + 3], 0));
}

TEST(SimExperiment, RealClockFollowsTheTimeScale) {
    TSimRunSettings run;
    // With no SetClock the channel follows real time scaled by 1000, so the 20 s rest takes about
    // 20 ms.
    run.timeScale = 1000;
    TSimSlot slot;
    slot.progCode = KOVA_FIRM_KERNEL;
    TSimKernelChannel k(slot, 1, KOVA_DEV_ORCA3, run);
    ASSERT_EQ(LoadExperiment(k, {Ocv(0, 20, 0, 1)}, false), 0u);  // 20 s: 20 ms here
    Call(k, {CMD_KERNEL_START_PROTOCOL});
    const auto t0 = std::chrono::steady_clock::now();
    uint32_t points = 0, state = KOVA_STATE_RUN;
    // Polls every 2 ms until STOP. The 4 s limit keeps a channel that never stops from hanging the
    // test.
    while (state == KOVA_STATE_RUN &&
           std::chrono::steady_clock::now() - t0 < std::chrono::seconds(4)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const TData d = Decode(Call(k, {CMD_KERNEL_GET_DATA, 500, 0}).words, false, 0);
        points += d.nbRaws;
        state = d.state;
    }
    EXPECT_EQ(state, uint32_t(KOVA_STATE_STOP));
    // The poll that saw STOP may leave points behind, so one more read collects them. A 20 s rest
    // at 1 s intervals gives points 0 to 20, which is 21.
    points += Decode(Call(k, {CMD_KERNEL_GET_DATA, 500, 0}).words, false, 0).nbRaws;
    EXPECT_EQ(points, 21u);
}

// ---------------------------------------------------------------------------
// Through the server (127.0.0.160)
// ---------------------------------------------------------------------------

TEST(SimExperimentServer, FullAnswersTravelTheLink) {
    TSimBoard b = *SimPreset("orca3");
    b.address = "127.0.0.160";
    b.run.timeScale = 1000;
    b.run.numberPoints = true;
    // A server for this one board. Open must return an empty string before the link client can
    // connect.
    TSimServer server({b});
    ASSERT_EQ(server.Open(), "");
    TSimThread loop(server);
    TSimLinkClient link(b);
    ASSERT_TRUE(link.Ok());
    // Channel 3 (0-based 2): a CA of 20 s, a point each ms (20 ms here).
    const TTech ca = Steps(KOVA_TECHID_CA, 0, {{0.4, 20}}, 0.001, 0);
    // The count word is patched in once the record's length is known, since the whole CA fits in
    // one block.
    Words req = {CMD_KERNEL_LOAD_PROTOCOL, 0, 0};
    const Words r = Records(ca, false);
    req[2] = uint32_t(r.size());
    req.insert(req.end(), r.begin(), r.end());
    ASSERT_EQ(link.Channel(2, req).words, Words{0});
    ASSERT_EQ(link.Channel(2, {CMD_KERNEL_MAKE_PROTOCOL, 1}).words, Words{0});
    ASSERT_EQ(link.Channel(2, {CMD_KERNEL_START_PROTOCOL}).code, 0);
    std::vector<int32_t> numbers;
    bool full = false;
    // A 1 ms pause between polls against 1 point per simulated ms at scale 1000, so points can
    // pile up faster than one answer carries. That is what fills some answers.
    for (int i = 0; i < 2000; ++i) {
        const TAnswer a = link.Channel(2, {CMD_KERNEL_GET_DATA, 500, 0});
        ASSERT_EQ(a.code, 0);
        const TData d = Decode(a.words, false, 0);
        ASSERT_EQ(a.words.size(), 30u + d.nbRaws * d.nbCols);
        // With numbering an ORCA3 CA row is 6 words, so a full answer holds (1022 - 30) / 6 = 165
        // rows.
        full = full || d.nbRaws == (1022u - 30u) / 6u;
        // The point number is the sixth word of each 6-word row.
        for (uint32_t k = 0; k < d.nbRaws; ++k) numbers.push_back(int32_t(a.words[30 + 6 * k + 5]));
        if (d.state == KOVA_STATE_STOP && d.memFilled == 0 && d.nbRaws == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(full) << "some answer was full";
    // 20 s at 1 ms gives 20000 points. All must arrive through the link, numbered 0 upwards
    // without gaps.
    ASSERT_EQ(numbers.size(), 20000u);
    for (size_t k = 0; k < numbers.size(); ++k) ASSERT_EQ(numbers[k], int32_t(k));
    // The other channels did not move.
    EXPECT_EQ(link.Channel(1, {CMD_KERNEL_GET_CH_INFOS}).words.at(0), uint32_t(KOVA_STATE_STOP));
}

}  // namespace
}  // namespace ferrox::sim
