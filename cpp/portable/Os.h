// The few operating-system services the C++ layer (cpp/) and the ferrox
// command (cli/) need beyond the standard library, behind one interface so
// that each system has one file implementing it (Os_posix.cpp here; CMake
// picks the file of the system it builds for). Nothing else in cpp/ or cli/
// includes an operating-system header.
//
// Every function may be called from any thread unless it says otherwise;
// none keeps state except the interrupt handling, whose state lives for the
// whole process.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace ferrox::os {

// The file of the loaded module (shared library or program) whose code holds
// `address`, e.g. the address of one of its functions; empty when unknown.
std::filesystem::path ModuleOf(const void *address);

// The file of the running program; empty when unknown.
std::filesystem::path ProgramFile();

// True when `stream` is a terminal (a console), where a progress line can be
// redrawn in place.
bool IsTerminal(std::FILE *stream);

// Creates an empty file readable by this user only, in the system's folder
// for temporary files, its name starting with `stem`; returns its path. On
// failure returns an empty path and sets `err` to the reason.
std::filesystem::path CreateTemporaryFile(const std::string &stem, std::string &err);

// Opens a file for writing that this user alone may read. With `append`
// the file may exist already: it must then be a regular file of this user's
// that nobody else can read (not a link), and is written at its end;
// otherwise it is created (0600), and a name already taken fails. Null with
// the reason in `err`.
std::FILE *OpenPrivateFile(const std::filesystem::path &path, bool append, std::string &err);

// Reads a small file (a secret) that must be readable by its owner alone:
// a file that its group or others may read, or that is not a regular file,
// is refused. False with the reason in `err`. (On Windows the file's access
// list is not examined: keep it in the user's own folders.)
bool ReadPrivateFile(const std::filesystem::path &path, std::string &text, std::string &err);

// Runs `argv` (argv[0] looked for on the search path) in place of this
// program, which ends with the other's exit status; standard streams, signals
// and the process itself are the new program's from then on. Returns only
// when that failed, with the reason.
std::string ReplaceProgram(const std::vector<std::string> &argv);

struct TRunResult {
    bool started = false;  // false: the program could not be run (see error)
    int status = -1;       // its exit status; -1 when it ended otherwise (a signal)
    std::string error;     // why it could not be run
};

// Runs `argv` (argv[0] looked for on the search path) to its end, feeding
// `input` on its standard input. Its standard output is discarded, so that
// nothing it prints can mix with what this program writes there; its
// standard error is this program's.
TRunResult RunWithInput(const std::vector<std::string> &argv, const std::string &input);

// How a user of this system gets gnuplot, for a message that names it.
extern const char *const kGnuplotAdvice;

// This process's id.
long long ProcessId();

// This machine's host name; empty when unknown.
std::string HostName();

// Whether a process of this id runs on this machine (one of another user's
// counts as running).
bool ProcessRuns(long long pid);

// Sets a listening socket (the system's handle, as the HTTP library gives
// it) to take its address back at once after a restart, but never to share
// it with another socket that listens on the same address and port: a
// second server on a port in use then fails to listen instead of getting
// half of the connections.
void ListenAlone(long long socket);

// Writing to a pipe or socket whose reader went away fails with an error
// instead of ending the program; for the rest of the process's life.
void KeepRunningOnBrokenPipe();

// While an object of this class lives, the first interrupt (Ctrl-C, or a
// request to end the program: SIGTERM where the system has it) calls `onInterrupt`
// and the program goes on; a second one ends the program at once, as if
// nothing was caught. `onInterrupt` runs in a signal handler or on a thread
// of the system's: it may only set lock-free atomics or flags of type
// std::sig_atomic_t. Interrupted() tells whether the first one came. One
// object at a time, created and destroyed by the same thread; the
// destructor restores the handling it found.
class TInterruptScope {
public:
    explicit TInterruptScope(void (*onInterrupt)() noexcept);
    ~TInterruptScope();
    TInterruptScope(const TInterruptScope &) = delete;
    TInterruptScope &operator=(const TInterruptScope &) = delete;

    static bool Interrupted() noexcept;
};

}  // namespace ferrox::os
