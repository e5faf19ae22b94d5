// Shared by the tests of the C++ layer and of the ferrox command: the
// emulator as a separate process, and the command run as one.
//
// TSimProcess owns one ferrox-sim process for the test that starts it; the
// destructor stops it by its process id (SIGTERM, then reaps it). Used from
// the test's thread only.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "../ChildProcess.h"

namespace ferrox::testing {

class TSimProcess {
public:
    // Serves one instrument of `preset` on `address`; extra arguments (e.g.
    // --time-scale, --config) follow. False when it did not print "ready".
    bool Start(const std::string &address, const std::string &preset,
               const std::vector<std::string> &extra = {}) {
        std::vector<std::string> args{"--address", address, "--preset", preset};
        args.insert(args.end(), extra.begin(), extra.end());
        if (!FChild.Start(FERROX_SIM_PROGRAM, args)) return false;
        for (;;) {
            const std::string line = FChild.ReadLine(10000);
            if (line == "ready") return true;
            if (line.empty()) return false;
        }
    }
    // SIGTERM and the exit status (0 for a clean end).
    int Stop() {
        FChild.Signal(SIGTERM);
        return FChild.Wait();
    }
    ~TSimProcess() { FChild.Kill(); }

private:
    ChildProcess FChild;
};

struct TRunResult {
    int status = -1;  // exit status, -1 when it did not exit normally
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs a program to its end (standard input empty) and gathers what it
// writes to each stream.
inline TRunResult RunProgram(const std::string &path, const std::vector<std::string> &args) {
    TRunResult r;
    char outName[] = "/tmp/ferrox-test-out-XXXXXX";
    char errName[] = "/tmp/ferrox-test-err-XXXXXX";
    const int outFd = mkstemp(outName), errFd = mkstemp(errName);
    if (outFd < 0 || errFd < 0) return r;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errFd, STDERR_FILENO);
    std::vector<std::string> all{path};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc == 0) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    auto slurp = [](int fd) {
        std::string s;
        char buf[4096];
        lseek(fd, 0, SEEK_SET);
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) s.append(buf, size_t(n));
        close(fd);
        return s;
    };
    r.out = slurp(outFd);
    r.err = slurp(errFd);
    unlink(outName);
    unlink(errName);
    return r;
}

// The whole content of a file ("" when it cannot be read).
inline std::string ReadFile(const std::string &path) {
    std::string s;
    if (std::FILE *f = std::fopen(path.c_str(), "rb")) {
        char buf[65536];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
        std::fclose(f);
    }
    return s;
}

// The fields of one CSV line.
inline std::vector<std::string> Fields(const std::string &line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string f; std::getline(in, f, ',');) out.push_back(f);
    return out;
}

// The "point" numbers of a CSV text's rows: the emulator, configured with
// NumberingJson, numbers each point since its experiment started. Every row
// must have as many fields as the header; `what` names the text in failures.
inline std::vector<long> PointNumbers(const std::string &csv, const std::string &what = "") {
    std::vector<std::string> lines;
    std::istringstream in(csv);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    std::vector<long> out;
    if (lines.empty()) return out;
    const std::vector<std::string> header = Fields(lines[0]);
    const size_t k = size_t(std::find(header.begin(), header.end(), "point") - header.begin());
    EXPECT_LT(k, header.size()) << what << ": " << lines[0];
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::vector<std::string> f = Fields(lines[i]);
        EXPECT_EQ(f.size(), header.size()) << what << " row " << i << ": " << lines[i];
        if (k < f.size()) out.push_back(std::stol(f[k]));
    }
    return out;
}

// An emulator configuration that numbers every point (a last column,
// "point") and plays its experiments `timeScale` times faster than the clock.
inline std::string NumberingJson(double timeScale) {
    std::ostringstream s;
    s << R"({"board": {"numberPoints": true, "timeScale": )" << timeScale << "}}";
    return s.str();
}

}  // namespace ferrox::testing
