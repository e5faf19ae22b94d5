// Two small synchronisation objects.
//
// TEvent, a manual-reset event: once Set, every waiter is released and it stays set
// until Reset. No wake-up is lost: a Set before the Wait is seen by it.
//
// Owned by whoever creates it; any thread may call any member.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace ferrox::platform {

class TEvent {
public:
    void Set();
    void Reset();
    bool IsSet();
    // Waits at most timeoutMs milliseconds; true when the event is set.
    bool Wait(uint32_t timeoutMs);

private:
    std::mutex FLock;
    std::condition_variable FCond;
    bool FSignalled = false;  // guarded by FLock
};

// A non-recursive lock whose acquisition can be bounded in time; usable with
// std::unique_lock and std::lock_guard. Built on a condition variable so that
// waiting for it blocks rather than spins.
class TTimedLock {
public:
    void lock();
    bool try_lock();
    bool try_lock_for(std::chrono::milliseconds timeout);
    void unlock();

private:
    std::mutex FLock;
    std::condition_variable FCond;
    bool FHeld = false;  // guarded by FLock
};

}  // namespace ferrox::platform
