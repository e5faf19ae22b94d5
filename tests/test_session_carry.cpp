// The restore and retry every sending call of an Ethernet session goes
// through, on a session of its own: the command sent again after a
// reconnection is the caller's, and the identification inside a connection
// is never carried through another reconnection. (The USB session shares
// the same carrier; its cases are in test_usb.cpp.) Instruments on
// 127.0.10.21..30.
#include <gtest/gtest.h>

#include <vector>

#include "FerroxDef.h"
#include "UKernelCom.h"
#include "UProtocol.h"
#include "UTcpComm.h"
#include "sim_instrument.h"
#include "test_support.h"

using namespace ferrox;
using ferrox::testing::TInstrument;

namespace {

int32_t CurrentValues(TTcpComm &session, int ch1, TCurrentValues &v) {
    TPointsOut data;
    TDataInfos infos{};
    v = TCurrentValues{};
    v.State = -1;
    return session.Kernel()->GetData(ch1, data, &infos, &v, GET_CURVALUES);
}

TEST(TcpCarry, AChannelCommandAfterTheLinksWereClosedInternallyReconnectsFirstAndGoesIntact) {
    ferrox::testing::TDebugMode noDebug(false);
    TInstrument inst("orca3", "127.0.10.21");
    ASSERT_EQ(inst.error, "");
    TTcpComm session(2000);
    ASSERT_EQ(session.Connect("127.0.10.21"), ERR_NOERROR);
    session.Disconnect(false, false);  // the library's own: the session stays connected
    ASSERT_FALSE(session.IsSocketsCreated());
    // The reconnection identifies the instrument with channel commands built
    // in the buffer the caller's command lies in.
    TCurrentValues v{};
    EXPECT_EQ(CurrentValues(session, 5, v), ERR_NOERROR);
    EXPECT_EQ(v.State, KOVA_STATE_STOP);
    EXPECT_EQ(v.IRange, KOVA_IRANGE_AUTO) << "the answer of a current-values request";
    EXPECT_EQ(inst.Stats().accepted[0], 2u);
    EXPECT_EQ(inst.Stats().malformed, 0u);
}

TEST(TcpCarry, TheIdentificationInsideAConnectionIsNeverCarriedThroughAnotherReconnection) {
    ferrox::testing::TDebugMode noDebug(false);
    sim::TSimFaults unanswered;
    unanswered.ackCmde = CMDE_DLL_MSG;
    unanswered.withholdAck = true;
    TInstrument inst("orca3", "127.0.10.22", unanswered, [](sim::TSimBoard &b) {
        b.plugged.fill(false);
        b.plugged[2] = b.plugged[7] = true;
    });
    ASSERT_EQ(inst.error, "");
    TTcpComm session(500);
    // Each board's command fails once with -200 and the check leaves the
    // board out; nothing is reconnected and nothing sent twice.
    EXPECT_EQ(session.Connect("127.0.10.22"), ERR_NOERROR);
    EXPECT_EQ(inst.Received(CMDE_DLL_MSG), 2u);
    EXPECT_EQ(inst.Stats().accepted[0], 1u);

    // Outside a connection the unanswered command is reconnected once and
    // sent once more (the identification of that reconnection again sends
    // one command per board).
    TCurrentValues v{};
    EXPECT_EQ(CurrentValues(session, 3, v), ERR_COMM_COMMFAILED);
    EXPECT_EQ(inst.Received(CMDE_DLL_MSG), 2u + 1 + 2 + 1);
    EXPECT_EQ(inst.Stats().accepted[0], 2u);
}

}  // namespace
