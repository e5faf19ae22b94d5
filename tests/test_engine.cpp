// The protocol engine over a socket pair: message assembly, the board's own
// messages, acknowledgement matching and the send operations.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Global.h"
#include "URcvtComm.h"
#include "USocketLink.h"

namespace ferrox {
namespace {

using Bytes = std::vector<uint8_t>;

// The board's end of the socket pair: reads whole messages, writes bytes.
struct Board {
    int fd = -1;
    Bytes pending;

    void Write(const Bytes &b) const {
        // MSG_NOSIGNAL makes a write to a socket the engine has already closed fail with an error
        // instead of raising SIGPIPE, and the assertion then fails the test on any short write.
        ASSERT_EQ(::send(fd, b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size()));
    }
    // One complete message, or empty after waitMs without one.
    Bytes ReadMsg(int waitMs, bool ov = false) {
        // The deadline is fixed once, so the whole call, over however many polls and partial
        // reads, lasts at most about waitMs.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        for (;;) {
            // A message is cut out only once its header is buffered and the header's size field
            // says the whole body is there; otherwise more bytes are read and the check runs
            // again.
            if (pending.size() >= size_t(ORCA_HEADER_SIZE)) {
                // Nothing here skips stray bytes, so anything the engine writes that does not
                // start with the identifier shows up as a failure.
                EXPECT_TRUE(IsCmdeID(pending.data()));
                TMsgHeader h{};
                // ov must match the order the engine writes in; the little-endian tests pass true
                // here.
                ReadHeader(pending.data(), pending.size(), ov, h);
                // A size below the header size is never taken, so a zero size cannot produce an
                // empty message and loop forever on the same bytes.
                if (pending.size() >= h.size && h.size >= ORCA_HEADER_SIZE) {
                    Bytes m(pending.begin(), pending.begin() + h.size);
                    pending.erase(pending.begin(), pending.begin() + h.size);
                    return m;
                }
            }
            // The time left is recomputed on each pass, so partial reads do not reset the wait.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            // An empty result means time-out, and callers loop on ReadMsg until they get one.
            if (left <= 0) return {};
            pollfd p{fd, POLLIN, 0};
            // A poll time-out or error goes back to the top, where the deadline check ends the
            // call.
            if (::poll(&p, 1, int(left)) <= 0) continue;
            uint8_t buf[8192];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            // Zero bytes means the engine closed its end; this also ends the caller's loop.
            if (n <= 0) return {};
            pending.insert(pending.end(), buf, buf + n);
        }
    }
};

// Builds a bare acknowledgement with no payload. The tests also use it as a TEST_CONN coming from
// the board, which the engine answers on the same channel.
Bytes Ack(uint16_t cmde, uint16_t channel, uint16_t resp, bool ov = false) {
    Bytes b(ACK_MIN_SIZE);
    EncodeAck(cmde, channel, resp, nullptr, 0, ov, b.data(), b.size());
    return b;
}

// The buffer is trimmed to the length EncodeBoardMsg returns, so only the encoded message is
// written.
Bytes BoardMsg(uint16_t channel, uint16_t errCmde, bool ov = false) {
    Bytes b(64);
    b.resize(EncodeBoardMsg(channel, errCmde, "fault", ov, b.data(), b.size()));
    return b;
}

// Gluing messages together lets one write or one ReceiveBytes call carry several of them, as a
// stream socket may deliver them.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes r;
    for (const auto &p : parts) r.insert(r.end(), p.begin(), p.end());
    return r;
}

// The first pluggedSlots entries are set, and the tests treat entry i as channel i+1: with 4
// slots, channel 5 counts as not plugged. ov chooses the little-endian CPU value, which the engine
// reads as the board's byte order.
TCtrlType Ctrl(uint16_t version, uint8_t device, int pluggedSlots, bool ov = false) {
    TCtrlType ct{};
    ct.rcvt_version = version;
    ct.ORCAdevice = device;
    ct.CPU = ov ? CPU_LITTLE_ENDIAN : 0x68000;
    for (int i = 0; i < pluggedSlots; ++i) ct.plugged[i] = 1;
    return ct;
}

Bytes CtrlMsg(const TCtrlType &ct) {
    Bytes b(CTRL_TYPE_MSG_SIZE);
    EncodeCtrlType(ct, b.data(), b.size());
    return b;
}

