// Speed of channel commands against the emulator served in-process on
// 127.0.0.3 (its own thread, real loopback sockets):
//
// - OV_GetChannelInfos of one channel, against the floor of a bare TCP
//   client (TCP_NODELAY, blocking socket) that sends the same channel
//   command message (the descriptor request) to link 1 of the same emulator
//   and reads the whole answer. Library and bare round trips alternate one
//   by one, in alternating order, so both see the same load of this shared
//   machine; the summary gives medians of every timed round trip.
// - Sixteen host threads, each polling OV_GetChannelInfos on its own channel
//   of one connection, against one thread polling alone: calls per second.
//   The connection's lock lets one call through at a time, so the best
//   outcome is the single thread's rate; the ratio shows what contention
//   costs.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FerroxDef.h"
#include "SimServer.h"
#include "UKernelCom.h"
#include "UProtocol.h"
#include "bench_common.h"

using namespace ferrox;
using namespace ferrox::sim;
using namespace ferrox::bench;

namespace {

using TClock = std::chrono::steady_clock;

constexpr const char *kAddress = "127.0.0.3";
constexpr uint16_t kLink1Port = 23456;
constexpr Byte kConnectTimeOutS = 2;
constexpr uint8_t kChannel = 2;  // 0-based, as the exports count

constexpr int kRounds = 4;
constexpr int kRoundTrips = 500;
constexpr int kWarmUpRoundTrips = 100;
constexpr double kPollSeconds = 1.5;  // per thread-count measurement
constexpr int kPollRepeats = 3;       // single and sixteen alternate this many times
constexpr int kThreads = 16;

constexpr double kGoalRatio = 1.5;
constexpr double kGoalScaling = 0.9;

std::map<std::string, std::vector<double>> gSamples;  // main thread only

double Since(TClock::time_point t0) {
    return std::chrono::duration<double>(TClock::now() - t0).count();
}

void BM_ChannelInfos(benchmark::State &state) {
    int32_t id = 0;
    TDeviceInfos infos{};
    if (OV_Connect(kAddress, kConnectTimeOutS, &id, &infos) != ERR_NOERROR) {
        state.SkipWithError("OV_Connect failed");
        return;
    }
    const bool ov = static_cast<uint32_t>(infos.CPU) == CPU_LITTLE_ENDIAN;
    TRawClient client;
    if (!client.Open(kAddress, kLink1Port)) {
        OV_Disconnect(id);
        state.SkipWithError("the bare client could not connect");
        return;
    }
    TChannelInfos ci{};
    auto library = [&] {
        const auto t0 = TClock::now();
        const int32_t r = OV_GetChannelInfos(id, kChannel, &ci);
        const double s = Since(t0);
        return r == ERR_NOERROR && ci.Channel == kChannel ? s : -1.0;
    };

    // The message the library sends for that call: one word, the descriptor
    // request, to the same channel.
    auto request = std::make_unique<TDllMsg>();
    std::memset(request.get(), 0, sizeof(TDllMsg));
    request->channel = kChannel;
    request->DataSize = 1;
    request->Data[0] = CMD_KERNEL_GET_CH_INFOS;
    std::vector<uint8_t> out(ORCA_BUF_SIZE);
    const bool newForm = infos.FirmwareVersion >= 900 || infos.DeviceCode == 26;
    const size_t outLen = EncodeDllMsg(*request, newForm, ov, out.data(), out.size());
    std::vector<uint8_t> in(TCP_BUF_SIZE);
    auto answer = std::make_unique<TDllMsg>();
    auto raw = [&] {
        const auto t0 = TClock::now();
        const size_t n = client.RoundTrip(out.data(), outLen, ov, in.data(), in.size());
        const bool done = n > 0 && DecodeDllMsg(in.data(), n, newForm, ov, *answer) &&
                          answer->ErrorCode == 0 && answer->DataSize >= 8;
        const double s = Since(t0);
        return done ? s : -1.0;
    };

    std::vector<double> roundLib, roundRaw;
    const bool ok = outLen > 0 &&
                    AlternateRoundTrips(state, kWarmUpRoundTrips, library, raw, roundLib, roundRaw);
    OV_Disconnect(id);
    if (!ok) {
        state.SkipWithError("a round trip failed or was answered wrongly");
        return;
    }
    auto &libSamples = gSamples["library"];
    auto &rawSamples = gSamples["raw"];
    libSamples.insert(libSamples.end(), roundLib.begin(), roundLib.end());
    rawSamples.insert(rawSamples.end(), roundRaw.begin(), roundRaw.end());
    state.counters["library_us"] = Median(roundLib);
    state.counters["raw_us"] = Median(roundRaw);
}

// Calls per second of `threads` threads polling their own channels of one
// connection for kPollSeconds; -1 when a call failed.
double PollRate(int32_t id, int threads) {
    std::atomic<bool> go{false}, stop{false}, failed{false};
    std::atomic<uint64_t> calls{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            uint64_t mine = 0;
            TChannelInfos ci{};
            while (!stop.load(std::memory_order_relaxed)) {
                if (OV_GetChannelInfos(id, static_cast<uint8_t>(t), &ci) != ERR_NOERROR) {
                    failed = true;
                    break;
                }
                ++mine;
            }
            calls += mine;
        });
    }
    const auto t0 = TClock::now();
    go = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(kPollSeconds));
    stop = true;
    for (auto &th : pool) th.join();
    const double s = Since(t0);
    return failed ? -1.0 : static_cast<double>(calls.load()) / s;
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

    for (int r = 0; r < kRounds; ++r) {
        benchmark::RegisterBenchmark("channel_infos", BM_ChannelInfos)
            ->Iterations(kRoundTrips)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\nmedians over every timed iteration (after warm-up):\n");
    const auto &lib = gSamples["library"];
    const auto &raw = gSamples["raw"];
    if (!lib.empty() && !raw.empty()) {
        const double l = Median(lib), w = Median(raw), ratio = l / w;
        std::printf("detail: library n=%zu p10=%.1f p90=%.1f us; raw n=%zu p10=%.1f p90=%.1f us\n",
                    lib.size(), Percentile(lib, 0.1), Percentile(lib, 0.9), raw.size(),
                    Percentile(raw, 0.1), Percentile(raw, 0.9));
        std::printf(
            "summary: OV_GetChannelInfos library=%.1f us raw=%.1f us ratio=%.2f (goal <= %.1f: "
            "%s)\n",
            l, w, ratio, kGoalRatio, ratio <= kGoalRatio ? "met" : "NOT met");
        char goal[32];
        std::snprintf(goal, sizeof goal, "<=%.1f", kGoalRatio);
        PrintFigure("channel_infos_roundtrip", l, "us", w, goal);
    } else {
        std::printf("summary: OV_GetChannelInfos incomplete (a failure left a side out)\n");
    }

    // Thread scaling, single and sixteen alternating, best of each.
    int32_t id = 0;
    TDeviceInfos infos{};
    if (OV_Connect(kAddress, kConnectTimeOutS, &id, &infos) != ERR_NOERROR) {
        std::printf("summary: thread scaling incomplete (OV_Connect failed)\n");
        return 0;
    }
    double one = 0, many = 0;
    bool ok = true;
    PollRate(id, 1);  // warm-up
    for (int r = 0; r < kPollRepeats && ok; ++r) {
        const double a = PollRate(id, 1), b = PollRate(id, kThreads);
        ok = a > 0 && b > 0;
        std::printf("detail: round %d: 1 thread %.0f calls/s, %d threads %.0f calls/s\n", r + 1, a,
                    kThreads, b);
        one = std::max(one, a);
        many = std::max(many, b);
    }
    OV_Disconnect(id);
    if (ok) {
        const double scaling = many / one;
        std::printf(
            "summary: %d threads on one connection %.0f calls/s, one thread %.0f calls/s, "
            "ratio=%.2f (goal >= %.1f: %s)\n",
            kThreads, many, one, scaling, kGoalScaling,
            scaling >= kGoalScaling ? "met" : "NOT met");
        char goal[32];
        std::snprintf(goal, sizeof goal, ">=%.1f", kGoalScaling);
        PrintFigure("channel_infos_16_threads", many, "calls/s", one, goal);
    } else {
        std::printf("summary: thread scaling incomplete (a call failed)\n");
    }
    return 0;
}
