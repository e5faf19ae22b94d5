// The services of Os.h on Windows.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// winsock2.h before windows.h, which would otherwise bring the older one.
#include <windows.h>
#include <winsock2.h>
// clang-format off: after windows.h.
#include <io.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "Os.h"

namespace ferrox::os {

namespace {

std::string Reason(DWORD code) {
    char *text = nullptr;
    const DWORD n = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<char *>(&text), 0, nullptr);
    std::string out =
        n > 0 && text != nullptr ? std::string(text, n) : "error " + std::to_string(code);
    if (text != nullptr) LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.'))
        out.pop_back();
    return out;
}

// One argument as the C run-time of the started program splits it again:
// quoted when it holds a blank or a quote (or is empty), its quotes escaped,
// and the backslashes before a quote or the closing quote doubled.
void AppendQuoted(std::wstring &line, const std::wstring &arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') backslashes = backslashes * 2 + 1;
        line.append(backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

std::wstring Wide(const std::string &s) {
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_ACP, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

std::wstring CommandLine(const std::vector<std::string> &argv) {
    std::wstring line;
    for (const std::string &a : argv) {
        if (!line.empty()) line += L' ';
        AppendQuoted(line, Wide(a));
    }
    return line;
}

// Starts argv (argv[0] looked for on the search path, ".exe" added) with
// the given standard handles (inheritable), or the process's own when
// `handles` is null. False with `err` set when it cannot.
bool Start(const std::vector<std::string> &argv, const HANDLE *handles, PROCESS_INFORMATION &pi,
           std::string &err) {
    if (argv.empty()) {
        err = "no program";
        return false;
    }
    std::wstring line = CommandLine(argv);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    if (handles != nullptr) {
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = handles[0];
        si.hStdOutput = handles[1];
        si.hStdError = handles[2];
    }
    if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                       &pi) == 0) {
        err = Reason(GetLastError());
        return false;
    }
    CloseHandle(pi.hThread);
    return true;
}

}  // namespace

std::filesystem::path ModuleOf(const void *address) {
    HMODULE module = nullptr;
    if (GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            static_cast<LPCWSTR>(address), &module) == 0)
        return {};
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(module, name.data(), static_cast<DWORD>(name.size()));
        if (n == 0) return {};
        if (n < name.size()) return std::filesystem::path(name.substr(0, n));
        if (name.size() >= 32768) return {};
        name.resize(name.size() * 2);
    }
}

std::filesystem::path ProgramFile() {
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
        if (n == 0) return {};
        if (n < name.size()) return std::filesystem::path(name.substr(0, n));
        if (name.size() >= 32768) return {};
        name.resize(name.size() * 2);
    }
}

bool IsTerminal(std::FILE *stream) {
    // A console answers its mode; a file, a pipe or the NUL device (which
    // the run-time's _isatty takes for a terminal) does not.
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode = 0;
    return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

std::filesystem::path CreateTemporaryFile(const std::string &stem, std::string &err) {
    std::error_code ec;
    const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    if (ec) {
        err = "no folder for temporary files: " + ec.message();
        return {};
    }
    // The user's folder for temporary files is the user's alone; a name
    // already taken is tried again with another number.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const unsigned long long tag =
            (static_cast<unsigned long long>(GetCurrentProcessId()) << 32) ^ GetTickCount64() ^
            (static_cast<unsigned long long>(attempt) * 0x9E3779B97F4A7C15ull);
        const std::filesystem::path name = dir / (stem + std::to_string(tag % 1000000000ull));
        const HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                     FILE_ATTRIBUTE_TEMPORARY, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
            return name;
        }
        if (GetLastError() != ERROR_FILE_EXISTS) {
            err =
                "cannot create a temporary file in " + dir.string() + ": " + Reason(GetLastError());
            return {};
        }
    }
    err = "cannot create a temporary file in " + dir.string() + ": every name taken";
    return {};
}

std::FILE *OpenPrivateFile(const std::filesystem::path &path, bool append, std::string &err) {
    // The user's folders are the user's alone: a new file made there
    // inherits their access list. A link is not followed to another file.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (!append ||
         (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0)) {
        err = "will not write " + path.string() +
              (append ? ": it is not a regular file" : ": the name is taken");
        return nullptr;
    }
    std::FILE *f = _wfopen(path.c_str(), append ? L"ab" : L"wbx");
    if (f == nullptr) err = "cannot write " + path.string() + ": " + std::strerror(errno);
    return f;
}

