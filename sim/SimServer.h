// The instrument emulator: serves one or more emulated communication boards
// on loopback addresses, each on the three link ports.
//
// Ownership and threads: a TSimServer owns its boards, their channel handlers,
// its sockets and all connection buffers. Open, SetChannel and SetTrace are
// called before Run, from the thread that created the server. Run is the
// event loop (epoll, one thread) and returns after Stop. Stop, SetFaults,
// Faults, Stats, WaitStats, SendTestConn and SendBoardMsg may be called from
// any thread while Run runs; Stop is also safe inside a signal handler.
// The server must outlive the thread that runs it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SimBoard.h"
#include "SimChannel.h"

namespace ferrox::sim {

struct TSimImageArrival;

// What one instrument has seen, for tests and diagnostics.
struct TSimStats {
    std::array<uint32_t, 256> received{};        // messages received, by code (codes > 255: [255])
    std::array<uint32_t, kSimLinks> accepted{};  // connections accepted per link
    std::array<uint32_t, kSimLinks> open{};      // connections open now per link
    uint32_t answered = 0;                       // answers sent
    uint32_t sends = 0;           // send calls made (several per message with splitWrites)
    uint32_t withheld = 0;        // answers dropped by the withholdAck fault
    uint32_t closedByFault = 0;   // connections closed by the closeLink or closeInsteadOfAck fault
    uint32_t repliesOk = 0;       // immediate replies of the library that matched
    uint32_t repliesWrong = 0;    // a reply with another code or channel than awaited
    uint32_t repliesMissing = 0;  // no reply within kSimReplyTimeoutMs
    uint32_t unexpected = 0;      // CMDE_MSG or CMDE_TEST_CONN replies nothing awaited
    uint32_t skippedBytes = 0;    // bytes dropped while looking for an identifier
    uint32_t malformed = 0;       // messages that could not be decoded
    bool htDisplayOn = false;
    bool vmeCommOn = false;
    // Image transfers.
    uint32_t transfersRefused = 0;       // transfer messages acknowledged with response word 1
    std::array<char, 96> lastRefusal{};  // why the last one was refused
    uint32_t imagesTaken = 0;            // channel boards that took a kernel image
    uint32_t imagesRefused = 0;          // selected channel boards that did not
    uint32_t restarts = 0;               // restarts after a flash image
    bool down = false;                   // restarting: no link accepts connections
};

// How long the board waits for the library's immediate reply to one of its
// own messages before it counts the reply as missing.
inline constexpr int kSimReplyTimeoutMs = 2000;

class TSimServer {
public:
    explicit TSimServer(std::vector<TSimBoard> boards);
    ~TSimServer();
    TSimServer(const TSimServer &) = delete;
    TSimServer &operator=(const TSimServer &) = delete;

    // Creates the event loop and every listener. "" or the error.
    std::string Open();
    // Replaces the handler of channel channel0 (0..63) of instrument i.
    void SetChannel(size_t i, uint32_t channel0, std::unique_ptr<ISimChannel> handler);
    // Every message in and out, one line each, on `out` (null: none).
    void SetTrace(FILE *out) { FTrace = out; }

    // Serves until Stop. Returns 0, or 1 when the loop could not run.
    int Run();
    void Stop() noexcept;

    // Serves a connected stream descriptor (one end of a socket pair, say)
    // as a connection of `link` (1..3) of instrument i, as if accepted on
    // that link's port: the way an in-process transport reaches the board
    // without a network socket. Takes the descriptor (closed when it cannot
    // be served: bad instrument or link). Any thread; the loop takes the
    // connection in its next round (bytes written meanwhile wait in the
    // descriptor).
    bool Attach(size_t i, int link, int fd);

    // Waits until Run has started serving, at most timeoutMs.
    bool WaitRunning(int timeoutMs) const;

    size_t Count() const { return FInst.size(); }
    const std::string &Address(size_t i) const;

    TSimFaults Faults(size_t i) const;
    // Takes effect for the next message; while Run runs, returns once the
    // loop has taken the new faults (listeners opened or closed). Not to be
    // called from the loop thread (a channel handler).
    void SetFaults(size_t i, const TSimFaults &faults);
    TSimStats Stats(size_t i) const;
    // Waits until pred(stats of i) holds, at most timeoutMs; the last result.
    bool WaitStats(size_t i, const std::function<bool(const TSimStats &)> &pred,
                   int timeoutMs) const;

