// `ferrox serve`: a web page that watches the instruments' channels, served
// by the command itself (cpp-httplib), with the chart library it loads.
#pragma once

#include <string>
#include <vector>

namespace ferrox::cli {

// Where the server listens when --listen is not given.
constexpr const char *kServeDefaultHost = "127.0.0.1";
constexpr int kServeDefaultPort = 8642;
// Pages that may be open at once (event streams); one more is refused (503).
constexpr int kServeMaxPages = 8;
// The largest request body taken (413 beyond).
constexpr size_t kServeMaxBody = 64 * 1024;

struct TServeOptions {
    std::vector<std::string> addresses;  // instruments, each polled by a loop of its own
    std::string listen;                  // "HOST:PORT"; empty: the default
    int timeout = 5;                     // seconds to wait for an instrument
    // Off this machine: the token (else FERROX_SERVE_TOKEN), TLS or the
    // proxy in front (its https:// origin).
    std::string tokenFile, cert, key, behindProxy;
    bool strictLoopback = false;  // only 127.0.0.1 counts as this machine
};

// Serves until SIGINT or SIGTERM; returns the exit status (0 after a signal,
// 1 when it cannot listen, 2 for a bad --listen). Throws ParameterError for a
// bad option.
int ServeCommand(const TServeOptions &options);

}  // namespace ferrox::cli
