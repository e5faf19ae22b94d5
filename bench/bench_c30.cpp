// Decoding of TI C30 data words into IEEE singles, measured against a plain
// memcpy of the same buffer in the same run (the floor: no decoder can be
// faster than copying the words). Two sizes: one data buffer as a channel
// delivers it (1000 words) and a long run of words (64 Ki words).
//
// After the usual benchmark table, one summary line per size gives the best
// time per word of each side over the repetitions and their ratio.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "IEEEconv.h"
#include "bench_common.h"

using ferrox::bench::PrintFigure;

namespace {

constexpr int64_t kDataBufferWords = 1000;  // one TDataBuffer
constexpr int64_t kLongRunWords = 64 * 1024;
constexpr double kGoalRatio = 3.0;

// Words such as a channel sends: exponents of measured values (roughly
// 2^-40 to 2^40), either sign, any fraction, with some zeros among them.
std::vector<uint32_t> MakeC30Words(std::size_t n) {
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> exponent(-40, 40);
    std::uniform_int_distribution<uint32_t> lowBits(0, 0xFFFFFF);
    std::uniform_int_distribution<int> percent(0, 99);
    std::vector<uint32_t> words(n);
    for (auto &w : words) {
        if (percent(rng) < 5) {
            w = 0x80000000u;
        } else {
            w = (static_cast<uint32_t>(exponent(rng)) << 24) | lowBits(rng);
        }
    }
    return words;
}

void BM_DecodeC30(benchmark::State &state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::vector<uint32_t> src = MakeC30Words(n);
    std::vector<float> dst(n);
    for (auto _ : state) {
        benchmark::DoNotOptimize(src.data());
        ferrox::ConvertC30BufferToIEEE(src.data(), dst.data(), n);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetBytesProcessed(state.iterations() * state.range(0) * 4);
}

void BM_Memcpy(benchmark::State &state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::vector<uint32_t> src = MakeC30Words(n);
    std::vector<float> dst(n);
    for (auto _ : state) {
        benchmark::DoNotOptimize(src.data());
        std::memcpy(dst.data(), src.data(), n * sizeof(uint32_t));
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetBytesProcessed(state.iterations() * state.range(0) * 4);
}

// The two sides of each size run one after the other, so that both see the
// same load of this shared machine; the summary keeps the best repetition.
BENCHMARK(BM_Memcpy)->Arg(kDataBufferWords)->Repetitions(7);
BENCHMARK(BM_DecodeC30)->Arg(kDataBufferWords)->Repetitions(7);
BENCHMARK(BM_Memcpy)->Arg(kLongRunWords)->Repetitions(7);
BENCHMARK(BM_DecodeC30)->Arg(kLongRunWords)->Repetitions(7);

// Passes everything to the console and keeps, per benchmark family and size,
// the best nanoseconds per word over the repetitions.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0)
                continue;
            const std::string name = run.run_name.function_name;
            const int64_t words = std::stoll(run.run_name.args);
            const double nsPerWord = run.real_accumulated_time * 1e9 /
                                     static_cast<double>(run.iterations) /
                                     static_cast<double>(words);
            auto key = std::make_pair(name, words);
            auto it = best_.find(key);
            if (it == best_.end() || nsPerWord < it->second) best_[key] = nsPerWord;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Prints the summary; false when a size lacks one of its two sides.
    bool PrintSummary() const {
        bool complete = true;
        std::printf("\nC30 decoding against memcpy (best of the repetitions):\n");
        for (int64_t words : {kDataBufferWords, kLongRunWords}) {
            const auto decode = best_.find({"BM_DecodeC30", words});
            const auto copy = best_.find({"BM_Memcpy", words});
            if (decode == best_.end() || copy == best_.end()) {
                complete = false;
                continue;
            }
            const double ratio = decode->second / copy->second;
            std::printf(
                "summary: words=%-6lld decode=%.4f ns/word  memcpy=%.4f ns/word  ratio=%.2f "
                "(goal <= %.1f: %s)\n",
                static_cast<long long>(words), decode->second, copy->second, ratio, kGoalRatio,
                ratio <= kGoalRatio ? "met" : "NOT met");
            char name[64], goal[32];
            std::snprintf(name, sizeof name, "c30_decode_%lld_words",
                          static_cast<long long>(words));
            std::snprintf(goal, sizeof goal, "<=%.1f", kGoalRatio);
            PrintFigure(name, decode->second, "ns/word", copy->second, goal);
        }
        return complete;
    }

private:
    std::map<std::pair<std::string, int64_t>, double> best_;
};

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (!reporter.PrintSummary()) {
        std::printf("summary incomplete: a filter left out one side of a size\n");
    }
    return 0;
}
