// The instrument emulator: driven through raw loopback sockets with the
// messages the library sends, built with the library's own encoders, and
// checked byte for byte in both byte orders.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "SimServer.h"
#include "UProtocol.h"

extern char **environ;

namespace ferrox::sim {
namespace {

using Bytes = std::vector<uint8_t>;

// These are the identifier bytes that open every message. The comparisons against offsets 0 to 8
// of answers rely on there being eight of them.
Bytes Id() { return Bytes(ORCAcmdeID, ORCAcmdeID + ORCAcmdeIDSize); }
// a is taken by value, so the caller's vector is left untouched and the joined copy is returned.
Bytes Cat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Each test uses its own n, so every emulator listens on a separate loopback address while using
// the same port numbers.
std::string Addr(int n) { return "127.0.0." + std::to_string(n); }

// The result of SimPreset is dereferenced without a check, so the preset name must be one that
// exists.
TSimBoard Board(const char *preset, int n) {
    TSimBoard b = *SimPreset(preset);
    b.address = Addr(n);
    return b;
}

// A client socket on one link, reading whole messages.
class TRawLink {
public:
    // Links are numbered 1 to 3 and map to kSimPorts[link - 1]. On failure, errno is kept for
    // Error() and FFd goes back to -1, so Ok() reports false and the destructor closes nothing.
    TRawLink(const std::string &addr, int link) {
        FFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(kSimPorts[link - 1]);
        inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
        if (connect(FFd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            FError = errno;
            close(FFd);
            FFd = -1;
        }
    }
    ~TRawLink() {
        if (FFd >= 0) close(FFd);
    }
    bool Ok() const { return FFd >= 0; }
    int Error() const { return FError; }

    // ASSERT_EQ in a void method fails the test on a short or failed send, but it returns only
    // from Send and not from the calling test body.
    void Send(const uint8_t *p, size_t n) {
        ASSERT_EQ(send(FFd, p, n, MSG_NOSIGNAL), static_cast<ssize_t>(n));
    }
    void Send(const Bytes &b) { Send(b.data(), b.size()); }
    // A plain command as the library builds it.
    void SendPlain(uint16_t code, bool ov, uint16_t channel = 0) {
        uint8_t buf[PLAIN_CMDE_SIZE];
        int n = 0;
        InitSendCmde_(code, channel, buf, n, ov);
        Send(buf, static_cast<size_t>(n));
    }

    // Exactly n bytes, or fewer when the peer closed or nothing came in time.
    Bytes Read(size_t n, int timeoutMs = 5000) {
        Bytes out;
        // Each recv asks for at most the bytes still missing, so no byte of a following message is
        // consumed. A poll timeout, an error or EOF stops the loop with a short result, which
        // callers detect by its size.
        while (out.size() < n) {
            pollfd p{FFd, POLLIN, 0};
            if (poll(&p, 1, timeoutMs) <= 0) break;
            uint8_t buf[8192];
            const ssize_t r = recv(FFd, buf, std::min(sizeof buf, n - out.size()), 0);
            if (r <= 0) break;
            out.insert(out.end(), buf, buf + r);
        }
        return out;
    }
    // One whole message; its header read in the order ov (the
    // controller-type answer tells its own order).
    Bytes ReadMsg(bool ov, int timeoutMs = 5000) {
        // A short header is returned as it is. Otherwise the size in the header decides how much
        // more to read; for a 260-byte controller-type answer, that is 260 minus the header bytes
        // already read.
        Bytes m = Read(ORCA_HEADER_SIZE, timeoutMs);
        if (m.size() < ORCA_HEADER_SIZE) return m;
        TMsgHeader h{};
        ReadHeader(m.data(), m.size(), ov, h);
        if (h.size > m.size()) m = Cat(m, Read(h.size - m.size(), timeoutMs));
        return m;
    }
    // True when the peer closed the connection (EOF) within the time.
    bool Closed(int timeoutMs = 5000) {
        pollfd p{FFd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) return false;
        uint8_t b;
        return recv(FFd, &b, 1, 0) == 0;
    }

private:
    int FFd = -1;
    int FError = 0;
};

// One emulated instrument in this process, its loop on its own thread.
struct TSim {
    // EXPECT is used instead of ASSERT because a constructor cannot return early from the test.
    // The thread is started only after Open, and it is started even when Open reported an error.
    explicit TSim(const TSimBoard &b) : server({b}) {
        const std::string err = server.Open();
        EXPECT_EQ(err, "");
        thread = std::make_unique<TSimThread>(server);
    }
    // The loop's thread is released before the server it runs on is destroyed. Reverse declaration
    // order would do the same, but the explicit reset keeps that order visible.
    ~TSim() { thread.reset(); }
    TSimServer server;
    std::unique_ptr<TSimThread> thread;
};

// Identifies like the library: controller type (first in big-endian order),
// then the HT display; returns the decoded record.
TCtrlType Identify(TRawLink &l, bool ov) {
    TCtrlType ct{};
    l.SendPlain(CMDE_CONTROLER_TYPE, false);
    const Bytes m = l.ReadMsg(ov);
    EXPECT_EQ(m.size(), size_t(CTRL_TYPE_MSG_SIZE));
    EXPECT_TRUE(DecodeCtrlType(m.data(), m.size(), ct));
    l.SendPlain(CMDE_HT_DISPLAY_ON, ov);
    EXPECT_EQ(l.ReadMsg(ov).size(), size_t(ACK_MIN_SIZE));
    return ct;
}

// A channel that answers every word plus its channel number, and code 0.
class TPlusChannel final : public ISimChannel {
public:
    // Each request word has ch0 added to it. With ch0 = 2, 0x11223344 comes back as 0x11223346,
    // and 7 comes back as 9. The returned 0 becomes the answer's error code.
    int16_t Handle(uint32_t ch0, const uint32_t *req, uint32_t n, uint32_t *ans,
                   uint32_t *ansWords) override {
        for (uint32_t i = 0; i < n; ++i) ans[i] = req[i] + ch0;
        *ansWords = n;
        return 0;
    }
};

// ---------------------------------------------------------------------------
// Identification
// ---------------------------------------------------------------------------

struct TIdentCase {
    const char *preset;
    int addr;
    bool littleEndian;
    // 260 is 0x0104, so the little-endian presets send 04 01 here and the big-endian one sends 01
    // 04.
    Bytes sizeBytes;  // offset 10 of the 260-byte answer
};

TEST(SimIdentify, ControllerTypeAndHtDisplayInBothOrders) {
    const TIdentCase cases[] = {
        {"orca3", 30, true, {0x04, 0x01}},
        {"orca4", 31, true, {0x04, 0x01}},
        {"bigendian-old", 32, false, {0x01, 0x04}},
    };
    for (const TIdentCase &tc : cases) {
        SCOPED_TRACE(tc.preset);
        const TSimBoard b = Board(tc.preset, tc.addr);
        ASSERT_EQ(b.LittleEndian(), tc.littleEndian);
        TSim sim(b);
        TRawLink l(b.address, 1);
        ASSERT_TRUE(l.Ok());
        // Here ov is both the read order and the board's order: true means little-endian.
        const bool ov = tc.littleEndian;

        // The library's first request is big-endian whatever the board.
        l.SendPlain(CMDE_CONTROLER_TYPE, false);
        const Bytes m = l.ReadMsg(ov);
        ASSERT_EQ(m.size(), 260u);
        EXPECT_EQ(Bytes(m.begin(), m.begin() + 8), Id());
        EXPECT_EQ(Bytes(m.begin() + 8, m.begin() + 10), Bytes({0, 0}));
        EXPECT_EQ(Bytes(m.begin() + 10, m.begin() + 12), tc.sizeBytes);
        // CPU at record offset 244: 9200 = 0x23F0 in the board's order.
        const Bytes cpu(m.begin() + 8 + 244, m.begin() + 8 + 248);
        EXPECT_EQ(cpu, ov ? Bytes({0xF0, 0x23, 0, 0}) : Bytes({0, 0, 0x01, 0x68}));

        TCtrlType ct{};
        // DecodeCtrlType takes no byte order, so it must work out the order from the record
        // itself.
        ASSERT_TRUE(DecodeCtrlType(m.data(), m.size(), ct));
        EXPECT_EQ(ct.rcvt_version, b.rcvtVersion);
        EXPECT_EQ(ct.ORCAdevice, b.deviceCode);
        EXPECT_EQ(ct.CPU, b.cpu);
        // The count is 1 because this single link-1 connection is the only one open to the board.
        EXPECT_EQ(ct.sockNb, 1);
        // The display is still off, because this answer comes before any HT display command.
        EXPECT_EQ(ct.HTdisplayOn, 0);
        EXPECT_EQ(ct.rcvt_date.yyyy, b.rcvtDate.yyyy);
        EXPECT_EQ(ct.rcvt_date.dd, b.rcvtDate.dd);
        for (int i = 0; i < kSimSlots; ++i) {
            EXPECT_EQ(ct.plugged[i] != 0, b.plugged[i]) << i;
            EXPECT_EQ(ct.DSPprogCode[i], b.slots[i].progCode) << i;
            EXPECT_EQ(ct.DSPprogVer[i], b.slots[i].progVersion) << i;
            EXPECT_EQ(ct.XilinxVersion[i], b.slots[i].fpgaVersion) << i;
            EXPECT_EQ(ct.DSPprogDate[i].yyyy, b.slots[i].progDate.yyyy) << i;
        }

        // HT display on, in the board's order: acknowledged with response 0.
        l.SendPlain(CMDE_HT_DISPLAY_ON, ov);
        const Bytes ack = l.ReadMsg(ov);
        // After the identifier come four 16-bit words in the board's order: the command code, the
        // total size 0x10 = 16, and two zero words, the last being the response word that is 0 for
        // success.
        const Bytes expected = Cat(Id(), ov ? Bytes({0x2A, 0, 0x10, 0, 0, 0, 0, 0})
                                            : Bytes({0, 0x2A, 0, 0x10, 0, 0, 0, 0}));
        EXPECT_EQ(ack, expected);
        EXPECT_TRUE(sim.server.Stats(0).htDisplayOn);
        // Now in the board's order, and the record tells the display is on.
        l.SendPlain(CMDE_CONTROLER_TYPE, ov);
        // The second controller-type request is sent in the board's order. Decoding the fixed 260
        // bytes now shows HTdisplayOn set to 1.
        ASSERT_TRUE(DecodeCtrlType(l.ReadMsg(ov).data(), 260, ct));
        EXPECT_EQ(ct.HTdisplayOn, 1);
    }
}

// sockNb is extraHosts plus the open link-1 connections: 7 + a + c = 9, and 10 while d is
// connected. WaitStats holds the last check until the server has seen d's close and open[0] is
// back to 2; otherwise the count could still read 10.
TEST(SimIdentify, SockNbCountsConnectedHosts) {
    TSimBoard b = Board("orca3", 33);
    b.extraHosts = 7;
    TSim sim(b);
    TRawLink a(b.address, 1), c(b.address, 1);
    TRawLink other(b.address, 2);  // links 2 and 3 do not count
    ASSERT_TRUE(a.Ok() && c.Ok() && other.Ok());
    EXPECT_EQ(Identify(a, true).sockNb, 9);
    {
        TRawLink d(b.address, 1);
        ASSERT_TRUE(Identify(d, true).sockNb == 10);
    }
    ASSERT_TRUE(sim.server.WaitStats(
        0, [](const TSimStats &s) { return s.open[0] == 2; }, 5000));
    EXPECT_EQ(Identify(c, true).sockNb, 9);
}

// Of the three cases, only device 13 at version 650 goes on the wire one higher, as 14. Device 26
// at the same version, and device 13 at 660, are sent unchanged. Record byte 251, after the 8
// identifier bytes, carries the device code.
TEST(SimIdentify, OldBoardsReportTheDeviceCodeOneHigher) {
    struct {
        uint8_t device;
        uint16_t version;
        uint8_t onWire;
    } cases[] = {{13, 650, 14}, {26, 650, 26}, {13, 660, 13}};
    // Each case gets a new address, starting from 34.
    int n = 34;
    for (const auto &tc : cases) {
        TSimBoard b = Board("bigendian-old", n++);
        b.deviceCode = tc.device;
        b.rcvtVersion = tc.version;
        TSim sim(b);
        TRawLink l(b.address, 1);
        l.SendPlain(CMDE_CONTROLER_TYPE, false);
        const Bytes m = l.ReadMsg(false);
        ASSERT_EQ(m.size(), 260u);
        EXPECT_EQ(m[8 + 251], tc.onWire) << int(tc.device) << " v" << tc.version;
        // The library's decoder gives the device's own code back.
        TCtrlType ct{};
        ASSERT_TRUE(DecodeCtrlType(m.data(), m.size(), ct));
        EXPECT_EQ(ct.ORCAdevice, tc.device);
    }
}

// ---------------------------------------------------------------------------
// Plain commands and board-level messages
// ---------------------------------------------------------------------------

TEST(SimCommands, PlainCommandsAreAcknowledged) {
    struct {
        const char *preset;
        uint16_t code;
        uint16_t resp;  // expected response word
    } cases[] = {
        {"orca3", CMDE_DATA_READY, RESP_OK},
        {"orca3", CMDE_STOPPING_CONN, RESP_OK},
        {"orca3", CMDE_DLL_VME_COMM_ON, RESP_OK},
        {"orca3", CMDE_DLL_VME_COMM_OFF, RESP_OK},
        {"bigendian-old", CMDE_DATA_READY, RESP_OK},
        // Boards before 9.00 cannot switch communication between channels.
        {"bigendian-old", CMDE_DLL_VME_COMM_ON, RESP_ERROR},
    };
    // Both emulators and both links live across the whole loop. Each case reuses the link that was
    // already identified in its board's order.
    TSim le(Board("orca3", 37));
    TSim be(Board("bigendian-old", 38));
    TRawLink l1(Addr(37), 1), b1(Addr(38), 1);
    Identify(l1, true);
    Identify(b1, false);
    for (const auto &tc : cases) {
        const bool ov = std::string(tc.preset) == "orca3";
        TRawLink &l = ov ? l1 : b1;
        l.SendPlain(tc.code, ov);
        const Bytes m = l.ReadMsg(ov);
        uint8_t expected[ACK_MIN_SIZE];
        // The expected answer is built by the library's own encoder with the case's response word,
        // and must be 16 bytes long. The answer is then compared with it byte for byte.
        ASSERT_EQ(EncodeAck(tc.code, 0, tc.resp, nullptr, 0, ov, expected, sizeof expected), 16u);
        EXPECT_EQ(m, Bytes(expected, expected + 16)) << tc.preset << " 0x" << std::hex << tc.code;
    }
    // The orca3 cases switch VME communication on and then off, so the flag ends false. The
    // refused command went to the other board and does not touch this one.
    EXPECT_FALSE(le.server.Stats(0).vmeCommOn);  // ON then OFF
}

TEST(SimCommands, ChannelsLoadReportsEveryChannel) {
    for (const char *preset : {"orca4", "bigendian-old"}) {
        const int n = std::string(preset) == "orca4" ? 39 : 40;
        TSimBoard b = Board(preset, n);
        // Slot index 2 is channel 3, whose 16-bit program code sits at offset 12 + 2 * 2 = 16. The
        // value 99 reads as bytes 99, 0 on a little-endian board and 0, 99 on a big-endian one.
        b.slots[2].progCode = 99;
        b.slots[2].progDate = {2031, 7, 8};
        TSim sim(b);
        TRawLink l(b.address, 1);
        const bool ov = b.LittleEndian();
        Identify(l, ov);
        l.SendPlain(CMDE_GET_CHANNELS_LOAD, ov);
        const Bytes m = l.ReadMsg(ov);
        ASSERT_EQ(m.size(), size_t(CHANNELS_LOAD_MSG_SIZE)) << preset;
        // Program code of channel 3 at offset 12 + 2 * 2, in the board's order.
        EXPECT_EQ(m[16], ov ? 99 : 0);
        EXPECT_EQ(m[17], ov ? 0 : 99);
        TChannelsLoad cl{};
        ASSERT_TRUE(DecodeChannelsLoad(m.data(), m.size(), ov, cl));
        EXPECT_EQ(cl.DSPprogDate[2].yyyy, 2031);
        EXPECT_EQ(cl.DSPprogVer[0], b.slots[0].progVersion);
        EXPECT_EQ(cl.XilinxVersion[1], b.slots[1].fpgaVersion);
    }
}

TEST(SimCommands, TestConnFromTheLibraryIsNotAnsweredAndUnknownCodesAreRefused) {
    TSim sim(Board("orca3", 41));
    TRawLink l(Addr(41), 1);
    // TEST_CONN and UNBLOCK_SOCK2 produce no answer, so the first message read back is the
    // DATA_READY acknowledgement. The stats confirm that both silent commands were received, and
    // unexpected stays 0.
    Identify(l, true);
    // No answer to the library's own test (the library would answer an
    // answer): the next bytes are those of the following command.
    l.SendPlain(CMDE_TEST_CONN, true);
    l.SendPlain(CMDE_UNBLOCK_SOCK2, true);  // no answer either
    l.SendPlain(CMDE_DATA_READY, true);
    Bytes m = l.ReadMsg(true);
    ASSERT_EQ(m.size(), 16u);
    EXPECT_EQ(m[8], CMDE_DATA_READY);
    // A command the emulator does not carry out: a board message naming it.
    l.SendPlain(CMDE_LOAD_ZYNQ, true);
    m = l.ReadMsg(true);
    // The unhandled LOAD_ZYNQ comes back as a CMDE_MSG board message whose error-command field
    // names LOAD_ZYNQ.
    uint16_t ch = 1, errCmde = 0;
    char text[64];
    ASSERT_TRUE(DecodeBoardMsg(m.data(), m.size(), true, ch, errCmde, text, sizeof text));
    EXPECT_EQ(m[8], CMDE_MSG);
    EXPECT_EQ(errCmde, CMDE_LOAD_ZYNQ);
    EXPECT_EQ(Bytes(m.begin() + 14, m.begin() + 16), Bytes({0x00, 0xBA}));  // always big-endian
    const TSimStats s = sim.server.Stats(0);
    EXPECT_EQ(s.received[CMDE_TEST_CONN], 1u);
    EXPECT_EQ(s.received[CMDE_UNBLOCK_SOCK2], 1u);
    EXPECT_EQ(s.unexpected, 0u);  // a test, not a reply
}

// ---------------------------------------------------------------------------
// Channel and group commands
// ---------------------------------------------------------------------------

TEST(SimChannels, ChannelCommandInBothForms) {
    struct {
        const char *preset;
        int addr;
        bool newForm;
        size_t size3words;  // size of a 3-word message
    } cases[] = {{"orca3", 42, true, 36}, {"bigendian-old", 43, false, 34}};
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.preset);
        TSimBoard b = Board(tc.preset, tc.addr);
        b.channelError = -21;
        // Channel 2 is the only one given a handler, so any other plugged channel answers
        // channelError (-21 here).
        b.autoChannels = false;
        TSim sim(b);
        sim.server.SetChannel(0, 2, std::make_unique<TPlusChannel>());
        TRawLink l(b.address, 1);
        const bool ov = b.LittleEndian();
        Identify(l, ov);