class EngineTest : public ::testing::Test {
protected:
    // Sets up a fresh engine on one end of a socket pair and keeps the other end as the board.
    // With thread false, bytes reach the engine only through ReceiveBytes, so each test decides
    // exactly how the stream is cut.
    void Open(uint8_t link, int32_t timeOutMs, bool thread) {
        int sv[2];
        // A stream socket keeps no message boundaries, so the engine must assemble messages
        // itself, as on a real link.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        engine = std::make_unique<TRcvtComm>(link, timeOutMs);
        ASSERT_EQ(engine->Open(std::make_unique<TSocketLink>(platform::AdoptConnectedSocket(sv[0])),
                               thread),
                  0);
        board.fd = sv[1];
    }
    // The engine is destroyed first, so it has closed its end before the board's end goes.
    // DebugMode is a global that one test sets, so it is cleared for the tests that follow.
    // Looping tests call this by hand and then reset board to fd -1, so the final call from the
    // framework does nothing twice.
    void TearDown() override {
        engine.reset();
        if (board.fd >= 0) ::close(board.fd);
        LocalInfos.DebugMode = false;
    }
    // Channels of the TEST_CONN replies waiting on the board side.
    std::vector<int> Replies(uint16_t cmde = CMDE_TEST_CONN) {
        std::vector<int> chans;
        for (Bytes m = board.ReadMsg(50); !m.empty(); m = board.ReadMsg(50)) {
            TMsgHeader h{};
            ReadHeader(m.data(), m.size(), false, h);
            EXPECT_EQ(h.cmde, cmde);
            EXPECT_EQ(h.size, PLAIN_CMDE_SIZE);
            chans.push_back(h.channel);
        }
        return chans;
    }

    std::unique_ptr<TRcvtComm> engine;
    Board board;
};

// --- Assembly ---------------------------------------------------------------

TEST_F(EngineTest, AssemblesMessagesFromAnyCutOfTheStream) {
    // Given the counts below, each acknowledgement is 16 bytes: after 14 bytes 2 are missing, and
    // after 10 the header still lacks 4.
    const Bytes m1 = Ack(CMDE_TEST_CONN, 1, 0);
    const Bytes m2 = Ack(CMDE_TEST_CONN, 2, 0);
    // A header whose size field is zero. The case expects only the identifier to be consumed, so
    // m2 right after it is still found.
    const Bytes zeroSize = {'O', 'R', 'C', ' ', 'C', 'm', 'd', 'e', 0x00, 0x1C, 0x00, 0x00};
    Bytes overLong = {'O', 'R', 'C', ' ', 'C', 'm', 'd', 'e', 0x00, 0x1C, 0x9C, 0x40};  // 40000
    // Filler after the over-long header. The case expects the declared 40000-byte message to be
    // dropped and m1, which follows, to be answered.
    overLong.resize(200, 0x55);
    const Bytes garbage40k(40000, 'x');
    // Half-open range [from, to) of a message.
    auto slice = [](const Bytes &b, size_t from, size_t to) {
        return Bytes(b.begin() + from, b.begin() + to);
    };
    struct Case {
        const char *name;
        std::vector<Bytes> reads;
        // The count the engine reports after each read: what it still needs for the current
        // message, and 0 while no identifier has been recognised.
        std::vector<int> missingAfterEach;
        std::vector<int> replies;
    } cases[] = {
        {"two messages in one read", {Cat({m1, m2})}, {0}, {1, 2}},
        {"split after the header", {slice(m1, 0, 14), slice(m1, 14, 16)}, {2, 0}, {1}},
        {"split inside the header", {slice(m1, 0, 10), slice(m1, 10, 16)}, {4, 0}, {1}},
        {"split inside the identifier", {slice(m1, 0, 3), slice(m1, 3, 16)}, {0, 0}, {1}},
        {"second message split", {Cat({m1, slice(m2, 0, 5)}), slice(m2, 5, 16)}, {0, 0}, {1, 2}},
        {"leading garbage", {Cat({Bytes{'g', 'O', 'R', 'C', 0, 1}, m1})}, {0}, {1}},
        {"size 0 consumes the identifier", {Cat({zeroSize, m2})}, {0}, {2}},
        {"over-long message dropped", {Cat({overLong, m1})}, {0}, {1}},
        {"more garbage than the buffer", {garbage40k, m2}, {0, 0}, {2}},
        {"garbage between messages", {Cat({m1, Bytes(9, 'z'), m2})}, {0}, {1, 2}},
    };
    // Each case gets a new engine and a reset board, so buffered bytes from one case cannot reach
    // the next.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Open(1, 1000, false);
        for (size_t i = 0; i < c.reads.size(); ++i) {
            // -1 is not an expected value, so a call that never writes the out-parameter fails the
            // check.
            int missing = -1;
            engine->ReceiveBytes(c.reads[i].data(), c.reads[i].size(), &missing);
            EXPECT_EQ(missing, c.missingAfterEach[i]) << "after read " << i;
        }
        // Each assembled TEST_CONN is answered on its own channel, so the channel list shows which
        // messages survived, in order.
        EXPECT_EQ(Replies(), c.replies);
        TearDown();
        board = Board{};
    }
}

TEST_F(EngineTest, OneByteAtATime) {
    Open(1, 1000, false);
    // The leading 'O','R' looks like the start of an identifier but is not one; the engine must
    // not lose the real message that follows.
    const Bytes stream = Cat({Bytes{'O', 'R'}, Ack(CMDE_TEST_CONN, 7, 0), CtrlMsg(Ctrl(910, 12, 3)),
                              Ack(CMDE_TEST_CONN, 8, 0)});
    for (uint8_t b : stream) engine->ReceiveBytes(&b, 1);
    EXPECT_EQ(Replies(), (std::vector<int>{7, 8}));
    // The controller type fed one byte at a time in the middle of the stream is still stored.
    EXPECT_EQ(engine->GetCtrlType().rcvt_version, 910);
}

