// The scale curve: aggregate points per second delivered to one host process
// and the CPU time it spends per point, for 1, 2, 4, 8, 16 and 32 emulated
// instruments of 16 channels each.
//
// Each instrument is a ferrox-sim process of its own (127.0.9.20 and up), so
// that the host's CPU time (this process: its polling threads and the
// links' reader threads, CLOCK_PROCESS_CPUTIME_ID) is measured apart from
// the emulators' (utime + stime of each emulator process from /proc). Every
// channel runs an open-circuit technique that records a point every
// gRecordEveryS, so that an instrument produces 16 / gRecordEveryS points per
// second; the host polls with one thread per instrument, each round of
// sixteen OV_GetData calls (one per channel) every kRoundMs at most, as a
// host program does. The curve is linear as long as every point produced
// is delivered; where it bends, the printed CPU shares tell which side ran
// out: the host, the emulators, or the machine (two cores shared by both).
//
// Printed per size: a table row (with the host's thread count and its
// context switches per poll), a line "SCALE instruments points/s
// host_us/point emulator_us/point host_cpu% emulator_cpu% offered_points/s
// polls/s", and one FIGURE per size for tools/bench.sh.
//
//   bench_scale [record_interval_ms [instruments...]]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FerroxDef.h"
#include "bench_common.h"

using namespace ferrox;
using namespace ferrox::bench;

namespace {

using TClock = std::chrono::steady_clock;

constexpr int kChannels = 16;
constexpr int kSizes[] = {1, 2, 4, 8, 16, 32};
constexpr int kMaxInstruments = 32;
// 1000 points/s per channel; the first argument may give another interval
// in milliseconds (to tell the emulator's cost per point from its cost per
// simulated second), the next ones the sizes to measure.
float gRecordEveryS = 1e-3f;
constexpr int kRoundMs = 10;
constexpr double kWarmUpS = 0.5;
constexpr double kMeasureS = 3.0;

double Since(TClock::time_point t0) {
    return std::chrono::duration<double>(TClock::now() - t0).count();
}

std::string Address(int i) { return "127.0.9." + std::to_string(20 + i); }

int32_t LoadOcv(int32_t id, uint8_t ch) {
    TEccParam p[4];
    OV_DefineSglParameter("Rest_time_T", 3600.0f, 0, &p[0]);
    OV_DefineSglParameter("Record_every_dE", 0.0f, 0, &p[1]);
    OV_DefineSglParameter("Record_every_dT", gRecordEveryS, 0, &p[2]);
    OV_DefineIntParameter("E_Range", KOVA_ERANGE_2_5, 0, &p[3]);
    const std::string file = std::string(FERROX_TECHNIQUE_DIR) + "/ocv.ecc";
    return OV_LoadTechnique(id, ch, file.c_str(), TEccParams{4, p}, 1, 1, 0);
}

struct TPoint {
    int instruments = 0;
    double pointsPerS = 0, hostUsPerPoint = 0, emuUsPerPoint = 0, hostCpu = 0, emuCpu = 0,
           pollsPerS = 0, switchesPerPoll = 0;
    int threads = 0;
    bool ok = false;
};

// Threads of this process now.
int ThreadCount() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
    return 0;
}

// Context switches of this process so far (voluntary and not).
double ContextSwitches() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_nvcsw + u.ru_nivcsw);
}

