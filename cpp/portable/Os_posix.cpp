// The services of Os.h on a POSIX system (Linux, with glibc's extensions).
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Os.h"

// The process's environment, passed unchanged by RunWithInput to the program that posix_spawnp
// starts.
extern char **environ;

namespace ferrox::os {

namespace {

// Text for an errno value or for an error code returned directly, as posix_spawnp returns its
// error instead of setting errno.
std::string Reason(int code) { return std::strerror(code); }

// Builds the pointer array that execvp and posix_spawnp take: one pointer into each string of
// `args`, then a null terminator. The pointers are valid only while `args` lives unchanged, so
// callers copy their const input into a local vector first. For example, {"gnuplot", "-p"} gives
// three pointers, the last one null.
std::vector<char *> Argv(std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

}  // namespace

std::filesystem::path ModuleOf(const void *address) {
    Dl_info info{};
    // dladdr returns 0 when no loaded object contains the address, and dli_fname may be null; both
    // cases give an empty path.
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
    return info.dli_fname;
}

std::filesystem::path ProgramFile() {
    std::error_code ec;
    // On Linux, /proc/self/exe is a link to the running program's file; if it cannot be read, ec
    // is set and an empty path is returned.
    std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : p;
}

bool IsTerminal(std::FILE *stream) { return isatty(fileno(stream)) != 0; }

std::filesystem::path CreateTemporaryFile(const std::string &stem, std::string &err) {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    // When the standard library finds no usable temporary folder, /tmp is used instead of failing.
    if (ec) dir = "/tmp";
    // mkstemp replaces the last six X characters of this writable buffer in place, so `name` ends
    // as the created file's path; stem "plot" gives /tmp/plotXXXXXX before the call.
    std::string name = (dir / (stem + "XXXXXX")).string();
    const int fd = mkstemp(name.data());  // mode 0600
    if (fd < 0) {
        err = "cannot create a temporary file in " + dir.string() + ": " + Reason(errno);
        return {};
    }
    // Only the name is handed back, so the descriptor is closed here; the caller reopens the file
    // by path.
    close(fd);
    return name;
}

std::FILE *OpenPrivateFile(const std::filesystem::path &path, bool append, std::string &err) {
    // O_NOFOLLOW refuses a symbolic link as the last path component. Without `append`, O_EXCL
    // makes an existing name fail. O_CLOEXEC keeps the descriptor out of programs started later.
    const int flags =
        O_WRONLY | O_CLOEXEC | O_NOFOLLOW | (append ? O_CREAT | O_APPEND : O_CREAT | O_EXCL);
    // Mode 0600 applies only when the file is created here; an existing file keeps its mode, which
    // is why it is checked below.
    const int fd = open(path.c_str(), flags, 0600);
    if (fd < 0) {
        err = "cannot write " + path.string() + ": " + Reason(errno);
        return nullptr;
    }
    struct stat st {};
    // The check uses the open descriptor, not the name, so the file examined is the one that will
    // be written. For example, mode 0640 gives 0640 & 077 = 040, so the file is refused.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 077) != 0) {
        close(fd);
        err = "will not write " + path.string() +
              ": it is not a regular file of this user's that others cannot read";
        return nullptr;
    }
    std::FILE *f = fdopen(fd, "ab");
    if (f == nullptr) {
        err = "cannot write " + path.string() + ": " + Reason(errno);
        // fdopen failed, so the descriptor still belongs to this function and is closed; f stays
        // null.
        close(fd);
    }
    return f;
}

bool ReadPrivateFile(const std::filesystem::path &path, std::string &text, std::string &err) {
    // No O_NOFOLLOW here: a link is followed, and the checks below apply to the file it leads to.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err = "cannot read " + path.string() + ": " + Reason(errno);
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        err = path.string() + " is not a regular file";
        return false;
    }
    // Any group or other permission bit refuses the file (0644 gives 044); the owner is not
    // compared with this user.
    if ((st.st_mode & 077) != 0) {
        close(fd);
        err = path.string() + " may be read by others than its owner: chmod 600 " + path.string();
        return false;
    }
    text.clear();
    char buf[4096];
    // The size is checked after each read, and a block read once 65536 bytes are held is dropped,
    // so text ends with at most 65535 + 4096 bytes.
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0 && text.size() < 65536;)
        text.append(buf, size_t(n));
    close(fd);
    return true;
}

std::string ReplaceProgram(const std::vector<std::string> &argv) {
    // execvp needs non-const strings, so the arguments are copied to get writable buffers.
    std::vector<std::string> args = argv;
    std::vector<char *> a = Argv(args);
    // Buffered output of every C stream is written out now; it would be lost once the process
    // image is replaced.
    std::fflush(nullptr);
    execvp(a[0], a.data());
    // Reached only when execvp failed, with errno set by it.
    return Reason(errno);
}

