// A helper program run as a child process by a test, talked to through its
// standard input and output, one line at a time.
//
// Owned by the test that starts it; used from that test's thread only. The
// destructor kills the child (SIGKILL) if it still runs and reaps it. The
// child also ends by itself when its standard input closes, so that no helper
// outlives a test process that died.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

extern char **environ;

namespace ferrox::testing {

class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;
    ~ChildProcess() { Kill(); }

    // Starts `path` with `args` (argv[1]...) and the current environment;
    // with `mergeStderr` its standard error goes to the same pipe as its
    // standard output. Ignores SIGPIPE in this process from then on, so that
    // writing to a child that died fails instead of ending the test program.
    bool Start(const std::string &path, const std::vector<std::string> &args,
               bool mergeStderr = false) {
        signal(SIGPIPE, SIG_IGN);
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0) return false;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        if (mergeStderr) posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
        std::vector<std::string> all{path};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (auto &a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&FPid, path.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        FIn = in[1];
        FOut = out[0];
        if (rc != 0) {
            FPid = -1;
            CloseFds();
            return false;
        }
        return true;
    }

    // The next line the child writes (without the newline); empty when the
    // child ended or wrote nothing for `timeoutMs`.
    std::string ReadLine(int timeoutMs = 30000) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const auto nl = FBuffer.find('\n');
            if (nl != std::string::npos) {
                std::string line = FBuffer.substr(0, nl);
                FBuffer.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0 || FOut < 0) return {};
            pollfd p{FOut, POLLIN, 0};
            const int n = poll(&p, 1, static_cast<int>(left));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return {};
            char buf[256];
            const ssize_t got = read(FOut, buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return {};
            FBuffer.append(buf, static_cast<size_t>(got));
        }
    }

    bool WriteLine(const std::string &line) {
        const std::string text = line + "\n";
        return FIn >= 0 &&
               write(FIn, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    // Waits for the child to end by itself; its exit status, or -1.
    int Wait() {
        if (FPid <= 0) return -1;
        int status = 0;
        while (waitpid(FPid, &status, 0) < 0 && errno == EINTR) {
        }
        FPid = -1;
        CloseFds();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Sends a signal; the child is reaped by Wait or Kill.
    void Signal(int sig) {
        if (FPid > 0) kill(FPid, sig);
    }

    // SIGKILL and reap.
    void Kill() {
        if (FPid > 0) {
            kill(FPid, SIGKILL);
            int status = 0;
            while (waitpid(FPid, &status, 0) < 0 && errno == EINTR) {
            }
            FPid = -1;
        }
        CloseFds();
    }

private:
    void CloseFds() {
        if (FIn >= 0) close(FIn);
        if (FOut >= 0) close(FOut);
        FIn = FOut = -1;
    }

    pid_t FPid = -1;
    int FIn = -1;   // the child's standard input
    int FOut = -1;  // the child's standard output
    std::string FBuffer;
};

}  // namespace ferrox::testing