        TDllMsg req{};
        req.channel = 2;
        req.DataSize = 3;
        req.Data[0] = 0x11223344;
        req.Data[1] = 7;
        // Adding 2 does not wrap here: 0xFFFFFFF0 + 2 = 0xFFFFFFF2, which is checked below.
        req.Data[2] = 0xFFFFFFF0;
        uint8_t buf[DLLMSG_MAX_SIZE];
        const size_t n = EncodeDllMsg(req, tc.newForm, ov, buf, sizeof buf);
        ASSERT_EQ(n, tc.size3words);
        l.Send(buf, n);
        Bytes m = l.ReadMsg(ov);
        ASSERT_EQ(m.size(), tc.size3words);
        // Word 0 + channel 2, in the board's order, at the end of the header.
        const size_t w0 = tc.newForm ? DLLMSG_HEADER : DLLMSG_V8XX_HEADER;
        EXPECT_EQ(Bytes(m.begin() + w0, m.begin() + w0 + 4),
                  ov ? Bytes({0x46, 0x33, 0x22, 0x11}) : Bytes({0x11, 0x22, 0x33, 0x46}));
        TDllMsg ans{};
        ASSERT_TRUE(DecodeDllMsg(m.data(), m.size(), tc.newForm, ov, ans));
        EXPECT_EQ(ans.ErrorCode, 0);
        EXPECT_EQ(ans.channel, 2u);
        EXPECT_EQ(ans.DataSize, 3u);
        EXPECT_EQ(ans.Data[1], 9u);
        EXPECT_EQ(ans.Data[2], 0xFFFFFFF2u);

