// The byte link under the protocol engine: a connected, ordered byte stream
// to the communication board (a TCP socket, a USB pipe pair, or one end of a
// socket pair in tests).
//
// A link is owned by the engine that reads it (TRcvtComm). Read is called
// by one thread at a time (the engine hands the reading role between its
// reader thread and a sender awaiting its answer); Write by any thread, each
// call made whole by the caller's own serialisation (the engine takes care
// of it); Interrupt, Cancel and IsConnected from any thread; Close from the
// owner while no Read or Write is running in another thread (Cancel first,
// then join).
#pragma once

#include <cstddef>
#include <cstdint>

namespace ferrox {

// Results of ILink::Read besides a positive count of bytes.
inline constexpr int LINK_TIMEOUT = 0;       // nothing arrived in time
inline constexpr int LINK_CLOSED = -1;       // the peer closed or the link failed
inline constexpr int LINK_CANCELLED = -2;    // Cancel was called
inline constexpr int LINK_INTERRUPTED = -3;  // Interrupt was called

class ILink {
public:
    virtual ~ILink() = default;
    // Waits at most timeoutMs for bytes and copies at most cap of them to
    // buf: a positive count, LINK_TIMEOUT, LINK_CLOSED or LINK_CANCELLED.
    // After a failure the link reports itself not connected.
    virtual int Read(uint8_t *buf, size_t cap, int timeoutMs) = 0;
    // Sends all len bytes; returns how many were handed to the transport
    // (less than len on failure, after which the link is not connected).
    virtual size_t Write(const uint8_t *buf, size_t len) = 0;
    // Wakes a blocked Read, which returns LINK_CANCELLED; every later Read
    // returns at once with it too.
    virtual void Cancel() = 0;
    // Wakes a blocked Read once, which returns LINK_INTERRUPTED (or the next
    // Read, when none is blocked; every wait blocked at that moment, when
    // several threads wait at once).
    virtual void Interrupt() = 0;
    virtual bool IsConnected() const = 0;
    // Closes the transport; idempotent.
    virtual void Close() = 0;
    // Told by whoever holds the reading role after it parsed what Read gave:
    // the bytes still missing of a message being assembled (0 when none). A
    // link may size its next read by it.
    virtual void MissingBytes(int /*n*/) {}
    // Asked by the reader thread after a Read that timed out: true when the
    // link wants a connection test sent now (it has carried nothing for its
    // keep-alive period); the link counts the test as sent.
    virtual bool KeepAliveDue() { return false; }
    // A link that can wait for bytes without taking them (true) offers
    // WaitReadable, and its Read with a time-out of 0 takes what is there
    // without waiting (and leaves a pending Interrupt for the next wait). Then two threads may wait
    // on the link at once, and whichever takes the bytes is decided by the engine's own lock.
    virtual bool WaitsWithoutReading() const { return false; }
    // Waits at most timeoutMs until bytes can be read: 1, LINK_TIMEOUT,
    // LINK_INTERRUPTED, LINK_CLOSED or LINK_CANCELLED. Takes nothing.
    virtual int WaitReadable(int /*timeoutMs*/) { return 1; }
};

}  // namespace ferrox
