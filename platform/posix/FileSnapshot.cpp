// Reading files on the POSIX systems: whole snapshots, readers, writing.
#include "FileSnapshot.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "Posix.h"

namespace ferrox::platform {

namespace {

// ReadFileSnapshot repeats the stat, read and stat sequence up to this many times, then reports
// Unstable.
constexpr int kSnapshotAttempts = 3;
// The window of two seconds that IsRecentChange uses, in nanoseconds.
constexpr int64_t kTimeGranularityNs = 2'000'000'000;

// Combines seconds and nanoseconds into one count, e.g. {5 s, 7 ns} gives 5000000007.
int64_t Ns(const timespec &t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

bool FromStat(const struct stat &st, TFileIdentity &id) {
    // Directories, FIFOs and other non-regular files fail here, so StatFile returns false and
    // ReadFileSnapshot returns Unreadable for them.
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
    // A negative size hint is clamped to zero before reserving.
    bytes.reserve(static_cast<size_t>(std::max<int64_t>(sizeHint, 0)) + 1);
    char buf[65536];
    off_t at = 0;
    for (;;) {
        // pread uses an explicit offset, so each snapshot attempt restarts at byte 0 whatever the
        // descriptor's position is.
        const ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // The loop ends only at a zero-length read, so bytes written during the read are included,
        // and bytes.size() can differ from the stat size.
        if (n == 0) return true;
        bytes.append(buf, static_cast<size_t>(n));
        at += n;
    }
}

// A file open for reading; the descriptor is closed on destruction.
class PosixFileReader final : public IFileReader {
public:
    explicit PosixFileReader(int fd) : FFd(fd) {}
    ~PosixFileReader() override { ::close(FFd); }
    PosixFileReader(const PosixFileReader &) = delete;
    PosixFileReader &operator=(const PosixFileReader &) = delete;

    int64_t Size() override {
        struct stat st {};
        if (::fstat(FFd, &st) != 0) return -1;
        return static_cast<int64_t>(st.st_size);
    }

    int64_t Read(uint8_t *buf, size_t n) override {
        size_t got = 0;
        // Loops until n bytes or end of file, so a count below n means end of file; an error after
        // partial progress returns -1 and drops the count.
        while (got < n) {
            const ssize_t r = ::read(FFd, buf + got, n - got);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return -1;
            if (r == 0) break;
            got += static_cast<size_t>(r);
        }
        return static_cast<int64_t>(got);
    }

    bool Seek(uint64_t offset) override {
        return ::lseek(FFd, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
    }

private:
    const int FFd;
};

}  // namespace

namespace posix {

std::unique_ptr<IFileReader> OpenFileReader(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::make_unique<PosixFileReader>(fd);
}

bool WriteFile(const std::string &path, const std::string &bytes) {
    // Truncates an existing file; the 0666 mode is reduced by the process umask.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte write with data left is reported as EIO; errno is saved so that close cannot
        // overwrite it.
        if (n <= 0) {
            const int err = n < 0 ? errno : EIO;
            ::close(fd);
            errno = err;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // A failing close also counts as a failed write.
    return ::close(fd) == 0;
}

}  // namespace posix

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
        // Short-circuits in order, so a non-regular file stops before any read.
        if (::fstat(fd, &before) != 0 || !FromStat(before, a) || !ReadAll(fd, bytes, a.size) ||
            ::fstat(fd, &after) != 0 || !FromStat(after, b)) {
            const int err = errno;
            result = TSnapshotResult::Unreadable;
            ::close(fd);
            errno = err;
            return result;
        }
        // id is set on every attempt, so an Unstable result still reports the last after-read
        // identity.
        id = b;
        // Example: the file grows from 100 to 120 bytes during the read, so a differs from b and
        // the loop tries again.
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
    // The later of mtime and ctime counts. With last at 10 s, seen at 11.5 s gives 1.5e9 ≤ 2e9, so
    // the change is recent; seen at 13 s is not recent. A seenNs earlier than last is also recent.
    const int64_t last = std::max(id.mtimeNs, id.ctimeNs);
    return seenNs - last <= kTimeGranularityNs;
}

}  // namespace ferrox::platform
