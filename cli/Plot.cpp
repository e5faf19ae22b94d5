// Plots drawn by gnuplot: the script names the CSV columns by their position
// in the file, which the technique schema gives.
#include "Plot.h"

#include <cmath>
#include <cstdio>
#include <sstream>

#include "Os.h"

namespace ferrox::cli {

namespace {

// How many columns each plot kind names.
size_t Arity(const std::string &plot) {
    if (plot == "voltammogram" || plot == "impedance") return 3;
    if (plot == "series") return 2;
    return 0;
}

// A string in gnuplot's single quotes (a quote is doubled).
std::string Quote(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("''") : std::string(1, c);
    return q + "'";
}

// 1-based position of a column in the file, 0 when absent.
int Col(const TPlotRequest &r, const std::string &name) {
    for (size_t i = 0; i < r.columns.size(); ++i)
        if (r.columns[i].name == name) return static_cast<int>(i) + 1;
    return 0;
}

// A unit prefix for values up to `maxAbs`: the factor to multiply by and the
// unit's text ("mA" for amperes around 1e-3).
void Scale(double maxAbs, const std::string &unit, double &factor, std::string &text) {
    struct P {
        double f;
        const char *p;
    };
    static const P prefixes[] = {{1, ""}, {1e3, "m"}, {1e6, "µ"}, {1e9, "n"}, {1e12, "p"}};
    factor = 1;
    text = unit;
    if (unit.empty() || !(maxAbs > 0) || maxAbs >= 1) return;
    for (const P &p : prefixes) {
        factor = p.f;
        text = std::string(p.p) + unit;
        if (maxAbs * p.f >= 1) return;
    }
}

// "set xrange [...]" around the one value of column `col` (1-based, times
// `factor`) when every point has it (a flat OCV, a single frequency): gnuplot
// cannot autoscale an empty range and says so on standard error. Empty
// otherwise.
std::string FlatRange(const TPlotRequest &r, int col, double factor, const char *axis) {
    const size_t k = static_cast<size_t>(col - 1);
    if (col < 1 || k >= r.minValue.size() || k >= r.maxValue.size()) return {};
    if (r.minValue[k] != r.maxValue[k]) return {};
    const double v = r.maxValue[k] * factor;
    const double d = v == 0 ? 1 : std::fabs(v) * 0.01;
    std::ostringstream s;
    s.precision(17);
    s << "set " << axis << "range [" << v - d << ":" << v + d << "]\n";
    return s.str();
}

std::string Label(const std::string &quantity, const std::string &unit) {
    return Quote(unit.empty() ? quantity : quantity + " / " + unit);
}

}  // namespace

void CheckPlottable(const TechniqueInfo &t) {
    if (t.plot == "none" || Arity(t.plot) == 0 || t.plotColumns.size() != Arity(t.plot))
        throw ParameterError("--plot", t.name + " records nothing to plot");
    for (const std::string &n : t.plotColumns)
        if (t.Column(n) == nullptr)
            throw ParameterError("--plot", "the " + t.plot + " plot needs a column " + n +
                                               ", which " + t.name + " has not");
}

std::string PlotScript(const TPlotRequest &r) {
    const TechniqueInfo &t = r.technique;
    std::ostringstream s;
    const bool eis = t.plot == "impedance";
    s << "set terminal pngcairo enhanced size " << (eis ? "1400,600" : "900,650")
      << " font 'DejaVu Sans,11'\n"
      << "set output " << Quote(r.png) << "\n"
      << "set datafile separator ','\n"
      << "set datafile columnheaders\n"
      << "set grid\n"
      << "set encoding utf8\n";
    const std::string where =
        " on channel " + std::to_string(r.channel) + (r.address.empty() ? "" : " of " + r.address);
    auto maxAbs = [&](int col) {
        return col > 0 && size_t(col) <= r.maxAbs.size() ? r.maxAbs[col - 1] : 0.0;
    };
    const std::string data = Quote(r.csv);
    const std::vector<std::string> &pc = t.plotColumns;
    if (t.plot == "voltammogram") {
        const int e = Col(r, pc[0]), i = Col(r, pc[1]), c = Col(r, pc[2]);
        double f;
        std::string iu;
        Scale(maxAbs(i), r.columns[i - 1].unit, f, iu);
        s << "set title " << Quote(t.name + ": " + t.title + where) << "\n"
          << "set xlabel " << Label(pc[0], r.columns[e - 1].unit) << " noenhanced\n"
          << "set ylabel " << Label(pc[1], iu) << " noenhanced\n"
          << "set key top left box opaque\n"
          << FlatRange(r, e, 1, "x") << FlatRange(r, i, f, "y") << "plot for [k=0:" << r.maxCycle
          << "] " << data << " using " << e << ":(column(" << c << ") == k ? column(" << i << ") * "
          << f << " : NaN) with lines lw 2 lc k+1 title sprintf('cycle %d', k)\n";
    } else if (eis) {
        const int fr = Col(r, pc[0]), z = Col(r, pc[1]), ph = Col(r, pc[2]);
        const std::string zu = r.columns[z - 1].unit;
        const std::string re = "column(" + std::to_string(z) + ") * cos(column(" +
                               std::to_string(ph) + ") * pi / 180)";
        const std::string im = "-column(" + std::to_string(z) + ") * sin(column(" +
                               std::to_string(ph) + ") * pi / 180)";
        s << "set multiplot layout 1,2 title " << Quote(t.name + ": " + t.title + where) << "\n"
          << "set title 'Nyquist'\n"
          // Both axes on one scale (as a Nyquist plot must be) over one range.
          // (One column at a time: stats of two fits a line and warns of a
          // fit it cannot make through fewer than three points.)
          << "stats " << data << " using (" << re << ") name 'RE' nooutput\n"
          << "stats " << data << " using (" << im << ") name 'IM' nooutput\n"
          << "lo = RE_min < IM_min ? RE_min : IM_min\n"
          << "lo = lo > 0 ? 0 : lo * 1.05\n"
          << "hi = (RE_max > IM_max ? RE_max : IM_max) * 1.05\n"
          << "if (hi <= lo) hi = lo + 1\n"
          << "set xrange [lo:hi]\n"
          << "set yrange [lo:hi]\n"
          << "set size square\n"
          << "set xlabel " << Label("Re(Z)", zu) << "\n"
          << "set ylabel " << Label("-Im(Z)", zu) << "\n"
          << "set key off\n"
          << "plot " << data << " using (" << re << "):(" << im
          << ") with linespoints pt 7 ps 0.6 lw 1.5 lc 1\n"
          << "set size nosquare\n"
          << "set autoscale xy\n"
          << "set title 'Bode'\n"
          << "set logscale x\n"
          << "set logscale y\n"
          << "set format x '10^{%L}'\n"
          << "set xlabel " << Label("f", r.columns[fr - 1].unit) << "\n"
          << "set ylabel " << Label("|Z|", zu) << " textcolor lt 1\n"
          << "set y2label " << Label("phase(Z)", r.columns[ph - 1].unit) << " textcolor lt 2\n"
          << "set y2tics\n"
          << "set ytics nomirror\n"
          << "set key below\n"
          << FlatRange(r, fr, 1, "x") << FlatRange(r, z, 1, "y") << FlatRange(r, ph, 1, "y2")
          << "plot " << data << " using " << fr << ":" << z
          << " axes x1y1 with linespoints pt 7 ps 0.6 lw 1.5 lc 1 title '|Z|', \\\n"
          << "     " << data << " using " << fr << ":" << ph
          << " axes x1y2 with linespoints pt 5 ps 0.6 lw 1.5 lc 2 title 'phase'\n"
          << "unset multiplot\n";
    } else {
        const int x = Col(r, pc[0]), y = Col(r, pc[1]);
        double f;
        std::string yu;
        Scale(maxAbs(y), r.columns[y - 1].unit, f, yu);
        s << "set title " << Quote(t.name + ": " + t.title + where) << "\n"
          << "set xlabel " << Label(pc[0], r.columns[x - 1].unit) << " noenhanced\n"
          << "set ylabel " << Label(pc[1], yu) << " noenhanced\n"
          << "set key off\n"
          << FlatRange(r, x, 1, "x") << FlatRange(r, y, f, "y") << "plot " << data << " using " << x
          << ":(column(" << y << ") * " << f << ") with lines lw 2 lc 1\n";
    }
    return s.str();
}

bool DrawPlot(const TPlotRequest &r, std::string &err) {
    for (const std::string *name : {&r.csv, &r.png})
        if (name->find('\n') != std::string::npos) {
            err = "a file name with a line break cannot be plotted";
            return false;
        }
    // gnuplot reads the script on its standard input. Its standard output
    // is not ours: where it cannot open the picture it draws there instead,
    // which would mix with a CSV going to our standard output.
    const os::TRunResult run = os::RunWithInput({"gnuplot"}, PlotScript(r));
    if (!run.started) {
        err =
            "cannot start gnuplot (" + run.error + "): " + os::kGnuplotAdvice + " to draw " + r.png;
        return false;
    }
    if (run.status != 0) {
        err = "gnuplot could not draw " + r.png + " (its message is above)";
        return false;
    }
    return true;
}

}  // namespace ferrox::cli
