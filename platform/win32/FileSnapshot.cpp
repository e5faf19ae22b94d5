// Reading files on Windows: whole snapshots, readers, writing.
#include "FileSnapshot.h"

#include <algorithm>
#include <cerrno>
#include <climits>

#include "Win32.h"

namespace ferrox::platform {

namespace {

// Number of read passes ReadFileSnapshot makes before it reports the file Unstable.
constexpr int kSnapshotAttempts = 3;
// Two seconds: IsRecentChange counts a change within this distance of the moment seen as recent.
constexpr int64_t kTimeGranularityNs = 2'000'000'000;
// 100-ns intervals between 1601-01-01 (file times) and 1970-01-01.
constexpr int64_t kEpochOffset = 116'444'736'000'000'000;

// Turns 100-ns ticks since 1601 into nanoseconds since 1970: kEpochOffset itself gives 0,
// kEpochOffset + 10 gives 1000.
int64_t Ns(int64_t fileTime) { return (fileTime - kEpochOffset) * 100; }
int64_t Ns(const FILETIME &t) {
    return Ns(
        static_cast<int64_t>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime));
}

// The identity of an open file: its volume and index stand for device and
// inode; the change time is the file system's own (NTFS keeps one), else the
// last write.
bool IdentityOf(HANDLE file, TFileIdentity &id) {
    // Directories are refused, so a path naming one reads as no file.
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(file, &info) == 0) return false;
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
    id.dev = info.dwVolumeSerialNumber;
    id.ino = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    id.size =
        static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    id.mtimeNs = Ns(info.ftLastWriteTime);
    FILE_BASIC_INFO basic{};
    // Falls back to the last write time when the extended query fails or reports a zero change
    // time.
    id.ctimeNs = GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) != 0 &&
                         basic.ChangeTime.QuadPart != 0
                     ? Ns(basic.ChangeTime.QuadPart)
                     : id.mtimeNs;
    return true;
}

// Opens for reading, letting others read, write and delete meanwhile, as a
// POSIX descriptor would. Not inherited by child processes.
HANDLE OpenForReading(const std::string &path, DWORD access) {
    return CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Reads up to n bytes at the file's position; the count, -1 on an error.
int64_t ReadSome(HANDLE file, uint8_t *buf, size_t n) {
    // Loops because ReadFile may return fewer bytes than asked, capping each call at 2^30 bytes so
    // the count fits a DWORD; a zero-byte read means end of file, so a result below n means the
    // end was reached.
    size_t got = 0;
    while (got < n) {
        DWORD chunk = 0;
        const auto want = static_cast<DWORD>(std::min<size_t>(n - got, 1u << 30));
        if (::ReadFile(file, buf + got, want, &chunk, nullptr) == 0) {
            win32::SetErrnoFromLastError();
            return -1;
        }
        if (chunk == 0) break;
        got += chunk;
    }
    return static_cast<int64_t>(got);
}

bool SeekTo(HANDLE file, uint64_t offset) {
    LARGE_INTEGER to{};
    to.QuadPart = static_cast<LONGLONG>(offset);
    return SetFilePointerEx(file, to, nullptr, FILE_BEGIN) != 0;
}

// Reads all of the file from its start; false on a read error.
bool ReadAll(HANDLE file, std::string &bytes, int64_t sizeHint) {
    // A negative size hint reserves as for an empty file.
    bytes.clear();
    bytes.reserve(static_cast<size_t>(std::max<int64_t>(sizeHint, 0)) + 1);
    // Always starts at offset 0, so each snapshot attempt reads the whole file again on the same
    // handle.
    if (!SeekTo(file, 0)) return false;
    uint8_t buf[65536];
    for (;;) {
        const int64_t n = ReadSome(file, buf, sizeof buf);
        if (n < 0) return false;
        if (n == 0) return true;
        bytes.append(reinterpret_cast<const char *>(buf), static_cast<size_t>(n));
    }
}

// A file open for reading; the handle is closed on destruction.
class Win32FileReader final : public IFileReader {
public:
    // Takes ownership of an open handle.
    explicit Win32FileReader(HANDLE file) : FFile(file) {}
    ~Win32FileReader() override { CloseHandle(FFile); }
    Win32FileReader(const Win32FileReader &) = delete;
    Win32FileReader &operator=(const Win32FileReader &) = delete;

    // The file's current size, which may differ from what has been read; -1 when it cannot be had.
    int64_t Size() override {
        LARGE_INTEGER size{};
        if (GetFileSizeEx(FFile, &size) == 0) return -1;
        return size.QuadPart;
    }

    int64_t Read(uint8_t *buf, size_t n) override { return ReadSome(FFile, buf, n); }

    bool Seek(uint64_t offset) override { return SeekTo(FFile, offset); }

private:
    const HANDLE FFile;
};

}  // namespace

