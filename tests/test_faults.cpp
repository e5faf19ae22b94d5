// Faults of the link, the instrument and the host processes, through the
// exports: each test asserts the code a call gives in the fault and that the
// next call works. The emulator numbers its points, so that an acquisition
// across a fault shows that no point was lost or repeated. Instruments on
// 127.0.8.1..40 (the soak has 127.0.8.41..48).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "FerroxDef.h"
#include "Global.h"
#include "SimServer.h"
#include "UConnManager.h"
#include "UProtocol.h"
#include "acquisition_support.h"
#include "sim_instrument.h"
#include "test_support.h"

using namespace ferrox;
using namespace ferrox::sim;
using ferrox::testing::ChildProcess;
using ferrox::testing::StartLongStep;
using ferrox::testing::TInstrument;
using ferrox::testing::TPointTrack;

namespace {

class Faults : public ::testing::Test {
protected:
    void SetUp() override { LocalInfos.DebugMode = false; }
    void TearDown() override { ConnManager().CloseAll(); }
    ferrox::testing::ScopedLockDir lockDir_;
};

// An instrument whose channels number their points, `timeScale` times
// faster than real time.
std::function<void(TSimBoard &)> Numbered(double timeScale = 10) {
    return [timeScale](TSimBoard &b) {
        b.run.timeScale = timeScale;
        b.run.numberPoints = true;
    };
}

int32_t Connect(const std::string &address, uint8_t timeOutS, TDeviceInfos &infos) {
    int32_t id = -1;
    const int32_t r = OV_Connect(address.c_str(), timeOutS, &id, &infos);
    EXPECT_EQ(r, ERR_NOERROR) << address;
    return r == ERR_NOERROR ? id : -1;
}

// A raw message to the communication board, which echoes it: the call's
// result, and in `echo` what came back after the echoed code and length.
int32_t Echo(int32_t id, const std::string &text, std::string *echo = nullptr) {
    uint8_t buf[1000] = {};
    std::memcpy(buf, text.data(), text.size());
    uint32_t len = static_cast<uint32_t>(text.size());
    const int32_t r = OV_SendMsgToRcvt(id, buf, &len);
    if (echo != nullptr)
        *echo = r == ERR_NOERROR && len >= 4 ? std::string(buf + 4, buf + len) : "";
    return r;
}

// Polls `ch` until `track` holds at least `points` points (or a call fails:
// its code).
int32_t PollUntil(int32_t id, uint8_t ch, TPointTrack &track, uint64_t points) {
    for (int n = 0; n < 100000 && track.received < points; ++n) {
        const int32_t r = track.Poll(id, ch);
        if (r != ERR_NOERROR) return r;
        if (track.lastPoll == 0) usleep(2000);
    }
    return track.received >= points ? ERR_NOERROR : ERR_GEN_FUNCTIONFAILED;
}

uint32_t Received(TInstrument &inst, uint16_t code) { return inst.Stats().received[code & 0xFF]; }

// ---------------------------------------------------------------------------

TEST_F(Faults, ALinkLostInTheMiddleOfACommandIsRestoredOnceAndTheCommandSentAgain) {
    const struct {
        const char *what;
        const char *address;
        TSimFaults faults;
        int32_t result;        // the call's result
        int32_t nextResult;    // the next call's, on the same identifier
        uint32_t sends;        // times the board received the command
        uint32_t connections;  // link 1 connections the board accepted in all
    } cases[] = {
        // The board drops every link on the command, and is reachable again
        // at once: the library reconnects and the second try is answered.
        {"lost once", "127.0.8.1",
         [] {
             TSimFaults f;
             f.restartAfterMessages = 1;
             return f;
         }(),
         ERR_NOERROR, ERR_NOERROR, 2, 2},
        // Link 1 is dropped on the command on every connection: one
        // reconnection, one more try, then the code. The link the board
        // dropped the second time is not reopened behind the caller's back.
        {"lost every time", "127.0.8.2",
         [] {
             TSimFaults f;
             f.ackCmde = CMDE_DLL_RCVT_MSG;
             f.closeInsteadOfAck = true;
             return f;
         }(),
         ERR_COMM_COMMFAILED, ERR_GEN_NOTCONNECTED, 2, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A restart takes no time: the board listens again at once.
        TInstrument inst("orca3", c.address, {}, [](TSimBoard &b) { b.restartMs = 0; });
        ASSERT_EQ(inst.error, "");
        TDeviceInfos infos;
        const int32_t id = Connect(c.address, 2, infos);
        ASSERT_GT(id, 0);
        inst.Server().SetFaults(0, c.faults);
        std::string echo;
        EXPECT_EQ(Echo(id, "first", &echo), c.result);
        EXPECT_EQ(echo, c.result == ERR_NOERROR ? "first" : "");
        EXPECT_EQ(Received(inst, CMDE_DLL_RCVT_MSG), c.sends);
        EXPECT_EQ(inst.Stats().accepted[0], c.connections);

        inst.Server().SetFaults(0, {});
        EXPECT_EQ(Echo(id, "second", &echo), c.nextResult);
        EXPECT_EQ(echo, c.nextResult == ERR_NOERROR ? "second" : "");
        // The host that ends the dead connection and connects again works.
        OV_Disconnect(id);
        const int32_t again = Connect(c.address, 2, infos);
        EXPECT_EQ(Echo(again, "third", &echo), ERR_NOERROR);
        EXPECT_EQ(echo, "third");
        OV_Disconnect(again);
    }
}

TEST_F(Faults, AChannelCommandSentAgainAfterTheReconnectionIsTheSameCommand) {
    // The reconnection identifies the instrument with channel commands of
    // its own; the command sent again must still be the caller's.
    TInstrument inst("orca3", "127.0.8.3", {}, [](TSimBoard &b) { b.restartMs = 0; });
    ASSERT_EQ(inst.error, "");
    TDeviceInfos infos;
    const int32_t id = Connect("127.0.8.3", 2, infos);
    ASSERT_GT(id, 0);
    TSimFaults f;
    f.restartAfterMessages = 1;
    inst.Server().SetFaults(0, f);
    TCurrentValues v{};
    v.State = -1;
    EXPECT_EQ(OV_GetCurrentValues(id, 4, &v), ERR_NOERROR);
    EXPECT_EQ(v.State, KOVA_STATE_STOP);
    EXPECT_EQ(v.IRange, KOVA_IRANGE_AUTO) << "the answer of a data request";
    EXPECT_EQ(inst.Stats().accepted[0], 2u);
    EXPECT_EQ(inst.Stats().restarts, 1u);
    EXPECT_EQ(inst.Stats().malformed, 0u);
}

TEST_F(Faults, AnAcknowledgementPastTheTimeOutFailsWithoutHangingAndTheNextCallWorks) {
    TInstrument inst("orca3", "127.0.8.5");
    ASSERT_EQ(inst.error, "");
    TDeviceInfos infos;
    const int32_t id = Connect("127.0.8.5", 1, infos);
    ASSERT_GT(id, 0);
    TSimFaults late;
    late.ackCmde = CMDE_DLL_RCVT_MSG;
    late.ackDelayMs = 1500;  // the time-out is 1000 ms
    inst.Server().SetFaults(0, late);
    EXPECT_EQ(Echo(id, "late"), ERR_COMM_COMMFAILED);
    // One reconnection and one more try, no third.
    EXPECT_EQ(Received(inst, CMDE_DLL_RCVT_MSG), 2u);
    EXPECT_EQ(inst.Stats().accepted[0], 2u);

    // The late answer of the second try arrives when nothing awaits it: it
    // is dropped, and the next call gets its own answer.
    const uint32_t sends = inst.Stats().sends;
    ASSERT_TRUE(inst.Server().WaitStats(
        0, [&](const TSimStats &s) { return s.sends > sends; }, 5000));
    inst.Server().SetFaults(0, {});
    // A command of another kind first: its answer comes after the late one on
    // the same link, so by the time it is back the late answer has been read
    // and dropped. (Answers carry no sequence number: a late answer still in
    // flight when a command of its own kind is sent would be taken for its.)
    TChannelInfos ch{};
    EXPECT_EQ(OV_GetChannelInfos(id, 0, &ch), ERR_NOERROR);
    std::string echo;
    EXPECT_EQ(Echo(id, "next", &echo), ERR_NOERROR);
    EXPECT_EQ(echo, "next");
    EXPECT_EQ(Echo(id, "after", &echo), ERR_NOERROR);
    EXPECT_EQ(echo, "after");
}

TEST_F(Faults, GarbageAndSplitWritesLoseNothing) {
    TSimFaults f;
    f.garbageBytes = 37;
    f.splitWrites = true;
    TInstrument inst("orca3", "127.0.8.6", f, Numbered());
    ASSERT_EQ(inst.error, "");
    TDeviceInfos infos;
    const int32_t id = Connect("127.0.8.6", 2, infos);
    ASSERT_GT(id, 0);
    TPointTrack track[2];
    for (uint8_t ch : {0, 1}) ASSERT_EQ(StartLongStep(id, infos, ch, 600, 0.002f), ERR_NOERROR);
    for (uint8_t ch : {0, 1}) {
        EXPECT_EQ(PollUntil(id, ch, track[ch], 3000), ERR_NOERROR) << int(ch);
        EXPECT_EQ(track[ch].faults, 0u) << track[ch].firstFault;
    }
    std::string echo;
    EXPECT_EQ(Echo(id, "intact", &echo), ERR_NOERROR);
    EXPECT_EQ(echo, "intact");
    const TSimStats s = inst.Stats();
    EXPECT_GT(s.sends, s.answered * 2) << "the answers did travel in pieces";
    EXPECT_EQ(s.accepted[0], 1u) << "never reconnected";
}

TEST_F(Faults, BoardMessagesInterleavedWithCommandsChangeNothing) {
    TInstrument inst("orca3", "127.0.8.7", {}, Numbered());
    ASSERT_EQ(inst.error, "");
    TDeviceInfos infos;
    const int32_t id = Connect("127.0.8.7", 2, infos);
    ASSERT_GT(id, 0);
    for (uint8_t ch : {0, 1}) ASSERT_EQ(StartLongStep(id, infos, ch, 600, 0.002f), ERR_NOERROR);

    // While the host polls, the board sends its own messages on every link:
    // tests (answered on every link), board messages on links 2 and 3
    // (answered) and on link 1 about a command nobody awaits (not answered).
    constexpr int kRounds = 150;
    std::atomic<bool> done{false};
    std::thread board([&] {
        for (int k = 0; k < kRounds; ++k) {
            const int test = 1 + k % 3, msg = k % 3 == 1 ? 3 : 2;
            inst.Server().SendTestConn(0, test, uint16_t(k % 16));
            inst.Server().SendBoardMsg(0, msg, uint16_t(k % 16), CMDE_DLL_MSG);
            inst.Server().SendBoardMsg(0, 1, 0, CMDE_DEBUG_MSG2);
            // The board awaits one reply per connection at a time.
            if (!inst.Server().WaitStats(
                    0, [&](const TSimStats &s) { return s.repliesOk >= uint32_t(2 * (k + 1)); },
                    10000))
                break;
        }
        done = true;
    });
    TPointTrack track[2];
    int32_t failed = ERR_NOERROR;
    while (!done && failed == ERR_NOERROR) {
        for (uint8_t ch : {0, 1})
            if (failed == ERR_NOERROR) failed = track[ch].Poll(id, ch);
        usleep(500);
    }
    board.join();
    EXPECT_EQ(failed, ERR_NOERROR);
    // Every message the board sent on links 2 and 3, and every test, was
    // answered with the same code and channel.
    const TSimStats s = inst.Stats();
    EXPECT_EQ(s.repliesOk, uint32_t(2 * kRounds));
    EXPECT_EQ(s.repliesWrong, 0u);
    EXPECT_EQ(s.repliesMissing, 0u);
    EXPECT_EQ(s.unexpected, 0u);
    for (uint8_t ch : {0, 1}) {
        EXPECT_EQ(PollUntil(id, ch, track[ch], track[ch].received + 200), ERR_NOERROR);
        EXPECT_EQ(track[ch].faults, 0u) << track[ch].firstFault;
        EXPECT_GT(track[ch].received, 200u);
    }
    EXPECT_EQ(s.accepted[0], 1u) << "never reconnected";
}

TEST_F(Faults, ABoardRestartDuringAnAcquisitionFailsFastAndKeepsEveryPoint) {
    TInstrument inst("orca3", "127.0.8.8", {}, [](TSimBoard &b) {
        Numbered()(b);
        b.restartMs = 300;
    });
    ASSERT_EQ(inst.error, "");
    TDeviceInfos infos;
    const int32_t id = Connect("127.0.8.8", 5, infos);
    ASSERT_GT(id, 0);
    const uint8_t channels[] = {0, 3, 7};
    TPointTrack track[3];
    for (uint8_t ch : channels) ASSERT_EQ(StartLongStep(id, infos, ch, 600, 0.002f), ERR_NOERROR);
    for (int k = 0; k < 3; ++k) ASSERT_EQ(PollUntil(id, channels[k], track[k], 300), ERR_NOERROR);

    // The board restarts on the next command it receives, leaving it
    // unanswered, and stays down until told otherwise.
    TSimFaults restart;
    restart.restartAfterMessages = 1;
    restart.neverBack = true;
    inst.Server().SetFaults(0, restart);
    const uint64_t before[3] = {track[0].received, track[1].received, track[2].received};
    // The command in flight: the link is lost, the reconnection refused.
    EXPECT_EQ(track[0].Poll(id, channels[0]), ERR_COMM_COMMFAILED);
    // Every later call tries the one reconnection and is refused at once.
    TCurrentValues v{};
    TChannelInfos ci{};
    EXPECT_EQ(track[1].Poll(id, channels[1]), ERR_COMM_COMMFAILED);
    EXPECT_EQ(OV_GetCurrentValues(id, channels[2], &v), ERR_COMM_COMMFAILED);
    // Without links the controller-type record is empty: the channel's
    // description is refused as "firmware not loaded" before anything is sent.
    EXPECT_EQ(OV_GetChannelInfos(id, channels[2], &ci), ERR_FIRM_FIRMWARENOTLOADED);
    EXPECT_EQ(OV_TestConnection(id), ERR_GEN_NOTCONNECTED) << "no link while the board is down";
    // The board is held down (neverBack): still down after the calls, so they
    // did not wait for it. (The emulator's record may lag the closed links a
    // little: waiting for it changes nothing when it is down.)
    EXPECT_TRUE(inst.Server().WaitStats(0, [](const TSimStats &s) { return s.down; }, 5000))
        << "the calls did not wait for the board";
    EXPECT_EQ(inst.Stats().accepted[0], 1u);

    // Back: the next call reconnects by itself, and every channel goes on
    // from the point after the last one received.
    inst.Server().SetFaults(0, {});
    ASSERT_TRUE(inst.Server().WaitStats(
        0, [](const TSimStats &s) { return !s.down; }, 10000));
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(PollUntil(id, channels[k], track[k], before[k] + 300), ERR_NOERROR) << k;
        EXPECT_EQ(track[k].faults, 0u) << k << ": " << track[k].firstFault;
        EXPECT_EQ(track[k].state, KOVA_STATE_RUN);
    }
    EXPECT_EQ(inst.Stats().accepted[0], 2u) << "one reconnection";
    EXPECT_EQ(inst.Stats().restarts, 1u);
}

TEST_F(Faults, ABoardRestartOnATimerHappensOnceAndTheHostConnectsAgain) {
    // The restart on a timer, set with the configuration's keys.
    TSimBoard conf = *SimPreset("orca3");
    ASSERT_EQ(SimApplyJson(conf, R"({"restartMs": 200, "faults": {"restartAfterMs": 300,
                                      "closeInsteadOfAck": false, "restartAfterMessages": 0}})"),
              "");
    EXPECT_EQ(conf.faults.restartAfterMs, 300u);
    TInstrument inst("orca3", "127.0.8.9", {}, [](TSimBoard &b) { b.restartMs = 200; });
    ASSERT_EQ(inst.error, "");
    TDeviceInfos infos;
    const int32_t id = Connect("127.0.8.9", 2, infos);
    ASSERT_GT(id, 0);
    inst.Server().SetFaults(0, conf.faults);  // armed from now
    ASSERT_TRUE(inst.Server().WaitStats(
        0, [](const TSimStats &s) { return s.restarts == 1 && !s.down; }, 10000));
    // The host that sees its connection gone ends it and connects again.
    OV_Disconnect(id);
    const int32_t again = Connect("127.0.8.9", 2, infos);
    std::string echo;
    EXPECT_EQ(Echo(again, "back", &echo), ERR_NOERROR);
    EXPECT_EQ(echo, "back");
    EXPECT_EQ(inst.Stats().restarts, 1u) << "once";
}