bool ReadPrivateFile(const std::filesystem::path &path, std::string &text, std::string &err) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        err = "cannot read " + path.string();
        return false;
    }
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

std::string ReplaceProgram(const std::vector<std::string> &argv) {
    // Windows replaces no program: the other one runs with this one's
    // console and standard handles, this one waits (leaving Ctrl-C to it)
    // and ends with its exit status.
    std::fflush(nullptr);
    PROCESS_INFORMATION pi{};
    std::string err;
    if (!Start(argv, nullptr, pi, err)) return err;
    SetConsoleCtrlHandler(nullptr, TRUE);
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD status = 1;
    GetExitCodeProcess(pi.hProcess, &status);
    CloseHandle(pi.hProcess);
    ExitProcess(status);
}

const char *const kGnuplotAdvice =
    "install gnuplot for Windows and put the folder of gnuplot.exe on PATH";

TRunResult RunWithInput(const std::vector<std::string> &argv, const std::string &input) {
    TRunResult r;
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (CreatePipe(&readEnd, &writeEnd, &inherit, 0) == 0) {
        r.error = Reason(GetLastError());
        return r;
    }
    // Only the program's end of the pipe is inherited.
    SetHandleInformation(writeEnd, HANDLE_FLAG_INHERIT, 0);
    const HANDLE nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &inherit, OPEN_EXISTING, 0, nullptr);
    HANDLE handles[3] = {readEnd, nul, GetStdHandle(STD_ERROR_HANDLE)};
    PROCESS_INFORMATION pi{};
    const bool started = Start(argv, handles, pi, r.error);
    CloseHandle(readEnd);
    if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
    if (!started) {
        CloseHandle(writeEnd);
        return r;
    }
    r.started = true;
    // The program may end without reading everything: the write then fails.
    size_t done = 0;
    while (done < input.size()) {
        DWORD n = 0;
        const auto want = static_cast<DWORD>(std::min<size_t>(input.size() - done, 1u << 20));
        if (WriteFile(writeEnd, input.data() + done, want, &n, nullptr) == 0 || n == 0) break;
        done += n;
    }
    CloseHandle(writeEnd);
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD status = 0;
    if (GetExitCodeProcess(pi.hProcess, &status) != 0) r.status = static_cast<int>(status);
    CloseHandle(pi.hProcess);
    return r;
}

// Writing to a pipe whose reader went away fails with an error on Windows
// anyway: nothing to change.
void ListenAlone(long long socket) {
    // Windows lets a second socket bind a port in use unless the first
    // asks for it alone; no SO_REUSEADDR, which would let it be taken over.
    const BOOL yes = TRUE;
    setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char *>(&yes), sizeof yes);
}

void KeepRunningOnBrokenPipe() {}

namespace {

// Set once per scope by the first interrupt; read by any thread.
std::atomic<bool> gInterrupted{false};
void (*gOnInterrupt)() noexcept = nullptr;

// Runs on a thread of the system's for Ctrl-C, Ctrl-Break and the closing
// of the console. The first is taken; a second one goes on to the default
// handling, which ends the program.
BOOL WINAPI OnConsoleEvent(DWORD) {
    if (gInterrupted.exchange(true)) return FALSE;
    if (gOnInterrupt != nullptr) gOnInterrupt();
    return TRUE;
}

}  // namespace

TInterruptScope::TInterruptScope(void (*onInterrupt)() noexcept) {
    gInterrupted = false;
    gOnInterrupt = onInterrupt;
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

TInterruptScope::~TInterruptScope() {
    SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
    gOnInterrupt = nullptr;
}

bool TInterruptScope::Interrupted() noexcept { return gInterrupted.load(); }

long long ProcessId() { return static_cast<long long>(GetCurrentProcessId()); }

std::string HostName() {
    char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = sizeof name;
    if (GetComputerNameA(name, &size) == 0) return {};
    return std::string(name, size);
}

bool ProcessRuns(long long pid) {
    if (pid <= 0 || pid > 0xFFFFFFFFll) return false;
    const HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (h == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;  // another user's
    const bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    CloseHandle(h);
    return running;
}

}  // namespace ferrox::os
