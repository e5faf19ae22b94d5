// Pieces shared by the link benchmarks: a bare TCP client of the emulator,
// medians and percentiles, a private directory for the system-wide locks,
// the process CPU clock, and the machine-readable figure lines that
// tools/bench.sh gathers into one table.
#pragma once

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "UProtocol.h"

extern char **environ;

namespace ferrox::bench {

// One figure of a benchmark, for tools/bench.sh, on a line of its own:
//
//   FIGURE <name> <value> <unit> <floor> <ratio> <goal>
//
// name: one word ([a-z0-9_.]); value and floor in unit (one word); ratio =
// value / floor; goal: "<=X" or ">=X" on the ratio; "<X", ">X", "<=X" or
// ">=X" on the value itself when it ends with the unit's name ("<2ms"); or
// "-" when the figure has none. tools/bench.sh prints the raw loopback
// round trip it measured before the program ran beside each figure. A figure without a floor prints "-" for floor and ratio. Any
// other output of a benchmark is for people and is ignored by the script.
inline void PrintFigure(const char *name, double value, const char *unit, double floor,
                        const char *goal) {
    if (floor > 0) {
        std::printf("FIGURE %s %.6g %s %.6g %.4g %s\n", name, value, unit, floor, value / floor,
                    goal);
    } else {
        std::printf("FIGURE %s %.6g %s - - %s\n", name, value, unit, goal);
    }
    std::fflush(stdout);
}

// One ferrox-sim process serving one instrument, so that its CPU time is
// apart from the host's. Owned by the benchmark's main thread; stopped with
// SIGTERM (by its process id) and reaped on destruction.
class TSimProcess {
public:
    TSimProcess() = default;
    TSimProcess(const TSimProcess &) = delete;
    TSimProcess &operator=(const TSimProcess &) = delete;
    // Starts the program at `program` on `address`; true once it says "ready".
    bool Start(const std::string &program, const std::string &address) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::string path = program, a1 = "--address", a2 = address;
        char *argv[] = {path.data(), a1.data(), a2.data(), nullptr};
        const int rc = posix_spawn(&FPid, path.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (rc != 0) {
            FPid = -1;
            ::close(out[0]);
            return false;
        }
        std::string line;
        char c;
        while (line.size() < 64 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        return line == "ready";
    }
    ~TSimProcess() {
        if (FPid <= 0) return;
        ::kill(FPid, SIGTERM);
        int status = 0;
        while (::waitpid(FPid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // CPU seconds (user + system) the process has used so far.
    double CpuSeconds() const {
        std::ifstream f("/proc/" + std::to_string(FPid) + "/stat");
        const std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        const size_t end = s.rfind(')');
        if (end == std::string::npos || end + 2 > s.size()) return 0;
        std::istringstream in(s.substr(end + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        // From the state (field 3) on; utime and stime are fields 14 and 15.
        for (int k = 3; k <= 15 && in >> field; ++k) {
            if (k == 14) utime = std::stoull(field);
            if (k == 15) stime = std::stoull(field);
        }
        return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }

private:
    pid_t FPid = -1;
};

// Seconds of CPU time this process has used so far (every thread).
inline double ProcessCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The bare client: one blocking TCP socket to link 1 of the emulator.
// Owned by the benchmark function that opens it; main thread only.
class TRawClient {
public:
    ~TRawClient() {
        if (FFd >= 0) ::close(FFd);
    }
    bool Open(const char *address, uint16_t port) {
        FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (FFd < 0) return false;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        if (inet_pton(AF_INET, address, &addr.sin_addr) != 1) return false;
        const int one = 1;
        return ::connect(FFd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0 &&
               ::setsockopt(FFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
    }
    // Sends len bytes, then reads one whole message into in (capacity cap).
    // Its size, or 0 on a failure.
    size_t RoundTrip(const uint8_t *out, size_t len, bool ov, uint8_t *in, size_t cap) {
        size_t done = 0;
        while (done < len) {
            const ssize_t n = ::send(FFd, out + done, len - done, MSG_NOSIGNAL);
            if (n <= 0) return 0;
            done += static_cast<size_t>(n);
        }
        size_t got = 0;
        size_t want = ORCA_HEADER_SIZE;
        bool sized = false;
        while (got < want) {
            const ssize_t n = ::recv(FFd, in + got, cap - got, 0);
            if (n <= 0) return 0;
            got += static_cast<size_t>(n);
            if (!sized && got >= static_cast<size_t>(ORCA_HEADER_SIZE)) {
                TMsgHeader h{};
                if (!IsCmdeID(in) || !ReadHeader(in, got, ov, h) || h.size < ORCA_HEADER_SIZE ||
                    h.size > cap)
                    return 0;
                want = h.size;
                sized = true;
            }
        }
        return want;  // the emulator answers once, so nothing follows
    }

private:
    int FFd = -1;
};

inline double Median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 != 0 ? v[m] : (v[m - 1] + v[m]) / 2.0;
}

inline double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// The system-wide connection locks of this run live in a directory of its
// own, removed at the end.
class TLockDir {
public:
    TLockDir() {
        std::string pattern = "/tmp/ferrox-bench-XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) FRoot = pattern;
        if (!FRoot.empty()) setenv("FERROX_LOCK_DIR", (FRoot + "/locks").c_str(), 1);
    }
    ~TLockDir() {
        std::error_code ec;
        if (!FRoot.empty()) std::filesystem::remove_all(FRoot, ec);
    }

private:
    std::string FRoot;
};

// Times a library operation and its bare floor one after the other, in
// alternating order, so that both see the same load of this shared machine:
// `warmUp` untimed pairs first, then one pair per benchmark iteration, whose
// manual time is the sum of both. Each side returns its seconds, or a
// negative value on failure. Appends every timed pair in microseconds;
// false when a side failed.
template <class Library, class Raw>
bool AlternateRoundTrips(benchmark::State &state, int warmUp, Library &&library, Raw &&raw,
                         std::vector<double> &libraryUs, std::vector<double> &rawUs) {
    bool ok = true;
    for (int i = 0; i < warmUp && ok; ++i) ok = library() >= 0 && raw() >= 0;
    bool libraryFirst = true;
    for (auto _ : state) {
        if (!ok) break;
        double l, w;
        if (libraryFirst) {
            l = library();
            w = raw();
        } else {
            w = raw();
            l = library();
        }
        libraryFirst = !libraryFirst;
        ok = l >= 0 && w >= 0;
        state.SetIterationTime(ok ? l + w : 0.0);
        libraryUs.push_back(l * 1e6);
        rawUs.push_back(w * 1e6);
    }
    return ok;
}

}  // namespace ferrox::bench