        // A channel without a handler answers the code the test chose, a slot
        // that is not plugged -3; neither sends words.
        const struct {
            uint32_t ch;
            int16_t code;
        } others[] = {{0, -21}, {15, b.plugged[15] ? int16_t(-21) : int16_t(-3)}, {63, -3}};
        for (const auto &o : others) {
            req.channel = o.ch;
            l.Send(buf, EncodeDllMsg(req, tc.newForm, ov, buf, sizeof buf));
            m = l.ReadMsg(ov);
            ASSERT_TRUE(DecodeDllMsg(m.data(), m.size(), tc.newForm, ov, ans));
            EXPECT_EQ(ans.ErrorCode, o.code) << "channel " << o.ch;
            EXPECT_EQ(ans.DataSize, 0u);
            // An error answer carries no words, so it is exactly the 12 bytes of three words
            // shorter.
            EXPECT_EQ(m.size(), tc.size3words - 12);
        }
    }
}

TEST(SimChannels, GroupCommandInBothFormsAndTheUnitCode) {
    struct {
        const char *preset;
        int addr;
        uint8_t device;
        uint16_t code;
    } cases[] = {{"orca3", 44, 5, CMDE_DLL_MSG_GROUP},
                 {"bigendian-old", 45, 5, CMDE_DLL_MSG_GROUP},
                 {"orca4", 46, 26, CMDE_DLL_MSG_GROUP_UNIT}};
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.preset);
        TSimBoard b = Board(tc.preset, tc.addr);
        b.deviceCode = tc.device;
        // Only slots 0 and 1 are plugged, and each has a TPlusChannel. Selected index 2 therefore
        // gets channelError -30 on device 26, where it lies in module 1, and -3 elsewhere, where
        // its slot is unplugged.
        b.plugged.fill(false);
        b.plugged[0] = b.plugged[1] = true;  // on device 26: modules 1 and 2
        b.channelError = -30;
        b.autoChannels = false;
        TSim sim(b);
        sim.server.SetChannel(0, 0, std::make_unique<TPlusChannel>());
        sim.server.SetChannel(0, 1, std::make_unique<TPlusChannel>());
        TRawLink l(b.address, 1);
        const bool ov = b.LittleEndian();
        const bool newForm = b.NewForms();
        Identify(l, ov);

