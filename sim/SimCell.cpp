// The cell model: diffusion solver, interface and impedance.
#include "SimCell.h"

#include <algorithm>
#include <cmath>

namespace ferrox::sim {

namespace {

// Grid: first spacing sqrt(D * kGridTime0), each next one kGridRatio times
// longer, out to kGridDepth diffusion lengths of kGridHorizon seconds (the
// solution there keeps its bulk value).
constexpr double kGridTime0 = 1e-7;
// Each grid spacing is 1.05 times the one before. The node count does not depend on D: depth/h0 =
// 10·sqrt(1e5/1e-7) = 1e7, so it takes about 269 steps, since 1.05^n must reach about 5e5.
constexpr double kGridRatio = 1.05;
constexpr double kGridDepth = 10.0;
constexpr double kGridHorizon = 1e5;
// Clamps the exponent of the Butler-Volmer rates so that exp stays finite (exp(300) is about
// 1e130).
constexpr double kMaxExponent = 300.0;

// Root of an increasing function f, near `guess`: a bracket is widened from
// the guess, then narrowed by regula falsi (Illinois variant).
template <class F>
double SolveIncreasing(F f, double guess) {
    // The search starts with a bracket 1e-3 wide on each side of the guess.
    double lo = guess - 1e-3, hi = guess + 1e-3;
    double flo = f(lo), fhi = f(hi);
    double step = 1e-2;
    // While f(lo) > 0 the root lies lower, so the old lo becomes hi and lo moves down by a step
    // that doubles each time (0.01, 0.02, …).
    for (int k = 0; k < 80 && flo > 0; ++k) {
        hi = lo;
        fhi = flo;
        lo -= step;
        step *= 2;
        flo = f(lo);
    }
    step = 1e-2;
    for (int k = 0; k < 80 && fhi < 0; ++k) {
        lo = hi;
        flo = fhi;
        hi += step;
        step *= 2;
        fhi = f(hi);
    }
    // If no sign change was found after 80 widenings, the outer end of the bracket is returned as
    // the best effort.
    if (flo > 0) return lo;
    if (fhi < 0) return hi;
    int side = 0;
    double x = lo;
    for (int k = 0; k < 200 && hi - lo > 1e-12; ++k) {
        x = (lo * fhi - hi * flo) / (fhi - flo);
        // Falls back to bisection when the secant point is not strictly inside the bracket, for
        // example from rounding or a NaN.
        if (!(x > lo && x < hi)) x = 0.5 * (lo + hi);
        const double fx = f(x);
        if (fx == 0) return x;
        if (fx < 0) {
            lo = x;
            flo = fx;
            // Illinois rule: when the same end moves twice in a row, halving the other end's value
            // stops regula falsi from stalling on one side.
            if (side == -1) fhi *= 0.5;
            side = -1;
        } else {
            hi = x;
            fhi = fx;
            if (side == 1) flo *= 0.5;
            side = 1;
        }
    }
    return x;
}

}  // namespace

// Each parameter is floored (alpha is clamped to 0..1) so that the later divisions by n, D, A, C,
// T and k0 stay finite.
TSimCell::TSimCell(const TSimCellParams &p) : FP(p) {
    FP.n = std::max(FP.n, 1e-3);
    FP.D = std::max(FP.D, 1e-12);
    FP.A = std::max(FP.A, 1e-12);
    FP.C = std::max(FP.C, 1e-15);
    FP.T = std::max(FP.T, 1.0);
    FP.k0 = std::max(FP.k0, 1e-15);
    FP.alpha = std::clamp(FP.alpha, 0.0, 1.0);
    FP.Rs = std::max(FP.Rs, 0.0);
    FP.Cdl = std::max(FP.Cdl, 0.0);
    Ff = FP.n * kFaraday / (kGas * FP.T);
    const double h0 = std::sqrt(FP.D * kGridTime0);
    const double depth = kGridDepth * std::sqrt(FP.D * kGridHorizon);
    double x = 0, h = h0;
    FX.push_back(0);
    while (x < depth) {
        FH.push_back(h);
        x += h;
        FX.push_back(x);
        h *= kGridRatio;
    }
    // FX holds the node positions and FH the spacings, one fewer than the nodes. Every per-node
    // buffer gets the same length.
    const size_t nodes = FX.size();
    FC.assign(nodes, 0);
    FC1.assign(nodes, 0);
    FC2.assign(nodes, 0);
    FP1.assign(nodes, 0);
    FQ1.assign(nodes, 0);
    Reset();
}

void TSimCell::Reset() {
    std::fill(FC.begin(), FC.end(), 0.0);
    std::fill(FC1.begin(), FC1.end(), 0.0);
    // With FHistory at 0, the first step after a reset uses backward Euler.
    FE = FE1 = FE2 = FP.restPotential;
    FEwe = FP.restPotential;
    FI = 0;
    FDt1 = 0;
    FHistory = 0;
}

// Sets the time-derivative weights so that FA0·c_new − FA1·c_old + FA2·c_older approximates
// dt·dc/dt. It defaults to backward Euler (1, 1, 0). With equal steps (w = 1) it gives BDF2: 1.5,
// 2, 0.5.
void TSimCell::Coefficients(double dt) {
    FA0 = 1;
    FA1 = 1;
    FA2 = 0;
    if (FHistory >= 2 && FDt1 > 0) {
        const double w = dt / FDt1;
        // Variable-step BDF2 is stable for step ratios well below 1 + sqrt(2).
        if (w >= 0.2 && w <= 2.0) {
            FA0 = (1 + 2 * w) / (1 + w);
            FA1 = 1 + w;
            FA2 = w * w / (1 + w);
        }
    }
}

// Forward elimination of the tridiagonal system, from the bulk inward: each node gets c_j = FP1[j]
// + FQ1[j]·c_{j−1}. The last node is pinned to 0, so its coefficients are 0.
void TSimCell::Sweep(double dt) {
    const size_t m = FX.size() - 1;  // c_m: the bulk, 0
    const double D = FP.D;
    FP1[m] = 0;
    FQ1[m] = 0;
    for (size_t j = m - 1; j >= 1; --j) {
        const double hl = FH[j - 1], hr = FH[j];
        // Second difference on the uneven grid, divided by the mean of the two neighbouring
        // spacings.
        const double w = 2.0 / (hl + hr);
        const double a = dt * D * w / hl;
        const double g = dt * D * w / hr;
        const double b = FA0 + a + g;
        const double r = FA1 * FC[j] - FA2 * FC1[j];
        const double den = b - g * FQ1[j + 1];
        FP1[j] = (r + g * FP1[j + 1]) / den;
        FQ1[j] = a / den;
    }
    // Half a cell at the surface: its content changes by what diffuses in
    // from node 1 and what the reaction produces (flux J of O).
    const double k = FH[0] / (2 * dt);
    const double g = D / FH[0];
    const double den0 = k * FA0 + g * (1 - FQ1[1]);
    // After elimination, the surface concentration depends linearly on the reaction flux J: c0 =
    // FS + FT·J.
    FS = (k * (FA1 * FC[0] - FA2 * FC1[0]) + g * FP1[1]) / den0;
    FT = 1.0 / den0;
}

double TSimCell::BvFlux(double e, double &c0) const {
    const double x = std::clamp(Ff * (e - FP.E0), -kMaxExponent, kMaxExponent);
    const double kf = FP.k0 * std::exp((1 - FP.alpha) * x);  // R -> O
    const double kb = FP.k0 * std::exp(-FP.alpha * x);       // O -> R
    // Substituting J = kf·(C − c0) − kb·c0 into c0 = FS + FT·J and solving for c0 gives this
    // expression. The function returns J at that c0.
    c0 = (FS + FT * kf * FP.C) / (1 + FT * (kf + kb));
    return kf * FP.C - (kf + kb) * c0;
}

// Back-substitutes from the surface value c0, then rotates the three buffers without copying. The
// state before this step stays in FC1 for BDF2.
void TSimCell::Finish(double c0, double dt, double e, double i) {
    const size_t m = FX.size() - 1;
    FC2[0] = c0;
    for (size_t j = 1; j < m; ++j) FC2[j] = FP1[j] + FQ1[j] * FC2[j - 1];
    FC2[m] = 0;
    std::swap(FC1, FC);  // FC1: the state before this step
    std::swap(FC, FC2);  // FC: the new state; FC2 is scratch again
    FE2 = FE1;
    FE1 = FE;
    FE = e;
    FI = i;
    FDt1 = dt;
    FHistory = std::min(FHistory + 1, 2);
}

void TSimCell::HoldPotential(double dt, double e) {
    if (!(dt > 0)) return;
    Coefficients(dt);
    Sweep(dt);
    const double nfa = FP.n * kFaraday * FP.A;
    const double cdt = FP.Cdl / dt;
    const double hist = FA1 * FE - FA2 * FE1;
    double c0 = 0;
    double ei = e;
    double i = 0;
    // Without series resistance, the cell current is the faradaic current plus the double-layer
    // charging current at the applied potential.
    if (!FP.ohmicDrop || FP.Rs <= 1e-9) {
        const double j = BvFlux(e, c0);
        i = nfa * j + cdt * (FA0 * e - hist);
    } else {
        auto residual = [&](double x) {
            double c;
            return cdt * (FA0 * x - hist) - (e - x) / FP.Rs + nfa * BvFlux(x, c);
        };
        // With Rs, the code finds the interface potential x at which charging plus faradaic
        // current equals the current through Rs, (e − x)/Rs. The residual increases in x.
        ei = SolveIncreasing(residual, FE);
        BvFlux(ei, c0);
        i = (e - ei) / FP.Rs;
    }
    Finish(c0, dt, ei, i);
    FEwe = e;
}

// Galvanostatic step. The faradaic part is the current left over after charging. If the electrode
// potential ei + i·Rs leaves [eMin, eMax], the step holds the crossed limit instead and returns
// true.
bool TSimCell::DriveCurrent(double dt, double i, double eMin, double eMax) {
    if (!(dt > 0)) return false;
    Coefficients(dt);
    Sweep(dt);
    const double nfa = FP.n * kFaraday * FP.A;
    const double cdt = FP.Cdl / dt;
    const double hist = FA1 * FE - FA2 * FE1;
    auto surface = [&](double x) {
        const double jf = (i - cdt * (FA0 * x - hist)) / nfa;
        return FS + FT * jf;
    };
    auto residual = [&](double x) {
        const double jf = (i - cdt * (FA0 * x - hist)) / nfa;
        const double c0 = FS + FT * jf;
        const double y = std::clamp(Ff * (x - FP.E0), -kMaxExponent, kMaxExponent);
        const double kf = FP.k0 * std::exp((1 - FP.alpha) * y);
        const double kb = FP.k0 * std::exp(-FP.alpha * y);
        return nfa * (kf * (FP.C - c0) - kb * c0) - nfa * jf;
    };
    const double ei = SolveIncreasing(residual, FE);
    const double ewe = ei + i * FP.Rs;
    if (ewe > eMax || ewe < eMin) {
        HoldPotential(dt, ewe > eMax ? eMax : eMin);
        return true;
    }
    Finish(surface(ei), dt, ei, i);
    FEwe = ewe;
    return false;
}

void TSimCell::OpenCircuit(double dt) {
    if (!(dt > 0)) return;
    Coefficients(dt);
    Sweep(dt);
    // Zero current keeps the surface at FS. The potential decays toward rest; after one
    // kOcvRelaxSeconds the offset is e^−1, about 37%.
    const double e = FP.restPotential + (FE - FP.restPotential) * std::exp(-dt / kOcvRelaxSeconds);
    Finish(FS, dt, e, 0);
    FEwe = e;
}

double TSimCell::Rct() const {
    const double f = FP.n * kFaraday;
    // Charge-transfer resistance RT/(n²F²·A·k0·C).
    return kGas * FP.T / (f * f * FP.A * FP.k0 * FP.C);
}

double TSimCell::Sigma(double eDC) const {
    const double x = std::clamp(Ff * (eDC - FP.E0), -700.0, 700.0);
    // Nernst: C_O / C_R = exp(x), C_O + C_R = C.
    double co, cr;
    // Each branch takes exp of a non-positive number only, so the Nernst split cannot overflow.
    // Both concentrations are then floored at 1e-9·C.
    if (x > 0) {
        const double q = std::exp(-x);
        co = FP.C / (1 + q);
        cr = FP.C * q / (1 + q);
    } else {
        const double q = std::exp(x);
        co = FP.C * q / (1 + q);
        cr = FP.C / (1 + q);
    }
    co = std::max(co, 1e-9 * FP.C);
    cr = std::max(cr, 1e-9 * FP.C);
    const double f = FP.n * kFaraday;
    const double sd = std::sqrt(FP.D);
    return kGas * FP.T / (f * f * FP.A * std::sqrt(2.0)) * (1 / (co * sd) + 1 / (cr * sd));
}

// Randles circuit: Rs in series with Cdl in parallel with Rct plus the Warburg term σ(1 − j)/√ω.
// The frequency is floored at 1e-9 Hz.
std::complex<double> TSimCell::Impedance(double f, double eDC) const {
    const double w = 2 * M_PI * std::max(f, 1e-9);
    const std::complex<double> j(0, 1);
    const double s = Sigma(eDC);
    const std::complex<double> zf = Rct() + s * (1.0 - j) / std::sqrt(w);
    return FP.Rs + 1.0 / (j * w * FP.Cdl + 1.0 / zf);
}

}  // namespace ferrox::sim
