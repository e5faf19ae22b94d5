// lock_attacker MODE ARG
//
// What an unprivileged local user can try against the system-wide lock of
// another user's processes (tests run it through run_as). Prints one line
// saying what the system let it do, and exits 0:
//   truncate PATH  opens PATH for writing and cuts it to 0 bytes:
//                  "truncated" or "refused"
//   scribble PATH  writes 0xff bytes over the start of PATH:
//                  "written" or "refused"
//   create PATH    creates PATH (mode 0666) before anybody else:
//                  "created" or "refused"
//   replace PATH   unlinks PATH and creates a new file in its place:
//                  "replaced" or "refused"
//   steal ADDRESS  binds a socket to the abstract address of a lock (as its
//                  holder does): "stolen" or "refused"
//   flood ADDRESS  connects to the abstract address as often as it can and
//                  keeps the connections until its input ends (filling the
//                  holder's queue of waiters): "flooding N", N connections
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

int Say(const char *text) {
    std::printf("%s\n", text);
    std::fflush(stdout);
    return 0;
}

bool CreateFile(const char *path) {
    const int fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    (void)::fchmod(fd, 0666);
    const uint32_t zero = 0;
    const bool ok = ::write(fd, &zero, sizeof zero) == static_cast<ssize_t>(sizeof zero);
    ::close(fd);
    return ok;
}

// A Unix stream socket and the abstract address `name`; -1 on failure.
int AbstractSocket(const std::string &name, sockaddr_un &addr, socklen_t &len) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (name.size() >= sizeof addr.sun_path) return -1;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: lock_attacker MODE ARG\n");
        return 2;
    }
    const std::string mode = argv[1];
    const char *arg = argv[2];
    if (mode == "truncate") {
        const int fd = ::open(arg, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        const bool ok = fd >= 0 && ::ftruncate(fd, 0) == 0;
        if (fd >= 0) ::close(fd);
        return Say(ok ? "truncated" : "refused");
    }
    if (mode == "scribble") {
        const int fd = ::open(arg, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        unsigned char junk[64];
        std::memset(junk, 0xff, sizeof junk);
        const bool ok = fd >= 0 && ::pwrite(fd, junk, sizeof junk, 0) > 0;
        if (fd >= 0) ::close(fd);
        return Say(ok ? "written" : "refused");
    }
    if (mode == "create") return Say(CreateFile(arg) ? "created" : "refused");
    if (mode == "replace") {
        return Say(::unlink(arg) == 0 && CreateFile(arg) ? "replaced" : "refused");
    }
    if (mode == "steal") {
        sockaddr_un addr;
        socklen_t len = 0;
        const int fd = AbstractSocket(arg, addr, len);
        const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&addr), len) == 0;
        return Say(ok ? "stolen" : "refused");  // a stolen lock stays held until exit
    }
    if (mode == "flood") {
        std::vector<int> fds;
        for (int i = 0; i < 100000; ++i) {
            sockaddr_un addr;
            socklen_t len = 0;
            const int fd = AbstractSocket(arg, addr, len);
            if (fd < 0) break;
            if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0) {
                ::close(fd);
                break;
            }
            fds.push_back(fd);
        }
        Say(("flooding " + std::to_string(fds.size())).c_str());
        std::string line;
        while (std::getline(std::cin, line)) {
        }
        return 0;
    }
    std::fprintf(stderr, "lock_attacker: unknown mode %s\n", mode.c_str());
    return 2;
}
