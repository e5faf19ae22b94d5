// The electrochemical cell behind an emulated channel: a Randles circuit
// (solution resistance Rs, double-layer capacitance Cdl, charge transfer)
// with one redox couple O + n e- <-> R diffusing to a planar electrode.
//
// The couple follows Butler-Volmer kinetics at the electrode; both forms
// diffuse (same D) through a semi-infinite solution that holds only R at
// concentration C. As the diffusion coefficients are equal, C_O + C_R = C
// everywhere, so one field (C_O) is solved: implicitly (variable-step BDF2,
// backward Euler after every jump of the drive) on a grid that expands away
// from the electrode. The double layer sits in parallel with the faradaic
// branch behind Rs: the solver finds, each step, the interface potential
// that satisfies Kirchhoff's law for the drive (potentiostat, galvanostat
// or open circuit).
//
// Currents are anodic positive (amperes), potentials in volts against the
// reference. A TSimCell is a plain value owned by one experiment; one thread
// at a time.
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

namespace ferrox::sim {

// The cell's constants; JSON object "cell" of the board (docs/emulator.md).
struct TSimCellParams {
    double Rs = 10;               // ohm
    double Cdl = 20e-6;           // F
    double E0 = 0.2;              // V, formal potential
    double n = 1;                 // electrons
    double C = 1e-6;              // mol/cm3 of R in the bulk
    double D = 1e-5;              // cm2/s, both forms
    double A = 1;                 // cm2
    double k0 = 0.05;             // cm/s
    double alpha = 0.5;           // transfer coefficient
    double T = 298.15;            // K
    double restPotential = 0.05;  // V, open-circuit potential of the fresh cell
    // Potentiostatic steps: false (default) holds the interface at the
    // applied potential (the drop across Rs compensated); true puts Rs in
    // the loop (the interface sees the applied potential minus I*Rs).
    bool ohmicDrop = false;
    bool operator==(const TSimCellParams &) const = default;
};

class TSimCell {
public:
    explicit TSimCell(const TSimCellParams &p = {});

    // A fresh cell: uniform solution, interface at restPotential, no current.
    void Reset();
    // The next step starts the time integration afresh (backward Euler):
    // call it when the drive jumps.
    void Restart() { FHistory = 0; }

    // One step of dt seconds with the working electrode held at e (V).
    void HoldPotential(double dt, double e);
    // One step of dt seconds with current i (A) forced through the cell.
    // When the electrode potential this needs lies outside [eMin, eMax] the
    // step is taken holding the nearest limit instead; returns true then.
    bool DriveCurrent(double dt, double i, double eMin, double eMax);
    // One step of dt seconds at open circuit: no current; the potential
    // relaxes toward restPotential (time constant kOcvRelaxSeconds) and the
    // solution near the electrode relaxes by diffusion alone.
    void OpenCircuit(double dt);

    // Measured working electrode potential (interface potential plus the
    // drop across Rs) and total current after the last step.
    double Ewe() const { return FEwe; }
    double I() const { return FI; }
    // Potential across the double layer.
    double Interface() const { return FE; }

    // Small-signal impedance (ohm) at frequency f (Hz) around the DC
    // potential eDC (interface potential).
    std::complex<double> Impedance(double f, double eDC) const;
    // Charge-transfer resistance RT/(n^2 F^2 A k0 C), ohm.
    double Rct() const;
    // Warburg coefficient (ohm s^-1/2) at eDC: RT/(n^2 F^2 A sqrt(2)) times
    // (1/(C_O sqrt(D)) + 1/(C_R sqrt(D))), the surface concentrations being
    // those of the Nernst equilibrium at eDC (each at least 1e-9 C).
    double Sigma(double eDC) const;

    const TSimCellParams &Params() const { return FP; }

    static constexpr double kFaraday = 96485.33212;
    static constexpr double kGas = 8.314462618;
    static constexpr double kOcvRelaxSeconds = 2.0;

private:
    // Time-derivative coefficients of this step: (a0 y - a1 y' + a2 y'') / dt.
    void Coefficients(double dt);
    // Eliminates the interior nodes for this step: c1 = P1 + Q1 c0, and the
    // surface node as c0 = S + T J (J: flux of O into the solution).
    void Sweep(double dt);
    // Flux at interface potential e, with the surface value that goes with it.
    double BvFlux(double e, double &c0) const;
    void Finish(double c0, double dt, double e, double i);

    TSimCellParams FP;
    double Ff;                         // nF/RT
    std::vector<double> FX, FH;        // node positions, spacing h_j = x_{j+1} - x_j
    std::vector<double> FC, FC1, FC2;  // C_O now, one and two steps back
    std::vector<double> FP1, FQ1;      // elimination coefficients
    double FE = 0, FE1 = 0, FE2 = 0;   // interface potential now and before
    double FEwe = 0, FI = 0;
    double FDt1 = 0;   // last step
    int FHistory = 0;  // steps since the last restart (0..2)
    double FA0 = 1, FA1 = 1, FA2 = 0;
    double FS = 0, FT = 0;
};

}  // namespace ferrox::sim
