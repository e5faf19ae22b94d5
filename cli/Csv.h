// The CSV that `ferrox run` writes, and `ferrox serve` too: one header line
// naming each column with its unit, then one line per point (time with
// microsecond resolution, floats with seven significant digits, ints whole).
#pragma once

#include <cstdio>
#include <vector>

#include "ferrox/ferrox.hpp"

namespace ferrox::cli {

// "time_s,Ewe_V,I_A,cycle"; with `channelColumn` a first column "channel".
void WriteHeader(std::FILE *f, const std::vector<ColumnInfo> &cols, bool channelColumn);
// One point, its values in the order of `cols`.
void WriteRow(std::FILE *f, const Row &row, const std::vector<ColumnInfo> &cols,
              bool channelColumn);

}  // namespace ferrox::cli
