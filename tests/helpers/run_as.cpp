// run_as UID GID PROGRAM [ARGS...]
//
// Becomes the user UID with the group GID and no supplementary groups, then
// runs PROGRAM with ARGS in the same environment. Started by tests (as root)
// that need a process of a second, unprivileged user. Exits 126 when the
// user cannot be taken on, 127 when PROGRAM cannot be run.
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: run_as UID GID PROGRAM [ARGS...]\n");
        return 2;
    }
    const auto uid = static_cast<uid_t>(std::strtoul(argv[1], nullptr, 10));
    const auto gid = static_cast<gid_t>(std::strtoul(argv[2], nullptr, 10));
    // Groups first, the user last: afterwards nothing may be changed back.
    if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
        setresuid(uid, uid, uid) != 0 || geteuid() != uid || getegid() != gid) {
        std::perror("run_as");
        return 126;
    }
    execv(argv[3], argv + 3);
    std::perror("run_as: exec");
    return 127;
}
