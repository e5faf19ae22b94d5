// The operating-system services the library uses, behind one small
// interface, so that tests can wrap it and inject faults. No other folder of
// the library reaches the operating system: what it needs of it is here, or
// in the other headers of this folder (path rules, the system-wide lock, the
// progress display, file snapshots).
//
// The interface is written once; each system has its own implementation
// beside it (platform/posix/, platform/win32/).
//
// Env::Default() lives for the whole process and is safe to call from any
// thread. CurrentEnv() is what library code calls; tests may replace it with
// SetEnvForTesting() while no other thread uses the library. A test that
// fakes a few services derives from EnvWrapper, which forwards the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace ferrox::platform {

// One process's handle on a lock shared system-wide by every process and
// thread that opens the same name (the 32-bit and the 64-bit build alike).
// Re-entrant for the thread that holds it: each Acquire needs its own
// Release. A holder that dies (thread or process) does not block the others.
// The handle may be used from any thread; it must outlive its holders.
class INamedLock {
public:
    virtual ~INamedLock() = default;
    // Waits at most timeoutMs milliseconds; 0 tries once (a try that finds
    // the lock merely kept, unused, by another process asks for it and may
    // wait a moment for the answer). True when held.
    virtual bool Acquire(int32_t timeoutMs) = 0;
    // Gives one level back; ignored when the calling thread does not hold it.
    virtual void Release() = 0;
};

// A connected stream socket (a TCP connection, or one end of a local pair),
// in blocking mode, with two wake-ups of its own for whoever waits on it:
// Wake ends one wait (the wait that sees it takes it), Cancel ends every
// wait from then on.
//
// Owned by whoever opened it; the handles are released on destruction.
// Threads: any member may be called from any thread at once (readers may
// wait while one thread sends and another wakes or closes). No member
// allocates; Send, WaitReadable and Receive each make one system call (a
// retry after a signal aside), as they lie on the path of every message.
class ISocket {
public:
    virtual ~ISocket() = default;

    enum class TWait {
        Readable,     // bytes are there, or the peer closed, or the socket failed
        Woken,        // a Wake was taken
        Idle,         // nothing within the time, or the Cancel signal is set
        Interrupted,  // a signal interrupted the wait; nothing else seen
        Failed,       // the wait itself failed
    };
    // Waits at most timeoutMs (0: looks once) for the socket to be readable
    // or a wake-up. A pending Wake is reported before readable bytes.
    virtual TWait WaitReadable(int timeoutMs) = 0;
    // Waits at most timeoutMs for room to send; the caller then tries again.
    virtual void WaitWritable(int timeoutMs) = 0;
    // Sends from buf without raising a signal on a closed connection: the
    // count sent (> 0), 0 when nothing could be sent now (try again after
    // WaitWritable), -1 when the connection is closed or failed.
    virtual ptrdiff_t Send(const uint8_t *buf, size_t len) = 0;
    // Takes up to cap bytes without waiting: the count (> 0), 0 when none
    // are there yet, -1 when the peer closed or the connection failed.
    virtual ptrdiff_t Receive(uint8_t *buf, size_t cap) = 0;
    virtual void Wake() = 0;
    virtual void Cancel() = 0;
    // Shuts both directions and releases the connection (the wake-ups stay
    // until destruction); later calls find it closed. Idempotent.
    virtual void Close() = 0;
    virtual bool IsOpen() const = 0;
};

// A file open for reading, its position at the start. Owned by whoever
// opened it; one thread at a time. Closed on destruction.
class IFileReader {
public:
    virtual ~IFileReader() = default;
    // The size the file system reports now; -1 when it cannot tell.
    virtual int64_t Size() = 0;
    // Reads up to n bytes at the position and moves past them: the count,
    // fewer than n only at the end of the file; -1 on an error (errno tells
    // why; bytes read before it are then lost to the caller).
    virtual int64_t Read(uint8_t *buf, size_t n) = 0;
    // Moves the position to offset bytes from the start.
    virtual bool Seek(uint64_t offset) = 0;
};

// A shared library loaded into the process; unloaded on destruction, which
// the owner must not do while a symbol of it may still be in use.
class ISharedLibrary {
public:
    virtual ~ISharedLibrary() = default;
    // The address of an exported symbol; null when it has none of that name.
    virtual void *Symbol(const char *name) = 0;
};

// The operating system's version as the system itself reports it.
struct TSystemVersion {
    bool ntPlatform = false;  // the Windows NT family
    uint32_t major = 0, minor = 0, build = 0;
};

class Env {
public:
    virtual ~Env() = default;
    static Env *Default();

    // Milliseconds of a monotonic clock.
    virtual uint64_t NowMs() = 0;
    virtual void SleepMs(uint32_t ms) = 0;