        TDllMsgGroup g{};
        g.MsgParam[0].Selected = 1;
        g.MsgParam[1].Selected = 1;
        g.MsgParam[2].Selected = 1;  // on device 26 channel 3 is in module 1: plugged
        g.MsgParam[5].Selected = 0;
        g.DataLength = 2;
        g.Data[0] = 100;
        g.Data[1] = 200;
        uint8_t buf[DLLMSG_GROUP_MAX_SIZE];
        const size_t n = EncodeDllMsgGroup(tc.code, g, newForm, ov, buf, sizeof buf);
        // The request carries 2 data words. The answer carries 2 words for each of the two
        // answered channels, 4 in all, which makes it 8 bytes longer (see the check on the answer
        // size).
        ASSERT_EQ(n, (newForm ? 144u : 110u) + 8u);
        l.Send(buf, n);
        const Bytes m = l.ReadMsg(ov);
        // The command code fits in one byte, so on a big-endian board the high byte at offset 8 is
        // 0.
        ASSERT_EQ(m[8], ov ? tc.code : 0);
        TDllMsgGroup a{};
        ASSERT_TRUE(DecodeDllMsgGroup(m.data(), m.size(), newForm, ov, a));
        // The answered channels' words are laid out one after another: 100 and 200 from index 0
        // (plus 0), then 101 and 201 from index 1 (plus 1). Unselected index 5 reports error 0.
        EXPECT_EQ(a.DataLength, 4);
        EXPECT_EQ(a.Data[0], 100u);  // channel 1: words + 0
        EXPECT_EQ(a.Data[3], 201u);  // channel 2: words + 1
        EXPECT_EQ(a.MsgParam[0].DataLength, 2);
        EXPECT_EQ(a.MsgParam[1].DataLength, 2);
        EXPECT_EQ(a.MsgParam[0].ErrorCode, 0);
        EXPECT_EQ(a.MsgParam[2].ErrorCode, tc.device == 26 ? -30 : -3);
        EXPECT_EQ(a.MsgParam[2].DataLength, 0);
        EXPECT_EQ(a.MsgParam[5].ErrorCode, 0);
        EXPECT_EQ(a.MsgParam[2].Selected, 1);
        EXPECT_EQ(m.size(), (newForm ? 144u : 110u) + 16u);
    }
}

