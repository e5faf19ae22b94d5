// System-wide named lock (see INamedLock in Env.h for the contract).
//
// A lock is an address in the abstract namespace of Unix sockets, held by
// the one socket the kernel lets bind it: nothing in the file system, nothing
// shared in memory, so that no local user can damage another's lock; any user
// may hold one, as on the original platform. The kernel frees it when its
// holder process dies; a process that waits for it is woken at the release or
// the death of the holder, and looks again at least every 100 ms.
//
// A process that takes a lock again within 20 ms of its release keeps the
// address bound across its next releases, so that taking and giving back
// costs no system call; a watcher thread of the process gives such a kept
// lock up as soon as another process asks for it (at once when no thread of
// the process holds it, else at that thread's release), and after 50 ms
// unused. A try (time-out 0) that finds the lock kept by another process asks
// it and waits at most 250 ms for its answer; otherwise it gives up at once.
//
// Within one process a mutex and condition variables decide which thread is
// the owner: a thread that has waited 20 ms gets the lock at a release (kept
// for it 1 ms, the time to wake it; one such turn per 20 ms at most), and
// the process keeps the lock between
// two of its threads unless another process waits. A release wakes one
// waiting thread, unless the last one woken found the lock taken again by a
// thread that came back first: then that thread looks again every 2 ms
// instead, and the releases wake nobody until a waiter gets the lock. A
// thread that ends while it holds the lock gives it up, and the child of a
// fork holds none of its parent's locks.
//
// On Windows (platform/win32/NamedLock.cpp) a lock is a named mutex whose
// name is the lock's name as it stands, and NamedLockAddress returns that
// name; the scope setting does not apply there.
#pragma once

#include <memory>
#include <string>

#include "Env.h"

namespace ferrox::platform {

// The abstract address (without its leading NUL byte) of the lock of `name`
// in the current scope (LockScopeSetting): "ferrox-lock", then "." and a
// hash of the scope unless it is the host-wide one, "/", and the name with
// every byte outside [A-Za-z0-9._-] written as %XX. An address longer than
// the 107 bytes the kernel takes keeps a prefix and ends with "~" and a hash
// of the scope and the whole name.
std::string NamedLockAddress(const std::string &name);

std::unique_ptr<INamedLock> OpenSystemNamedLock(const std::string &name);

}  // namespace ferrox::platform
