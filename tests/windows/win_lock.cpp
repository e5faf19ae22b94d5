// The system-wide lock from a process of its own, for the tests of the lock
// across processes and widths under Wine.
//
// Usage:
//   win_lock hold NAME MS   takes the lock (waiting at most 5 s), prints
//                           "held", keeps it MS milliseconds, gives it back
//   win_lock try NAME MS    waits at most MS for the lock: prints "acquired"
//                           and exits 0, or "busy" and exits 1; a taken
//                           lock is given back, and another thread must
//                           then find it free (a take the caller is not
//                           told of would leave it held by this thread)
// Exit status 2 when the lock cannot be opened.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "Env.h"

int main(int argc, char **argv) {
    using ferrox::platform::CurrentEnv;
    if (argc != 4 || (std::strcmp(argv[1], "hold") != 0 && std::strcmp(argv[1], "try") != 0)) {
        std::fprintf(stderr, "usage: %s hold|try NAME MS\n", argv[0]);
        return 2;
    }
    const int ms = std::atoi(argv[3]);
    auto lock = CurrentEnv()->OpenNamedLock(argv[2]);
    if (!lock) {
        std::fprintf(stderr, "win_lock: cannot open the lock %s\n", argv[2]);
        return 2;
    }
    if (std::strcmp(argv[1], "hold") == 0) {
        if (!lock->Acquire(5000)) {
            std::puts("busy");
            return 1;
        }
        std::puts("held");
        std::fflush(stdout);
        CurrentEnv()->SleepMs(static_cast<uint32_t>(ms));
        lock->Release();
        return 0;
    }
    if (!lock->Acquire(ms)) {
        std::puts("busy");
        return 1;
    }
    lock->Release();
    bool freed = false;
    std::thread other([&] {
        freed = lock->Acquire(0);
        if (freed) lock->Release();
    });
    other.join();
    if (!freed) {
        std::puts("taken but not given back");
        return 1;
    }
    std::puts("acquired");
    return 0;
}
