// Pieces shared by the link benchmarks: a bare TCP client of the emulator,
// medians and percentiles, and a private directory for the system-wide locks.
#pragma once

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "UProtocol.h"

namespace ferrox::bench {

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
