// A byte link over a connected stream socket (a TCP socket, or one end of a
// socket pair). The link owns the descriptor from construction and closes
// it in Close or on destruction.
//
// Threads: as ILink. Read and WaitReadable wait with poll() in slices of at
// most 200 ms, so a Cancel (written to an eventfd that they also poll) is
// seen at once and a lost one within a slice. Several threads may wait at
// once (WaitReadable); each Interrupt wakes one wait.
#pragma once

#include <atomic>
#include <mutex>

#include "ULink.h"

namespace ferrox {

class TSocketLink final : public ILink {
public:
    // Takes ownership of fd (a connected stream socket).
    explicit TSocketLink(int fd);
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

    std::mutex FCloseLock;  // guards closing the descriptors
    std::atomic<int> FFd;   // -1 once closed
    int FCancelFd;          // eventfd, -1 when it could not be made
    int FWakeFd;            // eventfd of Interrupt, -1 when it could not be made
    std::atomic<bool> FConnected{false};
    std::atomic<bool> FCancelled{false};
};

}  // namespace ferrox
