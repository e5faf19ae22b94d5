#include "UTcpComm.h"

#include <algorithm>
#include <cstring>

#include "Env.h"
#include "Global.h"
#include "UAddress.h"
#include "UKernelCom.h"
#include "USocketLink.h"

namespace ferrox {

void GetDeviceInfos(const TCtrlType &ct, TDeviceInfos &infos) {
    int plugged = 0;
    for (int i = 0; i < NB_CH; ++i) plugged += ct.plugged[i] != 0;
    infos.DeviceCode = ct.ORCAdevice;
    infos.RAMsize = ct.RAMsize;
    infos.CPU = static_cast<int32_t>(ct.CPU);
    infos.NumberOfChannels = ct.ORCAdevice == DEVICE_CELLA ? plugged * 8 : plugged;
    infos.NumberOfSlots = GetMaxSlots(ct.ORCAdevice);
    infos.FirmwareVersion = ct.rcvt_version;
    infos.FirmwareDate_yyyy = ct.rcvt_date.yyyy;
    infos.FirmwareDate_mm = ct.rcvt_date.mm;
    infos.FirmwareDate_dd = ct.rcvt_date.dd;
    infos.HTdisplayOn = ct.HTdisplayOn;
    infos.NbOfConnectedPC = ct.sockNb;
}

namespace {

void ClearDeviceInfos(TDeviceInfos &infos) {
    std::memset(&infos, 0, sizeof(infos));
    infos.DeviceCode = KOVA_DEV_UNKNOWN;
}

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

TTcpComm::TTcpComm(int32_t timeOutMs)
    : TDeviceComm(timeOutMs), FKernelCom(std::make_unique<TKernelCom>(this)) {}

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
            if (r == ERR_NOERROR) {
                auto engine = std::make_unique<TRcvtComm>(static_cast<uint8_t>(i + 1), FTimeOut);
                r = engine->Open(std::move(link), true);
                if (r == ERR_NOERROR && !engine->IsConnected()) r = ERR_COMM_CONNECTIONFAILED;
                FLinks[i] = std::move(engine);
                if (i == 0) FSocketsCreated = true;
            }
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

int32_t TTcpComm::FirstConnection() {
    if (!FLinks[0]) return ERR_GEN_NOTCONNECTED;
    int32_t err = 0;
    if (!FLinks[0]->InitComm(err)) {
        Disconnect(false, false);
        return ERR_COMM_CONNECTIONFAILED;
    }
    const TCtrlType ct = FLinks[0]->GetCtrlType();
    GetDeviceInfos(ct, FDeviceInfos);
    uint8_t plugged[16]{};
    for (int i = 0; i < NB_CH && i < 16; ++i) plugged[i] = ct.plugged[i] != 0 ? 1 : 0;
    PublishPlugs(plugged, FDeviceInfos.DeviceCode);
    // Links 2 and 3 read the board's order and version from the same record.
    for (int i = 1; i < 3; ++i)
        if (FLinks[i]) FLinks[i]->AssignCtrlType(ct);
    // The instrument is driven only in a configuration the library supports;
    // the check disconnects when it fails.
    return TestDeviceConfiguration(true);
}

void TTcpComm::Disconnect(bool bSendMsg, bool userDisconnect) {
    try {
        if (userDisconnect) FConnected = false;
        if (bSendMsg && FLinks[0]) {
            int32_t ignored = 0;
            FLinks[0]->StopComm(ignored);
        }
        ClearDeviceInfos(FDeviceInfos);
        PublishPlugs(nullptr, FDeviceInfos.DeviceCode);
        FSocketsCreated = false;
        for (auto &l : FLinks) {
            if (l) l->Close();
            l.reset();
        }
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

int32_t TTcpComm::TestCommSpeed(int32_t *spd) {
    if (!FLinks[0]) return ERR_GEN_NOTCONNECTED;
    int32_t err = ERR_NOERROR, sp = 0;
    FLinks[0]->TestCommSpeed(sp, err);
    if (spd != nullptr) *spd = sp;
    return err;
}

TCtrlType TTcpComm::GetCtrlType() const {
    return FLinks[0] ? FLinks[0]->GetCtrlType() : TCtrlType{};
}

TVMERead TTcpComm::GetVMEReadRes() const {
    return FLinks[0] ? FLinks[0]->GetVMEReadRes() : TVMERead{};
}

bool TTcpComm::IsOVboard() const { return FLinks[0] ? FLinks[0]->IsOVboard() : true; }

int32_t TTcpComm::SendBuffer(int ch1, uint32_t *buf, uint32_t *plen, bool testVer,
                             TMsgTarget target) {
    return Carry(buf, plen, sizeof(uint32_t), [&](TRcvtComm &l) {
        const int32_t r = TestTargetFirmware(ch1, testVer, target);
        return r != ERR_NOERROR ? r : l.SendBuffer(ch1, buf, plen);
    });
}

int32_t TTcpComm::SendBufferGroup(const TArrayOfNBCHboolean &sel, TArrayOfNBCHint32 &res,
                                  uint32_t *buf, uint32_t *plen, uint16_t *plenCh,
                                  TMsgTarget target) {
    return Carry(buf, plen, sizeof(uint32_t), [&](TRcvtComm &l) {
        TArrayOfNBCHboolean channels;
        const int32_t r = SelectTargetChannels(sel, channels, res, target);
        return r != ERR_NOERROR ? r : l.SendBufferGroup(channels, res, buf, plen, plenCh);
    });
}

int32_t TTcpComm::SendBufferToRcvt(uint8_t *buf, uint32_t *plen, uint32_t cmde) {
    return Carry(buf, plen, 1, [&](TRcvtComm &l) {
        return l.SendBufferToRcvt(buf, plen, static_cast<uint16_t>(cmde));
    });
}

int32_t TTcpComm::LoadBinFile(uint8_t Target, const std::string &FName, bool TestCS,
                              TArrayOfNBCHboolean &channels, TArrayOfNBCHint32 &res) {
    if (!FLinks[0]) return ERR_GEN_NOTCONNECTED;
    return FLinks[0]->LoadBinFile(Target, FName, TestCS, channels, res);
}

bool TTcpComm::EnableComBetweenChannels(bool enable) {
    int32_t ignored = 0;
    return FLinks[0] && FLinks[0]->EnableComBetweenChannels(enable, ignored);
}

}  // namespace ferrox
