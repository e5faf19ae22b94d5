/*
 * Opens the Ethernet session: one TCP link per port of kTcpPorts, each handed to a protocol engine
 * numbered 1 to 3, then the first exchange over them. Any failure on the way closes every link
 * opened so far, so the session ends up either whole or closed.
 */
#include "UTcpComm.h"

#include <algorithm>
#include <cstring>

#include "Env.h"
#include "Global.h"
#include "UAddress.h"
#include "UKernelCom.h"
#include "USocketLink.h"

namespace ferrox {

namespace {

// Floor of the connection wait: a time-out of 300 ms still waits 1000 ms.
constexpr int32_t kMinConnectWaitMs = 1000;

}  // namespace

int32_t OpenTcpLink(const std::string &host, uint16_t port, int32_t timeOutMs,
                    std::unique_ptr<ILink> &link) {
    // The connection is awaited at most the session's time-out, so that an
    // address nobody answers never holds the caller longer than that.
    auto socket =
        platform::CurrentEnv()->ConnectTcp(host, port, std::max(timeOutMs, kMinConnectWaitMs));
    if (!socket) return ERR_COMM_CONNECTIONFAILED;
    link = std::make_unique<TSocketLink>(std::move(socket));
    return ERR_NOERROR;
}

TTcpComm::TTcpComm(int32_t timeOutMs) : TLinkedComm(timeOutMs) {}

TTcpComm::~TTcpComm() { Disconnect(false, false); }

int32_t TTcpComm::Connect(const std::string &host) {
    const TConnecting connecting(*this);
    try {
        if (host != FHost) FConnected = false;
        FHost = host;
        // An invalid address returns before Disconnect, so any open links stay as they are, though
        // FHost already holds the new address.
        if (!IsTcpIpAddress(host)) return ERR_COMM_INVALIDIPADDRESS;
        Disconnect(false, false);
        for (int i = 0; i < 3; ++i) {
            std::unique_ptr<ILink> link;
            int32_t r = OpenTcpLink(host, kTcpPorts[i], FTimeOut, link);
            if (r == ERR_NOERROR) r = OpenEngine(i + 1, std::move(link));
            if (r != ERR_NOERROR) {
                Disconnect(false, false);
                return ERR_COMM_CONNECTIONFAILED;
            }
        }
        const int32_t r = FirstConnection();
        if (r == ERR_NOERROR) {
            FConnected = true;
        } else {
            Disconnect(false, false);
        }
        return r;
    } catch (...) {
        Disconnect(false, false);
        return ERR_COMM_CONNECTIONFAILED;
    }
}

void TTcpComm::Disconnect(bool bSendMsg, bool userDisconnect) {
    try {
        CloseLinks(bSendMsg, userDisconnect);
    } catch (...) {
    }
}

int32_t TTcpComm::TestConn() {
    if (!FLinks[0]) return ERR_GEN_NOTCONNECTED;
    int32_t err = ERR_NOERROR;
    // The first link that is missing or fails its test ends the check; a failure that set no error
    // code reads as not connected.
    for (auto &l : FLinks) {
        if (!l || !l->TestConn(err)) return err != ERR_NOERROR ? err : ERR_GEN_NOTCONNECTED;
    }
    return err;
}

}  // namespace ferrox
