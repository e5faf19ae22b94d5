// Small pieces shared by the tests: a private lock directory and child
// processes started, awaited and killed by process id.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace ferrox::testing {

// Points the system-wide locks of this process (and of the children it
// starts) at a directory of its own, created once per process.
class TempLockDir {
public:
    TempLockDir() {
        static const std::string dir = [] {
            char tmpl[] = "/tmp/ferrox-test-locks-XXXXXX";
            const char *d = mkdtemp(tmpl);
            return std::string(d != nullptr ? d : "/tmp");
        }();
        setenv("FERROX_LOCK_DIR", dir.c_str(), 1);
        path = dir;
    }
    std::string path;
};

// A child process with its standard output on a pipe.
class TChildProcess {
public:
    TChildProcess() = default;
    TChildProcess(pid_t pid, int inFd, int outFd) : FPid(pid), FIn(inFd), FOut(outFd) {}
    TChildProcess(TChildProcess &&o) noexcept : FPid(o.FPid), FIn(o.FIn), FOut(o.FOut) {
        o.FPid = -1;
        o.FIn = -1;
        o.FOut = -1;
    }
    TChildProcess &operator=(TChildProcess &&) = delete;
    ~TChildProcess() {
        Kill(SIGKILL);
        if (FIn >= 0) close(FIn);
        if (FOut >= 0) close(FOut);
    }

    // Writes a line to the child's standard input.
    bool WriteLine(const std::string &line) {
        const std::string l = line + "\n";
        return FIn >= 0 && write(FIn, l.data(), l.size()) == static_cast<ssize_t>(l.size());
    }

    bool Running() const { return FPid > 0; }
    pid_t Pid() const { return FPid; }

    // Waits at most timeoutMs for a line of output; empty on time-out or EOF.
    std::string ReadLine(int timeoutMs) {
        std::string line;
        char c;
        while (true) {
            pollfd p{FOut, POLLIN, 0};
            if (poll(&p, 1, timeoutMs) <= 0) return {};
            if (read(FOut, &c, 1) != 1) return {};
            if (c == '\n') return line;
            line += c;
        }
    }

    // Sends the signal and reaps the child.
    void Kill(int sig) {
        if (FPid <= 0) return;
        ::kill(FPid, sig);
        int status = 0;
        waitpid(FPid, &status, 0);
        FPid = -1;
    }

private:
    pid_t FPid = -1;
    int FIn = -1;   // the child's standard input, kept open while it runs
    int FOut = -1;  // the child's standard output
};

inline TChildProcess StartProcess(const std::vector<std::string> &argv) {
    int fds[2], ins[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return {};
    if (pipe2(ins, O_CLOEXEC) != 0) {
        close(fds[0]);
        close(fds[1]);
        return {};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(ins[0], 0);
        dup2(fds[1], 1);
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    close(ins[0]);
    if (pid < 0) {
        close(fds[0]);
        close(ins[1]);
        return {};
    }
    return TChildProcess(pid, ins[1], fds[0]);
}

// Starts the lock_holder helper on a lock name and waits until it says it
// holds the lock; a child that does not is killed and not returned.
inline TChildProcess StartLockHolder(const std::string &program, const std::string &name) {
    TChildProcess child = StartProcess({program, name});
    if (!child.Running()) return {};
    if (child.ReadLine(10000) != "held") {
        child.Kill(SIGKILL);
        return {};
    }
    return child;
}

}  // namespace ferrox::testing
