// The two measurements tools/bench.sh makes beside the benchmarks, against a
// ferrox-sim process the script starts on ADDRESS:
//
//   floor_probe rtt ADDRESS COUNT
//     COUNT round trips of the bare client (TCP_NODELAY, blocking socket)
//     after 200 untimed ones; prints "RTT <median us> <p10 us> <p90 us>":
//     the raw loopback round trip of this machine, the floor of the round
//     trip figures.
//   floor_probe calls ADDRESS COUNT [raw]
//     Connects, makes COUNT awaited round trips of a 16-byte raw message to
//     the communication board (OV_SendMsgToRcvt), or of the bare client
//     with "raw", then prints "done". The script runs it under strace -f -c
//     with two counts: the difference of the system calls divided by the
//     difference of the counts is what one round trip costs, every thread
//     of the process counted, connecting and ending left out.
//
// Not a bench_* program: tools/bench.sh runs it itself.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FerroxDef.h"
#include "UProtocol.h"
#include "bench_common.h"

using namespace ferrox;
using namespace ferrox::bench;

namespace {

constexpr uint16_t kLink1Port = 23456;
constexpr uint32_t kPayloadBytes = 16;
constexpr int kWarmUp = 200;

int Usage() {
    std::fprintf(stderr, "usage: floor_probe rtt|calls ADDRESS COUNT [raw]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4) return Usage();
    const std::string mode = argv[1];
    const char *address = argv[2];
    const long count = std::atol(argv[3]);
    const bool raw = argc > 4 && std::strcmp(argv[4], "raw") == 0;
    if (count <= 0 || (mode != "rtt" && mode != "calls")) return Usage();

    // The board's byte order, from the connection (the bare client needs it
    // to build its message and read the answer's header).
    int32_t id = -1;
    TDeviceInfos infos{};
    if (OV_Connect(address, 2, &id, &infos) != ERR_NOERROR) {
        std::fprintf(stderr, "floor_probe: OV_Connect %s failed\n", address);
        return 1;
    }
    const bool ov = static_cast<uint32_t>(infos.CPU) == CPU_LITTLE_ENDIAN;
    uint8_t payload[kPayloadBytes];
    for (uint32_t i = 0; i < kPayloadBytes; ++i) payload[i] = static_cast<uint8_t>(0xA0 + i);
    uint8_t out[DLLRCVT_MAX_SIZE];
    const size_t outLen =
        EncodeRcvtMsg(CMDE_DLL_RCVT_MSG, payload, kPayloadBytes, ov, out, sizeof out);
    std::vector<uint8_t> in(TCP_BUF_SIZE);
    std::vector<uint8_t> buf(DLLRCVT_BUFSIZE);

    if (mode == "calls" && !raw) {
        for (long i = 0; i < count; ++i) {
            std::memcpy(buf.data(), payload, kPayloadBytes);
            uint32_t len = kPayloadBytes;
            if (OV_SendMsgToRcvt(id, buf.data(), &len) != ERR_NOERROR) {
                std::fprintf(stderr, "floor_probe: round trip %ld failed\n", i);
                return 1;
            }
        }
        OV_Disconnect(id);
        std::printf("done\n");
        return 0;
    }
    OV_Disconnect(id);

    TRawClient client;
    if (outLen == 0 || !client.Open(address, kLink1Port)) {
        std::fprintf(stderr, "floor_probe: the bare client could not connect\n");
        return 1;
    }
    auto roundTrip = [&] { return client.RoundTrip(out, outLen, ov, in.data(), in.size()) > 0; };
    if (mode == "calls") {
        for (long i = 0; i < count; ++i) {
            if (!roundTrip()) return 1;
        }
        std::printf("done\n");
        return 0;
    }
    for (int i = 0; i < kWarmUp; ++i) {
        if (!roundTrip()) return 1;
    }
    std::vector<double> us;
    us.reserve(static_cast<size_t>(count));
    for (long i = 0; i < count; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!roundTrip()) return 1;
        us.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                .count());
    }
    std::printf("RTT %.2f %.2f %.2f\n", Median(us), Percentile(us, 0.1), Percentile(us, 0.9));
    return 0;
}
