// Transfer rate of a kernel image against the floor of the link.
//
// The emulator does not take images yet, so both sides talk to the
// recording board of the firmware tests (tests/firmware_board.h), which
// carries out transfers in front of an emulated ORCA3 instrument served
// in-process (real loopback sockets, 127.0.1.51 in front of 127.0.1.52):
//
// - library: a 1 MiB kernel image (DSP target, one channel) through the
//   session's LoadBinFile after OV_Connect's identification: allocation,
//   242 data blocks of 4358 bytes, each acknowledged before the next is
//   read, the start message and the read-back of the channels' programs;
// - floor: a bare TCP client (TCP_NODELAY, blocking socket) on link 1 of the
//   same board that sends the same number of 4358-byte data blocks and
//   awaits each acknowledgement.
//
// Library and bare transfers alternate (in alternating order) so that both
// see the same load of this shared machine. The summary gives both rates in
// MiB/s and their ratio (goal: at least 0.8).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "FerroxDef.h"
#include "SimServer.h"
#include "UComm.h"
#include "UConnManager.h"
#include "UDeviceBinFilesName.h"
#include "UMessageBuffer.h"
#include "UProtocol.h"
#include "bench_common.h"
#include "firmware_board.h"

using namespace ferrox;
using namespace ferrox::sim;
using namespace ferrox::bench;

namespace {

using TClock = std::chrono::steady_clock;

constexpr const char *kAddress = "127.0.1.51";
constexpr const char *kEmulator = "127.0.1.52";
constexpr uint16_t kLink1Port = 23456;
constexpr size_t kImageBytes = 1 << 20;
constexpr size_t kBlocks = (kImageBytes + SEND_TO_VM42_BUF - 1) / SEND_TO_VM42_BUF;  // 242
constexpr int kRounds = 3;
constexpr int kTransfers = 6;  // timed transfers per side and round
constexpr int kWarmUp = 1;
constexpr double kGoalRatio = 0.8;

std::vector<double> gLibrary, gRaw;  // seconds per transfer; main thread only
std::string gImage;                  // the image file

double Since(TClock::time_point t0) {
    return std::chrono::duration<double>(TClock::now() - t0).count();
}

void BM_KernelTransfer(benchmark::State &state) {
    int32_t id = 0;
    TDeviceInfos infos{};
    if (OV_Connect(kAddress, 2, &id, &infos) != ERR_NOERROR) {
        state.SkipWithError("OV_Connect failed");
        return;
    }
    const bool ov = static_cast<uint32_t>(infos.CPU) == CPU_LITTLE_ENDIAN;
    auto conn = ConnManager().Get(id);
    const std::shared_ptr<TDeviceComm> session = conn ? conn->DeviceComm() : nullptr;
    TRawClient client;
    if (session == nullptr || !client.Open(kAddress, kLink1Port)) {
        OV_Disconnect(id);
        state.SkipWithError("no session or the bare client could not connect");
        return;
    }
    auto library = [&] {
        TArrayOfNBCHboolean sel{1};
        TArrayOfNBCHint32 res{};
        // As an export would: under the connection's lock.
        const auto t0 = TClock::now();
        if (!conn->Acquire()) return -1.0;
        const int32_t r = session->LoadBinFile(DSP_TARGET, gImage, true, sel, res);
        conn->Release();
        const double s = Since(t0);
        return r == ERR_NOERROR && res[0] == 0 ? s : -1.0;
    };
    std::vector<uint8_t> block(SEND_TO_VM42_SIZE);
    InitSendToVM42(block.data(), ov);
    PutU16(block.data() + 12, SEND_TO_VM42_BUF / 2, ov);
    for (size_t i = 0; i < size_t{SEND_TO_VM42_BUF}; ++i) block[14 + i] = uint8_t(i);
    uint8_t in[256];
    auto raw = [&] {
        const auto t0 = TClock::now();
        for (size_t k = 0; k < kBlocks; ++k) {
            const size_t n = client.RoundTrip(block.data(), block.size(), ov, in, sizeof in);
            if (n < size_t{ACK_MIN_SIZE} || GetU16(in + 8, ov) != CMDE_SEND_TO_VM42 ||
                GetU16(in + 14, ov) != RESP_OK)
                return -1.0;
        }
        return Since(t0);
    };
    std::vector<double> lib, bare;
    const bool ok = AlternateRoundTrips(state, kWarmUp, library, raw, lib, bare);
    OV_Disconnect(id);
    if (!ok) {
        state.SkipWithError("a transfer failed");
        return;
    }
    for (double us : lib) gLibrary.push_back(us / 1e6);
    for (double us : bare) gRaw.push_back(us / 1e6);
    state.counters["library_MiBps"] = 1.0 / (Median(lib) / 1e6);
    state.counters["raw_MiBps"] = 1.0 / (Median(bare) / 1e6);
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    TLockDir lockDir;
    char dir[] = "/tmp/ferrox-bench-fw-XXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;
    gImage = std::string(dir) + "/kernel.bin";
    {
        std::vector<char> img(kImageBytes);
        for (size_t i = 0; i < img.size(); ++i) img[i] = static_cast<char>(i * 31 + 7);
        const char head[12] = {1, 0, 0, 0, 9, 9, 9, 9, 0, 0, 0, 0};
        std::copy(head, head + 12, img.begin());
        std::ofstream(gImage, std::ios::binary).write(img.data(), std::streamsize(img.size()));
    }

    TSimBoard board = *SimPreset("orca3");
    board.address = kEmulator;
    TSimServer server({board});
    const std::string error = server.Open();
    if (!error.empty()) {
        std::fprintf(stderr, "the emulator could not open %s: %s\n", kEmulator, error.c_str());
        return 1;
    }
    TSimThread loop(server);
    ferrox::testing::TFirmwareBoard recorder(kAddress, kEmulator, board.LittleEndian());
    if (!recorder.Listening()) {
        std::fprintf(stderr, "the recording board could not listen on %s\n", kAddress);
        return 1;
    }

    for (int r = 0; r < kRounds; ++r) {
        benchmark::RegisterBenchmark("kernel_transfer_1MiB", BM_KernelTransfer)
            ->Iterations(kTransfers)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(dir);

    if (gLibrary.empty() || gRaw.empty()) {
        std::printf(
            "summary: kernel transfer incomplete (a filter or a failure left a side out)\n");
        return 0;
    }
    const double mib = double(kImageBytes) / double(1 << 20);
    const double l = mib / Median(gLibrary), w = mib / Median(gRaw), ratio = l / w;
    std::printf("\ndetail: %zu blocks of %d bytes per transfer; library n=%zu, raw n=%zu\n",
                kBlocks, SEND_TO_VM42_SIZE, gLibrary.size(), gRaw.size());
    std::printf(
        "summary: 1 MiB kernel image through LoadBinFile %.1f MiB/s, bare block round trips "
        "%.1f MiB/s, ratio=%.2f (goal >= %.1f: %s)\n",
        l, w, ratio, kGoalRatio, ratio >= kGoalRatio ? "met" : "NOT met");
    char goal[32];
    std::snprintf(goal, sizeof goal, ">=%.1f", kGoalRatio);
    PrintFigure("kernel_transfer_1MiB", l, "MiB/s", w, goal);
    return 0;
}
