/*
 * Keeps a process-wide table of device connections and picks, per address, which kind of session
 * to make. TConnectionManager::Open finds or creates a TConnectionSync. Its Open picks the kind
 * through SessionKindOf, builds the session through the replaceable factory, opens a system-wide
 * named lock for the address and connects while holding that lock. Callers then reach a connection
 * by its 1-based ID through Get and bracket each exchange with Acquire and Release. FTableLock
 * covers only the table, so every wait on a connection's named lock happens outside it.
 */
#include "UConnManager.h"

#include <climits>
#include <new>
#include <utility>

#include "Env.h"
#include "UAddress.h"
#include "UTcpComm.h"
#include "UUsbComm.h"
#include "UVirtualComm.h"

namespace ferrox {
namespace {

// The sessions the library can make. Each link kind adds itself here.
std::unique_ptr<TDeviceComm> DefaultSession(TSessionKind kind, int32_t timeOutMs) {
    switch (kind) {
        case TSessionKind::Tcp:
            return std::make_unique<TTcpComm>(timeOutMs);
        case TSessionKind::Usb:
            return std::make_unique<TUsbComm>(timeOutMs);
        case TSessionKind::Virtual:
            return std::make_unique<TVirtualComm>(timeOutMs);
        // A value cast from outside the three enumerators gets null, which Open reports as a
        // failed connection.
        default:
            return nullptr;
    }
}

struct SessionFactorySlot {
    std::mutex lock;
    TSessionFactory factory;  // guarded by lock; empty means DefaultSession
};

// A function-local static, so the slot is built on first use, with thread-safe initialisation,
// before any caller locks its mutex.
SessionFactorySlot &FactorySlot() {
    static SessionFactorySlot slot;
    return slot;
}

std::unique_ptr<TDeviceComm> CreateSession(TSessionKind kind, int32_t timeOutMs) {
    TSessionFactory factory;
    {
        SessionFactorySlot &slot = FactorySlot();
        std::lock_guard lk(slot.lock);
        // The factory is copied under the slot lock and called after the lock is released. A
        // factory that calls SetSessionFactoryForTesting therefore does not deadlock on the
        // non-recursive mutex, and a replacement made meanwhile does not destroy the function
        // being run.
        factory = slot.factory;
    }
    return factory ? factory(kind, timeOutMs) : DefaultSession(kind, timeOutMs);
}

}  // namespace

void SetSessionFactoryForTesting(TSessionFactory factory) {
    SessionFactorySlot &slot = FactorySlot();
    std::lock_guard lk(slot.lock);
    slot.factory = std::move(factory);
}

bool SessionKindOf(const std::string &host, TSessionKind *kind) {
    // The device index; the USB session reads it again when it connects.
    if (IsUsbAddress(host, nullptr)) {
        *kind = TSessionKind::Usb;
        return true;
    }
    // The tests run in the order USB, TCP, virtual, so an address accepted by more than one
    // becomes the first of those kinds.
    if (IsTcpIpAddress(host)) {
        *kind = TSessionKind::Tcp;
        return true;
    }
    if (IsVirtualAddress(host)) {
        *kind = TSessionKind::Virtual;
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// TConnectionSync

TConnectionSync::~TConnectionSync() { Close(false); }

std::shared_ptr<TDeviceComm> TConnectionSync::DeviceComm() const {
    std::lock_guard lk(FStateLock);
    return FDeviceComm;
}

int32_t TConnectionSync::Open(const std::string &host, int32_t timeOut) {
    try {
        {
            std::lock_guard lk(FStateLock);
            // Either field set means Open already ran, even if it stopped part-way. A second Open
            // on the same object then fails rather than replacing a lock other threads may hold.
            if (FDeviceComm || FHndlMutex) return ERR_COMM_CONNECTIONFAILED;
        }
        TSessionKind kind;
        if (!SessionKindOf(host, &kind)) return ERR_COMM_CONNECTIONFAILED;
        std::shared_ptr<TDeviceComm> session = CreateSession(kind, timeOut);
        if (!session) return ERR_COMM_CONNECTIONFAILED;
        {
            std::lock_guard lk(FStateLock);
            FDeviceComm = session;
        }

        // The lock is named by the address text, so every opener of the same address shares one
        // system-wide lock.
        auto lock = platform::CurrentEnv()->OpenNamedLock(kConnectionLockPrefix + host);
        if (!lock) return ERR_COMM_CONNECTIONFAILED;
        {
            std::lock_guard lk(FStateLock);
            FHndlMutex = std::move(lock);
            // The time-out comes from the session, not the argument, so Acquire waits as long as
            // the session itself uses.
            FTimeOutMs = session->TimeOut();
            FSessionLive = true;
            FLockOpen = true;
        }

        // Connect runs with the lock held. If another holder keeps the lock past the time-out,
        // Open returns the in-progress code without connecting.
        if (!Acquire()) return ERR_GEN_FUNCTIONINPROGRESS;
        int32_t result = ERR_COMM_CONNECTIONFAILED;
        try {
            result = session->Connect(host);
        } catch (...) {
            result = ERR_COMM_CONNECTIONFAILED;
        }
        Release();
        return result;
    } catch (...) {
        return ERR_COMM_CONNECTIONFAILED;
    }
}

void TConnectionSync::Close(bool bSendMsg) {
    try {
        std::shared_ptr<TDeviceComm> session = DeviceComm();
        if (session) {
            if (bSendMsg) {
                try {
                    if (Acquire()) session->Disconnect(true, true);
                } catch (...) {
                }
                // Ignored when Acquire failed: this thread then holds nothing.
                Release();
            }
            {
                std::lock_guard lk(FStateLock);
                FSessionLive = false;
                FDeviceComm.reset();
            }
            // The session goes now, or when the last call still using it ends.
            session.reset();
        }
        platform::INamedLock *lock = nullptr;
        {
            std::lock_guard lk(FStateLock);
            // The exchange lets only the first Close to reach here release the lock. An explicit
            // Close followed by the destructor's Close therefore gives back one level, not two.
            if (FLockOpen.exchange(false)) lock = FHndlMutex.get();
        }
        if (lock != nullptr) lock->Release();
    } catch (...) {
    }
}

bool TConnectionSync::Acquire() {
    try {
        // FHndlMutex is set before FLockOpen and lives as long as this
        // object, so both are read without FStateLock (a call takes no
        // mutex of the connection besides the lock itself).
        if (!Usable()) return false;
        platform::INamedLock *lock = FHndlMutex.get();
        const int32_t timeOut = FTimeOutMs.load(std::memory_order_relaxed);
        // Negative time-outs become 0, a single try. For example, -1 tries once, while 5000 waits
        // up to five seconds.
        if (!lock->Acquire(timeOut < 0 ? 0 : timeOut)) return false;
        // Closed while we waited.
        if (Usable()) return true;
        // Gives back the level just taken, so a connection closed during the wait is not left
        // locked by this thread.
        lock->Release();
        return false;
    } catch (...) {
        return false;
    }
}

void TConnectionSync::Release() {
    try {
        // Null only before Open made it (nothing to give back then); never
        // changed once the object is shared.
        if (FHndlMutex) FHndlMutex->Release();
    } catch (...) {
    }
}

// ---------------------------------------------------------------------------
// TConnectionManager

TConnectionManager::~TConnectionManager() { CloseAll(); }

int32_t TConnectionManager::Open(const std::string &host, int32_t timeOut, int32_t &ID) {
    ID = -1;
    bool registered = false;
    int32_t result = ERR_COMM_CONNECTIONFAILED;
    try {
        {
            std::unique_lock lk(FTableLock);
            // Waits while another thread opens the same host. Once that thread finishes, the loop
            // below finds its connection if the open succeeded.
            FOpenDone.wait(lk, [&] { return FOpening.count(host) == 0; });
            for (size_t i = 0; i < FConnArray.size(); ++i) {
                const auto &entry = FConnArray[i];
                if (!entry) continue;
                const auto session = entry->DeviceComm();
                if (session && session->IsSocketsCreated() && session->Host() == host) {
                    // IDs are 1-based: the entry at index 2 is returned as ID 3.
                    ID = static_cast<int32_t>(i + 1);
                    return ERR_NOERROR;
                }
            }
            // Keeps size() + 1 within int32_t, so the ID computed after push_back cannot overflow.
            if (FConnArray.size() >= static_cast<size_t>(INT32_MAX)) return result;
            FOpening.insert(host);
            registered = true;
        }

        auto conn = std::make_shared<TConnectionSync>();
        result = conn->Open(host, timeOut);
        if (result == ERR_NOERROR) {
            std::lock_guard lk(FTableLock);
            FConnArray.push_back(std::move(conn));
            ID = static_cast<int32_t>(FConnArray.size());
        }
        // A failed connection is destroyed here, without telling the instrument.
    } catch (...) {
        ID = -1;
        result = ERR_COMM_CONNECTIONFAILED;
    }
    // Runs after success, failure and a caught exception alike, so the host leaves FOpening and
    // waiters on FOpenDone wake.
    if (registered) {
        std::lock_guard lk(FTableLock);
        FOpening.erase(host);
        FOpenDone.notify_all();
    }
    return result;
}

void TConnectionManager::Close(int32_t ID) {
    try {
        std::shared_ptr<TConnectionSync> conn;
        {
            std::lock_guard lk(FTableLock);
            if (ID < 1 || static_cast<size_t>(ID) > FConnArray.size()) return;
            // Moving out leaves a null slot, so the table keeps its size, later IDs keep their
            // entries and Get returns null for this ID.
            conn = std::move(FConnArray[static_cast<size_t>(ID) - 1]);
        }
        // Outside the table lock: this may wait for the connection's lock.
        if (conn) conn->Close(true);
    } catch (...) {
    }
}

void TConnectionManager::CloseAll() {
    try {
        std::vector<std::shared_ptr<TConnectionSync>> closing;
        {
            std::lock_guard lk(FTableLock);
            // The swap empties the table under the lock, so the next Open gets ID 1 while the old
            // connections close outside it.
            closing.swap(FConnArray);
        }
        for (auto &conn : closing) {
            if (!conn) continue;
            conn->Close(false);
            conn.reset();
        }
    } catch (...) {
    }
}

void TConnectionManager::AbandonAll() {
    // Left to the system: destroying them would join reader threads that no
    // longer run, and take locks they may have held.
    new (std::nothrow) std::vector<std::shared_ptr<TConnectionSync>>(std::move(FConnArray));
    // A moved-from vector is in a valid but unspecified state; clear leaves it empty.
    FConnArray.clear();
}

std::shared_ptr<TConnectionSync> TConnectionManager::Get(int32_t ID) const {
    try {
        std::lock_guard lk(FTableLock);
        if (ID < 1 || static_cast<size_t>(ID) > FConnArray.size()) return nullptr;
        // A slot emptied by Close holds null, which is returned as it is.
        return FConnArray[static_cast<size_t>(ID) - 1];
    } catch (...) {
        return nullptr;
    }
}

TConnectionManager &ConnManager() {
    static TConnectionManager manager;
    return manager;
}

void OnProcessDetach() {
    // At process end the connections are abandoned; on a plain unload they are closed without
    // telling the instruments.
    if (platform::ProcessIsEnding()) {
        ConnManager().AbandonAll();
    } else {
        ConnManager().CloseAll();
    }
}

}  // namespace ferrox
