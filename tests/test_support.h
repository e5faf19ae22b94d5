// Small pieces shared by the tests: a private lock directory and child
// processes started, awaited and killed by process id.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "Global.h"
#include "temp_dir.h"

namespace ferrox::testing {

// Points the system-wide locks of this process (and of the children it
// starts) at a fresh directory of their own, `path` (not yet created), for
// the object's lifetime; the previous setting and the files go with it.
class ScopedLockDir {
public:
    ScopedLockDir() {
        std::string pattern = "/tmp/ferrox-test-XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) root = pattern;
        path = root + "/locks";
        if (const char *old = std::getenv("FERROX_LOCK_DIR")) oldDir_ = old;
        setenv("FERROX_LOCK_DIR", path.c_str(), 1);
    }
    ~ScopedLockDir() {
        if (oldDir_) {
            setenv("FERROX_LOCK_DIR", oldDir_->c_str(), 1);
        } else {
            unsetenv("FERROX_LOCK_DIR");
        }
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    ScopedLockDir(const ScopedLockDir &) = delete;
    ScopedLockDir &operator=(const ScopedLockDir &) = delete;

    std::string root;  // the temporary directory
    std::string path;  // the lock directory inside it

private:
    std::optional<std::string> oldDir_;
};

// Starts the lock_holder helper on a lock name into `child` and waits until
// it says it holds the lock.
inline bool StartLockHolder(ChildProcess &child, const std::string &program,
                            const std::string &name) {
    return child.Start(program, {name}) && child.ReadLine(10000) == "held";
}

// Turns the library's debug mode on (or off) for the object's lifetime.
class TDebugMode {
public:
    explicit TDebugMode(bool on = true) : FOld(LocalInfos.DebugMode) { LocalInfos.DebugMode = on; }
    ~TDebugMode() { LocalInfos.DebugMode = FOld; }
    TDebugMode(const TDebugMode &) = delete;
    TDebugMode &operator=(const TDebugMode &) = delete;

private:
    bool FOld;
};

}  // namespace ferrox::testing