// ---------------------------------------------------------------------------
// Raw board messages and register reads
// ---------------------------------------------------------------------------

TEST(SimRaw, RawMessagesAreEchoedWithAHeader) {
    TSim le(Board("orca3", 47));
    TSim be(Board("bigendian-old", 48));
    for (const bool ov : {true, false}) {
        TRawLink l(Addr(ov ? 47 : 48), 1);
        Identify(l, ov);
        for (const uint16_t code : {CMDE_DLL_RCVT_MSG, CMDE_DEBUG_MSG2}) {
            const uint8_t payload[] = {1, 2, 3};
            uint8_t buf[DLLRCVT_MAX_SIZE];
            l.Send(buf, EncodeRcvtMsg(code, payload, 3, ov, buf, sizeof buf));
            const Bytes m = l.ReadMsg(ov);
            const uint8_t c = uint8_t(code);
            // The tail is the code, the size 19 (8 identifier bytes, four 2-byte words and 3
            // payload bytes), the code again, the payload length 3, and then the payload.
            const Bytes tail = ov ? Bytes({c, 0, 19, 0, c, 0, 3, 0, 1, 2, 3})
                                  : Bytes({0, c, 0, 19, 0, c, 0, 3, 1, 2, 3});
            EXPECT_EQ(m, Cat(Id(), tail)) << ov << " " << code;
        }
        // A full payload: the echo keeps the first 996 bytes.
        uint8_t payload[DLLRCVT_BUFSIZE];
        // Each byte follows its position, so a shifted copy of the payload would not match.
        for (int i = 0; i < DLLRCVT_BUFSIZE; ++i) payload[i] = uint8_t(i * 7);
        uint8_t buf[DLLRCVT_MAX_SIZE];
        // 1000 payload bytes plus 12 header bytes give 1012.
        ASSERT_EQ(EncodeRcvtMsg(CMDE_DLL_RCVT_MSG, payload, 1000, ov, buf, sizeof buf), 1012u);
        l.Send(buf, 1012);
        const Bytes m = l.ReadMsg(ov);
        ASSERT_EQ(m.size(), 1012u);
        TDllRcvtMsg r{};
        ASSERT_TRUE(DecodeRcvtMsg(m.data(), m.size(), ov, r));
        // The echo's data starts with 4 bytes of its own, with the length 1000 at offset 2, which
        // leaves room for only the first 996 payload bytes in the 1000-byte area.
        EXPECT_EQ(GetU16(r.Data + 2, ov), 1000);
        EXPECT_EQ(Bytes(r.Data + 4, r.Data + 1000), Bytes(payload, payload + 996));
    }
}

TEST(SimRaw, RegisterReadFromTheTable) {
    for (const char *preset : {"orca3", "bigendian-old"}) {
        const int n = std::string(preset) == "orca3" ? 49 : 50;
        TSimBoard b = Board(preset, n);
        // Registers are keyed by (channel, address). Any pair not in the table reads 0, as the
        // other two cases check.
        b.registers[{3, 0x20}] = 0xBEEF;
        TSim sim(b);
        TRawLink l(b.address, 1);
        const bool ov = b.LittleEndian();
        Identify(l, ov);
        const struct {
            uint16_t ch, addr, val;
        } cases[] = {{3, 0x20, 0xBEEF}, {4, 0x20, 0}, {3, 0x21, 0}};
        for (const auto &tc : cases) {
            uint8_t payload[4], buf[32];
            MakeReadVmePayload(tc.ch, tc.addr, payload);
            l.Send(buf, EncodeRcvtMsg(CMDE_READ_VME, payload, 4, ov, buf, sizeof buf));
            const Bytes m = l.ReadMsg(ov);
            uint8_t expected[VME_READ_MSG_SIZE];
            ASSERT_EQ(EncodeVMERead({tc.ch, tc.addr, tc.val}, ov, expected, sizeof expected), 18u);
            EXPECT_EQ(m, Bytes(expected, expected + 18)) << preset << " " << tc.ch;
            // The value's bytes in the board's order.
            EXPECT_EQ(m[16], ov ? uint8_t(tc.val) : uint8_t(tc.val >> 8));
        }
    }
}

// ---------------------------------------------------------------------------
// What the board sends on its own
// ---------------------------------------------------------------------------

