// The library's own threads on Windows: each holds a reference to the
// library's module and leaves through FreeLibraryAndExitThread (see
// Thread.h).
#include "Thread.h"

#include <system_error>

#include "Win32.h"

namespace ferrox::platform {
namespace {

// What the new thread runs, and the module reference it gives back.
struct TStart {
    std::function<void()> body;
    HMODULE module;
};

DWORD WINAPI ThreadMain(void *arg) {
    auto *start = static_cast<TStart *>(arg);
    const HMODULE module = start->module;
    try {
        start->body();
    } catch (...) {
    }
    delete start;
    // Never returns into the module, which this may unload.
    FreeLibraryAndExitThread(module, 0);
}

}  // namespace

struct TThread::TImpl {
    HANDLE handle = nullptr;  // null when not joinable
    DWORD id = 0;
};

TThread::TThread() : FImpl(std::make_unique<TImpl>()) {}

TThread::~TThread() { Detach(); }

void TThread::Start(std::function<void()> body, TThreadPriority priority) {
    Detach();
    HMODULE module = nullptr;
    // A reference of the module that holds this code: the library's.
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                           reinterpret_cast<LPCWSTR>(&ThreadMain), &module) == 0)
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category());
    auto *start = new TStart{std::move(body), module};
    DWORD id = 0;
    // Started suspended, so that it runs no instruction at another
    // priority.
    const HANDLE handle = CreateThread(nullptr, 0, &ThreadMain, start, CREATE_SUSPENDED, &id);
    if (handle == nullptr) {
        const DWORD err = GetLastError();
        delete start;
        FreeLibrary(module);
        throw std::system_error(static_cast<int>(err), std::system_category());
    }
    SetThreadPriority(handle, priority == TThreadPriority::Lowest ? THREAD_PRIORITY_LOWEST
                                                                  : THREAD_PRIORITY_NORMAL);
    ResumeThread(handle);
    FImpl->handle = handle;
    FImpl->id = id;
}

bool TThread::Joinable() const { return FImpl->handle != nullptr; }

bool TThread::IsCurrent() const {
    return FImpl->handle != nullptr && FImpl->id == GetCurrentThreadId();
}

void TThread::Join() {
    if (FImpl->handle == nullptr) return;
    WaitForSingleObject(FImpl->handle, INFINITE);
    Detach();
}

void TThread::Detach() {
    if (FImpl->handle == nullptr) return;
    CloseHandle(FImpl->handle);
    FImpl->handle = nullptr;
    FImpl->id = 0;
}

}  // namespace ferrox::platform
