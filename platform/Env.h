// The operating-system services the library uses, behind one small
// interface, so that tests can wrap it and inject faults.
//
// Env::Default() lives for the whole process and is safe to call from any
// thread. CurrentEnv() is what library code calls; tests may replace it with
// SetEnvForTesting() while no other thread uses the library.
#pragma once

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
    // Waits at most timeoutMs milliseconds; 0 tries once. True when held.
    virtual bool Acquire(int32_t timeoutMs) = 0;
    // Gives one level back; ignored when the calling thread does not hold it.
    virtual void Release() = 0;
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
    // Directory of the library file itself, ending with "/"; empty when it
    // cannot be found.
    virtual std::string ModuleDirectory() = 0;
    // A 32-bit serial number of the root filesystem; false when unreadable.
    virtual bool VolumeSerial(uint32_t *serial) = 0;
    // Opens (creating when needed) the system-wide lock of that name; any
    // bytes may appear in the name. Null when it cannot be opened.
    virtual std::unique_ptr<INamedLock> OpenNamedLock(const std::string &name) = 0;
};

Env *CurrentEnv();
// Replaces the environment (null restores the default); for tests.
void SetEnvForTesting(Env *env);

}  // namespace ferrox::platform
