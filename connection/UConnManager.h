// Connection manager: the table of open connections, their identifiers, the
// choice of session kind by address, and the system-wide lock per address.
//
// One TConnectionManager per process (ConnManager()); it owns one
// TConnectionSync per open connection, and each TConnectionSync owns its
// device session and its named lock. Every operation may be called from any
// thread; none of them lets an exception out.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Env.h"
#include "UComm.h"

namespace ferrox {

// Prefix of the name of every connection's system-wide lock; the address, as
// the host gave it, follows.
inline constexpr char kConnectionLockPrefix[] =
    "UOCOGJ_SEP-LjszhaawuwNqmuc-nzucr3813660MKATNLrjyx-";

enum class TSessionKind { Usb, Tcp, Virtual };

// Creates a session of a kind with its time-out in milliseconds; null when
// that kind cannot be made.
using TSessionFactory =
    std::function<std::unique_ptr<TDeviceComm>(TSessionKind, int32_t timeOutMs)>;

// Replaces the process-wide session factory; an empty function restores the
// default one. For tests; call it while no connection is being opened.
void SetSessionFactoryForTesting(TSessionFactory factory);

// The session kind an address calls for; false when the address is refused.
bool SessionKindOf(const std::string &host, TSessionKind *kind);

// One open connection: its session and its system-wide lock.
//
// Owned through shared_ptr by the manager's table and, for the length of a
// call, by every thread that got it from TConnectionManager::Get; it stays
// alive (and its lock usable) until the last of them lets it go, even when
// the connection is closed meanwhile. Any thread may call any member.
//
// A caller that works on the session takes DeviceComm() once, then
// Acquire(), works, and Release()s, keeping both shared_ptrs until it has
// released.
class TConnectionSync {
public:
    TConnectionSync() = default;
    ~TConnectionSync();  // Close(false)
    TConnectionSync(const TConnectionSync &) = delete;
    TConnectionSync &operator=(const TConnectionSync &) = delete;

    // Creates the session for `host` and the lock, and connects under the
    // lock. 0, -201 (address refused, no session, no lock, failure), -12
    // (lock held elsewhere for longer than timeOut ms) or the session's
    // Connect code. Called once, before the object is shared.
    int32_t Open(const std::string &host, int32_t timeOut);
    // Disconnects (telling the instrument when bSendMsg and the lock can be
    // taken) and lets the session go. The lock handle stays until the object
    // is destroyed, so that a thread still holding it can release it.
    void Close(bool bSendMsg);
    // Takes the lock, waiting at most the session's time-out (0 tries once).
    // False on time-out, after Close, or without a session.
    bool Acquire();
    // Gives one level of the lock back; ignored when this thread holds none.
    void Release();

    // The session, or null before Open and after Close.
    std::shared_ptr<TDeviceComm> DeviceComm() const;

private:
    mutable std::mutex FStateLock;  // guards FDeviceComm (never held while waiting)
    std::shared_ptr<TDeviceComm> FDeviceComm;
    // Created by Open before the object is shared, destroyed with it (see
    // Close); read without FStateLock once Open has returned.
    std::unique_ptr<platform::INamedLock> FHndlMutex;
    // FHndlMutex may be taken: set by Open once the session and the lock
    // exist, cleared by Close. Atomic, so that a call takes and gives back
    // the lock without FStateLock.
    std::atomic<bool> FLockOpen{false};
    // The session exists: set by Open with FLockOpen, cleared by Close
    // before it lets the session go.
    std::atomic<bool> FSessionLive{false};
    // The session's time-out in milliseconds (constant per session), for
    // Acquire; set by Open with FLockOpen.
    std::atomic<int32_t> FTimeOutMs{0};
    bool Usable() const {
        return FLockOpen.load(std::memory_order_acquire) &&
               FSessionLive.load(std::memory_order_acquire);
    }
};

// The table of connections; identifier i names entry i - 1 and is never
// given again (until CloseAll empties the table).
//
// One per process (ConnManager()); tests may make their own. Any thread may
// call any member; FTableLock guards only the table, never an exchange with
// an instrument.
class TConnectionManager {
public:
    TConnectionManager() = default;
    ~TConnectionManager();  // CloseAll()
    TConnectionManager(const TConnectionManager &) = delete;
    TConnectionManager &operator=(const TConnectionManager &) = delete;

    // Finds the open connection of `host` (same text, byte for byte) or makes
    // a new one. 0 with ID set, or an error code with ID = -1.
    int32_t Open(const std::string &host, int32_t timeOut, int32_t &ID);
    // Closes one connection, telling the instrument. Unknown IDs are ignored.
    void Close(int32_t ID);
    // Closes every connection without telling the instruments; identifiers
    // start again from 1.
    void CloseAll();
    // The process ends with the library loaded, its other threads already
    // gone (Windows ends them before the library hears of it, maybe while
    // one held a lock): forgets every connection without closing it and
    // without a lock. The system closes their sockets and frees their
    // memory with the process.
    void AbandonAll();
    // The connection of ID; null when out of range or closed.
    std::shared_ptr<TConnectionSync> Get(int32_t ID) const;

private:
    mutable std::mutex FTableLock;
    std::vector<std::shared_ptr<TConnectionSync>> FConnArray;  // guarded by FTableLock
    // Addresses being opened right now (guarded by FTableLock); a second Open
    // of the same address waits on FOpenDone, then finds the first one's
    // connection instead of connecting twice.
    std::set<std::string> FOpening;
    std::condition_variable FOpenDone;
};

// The process's connection manager.
TConnectionManager &ConnManager();

// The library's process-detach hook: closes every connection without telling
// the instruments (abandons them when the process ends, see AbandonAll).
void OnProcessDetach();

}  // namespace ferrox
