// Sustained acquisition: one connection to an emulated 16-channel instrument
// (in-process, 127.0.0.5, real time), every channel running an open-circuit
// technique that records at the fastest interval the emulator sustains, and
// one host thread polling the 16 channels round-robin with OV_GetData.
// Printed: the points per second delivered, and the time per poll against
// the floor of one bare round trip per poll: a bare TCP client sends the same
// data request to a twin instrument served by the same emulator thread
// (127.0.0.6, one channel running the same technique) and reads the answer,
// once per round of the library's polls, in the same run.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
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

constexpr const char *kAddress = "127.0.0.5";
constexpr const char *kTwinAddress = "127.0.0.6";
constexpr uint16_t kLink1Port = 23456;
constexpr int kChannels = 16;
// The fastest interval the emulator sustains in real time for 17 channels on
// a two-core machine (its time base, 10 us, leaves it far behind real time:
// its cell simulation, not the library, then sets the pace).
constexpr float kRecordEveryS = 1e-4f;
constexpr double kRunSeconds = 4.0;

double Since(TClock::time_point t0) {
    return std::chrono::duration<double>(TClock::now() - t0).count();
}

int32_t LoadOcv(int32_t id, uint8_t ch) {
    TEccParam p[4];
    OV_DefineSglParameter("Rest_time_T", 3600.0f, 0, &p[0]);
    OV_DefineSglParameter("Record_every_dE", 0.0f, 0, &p[1]);
    OV_DefineSglParameter("Record_every_dT", kRecordEveryS, 0, &p[2]);
    OV_DefineIntParameter("E_Range", KOVA_ERANGE_2_5, 0, &p[3]);
    const std::string file = std::string(FERROX_TECHNIQUE_DIR) + "/ocv.ecc";
    return OV_LoadTechnique(id, ch, file.c_str(), TEccParams{4, p}, 1, 1, 0);
}

}  // namespace

int main() {
    TLockDir lockDir;
    TSimBoard board = *SimPreset("orca3");
    board.address = kAddress;
    TSimBoard twin = board;
    twin.address = kTwinAddress;
    TSimServer server({board, twin});
    const std::string error = server.Open();
    if (!error.empty()) {
        std::fprintf(stderr, "the emulator could not open %s: %s\n", kAddress, error.c_str());
        return 1;
    }
    TSimThread loop(server);

    int32_t id = 0;
    TDeviceInfos infos{};
    if (OV_Connect(kAddress, 2, &id, &infos) != ERR_NOERROR) {
        std::printf("summary: acquisition incomplete (OV_Connect failed)\n");
        return 0;
    }
    for (uint8_t ch = 0; ch < kChannels; ++ch) {
        const int32_t r = LoadOcv(id, ch);
        if (r != ERR_NOERROR || OV_StartChannel(id, ch) != ERR_NOERROR) {
            std::printf("summary: acquisition incomplete (channel %d: load %d)\n", ch, r);
            return 0;
        }
    }
    // The twin's first channel runs the same technique for the bare client.
    int32_t twinId = 0;
    TDeviceInfos twinInfos{};
    if (OV_Connect(kTwinAddress, 2, &twinId, &twinInfos) != ERR_NOERROR ||
        LoadOcv(twinId, 0) != ERR_NOERROR || OV_StartChannel(twinId, 0) != ERR_NOERROR) {
        std::printf("summary: acquisition incomplete (twin instrument)\n");
        return 0;
    }
    const bool ov = static_cast<uint32_t>(infos.CPU) == CPU_LITTLE_ENDIAN;
    const bool newForm = infos.FirmwareVersion >= 900;
    TRawClient client;
    if (!client.Open(kTwinAddress, kLink1Port)) {
        std::printf("summary: acquisition incomplete (bare client)\n");
        return 0;
    }
    auto request = std::make_unique<TDllMsg>();
    std::memset(request.get(), 0, sizeof(TDllMsg));
    request->channel = 0;
    request->DataSize = 3;
    request->Data[0] = CMD_KERNEL_GET_DATA;
    request->Data[1] = 100;  // what the library asks for on Ethernet
    std::vector<uint8_t> out(ORCA_BUF_SIZE), in(TCP_BUF_SIZE);
    out.resize(EncodeDllMsg(*request, newForm, ov, out.data(), out.size()));
    auto answer = std::make_unique<TDllMsg>();

    std::vector<uint32_t> buf(1000);
    TDataInfos dinfos;
    TCurrentValues values;
    std::vector<double> libPoll, rawPoll;
    uint64_t points = 0, rawPoints = 0, polls = 0;
    bool ok = true;
    const auto t0 = TClock::now();
    double libSeconds = 0;
    while (ok && Since(t0) < kRunSeconds) {
        for (uint8_t ch = 0; ch < kChannels && ok; ++ch) {
            const auto p0 = TClock::now();
            ok = OV_GetData(id, ch, buf.data(), &dinfos, &values) == ERR_NOERROR;
            const double s = Since(p0);
            libSeconds += s;
            libPoll.push_back(s * 1e6);
            points += static_cast<uint64_t>(std::max(0, dinfos.NbRaws));
            ++polls;
        }
        const auto r0 = TClock::now();
        const size_t n = client.RoundTrip(out.data(), out.size(), ov, in.data(), in.size());
        ok = ok && n > 0 && DecodeDllMsg(in.data(), n, newForm, ov, *answer) &&
             answer->ErrorCode == 0;
        rawPoll.push_back(Since(r0) * 1e6);
        if (ok) rawPoints += answer->Data[0];  // this model answers in the fixed layout
    }
    const double wall = Since(t0);
    for (uint8_t ch = 0; ch < kChannels; ++ch) OV_StopChannel(id, ch);
    OV_StopChannel(twinId, 0);
    OV_Disconnect(id);
    OV_Disconnect(twinId);
    if (!ok) {
        std::printf("summary: acquisition incomplete (a poll failed)\n");
        return 0;
    }
    const double perPoll = static_cast<double>(points) / static_cast<double>(polls);
    const double lib = Median(libPoll), raw = Median(rawPoll);
    std::printf(
        "detail: %llu library polls, %.1f points per poll, poll p10=%.1f p90=%.1f us; "
        "%zu bare polls p10=%.1f p90=%.1f us, %.1f points per bare poll\n",
        static_cast<unsigned long long>(polls), perPoll, Percentile(libPoll, 0.1),
        Percentile(libPoll, 0.9), rawPoll.size(), Percentile(rawPoll, 0.1),
        Percentile(rawPoll, 0.9),
        static_cast<double>(rawPoints) / static_cast<double>(rawPoll.size()));
    std::printf(
        "summary: sustained acquisition %d channels, %.0f points/s delivered "
        "(%.0f in polling time); poll median library=%.1f us raw=%.1f us ratio=%.2f\n",
        kChannels, static_cast<double>(points) / wall, static_cast<double>(points) / libSeconds,
        lib, raw, lib / raw);
    PrintFigure("acquisition_16ch_points", static_cast<double>(points) / wall, "points/s", 0, "-");
    PrintFigure("acquisition_poll", lib, "us", raw, "-");
    return 0;
}
