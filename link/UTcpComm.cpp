#include "UTcpComm.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Global.h"
#include "UAddress.h"
#include "UKernelCom.h"
#include "USocketLink.h"

namespace ferrox {

namespace {

constexpr int32_t kMinConnectWaitMs = 1000;

}  // namespace

int32_t OpenTcpLink(const std::string &host, uint16_t port, int32_t timeOutMs,
                    std::unique_ptr<ILink> &link) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // A field above 255 passes the address test but is no address.
    if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return ERR_COMM_CONNECTIONFAILED;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return ERR_COMM_CONNECTIONFAILED;
    // The connection is awaited at most the session's time-out, so that an
    // address nobody answers never holds the caller longer than that.
    int rc = ::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof(addr));
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        const int wait = std::max(timeOutMs, kMinConnectWaitMs);
        do rc = ::poll(&p, 1, wait);
        while (rc < 0 && errno == EINTR);
        int err = 0;
        socklen_t len = sizeof(err);
        rc = (rc == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) ? 0
                                                                                              : -1;
    }
    if (rc != 0) {
        ::close(fd);
        return ERR_COMM_CONNECTIONFAILED;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    const int one = 1;
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0) {
        ::close(fd);
        return ERR_COMM_CONNECTIONFAILED;
    }
    link = std::make_unique<TSocketLink>(fd);
    return ERR_NOERROR;
}

TTcpComm::TTcpComm(int32_t timeOutMs) : TLinkedComm(timeOutMs) {}

TTcpComm::~TTcpComm() { Disconnect(false, false); }

int32_t TTcpComm::Connect(const std::string &host) {
    const TConnecting connecting(*this);
    try {
        if (host != FHost) FConnected = false;
        FHost = host;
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
    for (auto &l : FLinks) {
        if (!l || !l->TestConn(err)) return err != ERR_NOERROR ? err : ERR_GEN_NOTCONNECTED;
    }
    return err;
}

}  // namespace ferrox