// TEST_CONN is answered on links 1 to 3, even on channel 0. A board message about CMDE_DLL_MSG
// gets a CMDE_MSG answer on link 2 but none on link 1, and link 3 answers one with code 0 on
// channel 9.
TEST_F(EngineTest, BoardMessagesAnsweredPerLink) {
    struct Case {
        uint8_t link;
        Bytes msg;
        uint16_t replyCode;
        std::vector<int> replies;
    } cases[] = {
        {1, Ack(CMDE_TEST_CONN, 5, 0), CMDE_TEST_CONN, {5}},
        {2, Ack(CMDE_TEST_CONN, 6, 0), CMDE_TEST_CONN, {6}},
        {3, Ack(CMDE_TEST_CONN, 0, 0), CMDE_TEST_CONN, {0}},
        {1, BoardMsg(4, CMDE_DLL_MSG), CMDE_MSG, {}},
        {2, BoardMsg(4, CMDE_DLL_MSG), CMDE_MSG, {4}},
        {3, BoardMsg(9, 0), CMDE_MSG, {9}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.link));
        Open(c.link, 1000, true);  // with the reader thread
        board.Write(c.msg);
        std::vector<int> got;
        // The first wait is 300 ms when no reply is expected, to give an unwanted one time to
        // appear, and 2000 ms otherwise; each later wait is 100 ms, to catch extras.
        for (Bytes m = board.ReadMsg(c.replies.empty() ? 300 : 2000); !m.empty();
             m = board.ReadMsg(100)) {
            TMsgHeader h{};
            ReadHeader(m.data(), m.size(), false, h);
            EXPECT_EQ(h.cmde, c.replyCode);
            got.push_back(h.channel);
        }
        EXPECT_EQ(got, c.replies);
        TearDown();
        board = Board{};
    }
}

TEST_F(EngineTest, LittleEndianControllerTypeSwitchesTheLinkOrder) {
    Open(1, 1000, false);
    // The CPU field alone marks the board as little-endian; the message itself is built the same
    // way as a big-endian one.
    const Bytes ct = CtrlMsg(Ctrl(910, 12, 2, true));
    engine->ReceiveBytes(ct.data(), ct.size());
    EXPECT_TRUE(engine->IsOVboard());
    EXPECT_EQ(engine->GetCtrlType().CPU, CPU_LITTLE_ENDIAN);
    // Later messages are read little-endian: a TEST_CONN on channel 3.
    const Bytes tc = Ack(CMDE_TEST_CONN, 3, 0, true);
    engine->ReceiveBytes(tc.data(), tc.size());
    // The reply is compared as raw bytes after the identifier, so the order of its fields is
    // checked, not only their decoded values.
    const Bytes reply = board.ReadMsg(1000, true);
    ASSERT_EQ(reply.size(), 14u);
    EXPECT_EQ(Bytes(reply.begin() + 8, reply.end()), (Bytes{0x1C, 0x00, 0x0E, 0x00, 0x03, 0x00}));
}

TEST_F(EngineTest, StoresIdentificationAndRegisterReads) {
    Open(1, 1000, false);
    const Bytes ct = CtrlMsg(Ctrl(910, 12, 4));
    engine->ReceiveBytes(ct.data(), ct.size());
    Bytes id(CHL_ID_MSG_SIZE);
    uint8_t block[CHL_ID_BLOCK_SIZE];
    // Block bytes start at 1, so a byte the engine failed to store would show up as 0.
    for (int i = 0; i < CHL_ID_BLOCK_SIZE; ++i) block[i] = uint8_t(i + 1);
    EncodeChlID(3, block, sizeof block, false, id.data(), id.size());
    Bytes badChannel(CHL_ID_MSG_SIZE);
    // An identification for channel 17 is sent in the same read, between the valid message and the
    // register read.
    EncodeChlID(17, block, sizeof block, false, badChannel.data(), badChannel.size());
    Bytes vme(VME_READ_MSG_SIZE);
    EncodeVMERead({1, 0x22, 0x3344}, false, vme.data(), vme.size());
    const Bytes all = Cat({id, badChannel, vme});
    engine->ReceiveBytes(all.data(), all.size());
    TChlIDbuf ids[NB_CH];
    engine->GetChlIDArray(ids);
    // The channel 3 identification lands at index 2: the array is indexed by channel minus one.
    EXPECT_EQ(0, std::memcmp(ids[2].bytes, block, CHL_ID_BUF_SIZE));
    // Channel 2's entry stays zero, so the channel 17 message wrote nothing there.
    EXPECT_EQ(ids[1].bytes[0], 0);
    // The register read arriving after the identifications in the same read is stored as well.
    EXPECT_EQ(engine->GetVMEReadRes().val, 0x3344);
}

// --- Acknowledgement ---------------------------------------------------------

struct AckCase {
    const char *name;
    // The channel passed to SendBufferToORCA. The cases show that 0 and 20 accept an
    // acknowledgement on any channel, while 2 accepts only channel 2.
    uint8_t armedChannel;
    // Messages the board writes after it has seen the request, in this order.
    std::vector<Bytes> replies;
    bool ok;
    int32_t err;
};