TEST(SimBoardMessages, TestConnAndBoardMsgOnLinks2And3AwaitTheReply) {
    for (const bool ov : {true, false}) {
        SCOPED_TRACE(ov);
        const int n = ov ? 51 : 52;
        TSim sim(Board(ov ? "orca3" : "bigendian-old", n));
        TRawLink l2(Addr(n), 2), l3(Addr(n), 3);
        // The test waits until the server has accepted both links, so the messages sent next have
        // a connection to go to.
        ASSERT_TRUE(sim.server.WaitStats(
            0, [](const TSimStats &s) { return s.open[1] == 1 && s.open[2] == 1; }, 5000));

        sim.server.SendTestConn(0, 2, 7);
        Bytes m = l2.ReadMsg(ov);
        // 16 bytes: the library does not look at messages of 14 bytes or less.
        EXPECT_EQ(m, Cat(Id(), ov ? Bytes({0x1C, 0, 16, 0, 7, 0, 0, 0})
                                  : Bytes({0, 0x1C, 0, 16, 0, 7, 0, 0})));
        // The reply must carry the same channel, 7, to count in repliesOk.
        l2.SendPlain(CMDE_TEST_CONN, ov, 7);  // the library's immediate reply
        ASSERT_TRUE(sim.server.WaitStats(
            0, [](const TSimStats &s) { return s.repliesOk == 1; }, 5000));

        sim.server.SendBoardMsg(0, 3, 2, CMDE_DLL_MSG);
        m = l3.ReadMsg(ov);
        uint16_t ch = 0, errCmde = 0;
        ASSERT_TRUE(DecodeBoardMsg(m.data(), m.size(), ov, ch, errCmde, nullptr, 0));
        EXPECT_EQ(ch, 2);
        EXPECT_EQ(errCmde, CMDE_DLL_MSG);
        l3.SendPlain(CMDE_MSG, ov, 2);
        ASSERT_TRUE(sim.server.WaitStats(
            0, [](const TSimStats &s) { return s.repliesOk == 2; }, 5000));

        // A reply with another channel is wrong; no reply at all is missing.
        sim.server.SendTestConn(0, 2, 4);
        // The test message is read and discarded before replying with channel 5 instead of 4,
        // which counts as repliesWrong.
        l2.ReadMsg(ov);
        l2.SendPlain(CMDE_TEST_CONN, ov, 5);
        ASSERT_TRUE(sim.server.WaitStats(
            0, [](const TSimStats &s) { return s.repliesWrong == 1; }, 5000));
        sim.server.SendTestConn(0, 3, 1);
        EXPECT_EQ(l3.ReadMsg(ov).size(), 16u);
        // No reply is sent on link 3. repliesMissing can only rise after kSimReplyTimeoutMs, so
        // the wait allows that long plus 5000 ms.
        ASSERT_TRUE(sim.server.WaitStats(
            0, [](const TSimStats &s) { return s.repliesMissing == 1; },
            kSimReplyTimeoutMs + 5000));
        EXPECT_EQ(sim.server.Stats(0).repliesOk, 2u);
    }
}

// ---------------------------------------------------------------------------
// Faults
// ---------------------------------------------------------------------------

TEST(SimFaults, AcknowledgementFaults) {
    TSim sim(Board("orca3", 53));
    TRawLink l(Addr(53), 1);
    Identify(l, true);
    TDllMsg req{};
    req.DataSize = 1;
    uint8_t dll[64];
    // This is a one-word channel command to channel 0, in the new form and little-endian, and it
    // is reused by the later cases.
    const size_t dllLen = EncodeDllMsg(req, true, true, dll, sizeof dll);

    // Withheld: the channel command gets no answer, later commands do.
    TSimFaults f;
    f.ackCmde = CMDE_DLL_MSG;
    f.withholdAck = true;
    sim.server.SetFaults(0, f);
    l.Send(dll, dllLen);
    l.SendPlain(CMDE_DATA_READY, true);
    Bytes m = l.ReadMsg(true);
    EXPECT_EQ(m[8], CMDE_DATA_READY);
    // The withheld answer is counted, yet the next command is still answered.
    EXPECT_EQ(sim.server.Stats(0).withheld, 1u);

    // A board message about the command instead of its answer.
    f.withholdAck = false;
    f.boardMsgInsteadOfAck = true;
    sim.server.SetFaults(0, f);
    l.Send(dll, dllLen);
    m = l.ReadMsg(true);
    uint16_t ch = 0, errCmde = 0;
    ASSERT_TRUE(DecodeBoardMsg(m.data(), m.size(), true, ch, errCmde, nullptr, 0));
    EXPECT_EQ(m[8], CMDE_MSG);
    EXPECT_EQ(errCmde, CMDE_DLL_MSG);

    // A non-zero response word, for every command: the HT display stays off.
    f = {};
    f.responseWord = RESP_ERROR2;
    sim.server.SetFaults(0, f);
    l.SendPlain(CMDE_HT_DISPLAY_OFF, true);
    m = l.ReadMsg(true);
    ASSERT_EQ(m.size(), 16u);
    EXPECT_FALSE(RespOK(m.data(), m.size()));
    // RESP_ERROR2's low byte comes first at offset 14 on this little-endian board, and it reads 3.
    EXPECT_EQ(m[14], 3);
    // Identify switched the display on, and the refused OFF command leaves the flag set.
    EXPECT_TRUE(sim.server.Stats(0).htDisplayOn);

    // A delayed answer comes, and not before its time.
    f = {};
    f.ackDelayMs = 300;
    sim.server.SetFaults(0, f);
    const auto t0 = std::chrono::steady_clock::now();
    l.SendPlain(CMDE_DATA_READY, true);
    m = l.ReadMsg(true);
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(m.size(), 16u);
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    // Faults returns exactly what SetFaults stored.
    EXPECT_EQ(sim.server.Faults(0), f);

    // Answers behind a delayed one wait for it: the order holds.
    f.ackCmde = CMDE_DLL_MSG;
    f.ackDelayMs = 100;
    sim.server.SetFaults(0, f);
    l.Send(dll, dllLen);
    l.SendPlain(CMDE_DATA_READY, true);
    EXPECT_EQ(l.ReadMsg(true)[8], CMDE_DLL_MSG);
    EXPECT_EQ(l.ReadMsg(true)[8], CMDE_DATA_READY);
}

