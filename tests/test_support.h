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

#include "ChildProcess.h"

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

// Starts the lock_holder helper on a lock name into `child` and waits until
// it says it holds the lock.
inline bool StartLockHolder(ChildProcess &child, const std::string &program,
                            const std::string &name) {
    return child.Start(program, {name}) && child.ReadLine(10000) == "held";
}

}  // namespace ferrox::testing
