// The simulated instrument behind "VIRTUAL<code>" addresses: a session that
// opens no link, pretends the device code given in the address, answers
// plug and connection queries from it and accepts firmware loading without
// doing anything. Everything that would need a link fails. Hosts rely on
// these fixed answers to try the library without hardware; it is not an
// emulator and does not grow behaviour.
//
// Owned by its TConnectionSync; every call is made by a host thread holding
// the connection's lock, except the plug queries, which read what Connect
// wrote before the session was published.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "UComm.h"

namespace ferrox {

class TKernelCom;

// Channels (and slots) the simulated instrument pretends for a device code.
int VirtualChannelCount(int32_t deviceCode);

class TVirtualComm final : public TDeviceComm {
public:
    explicit TVirtualComm(int32_t timeOutMs);
    ~TVirtualComm() override;

    // The characters after "VIRTUAL" are the device code: 0, or -201 when
    // they are not an integer.
    int32_t Connect(const std::string &host) override;
    // Clears the device information; sends nothing, keeps the connected mark.
    void Disconnect(bool bSendMsg, bool userDisconnect) override;
    // There is never a link.
    bool IsSocketsCreated() const override { return false; }
    bool IsUnitPlugged(int unit) const override;
    int32_t TestConn() override { return ERR_NOERROR; }
    int32_t TestCommSpeed(int32_t * /*spd*/) override { return ERR_GEN_NOTCONNECTED; }
    // Loads nothing; the results stay as they are.
    int32_t LoadFirmware(TArrayOfNBCHboolean &sel, TArrayOfNBCHint32 &res,
                         const std::string &binFile, const std::string &xlxFile, bool showGauge,
                         bool forceLoad) override;
    // Channel, group and board messages: there is no link to carry them and
    // none can be restored.
    int32_t SendBuffer(int ch1, uint32_t *buf, uint32_t *plen, bool checkKernel,
                       TMsgTarget target) override;
    int32_t SendBufferGroup(const TArrayOfNBCHboolean &sel, TArrayOfNBCHint32 &res, uint32_t *buf,
                            uint32_t *plen, uint16_t *plenCh, TMsgTarget target) override;
    int32_t SendBufferToRcvt(uint8_t *buf, uint32_t *plen, uint32_t cmde) override;
    TKernelCom *Kernel() override { return FKernelCom.get(); }

private:
    int32_t NoLink() const { return FConnected ? ERR_GEN_FUNCTIONFAILED : ERR_GEN_NOTCONNECTED; }

    std::unique_ptr<TKernelCom> FKernelCom;  // a TVirtualKernelCom, for the session's life
    std::atomic<int32_t> FPluggedCount{0};   // channels the plug query reports (read unlocked)
};

}  // namespace ferrox
