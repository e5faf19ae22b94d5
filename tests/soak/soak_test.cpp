// The soak: eight emulated instruments of sixteen channels each, every
// channel running a long chronoamperometry that numbers its points, polled
// through the exports by several host threads that also disconnect
// and reconnect their instruments all along. Asserts that no point is lost
// or repeated on any channel across the reconnections (the channels keep
// their unread points in their data memory while no host is connected),
// that memory stays flat, and that no thread or descriptor is left behind.
//
// FERROX_SOAK_SECONDS (default 120) sets the whole duration, warm-up
// included. The emulator is a process of its own on 127.0.8.41..48, so that
// the figures are those of the host process alone.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "FerroxDef.h"
#include "acquisition_support.h"
#include "test_support.h"

using ferrox::testing::ChildProcess;
using ferrox::testing::StartLongStep;
using ferrox::testing::TPointTrack;

namespace {

constexpr int kInstruments = 8;
constexpr int kChannels = 16;
constexpr int kHostThreads = 4;       // each drives two instruments
constexpr float kPointEvery = 0.02f;  // s: 50 points a second on every channel
constexpr auto kChurnEvery = std::chrono::milliseconds(2500);  // per host thread
constexpr auto kRoundPause = std::chrono::milliseconds(100);   // between polls of a channel
// How far the resident memory may grow between the end of the warm-up and
// the end: allocator slack, not growth per call or per connection.
constexpr long kRssMarginKiB = 8 * 1024;

using TClock = std::chrono::steady_clock;

std::string Address(int i) { return "127.0.8." + std::to_string(41 + i); }

int Entries(const char *dir) {
    int n = 0;
    if (DIR *d = opendir(dir)) {
        while (const dirent *e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

long RssKiB() {
    long pages = 0, resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

struct TInstrumentState {
    int32_t id = -1;
    std::array<TPointTrack, kChannels> tracks;
};

struct THostThread {
    int index = 0;
    std::vector<TInstrumentState *> owned;
    uint64_t polls = 0;
    uint64_t reconnects = 0;
    uint64_t failures = 0;
    std::string firstFailure;

    void Fail(const std::string &what) {
        if (failures++ == 0) firstFailure = what;
    }

    // Polls every channel of its instruments until `end`; with `churn`, one
    // of them is disconnected and connected again every kChurnEvery.
    void Run(TClock::time_point end, bool churn) {
        auto nextChurn = TClock::now() + kChurnEvery * (index + 1) / kHostThreads;
        size_t victim = 0;
        while (TClock::now() < end) {
            for (TInstrumentState *in : owned) {
                for (uint8_t ch = 0; ch < kChannels; ++ch) {
                    const int32_t r = in->tracks[ch].Poll(in->id, ch);
                    ++polls;
                    if (r != ERR_NOERROR)
                        Fail("poll of channel " + std::to_string(ch) + ": " + std::to_string(r));
                }
            }
            if (churn && TClock::now() >= nextChurn) {
                TInstrumentState *in = owned[victim++ % owned.size()];
                const int32_t old = in->id;
                OV_Disconnect(old);
                const int i = static_cast<int>(in - first);
                TDeviceInfos infos{};
                const int32_t r = OV_Connect(Address(i).c_str(), 5, &in->id, &infos);
                if (r != ERR_NOERROR) Fail("reconnect " + Address(i) + ": " + std::to_string(r));
                if (in->id == old) Fail("reconnect gave the old identifier");
                ++reconnects;
                nextChurn += kChurnEvery;
            }
            std::this_thread::sleep_for(kRoundPause);
        }
    }

    TInstrumentState *first = nullptr;  // instrument 0, for addresses
};

void RunHosts(std::vector<THostThread> &hosts, TClock::time_point end, bool churn) {
    std::vector<std::thread> threads;
    for (THostThread &h : hosts) threads.emplace_back([&h, end, churn] { h.Run(end, churn); });
    for (std::thread &t : threads) t.join();
}

TEST(Soak, EightInstrumentsOfSixteenChannelsPolledWithReconnections) {
    const char *env = std::getenv("FERROX_SOAK_SECONDS");
    const int seconds = std::max(20, env != nullptr ? std::atoi(env) : 120);
    const int warmUp = std::min(15, seconds / 6);
    ferrox::testing::ScopedLockDir lockDir;
    ferrox::testing::TTempDir dir;
    const std::string config = dir.File("soak.json");
    std::ofstream(config) << R"({"board": {"timeScale": 1, "numberPoints": true}})";
    std::vector<std::string> args{"--config", config};
    for (int i = 0; i < kInstruments; ++i) {
        args.push_back("--address");
        args.push_back(Address(i));
    }
    ChildProcess sim;
    ASSERT_TRUE(sim.Start(FERROX_SIM_PROGRAM, args));
    ASSERT_EQ(sim.ReadLine(30000), "ready");

    std::vector<TInstrumentState> instruments(kInstruments);
    for (int i = 0; i < kInstruments; ++i) {
        TDeviceInfos infos{};
        ASSERT_EQ(OV_Connect(Address(i).c_str(), 5, &instruments[i].id, &infos), ERR_NOERROR);
        for (uint8_t ch = 0; ch < kChannels; ++ch)
            ASSERT_EQ(
                StartLongStep(instruments[i].id, infos, ch, float(seconds + 600), kPointEvery),
                ERR_NOERROR)
                << Address(i) << " channel " << int(ch);
    }
    std::vector<THostThread> hosts(kHostThreads);
    for (int t = 0; t < kHostThreads; ++t) {
        hosts[t].index = t;
        hosts[t].first = &instruments[0];
        for (int i = t; i < kInstruments; i += kHostThreads)
            hosts[t].owned.push_back(&instruments[i]);
    }

    // Warm-up without churn; then the figures everything is compared with.
    RunHosts(hosts, TClock::now() + std::chrono::seconds(warmUp), false);
    const int threads0 = Entries("/proc/self/task"), fds0 = Entries("/proc/self/fd");
    const long rss0 = RssKiB();
    uint64_t points0 = 0;
    for (const auto &in : instruments)
        for (const auto &t : in.tracks) points0 += t.received;

    RunHosts(hosts, TClock::now() + std::chrono::seconds(seconds - warmUp), true);
    const int threads1 = Entries("/proc/self/task"), fds1 = Entries("/proc/self/fd");
    const long rss1 = RssKiB();

    uint64_t points = 0, polls = 0, reconnects = 0, minPoints = UINT64_MAX;
    for (const auto &h : hosts) {
        EXPECT_EQ(h.failures, 0u) << "host thread " << h.index << ": " << h.firstFailure;
        polls += h.polls;
        reconnects += h.reconnects;
    }
    for (int i = 0; i < kInstruments; ++i) {
        for (int ch = 0; ch < kChannels; ++ch) {
            const TPointTrack &t = instruments[i].tracks[ch];
            EXPECT_EQ(t.faults, 0u) << Address(i) << " channel " << ch << ": " << t.firstFault;
            EXPECT_EQ(t.next, t.received) << Address(i) << " channel " << ch;
            points += t.received;
            minPoints = std::min(minPoints, t.received);
        }
    }
    // Data flowed on every channel all along: at least half of what 50
    // points a second make.
    EXPECT_GT(minPoints, uint64_t(seconds / 2 * 50 / 2));
    EXPECT_GT(reconnects, uint64_t(kHostThreads));
    EXPECT_EQ(threads1, threads0) << "threads after warm-up and at the end";
    EXPECT_EQ(fds1, fds0) << "descriptors after warm-up and at the end";
#ifndef FERROX_SANITIZED
    EXPECT_LE(rss1 - rss0, kRssMarginKiB) << "resident KiB after warm-up and at the end";
#else
    // Sanitizer builds hold freed memory in quarantine and shadow it: their
    // resident size says nothing about leaks (the leak checker does).
    std::printf("soak: resident size not compared in a sanitizer build\n");
#endif
    std::printf("soak: %d s, %d instruments x %d channels, %d host threads\n", seconds,
                kInstruments, kChannels, kHostThreads);
    std::printf("soak: %llu points (%llu after warm-up), %llu polls, %llu reconnections\n",
                (unsigned long long)points, (unsigned long long)(points - points0),
                (unsigned long long)polls, (unsigned long long)reconnects);
    std::printf("soak: fewest points on one channel %llu\n", (unsigned long long)minPoints);
    std::printf("soak: RSS %ld KiB after warm-up, %ld KiB at the end (%+ld KiB, margin %ld)\n",
                rss0, rss1, rss1 - rss0, kRssMarginKiB);
    std::printf("soak: threads %d -> %d, descriptors %d -> %d\n", threads0, threads1, fds0, fds1);

    for (const auto &in : instruments) OV_Disconnect(in.id);
    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.Wait(), 0);
}

}  // namespace
