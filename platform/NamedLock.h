// System-wide named lock (see INamedLock in Env.h for the contract).
//
// Held across processes with an advisory lock (flock) on a small file in a
// lock directory, so that the kernel frees it when a holder process dies;
// waiters sleep on a futex word in the same file, woken by every release,
// and look again at least every 100 ms to notice a holder that died.
// Within one process a mutex and condition variable decide which thread is
// the owner; a thread that ends while it holds the lock gives it up.
#pragma once

#include <memory>
#include <string>

#include "Env.h"

namespace ferrox::platform {

// The directory holding the lock files: $FERROX_LOCK_DIR when set, else
// /dev/shm/ferrox-locks (or /tmp/ferrox-locks without /dev/shm).
std::string NamedLockDirectory();

// The file name (without directory) used for a lock name: the name with
// every byte outside [A-Za-z0-9._-] written as %XX; a name longer than the
// file system allows keeps a prefix and ends with a hash of the whole name.
std::string NamedLockFileName(const std::string &name);

std::unique_ptr<INamedLock> OpenSystemNamedLock(const std::string &name);

}  // namespace ferrox::platform
