// lock_counter NAME FILE COUNT
//
// COUNT times: takes the system-wide named lock NAME, reads the 32-bit counter
// at the start of FILE, yields, writes it back plus one, releases. Several of
// these running together (of either width) end with the sum of their COUNTs in
// FILE only if the lock kept them apart. Prints "done", or "timeout"/"error"
// and exits non-zero.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "NamedLock.h"

int main(int argc, char **argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: lock_counter NAME FILE COUNT\n");
        return 2;
    }
    auto lock = ferrox::platform::OpenSystemNamedLock(argv[1]);
    const int fd = ::open(argv[2], O_RDWR | O_CLOEXEC);
    if (!lock || fd < 0) {
        std::printf("error\n");
        return 2;
    }
    const long count = std::atol(argv[3]);
    for (long i = 0; i < count; ++i) {
        if (!lock->Acquire(60000)) {
            std::printf("timeout\n");
            return 3;
        }
        uint32_t value = 0;
        if (::pread(fd, &value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) value = 0;
        sched_yield();
        ++value;
        if (::pwrite(fd, &value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
            std::printf("error\n");
            return 2;
        }
        lock->Release();
    }
    ::close(fd);
    std::printf("done\n");
    return 0;
}