TEST_F(Faults, AHostKilledWhileItHoldsTheInstrumentsLockFreesItAtOnce) {
    // The board never answers raw messages: the helper's call holds the
    // instrument's lock for its whole time-out (30 s, and as long again for
    // its retry).
    TSimFaults f;
    f.ackCmde = CMDE_DLL_RCVT_MSG;
    f.withholdAck = true;
    TInstrument inst("orca3", "127.0.8.10", f);
    ASSERT_EQ(inst.error, "");
    ChildProcess host;
    ASSERT_TRUE(host.Start(std::string(FERROX_HELPER_DIR) + "/fault_host", {"127.0.8.10", "30"}));
    ASSERT_EQ(host.ReadLine(20000), "connected");
    ASSERT_TRUE(host.WriteLine("rcvt"));
    ASSERT_EQ(host.ReadLine(), "calling");
    ASSERT_TRUE(inst.Server().WaitStats(
        0, [](const TSimStats &s) { return s.received[CMDE_DLL_RCVT_MSG] >= 1; }, 10000));

    // Inside the call the other process holds the lock: connecting waits its
    // one second and gives up.
    TDeviceInfos infos;
    int32_t id = -1;
    EXPECT_EQ(OV_Connect("127.0.8.10", 1, &id, &infos), ERR_GEN_FUNCTIONINPROGRESS);
    EXPECT_EQ(id, -1);

    host.Kill();  // SIGKILL by process id
    // The lock went with the process: the next process connects within the
    // same one-second wait, long before the dead call would have ended.
    ASSERT_EQ(OV_Connect("127.0.8.10", 1, &id, &infos), ERR_NOERROR);
    inst.Server().SetFaults(0, {});
    std::string echo;
    EXPECT_EQ(Echo(id, "alive", &echo), ERR_NOERROR);
    EXPECT_EQ(echo, "alive");
    EXPECT_TRUE(inst.Server().WaitStats(
        0, [](const TSimStats &s) { return s.open[0] == 1; }, 5000))
        << "the dead host's links are closed";
}

