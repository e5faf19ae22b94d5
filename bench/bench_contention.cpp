// Sixteen host threads sharing one connection, against one thread alone.
//
// The emulator is served in-process on 127.0.7.1 (its own thread, real
// loopback sockets). Every thread calls OV_GetChannelInfos on its own channel
// of one connection, as fast as it can, for a fixed window; the connection's
// lock lets one call through at a time, so the best outcome is one thread's
// rate, and the ratio of the sixteen threads' aggregate rate to one thread's
// shows what contention costs (goal: at least 0.9). Windows of one and of
// sixteen threads alternate, so that both see the same load of this shared
// machine; the summary gives the best window of each and the median of the
// ratios of the pairs of windows next to each other. Beside the rates: the
// process CPU time per call, the share of the calls the least served thread
// got (1.0 would be an exactly even split), and the calls that failed (a
// thread that waited for the lock beyond the connection's time-out gets -12).
//
// Then the lock alone, without an instrument: one thread taking and giving
// back the system-wide lock of an address, against the floor of a
// std::mutex.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FerroxDef.h"
#include "NamedLock.h"
#include "SimServer.h"
#include "bench_common.h"

using namespace ferrox;
using namespace ferrox::sim;
using namespace ferrox::bench;

namespace {

using TClock = std::chrono::steady_clock;

constexpr const char *kAddress = "127.0.7.1";
constexpr Byte kConnectTimeOutS = 2;
constexpr int kThreads = 16;
constexpr double kWindowSeconds = 1.0;
constexpr int kWindows = 7;  // of each thread count, alternating
constexpr double kGoalScaling = 0.9;
constexpr int kLockPairs = 20000;

struct TWindow {
    double callsPerS = 0;
    double cpuUsPerCall = 0;
    double leastShare = 0;  // least served thread's calls / the mean
    uint64_t failures = 0;
};

double ProcessCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// `threads` threads polling their own channels of connection `id` for one
// window.
TWindow PollWindow(int32_t id, int threads) {
    std::atomic<bool> go{false}, stop{false};
    std::atomic<uint64_t> failures{0};
    std::vector<uint64_t> calls(static_cast<size_t>(threads), 0);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            uint64_t mine = 0, failed = 0;
            TChannelInfos ci{};
            while (!stop.load(std::memory_order_relaxed)) {
                if (OV_GetChannelInfos(id, static_cast<uint8_t>(t), &ci) == ERR_NOERROR) {
                    ++mine;
                } else {
                    ++failed;
                }
            }
            calls[static_cast<size_t>(t)] = mine;
            failures += failed;
        });
    }
    const double cpu0 = ProcessCpuSeconds();
    const auto t0 = TClock::now();
    go = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(kWindowSeconds));
    stop = true;
    for (auto &th : pool) th.join();
    const double s = std::chrono::duration<double>(TClock::now() - t0).count();
    const double cpu = ProcessCpuSeconds() - cpu0;

    TWindow w;
    uint64_t total = 0;
    for (uint64_t c : calls) total += c;
    w.failures = failures.load();
    if (total == 0) return w;
    w.callsPerS = static_cast<double>(total) / s;
    w.cpuUsPerCall = cpu * 1e6 / static_cast<double>(total);
    const double mean = static_cast<double>(total) / threads;
    w.leastShare = static_cast<double>(*std::min_element(calls.begin(), calls.end())) / mean;
    return w;
}

std::vector<TWindow> gSingle, gMany;  // main thread only

void BM_Contention(benchmark::State &state) {
    int32_t id = 0;
    TDeviceInfos infos{};
    if (OV_Connect(kAddress, kConnectTimeOutS, &id, &infos) != ERR_NOERROR) {
        state.SkipWithError("OV_Connect failed");
        return;
    }
    PollWindow(id, 1);  // warm-up
    for (auto _ : state) {
        const TWindow one = PollWindow(id, 1);
        const TWindow many = PollWindow(id, kThreads);
        gSingle.push_back(one);
        gMany.push_back(many);
        std::printf(
            "detail: window %zu: 1 thread %.0f calls/s (%.1f us CPU/call), %d threads "
            "%.0f calls/s (%.1f us CPU/call), least served thread %.2f of the mean, "
            "%llu failed calls\n",
            gSingle.size(), one.callsPerS, one.cpuUsPerCall, kThreads, many.callsPerS,
            many.cpuUsPerCall, many.leastShare,
            static_cast<unsigned long long>(one.failures + many.failures));
        state.SetIterationTime(2 * kWindowSeconds);
    }
    OV_Disconnect(id);
    if (gMany.empty()) return;
    state.counters["one_thread_calls_per_s"] = gSingle.back().callsPerS;
    state.counters["threads16_calls_per_s"] = gMany.back().callsPerS;
}

