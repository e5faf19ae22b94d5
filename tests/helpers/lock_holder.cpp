// lock_holder NAME [WAIT_MS]
//
// Opens the system-wide named lock NAME and takes it, waiting at most WAIT_MS
// (default 30000; 0 tries once), then prints "held" or "timeout". Afterwards
// it obeys lines on its standard input:
//   release  gives one level back, prints "released"
//   acquire  takes it again (same wait), prints "held" or "timeout"
// It ends at the end of its input (or when killed) without releasing: the
// system must free the lock of a process that ends.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "NamedLock.h"

namespace {

void Say(const char *text) {
    std::printf("%s\n", text);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: lock_holder NAME [WAIT_MS]\n");
        return 2;
    }
    const int waitMs = argc > 2 ? std::atoi(argv[2]) : 30000;
    auto lock = ferrox::platform::OpenSystemNamedLock(argv[1]);
    if (!lock) {
        Say("error");
        return 2;
    }
    Say(lock->Acquire(waitMs) ? "held" : "timeout");
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "release") {
            lock->Release();
            Say("released");
        } else if (line == "acquire") {
            Say(lock->Acquire(waitMs) ? "held" : "timeout");
        }
    }
    // Ends holding whatever it holds.
    std::_Exit(0);
}
