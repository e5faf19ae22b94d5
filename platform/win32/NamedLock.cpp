// System-wide named lock on Windows: a named mutex.
//
// The mutex's name is the lock's name itself, without a namespace prefix:
// processes of one session share it, those of both widths alike. The mutex
// is re-entrant for the thread that holds it, as the interface wants.
//
// A holder that ends (thread or process) without giving the mutex back
// leaves it abandoned; the system then hands it to the next waiter, whose
// wait reports WAIT_ABANDONED. That waiter holds the mutex from then on, as
// after a normal wait, and is told so: answering false there would leave the
// mutex held by a caller that believes it is not, and never gives it back,
// so that every later user of the name would wait in vain.
#include "NamedLock.h"

#include "Win32.h"

namespace ferrox::platform {
namespace {

// Owns the mutex handle; any thread may call it.
class TMutexNamedLock final : public INamedLock {
public:
    explicit TMutexNamedLock(HANDLE mutex) : FMutex(mutex) {}
    ~TMutexNamedLock() override { CloseHandle(FMutex); }
    TMutexNamedLock(const TMutexNamedLock &) = delete;
    TMutexNamedLock &operator=(const TMutexNamedLock &) = delete;

    bool Acquire(int32_t timeoutMs) override {
        const DWORD r =
            WaitForSingleObject(FMutex, timeoutMs < 0 ? 0 : static_cast<DWORD>(timeoutMs));
        return r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
    }

    // Fails, harmlessly, when the calling thread does not hold it.
    void Release() override { ReleaseMutex(FMutex); }

private:
    const HANDLE FMutex;
};

}  // namespace

std::string NamedLockAddress(const std::string &name) { return name; }

std::unique_ptr<INamedLock> OpenSystemNamedLock(const std::string &name) {
    const HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
    if (mutex == nullptr) return nullptr;
    try {
        return std::make_unique<TMutexNamedLock>(mutex);
    } catch (...) {
        CloseHandle(mutex);
        return nullptr;
    }
}

}  // namespace ferrox::platform