// One size of the curve: connects, starts every channel, polls, stops.
TPoint Measure(int n, std::vector<std::unique_ptr<TSimProcess>> &emulators) {
    TPoint pt;
    pt.instruments = n;
    std::vector<int32_t> ids(n, -1);
    bool ok = true;
    for (int i = 0; i < n && ok; ++i) {
        TDeviceInfos infos{};
        ok = OV_Connect(Address(i).c_str(), 5, &ids[i], &infos) == ERR_NOERROR;
        for (uint8_t ch = 0; ch < kChannels && ok; ++ch)
            ok = LoadOcv(ids[i], ch) == ERR_NOERROR && OV_StartChannel(ids[i], ch) == ERR_NOERROR;
        if (!ok) std::fprintf(stderr, "instrument %s could not be started\n", Address(i).c_str());
    }
    std::atomic<bool> measuring{false}, stop{false}, failed{!ok};
    std::atomic<uint64_t> points{0}, polls{0};
    std::vector<std::thread> pollers;
    for (int i = 0; i < n && ok; ++i) {
        pollers.emplace_back([&, id = ids[i]] {
            std::vector<uint32_t> buf(1000);
            TDataInfos d{};
            TCurrentValues v{};
            auto next = TClock::now();
            while (!stop.load(std::memory_order_relaxed)) {
                uint64_t got = 0;
                for (uint8_t ch = 0; ch < kChannels; ++ch) {
                    if (OV_GetData(id, ch, buf.data(), &d, &v) != ERR_NOERROR) {
                        failed = true;
                        return;
                    }
                    got += static_cast<uint64_t>(std::max(0, d.NbRaws));
                }
                if (measuring.load(std::memory_order_relaxed)) {
                    points += got;
                    polls += kChannels;
                }
                next += std::chrono::milliseconds(kRoundMs);
                const auto now = TClock::now();
                if (next > now) {
                    std::this_thread::sleep_until(next);
                } else {
                    next = now;  // behind: poll again at once
                }
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(kWarmUpS));
    double emu0 = 0;
    for (int i = 0; i < n; ++i) emu0 += emulators[i]->CpuSeconds();
    const double host0 = ProcessCpuSeconds();
    const double switches0 = ContextSwitches();
    pt.threads = ThreadCount();
    const auto t0 = TClock::now();
    measuring = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(kMeasureS));
    measuring = false;
    const double wall = Since(t0);
    const double host = ProcessCpuSeconds() - host0;
    const double switches = ContextSwitches() - switches0;
    double emu = -emu0;
    for (int i = 0; i < n; ++i) emu += emulators[i]->CpuSeconds();
    stop = true;
    for (auto &t : pollers) t.join();
    for (int i = 0; i < n; ++i) {
        if (ids[i] < 0) continue;
        for (uint8_t ch = 0; ch < kChannels; ++ch) OV_StopChannel(ids[i], ch);
        OV_Disconnect(ids[i]);
    }
    if (failed) return pt;
    const double p = static_cast<double>(points.load());
    pt.pointsPerS = p / wall;
    pt.pollsPerS = static_cast<double>(polls.load()) / wall;
    pt.hostUsPerPoint = p > 0 ? host * 1e6 / p : 0;
    pt.emuUsPerPoint = p > 0 ? emu * 1e6 / p : 0;
    pt.hostCpu = host / wall * 100;
    pt.emuCpu = emu / wall * 100;
    pt.switchesPerPoll = polls.load() > 0 ? switches / static_cast<double>(polls.load()) : 0;
    pt.ok = true;
    return pt;
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<int> sizes(std::begin(kSizes), std::end(kSizes));
    if (argc > 1) gRecordEveryS = static_cast<float>(std::atof(argv[1]) * 1e-3);
    if (argc > 2) sizes.clear();
    for (int a = 2; a < argc; ++a)
        sizes.push_back(std::clamp(std::atoi(argv[a]), 1, kMaxInstruments));
    if (!(gRecordEveryS > 0)) gRecordEveryS = 1e-3f;
    TLockDir lockDir;
    std::vector<std::unique_ptr<TSimProcess>> emulators;
    const int needed = *std::max_element(sizes.begin(), sizes.end());
    for (int i = 0; i < needed; ++i) {
        emulators.push_back(std::make_unique<TSimProcess>());
        if (!emulators.back()->Start(FERROX_SIM_PATH, Address(i))) {
            std::printf("summary: scale curve incomplete (emulator %s did not start)\n",
                        Address(i).c_str());
            return 0;
        }
    }
    const double offeredPerInstrument = kChannels / static_cast<double>(gRecordEveryS);
    std::printf(
        "scale curve: %d channels per instrument, a point every %.1f ms per channel "
        "(%.0f points/s offered per instrument), one poll round every %d ms\n",
        kChannels, gRecordEveryS * 1e3, offeredPerInstrument, kRoundMs);
    std::printf("%-12s %12s %14s %14s %9s %9s %12s %8s %12s\n", "instruments", "points/s",
                "host us/point", "emu us/point", "host cpu", "emu cpu", "polls/s", "threads",
                "switch/poll");
    for (int n : sizes) {
        const TPoint pt = Measure(n, emulators);
        if (!pt.ok) {
            std::printf("summary: scale curve incomplete at %d instruments (a call failed)\n", n);
            return 0;
        }
        std::printf("%-12d %12.0f %14.2f %14.2f %8.0f%% %8.0f%% %12.0f %8d %12.2f\n", n,
                    pt.pointsPerS, pt.hostUsPerPoint, pt.emuUsPerPoint, pt.hostCpu, pt.emuCpu,
                    pt.pollsPerS, pt.threads, pt.switchesPerPoll);
        std::printf("SCALE %d %.0f %.3f %.3f %.1f %.1f %.0f %.0f\n", n, pt.pointsPerS,
                    pt.hostUsPerPoint, pt.emuUsPerPoint, pt.hostCpu, pt.emuCpu,
                    offeredPerInstrument * n, pt.pollsPerS);
        char name[64];
        std::snprintf(name, sizeof name, "scale_%02d_instruments", n);
        // Floor: the points offered by the emulated instruments.
        PrintFigure(name, pt.pointsPerS, "points/s", offeredPerInstrument * n, "-");
        std::fflush(stdout);
    }
    return 0;
}
