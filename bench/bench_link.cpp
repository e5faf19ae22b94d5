// Speed of the Ethernet link against the emulator served in-process on
// 127.0.0.2 (its own thread, real loopback sockets):
//
// - the round trip of a 16-byte raw message to the communication board
//   (OV_SendMsgToRcvt after OV_Connect), measured against the floor of a bare
//   TCP client (TCP_NODELAY, blocking socket) that connects to the same port
//   23456, sends the very bytes the library sends for that call and reads the
//   same answer until the size its header gives;
// - OV_Connect followed by OV_Disconnect on that address;
// - the CPU time per round trip of both sides, against a ferrox-sim process
//   on 127.0.9.10 (so that this process's CPU clock counts the caller and
//   the link's reader thread, not the emulator), in blocks of round trips
//   that alternate between the library and the bare client.
//
// Every round trip is timed on its own and kept, so that the summary gives
// medians. Library and bare round trips alternate one by one (in alternating
// order), so that both see the same load of this shared machine; each round
// has its own connection and begins with untimed warm-up round trips.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FerroxDef.h"
#include "SimServer.h"
#include "UProtocol.h"
#include "bench_common.h"

using namespace ferrox;
using namespace ferrox::sim;
using namespace ferrox::bench;

namespace {

using TClock = std::chrono::steady_clock;

constexpr const char *kAddress = "127.0.0.2";
constexpr uint16_t kLink1Port = 23456;
constexpr uint32_t kPayloadBytes = 16;
constexpr Byte kConnectTimeOutS = 2;  // OV_Connect takes seconds

constexpr int kRounds = 4;              // rounds of round trips, each with its own connection
constexpr int kRoundTrips = 500;        // timed round trips per side and round (2000 per side)
constexpr int kWarmUpRoundTrips = 100;  // untimed, at the start of every round
constexpr int kConnectRounds = 2;
constexpr int kConnects = 100;  // timed connect+disconnect per round

constexpr double kGoalRatio = 1.5;
constexpr double kGoalConnectMs = 2.0;

const char *kLibraryName = "rcvt_roundtrip/library";
const char *kRawName = "rcvt_roundtrip/raw";
const char *kConnectName = "connect_disconnect";

// Every timed iteration in microseconds, per benchmark name. Written by the
// benchmark functions, which Google Benchmark runs one after the other on
// the main thread.
std::map<std::string, std::vector<double>> gSamples;

double Since(TClock::time_point t0) {
    return std::chrono::duration<double>(TClock::now() - t0).count();
}

void FillPayload(uint8_t *p) {
    for (uint32_t i = 0; i < kPayloadBytes; ++i) p[i] = static_cast<uint8_t>(0xA0 + i);
}

// What the emulator echoes: code, payload length (board order), payload.
bool IsEcho(const uint8_t *payload, uint32_t len, bool ov) {
    if (len != 4 + kPayloadBytes) return false;
    uint8_t sent[kPayloadBytes];
    FillPayload(sent);
    return GetU16(payload, ov) == CMDE_DLL_RCVT_MSG && GetU16(payload + 2, ov) == kPayloadBytes &&
           std::memcmp(payload + 4, sent, kPayloadBytes) == 0;
}

// Both sides in one run: each iteration makes one library round trip and
// one bare round trip (in alternating order) and times each on its own, so
// that the two see the same state of this shared two-core machine (its
// wake-up latencies vary a lot from one moment to the next). Connecting and
// the warm-up are untimed. The iteration's manual time is the sum of both;
// the counters give this round's medians.
void BM_RcvtRoundTrip(benchmark::State &state) {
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

    // Library side: the caller's buffer gets the answer's payload back.
    std::vector<uint8_t> buf(DLLRCVT_BUFSIZE);
    uint32_t len = 0;
    auto library = [&] {
        FillPayload(buf.data());
        len = kPayloadBytes;
        const auto t0 = TClock::now();
        const int32_t r = OV_SendMsgToRcvt(id, buf.data(), &len);
        const double s = Since(t0);
        return r == ERR_NOERROR && IsEcho(buf.data(), len, ov) ? s : -1.0;
    };

    // Bare side: the bytes the library sends for that call, the same answer
    // read and decoded.
    uint8_t payload[kPayloadBytes];
    FillPayload(payload);
    uint8_t out[DLLRCVT_MAX_SIZE];
    const size_t outLen =
        EncodeRcvtMsg(CMDE_DLL_RCVT_MSG, payload, kPayloadBytes, ov, out, sizeof out);
    std::vector<uint8_t> in(TCP_BUF_SIZE);
    auto answer = std::make_unique<TDllRcvtMsg>();
    auto raw = [&] {
        const auto t0 = TClock::now();
        const size_t n = client.RoundTrip(out, outLen, ov, in.data(), in.size());
        TMsgHeader h{};
        const bool done = n > 0 && ReadHeader(in.data(), n, ov, h) && h.cmde == CMDE_DLL_RCVT_MSG &&
                          DecodeRcvtMsg(in.data(), n, ov, *answer);
        const double s = Since(t0);
        return done && IsEcho(answer->Data, answer->len, ov) ? s : -1.0;
    };

    std::vector<double> &libSamples = gSamples[kLibraryName];
    std::vector<double> &rawSamples = gSamples[kRawName];
    std::vector<double> roundLib, roundRaw;
    const bool ok = outLen > 0 &&
                    AlternateRoundTrips(state, kWarmUpRoundTrips, library, raw, roundLib, roundRaw);
    OV_Disconnect(id);
    if (!ok) {
        state.SkipWithError("a round trip failed or was answered wrongly");
        return;
    }
    libSamples.insert(libSamples.end(), roundLib.begin(), roundLib.end());
    rawSamples.insert(rawSamples.end(), roundRaw.begin(), roundRaw.end());
    state.counters["library_us"] = Median(roundLib);
    state.counters["raw_us"] = Median(roundRaw);
}

// CPU time and wall time per round trip, library and bare, against an
// emulator process. False when something failed.
constexpr const char *kCpuAddress = "127.0.9.10";
constexpr int kCpuBlocks = 6;
constexpr int kCpuBlock = 1000;

// Spaced round trips, as a host polling now and then makes them: the link's
// reader thread has taken the link back in between.
constexpr int kSpaced = 100;
constexpr auto kSpacing = std::chrono::milliseconds(25);

struct TCpuFigures {
    double libCpuUs = 0, libWallUs = 0, rawCpuUs = 0, rawWallUs = 0;
    double spacedLibUs = 0, spacedRawUs = 0, spacedLibCpuUs = 0, spacedRawCpuUs = 0;
};

bool MeasureCpu(TCpuFigures &f) {
    TSimProcess sim;
    if (!sim.Start(FERROX_SIM_PATH, kCpuAddress)) return false;
    int32_t id = 0;
    TDeviceInfos infos{};
    if (OV_Connect(kCpuAddress, kConnectTimeOutS, &id, &infos) != ERR_NOERROR) return false;
    const bool ov = static_cast<uint32_t>(infos.CPU) == CPU_LITTLE_ENDIAN;
    TRawClient client;
    bool ok = client.Open(kCpuAddress, kLink1Port);
    std::vector<uint8_t> buf(DLLRCVT_BUFSIZE);
    uint8_t payload[kPayloadBytes];
    FillPayload(payload);
    uint8_t out[DLLRCVT_MAX_SIZE];
    const size_t outLen =
        EncodeRcvtMsg(CMDE_DLL_RCVT_MSG, payload, kPayloadBytes, ov, out, sizeof out);
    std::vector<uint8_t> in(TCP_BUF_SIZE);
    auto libraryBlock = [&](int n) {
        for (int i = 0; i < n && ok; ++i) {
            FillPayload(buf.data());
            uint32_t len = kPayloadBytes;
            ok = OV_SendMsgToRcvt(id, buf.data(), &len) == ERR_NOERROR &&
                 IsEcho(buf.data(), len, ov);
        }
    };
    auto rawBlock = [&](int n) {
        for (int i = 0; i < n && ok; ++i)
            ok = client.RoundTrip(out, outLen, ov, in.data(), in.size()) > 0;
    };
    libraryBlock(kWarmUpRoundTrips);
    rawBlock(kWarmUpRoundTrips);
    double libCpu = 0, libWall = 0, rawCpu = 0, rawWall = 0;
    for (int b = 0; b < kCpuBlocks && ok; ++b) {
        double c0 = ProcessCpuSeconds();
        auto t0 = TClock::now();
        libraryBlock(kCpuBlock);
        libWall += Since(t0);
        libCpu += ProcessCpuSeconds() - c0;
        c0 = ProcessCpuSeconds();
        t0 = TClock::now();
        rawBlock(kCpuBlock);
        rawWall += Since(t0);
        rawCpu += ProcessCpuSeconds() - c0;
    }
    const double n = double(kCpuBlocks) * kCpuBlock;
    f.libCpuUs = libCpu * 1e6 / n;
    f.libWallUs = libWall * 1e6 / n;
    f.rawCpuUs = rawCpu * 1e6 / n;
    f.rawWallUs = rawWall * 1e6 / n;
    // Spaced: one library and one bare round trip per pause, each timed on
    // its own (wall: median; CPU: the thread's own clock for the bare
    // client, the process's for the library, whose reader thread works too).
    std::vector<double> lib, raw;
    double spacedLibCpu = 0, spacedRawCpu = 0;
    for (int i = 0; i < kSpaced && ok; ++i) {
        std::this_thread::sleep_for(kSpacing);
        double c0 = ProcessCpuSeconds();
        auto t0 = TClock::now();
        libraryBlock(1);
        lib.push_back(Since(t0) * 1e6);
        spacedLibCpu += ProcessCpuSeconds() - c0;
        std::this_thread::sleep_for(kSpacing);
        c0 = ProcessCpuSeconds();
        t0 = TClock::now();
        rawBlock(1);
        raw.push_back(Since(t0) * 1e6);
        spacedRawCpu += ProcessCpuSeconds() - c0;
    }
    OV_Disconnect(id);
    f.spacedLibUs = Median(lib);
    f.spacedRawUs = Median(raw);
    f.spacedLibCpuUs = spacedLibCpu * 1e6 / kSpaced;
    f.spacedRawCpuUs = spacedRawCpu * 1e6 / kSpaced;
    return ok;
}

// Connect and disconnect, timed together; the host count the board reports
// must not grow (each disconnect releases its link-1 connection).
int gMaxConnectedPC = 0;

void BM_ConnectDisconnect(benchmark::State &state) {
    std::vector<double> &samples = gSamples[kConnectName];
    bool ok = true;
    for (auto _ : state) {
        int32_t id = 0;
        TDeviceInfos infos{};
        const auto t0 = TClock::now();
        const int32_t r = OV_Connect(kAddress, kConnectTimeOutS, &id, &infos);
        if (r == ERR_NOERROR) OV_Disconnect(id);
        const double s = Since(t0);
        state.SetIterationTime(s);
        samples.push_back(s * 1e6);
        if (r != ERR_NOERROR) {
            ok = false;
            break;
        }
        gMaxConnectedPC = std::max(gMaxConnectedPC, infos.NbOfConnectedPC);
    }
    if (!ok) state.SkipWithError("OV_Connect failed");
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
        benchmark::RegisterBenchmark("rcvt_roundtrip", BM_RcvtRoundTrip)
            ->Iterations(kRoundTrips)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
    }
    for (int r = 0; r < kConnectRounds; ++r) {
        benchmark::RegisterBenchmark(kConnectName, BM_ConnectDisconnect)
            ->Iterations(kConnects)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // Every link-1 connection of this run, the bare ones included, is gone
    // once the emulator has seen the closes.
    const bool released = server.WaitStats(
        0, [](const TSimStats &s) { return s.open[0] == 0; }, 5000);

    const auto &lib = gSamples[kLibraryName];
    const auto &raw = gSamples[kRawName];
    const auto &conn = gSamples[kConnectName];
    std::printf("\nmedians over every timed iteration (after warm-up):\n");
    if (!lib.empty() && !raw.empty()) {
        const double l = Median(lib), w = Median(raw), ratio = l / w;
        std::printf("detail: library n=%zu p10=%.1f p90=%.1f us; raw n=%zu p10=%.1f p90=%.1f us\n",
                    lib.size(), Percentile(lib, 0.1), Percentile(lib, 0.9), raw.size(),
                    Percentile(raw, 0.1), Percentile(raw, 0.9));
        std::printf(
            "summary: rcvt round trip library=%.1f us raw=%.1f us ratio=%.2f (goal <= %.1f: %s)\n",
            l, w, ratio, kGoalRatio, ratio <= kGoalRatio ? "met" : "NOT met");
        char goal[32];
        std::snprintf(goal, sizeof goal, "<=%.1f", kGoalRatio);
        PrintFigure("rcvt_roundtrip", l, "us", w, goal);
    } else {
        std::printf(
            "summary: rcvt round trip incomplete (a filter or a failure left a side out)\n");
    }
    if (!conn.empty()) {
        const double ms = Median(conn) / 1000.0;
        std::printf("detail: connect+disconnect n=%zu p10=%.2f p90=%.2f ms; hosts seen <= %d\n",
                    conn.size(), Percentile(conn, 0.1) / 1000.0, Percentile(conn, 0.9) / 1000.0,
                    gMaxConnectedPC);
        std::printf("summary: connect+disconnect median=%.2f ms (goal < %.0f ms: %s)\n", ms,
                    kGoalConnectMs, ms < kGoalConnectMs ? "met" : "NOT met");
        char goal[32];
        std::snprintf(goal, sizeof goal, "<%.0fms", kGoalConnectMs);
        PrintFigure("connect_disconnect", ms, "ms", 0, goal);
    } else {
        std::printf("summary: connect+disconnect incomplete\n");
    }
    std::printf("summary: link-1 connections released at the end: %s\n", released ? "yes" : "NO");

    TCpuFigures cpu;
    if (MeasureCpu(cpu)) {
        std::printf(
            "summary: rcvt round trip against an emulator process: library %.1f us wall, %.1f us "
            "CPU; raw %.1f us wall, %.1f us CPU (per round trip, means of %d)\n",
            cpu.libWallUs, cpu.libCpuUs, cpu.rawWallUs, cpu.rawCpuUs, kCpuBlocks * kCpuBlock);
        PrintFigure("rcvt_roundtrip_cpu", cpu.libCpuUs, "us", cpu.rawCpuUs, "<=1.5");
        PrintFigure("rcvt_roundtrip_process", cpu.libWallUs, "us", cpu.rawWallUs, "<=1.5");
        std::printf(
            "summary: spaced round trips (one per %lld ms): library median %.1f us, %.1f us CPU; "
            "raw median %.1f us, %.1f us CPU\n",
            static_cast<long long>(kSpacing.count()), cpu.spacedLibUs, cpu.spacedLibCpuUs,
            cpu.spacedRawUs, cpu.spacedRawCpuUs);
        PrintFigure("rcvt_roundtrip_spaced", cpu.spacedLibUs, "us", cpu.spacedRawUs, "-");
        PrintFigure("rcvt_roundtrip_spaced_cpu", cpu.spacedLibCpuUs, "us", cpu.spacedRawCpuUs, "-");
    } else {
        std::printf(
            "summary: rcvt round trip CPU incomplete (emulator process or a call failed)\n");
    }
    return 0;
}