TEST_F(EngineTest, AcknowledgementMatching) {
    const TCtrlType ctOk = Ctrl(910, 12, 4);
    Bytes ctBadSize = CtrlMsg(ctOk);
    // A valid controller type padded to 264 bytes, with its size field at offset 10 rewritten to
    // match, so the header is consistent but the size is wrong for this message type.
    ctBadSize.resize(264, 0);
    PutU16(ctBadSize.data() + 10, 264, false);
    Bytes chlIdShort(300, 0);
    // A channel identification header declaring 300 bytes, followed by zeros. Like the padded
    // controller type, the table expects it to fail the pending send with -105 even though a good
    // acknowledgement follows.
    WriteHeader(chlIdShort.data(), CMDE_CHL_ID, 300, false);
    const AckCase cases[] = {
        {"same code", 0, {Ack(CMDE_DATA_READY, 0, RESP_OK)}, true, 0},
        {"error response word", 0, {Ack(CMDE_DATA_READY, 0, RESP_ERROR)}, false, -104},
        {"board message about it", 0, {BoardMsg(0, CMDE_DATA_READY)}, false, -104},
        {"board message about another command, then the answer",
         0,
         {BoardMsg(0, CMDE_DLL_MSG), Ack(CMDE_DATA_READY, 0, RESP_OK)},
         true,
         0},
        {"wrong-size controller type meanwhile",
         0,
         {ctBadSize, Ack(CMDE_DATA_READY, 0, RESP_OK)},
         false,
         -105},
        {"wrong-size channel identification meanwhile",
         0,
         {chlIdShort, Ack(CMDE_DATA_READY, 0, RESP_OK)},
         false,
         -105},
        {"armed channel 0 takes any channel", 0, {Ack(CMDE_DATA_READY, 3, RESP_OK)}, true, 0},
        {"armed channel 2 ignores channel 3", 2, {Ack(CMDE_DATA_READY, 3, RESP_OK)}, false, -200},
        {"armed channel 2 takes channel 2", 2, {Ack(CMDE_DATA_READY, 2, RESP_OK)}, true, 0},
        {"armed channel 20 takes any", 20, {Ack(CMDE_DATA_READY, 9, RESP_OK)}, true, 0},
        {"other code does not release", 0, {Ack(CMDE_STOPPING_CONN, 0, RESP_OK)}, false, -200},
        {"no answer", 0, {}, false, -200},
        {"short message still acknowledges",
         0,
         {Bytes{'O', 'R', 'C', ' ', 'C', 'm', 'd', 'e', 0x00, 0x6B, 0x00, 0x0E, 0, 0}},
         true,
         0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The time-out is 400 ms; cases that never get an acknowledgement end with -200 after it.
        Open(1, 400, true);
        // SendBufferToORCA blocks until it is acknowledged or times out, so it runs on another
        // thread while this one plays the board; fut.get() ends each iteration before c changes.
        auto fut = std::async(std::launch::async, [&] {
            // err starts at 1, so an expected 0 proves the engine wrote it.
            int32_t err = 1;
            uint8_t msg[PLAIN_CMDE_SIZE];
            int size = 0;
            engine->InitSendCmde(CMDE_DATA_READY, 0, msg, size);
            const bool ok =
                engine->SendBufferToORCA(msg, size, CMDE_DATA_READY, c.armedChannel, err);
            return std::make_pair(ok, err);
        });
        // Replies are written only after the request has arrived, so the sender is already waiting
        // when they come.
        const Bytes req = board.ReadMsg(2000);
        ASSERT_EQ(req.size(), 14u);
        for (const auto &r : c.replies) board.Write(r);
        const auto [ok, err] = fut.get();
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(err, c.err);
        TearDown();
        board = Board{};
    }
}

TEST_F(EngineTest, SendToDspIsAwaitedLongerThanTheTimeOut) {
    // Time-out 200 ms; the board answers after 800 ms. Only CMDE_SEND_TO_DSP
    // is still waiting then.
    struct Case {
        uint16_t cmde;
        int32_t err;
    } cases[] = {{CMDE_SEND_TO_DSP, 0}, {CMDE_SEND_TO_VM42, ERR_COMM_COMMFAILED}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cmde);
        Open(1, 200, true);
        auto fut = std::async(std::launch::async, [&] {
            int32_t e = 1;
            engine->SendCmde(c.cmde, 0, e);
            return e;
        });
        ASSERT_EQ(board.ReadMsg(2000).size(), 14u);
        // 800 ms is well past the 200 ms time-out, so only a command given a longer wait can still
        // take the answer.
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        board.Write(Ack(c.cmde, 0, RESP_OK));
        EXPECT_EQ(fut.get(), c.err);
        TearDown();
        board = Board{};
    }
}

