// The experiment an emulated kernel runs: its technique memory, the
// experiment built from it, the sequencer that runs the techniques on a
// simulated cell (sim/SimCell.h), and the data memory the host polls.
//
// A TSimExperiment belongs to one TSimKernelChannel and is called from the
// thread that calls the channel's Handle (one thread at a time). It holds no
// clock of its own: the channel passes the time (seconds of a monotonic
// clock) to Start and Advance, and the simulation catches up lazily.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "SimBoard.h"
#include "SimCell.h"

namespace ferrox::sim {

// One technique of the experiment loaded into a channel: its identifier, its
// parameter words and its hardware-settings words (raw, in the channel's
// float format where they hold singles).
struct TSimTechnique {
    uint32_t id = 0;
    std::vector<uint32_t> params;
    std::vector<uint32_t> settings;
};

// The techniques the emulated kernel knows: identifier, parameter table
// size, data columns (without the point number), positions of the hardware
// settings in the table.
struct TSimTechniqueShape {
    uint32_t id;
    uint32_t tableSize;
    uint32_t columns;
    uint32_t nbSettings;
    uint32_t settings[3];
};
const TSimTechniqueShape *SimTechniqueShape(uint32_t id);

inline constexpr uint32_t kSimTechniqueMemoryWords = 65536;
inline constexpr uint32_t kSimMaxLoadCount = 1019;
inline constexpr double kSimTimeBase = 1e-5;  // s per tick of the time column

class TSimExperiment {
public:
    // floatFormat: 0 TI C30, 1 IEEE (singles and the time words' order);
    // memWords: data memory size; orca4Layout: technique count at record 3
    // (else 2) and the data answer's header form; optErr/optPos: carried in
    // the data answer; salt: mixed into the noise seed (the channel).
    TSimExperiment(const TSimRunSettings &settings, uint32_t floatFormat, uint32_t memWords,
                   bool orca4Layout, int32_t optErr, int32_t optPos, uint32_t salt);

    // CMD_KERNEL_LOAD_PROTOCOL, _MAKE_PROTOCOL: the status word.
    uint32_t Load(const uint32_t *req, uint32_t reqWords);
    uint32_t Make(uint32_t count);
    // CMD_KERNEL_UPDATE_PARAMS: 0, or ERR_GEN_INVALIDPARAMETERS.
    int16_t Update(const uint32_t *req, uint32_t reqWords);
    // The technique table as it stands (READ_PARAMS, GET_HARDSETTINGS).
    const std::vector<TSimTechnique> &Techniques() const { return *FTechniques; }
    // Replaces the table (tests); it runs when every technique has the
    // shape of a known one.
    void SetTechniques(std::vector<TSimTechnique> techniques);

    // Starts the experiment (or an idle run when there is none that can
    // run) at time `now` (seconds); epochMs: the start in ms since the Unix
    // epoch. The cell starts fresh; points still waiting from an earlier run
    // stay (they come first).
    void Start(double now, int64_t epochMs);
    // Ends the run; recorded points stay.
    void Stop();
    // Clears the experiment, the technique memory, the data memory and the cell.
    void Init();
    // Simulates up to `now`.
    void Advance(double now);

    bool Running() const { return FRunning; }
    // True once after the experiment has run to its end.
    bool TakeFinished();
    uint32_t MemFilled() const { return uint32_t(FWords.size()); }
    uint32_t Skipped() const { return FSkipped; }

    // The answer to CMD_KERNEL_GET_DATA: at most nbpts points (0: current
    // values only), of one technique run, that fit in kSimMaxWords; the
    // points returned leave the data memory. Returns the answer's size.
    uint32_t Data(uint32_t nbpts, uint32_t *ans);

private:
    enum class TKind { None, Ocv, Ca, Cp, Cv, Peis, Geis, Loop };
    struct TSegment {
        uint64_t run;
        uint32_t index, id, cols, points;
    };

    float F(uint32_t pos) const;
    int32_t Int(uint32_t pos) const;
    bool Bool(uint32_t pos) const { return Param(pos) != 0; }
    uint32_t Param(uint32_t pos) const;
    uint32_t Columns() const;
    double HalfRange(uint32_t eRange) const;
    void Settle(TSimTechnique &t) const;
    bool CanRun(const std::vector<TSimTechnique> &t) const;

    void BeginTechnique(size_t index);
    void EndTechnique();
    // One step of the current technique if it fits before `limit`
    // (simulated seconds); false when the technique must wait for time.
    bool Step(double limit);
    bool Fits(double dt, double limit) const;
    bool StepOcv(double limit);
    bool StepSteps(double limit, bool current);
    bool StepCv(double limit);
    bool StepEis(double limit, bool galvano);
    void Record(const double *values, uint32_t n, const int32_t *ints, uint32_t ni);
    double Noisy(double v);
    uint32_t Flags() const;
    void PutFloat(uint32_t *w, double v) const;

    // Configuration.
    TSimRunSettings FSettings;
    uint32_t FFloat;
    uint32_t FCapacity;
    bool FOrca4;
    int32_t FOptErr, FOptPos;
    uint32_t FSalt;

    // Technique memory and the experiment.
    std::vector<uint32_t> FMemory;
    uint32_t FLoaded = 0;  // words loaded since the last load at index 0
    std::shared_ptr<std::vector<TSimTechnique>> FTechniques;

    // The run.
    TSimCell FCell;
    std::shared_ptr<std::vector<TSimTechnique>> FRun;  // null: idle
    bool FRunning = false, FFinished = false;
    double FWall0 = 0;  // real start (monotonic seconds)
    double FLost = 0;   // simulated seconds skipped (memory full, work bound)
    double FT = 0;      // simulated seconds since start
    int64_t FEpochMs = 0;
    size_t FIndex = 0;  // current technique
    TKind FKind = TKind::None;
    uint64_t FRunSerial = 0;
    std::vector<uint32_t> FLoopsDone;
    uint32_t FLoops = 0;
    uint64_t FSeq = 0;  // points recorded (and dropped) since start
    uint32_t FSkipped = 0;
    bool FFull = false;  // a point was dropped in this Advance
    uint64_t FRng = 0;

    // State of the current technique.
    double FTTech = 0;                // its start (simulated s)
    double FEStart = 0, FIStart = 0;  // the cell at its start
    double FTIn = 0;                  // time in the step, the frequency or the OCV
    double FDtNext = 0;
    double FLastRecT = 0, FLastRecX = 0;
    uint32_t FStepNo = 0, FCycle = 0, FLeg = 0;
    double FEApp = 0, FAcc = 0, FISum = 0;
    uint32_t FNSum = 0;
    std::vector<double> FFreqs;
    size_t FFreq = 0;
    uint32_t FProcess = 0;
    double FFreqNow = 0;
    bool FSaturated = false;
    uint32_t FIRange, FERange = 2;  // ranges of the current (or last) technique

    // Data memory: row words, and the runs they belong to, oldest first.
    std::deque<uint32_t> FWords;
    std::deque<TSegment> FSegments;
};

}  // namespace ferrox::sim
