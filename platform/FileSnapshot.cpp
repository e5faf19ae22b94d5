/*
 * Takes file identities from stat results and reads whole regular files between two fstat calls on
 * one open descriptor, retrying up to kSnapshotAttempts times until both identities and the byte
 * count agree. ReadAll uses pread from offset zero, so each retry rereads the file from its start
 * without seeking.
 */
#include "FileSnapshot.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace ferrox::platform {

namespace {

constexpr int kSnapshotAttempts = 3;
constexpr int64_t kTimeGranularityNs = 2'000'000'000;

int64_t Ns(const timespec &t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

bool FromStat(const struct stat &st, TFileIdentity &id) {
    // Directories, devices and other non-regular kinds yield false, which StatFile and
    // ReadFileSnapshot pass on.
    if (!S_ISREG(st.st_mode)) return false;
    id.dev = static_cast<uint64_t>(st.st_dev);
    id.ino = static_cast<uint64_t>(st.st_ino);
    id.size = static_cast<int64_t>(st.st_size);
    id.mtimeNs = Ns(st.st_mtim);
    id.ctimeNs = Ns(st.st_ctim);
    return true;
}

// Reads all of fd from its start; false on a read error.
bool ReadAll(int fd, std::string &bytes, int64_t sizeHint) {
    bytes.clear();
    bytes.reserve(static_cast<size_t>(std::max<int64_t>(sizeHint, 0)) + 1);
    char buf[65536];
    off_t at = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n < 0) {
            // An interrupted read is retried at the same offset.
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        bytes.append(buf, static_cast<size_t>(n));
        at += n;
    }
}

}  // namespace

bool StatFile(const std::string &path, TFileIdentity &id) {
    struct stat st = {};
    return ::stat(path.c_str(), &st) == 0 && FromStat(st, id);
}

TSnapshotResult ReadFileSnapshot(const std::string &path, std::string &bytes, TFileIdentity &id) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return TSnapshotResult::Unreadable;
    TSnapshotResult result = TSnapshotResult::Unstable;
    for (int attempt = 0; attempt < kSnapshotAttempts; ++attempt) {
        struct stat before = {};
        struct stat after = {};
        TFileIdentity a, b;
        if (::fstat(fd, &before) != 0 || !FromStat(before, a) || !ReadAll(fd, bytes, a.size) ||
            ::fstat(fd, &after) != 0 || !FromStat(after, b)) {
            // errno is saved because close may overwrite the cause the caller is told to read.
            const int err = errno;
            result = TSnapshotResult::Unreadable;
            ::close(fd);
            errno = err;
            return result;
        }
        // id takes the after-read identity even on a failed attempt, so an Unstable result reports
        // the last state seen.
        id = b;
        if (a == b && static_cast<int64_t>(bytes.size()) == b.size) {
            result = TSnapshotResult::Ok;
            break;
        }
    }
    ::close(fd);
    return result;
}

int64_t WallClockNs() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return Ns(t);
}

bool IsRecentChange(const TFileIdentity &id, int64_t seenNs) {
    const int64_t last = std::max(id.mtimeNs, id.ctimeNs);
    // Example: mtimeNs 10 s, ctimeNs 11 s and seenNs 12.5 s give 1.5 s, so the change is recent;
    // seenNs 13.5 s gives 2.5 s, so it is not.
    return seenNs - last <= kTimeGranularityNs;
}

}  // namespace ferrox::platform
