// Shared pieces of the emulator tests: a channel command handed straight to
// a handler, and a blocking client that sends channel and group commands (or
// any message) on link 1 of an emulated instrument and reads each answer
// whole.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "SimBoard.h"
#include "SimChannel.h"
#include "UProtocol.h"

namespace ferrox::sim {

using Words = std::vector<uint32_t>;

struct TAnswer {
    int16_t code = 0;
    Words words;
};

// One command through a handler, as the server hands it over.
inline TAnswer Call(ISimChannel &c, const Words &req, uint32_t ch0 = 0) {
    Words ans(kSimMaxWords, 0xDEADBEEF);
    uint32_t n = 0xFFFF;
    TAnswer a;
    a.code = c.Handle(ch0, req.data(), uint32_t(req.size()), ans.data(), &n);
    EXPECT_LE(n, kSimMaxWords);
    ans.resize(std::min(n, kSimMaxWords));
    a.words = ans;
    return a;
}

// A blocking client on link 1 that sends channel and group commands.
class TSimLinkClient {
public:
    explicit TSimLinkClient(const TSimBoard &b) : FOv(b.LittleEndian()), FNew(b.NewForms()) {
        FFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(kSimPorts[0]);
        inet_pton(AF_INET, b.address.c_str(), &a.sin_addr);
        if (connect(FFd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(FFd);
            FFd = -1;
        }
    }
    ~TSimLinkClient() {
        if (FFd >= 0) close(FFd);
    }
    bool Ok() const { return FFd >= 0; }

    TAnswer Channel(uint32_t ch0, const Words &req) {
        FMsg = {};
        FMsg.channel = ch0;
        FMsg.DataSize = uint32_t(req.size());
        std::copy(req.begin(), req.end(), FMsg.Data);
        uint8_t buf[DLLMSG_MAX_SIZE];
        Send(buf, EncodeDllMsg(FMsg, FNew, FOv, buf, sizeof buf));
        const std::vector<uint8_t> m = Receive();
        TAnswer a;
        a.code = 9999;
        if (!DecodeDllMsg(m.data(), m.size(), FNew, FOv, FMsg)) return a;
        a.code = FMsg.ErrorCode;
        a.words.assign(FMsg.Data, FMsg.Data + FMsg.DataSize);
        return a;
    }
    // Sends a message as it is; the next whole message the board sends
    // (empty when none comes within 5 s or the board closed the link).
    std::vector<uint8_t> Exchange(const std::vector<uint8_t> &msg) {
        Send(msg.data(), msg.size());
        return Receive();
    }
    // The controller-type record, or false when none came.
    bool CtrlType(TCtrlType &ct) {
        uint8_t buf[PLAIN_CMDE_SIZE];
        int n = 0;
        InitSendCmde_(CMDE_CONTROLER_TYPE, 0, buf, n, FOv);
        const std::vector<uint8_t> m = Exchange(std::vector<uint8_t>(buf, buf + n));
        return DecodeCtrlType(m.data(), m.size(), ct);
    }
    // True when the board closed the link (end of stream) within 5 s.
    bool Closed() {
        pollfd p{FFd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) return false;
        uint8_t b;
        return recv(FFd, &b, 1, 0) == 0;
    }
    // One group command to the channels 0..15 in `sel`; the answer record.
    bool Group(const std::vector<uint32_t> &sel, const Words &req, TDllMsgGroup &g) {
        g = {};
        for (uint32_t c : sel) g.MsgParam[c].Selected = 1;
        g.DataLength = uint16_t(req.size());
        std::copy(req.begin(), req.end(), g.Data);
        uint8_t buf[DLLMSG_GROUP_MAX_SIZE];
        Send(buf, EncodeDllMsgGroup(CMDE_DLL_MSG_GROUP, g, FNew, FOv, buf, sizeof buf));
        const std::vector<uint8_t> m = Receive();
        return DecodeDllMsgGroup(m.data(), m.size(), FNew, FOv, g);
    }

private:
    void Send(const uint8_t *p, size_t n) {
        ASSERT_GT(n, 0u);
        ASSERT_EQ(send(FFd, p, n, MSG_NOSIGNAL), ssize_t(n));
    }
    std::vector<uint8_t> Receive() {
        std::vector<uint8_t> m = Read(ORCA_HEADER_SIZE);
        if (m.size() < ORCA_HEADER_SIZE) return m;
        TMsgHeader h{};
        ReadHeader(m.data(), m.size(), FOv, h);
        if (h.size > m.size()) {
            const std::vector<uint8_t> rest = Read(h.size - m.size());
            m.insert(m.end(), rest.begin(), rest.end());
        }
        return m;
    }
    std::vector<uint8_t> Read(size_t n) {
        std::vector<uint8_t> out;
        while (out.size() < n) {
            pollfd p{FFd, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0) break;
            uint8_t buf[8192];
            const ssize_t r = recv(FFd, buf, std::min(sizeof buf, n - out.size()), 0);
            if (r <= 0) break;
            out.insert(out.end(), buf, buf + r);
        }
        return out;
    }

    int FFd = -1;
    bool FOv, FNew;
    TDllMsg FMsg{};
};

}  // namespace ferrox::sim
