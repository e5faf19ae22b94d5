// The Ethernet session: three TCP connections to the communication board,
// one per link (ports 23456, 23457, 23458), each with its protocol engine.
//
// Owned by its TConnectionSync. Connect, Disconnect, TestConn and the
// senders run in the calling thread, which holds the connection's lock;
// IsSocketsCreated and the plug queries may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "UComm.h"
#include "UDeviceFamily.h"
#include "URcvtComm.h"

namespace ferrox {

inline constexpr uint16_t kTcpPorts[3] = {23456, 23457, 23458};

// Device information from a controller-type record.
void GetDeviceInfos(const TCtrlType &ct, TDeviceInfos &infos);

// Opens a TCP connection to host:port and wraps it in a byte link; waits
// at most timeOutMs for the connection (at least a second). 0 or -201.
int32_t OpenTcpLink(const std::string &host, uint16_t port, int32_t timeOutMs,
                    std::unique_ptr<ILink> &link);

class TTcpComm final : public TDeviceComm {
public:
    explicit TTcpComm(int32_t timeOutMs);
    ~TTcpComm() override;

    int32_t Connect(const std::string &host) override;
    void Disconnect(bool bSendMsg, bool userDisconnect) override;
    bool IsSocketsCreated() const override { return FSocketsCreated.load(); }
    int32_t TestConn() override;
    int32_t TestCommSpeed(int32_t *spd) override;
    int32_t SendBuffer(int ch1, uint32_t *buf, uint32_t *plen, bool checkKernel,
                       TMsgTarget target) override;
    int32_t SendBufferGroup(const TArrayOfNBCHboolean &sel, TArrayOfNBCHint32 &res, uint32_t *buf,
                            uint32_t *plen, uint16_t *plenCh, TMsgTarget target) override;
    int32_t SendBufferToRcvt(uint8_t *buf, uint32_t *plen, uint32_t cmde) override;
    int32_t LoadBinFile(uint8_t Target, const std::string &FName, bool TestCS,
                        TArrayOfNBCHboolean &channels, TArrayOfNBCHint32 &res) override;
    bool EnableComBetweenChannels(bool enable) override;

    // A full new Connect to the stored address.
    bool RestoreConn() override { return Connect(FHost) == ERR_NOERROR; }
    TCtrlType GetCtrlType() const override;
    TVMERead GetVMEReadRes() const override;
    bool IsOVboard() const override;
    uint32_t DataPointsPerPoll() const override { return 100; }
    TKernelCom *Kernel() override { return FKernelCom.get(); }

protected:
    TRcvtComm *CommandLink() const override { return FLinks[0].get(); }
    // A TCP connection that closes under a command leaves it unanswered:
    // the links are reconnected and the command sent once more.
    bool RetriesLinkLostInCommand() const override { return true; }

private:
    int32_t FirstConnection();

    std::unique_ptr<TKernelCom> FKernelCom;  // the channel command layer, for the session's life
    std::unique_ptr<TRcvtComm> FLinks[3];    // links 1..3; absent when not connected
    std::atomic<bool> FSocketsCreated{false};
};

}  // namespace ferrox