    // The board sends, on every open connection of `link` (1..3) of
    // instrument i, a CMDE_TEST_CONN or a CMDE_MSG carrying `channel`, and
    // on links 2 and 3 awaits the library's immediate reply.
    void SendTestConn(size_t i, int link, uint16_t channel);
    void SendBoardMsg(size_t i, int link, uint16_t channel, uint16_t errCmde);

private:
    struct TInstrument;
    struct TConn;
    struct TListener;
    struct TRequest {
        size_t inst;
        int link;
        uint16_t code;
        uint16_t channel;
        uint16_t errCmde;
        int fd = -1;  // kAttach: the descriptor to serve
    };
    using TClock = std::chrono::steady_clock;

    void Wake() noexcept;
    bool OpenListener(TInstrument &in, int link);
    void CloseListener(TInstrument &in, int link);
    void Accept(TListener &l);
    // Registers a connected descriptor as a connection of a link (loop
    // thread, or before Run); false when it cannot be polled.
    bool AddConn(size_t inst, int link, int fd);
    void OnReadable(TConn &c);
    void OnWritable(TConn &c);
    void Parse(TConn &c);
    void Handle(TConn &c, const uint8_t *msg, uint16_t code, uint16_t size, uint16_t channel);
    size_t Answer(TConn &c, const uint8_t *msg, uint16_t code, uint16_t size, uint16_t channel,
                  bool &plainAck);
    void CheckReply(TConn &c, uint16_t code, uint16_t channel);
    const char *Arrive(TConn &c, const TSimImageArrival &a);
    void Restart(TConn &c);
    void ArmRestart(TInstrument &in);
    void FaultRestart(size_t i);
    void GoDown(size_t i, TConn *flushed);
    void Emit(TConn &c, const uint8_t *data, size_t len, bool delayed, uint32_t delayMs);
    void Flush(TConn &c);
    void CloseConn(TConn &c);
    void RefreshFaults();
    void ApplyListenerFaults(TInstrument &in);
    void RunRequests();
    void RunTimers(TClock::time_point now);
    int NextTimeoutMs(TClock::time_point now) const;
    void Trace(const TConn &c, char dir, const uint8_t *msg, size_t len);
    void Bump(size_t inst, const std::function<void(TSimStats &)> &f);
    uint32_t Random(TInstrument &in);

    std::vector<std::unique_ptr<TInstrument>> FInst;
    std::vector<std::unique_ptr<TConn>> FConns;  // loop thread only
    int FEpoll = -1;
    int FWake = -1;  // eventfd: Stop, new faults, requests
    FILE *FTrace = nullptr;
    std::atomic<bool> FStop{false};
    std::atomic<bool> FRunning{false};
    std::atomic<uint32_t> FFaultsGen{0};
    uint32_t FFaultsSeen = 0;  // loop thread only

    mutable std::mutex FLock;
    mutable std::condition_variable FChanged;
    // Guarded by FLock: the faults and stats of each instrument (in
    // TInstrument::sharedFaults / sharedStats), FRequests, FFaultsApplied.
    std::vector<TRequest> FRequests;
    uint32_t FFaultsApplied = 0;          // the last fault generation the loop took
    std::vector<TRequest> FRequestsLoop;  // loop thread only: swapped out of FRequests

    // Scratch records for decoding and encoding, loop thread only.
    std::unique_ptr<uint8_t[]> FOut;
    std::unique_ptr<uint32_t[]> FWords;
};

// Runs a server's loop on a thread of its own; stops and joins it when
// destroyed. For tests that run the emulator in-process.
class TSimThread {
public:
    // Returns once the loop serves, so that every later call acts on it.
    explicit TSimThread(TSimServer &server) : FServer(server), FThread([this] { FServer.Run(); }) {
        FServer.WaitRunning(10000);
    }
    ~TSimThread() {
        FServer.Stop();
        FThread.join();
    }
    TSimThread(const TSimThread &) = delete;
    TSimThread &operator=(const TSimThread &) = delete;

private:
    TSimServer &FServer;
    std::thread FThread;
};

}  // namespace ferrox::sim
