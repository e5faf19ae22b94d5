/*
 * Each object keeps one flag under its own mutex; a change that can release sleepers notifies the
 * condition variable after unlocking.
 */
#include "Event.h"

#include <chrono>

namespace ferrox::platform {

void TEvent::Set() {
    {
        std::lock_guard<std::mutex> lk(FLock);
        FSignalled = true;
    }
    FCond.notify_all();
}

void TEvent::Reset() {
    std::lock_guard<std::mutex> lk(FLock);
    FSignalled = false;
}

bool TEvent::IsSet() {
    std::lock_guard<std::mutex> lk(FLock);
    return FSignalled;
}

bool TEvent::Wait(uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lk(FLock);
    // The predicate form rechecks FSignalled after spurious wake-ups and returns its value when
    // time runs out, so a Set just before the deadline still counts.
    return FCond.wait_for(lk, std::chrono::milliseconds(timeoutMs), [this] { return FSignalled; });
}

void TTimedLock::lock() {
    std::unique_lock<std::mutex> lk(FLock);
    FCond.wait(lk, [this] { return !FHeld; });
    FHeld = true;
}

bool TTimedLock::try_lock() {
    std::lock_guard<std::mutex> lk(FLock);
    if (FHeld) return false;
    FHeld = true;
    return true;
}

bool TTimedLock::try_lock_for(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lk(FLock);
    if (!FCond.wait_for(lk, timeout, [this] { return !FHeld; })) return false;
    FHeld = true;
    return true;
}

void TTimedLock::unlock() {
    {
        std::lock_guard<std::mutex> lk(FLock);
        FHeld = false;
    }
    // Only one waiter is woken, since only one can take FHeld.
    FCond.notify_one();
}

}  // namespace ferrox::platform