TEST_F(EngineTest, SendRefusesBadArgumentsAndClosedLinks) {
    Open(1, 400, true);
    int32_t err = 0;
    // The buffer is one byte larger than the limit, so the size check, not the buffer itself, is
    // what refuses the second call.
    uint8_t big[ORCA_BUF_SIZE + 1] = {};
    EXPECT_FALSE(engine->SendBufferToORCA(big, 0, CMDE_DATA_READY, 0, err));
    EXPECT_EQ(err, ERR_GEN_INVALIDPARAMETERS);
    EXPECT_FALSE(engine->SendBufferToORCA(big, ORCA_BUF_SIZE + 1, CMDE_DATA_READY, 0, err));
    EXPECT_EQ(err, ERR_GEN_INVALIDPARAMETERS);
    EXPECT_FALSE(engine->SendBufferToORCA(nullptr, 14, CMDE_DATA_READY, 0, err));
    EXPECT_EQ(err, ERR_GEN_INVALIDPARAMETERS);
    // The board hangs up while the sender waits: not connected, well before
    // the time-out of a longer wait.
    auto fut = std::async(std::launch::async, [&] {
        int32_t e = 0;
        engine->SendCmde(CMDE_SEND_TO_DSP, 0, e);  // awaited 20 s
        return e;
    });
    ASSERT_EQ(board.ReadMsg(2000).size(), 14u);
    ::close(board.fd);
    // Marks the board end closed so TearDown does not close it again.
    board.fd = -1;
    // Five seconds is far below the 20-second wait, so only the hang-up can have ended it.
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(fut.get(), ERR_GEN_NOTCONNECTED);
    // Once the link is down, later sends fail at once with the same error.
    EXPECT_FALSE(engine->SendCmde(CMDE_DATA_READY, 0, err));
    EXPECT_EQ(err, ERR_GEN_NOTCONNECTED);
}

TEST_F(EngineTest, InitCommReadsTheBoardOrderFromItsControllerType) {
    for (bool ov : {false, true}) {
        SCOPED_TRACE(ov);
        Open(1, 2000, true);
        auto fut = std::async(std::launch::async, [&] {
            int32_t e = 1;
            const bool ok = engine->InitComm(e);
            return std::make_pair(ok, e);
        });
        Bytes req = board.ReadMsg(2000);
        ASSERT_EQ(req.size(), 14u);
        // The first request, asking for the controller type, goes out before the board's order is
        // known and is read big-endian.
        EXPECT_EQ(req[9], CMDE_CONTROLER_TYPE);
        TCtrlType ct = Ctrl(910, 12, 4, ov);
        board.Write(CtrlMsg(ct));
        req = board.ReadMsg(2000, ov);
        ASSERT_EQ(req.size(), 14u);
        // HT_DISPLAY_ON goes out in the board's order.
        EXPECT_EQ(req[ov ? 8 : 9], CMDE_HT_DISPLAY_ON);
        EXPECT_EQ(req[ov ? 9 : 8], 0);
        board.Write(Ack(CMDE_HT_DISPLAY_ON, 0, RESP_OK, ov));
        const auto [ok, e] = fut.get();
        EXPECT_TRUE(ok);
        EXPECT_EQ(e, 0);
        EXPECT_EQ(engine->IsOVboard(), ov);
        // The engine records that the display command was acknowledged.
        EXPECT_EQ(engine->GetCtrlType().HTdisplayOn, 1);
        TearDown();
        board = Board{};
    }
}

// --- Channel, raw and group commands -----------------------------------------

TEST_F(EngineTest, ChannelCommandRoundTrip) {
    struct Case {
        uint16_t version;
        // Versions from 900 use the newer message form, which makes the request two bytes longer
        // (36 instead of 34).
        size_t reqSize;
    } cases[] = {{910, 36}, {850, 34}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.version);
        Open(1, 2000, true);
        engine->AssignCtrlType(Ctrl(c.version, 12, 8));
        const bool newForm = c.version >= 900;
        auto fut = std::async(std::launch::async, [&] {
            uint32_t buf[VME_RAM_SIZE] = {10, 20, 30};
            // A word far past the sent length; after the answer it must be 0.
            buf[500] = 77;
            uint32_t len = 3;
            const int32_t r = engine->SendBuffer(5, buf, &len);
            return std::make_tuple(r, len, buf[0], buf[1], buf[500]);
        });
        const Bytes req = board.ReadMsg(2000);
        ASSERT_EQ(req.size(), c.reqSize);
        TDllMsg m{};
        ASSERT_TRUE(DecodeDllMsg(req.data(), req.size(), newForm, false, m));
        // SendBuffer takes channels from 1, while the message carries them from 0: channel 5 goes
        // out as 4.
        EXPECT_EQ(m.channel, 4u);
        EXPECT_EQ(m.DataSize, 3u);
        EXPECT_EQ(m.Data[2], 30u);
        // The board echoes the request with two new words, and the caller must see both the new
        // length and the new words.
        m.DataSize = 2;
        m.Data[0] = 0xCAFE;
        m.Data[1] = 0xF00D;
        Bytes ans(ORCA_BUF_SIZE);
        ans.resize(EncodeDllMsg(m, newForm, false, ans.data(), ans.size()));
        board.Write(ans);
        const auto [r, len, w0, w1, w500] = fut.get();
        EXPECT_EQ(r, 0);
        EXPECT_EQ(len, 2u);
        EXPECT_EQ(w0, 0xCAFEu);
        EXPECT_EQ(w1, 0xF00Du);
        EXPECT_EQ(w500, 0u);  // the rest of the buffer is cleared
        TearDown();
        board = Board{};
    }
}