// One thread taking and giving back the lock of an address: nanoseconds per
// pair, and the same for a std::mutex.
void LockAlone(double &lockNs, double &mutexNs) {
    auto lock = platform::OpenSystemNamedLock("bench-contention-lock-alone");
    lockNs = mutexNs = -1;
    if (!lock) return;
    auto t0 = TClock::now();
    for (int i = 0; i < kLockPairs; ++i) {
        if (!lock->Acquire(1000)) return;
        lock->Release();
    }
    lockNs = std::chrono::duration<double, std::nano>(TClock::now() - t0).count() / kLockPairs;
    std::mutex m;
    t0 = TClock::now();
    for (int i = 0; i < kLockPairs; ++i) {
        m.lock();
        benchmark::ClobberMemory();
        m.unlock();
    }
    mutexNs = std::chrono::duration<double, std::nano>(TClock::now() - t0).count() / kLockPairs;
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    TLockDir lockDir;
    TSimBoard board = *SimPreset("orca3");
    board.address = kAddress;
    TSimServer server({board});
    const std::string error = server.Open();
    if (!error.empty()) {
        std::fprintf(stderr, "the emulator could not open %s: %s\n", kAddress, error.c_str());
        return 1;
    }
    TSimThread loop(server);

    benchmark::RegisterBenchmark("contention/16_threads_vs_1", BM_Contention)
        ->Iterations(kWindows)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    if (!gSingle.empty() && !gMany.empty()) {
        auto best = [](const std::vector<TWindow> &v) {
            return *std::max_element(v.begin(), v.end(), [](const TWindow &a, const TWindow &b) {
                return a.callsPerS < b.callsPerS;
            });
        };
        const TWindow one = best(gSingle), many = best(gMany);
        uint64_t failures = 0;
        for (const auto &w : gMany) failures += w.failures;
        for (const auto &w : gSingle) failures += w.failures;
        std::vector<double> ratios;
        for (size_t i = 0; i < gSingle.size() && i < gMany.size(); ++i) {
            if (gSingle[i].callsPerS > 0)
                ratios.push_back(gMany[i].callsPerS / gSingle[i].callsPerS);
        }
        const double ratio = Median(ratios);
        // For the report table: the median window of each series, and their
        // ratio against the goal.
        std::vector<double> manyRates, oneRates;
        for (const auto &w : gMany) manyRates.push_back(w.callsPerS);
        for (const auto &w : gSingle) oneRates.push_back(w.callsPerS);
        PrintFigure("contention_16_threads_one_connection", Median(manyRates), "calls/s",
                    Median(oneRates), ">=0.9");
        std::printf(
            "summary: %d threads on one connection %.0f calls/s (%.1f us CPU/call, least "
            "served thread %.2f of the mean), one thread %.0f calls/s (%.1f us CPU/call) "
            "(best windows), ratio=%.2f (median of the pairs; goal >= %.1f: %s)%s\n",
            kThreads, many.callsPerS, many.cpuUsPerCall, many.leastShare, one.callsPerS,
            one.cpuUsPerCall, ratio, kGoalScaling,
            ratio >= kGoalScaling && failures == 0 ? "met" : "NOT met",
            failures == 0 ? "" : ", some calls FAILED");
    } else {
        std::printf("summary: thread contention incomplete (OV_Connect failed)\n");
    }

    double lockNs = 0, mutexNs = 0;
    LockAlone(lockNs, mutexNs);
    if (lockNs > 0 && mutexNs > 0) {
        std::printf(
            "summary: system-wide lock taken and given back %.0f ns, std::mutex %.0f ns, "
            "ratio=%.0f (no goal: the price of a lock other processes share)\n",
            lockNs, mutexNs, lockNs / mutexNs);
    } else {
        std::printf("summary: lock alone incomplete (the lock could not be taken)\n");
    }
    return 0;
}
