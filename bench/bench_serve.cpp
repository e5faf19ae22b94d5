// CPU per point of `ferrox serve` against `ferrox run` on the same load, in
// the same run: sixteen channels of one emulator recording at 1 kHz for a
// while, first read by `ferrox run` into CSV files, then by `ferrox serve`
// (started from its API) into its CSV files while two event-stream clients
// (small raw-socket readers, not browsers) read every event. Each command's
// CPU time (user + system) is the rusage of its process, reaped by its id;
// the points are counted from the CSV files each wrote. Goal: the server's
// CPU per point at most 1.5 times the command's. Printed, never asserted.
//
// Loopback addresses 127.0.21.80 (the emulator) and 127.0.21.81 (the server).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"

extern char **environ;

namespace {

const char *kSim = "127.0.21.80";
const char *kListen = "127.0.21.81";
constexpr int kChannels = 16;
constexpr int kSeconds = 10;  // of recording per command

// A child process with its standard output (and error, when asked) on a pipe.
struct TChild {
    pid_t pid = -1;
    int out = -1;
    bool Start(const std::vector<std::string> &argv, bool mergeStderr = false) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t a;
        posix_spawn_file_actions_init(&a);
        posix_spawn_file_actions_adddup2(&a, p[1], STDOUT_FILENO);
        if (mergeStderr) posix_spawn_file_actions_adddup2(&a, p[1], STDERR_FILENO);
        std::vector<std::string> args = argv;
        std::vector<char *> v;
        for (auto &s : args) v.push_back(s.data());
        v.push_back(nullptr);
        const int rc = posix_spawn(&pid, v[0], &a, nullptr, v.data(), environ);
        posix_spawn_file_actions_destroy(&a);
        close(p[1]);
        out = p[0];
        if (rc != 0) pid = -1;
        return rc == 0;
    }
    // The next line, or "" after `ms` or at the end.
    std::string Line(int ms) {
        std::string line;
        char c;
        while (true) {
            pollfd pf{out, POLLIN, 0};
            if (poll(&pf, 1, ms) <= 0 || read(out, &c, 1) != 1) return line;
            if (c == '\n') return line;
            line += c;
        }
    }
    // Signals it, reaps it: its CPU seconds (user + system, its threads).
    // With `drain`, what it still writes is read here, so that it never
    // blocks on the pipe (else a reader of the caller's does).
    double StopAndCpu(int sig, bool drain = true) {
        kill(pid, sig);
        std::thread reader([fd = out, drain] {
            char buf[4096];
            while (drain && read(fd, buf, sizeof buf) > 0) {
            }
        });
        int status = 0;
        rusage ru{};
        while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
        }
        reader.join();
        if (drain) close(out);
        pid = -1;
        return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
               double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
    }
    ~TChild() {
        if (pid > 0) StopAndCpu(SIGKILL);
    }
};

int Connect(const std::string &host, int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One request, the whole answer (the server closes the connection).
std::string Ask(const std::string &host, int port, const std::string &request) {
    const int fd = Connect(host, port);
    if (fd < 0) return {};
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string in;
    char buf[8192];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) in.append(buf, size_t(n));
    close(fd);
    return in;
}

long long CsvRows(const std::string &file) {
    std::ifstream f(file);
    long long n = -1;  // the header
    for (std::string line; std::getline(f, line);) ++n;
    return n < 0 ? 0 : n;
}

const std::vector<std::string> kParams = {"Voltage_step[0]=0.3", "Duration_step[0]=600",
                                          "Record_every_dT=0.001"};

}  // namespace

