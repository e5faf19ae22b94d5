// The Env of Windows.
#include <io.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "NamedLock.h"
#include "Terminal.h"
#include "Win32.h"

namespace ferrox::platform {
namespace win32 {

void SetErrnoFromLastError() {
    switch (GetLastError()) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_NETPATH:
            errno = ENOENT;
            break;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            errno = EACCES;
            break;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            errno = ENOMEM;
            break;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            errno = ENOSPC;
            break;
        default:
            errno = EIO;
            break;
    }
}

uint64_t MonotonicMs() {
    static const uint64_t frequency = [] {
        LARGE_INTEGER f{};
        QueryPerformanceFrequency(&f);  // never fails since Windows XP
        return static_cast<uint64_t>(f.QuadPart);
    }();
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    const auto count = static_cast<uint64_t>(now.QuadPart);
    // Whole seconds and the rest apart, so that the product cannot overflow.
    return count / frequency * 1000u + count % frequency * 1000u / frequency;
}

namespace {
// An address inside this library: the module that holds it is the library
// file itself, not the host program that loaded it.
void ModuleAnchor() {}
}  // namespace

HMODULE ThisModule() {
    HMODULE module = nullptr;
    if (GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(&ModuleAnchor), &module) == 0)
        return nullptr;
    return module;
}

}  // namespace win32

namespace {

class Win32SharedLibrary final : public ISharedLibrary {
public:
    explicit Win32SharedLibrary(HMODULE module) : FModule(module) {}
    ~Win32SharedLibrary() override { FreeLibrary(FModule); }
    Win32SharedLibrary(const Win32SharedLibrary &) = delete;
    Win32SharedLibrary &operator=(const Win32SharedLibrary &) = delete;
    void *Symbol(const char *name) override {
        return reinterpret_cast<void *>(GetProcAddress(FModule, name));
    }

private:
    const HMODULE FModule;
};

class Win32Env final : public Env {
public:
    uint64_t NowMs() override { return win32::MonotonicMs(); }

    void SleepMs(uint32_t ms) override { Sleep(ms); }

    bool FileExists(const std::string &path) override {
        const DWORD attributes = GetFileAttributesA(path.c_str());
        return attributes != INVALID_FILE_ATTRIBUTES &&
               (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
    }

    std::unique_ptr<IFileReader> OpenFileReader(const std::string &path) override {
        return win32::OpenFileReader(path);
    }

    bool WriteFile(const std::string &path, const std::string &bytes) override {
        return win32::WriteFile(path, bytes);
    }

    std::string ModuleDirectory() override {
        const HMODULE module = win32::ThisModule();
        if (module == nullptr) return {};
        std::vector<char> name(MAX_PATH);
        for (;;) {
            const DWORD n =
                GetModuleFileNameA(module, name.data(), static_cast<DWORD>(name.size()));
            if (n == 0) return {};
            if (n < name.size()) {
                const std::string path(name.data(), n);
                const auto slash = path.find_last_of("\\/");
                if (slash == std::string::npos) return {};
                return path.substr(0, slash + 1);
            }
            if (name.size() >= 32768) return {};  // the longest path Windows has
            name.resize(name.size() * 2);
        }
    }

    bool VolumeSerial(uint32_t *serial) override {
        DWORD number = 0;
        if (GetVolumeInformationA("C:\\", nullptr, 0, &number, nullptr, nullptr, nullptr, 0) == 0)
            return false;
        *serial = number;
        return true;
    }

    bool ModuleFileVersion(uint32_t *ms, uint32_t *ls) override {
        // The fixed block of the VERSIONINFO resource, read from the loaded
        // module itself (no copy of the file needed).
        const HMODULE module = win32::ThisModule();
        if (module == nullptr) return false;
        const HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(VS_VERSION_INFO),
                                          MAKEINTRESOURCEW(16) /* RT_VERSION */);
        if (found == nullptr) return false;
        const HGLOBAL loaded = LoadResource(module, found);
        const void *data = loaded != nullptr ? LockResource(loaded) : nullptr;
        const DWORD size = SizeofResource(module, found);
        // VS_VERSIONINFO: length, value length and type (three WORDs), the
        // key "VS_VERSION_INFO" in UTF-16 with its zero, padding to 32 bits,
        // then the fixed block.
        constexpr size_t kFixedAt = 6 + sizeof(L"VS_VERSION_INFO") + 2;
        if (data == nullptr || size < kFixedAt + sizeof(VS_FIXEDFILEINFO)) return false;
        VS_FIXEDFILEINFO fixed{};
        std::memcpy(&fixed, static_cast<const char *>(data) + kFixedAt, sizeof fixed);
        if (fixed.dwSignature != 0xFEEF04BDu) return false;
        *ms = fixed.dwFileVersionMS;
        *ls = fixed.dwFileVersionLS;
        return true;
    }

    bool SystemVersion(TSystemVersion *version) override {
        // What the kernel reports, from ntdll, looked up at run time:
        // GetVersionEx tells a program without a manifest that it runs on
        // Windows 8 (6.2), whatever the system really is.
        using TRtlGetVersion = LONG(WINAPI *)(OSVERSIONINFOW *);
        const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        const auto get = ntdll != nullptr
                             ? reinterpret_cast<TRtlGetVersion>(
                                   reinterpret_cast<void *>(GetProcAddress(ntdll, "RtlGetVersion")))
                             : nullptr;
        if (get == nullptr) return false;
        OSVERSIONINFOW info{};
        info.dwOSVersionInfoSize = sizeof info;
        if (get(&info) != 0 /* STATUS_SUCCESS */) return false;
        *version = TSystemVersion{info.dwPlatformId == VER_PLATFORM_WIN32_NT, info.dwMajorVersion,
                                  info.dwMinorVersion, info.dwBuildNumber};
        return true;
    }

    std::unique_ptr<INamedLock> OpenNamedLock(const std::string &name) override {
        return OpenSystemNamedLock(name);
    }

    std::unique_ptr<ISocket> ConnectTcp(const std::string &ipv4, uint16_t port,
                                        int timeoutMs) override {
        return win32::ConnectTcp(ipv4, port, timeoutMs);
    }

    std::unique_ptr<ISharedLibrary> LoadSharedLibrary(const std::string &name) override {
        const HMODULE module = LoadLibraryA(name.c_str());
        if (module == nullptr) return nullptr;
        return std::make_unique<Win32SharedLibrary>(module);
    }

    void WriteStandardError(const std::string &text) override {
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    }

    bool StandardErrorIsTerminal() override { return IsTerminal(StandardErrorDescriptor()); }

    bool ShowInformation(const std::string &title, const std::string &text) override {
        // The texts are in the host's ANSI code page; the box is shown in
        // Unicode. Modal, owned by no window: it comes on top by itself.
        const std::wstring wideTitle = Wide(title), wideText = Wide(text);
        return MessageBoxW(nullptr, wideText.c_str(), wideTitle.c_str(),
                           MB_OKCANCEL | MB_ICONINFORMATION | MB_SETFOREGROUND) == IDOK;
    }

private:
    static std::wstring Wide(const std::string &s) {
        if (s.empty()) return {};
        const int n =
            MultiByteToWideChar(CP_ACP, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
        if (n <= 0) return {};
        std::wstring w(static_cast<size_t>(n), L'\0');
        MultiByteToWideChar(CP_ACP, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
        return w;
    }
};

}  // namespace

Env *Env::Default() {
    static Win32Env env;
    return &env;
}

void CloseFileDescriptor(int fd) { ::_close(fd); }

}  // namespace ferrox::platform
