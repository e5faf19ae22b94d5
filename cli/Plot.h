// Plots of a run drawn by gnuplot (pngcairo), run as a separate process: the
// voltammogram for CV, Nyquist and Bode for impedance, I(t) and Ewe(t).
#pragma once

#include <string>
#include <vector>

#include "ferrox/ferrox.hpp"

namespace ferrox::cli {

struct TPlotRequest {
    const TechniqueInfo &technique;
    std::vector<ColumnInfo> columns;  // the CSV file's columns, in order
    std::string csv;                  // the data, one header line, one row per point
    std::string png;                  // the picture to write
    int channel = 0;                  // from 1, for the title
    int maxCycle = 0;                 // highest value of the cycle column
    std::vector<double> maxAbs;       // largest magnitude per column, to pick a unit prefix
    std::string address;
    // Smallest and largest value per column: an axis whose values are all
    // the same gets a range of its own (gnuplot would warn of an empty one).
    std::vector<double> minValue, maxValue;
};

// Throws ParameterError when the technique has no plot or lacks a column its
// plot needs (checked before anything runs).
void CheckPlottable(const TechniqueInfo &t);

// Writes the PNG; false with a message when gnuplot is missing or fails.
bool DrawPlot(const TPlotRequest &r, std::string &err);

// The gnuplot script of a request (what DrawPlot feeds gnuplot).
std::string PlotScript(const TPlotRequest &r);

}  // namespace ferrox::cli
