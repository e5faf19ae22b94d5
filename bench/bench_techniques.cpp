// Loading a technique of 2500 records with OV_LoadTechnique, against the
// floor of its four round trips: a bare TCP client (TCP_NODELAY, blocking
// socket) sends the same three memory blocks (1019, 1019 and 462 values)
// and the experiment command to link 1 of the same in-process emulator
// (127.0.0.4) and reads each answer. The channel is a plain board that
// accepts every block. Library and bare loads alternate, in alternating
// order; the summary gives the medians of every timed load. The library
// keeps the parsed file between loads (as it does for one file loaded on
// many channels); a second series empties that cache before every load, to
// show what deciphering and parsing cost.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FerroxDef.h"
#include "SimChannel.h"
#include "SimServer.h"
#include "UKernelCom.h"
#include "UProtocol.h"
#include "UTechniqueCache.h"
#include "UTechniqueFile.h"
#include "Settings.h"
#include "bench_common.h"

using namespace ferrox;
using namespace ferrox::sim;
using namespace ferrox::bench;

namespace {

using TClock = std::chrono::steady_clock;

constexpr const char *kAddress = "127.0.0.4";
constexpr uint16_t kLink1Port = 23456;
constexpr uint32_t kRecords = 2500;
constexpr uint32_t kBlock = 1019;
constexpr int kRounds = 3;
constexpr int kLoads = 100;
constexpr int kWarmUp = 10;
constexpr double kGoalRatio = 2.0;

// Microseconds, main thread only; index 1 for the loads without the cache.
std::vector<double> gLib[2], gRaw[2];

// A kernel board that takes every block and experiment.
class TAcceptingChannel final : public ISimChannel {
public:
    int16_t Handle(uint32_t, const uint32_t *req, uint32_t, uint32_t *ans,
                   uint32_t *ansWords) override {
        *ansWords = 0;
        if (req[0] == CMD_KERNEL_GET_CH_INFOS) {
            std::memset(ans, 0, 33 * sizeof(uint32_t));
            ans[8] = 524;
            ans[12] = 10;
            ans[13] = 5;
            ans[14] = 7;
            ans[32] = 1;
            *ansWords = 33;
        } else if (req[0] == CMD_KERNEL_LOAD_PROTOCOL || req[0] == CMD_KERNEL_MAKE_PROTOCOL) {
            ans[0] = 0;
            *ansWords = 1;
        }
        return 0;
    }
};

double Since(TClock::time_point t0) {
    return std::chrono::duration<double>(TClock::now() - t0).count();
}

// The technique file and the record values the library will send.
std::string WriteBigTechnique(const std::string &dir, std::vector<uint32_t> &values) {
    std::vector<std::string> lines = {"Benchmark technique version 5.20", "id\t103;", "\t1;",
                                      "\t" + std::to_string(kRecords - 3) + ";"};
    values = {103, 1, kRecords - 3};
    for (uint32_t i = 3; i < kRecords; ++i) {
        lines.push_back((i == 3 ? std::string("Values") : std::string()) + "\t" +
                        std::to_string(i * 7) + ";");
        values.push_back(i * 7);
    }
    lines.push_back("");  // the checksum covers every line but this last one
    lines.back() = std::to_string(TEncryptionFile::CheckSum(lines));
    const auto bytes = TEncryptionFile(TechniqueKey()).EncryptBytes(JoinPlainLines(lines));
    const std::string path = dir + "/big.ecc";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
}

std::string gFile;
std::vector<uint32_t> gValues;

void BM_LoadTechnique(benchmark::State &state) {
    const bool cold = state.range(0) != 0;
    int32_t id = 0;
    TDeviceInfos infos{};
    if (OV_Connect(kAddress, 2, &id, &infos) != ERR_NOERROR) {
        state.SkipWithError("OV_Connect failed");
        return;
    }
    const bool ov = static_cast<uint32_t>(infos.CPU) == CPU_LITTLE_ENDIAN;
    const bool newForm = infos.FirmwareVersion >= 900;
    TRawClient client;
    if (!client.Open(kAddress, kLink1Port)) {
        OV_Disconnect(id);
        state.SkipWithError("the bare client could not connect");
        return;
    }
    TEccParam p{};
    std::memcpy(p.ParamStr, "Values", 6);
    p.ParamType = PARAM_INT32;
    p.ParamVal = 21;
    const TEccParams params{1, &p};
    auto library = [&] {
        if (cold) TTechniqueCache::Instance().Clear();
        const auto t0 = TClock::now();
        const int32_t r = OV_LoadTechnique(id, 0, gFile.c_str(), params, 1, 1, 0);
        const double s = Since(t0);
        if (r != ERR_NOERROR) std::fprintf(stderr, "OV_LoadTechnique: %d\n", r);
        return r == ERR_NOERROR ? s : -1.0;
    };

    // The four messages the library sends for that load.
    std::vector<std::vector<uint8_t>> messages;
    auto msg = std::make_unique<TDllMsg>();
    for (uint32_t done = 0; done <= kRecords; done += kBlock) {
        std::memset(msg.get(), 0, sizeof(TDllMsg));
        if (done == kRecords) break;
        const uint32_t count = std::min(kBlock, kRecords - done);
        msg->Data[0] = CMD_KERNEL_LOAD_PROTOCOL;
        msg->Data[1] = done;
        msg->Data[2] = count;
        std::memcpy(msg->Data + 3, gValues.data() + done, count * sizeof(uint32_t));
        msg->DataSize = count + 3;
        std::vector<uint8_t> out(ORCA_BUF_SIZE);
        out.resize(EncodeDllMsg(*msg, newForm, ov, out.data(), out.size()));
        messages.push_back(std::move(out));
    }
    std::memset(msg.get(), 0, sizeof(TDllMsg));
    msg->Data[0] = CMD_KERNEL_MAKE_PROTOCOL;
    msg->Data[1] = 1;
    msg->DataSize = 2;
    {
        std::vector<uint8_t> out(ORCA_BUF_SIZE);
        out.resize(EncodeDllMsg(*msg, newForm, ov, out.data(), out.size()));
        messages.push_back(std::move(out));
    }
    std::vector<uint8_t> in(TCP_BUF_SIZE);
    auto answer = std::make_unique<TDllMsg>();
    auto raw = [&] {
        const auto t0 = TClock::now();
        for (const auto &m : messages) {
            const size_t n = client.RoundTrip(m.data(), m.size(), ov, in.data(), in.size());
            if (n == 0 || !DecodeDllMsg(in.data(), n, newForm, ov, *answer) ||
                answer->ErrorCode != 0 || answer->Data[0] != 0) {
                std::fprintf(stderr, "bare load: no acceptance (%zu bytes)\n", n);
                return -1.0;
            }
        }
        return Since(t0);
    };

    std::vector<double> lib, bare;
    const bool ok =
        messages.size() == 4 && AlternateRoundTrips(state, kWarmUp, library, raw, lib, bare);
    OV_Disconnect(id);
    if (!ok) {
        state.SkipWithError("a load failed");
        return;
    }
    gLib[cold].insert(gLib[cold].end(), lib.begin(), lib.end());
    gRaw[cold].insert(gRaw[cold].end(), bare.begin(), bare.end());
    state.counters["library_us"] = Median(lib);
    state.counters["raw_us"] = Median(bare);
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    TLockDir lockDir;
    const std::string dir =
        (std::filesystem::temp_directory_path() / ("ferrox-bench-tech-" + std::to_string(getpid())))
            .string();
    std::filesystem::create_directories(dir);
    gFile = WriteBigTechnique(dir, gValues);
    // As an installed technique file, older than the file system's time
    // granularity: the library then knows it again by its times alone
    // (a file changed a moment ago is compared byte for byte at each load).
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));

    TSimBoard board = *SimPreset("orca3");
    board.address = kAddress;
    TSimServer server({board});
    server.SetChannel(0, 0, std::make_unique<TAcceptingChannel>());
    const std::string error = server.Open();
    if (!error.empty()) {
        std::fprintf(stderr, "the emulator could not open %s: %s\n", kAddress, error.c_str());
        return 1;
    }
    {
        TSimThread loop(server);
        for (int r = 0; r < kRounds; ++r) {
            for (int cold = 0; cold < 2; ++cold) {
                benchmark::RegisterBenchmark(
                    cold != 0 ? "load_technique_2500/uncached" : "load_technique_2500",
                    BM_LoadTechnique)
                    ->Arg(cold)
                    ->Iterations(kLoads)
                    ->UseManualTime()
                    ->Unit(benchmark::kMicrosecond);
            }
        }
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);

    std::printf("\nmedians over every timed load (after warm-up):\n");
    for (int cold = 0; cold < 2; ++cold) {
        const auto &lib = gLib[cold];
        const auto &raw = gRaw[cold];
        const char *what = cold != 0 ? " (cache emptied before each load)" : "";
        if (lib.empty() || raw.empty()) {
            std::printf("summary: OV_LoadTechnique%s incomplete (a failure left a side out)\n",
                        what);
            continue;
        }
        const double l = Median(lib), w = Median(raw), ratio = l / w;
        std::printf("detail: library n=%zu p10=%.0f p90=%.0f us; raw n=%zu p10=%.0f p90=%.0f us\n",
                    lib.size(), Percentile(lib, 0.1), Percentile(lib, 0.9), raw.size(),
                    Percentile(raw, 0.1), Percentile(raw, 0.9));
        char verdict[64];
        if (cold != 0) {
            std::snprintf(verdict, sizeof verdict, "what deciphering and parsing cost");
        } else {
            std::snprintf(verdict, sizeof verdict, "goal <= %.1f: %s", kGoalRatio,
                          ratio <= kGoalRatio ? "met" : "NOT met");
        }
        std::printf(
            "summary: OV_LoadTechnique of %u records%s library=%.0f us, four raw round "
            "trips=%.0f us, ratio=%.2f (%s)\n",
            kRecords, what, l, w, ratio, verdict);
        char goal[32];
        std::snprintf(goal, sizeof goal, "<=%.1f", kGoalRatio);
        PrintFigure(cold != 0 ? "load_technique_2500_uncached" : "load_technique_2500", l, "us", w,
                    cold != 0 ? "-" : goal);
    }
    return 0;
}