const char *const kGnuplotAdvice = "install it (Debian: apt-get install gnuplot-nox)";

TRunResult RunWithInput(const std::vector<std::string> &argv, const std::string &input) {
    TRunResult r;
    int in[2];
    // Both ends are close-on-exec. Only the child's dup2 copy on standard input survives the exec,
    // so no started program keeps the write end open and the child sees end of input.
    if (pipe2(in, O_CLOEXEC) != 0) {
        r.error = Reason(errno);
        return r;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = argv;
    std::vector<char *> a = Argv(args);
    pid_t pid = -1;
    // Returns its error code rather than setting errno, hence Reason(rc) below.
    const int rc = posix_spawnp(&pid, a[0], &actions, nullptr, a.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its read end at once, so writes fail rather than block forever once the
    // child has exited.
    close(in[0]);
    if (rc != 0) {
        close(in[1]);
        r.error = Reason(rc);
        return r;
    }
    r.started = true;
    // The program may end without reading everything (a write then fails
    // with EPIPE when SIGPIPE is ignored, or this process gets SIGPIPE
    // otherwise, as for any pipe it writes to).
    size_t done = 0;
    while (done < input.size()) {
        const ssize_t n = write(in[1], input.data() + done, input.size() - done);
        // A write interrupted by a signal before writing anything is retried.
        if (n < 0 && errno == EINTR) continue;
        // Any other failure, such as EPIPE, stops feeding input, but the child is still waited
        // for.
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // Closing the write end gives the child end of file.
    close(in[1]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        // A waitpid failure other than EINTR returns with started true and status still -1.
        if (errno != EINTR) return r;
    }
    if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
    return r;
}

void ListenAlone(long long socket) {
    // SO_REUSEADDR only: a socket in TIME_WAIT does not block a restart. No
    // SO_REUSEPORT, which would let two listeners share the port.
    const int yes = 1;
    setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// With SIG_IGN such writes return EPIPE instead; an ignored disposition also stays ignored across
// exec, in programs started later.
void KeepRunningOnBrokenPipe() { signal(SIGPIPE, SIG_IGN); }

namespace {

// Set once per scope by the first interrupt; read by any thread.
volatile sig_atomic_t gInterrupted = 0;
// The live scope's callback, called by OnSignal; null when no scope exists.
void (*gOnInterrupt)() noexcept = nullptr;
// What the scope's creation found, put back by its end.
struct sigaction gPrevious[2];

// The zeroed sigaction has no SA_RESTART, so a blocking call interrupted by SIGINT or SIGTERM
// fails with EINTR.
void SetHandlers(void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

extern "C" void OnSignal(int) {
    // errno is saved and restored so the interrupted code never sees a value left by the callback
    // or by sigaction.
    const int saved = errno;
    gInterrupted = 1;
    if (gOnInterrupt != nullptr) gOnInterrupt();
    // A second interrupt ends the program at once.
    SetHandlers(SIG_DFL);
    errno = saved;
}

}  // namespace

TInterruptScope::TInterruptScope(void (*onInterrupt)() noexcept) {
    // Cleared first, so a scope that follows an interrupted one starts without the flag set.
    gInterrupted = 0;
    gOnInterrupt = onInterrupt;
    // The dispositions found are saved before they are replaced, for the destructor to put back.
    sigaction(SIGINT, nullptr, &gPrevious[0]);
    sigaction(SIGTERM, nullptr, &gPrevious[1]);
    SetHandlers(OnSignal);
}

TInterruptScope::~TInterruptScope() {
    // Restores what the constructor found, even when OnSignal has already switched to the
    // defaults.
    sigaction(SIGINT, &gPrevious[0], nullptr);
    sigaction(SIGTERM, &gPrevious[1], nullptr);
    gOnInterrupt = nullptr;
}

bool TInterruptScope::Interrupted() noexcept { return gInterrupted != 0; }

long long ProcessId() { return static_cast<long long>(getpid()); }

std::string HostName() {
    char name[256] = {};
    // The buffer is zeroed and one byte fewer than its size is passed, so the name stays
    // null-terminated even when it is truncated.
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

bool ProcessRuns(long long pid) {
    // kill treats 0 and negative ids as process groups, so they are refused.
    if (pid <= 0) return false;
    // Signal 0 only checks whether the process exists; EPERM means it exists but belongs to
    // another user.
    if (kill(static_cast<pid_t>(pid), 0) == 0) return true;
    return errno == EPERM;
}

}  // namespace ferrox::os
