// The CSV of a run (see Csv.h).
#include "Csv.h"

#include <algorithm>
#include <cinttypes>
#include <string>

namespace ferrox::cli {

// Commas go only between names, so without `channelColumn` the first header has no leading comma.
void WriteHeader(std::FILE *f, const std::vector<ColumnInfo> &cols, bool channelColumn) {
    std::string h = channelColumn ? "channel" : "";
    for (const ColumnInfo &c : cols) h += (h.empty() ? "" : ",") + c.Header();
    std::fprintf(f, "%s\n", h.c_str());
}

void WriteRow(std::FILE *f, const Row &row, const std::vector<ColumnInfo> &cols,
              bool channelColumn) {
    char line[2048];
    size_t n = 0;
    auto put = [&](const char *fmt, auto v) {
        const int k = std::snprintf(line + n, sizeof line - n, fmt, v);
        // snprintf returns the length it wanted, so `n` is capped at 2047 to leave one byte for
        // the newline (at n=2040, k=20, n becomes 2047).
        if (k > 0) n = std::min(sizeof line - 1, n + static_cast<size_t>(k));
    };
    if (channelColumn) put("%d,", row.channel);
    for (size_t i = 0; i < row.values.size(); ++i) {
        // A value with no matching column is written as an integer.
        const ColumnType t = i < cols.size() ? cols[i].type : ColumnType::Int;
        if (i > 0) put("%s", ",");
        if (t == ColumnType::Time)
            put("%.6f", row.values[i]);
        else if (t == ColumnType::Int)
            put("%" PRId64, static_cast<int64_t>(row.values[i]));
        else
            put("%.7g", row.values[i]);
    }
    // No terminator is needed, because fwrite writes exactly `n` bytes.
    line[n++] = '\n';
    std::fwrite(line, 1, n, f);
}

}  // namespace ferrox::cli
