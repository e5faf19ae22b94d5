// What the POSIX implementation's files share among themselves; nothing
// outside platform/posix/ includes this.
#pragma once

#include <memory>
#include <string>

#include "Env.h"

namespace ferrox::platform::posix {

// A socket over a connected stream descriptor, which it owns.
std::unique_ptr<ISocket> SocketOf(int fd);
std::unique_ptr<ISocket> ConnectTcp(const std::string &ipv4, uint16_t port, int timeoutMs);

std::unique_ptr<IFileReader> OpenFileReader(const std::string &path);
bool WriteFile(const std::string &path, const std::string &bytes);

}  // namespace ferrox::platform::posix
