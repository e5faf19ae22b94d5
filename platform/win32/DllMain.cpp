// The library's entry point on Windows. The C run-time calls it before it
// runs the library's load-time objects at a load, and before their
// destructors at an unload; it only records how the library leaves.
#include <atomic>

#include "Win32.h"

namespace ferrox::platform {
namespace {
std::atomic<bool> gProcessEnding{false};
}  // namespace

bool ProcessIsEnding() { return gProcessEnding.load(); }

}  // namespace ferrox::platform

// A non-null `reserved` at the process-detach notification: the process
// ends (its other threads are gone); null: FreeLibrary unloads the library.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH && reserved != nullptr)
        ferrox::platform::gProcessEnding.store(true);
    return TRUE;
}
