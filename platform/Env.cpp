#include "Env.h"

#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "NamedLock.h"

namespace ferrox::platform {
namespace {

// An address inside this library: dladdr() on it names the library file
// itself, not the host program that loaded it.
void ModuleAnchor() {}

class PosixEnv final : public Env {
public:
    uint64_t NowMs() override {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<uint64_t>(ts.tv_sec) * 1000u +
               static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    }

    void SleepMs(uint32_t ms) override {
        timespec req{static_cast<time_t>(ms / 1000u), static_cast<long>(ms % 1000u) * 1000000L};
        while (nanosleep(&req, &req) != 0 && errno == EINTR) {
        }
    }

    bool FileExists(const std::string &path) override {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    }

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
            if (n > 0) path.assign(resolved, static_cast<size_t>(n));
        } else if (info.dli_fname != nullptr) {
            path = realpath(info.dli_fname, resolved) != nullptr ? resolved : info.dli_fname;
        }
        const auto slash = path.find_last_of('/');
        if (slash == std::string::npos) return {};
        return path.substr(0, slash + 1);
    }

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

    std::unique_ptr<INamedLock> OpenNamedLock(const std::string &name) override {
        return OpenSystemNamedLock(name);
    }
};

std::atomic<Env *> gTestEnv{nullptr};

}  // namespace

Env *Env::Default() {
    static PosixEnv env;
    return &env;
}

Env *CurrentEnv() {
    Env *e = gTestEnv.load(std::memory_order_acquire);
    return e != nullptr ? e : Env::Default();
}

void SetEnvForTesting(Env *env) { gTestEnv.store(env, std::memory_order_release); }

}  // namespace ferrox::platform
