// An outside C++ program on the installed C++ layer: a cyclic voltammetry on
// channel 1 (numbered from 1, as on the front panel), its anodic peak printed.
// Usage: consumer_cpp ADDRESS
#include <cstdio>
#include <ferrox/ferrox.hpp>

int main(int argc, char **argv) {
    try {
        ferrox::Instrument box(argc > 1 ? argv[1] : "127.0.0.2");
        ferrox::Run run(box, {{1, "CV", {{"E1", 0.6}, {"E2", -0.2}, {"Scan_rate", 0.1}}}});
        run.Start();
        ferrox::Row row;
        long points = 0;
        double peak = 0, at = 0;
        while (run.Next(row)) {
            ++points;
            if (row.values[2] > peak) peak = row.values[2], at = row.values[1];
        }
        std::printf("%ld points, anodic peak %.4g A at %.3f V\n", points, peak, at);
        return points > 0 ? 0 : 1;
    } catch (const ferrox::Error &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