TEST(SimFaults, CloseLinkAfterMessages) {
    TSimBoard b = Board("orca3", 54);
    b.faults.closeLink = 1;
    b.faults.closeAfterMessages = 3;
    TSim sim(b);
    TRawLink l(b.address, 1);
    // With closeAfterMessages 3, Identify uses up two of the link's messages and DATA_READY is the
    // third.
    Identify(l, true);  // two messages answered
    l.SendPlain(CMDE_DATA_READY, true);
    EXPECT_EQ(l.ReadMsg(true).size(), 16u);  // the third is answered, then the link closes
    EXPECT_TRUE(l.Closed());
    EXPECT_EQ(sim.server.Stats(0).closedByFault, 1u);
    // Other links and new connections are not affected until their own count.
    TRawLink again(b.address, 1);
    Identify(again, true);
}

TEST(SimFaults, RefusedPortAtStartAndWhileRunning) {
    TSimBoard b = Board("orca3", 55);
    b.faults.refuseLink = 2;
    TSim sim(b);
    {
        TRawLink l1(b.address, 1), l2(b.address, 2), l3(b.address, 3);
        EXPECT_TRUE(l1.Ok());
        EXPECT_FALSE(l2.Ok());
        EXPECT_EQ(l2.Error(), ECONNREFUSED);
        EXPECT_TRUE(l3.Ok());
    }
    TSimFaults f;
    f.refuseLink = 3;
    // Changing refuseLink while running reopens link 2 and refuses link 3.
    sim.server.SetFaults(0, f);
    TRawLink l2(b.address, 2), l3(b.address, 3);
    EXPECT_TRUE(l2.Ok());
    EXPECT_FALSE(l3.Ok());
    EXPECT_EQ(l3.Error(), ECONNREFUSED);
}

TEST(SimFaults, SplitWritesGarbageAndWrongControllerTypeSize) {
    TSim sim(Board("bigendian-old", 56));
    TRawLink l(Addr(56), 1);
    Identify(l, false);

    // Split writes: the record arrives whole, in many sends.
    TSimFaults f;
    f.splitWrites = true;
    sim.server.SetFaults(0, f);
    uint32_t before = sim.server.Stats(0).sends;
    l.SendPlain(CMDE_CONTROLER_TYPE, false);
    Bytes m = l.ReadMsg(false);
    ASSERT_EQ(m.size(), 260u);
    TCtrlType ct{};
    ASSERT_TRUE(DecodeCtrlType(m.data(), m.size(), ct));
    // 850 is the bigendian-old preset's version, as the configuration test below also shows.
    EXPECT_EQ(ct.rcvt_version, 850);
    // Split writes must take at least 260 / 16 = 16 sends for the one record.
    EXPECT_GE(sim.server.Stats(0).sends - before, 260u / 16u);

    // Garbage before every message: skipped by an identifier search.
    f = {};
    f.garbageBytes = 5;
    sim.server.SetFaults(0, f);
    l.SendPlain(CMDE_DATA_READY, false);
    // Read is used instead of ReadMsg so the 5 garbage bytes are kept along with the 16-byte
    // acknowledgement.
    m = l.Read(5 + 16);
    ASSERT_EQ(m.size(), 21u);
    EXPECT_EQ(Bytes(m.begin() + 5, m.begin() + 13), Id());
    // No 'O' appears among the five garbage bytes.
    EXPECT_EQ(std::find(m.begin(), m.begin() + 5, 'O'), m.begin() + 5);

    // A controller type of the wrong size, longer and shorter.
    for (const uint16_t size : {uint16_t(262), uint16_t(200)}) {
        f = {};
        f.ctrlTypeSize = size;
        sim.server.SetFaults(0, f);
        l.SendPlain(CMDE_CONTROLER_TYPE, false);
        m = l.ReadMsg(false);
        ASSERT_EQ(m.size(), size);
        // The size field at offset 10 matches the wrong length, and exactly that many bytes
        // follow.
        EXPECT_EQ(GetU16(m.data() + 10, false), size);
    }
}

TEST(SimFaults, SplitMessagesFromTheLibraryAreAssembled) {
    TSim sim(Board("orca3", 57));
    TRawLink l(Addr(57), 1);
    Identify(l, true);
    // Garbage, then two commands in pieces of one byte, then one short read.
    uint8_t two[2 * PLAIN_CMDE_SIZE];
    int n = 0;
    // Both commands are encoded little-endian, one after the other, into two.
    InitSendCmde_(CMDE_DATA_READY, 0, two, n, true);
    InitSendCmde_(CMDE_GET_CHANNELS_LOAD, 0, two + n, n, true);
    // All 4 bytes of garbage are skipped, including 'O', 'R', 'C', as skippedBytes checks. The
    // commands then arrive one byte per send, so the emulator has to assemble them across reads.
    l.Send(Bytes({'x', 'O', 'R', 'C'}));
    for (uint8_t byte : two) l.Send(&byte, 1);
    EXPECT_EQ(l.ReadMsg(true)[8], CMDE_DATA_READY);
    EXPECT_EQ(l.ReadMsg(true).size(), size_t(CHANNELS_LOAD_MSG_SIZE));
    EXPECT_EQ(sim.server.Stats(0).skippedBytes, 4u);
}

// ---------------------------------------------------------------------------
// Configuration
// ---------------------------------------------------------------------------