    // True when a regular file (or a link to one) of that name exists.
    virtual bool FileExists(const std::string &path) = 0;
    // Opens a file for reading; null when it cannot (errno tells why).
    virtual std::unique_ptr<IFileReader> OpenFileReader(const std::string &path) = 0;
    // Makes the file hold exactly bytes (created when needed); false when
    // it cannot be opened or written whole (errno tells why).
    virtual bool WriteFile(const std::string &path, const std::string &bytes) = 0;
    // Directory of the library file itself, ending with a path separator;
    // empty when it cannot be found.
    virtual std::string ModuleDirectory() = 0;
    // A 32-bit serial number of the root filesystem; false when unreadable.
    virtual bool VolumeSerial(uint32_t *serial) = 0;
    // The two 32-bit numbers of the library file's version (major and minor
    // in the high and low halves of *ms, patch and tweak in those of *ls):
    // the file-version resource of the DLL on Windows, the version the
    // library was built as elsewhere. False when the file has none.
    virtual bool ModuleFileVersion(uint32_t *ms, uint32_t *ls) = 0;
    // The version the system reports of itself: on Windows what the kernel
    // says (not what a program without a manifest is told), elsewhere the
    // kernel's release numbers. False when it cannot be read.
    virtual bool SystemVersion(TSystemVersion *version) = 0;

    // Opens (creating when needed) the system-wide lock of that name; any
    // bytes may appear in the name. Null when it cannot be opened.
    virtual std::unique_ptr<INamedLock> OpenNamedLock(const std::string &name) = 0;

    // Connects to a TCP port of a dotted IPv4 address, waiting at most
    // timeoutMs for the connection. The socket sends each write at once (no
    // coalescing delay) and is not inherited by child processes. Null when
    // the address is no address, or the connection failed or timed out.
    virtual std::unique_ptr<ISocket> ConnectTcp(const std::string &ipv4, uint16_t port,
                                                int timeoutMs) = 0;

    // Loads a shared library by file name (the system's search rules apply)
    // with its symbols bound now and kept private to it; null when it
    // cannot be loaded.
    virtual std::unique_ptr<ISharedLibrary> LoadSharedLibrary(const std::string &name) = 0;

    // Writes text to the process's standard error at once (not buffered).
    virtual void WriteStandardError(const std::string &text) = 0;
    // True when standard error is a terminal.
    virtual bool StandardErrorIsTerminal() = 0;

    // Shows text under a title to whoever runs the host, and waits for the
    // answer: true for OK, false for Cancel. A modal information box with OK
    // and Cancel on Windows; elsewhere, with no such box, the title and the
    // text go to standard error and the answer is OK.
    virtual bool ShowInformation(const std::string &title, const std::string &text) = 0;
};

// An Env that forwards every call to another one (which must outlive it);
// a test overrides what it fakes.
class EnvWrapper : public Env {
public:
    explicit EnvWrapper(Env *target) : FTarget(target) {}
    Env *Target() const { return FTarget; }

    uint64_t NowMs() override { return FTarget->NowMs(); }
    void SleepMs(uint32_t ms) override { FTarget->SleepMs(ms); }
    bool FileExists(const std::string &path) override { return FTarget->FileExists(path); }
    std::unique_ptr<IFileReader> OpenFileReader(const std::string &path) override {
        return FTarget->OpenFileReader(path);
    }
    bool WriteFile(const std::string &path, const std::string &bytes) override {
        return FTarget->WriteFile(path, bytes);
    }
    std::string ModuleDirectory() override { return FTarget->ModuleDirectory(); }
    bool VolumeSerial(uint32_t *serial) override { return FTarget->VolumeSerial(serial); }
    bool ModuleFileVersion(uint32_t *ms, uint32_t *ls) override {
        return FTarget->ModuleFileVersion(ms, ls);
    }
    bool SystemVersion(TSystemVersion *version) override { return FTarget->SystemVersion(version); }
    std::unique_ptr<INamedLock> OpenNamedLock(const std::string &name) override {
        return FTarget->OpenNamedLock(name);
    }
    std::unique_ptr<ISocket> ConnectTcp(const std::string &ipv4, uint16_t port,
                                        int timeoutMs) override {
        return FTarget->ConnectTcp(ipv4, port, timeoutMs);
    }
    std::unique_ptr<ISharedLibrary> LoadSharedLibrary(const std::string &name) override {
        return FTarget->LoadSharedLibrary(name);
    }
    void WriteStandardError(const std::string &text) override { FTarget->WriteStandardError(text); }
    bool StandardErrorIsTerminal() override { return FTarget->StandardErrorIsTerminal(); }
    bool ShowInformation(const std::string &title, const std::string &text) override {
        return FTarget->ShowInformation(title, text);
    }

private:
    Env *FTarget;
};

Env *CurrentEnv();
// Replaces the environment (null restores the default); for tests.
void SetEnvForTesting(Env *env);

// Takes ownership of a socket the system already connected (a descriptor
// on POSIX systems), for tests that drive a link over a local pair.
std::unique_ptr<ISocket> AdoptConnectedSocket(intptr_t handle);

// Closes a file descriptor of the C run-time (errors ignored).
void CloseFileDescriptor(int fd);

// True while the process ends with the library loaded and the system has
// already ended its other threads (the process-detach notification of a
// process's end on Windows); false at an unload, and always on the POSIX
// systems, where the other threads still run while the library unloads.
bool ProcessIsEnding();

// On Windows, initialises COM (a single-threaded apartment) for the thread
// that loaded the library, the first time that thread comes here: a host
// that loads the library finds its thread so prepared from its first
// connection or progress window on. Not at the load itself, where the
// loader lock is held and COM must not start; never undone. Nothing on the
// other systems, nor on any other thread.
void PrepareLoadingThread();

}  // namespace ferrox::platform
