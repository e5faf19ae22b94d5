// What the Windows implementation's files share among themselves; nothing
// outside platform/win32/ includes this.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// clang-format off: Winsock 2 must come before windows.h.
#include <windows.h>
#include <winsock2.h>
// clang-format on

#include <cstdint>
#include <memory>
#include <string>

#include "Env.h"

namespace ferrox::platform::win32 {

// Starts Winsock 2 for the process the first time it is called (never at
// load: the loader lock is held there); false when it cannot.
bool StartWinsock();

// A socket over a connected stream socket, which it owns from then on.
std::unique_ptr<ISocket> SocketOf(SOCKET s);
std::unique_ptr<ISocket> ConnectTcp(const std::string &ipv4, uint16_t port, int timeoutMs);

std::unique_ptr<IFileReader> OpenFileReader(const std::string &path);
bool WriteFile(const std::string &path, const std::string &bytes);

// Sets errno from the system's last error, for the callers that read errno.
void SetErrnoFromLastError();

// Milliseconds of the performance counter (monotonic, finer than the tick
// count, which moves in steps of up to 16 ms).
uint64_t MonotonicMs();

// The library's own module (the DLL, or the program it is linked into).
HMODULE ThisModule();

}  // namespace ferrox::platform::win32
