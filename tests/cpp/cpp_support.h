// Shared by the tests of the C++ layer and of the ferrox command: the
// emulator as a separate process, and the command run as one.
//
// TSimProcess owns one ferrox-sim process for the test that starts it; the
// destructor stops it by its process id (SIGTERM, then reaps it). Used from
// the test's thread only.
#pragma once

#include <signal.h>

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

}  // namespace ferrox::testing
