// The Ethernet session: three TCP connections to the communication board,
// one per link (ports 23456, 23457, 23458), each with its protocol engine.
//
// Owned by its TConnectionSync. Connect, Disconnect, TestConn and the
// senders run in the calling thread, which holds the connection's lock;
// IsSocketsCreated and the plug queries may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "UComm.h"
#include "UDeviceFamily.h"
#include "URcvtComm.h"

namespace ferrox {

inline constexpr uint16_t kTcpPorts[3] = {23456, 23457, 23458};

// Opens a TCP connection to host:port and wraps it in a byte link; waits
// at most timeOutMs for the connection (at least a second). 0 or -201.
int32_t OpenTcpLink(const std::string &host, uint16_t port, int32_t timeOutMs,
                    std::unique_ptr<ILink> &link);

class TTcpComm final : public TLinkedComm {
public:
    explicit TTcpComm(int32_t timeOutMs);
    ~TTcpComm() override;

    int32_t Connect(const std::string &host) override;
    void Disconnect(bool bSendMsg, bool userDisconnect) override;
    // Every link answers the connection test.
    int32_t TestConn() override;

    // A full new Connect to the stored address.
    bool RestoreConn() override { return Connect(FHost) == ERR_NOERROR; }
    uint32_t DataPointsPerPoll() const override { return 100; }

protected:
    // A TCP connection that closes under a command leaves it unanswered:
    // the links are reconnected and the command sent once more.
    bool RetriesLinkLostInCommand() const override { return true; }
};

}  // namespace ferrox