TEST_F(EngineTest, ChannelCommandErrors) {
    Open(1, 2000, true);
    engine->AssignCtrlType(Ctrl(910, 12, 4));
    uint32_t buf[VME_RAM_SIZE] = {1};
    struct Case {
        const char *name;
        // Channels 0 and 65 lie outside the accepted range, 0 words and VME_RAM_SIZE+1 words are
        // refused, and with 4 slots plugged channel 5 is not plugged.
        int ch;
        uint32_t len;
        int32_t err;
    } cases[] = {
        {"channel 0", 0, 1, ERR_GEN_INVALIDPARAMETERS},
        {"channel 65", 65, 1, ERR_GEN_INVALIDPARAMETERS},
        {"no words", 1, 0, ERR_GEN_INVALIDPARAMETERS},
        {"too many words", 1, VME_RAM_SIZE + 1, ERR_GEN_INVALIDPARAMETERS},
        {"slot not plugged", 5, 1, ERR_GEN_CHANNELNOTPLUGGED},
        {"channel 20 of a 16-slot device", 20, 1, ERR_GEN_CHANNELNOTPLUGGED},
    };
    for (const auto &c : cases) {
        uint32_t len = c.len;
        EXPECT_EQ(engine->SendBuffer(c.ch, buf, &len), c.err) << c.name;
    }
    // Device 26 is refused outside debug mode, and looks at modules.
    engine->AssignCtrlType(Ctrl(910, 26, 2));
    uint32_t len = 1;
    EXPECT_EQ(engine->SendBuffer(20, buf, &len), ERR_GEN_DEVICE_NOTALLOWED);
    LocalInfos.DebugMode = true;
    EXPECT_EQ(engine->SendBuffer(20, buf, &len), ERR_GEN_CHANNELNOTPLUGGED);  // module 3

    // The board's answer code comes back as is; a board message about the
    // command gives -104.
    engine->AssignCtrlType(Ctrl(910, 12, 4));
    // Round 0: the board's own error code -102 comes back unchanged. Round 1: a board message
    // about CMDE_DLL_MSG ends the command with ERR_INSTR_RESPERROR.
    for (int round = 0; round < 2; ++round) {
        auto fut = std::async(std::launch::async, [&] {
            uint32_t l = 1;
            return engine->SendBuffer(2, buf, &l);
        });
        ASSERT_FALSE(board.ReadMsg(2000).empty());
        if (round == 0) {
            TDllMsg m{};
            m.ErrorCode = -102;
            Bytes ans(ORCA_BUF_SIZE);
            ans.resize(EncodeDllMsg(m, true, false, ans.data(), ans.size()));
            board.Write(ans);
            EXPECT_EQ(fut.get(), -102);
        } else {
            board.Write(BoardMsg(1, CMDE_DLL_MSG));
            EXPECT_EQ(fut.get(), ERR_INSTR_RESPERROR);
        }
    }
}

// Answers are decoded straight into the caller's buffer while its command
// awaits them, and never once it has returned: a refused command's words
// stay as they were, and an answer that comes after its command gave up
// lands nowhere near the caller.
TEST_F(EngineTest, AnAnswerReachesTheCallersBufferOnlyWhileItsCommandAwaitsIt) {
    Open(1, 300, true);
    engine->AssignCtrlType(Ctrl(910, 12, 4));
    TDllMsg m{};
    m.DataSize = 2;
    m.Data[0] = 0xDEAD;
    m.Data[1] = 0xBEEF;
    // Reuses m and changes only its error code, so both answers carry the same two words.
    auto answer = [&](int16_t code) {
        m.ErrorCode = code;
        Bytes ans(ORCA_BUF_SIZE);
        ans.resize(EncodeDllMsg(m, true, false, ans.data(), ans.size()));
        return ans;
    };

    uint32_t refused[VME_RAM_SIZE] = {7, 8};
    auto fut = std::async(std::launch::async, [&] {
        uint32_t l = 2;
        return engine->SendBuffer(2, refused, &l);
    });
    ASSERT_FALSE(board.ReadMsg(2000).empty());
    board.Write(answer(-102));
    EXPECT_EQ(fut.get(), -102);
    // The answer carried other words, but a refused command leaves the caller's words untouched.
    EXPECT_EQ(refused[0], 7u);
    EXPECT_EQ(refused[1], 8u);

    uint32_t gaveUp[VME_RAM_SIZE] = {1, 2};
    uint32_t len = 2;
    // Nothing is answered within 300 ms, so the call returns before the board side reads the
    // request below.
    EXPECT_EQ(engine->SendBuffer(2, gaveUp, &len), ERR_COMM_COMMFAILED);  // no answer in time
    ASSERT_FALSE(board.ReadMsg(2000).empty());
    // Written after SendBuffer has returned; it must not reach gaveUp or len.
    board.Write(answer(0));
    // A raw round trip after it: the late answer has been parsed once the
    // raw answer is in, since bytes are parsed in the order they arrive.
    auto raw = std::async(std::launch::async, [&] {
        uint8_t b[DLLRCVT_BUFSIZE] = {'x'};
        uint32_t l = 1;
        return engine->SendBufferToRcvt(b, &l, CMDE_DLL_RCVT_MSG);
    });
    ASSERT_FALSE(board.ReadMsg(2000).empty());
    Bytes ans(DLLRCVT_MAX_SIZE);
    ans.resize(EncodeRcvtMsg(CMDE_DLL_RCVT_MSG, reinterpret_cast<const uint8_t *>("ok"), 2, false,
                             ans.data(), ans.size()));
    board.Write(ans);
    EXPECT_EQ(raw.get(), ERR_NOERROR);
    EXPECT_EQ(gaveUp[0], 1u);
    EXPECT_EQ(gaveUp[1], 2u);
    // Length and words of the abandoned command are as they were before it was sent.
    EXPECT_EQ(len, 2u);
}

