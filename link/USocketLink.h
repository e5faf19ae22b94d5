// A byte link over a connected stream socket (a TCP socket, or one end of a
// socket pair). The link owns the socket from construction and closes it in
// Close or on destruction.
//
// Threads: as ILink. Read and WaitReadable wait on the socket in slices of
// at most 200 ms, so a Cancel (the socket's Cancel wake-up, which they also
// wait for) is seen at once and a lost one within a slice. Several threads
// may wait at once (WaitReadable); each Interrupt wakes one wait.
#pragma once

#include <atomic>
#include <memory>

#include "Env.h"
#include "ULink.h"

namespace ferrox {

class TSocketLink final : public ILink {
public:
    explicit TSocketLink(std::unique_ptr<platform::ISocket> socket);
    ~TSocketLink() override;
    TSocketLink(const TSocketLink &) = delete;
    TSocketLink &operator=(const TSocketLink &) = delete;

    int Read(uint8_t *buf, size_t cap, int timeoutMs) override;
    bool WaitsWithoutReading() const override { return true; }
    int WaitReadable(int timeoutMs) override;
    size_t Write(const uint8_t *buf, size_t len) override;
    void Cancel() override;
    void Interrupt() override;
    bool IsConnected() const override;
    void Close() override;

private:
    // Waits for bytes (1) without taking them, or a LINK_* result.
    int Wait(int timeoutMs);
    // Takes what is there without waiting: a count, LINK_TIMEOUT when
    // nothing is, or LINK_CLOSED.
    int Take(uint8_t *buf, size_t cap);

    // Owned for the link's whole life (closed, not released, by Close).
    const std::unique_ptr<platform::ISocket> FSocket;
    std::atomic<bool> FConnected{false};
    std::atomic<bool> FCancelled{false};
};

}  // namespace ferrox
