// A thread the library starts for itself (the reader of a link).
//
// Like std::thread, with what Windows needs of a DLL's own threads: each
// holds a reference to the library's module while it runs, and leaves
// through FreeLibraryAndExitThread, so that the module stays mapped as long
// as any of its threads runs code in it, and a thread never has to be
// joined while the loader lock is held (the process-detach notification of
// FreeLibrary): a host's FreeLibrary with links still open leaves the
// library loaded until the last of them is closed. Elsewhere a plain
// std::thread.
//
// A thread runs at the priority it is started with: on Windows the system's
// normal or lowest thread priority; elsewhere the priority is not changed
// (every thread keeps its creator's).
//
// Owned by whoever starts it; Start, Join and Detach by the owner's thread,
// IsCurrent and Joinable from any thread.
#pragma once

#include <functional>
#include <memory>

namespace ferrox::platform {

enum class TThreadPriority { Normal, Lowest };

class TThread {
public:
    TThread();
    // A thread still joinable is detached.
    ~TThread();
    TThread(const TThread &) = delete;
    TThread &operator=(const TThread &) = delete;

    // Runs body on a new thread, at that priority from its first
    // instruction (a thread still joinable is detached first). Throws
    // std::system_error when no thread can be started.
    void Start(std::function<void()> body, TThreadPriority priority = TThreadPriority::Normal);
    bool Joinable() const;
    // True on the thread itself.
    bool IsCurrent() const;
    // Waits for the thread's end.
    void Join();
    void Detach();

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
};

}  // namespace ferrox::platform