TEST_F(EngineTest, RawMessageRoundTrip) {
    Open(1, 2000, true);
    engine->AssignCtrlType(Ctrl(910, 12, 4));
    auto fut = std::async(std::launch::async, [&] {
        uint8_t buf[DLLRCVT_BUFSIZE] = {'h', 'i'};
        uint32_t len = 2;
        const int32_t r = engine->SendBufferToRcvt(buf, &len, CMDE_DLL_RCVT_MSG);
        return std::make_tuple(r, len, std::string(reinterpret_cast<char *>(buf), 5));
    });
    const Bytes req = board.ReadMsg(2000);
    ASSERT_EQ(req.size(), 14u);
    // The raw payload starts at byte 12 of the request.
    EXPECT_EQ(req[12], 'h');
    Bytes ans(DLLRCVT_MAX_SIZE);
    ans.resize(EncodeRcvtMsg(CMDE_DLL_RCVT_MSG, reinterpret_cast<const uint8_t *>("board"), 5,
                             false, ans.data(), ans.size()));
    board.Write(ans);
    const auto [r, len, text] = fut.get();
    EXPECT_EQ(r, 0);
    // The answer's length and text replace the caller's, so "hi" becomes "board" with length 5.
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(text, "board");
    uint8_t buf[DLLRCVT_BUFSIZE + 1] = {};
    uint32_t l = DLLRCVT_BUFSIZE + 1;
    // A length one byte over the buffer size is refused before anything is sent.
    EXPECT_EQ(engine->SendBufferToRcvt(buf, &l, CMDE_DLL_RCVT_MSG), ERR_GEN_INVALIDPARAMETERS);
}

TEST_F(EngineTest, GroupCommandKeepsNotPluggedVerdicts) {
    Open(1, 2000, true);
    TCtrlType ct = Ctrl(910, 12, 1);  // only slot 1 plugged
    engine->AssignCtrlType(ct);
    auto fut = std::async(std::launch::async, [&] {
        // Channels 1 and 2 are selected; only channel 1 is plugged.
        uint8_t sel[NB_CH] = {1, 1};
        int32_t res[NB_CH] = {};
        uint32_t buf[VME_RAM_SIZE] = {42};
        uint32_t len = 1;
        uint16_t lenCh[NB_CH];
        const int32_t r = engine->SendBufferGroup(sel, res, buf, &len, lenCh);
        return std::make_tuple(r, res[0], res[1], len, buf[0], lenCh[0]);
    });
    const Bytes req = board.ReadMsg(2000);
    // Both channels are flagged as selected in the request, even the unplugged one.
    ASSERT_EQ(req.size(), 148u);
    TDllMsgGroup g{};
    ASSERT_TRUE(DecodeDllMsgGroup(req.data(), req.size(), true, false, g));
    EXPECT_EQ(g.MsgParam[0].Selected, 1);
    EXPECT_EQ(g.MsgParam[1].Selected, 1);
    EXPECT_EQ(g.Data[0], 42u);
    g.MsgParam[0].ErrorCode = -101;
    g.MsgParam[0].DataLength = 1;
    // The board gives channel 2 an error of its own, -55; the engine keeps its not-plugged verdict
    // for that channel instead.
    g.MsgParam[1].ErrorCode = -55;
    g.Data[0] = 99;
    Bytes ans(ORCA_BUF_SIZE);
    ans.resize(EncodeDllMsgGroup(CMDE_DLL_MSG_GROUP, g, true, false, ans.data(), ans.size()));
    board.Write(ans);
    const auto [r, res0, res1, len, w0, lenCh0] = fut.get();
    EXPECT_EQ(r, 0);
    EXPECT_EQ(res0, -101);
    EXPECT_EQ(res1, ERR_GEN_CHANNELNOTPLUGGED);
    // The overall length and the first word come from channel 1's answer, and its error -101
    // passes through unchanged.
    EXPECT_EQ(len, 1u);
    EXPECT_EQ(w0, 99u);
    EXPECT_EQ(lenCh0, 1);

    // Only channel 3 is selected, and it is not plugged, so nothing is sent and the call returns
    // on this thread.
    uint8_t none[NB_CH] = {0, 0, 1};
    int32_t res[NB_CH] = {};
    uint32_t buf[VME_RAM_SIZE] = {};
    uint32_t len1 = 1;
    uint16_t lenCh[NB_CH];
    EXPECT_EQ(engine->SendBufferGroup(none, res, buf, &len1, lenCh), ERR_GEN_NOCHANNELSELECTED);
    EXPECT_EQ(res[2], ERR_GEN_CHANNELNOTPLUGGED);
}