#ifdef FERROX_SIM_PROGRAM
// The emulator as a program of its own, on `address`, from a configuration
// file; its trace (when verbose: to be read, or the pipe fills) on the same
// pipe as its "ready".
bool StartEmulator(ChildProcess &sim, const std::string &address, const std::string &config,
                   bool verbose) {
    std::vector<std::string> args{"--address", address, "--config", config};
    if (verbose) args.push_back("--verbose");
    if (!sim.Start(FERROX_SIM_PROGRAM, args, true)) return false;
    for (int n = 0; n < 100; ++n) {
        const std::string line = sim.ReadLine(20000);
        if (line == "ready") return true;
        if (line.empty()) return false;
    }
    return false;
}

TEST_F(Faults, TheEmulatorKilledMidAcquisitionGivesCodesKeepsThePointsAndCanBeReplaced) {
    const std::string address = "127.0.8.12";
    ferrox::testing::TTempDir dir;
    const std::string config = dir.File("sim.json");
    std::ofstream(config) << R"({"board": {"timeScale": 10, "numberPoints": true,
                                 "faults": {"ackCmde": "0x95", "withholdAck": true}}})";
    static_assert(CMDE_DLL_RCVT_MSG == 0x95);
    ChildProcess sim;
    ASSERT_TRUE(StartEmulator(sim, address, config, true));
    TDeviceInfos infos;
    const int32_t id = Connect(address, 5, infos);
    ASSERT_GT(id, 0);
    TPointTrack track;
    ASSERT_EQ(StartLongStep(id, infos, 2, 600, 0.002f), ERR_NOERROR);
    ASSERT_EQ(PollUntil(id, 2, track, 500), ERR_NOERROR);
    const uint64_t before = track.received;

    // A call waits for an answer the emulator withholds when it is killed.
    auto call = std::async(std::launch::async, [id] { return Echo(id, "pending"); });
    bool arrived = false;
    for (std::string line; !arrived && !(line = sim.ReadLine(20000)).empty();)
        arrived = line.find("< DLL_RCVT_MSG") != std::string::npos;
    ASSERT_TRUE(arrived);
    sim.Kill();  // SIGKILL by process id
    // Link lost in the middle of the call, reconnection refused.
    EXPECT_EQ(call.get(), ERR_COMM_COMMFAILED);
    EXPECT_EQ(track.Poll(id, 2), ERR_COMM_COMMFAILED);
    EXPECT_EQ(track.received, before) << "the points received before are all there";
    EXPECT_EQ(track.faults, 0u) << track.firstFault;

    // A new emulator on the same address: the next call reconnects to it.
    // Its channels run nothing: no point comes, the channel is stopped.
    std::ofstream(config) << R"({"board": {"timeScale": 10, "numberPoints": true}})";
    ChildProcess second;
    ASSERT_TRUE(StartEmulator(second, address, config, false));
    EXPECT_EQ(track.Poll(id, 2), ERR_NOERROR);
    EXPECT_EQ(track.lastPoll, 0);
    EXPECT_EQ(track.state, KOVA_STATE_STOP);
    std::string echo;
    EXPECT_EQ(Echo(id, "replaced", &echo), ERR_NOERROR);
    EXPECT_EQ(echo, "replaced");
    // And a host that disconnects and connects again works as well.
    OV_Disconnect(id);
    const int32_t again = Connect(address, 5, infos);
    EXPECT_EQ(Echo(again, "again", &echo), ERR_NOERROR);
    EXPECT_EQ(echo, "again");
    OV_Disconnect(again);
    second.Signal(SIGTERM);
    EXPECT_EQ(second.Wait(), 0);
}
#endif

}  // namespace
