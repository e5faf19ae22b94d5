// The library's entry point on Windows. The C run-time calls it before it
// runs the library's load-time objects at a load, and before their
// destructors at an unload; it only records who loaded the library and how
// the library leaves. COM is started later, outside the loader lock.
// windows.h lean, as Win32.h has it, so that objbase.h brings no winsock.h
// to clash with Win32.h's winsock2.h.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
// clang-format off
#include "Win32.h"
#include <objbase.h>
// clang-format on

#include <atomic>

namespace ferrox::platform {
namespace {
std::atomic<bool> gProcessEnding{false};
// The thread that loaded the library (0 when linked into a program).
std::atomic<DWORD> gLoadingThread{0};
std::atomic<bool> gComPrepared{false};
}  // namespace

bool ProcessIsEnding() { return gProcessEnding.load(); }

void PrepareLoadingThread() {
    if (gComPrepared.load(std::memory_order_acquire)) return;
    const DWORD loader = gLoadingThread.load();
    if (loader == 0 || GetCurrentThreadId() != loader) return;
    if (gComPrepared.exchange(true)) return;
    // A thread whose host chose another apartment already keeps it
    // (RPC_E_CHANGED_MODE); it is not undone at unloading.
    (void)CoInitialize(nullptr);
}

}  // namespace ferrox::platform

// A non-null `reserved` at the process-detach notification: the process
// ends (its other threads are gone); null: FreeLibrary unloads the library.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) ferrox::platform::gLoadingThread.store(GetCurrentThreadId());
    if (reason == DLL_PROCESS_DETACH && reserved != nullptr)
        ferrox::platform::gProcessEnding.store(true);
    return TRUE;
}