// Commands at every pace around the reader thread's linger (back to back,
// and after pauses in which the reader took the link back), while the board
// sends its own messages on link 1 before answers, between them and with
// answers cut in two writes: every answer reaches its sender, every board
// message is answered, whoever (sender or reader) happens to read them.
TEST_F(EngineTest, CommandsAtAnyPaceWithBoardMessagesInBetween) {
    Open(1, 2000, true);
    engine->AssignCtrlType(Ctrl(910, 12, 4));
    constexpr int kCommands = 48;
    std::atomic<int> testsSent{0}, repliesSeen{0};
    std::atomic<bool> stop{false};
    // Plays the board: each command's payload, from byte 12, is echoed back as a raw answer, in
    // one of three styles taken in turn; TEST_CONN replies from the engine are only counted.
    std::thread boardThread([&] {
        int served = 0;
        while (!stop) {
            const Bytes m = board.ReadMsg(20);
            if (m.empty()) {
                // served stays the same while idle, so one idle stretch can send several
                // TEST_CONNs, each 20 ms apart; testsSent counts them all.
                if (served > 0 && served % 3 == 0) {  // now and then, while idle
                    board.Write(Ack(CMDE_TEST_CONN, 7, 0));
                    ++testsSent;
                }
                continue;
            }
            TMsgHeader h{};
            ReadHeader(m.data(), m.size(), false, h);
            if (h.cmde == CMDE_TEST_CONN) {
                ++repliesSeen;
                continue;
            }
            Bytes ans(DLLRCVT_MAX_SIZE);
            ans.resize(EncodeRcvtMsg(CMDE_DLL_RCVT_MSG, m.data() + 12, m.size() - 12, false,
                                     ans.data(), ans.size()));
            switch (served++ % 3) {
                case 0:
                    board.Write(ans);
                    break;
                case 1:  // a board message glued before the answer
                    board.Write(Cat({Ack(CMDE_TEST_CONN, 3, 0), ans}));
                    ++testsSent;
                    break;
                default: {  // the answer in two pieces, a moment apart
                    // The cut at byte 9 falls inside the header, so the reader must wait for the
                    // rest.
                    const Bytes a(ans.begin(), ans.begin() + 9), b(ans.begin() + 9, ans.end());
                    board.Write(a);
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    board.Write(b);
                    break;
                }
            }
        }
    });
    // Pauses cycle through 0 to 40 ms, so commands arrive both back to back and after gaps.
    const int pausesMs[] = {0, 0, 5, 19, 25, 40};
    for (int i = 0; i < kCommands; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pausesMs[i % 6]));
        uint8_t buf[DLLRCVT_BUFSIZE] = {};
        // The "%02d" format gives five characters for each i below 100 (7 becomes "cmd07"), which
        // matches len 5 and the echo checked below.
        std::snprintf(reinterpret_cast<char *>(buf), sizeof buf, "cmd%02d", i);
        uint32_t len = 5;
        ASSERT_EQ(engine->SendBufferToRcvt(buf, &len, CMDE_DLL_RCVT_MSG), 0) << i;
        EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), len),
                  "cmd" + std::string(i < 10 ? "0" : "") + std::to_string(i));
    }
    stop = true;
    boardThread.join();
    // Every board message gets its answer, the last ones too.
    int replies = repliesSeen;
    // Replies to the last TEST_CONNs may come after the board thread stopped; they are drained
    // here, waiting 500 ms first and then 300 ms per message.
    for (Bytes m = board.ReadMsg(500); !m.empty(); m = board.ReadMsg(300)) {
        TMsgHeader h{};
        ReadHeader(m.data(), m.size(), false, h);
        EXPECT_EQ(h.cmde, CMDE_TEST_CONN);
        ++replies;
    }
    EXPECT_EQ(replies, testsSent.load());
    // Every third command has a TEST_CONN glued before its answer, so at least 16 are sent.
    EXPECT_GE(testsSent.load(), kCommands / 3);
}

TEST_F(EngineTest, CloseStopsTheReaderAndTheLink) {
    Open(1, 2000, true);
    // After Close the engine reports no connection, and a TEST_CONN fails with
    // ERR_GEN_NOTCONNECTED instead of waiting.
    engine->Close();
    EXPECT_FALSE(engine->IsConnected());
    int32_t err = 0;
    EXPECT_FALSE(engine->TestConn(err));
    EXPECT_EQ(err, ERR_GEN_NOTCONNECTED);
    engine->Close();  // twice is harmless
}

}  // namespace
}  // namespace ferrox
