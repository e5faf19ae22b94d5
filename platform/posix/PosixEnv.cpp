// The Env of the POSIX systems.
#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "NamedLock.h"
#include "Posix.h"

namespace ferrox::platform {
namespace {

// An address inside this library: dladdr() on it names the library file
// itself, not the host program that loaded it.
void ModuleAnchor() {}

// Owns one handle from dlopen and releases it with dlclose on destruction; copying is deleted so
// the handle is closed exactly once, and pointers returned by Symbol may no longer be valid after
// this object is gone.
class PosixSharedLibrary final : public ISharedLibrary {
public:
    explicit PosixSharedLibrary(void *handle) : FHandle(handle) {}
    ~PosixSharedLibrary() override { dlclose(FHandle); }
    PosixSharedLibrary(const PosixSharedLibrary &) = delete;
    PosixSharedLibrary &operator=(const PosixSharedLibrary &) = delete;
    void *Symbol(const char *name) override { return dlsym(FHandle, name); }

private:
    void *const FHandle;
};

class PosixEnv final : public Env {
public:
    // Monotonic clock, so the value only measures elapsed time and does not jump with wall-clock
    // changes; e.g. 5 s and 250,000,000 ns give 5250.
    uint64_t NowMs() override {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<uint64_t>(ts.tv_sec) * 1000u +
               static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    }

    void SleepMs(uint32_t ms) override {
        // Splits milliseconds into seconds and nanoseconds: 2500 ms becomes {2, 500000000}.
        timespec req{static_cast<time_t>(ms / 1000u), static_cast<long>(ms % 1000u) * 1000000L};
        // On a signal, nanosleep stores the time still left in req, so the retry sleeps only the
        // remainder and the total wait is not stretched.
        while (nanosleep(&req, &req) != 0 && errno == EINTR) {
        }
    }

    bool FileExists(const std::string &path) override {
        struct stat st {};
        // True only for a regular file (stat follows symbolic links); a directory or a failed stat
        // gives false.
        return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    }

    std::unique_ptr<IFileReader> OpenFileReader(const std::string &path) override {
        return posix::OpenFileReader(path);
    }

    bool WriteFile(const std::string &path, const std::string &bytes) override {
        return posix::WriteFile(path, bytes);
    }

    // Returns the directory of the library holding this code, ending in '/', or an empty string
    // when it cannot be found.
    std::string ModuleDirectory() override {
        Dl_info info{};
        link_map *map = nullptr;
        if (dladdr1(reinterpret_cast<void *>(&ModuleAnchor), &info, reinterpret_cast<void **>(&map),
                    RTLD_DL_LINKMAP) == 0)
            return {};
        char resolved[PATH_MAX];
        std::string path;
        if (map != nullptr && (map->l_name == nullptr || map->l_name[0] == '\0')) {
            // The code is linked into the program itself, whose name dladdr
            // gives as it was started (maybe relative): the kernel's link to
            // the executable is exact.
            const ssize_t n = readlink("/proc/self/exe", resolved, sizeof(resolved) - 1);
            // readlink does not terminate the buffer, so exactly n bytes are taken.
            if (n > 0) path.assign(resolved, static_cast<size_t>(n));
        } else if (info.dli_fname != nullptr) {
            // Falls back to the unresolved name if realpath fails.
            path = realpath(info.dli_fname, resolved) != nullptr ? resolved : info.dli_fname;
        }
        const auto slash = path.find_last_of('/');
        if (slash == std::string::npos) return {};
        // Keeps the trailing slash: "/opt/x/libf.so" gives "/opt/x/".
        return path.substr(0, slash + 1);
    }

    // Identifies the root file system through its statfs id.
    bool VolumeSerial(uint32_t *serial) override {
        struct statfs fs {};
        if (::statfs("/", &fs) != 0) return false;
        int words[2];
        static_assert(sizeof(fs.f_fsid) == sizeof(words));
        std::memcpy(words, &fs.f_fsid, sizeof(words));
        // Both halves of the file-system id, folded into 32 bits the same way
        // in either build.
        *serial = static_cast<uint32_t>(words[0]) ^ static_cast<uint32_t>(words[1]);
        return true;
    }

    bool ModuleFileVersion(uint32_t *ms, uint32_t *ls) override {
        *ms = (uint32_t{FERROX_VERSION_MAJOR} << 16) | uint32_t{FERROX_VERSION_MINOR};
        *ls = (uint32_t{FERROX_VERSION_PATCH} << 16) | uint32_t{FERROX_VERSION_TWEAK};
        return true;
    }

    bool SystemVersion(TSystemVersion *version) override {
        // The kernel's release, "6.1.0-18-amd64": its first three numbers.
        utsname u{};
        if (uname(&u) != 0) return false;
        unsigned n[3] = {0, 0, 0};
        // Missing parts stay 0, so "5.15" gives 5, 15, 0; it fails only when the release has no
        // leading number.
        if (std::sscanf(u.release, "%u.%u.%u", &n[0], &n[1], &n[2]) < 1) return false;
        *version = TSystemVersion{false, n[0], n[1], n[2]};
        return true;
    }

    std::unique_ptr<INamedLock> OpenNamedLock(const std::string &name) override {
        return OpenSystemNamedLock(name);
    }

    std::unique_ptr<ISocket> ConnectTcp(const std::string &ipv4, uint16_t port,
                                        int timeoutMs) override {
        return posix::ConnectTcp(ipv4, port, timeoutMs);
    }

    std::unique_ptr<ISharedLibrary> LoadSharedLibrary(const std::string &name) override {
        // RTLD_NOW resolves every symbol at load, so an unresolved one fails here rather than at a
        // later call; RTLD_LOCAL keeps its symbols out of later lookups.
        void *handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) return nullptr;
        return std::make_unique<PosixSharedLibrary>(handle);
    }

    void WriteStandardError(const std::string &text) override {
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    }

    bool StandardErrorIsTerminal() override { return isatty(STDERR_FILENO) == 1; }

    // No dialog here: the message goes to standard error and success is always reported.
    bool ShowInformation(const std::string &title, const std::string &text) override {
        WriteStandardError(title + "\n" + text + "\n");
        return true;
    }
};

}  // namespace

Env *Env::Default() {
    // Built on the first call, then the same instance is returned until the process ends.
    static PosixEnv env;
    return &env;
}

void CloseFileDescriptor(int fd) { ::close(fd); }

bool ProcessIsEnding() { return false; }

void PrepareLoadingThread() {}

}  // namespace ferrox::platform