TEST(SimConfig, JsonAndCommandLine) {
    // The top-level preset and board settings apply to the command-line address, while each entry
    // under instruments adds a board with its own preset. Boards from addresses come first, so
    // boards[0] is 127.0.0.58. "plugged": [1, 3] sets indices 0 and 2, "slot": 2 is slots[1], and
    // slots[0] keeps the preset's progCode 5.
    const char *good = R"({
        "preset": "orca4",
        "board": {"rcvtVersion": 955, "plugged": [1, 3], "faults": {"ackDelayMs": 10}},
        "instruments": [{"address": "127.0.0.59", "preset": "bigendian-old", "cpu": 68000,
                         "rcvtDate": "2012-03-04",
                         "slots": [{"slot": 2, "progCode": 15, "fpgaLoaded": false}],
                         "registers": [{"channel": 1, "address": "0x10", "value": 513}]}]
    })";
    TSimConfig cfg;
    ASSERT_EQ(SimBuildConfig(good, "", {"127.0.0.58"}, cfg), "");
    ASSERT_EQ(cfg.boards.size(), 2u);
    const TSimBoard &a = cfg.boards[0], &b = cfg.boards[1];
    EXPECT_EQ(a.address, "127.0.0.58");
    EXPECT_EQ(a.deviceCode, 12);
    EXPECT_EQ(a.rcvtVersion, 955);
    EXPECT_TRUE(a.plugged[0] && !a.plugged[1] && a.plugged[2]);
    EXPECT_EQ(a.faults.ackDelayMs, 10u);
    EXPECT_EQ(b.rcvtVersion, 850);
    EXPECT_EQ(b.cpu, 68000u);
    EXPECT_FALSE(b.LittleEndian());
    EXPECT_EQ(b.rcvtDate, (TSimDate{2012, 3, 4}));
    EXPECT_EQ(b.slots[1].progCode, 15);
    EXPECT_FALSE(b.slots[1].fpgaLoaded);
    EXPECT_EQ(b.slots[0].progCode, 5);
    EXPECT_EQ((b.registers.at({1, 0x10})), 513);

    // --preset wins over the file's.
    ASSERT_EQ(SimBuildConfig("", "bigendian-old", {"127.0.0.58"}, cfg), "");
    EXPECT_EQ(cfg.boards[0].rcvtVersion, 850);

    const struct {
        const char *json;
        const char *preset;
        std::vector<std::string> addresses;
    } bad[] = {
        {"", "", {}},                                             // no instrument
        {"", "", {"10.0.0.1"}},                                   // not loopback
        {"", "", {"127.0.0.58", "127.0.0.58"}},                   // twice
        {"", "orca9", {"127.0.0.58"}},                            // unknown preset
        {"{", "", {"127.0.0.58"}},                                // not JSON
        {R"({"board": {"rcvtVesion": 1}})", "", {"127.0.0.58"}},  // misspelt key
        {R"({"board": {"rcvtVersion": 70000}})", "", {"127.0.0.58"}},
        {R"({"board": {"rcvtDate": "2012/3/4"}})", "", {"127.0.0.58"}},
        {R"({"board": {"plugged": [17]}})", "", {"127.0.0.58"}},
        {R"({"board": {"faults": {"closeLink": 4}}})", "", {"127.0.0.58"}},
        {R"({"board": {"cpu": 4028825600}})", "", {"127.0.0.58"}},  // reads 9200 the other way
    };
    // Each bad input must give a non-empty error text.
    for (const auto &tc : bad)
        EXPECT_NE(SimBuildConfig(tc.json, tc.preset, tc.addresses, cfg), "") << tc.json;
}

// ---------------------------------------------------------------------------
// The program
// ---------------------------------------------------------------------------

#ifdef FERROX_SIM_PROGRAM
TEST(SimProgram, ReadyServesAndEndsCleanlyOnSigterm) {
    char path[] = "/tmp/ferrox-sim-test-XXXXXX";
    // The configuration goes into a temporary file, which is removed at the end.
    const int cfd = mkstemp(path);
    ASSERT_GE(cfd, 0);
    const std::string json = R"({"board": {"rcvtVersion": 977}})";
    ASSERT_EQ(write(cfd, json.data(), json.size()), ssize_t(json.size()));
    close(cfd);

    // Both SIGTERM and SIGINT must end the program with exit status 0.
    for (const int sig : {SIGTERM, SIGINT}) {
        ferrox::testing::ChildProcess sim;
        ASSERT_TRUE(sim.Start(FERROX_SIM_PROGRAM,
                              {"--address", "127.0.0.60", "--address", "127.0.0.59", "--config",
                               path, "--preset", "bigendian-old", "--verbose"},
                              true));
        // Verbose lines go to standard error; "ready" is the first on standard output.
        std::string line;
        // An empty result also ends the loop, and the assertion that follows then fails.
        do line = sim.ReadLine(10000);
        while (!line.empty() && line != "ready");
        ASSERT_EQ(line, "ready");
        // Both addresses must answer with the file's version 977 rather than the preset's 850, and
        // link 3 must accept a connection.
        for (const int n : {59, 60}) {
            TRawLink l(Addr(n), 1);
            ASSERT_TRUE(l.Ok());
            l.SendPlain(CMDE_CONTROLER_TYPE, false);
            TCtrlType ct{};
            ASSERT_TRUE(DecodeCtrlType(l.ReadMsg(false).data(), 260, ct));
            EXPECT_EQ(ct.rcvt_version, 977);
            TRawLink l3(Addr(n), 3);
            EXPECT_TRUE(l3.Ok());
        }
        sim.Signal(sig);
        EXPECT_EQ(sim.Wait(), 0) << sig;
    }
    unlink(path);
}

TEST(SimProgram, BadArgumentsAreRefused) {
    const std::vector<std::string> cases[] = {
        {"--address", "192.168.0.5"},
        {"--address", "127.0.0.60", "--preset", "nonesuch"},
        {"--address", "127.0.0.60", "--config", "/nonexistent/sim.json"},
        {"--bogus"},
    };
    for (const auto &args : cases) {
        ferrox::testing::ChildProcess sim;
        ASSERT_TRUE(sim.Start(FERROX_SIM_PROGRAM, args, true));
        // Each refused argument set must make the program exit with status 2.
        EXPECT_EQ(sim.Wait(), 2) << args[0] << " " << args.back();
    }
}
#endif

}  // namespace
}  // namespace ferrox::sim