namespace win32 {

std::unique_ptr<IFileReader> OpenFileReader(const std::string &path) {
    const HANDLE file = OpenForReading(path, GENERIC_READ);
    if (file == INVALID_HANDLE_VALUE) {
        SetErrnoFromLastError();
        return nullptr;
    }
    return std::make_unique<Win32FileReader>(file);
}

// Creates or truncates the file, letting others only read meanwhile; writes in chunks of at most
// 2^30 bytes, treating a zero-byte write as failure, and keeps the write's errno across
// CloseHandle.
bool WriteFile(const std::string &path, const std::string &bytes) {
    const HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        SetErrnoFromLastError();
        return false;
    }
    size_t done = 0;
    while (done < bytes.size()) {
        DWORD n = 0;
        const auto want = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
        if (::WriteFile(file, bytes.data() + done, want, &n, nullptr) == 0 || n == 0) {
            SetErrnoFromLastError();
            const int err = errno;
            CloseHandle(file);
            errno = err;
            return false;
        }
        done += n;
    }
    // A failing close also reports failure, though the bytes were all handed over.
    return CloseHandle(file) != 0;
}

}  // namespace win32

// Opens for attributes only; unlike the other openers it leaves errno as it was when it fails.
bool StatFile(const std::string &path, TFileIdentity &id) {
    const HANDLE file = OpenForReading(path, FILE_READ_ATTRIBUTES);
    if (file == INVALID_HANDLE_VALUE) return false;
    const bool ok = IdentityOf(file, id);
    CloseHandle(file);
    return ok;
}

// Takes the identity before and after a full read and accepts the bytes only when both match and
// the byte count equals the size; a writer growing the file between them gives another attempt, up
// to three, then Unstable with the last bytes and identity.
TSnapshotResult ReadFileSnapshot(const std::string &path, std::string &bytes, TFileIdentity &id) {
    const HANDLE file = OpenForReading(path, GENERIC_READ);
    if (file == INVALID_HANDLE_VALUE) {
        win32::SetErrnoFromLastError();
        return TSnapshotResult::Unreadable;
    }
    TSnapshotResult result = TSnapshotResult::Unstable;
    for (int attempt = 0; attempt < kSnapshotAttempts; ++attempt) {
        TFileIdentity a, b;
        if (!IdentityOf(file, a) || !ReadAll(file, bytes, a.size) || !IdentityOf(file, b)) {
            // A failure that left errno at zero is reported as EIO, so the caller sees a nonzero
            // errno with Unreadable.
            if (errno == 0) errno = EIO;
            const int err = errno;
            CloseHandle(file);
            errno = err;
            return TSnapshotResult::Unreadable;
        }
        id = b;
        if (a == b && static_cast<int64_t>(bytes.size()) == b.size) {
            result = TSnapshotResult::Ok;
            break;
        }
    }
    CloseHandle(file);
    return result;
}

// On the same 1970 nanosecond scale as Ns gives file times, so the two can be compared.
int64_t WallClockNs() {
    FILETIME now{};
    GetSystemTimePreciseAsFileTime(&now);
    return Ns(now);
}

// Uses the later of the two times: with last at 10 s, a moment seen at 11.5 s is recent and one at
// 12.5 s is not; a change stamped after seenNs also counts as recent.
bool IsRecentChange(const TFileIdentity &id, int64_t seenNs) {
    const int64_t last = std::max(id.mtimeNs, id.ctimeNs);
    return seenNs - last <= kTimeGranularityNs;
}

}  // namespace ferrox::platform