int main() {
    const std::string ferrox = std::string(FERROX_BIN_DIR) + "/ferrox";
    const std::string dir = "/tmp/ferrox-bench-serve-" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    TChild sim;
    if (!sim.Start({FERROX_SIM_PATH, "--address", kSim, "--preset", "orca3"}) ||
        sim.Line(10000) != "ready") {
        std::fprintf(stderr, "the emulator did not start\n");
        return 1;
    }

    // ferrox run: 16 channels for kSeconds, then Ctrl-C, which stops the
    // channels and reads what is left.
    std::string list;
    for (int c = 1; c <= kChannels; ++c) list += (c > 1 ? "," : "") + std::to_string(c);
    std::vector<std::string> run{ferrox, "run", kSim, "-c", list, "-t", "CA"};
    run.insert(run.end(), kParams.begin(), kParams.end());
    run.insert(run.end(), {"-q", "-o", dir + "/run.csv"});
    TChild cmd;
    if (!cmd.Start(run)) return 1;
    std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
    const double runCpu = cmd.StopAndCpu(SIGINT);
    long long runPoints = 0;
    for (int c = 1; c <= kChannels; ++c)
        runPoints += CsvRows(dir + "/run-ch" + std::to_string(c) + ".csv");

    // ferrox serve: the same 16 runs started from its API, two event
    // streams read to the end.
    TChild serve;
    if (!serve.Start({ferrox, "serve", kSim, "--listen", std::string(kListen) + ":0"}, true))
        return 1;
    std::string url;
    for (int k = 0; k < 20 && url.empty(); ++k) {
        const std::string line = serve.Line(10000);
        const size_t at = line.find("on http://");
        if (at != std::string::npos) url = line.substr(at + 10);
    }
    const int port = std::atoi(url.substr(url.find(':') + 1).c_str());
    const std::string authority = std::string(kListen) + ":" + std::to_string(port);
    const std::string page = Ask(
        kListen, port, "GET / HTTP/1.1\r\nHost: " + authority + "\r\nConnection: close\r\n\r\n");
    const std::string mark = "name=\"ferrox-token\" content=\"";
    const size_t t = page.find(mark);
    if (port <= 0 || t == std::string::npos) {
        std::fprintf(stderr, "the server did not answer\n");
        return 1;
    }
    const std::string token = page.substr(t + mark.size(), 32);
    // Everything the server prints from here on is read; at its end it
    // names each run's file and its points.
    std::string said;
    std::thread serveOut([&serve, &said] {
        char buf[4096];
        for (ssize_t n; (n = read(serve.out, buf, sizeof buf)) > 0;) said.append(buf, size_t(n));
    });
    std::atomic<bool> done{false};
    std::atomic<long long> streamed{0};
    std::vector<std::thread> readers;
    for (int k = 0; k < 2; ++k)
        readers.emplace_back([&] {
            const int fd = Connect(kListen, port);
            const std::string get = "GET /events HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
            send(fd, get.data(), get.size(), MSG_NOSIGNAL);
            char buf[65536];
            while (!done.load()) {
                pollfd pf{fd, POLLIN, 0};
                if (poll(&pf, 1, 200) <= 0) continue;
                const ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                streamed += n;
            }
            close(fd);
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int c = 1; c <= kChannels; ++c) {
        std::string body = std::string("{\"instrument\":\"") + kSim +
                           "\",\"channel\":" + std::to_string(c) +
                           ",\"technique\":\"CA\",\"params\":{\"Voltage_step[0]\":0.3,"
                           "\"Duration_step[0]\":600,\"Record_every_dT\":0.001}}";
        const std::string answer =
            Ask(kListen, port,
                "POST /api/start HTTP/1.1\r\nHost: " + authority +
                    "\r\nContent-Type: application/json\r\nX-Ferrox-Token: " + token +
                    "\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body);
        if (answer.rfind("HTTP/1.1 200", 0) != 0) {
            std::fprintf(stderr, "channel %d did not start: %s\n", c, answer.c_str());
            return 1;
        }
    }
    std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
    const double serveCpu = serve.StopAndCpu(SIGTERM, false);
    done = true;
    for (auto &r : readers) r.join();
    serveOut.join();
    close(serve.out);
    // "ferrox: ADDRESS channel N: CA, P points, written to FILE": each file
    // is counted (every row it holds) and removed.
    long long servePoints = 0;
    const std::string written = " points, written to ";
    for (size_t at = 0; (at = said.find(written, at)) != std::string::npos;) {
        at += written.size();
        const std::string file = said.substr(at, said.find('\n', at) - at);
        servePoints += CsvRows(file);
        std::remove(file.c_str());
    }
    std::filesystem::remove_all(dir);

    std::printf("ferrox run:   %lld points, %.3f s CPU\n", runPoints, runCpu);
    std::printf("ferrox serve: %lld points, %.3f s CPU, %lld bytes streamed to 2 clients\n",
                servePoints, serveCpu, streamed.load());
    if (runPoints <= 0 || servePoints <= 0) return 1;
    const double runPer = runCpu / double(runPoints) * 1e6,
                 servePer = serveCpu / double(servePoints) * 1e6;
    ferrox::bench::PrintFigure("run_cpu_per_point", runPer, "us", 0, "-");
    ferrox::bench::PrintFigure("serve_cpu_per_point", servePer, "us", runPer, "<=1.5");
    return 0;
}
