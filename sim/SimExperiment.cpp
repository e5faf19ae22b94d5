// The emulated kernel's experiment: technique memory, sequencer, data memory.
#include "SimExperiment.h"

#include <algorithm>
#include <cmath>
#include <complex>

#include "FerroxDef.h"
#include "IEEEconv.h"
#include "SimChannel.h"

namespace ferrox::sim {

namespace {

// Each entry gives the technique id, its parameter count, its data columns and its setting
// positions. The columns are two time words plus the recorded values and ints, without the point
// number. For example, OCV has four parameters and records three words (time, time, Ewe), and its
// one setting is parameter 3. LOOP records nothing, so Columns() returns 0 for it.
constexpr TSimTechniqueShape kShapes[] = {
    {KOVA_TECHID_OCV, 4, 3, 1, {3, 0, 0}},    {KOVA_TECHID_CA, 67, 5, 3, {64, 65, 66}},
    {KOVA_TECHID_CP, 67, 5, 3, {64, 65, 66}}, {KOVA_TECHID_CV, 11, 5, 3, {8, 9, 10}},
    {KOVA_TECHID_PEIS, 10, 9, 3, {7, 8, 9}},  {KOVA_TECHID_GEIS, 10, 9, 3, {7, 8, 9}},
    {KOVA_TECHID_LOOP, 2, 0, 0, {0, 0, 0}},
};

// Solver steps: CV moves at most this far per step (V); CA/CP/EIS steps
// start at kFirstStep after a jump and grow by kGrowth up to kMaxStep (s).
constexpr double kCvSubStep = 0.5e-3;
// In CA/CP the step grows by 1.1 each solver step, so it takes about 97 steps (ln 1e4 / ln 1.1) to
// go from kFirstStep to kMaxStep.
constexpr double kFirstStep = 1e-5;
constexpr double kGrowth = 1.1;
constexpr double kMaxStep = 0.1;
// OCV steps are at most this long. They are cut shorter to meet the end of the rest or the next
// record time.
constexpr double kOcvStep = 0.1;
// The floor for every step length, so that a remainder at or below zero can never give a
// zero-length step that makes no progress.
constexpr double kEps = 1e-12;
// Times closer than this (well below the 10 us time base) are the same
// time: schedules built from single-precision parameters need not add up
// exactly.
constexpr double kTimeTol = 1e-6;
// Work bound of one Advance, in solver steps; the rest of the interval is skipped.
constexpr uint32_t kStepBudget = 50000;
// Caps the EIS frequency list: with at most 9999 intervals, it never holds more than 10000
// frequencies.
constexpr size_t kMaxFrequencies = 10000;

// Header sizes of the data answer: the ORCA4 form (14-word header and
// 17-word current values) and the fixed form.
constexpr uint32_t kOrca4Header = 14, kOrca4Values = 17, kFixedHeader = 30;
// The detector form of the current values: 18 words, word h included.
constexpr uint32_t kBkValues = 18;

// Flags() uses this as the overflow threshold of the current range. Ranges up to KOVA_IRANGE_1A
// are decades from 1e-10 A, so range value 3 gives 1e-7 A.
double FullScale(uint32_t iRange) {
    if (iRange <= KOVA_IRANGE_1A) return 1e-10 * std::pow(10.0, double(iRange));
    if (iRange == KOVA_IRANGE_10pA) return 1e-11;
    if (iRange == KOVA_IRANGE_1pA) return 1e-12;
    // With an infinite full scale, |I| > full scale is never true, so bit 0 of Flags() stays
    // clear.
    return INFINITY;  // booster and auto range: no overflow
}

}  // namespace

// Linear search of kShapes. An unknown id gives nullptr, which Make, Settle, CanRun and Columns
// treat as unusable or as having no columns.
const TSimTechniqueShape *SimTechniqueShape(uint32_t id) {
    for (const TSimTechniqueShape &s : kShapes)
        if (s.id == id) return &s;
    return nullptr;
}

// Any float format other than IEEE is treated as TI. memWords bounds the data memory (FWords) in
// words, not points.
TSimExperiment::TSimExperiment(const TSimRunSettings &settings, uint32_t floatFormat,
                               uint32_t memWords, bool orca4Layout, int32_t optErr, int32_t optPos,
                               uint32_t salt)
    : FSettings(settings),
      FFloat(floatFormat == kFloatFormatIEEE ? kFloatFormatIEEE : kFloatFormatTI),
      FCapacity(memWords),
      FOrca4(orca4Layout),
      FOptErr(optErr),
      FOptPos(optPos),
      FSalt(salt),
      FTechniques(std::make_shared<std::vector<TSimTechnique>>()),
      FCell(settings.cell),
      FIRange(KOVA_IRANGE_AUTO) {
    // Written as !(x > 0) so that NaN is also replaced by 1, along with zero and negative scales.
    if (!(FSettings.timeScale > 0)) FSettings.timeScale = 1.0;
}

// ---------------------------------------------------------------------------
// Technique memory and the experiment
// ---------------------------------------------------------------------------

uint32_t TSimExperiment::Load(const uint32_t *req, uint32_t reqWords) {
    // Word 1 is the start index and word 2 the word count; the data begins at word 3.
    if (reqWords < 3) return 1;
    const uint32_t index = req[1], count = req[2];
    // The checks are ordered so that the unsigned subtractions cannot wrap. reqWords is at least 3
    // here, and index is below the memory size before memory size minus index is taken.
    if (count < 1 || count > kSimMaxLoadCount || count > reqWords - 3 ||
        index >= kSimTechniqueMemoryWords || count > kSimTechniqueMemoryWords - index)
        return 1;
    // FLoaded is a high-water mark. A load at index 0 resets it, so Make sees only the words of
    // the new upload and any later ones.
    if (index == 0) FLoaded = 0;  // a new experiment
    // The memory is taken on the first load (many channels never load).
    if (FMemory.empty()) FMemory.assign(kSimTechniqueMemoryWords, 0u);
    // Earlier contents between loads are not cleared, so words skipped by a gap keep their old
    // values.
    std::copy_n(req + 3, count, FMemory.begin() + index);
    FLoaded = std::max(FLoaded, index + count);
    return 0;
}

void TSimExperiment::Settle(TSimTechnique &t) const {
    const TSimTechniqueShape *s = SimTechniqueShape(t.id);
    if (!s || t.params.size() != s->tableSize) return;
    t.settings.clear();
    for (uint32_t k = 0; k < s->nbSettings; ++k) t.settings.push_back(t.params[s->settings[k]]);
}

// The parser walks the loaded words. Each technique is its id, then its parameter count at offset
// countPos, then that many parameters. Example (non-ORCA4): an OCV at p=0 has its id at 0, the
// count 4 at 2 and its parameters at 3..6, and the next technique starts at p=7. p is 64-bit so p
// + countPos + 1 + n cannot wrap.
uint32_t TSimExperiment::Make(uint32_t count) {
    auto made = std::make_shared<std::vector<TSimTechnique>>();
    const uint32_t countPos = FOrca4 ? 3 : 2;
    uint64_t p = 0;
    bool ok = count >= 1 && count <= kSimTechniqueMemoryWords;
    for (uint32_t k = 0; ok && k < count; ++k) {
        if (p + countPos >= FLoaded) {
            ok = false;
            break;
        }
        TSimTechnique t;
        t.id = FMemory[p];
        const uint32_t n = FMemory[p + countPos];
        const TSimTechniqueShape *s = SimTechniqueShape(t.id);
        // A count that does not match the technique's table size, or parameters running past the
        // loaded words, refuses the whole experiment.
        if (!s || n != s->tableSize || p + countPos + 1 + n > FLoaded) {
            ok = false;
            break;
        }
        const auto first = FMemory.begin() + std::ptrdiff_t(p + countPos + 1);
        t.params.assign(first, first + n);
        Settle(t);
        made->push_back(std::move(t));
        p += countPos + 1 + n;
    }
    // A refused experiment leaves none: a start then runs idle.
    FTechniques = ok ? made : std::make_shared<std::vector<TSimTechnique>>();
    return ok ? 0 : 1;
}

// The request carries n pairs (parameter position, raw word) from word 3. n must be 1..10.
int16_t TSimExperiment::Update(const uint32_t *req, uint32_t reqWords) {
    if (reqWords < 3) return ERR_GEN_INVALIDPARAMETERS;
    const uint32_t index = req[1], n = req[2];
    if (index >= FTechniques->size() || n < 1 || n > 10 || reqWords < 3 + 2 * n)
        return ERR_GEN_INVALIDPARAMETERS;
    TSimTechnique &t = (*FTechniques)[index];
    // Every position is checked before anything is written, so a rejected update leaves the
    // technique unchanged.
    for (uint32_t i = 0; i < n; ++i)
        if (req[3 + 2 * i] >= t.params.size()) return ERR_GEN_INVALIDPARAMETERS;
    for (uint32_t i = 0; i < n; ++i) t.params[req[3 + 2 * i]] = req[4 + 2 * i];
    // Derives the settings copy again from the edited parameters.
    Settle(t);
    return 0;
}

// Nothing is checked here; Start's CanRun decides whether the list runs.
void TSimExperiment::SetTechniques(std::vector<TSimTechnique> techniques) {
    FTechniques = std::make_shared<std::vector<TSimTechnique>>(std::move(techniques));
}

// A list passes when it is not empty and every technique is known with its exact parameter count.
// A list made only of LOOPs also passes.
bool TSimExperiment::CanRun(const std::vector<TSimTechnique> &t) const {
    if (t.empty()) return false;
    return std::all_of(t.begin(), t.end(), [](const TSimTechnique &x) {
        const TSimTechniqueShape *s = SimTechniqueShape(x.id);
        return s && x.params.size() == s->tableSize;
    });
}

// ---------------------------------------------------------------------------
// The run
// ---------------------------------------------------------------------------

void TSimExperiment::Start(double now, int64_t epochMs) {
    // An unrunnable list still starts, but with FRun null. Advance then only moves the time
    // forward and no point is recorded.
    FRun = CanRun(*FTechniques) ? FTechniques : nullptr;
    FRunning = true;
    FFinished = false;
    FWall0 = now;
    FLost = 0;
    FT = 0;
    FEpochMs = epochMs;
    FLoops = 0;
    FSeq = 0;
    FSkipped = 0;
    FCell.Reset();
    FSaturated = false;
    FFreqNow = 0;
    FProcess = 0;
    // The seed fills the high 32 bits and the salt the low bits, so channels with the same seed
    // but different salts draw different noise.
    FRng = (uint64_t(FSettings.seed) << 32 | FSalt) ^ 0x9E3779B97F4A7C15ull;
    if (FRun) {
        // One loop counter per technique position. Only the entries at LOOP positions are counted
        // up.
        FLoopsDone.assign(FRun->size(), 0);
        BeginTechnique(0);
    } else {
        FKind = TKind::None;
    }
}

// The data memory (FWords, FSegments) and FFinished are kept, so points already recorded can still
// be read after a stop.
void TSimExperiment::Stop() {
    FRunning = false;
    FRun.reset();
    FKind = TKind::None;
    FSaturated = false;
    FFreqNow = 0;
}

// Unlike Stop, this discards the technique memory, the experiments and the recorded points.
void TSimExperiment::Init() {
    Stop();
    FFinished = false;
    FMemory.clear();
    FMemory.shrink_to_fit();
    FLoaded = 0;
    FTechniques = std::make_shared<std::vector<TSimTechnique>>();
    FWords.clear();
    FSegments.clear();
    FSkipped = 0;
    FT = 0;
    FLoops = 0;
    FCell.Reset();
}

// Reports a completed run once; the flag is cleared when read.
bool TSimExperiment::TakeFinished() {
    const bool f = FFinished;
    FFinished = false;
    return f;
}

// Valid only while FRun is set. Positions past the table read as 0.
uint32_t TSimExperiment::Param(uint32_t pos) const {
    const std::vector<uint32_t> &p = (*FRun)[FIndex].params;
    return pos < p.size() ? p[pos] : 0u;
}
// Takes the raw word as a float in the channel's float format.
float TSimExperiment::F(uint32_t pos) const { return ConvertUInt32toIEEE(Param(pos), FFloat); }
int32_t TSimExperiment::Int(uint32_t pos) const { return int32_t(Param(pos)); }

uint32_t TSimExperiment::Columns() const {
    if (!FRun) return 0;
    const TSimTechniqueShape *s = SimTechniqueShape((*FRun)[FIndex].id);
    if (!s || s->columns == 0) return 0;
    // The point number, when enabled, is one more word after the technique's columns.
    return s->columns + (FSettings.numberPoints ? 1 : 0);
}

// Any range value other than the two named ones gives 10 V.
double TSimExperiment::HalfRange(uint32_t eRange) const {
    switch (eRange) {
        case KOVA_ERANGE_2_5:
            return 2.5;
        case KOVA_ERANGE_5:
            return 5;
        default:
            return 10;
    }
}

// FRunSerial increases on every start, including a repeat of the same index through a LOOP. Record
// uses it to open a new segment for each pass.
void TSimExperiment::BeginTechnique(size_t index) {
    FIndex = index;
    ++FRunSerial;
    const uint32_t id = (*FRun)[index].id;
    FKind = id == KOVA_TECHID_OCV    ? TKind::Ocv
            : id == KOVA_TECHID_CA   ? TKind::Ca
            : id == KOVA_TECHID_CP   ? TKind::Cp
            : id == KOVA_TECHID_CV   ? TKind::Cv
            : id == KOVA_TECHID_PEIS ? TKind::Peis
            : id == KOVA_TECHID_GEIS ? TKind::Geis
                                     : TKind::Loop;
    FTTech = FT;
    // The potential and current at the start of the technique. CA/CP steps marked relative to the
    // initial value are offset by them.
    FEStart = FCell.Ewe();
    FIStart = FCell.I();
    FTIn = 0;
    FDtNext = kFirstStep;
    FLastRecT = 0;
    FLastRecX = NAN;
    FStepNo = FCycle = FLeg = 0;
    FAcc = FISum = 0;
    FNSum = 0;
    FProcess = 0;
    FFreqNow = 0;
    FSaturated = false;
    FCell.Restart();
    const TSimTechnique &t = (*FRun)[index];
    const TSimTechniqueShape *s = SimTechniqueShape(id);
    // Techniques with three settings set both the current and potential ranges. OCV sets only the
    // potential range, so FIRange keeps the previous technique's value.
    if (s && s->nbSettings == 3) {
        FIRange = t.params[s->settings[0]];
        FERange = t.params[s->settings[1]];
    } else if (s && s->nbSettings == 1) {
        FERange = t.params[s->settings[0]];
    }
    switch (FKind) {
        case TKind::Ocv: {
            const double v[] = {FCell.Ewe()};
            // FLastRecX is set right after, so the dE criterion measures from this first point.
            Record(v, 1, nullptr, 0);  // the potential at rest, at once
            FLastRecX = FCell.Ewe();
            break;
        }
        case TKind::Cv:
            // CV starts from Ei (parameter 0), not from the cell's present potential.
            FEApp = F(0);
            break;
        case TKind::Peis:
        case TKind::Geis: {
            FFreqs.clear();
            FFreq = 0;
            // n is the number of log intervals, giving n+1 frequencies from fi to ff inclusive.
            // Example: fi=1e5, ff=1, 10 per decade gives decades=5, n=50, and 51 frequencies
            // descending as fi·(ff/fi)^(k/50). A non-positive or non-finite bound leaves the list
            // empty, and StepEis ends the technique at once.
            const double fi = F(2), ff = F(3);
            const int32_t ppd = std::max(Int(4), 1);
            if (fi > 0 && ff > 0 && std::isfinite(fi) && std::isfinite(ff)) {
                const double decades = std::fabs(std::log10(ff / fi));
                const size_t n =
                    std::min<size_t>(size_t(std::lround(decades * ppd)), kMaxFrequencies - 1);
                for (size_t k = 0; k <= n; ++k)
                    FFreqs.push_back(n == 0 ? fi : fi * std::pow(ff / fi, double(k) / double(n)));
            }
            FDtNext = 1e-4;
            break;
        }
        default:
            break;
    }
}

// Skips every LOOP that follows the finished technique. Each LOOP either jumps back to its target,
// with parameter 0 the number of jumps and parameter 1 the target index, or is passed. Example:
// with [CA, LOOP(2, 0)], CA runs three times: two jumps, then the counter reaches 2 and the run
// goes past.
void TSimExperiment::EndTechnique() {
    FSaturated = false;
    FFreqNow = 0;
    size_t next = FIndex + 1;
    // LOOP techniques: jump back while jumps remain; they take no time.
    while (next < FRun->size() && (*FRun)[next].id == KOVA_TECHID_LOOP) {
        const TSimTechnique &l = (*FRun)[next];
        const int32_t times = int32_t(l.params[0]);
        const int32_t target = int32_t(l.params[1]);
        // A jump needs a technique that takes time between its target and it.
        bool work = false;
        // A negative target, or a target range holding only LOOPs, leaves work false. This
        // prevents jumps that would loop without time passing.
        for (size_t k = size_t(std::max(target, 0)); k < next && target >= 0; ++k)
            work = work || (*FRun)[k].id != KOVA_TECHID_LOOP;
        if (work && size_t(target) < next && times > 0 && FLoopsDone[next] < uint32_t(times)) {
            ++FLoopsDone[next];
            ++FLoops;
            // Loops inside the jumped-over part start afresh.
            for (size_t k = size_t(target); k < next; ++k) FLoopsDone[k] = 0;
            next = size_t(target);
        } else {
            // Cleared when passed, so an outer loop that comes back here counts the jumps again
            // from zero.
            FLoopsDone[next] = 0;
            ++next;
        }
    }
    // Past the last technique, the run ends: FFinished is set for TakeFinished and the run vector
    // is released.
    if (next >= FRun->size()) {
        FRunning = false;
        FFinished = true;
        FKind = TKind::None;
        FRun.reset();
        return;
    }
    BeginTechnique(next);
}

void TSimExperiment::Advance(double now) {
    if (!FRunning) return;
    // The experiment time wall-clock now corresponds to: elapsed wall time times timeScale, less
    // the time skipped before. Example: 2 s of wall time at scale 10 with 3 s skipped gives 17 s.
    const double limit = (now - FWall0) * FSettings.timeScale - FLost;
    if (!FRun) {  // idle run: time passes, nothing is recorded
        FT = std::max(FT, limit);
        return;
    }
    FFull = false;
    uint32_t steps = 0;
    const double t0 = FT;
    const uint64_t seq0 = FSeq;
    // Stops when a step no longer fits before the limit, when the data memory fills, or when the
    // step budget is used up.
    while (FRunning && FRun && !FFull && steps < kStepBudget) {
        if (!Step(limit)) break;
        ++steps;
    }
    if (FRunning && (FFull || steps >= kStepBudget) && limit > FT) {
        // Too much to simulate (or nowhere to put it): the rest of the
        // interval is skipped. Its points are counted as dropped at the rate
        // of this interval when the memory is full.
        if (FFull && FT > t0) {
            // Estimates the dropped points at the rate recorded in this call. Example: 100 points
            // over 0.5 s with 2 s left adds 400 to FSkipped and to FSeq, so point numbers show the
            // gap.
            const double rate = double(FSeq - seq0) / (FT - t0);
            const uint64_t lost = uint64_t(std::llround(rate * (limit - FT)));
            FSkipped = uint32_t(std::min<uint64_t>(FSkipped + lost, UINT32_MAX));
            FSeq += lost;
        }
        // The skipped time is written off, so the next limit starts from FT and the simulation
        // does not try to catch up.
        FLost += limit - FT;
    }
}

bool TSimExperiment::Fits(double dt, double limit) const {
    // A step that ends within kTimeTol of the limit is taken.
    return FT + dt <= limit + kTimeTol;
}

// Each technique's stepper returns false only when its next step would pass the limit. The state
// is then left unchanged so the same step is tried on the next Advance.
bool TSimExperiment::Step(double limit) {
    switch (FKind) {
        case TKind::Ocv:
            return StepOcv(limit);
        case TKind::Ca:
            return StepSteps(limit, false);
        case TKind::Cp:
            return StepSteps(limit, true);
        case TKind::Cv:
            return StepCv(limit);
        case TKind::Peis:
            return StepEis(limit, false);
        case TKind::Geis:
            return StepEis(limit, true);
        default:
            EndTechnique();  // a LOOP first in the sequence: nothing to do
            return true;
    }
}

// OCV: 0 Rest_time_T, 1 Record_every_dE, 2 Record_every_dT, 3 E_Range.
bool TSimExperiment::StepOcv(double limit) {
    const double duration = F(0), dE = F(1), dT = F(2);
    // Written negated so a NaN duration also ends the rest. A remainder within kTimeTol counts as
    // done.
    if (!(FTIn < duration - kTimeTol)) {
        EndTechnique();
        return true;
    }
    // The step is cut to end on the next dT record time, so timed points fall on schedule rather
    // than up to a step late.
    double dt = std::min(kOcvStep, duration - FTIn);
    if (dT > 0) dt = std::min(dt, FLastRecT + dT - FTIn);
    dt = std::max(dt, kEps);
    if (!Fits(dt, limit)) return false;
    FCell.OpenCircuit(dt);
    FT += dt;
    FTIn += dt;
    const double e = FCell.Ewe();
    // A point is recorded on the time schedule or when Ewe has moved at least dE from the last
    // recorded value.
    if ((dT > 0 && FTIn >= FLastRecT + dT - kTimeTol) ||
        (dE > 0 && std::fabs(e - FLastRecX) >= dE)) {
        const double v[] = {e};
        Record(v, 1, nullptr, 0);
        FLastRecT = FTIn;
        FLastRecX = e;
    }
    return true;
}

// CA and CP: 0..19 step values, 20..39 vs_initial, 40..59 Duration_step,
// 60 Step_number, 61 Record_every_dT, 62 Record_every_dI (CA) / dE (CP),
// 63 N_Cycles, 64 I_Range, 65 E_Range, 66 Bandwidth.
bool TSimExperiment::StepSteps(double limit, bool current) {
    // The step count is clamped to 1..20, the number of step slots in the table.
    const uint32_t steps = uint32_t(std::clamp(Int(60), 1, 20));
    const double duration = F(40 + FStepNo);
    if (!(FTIn < duration - kTimeTol)) {
        // The step is over: its last point, then the next step or cycle.
        if (FTIn > FLastRecT + kTimeTol) {
            const double v[] = {FCell.Ewe(), FCell.I()};
            const int32_t c[] = {int32_t(FCycle)};
            Record(v, 2, c, 1);
        }
        FTIn = 0;
        FLastRecT = 0;
        FLastRecX = NAN;
        FDtNext = kFirstStep;
        // The drive jumps at the next step, so the cell integrates afresh and the step length
        // starts again from kFirstStep.
        FCell.Restart();
        if (++FStepNo >= steps) {
            FStepNo = 0;
            // N_Cycles counts repeats after the first pass. 0 gives one pass of the steps and 2
            // gives three, with FCycle reaching 3 before the technique ends.
            if (++FCycle > uint32_t(std::max(Int(63), 0))) {
                EndTechnique();
                return true;
            }
        }
        FProcess = FStepNo;
        return true;
    }
    FProcess = FStepNo;
    const double dT = F(61), dX = F(62);
    // The step is bounded by the growing step length, the rest of the step and kMaxStep, and then
    // by the next dT record time.
    double dt = std::min({FDtNext, duration - FTIn, kMaxStep});
    if (dT > 0) dt = std::min(dt, FLastRecT + dT - FTIn);
    dt = std::max(dt, kEps);
    if (!Fits(dt, limit)) return false;
    // When the step's relative-to-initial flag is set, the value is added to the current (CP) or
    // potential (CA) taken at the start of the technique.
    const double value = F(FStepNo) + (Bool(20 + FStepNo) ? (current ? FIStart : FEStart) : 0.0);
    if (current) {
        const double half = HalfRange(FERange);
        // True means the cell needed a potential beyond ±HalfRange and was held at the limit.
        // Flags() reports it as bit 32.
        FSaturated = FCell.DriveCurrent(dt, value, -half, half);
    } else {
        FCell.HoldPotential(dt, value);
    }
    FT += dt;
    FTIn += dt;
    FDtNext *= kGrowth;
    // The quantity watched by Record_every_dX: potential for CP, current for CA.
    const double x = current ? FCell.Ewe() : FCell.I();
    if ((dT > 0 && FTIn >= FLastRecT + dT - kTimeTol) ||
        (dX > 0 && (std::isnan(FLastRecX) || std::fabs(x - FLastRecX) >= dX))) {
        const double v[] = {FCell.Ewe(), FCell.I()};
        const int32_t c[] = {int32_t(FCycle)};
        Record(v, 2, c, 1);
        FLastRecT = FTIn;
        FLastRecX = x;
    }
    return true;
}

// CV: 0 Ei, 1 E1, 2 E2, 3 Ef, 4 Scan_rate, 5 N_Cycles, 6 Record_every_dE,
// 7 Average_over_dE, 8 I_Range, 9 E_Range, 10 Bandwidth. Legs: 0 toward
// E1, 1 toward E2 (one cycle), 2 the final sweep toward Ef.
bool TSimExperiment::StepCv(double limit) {
    const double target = FLeg == 0 ? F(1) : FLeg == 1 ? F(2) : F(3);
    const double v = std::fabs(F(4));
    double dErec = F(6);
    // A missing, non-positive or non-finite record interval falls back to 1 mV.
    if (!(dErec > 0) || !std::isfinite(dErec)) dErec = 1e-3;
    // Splits dErec into equal sub-steps of at most kCvSubStep. Example: 1.2 mV gives ceil(2.4)=3
    // sub-steps of 0.4 mV. The -1e-9 keeps an exact multiple such as 1 mV at 2 sub-steps instead
    // of 3.
    const double sub = dErec / std::ceil(dErec / kCvSubStep - 1e-9);
    FProcess = FLeg == 2 ? 1 : 0;
    // A zero or invalid scan rate, or a non-finite vertex, ends the technique.
    if (!(v > 0) || !std::isfinite(v) || !std::isfinite(target)) {
        EndTechnique();
        return true;
    }
    const double dist = target - FEApp;
    if (std::fabs(dist) > kEps) {
        const double de = std::min(sub, std::fabs(dist));
        const double dt = de / v;
        if (!Fits(dt, limit)) return false;
        // Snaps onto the vertex when the remaining distance is negligible, so rounding cannot
        // leave a sliver that needs an extra tiny step.
        FEApp = std::fabs(dist) - de < 1e-12 ? target : FEApp + (dist > 0 ? de : -de);
        FCell.HoldPotential(dt, FEApp);
        FT += dt;
        // FAcc is the potential travelled since the last point. It is not reset at a vertex, so a
        // point's interval can span a turn.
        FAcc += de;
        FISum += FCell.I();
        ++FNSum;
        if (FAcc >= dErec * (1 - 1e-6)) {
            // With Average_over_dE set, the current is the mean over the point's sub-steps;
            // otherwise it is the last one.
            const double v2[] = {FEApp, Bool(7) ? FISum / FNSum : FCell.I()};
            const int32_t c[] = {int32_t(FCycle)};
            Record(v2, 2, c, 1);
            FAcc = FISum = 0;
            FNSum = 0;
        }
        if (FEApp != target) return true;
    }
    // A vertex (or the end) is reached.
    if (FLeg == 0) {
        FLeg = 1;
    } else if (FLeg == 1) {
        // At least one cycle runs. After the last cycle, leg 2 sweeps to Ef, and it ends at once
        // if Ef equals E2.
        if (FCycle + 1 < uint32_t(std::max(Int(5), 1))) {
            ++FCycle;
            FLeg = 0;
        } else {
            FLeg = 2;
        }
    } else {
        EndTechnique();
    }
    return true;
}

// PEIS/GEIS: 0 E_DC/I_DC, 1 Amplitude, 2 Initial_frequency,
// 3 Final_frequency, 4 Points_per_decade, 5 Average_N_times,
// 6 Wait_for_steady, 7 I_Range, 8 E_Range, 9 Bandwidth.
bool TSimExperiment::StepEis(double limit, bool galvano) {
    if (FFreq >= FFreqs.size()) {
        EndTechnique();
        return true;
    }
    const double f = FFreqs[FFreq];
    // Wait_for_steady and Average_N_times are counted in periods of f. Example: 10 Hz with 2 and 3
    // gives a 0.5 s span, and no span is shorter than 1 ms.
    const double wait = std::max<double>(F(6), 0), avg = std::max<double>(Int(5), 0);
    const double span = std::max((wait + avg) / f, 1e-3);
    FFreqNow = f;
    const double dt = std::max(std::min({FDtNext, span - FTIn}), kEps);
    if (!Fits(dt, limit)) return false;
    if (galvano) {
        const double half = HalfRange(FERange);
        FSaturated = FCell.DriveCurrent(dt, F(0), -half, half);
    } else {
        FCell.HoldPotential(dt, F(0));
    }
    FT += dt;
    FTIn += dt;
    // The step is not reset between frequencies; it grows by 1.5 per step but stays within a
    // quarter of the span (at least 1e-4 s).
    FDtNext = std::min(FDtNext * 1.5, std::max(span / 4, 1e-4));
    // Process 0 during the wait periods, 1 during averaging.
    FProcess = FTIn < wait / f ? 0 : 1;
    if (FTIn >= span - kTimeTol) {
        // The impedance comes from the cell's small-signal model at the present interface
        // potential. Only its magnitude is noised.
        const std::complex<double> z = FCell.Impedance(f, FCell.Interface());
        const double mag = Noisy(std::abs(z));
        const double amp = std::fabs(F(1));
        // For GEIS, the amplitude is a current, so the potential amplitude is amp·|Z|. For PEIS it
        // is a potential, so the current amplitude is amp/|Z|.
        const double v[] = {f,
                            mag,
                            std::arg(z) * 180.0 / M_PI,
                            galvano ? amp * mag : amp,
                            galvano ? amp : amp / mag,
                            FCell.Ewe(),
                            FCell.I()};
        Record(v, 7, nullptr, 0);
        FTIn = 0;
        ++FFreq;
    }
    return true;
}

// Relative Gaussian noise: v·(1 + noise·g), with g a standard normal deviate.
double TSimExperiment::Noisy(double v) {
    if (!(FSettings.noise > 0)) return v;
    // Normal deviate (Box-Muller) from a xorshift64* stream.
    auto next = [this] {
        FRng ^= FRng >> 12;
        FRng ^= FRng << 25;
        FRng ^= FRng >> 27;
        // The top 53 bits of the scrambled state, scaled by 2^-53, give a uniform value in [0, 1).
        return double((FRng * 0x2545F4914F6CDD1Dull) >> 11) * (1.0 / 9007199254740992.0);
    };
    // u1 is kept above zero so the logarithm stays finite.
    const double u1 = std::max(next(), 1e-300), u2 = next();
    const double g = std::sqrt(-2 * std::log(u1)) * std::cos(2 * M_PI * u2);
    return v * (1 + FSettings.noise * g);
}

void TSimExperiment::PutFloat(uint32_t *w, double v) const {
    *w = ConvertIEEEtoUInt32(float(v), FFloat);
}

// One point of the current technique: the time, the float values (noise on
// all but the EIS ones, already treated), the int values, the point number.
void TSimExperiment::Record(const double *values, uint32_t n, const int32_t *ints, uint32_t ni) {
    const uint32_t cols = Columns();
    // The sequence number advances even when the point is not stored, so numbering counts dropped
    // points.
    const uint64_t seq = FSeq++;
    if (cols == 0) return;
    // A full memory drops the point, counts it as skipped and sets FFull, which stops the current
    // Advance.
    if (uint64_t(FWords.size()) + cols > FCapacity) {
        FSkipped = FSkipped == UINT32_MAX ? FSkipped : FSkipped + 1;
        FFull = true;
        return;
    }
    // Rows hold at most 10 words here: 9 EIS columns plus the point number.
    uint32_t row[16] = {};
    // Time in ticks of kSimTimeBase, split into two 32-bit words.
    const uint64_t ticks = uint64_t(std::llround(FT / kSimTimeBase));
    const uint32_t hi = uint32_t(ticks >> 32), lo = uint32_t(ticks);
    // IEEE channels send the low word first, the others the high word.
    row[0] = FFloat == kFloatFormatIEEE ? lo : hi;
    row[1] = FFloat == kFloatFormatIEEE ? hi : lo;
    uint32_t k = 2;
    const bool eis = FKind == TKind::Peis || FKind == TKind::Geis;
    for (uint32_t i = 0; i < n; ++i) PutFloat(&row[k++], eis ? values[i] : Noisy(values[i]));
    for (uint32_t i = 0; i < ni; ++i) row[k++] = uint32_t(ints[i]);
    if (FSettings.numberPoints) row[k++] = uint32_t(seq);
    const uint32_t id = (*FRun)[FIndex].id;
    // Consecutive points of one technique pass share a segment. Data reads only the oldest
    // segment, so one answer never mixes techniques or column counts.
    if (FSegments.empty() || FSegments.back().run != FRunSerial)
        FSegments.push_back({FRunSerial, uint32_t(FIndex), id, cols, 0});
    ++FSegments.back().points;
    FWords.insert(FWords.end(), row, row + cols);
}

// Bit 1: current over the range's full scale. Bits 2 and 4: Ewe above +half or below -half of the
// potential range. Bit 32: the last current step hit a potential limit.
uint32_t TSimExperiment::Flags() const {
    uint32_t f = 0;
    if (std::fabs(FCell.I()) > FullScale(FIRange)) f |= 1u;
    const double half = HalfRange(FERange);
    if (FCell.Ewe() > half) f |= 2u;
    if (FCell.Ewe() < -half) f |= 4u;
    if (FSaturated) f |= 32u;
    return f;
}

uint32_t TSimExperiment::Data(uint32_t nbpts, uint32_t *ans) {
    const bool bk = FSettings.currentValuesBk;
    // Words before the points: 32 with detector values, 31 for ORCA4, otherwise 30.
    const uint32_t base = bk       ? kOrca4Header + kBkValues
                          : FOrca4 ? kOrca4Header + kOrca4Values
                                   : kFixedHeader;
    // The points: of the oldest run waiting, as many as asked and as fit.
    uint32_t rows = 0, cols = Columns(), id = FRun ? (*FRun)[FIndex].id : 0;
    uint32_t index = FRun ? uint32_t(FIndex) : 0;
    if (nbpts > 0 && !FSegments.empty()) {
        TSegment &s = FSegments.front();
        // Rows are limited by the request, the segment and the room left. Example: fixed form,
        // 1022-30 = 992 words, 6 columns gives 165 rows.
        rows = std::min({nbpts, s.points, (kSimMaxWords - base) / s.cols});
        cols = s.cols;
        id = s.id;
        index = s.index;
        // The points follow the header; the header is written after this because it reports the
        // rows and columns just taken.
        std::copy_n(FWords.begin(), rows * cols, ans + base);
        FWords.erase(FWords.begin(), FWords.begin() + std::ptrdiff_t(rows * cols));
        s.points -= rows;
        if (s.points == 0) FSegments.pop_front();
    }
    const uint32_t state = FRunning ? KOVA_STATE_RUN : KOVA_STATE_STOP;
    const uint32_t startHi = uint32_t(uint64_t(FEpochMs) >> 32);
    const uint32_t startLo = uint32_t(uint64_t(FEpochMs));
    // A stopped experiment reports zero current but the cell's last potential.
    const double ewe = FCell.Ewe(), cur = FRunning ? FCell.I() : 0.0;
    auto fl = [this](double v) { return ConvertIEEEtoUInt32(float(v), FFloat); };
    // Header words not set below stay zero.
    std::fill_n(ans, base, 0u);
    // ORCA4 and detector answers share the 14-word header. Each then has a current-values block
    // whose first word is its own length.
    if (FOrca4 || bk) {
        const uint32_t h = kOrca4Header;
        ans[0] = h;
        ans[1] = rows;
        ans[2] = cols;
        ans[3] = MemFilled();
        ans[4] = id;
        ans[5] = index;
        ans[6] = FProcess;
        ans[7] = fl(kSimTimeBase);
        ans[8] = startHi;
        ans[9] = startLo;
        ans[10] = state;
        ans[11] = fl(FT);
        ans[12] = FLoops;
        ans[13] = FSkipped;
        if (bk) {
            // Detector outputs follow the cell's potential and current;
            // the references and codes are those of a settled detector.
            ans[h] = kBkValues;
            ans[h + 1] = fl(0.5 + 0.1 * ewe);     // PHout
            ans[h + 2] = fl(0.25 + 100.0 * cur);  // PMout
            ans[h + 3] = fl(600.0);               // HVMON
            ans[h + 4] = 3;                       // ledbCode
            ans[h + 5] = 2;                       // ledaCode
            ans[h + 6] = 1;                       // phCode
            ans[h + 7] = 1;                       // pmCode
            ans[h + 8] = fl(1000.0);              // HVMAX
            ans[h + 9] = 0;                       // flags: no saturation
            ans[h + 10] = fl(0.5);                // RefPh
            ans[h + 11] = fl(0.25);               // RefPm
            ans[h + 12] = 1;                      // RefokPh
            ans[h + 13] = 1;                      // RefokPm
            ans[h + 14] = fl(600.0);              // HT0RefPm
            ans[h + 15] = fl(0.01);               // Int0RefPh
            ans[h + 16] = fl(0.02);               // Int0RefPm
            ans[h + 17] = fl(ewe);                // AUXIN
            // The detector form carries no range or flag words.
            return base + rows * cols;
        }
        ans[h] = kOrca4Values;
        ans[h + 1] = fl(ewe);
        ans[h + 2] = fl(cur);
        ans[h + 3] = fl(-0.5 * ewe);
        ans[h + 4] = FIRange;
        ans[h + 5] = FERange;
        ans[h + 6] = fl(0);
        ans[h + 7] = KOVA_GAIN_1;
        ans[h + 8] = FERange;
        ans[h + 9] = fl(0);
        ans[h + 10] = KOVA_GAIN_1;
        ans[h + 11] = Flags();
        ans[h + 12] = fl(FFreqNow);
        ans[h + 13] = fl(0);
        ans[h + 14] = 0;
        ans[h + 15] = uint32_t(FOptErr);
        ans[h + 16] = uint32_t(FOptPos);
    } else {
        ans[0] = rows;
        ans[1] = cols;
        ans[2] = MemFilled();
        ans[3] = id;
        ans[4] = FProcess;
        ans[5] = fl(kSimTimeBase);
        ans[6] = fl(ewe);
        ans[7] = fl(cur);
        ans[8] = fl(-0.5 * ewe);
        ans[9] = FIRange;
        ans[10] = Flags();
        ans[11] = FERange;
        ans[12] = fl(0);
        ans[13] = index;
        ans[14] = state;
        ans[15] = FSkipped;
        ans[16] = FERange;
        ans[17] = fl(0);
        ans[18] = FLoops;
        ans[19] = startHi;
        ans[20] = startLo;
        ans[21] = fl(FT);
        ans[22] = fl(FFreqNow);
        ans[23] = fl(0);
        ans[24] = uint32_t(FOptErr);
        ans[25] = uint32_t(FOptPos);
    }
    return base + rows * cols;
}

}  // namespace ferrox::sim
