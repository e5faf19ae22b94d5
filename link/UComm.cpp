/*
 * Carries commands to an instrument over up to kMaxLinks TRcvtComm links held by TLinkedComm, with
 * link 1 doing the identification and most of the work. OpenEngine creates each link.
 * FirstConnection then identifies the instrument through link 1, publishes its device data and
 * plugged units, and checks the configuration; CloseLinks tears all of this down. CarryOp runs
 * each command, restores lost links once while keeping the caller's request buffer intact, and
 * retries. Plugged flags live in atomics written by PublishPlugs.
 */
#include "UComm.h"

#include <algorithm>
#include <cstring>

#include "UDeviceFamily.h"
#include "UKernelCom.h"
#include "URcvtComm.h"

namespace ferrox {

void GetDeviceInfos(const TCtrlType &ct, TDeviceInfos &infos) {
    int plugged = 0;
    for (int i = 0; i < NB_CH; ++i) plugged += ct.plugged[i] != 0;
    infos.DeviceCode = ct.ORCAdevice;
    infos.RAMsize = ct.RAMsize;
    infos.CPU = static_cast<int32_t>(ct.CPU);
    // A CELLA counts eight channels per plugged unit, so 3 plugged units give 24 channels.
    infos.NumberOfChannels = ct.ORCAdevice == DEVICE_CELLA ? plugged * 8 : plugged;
    infos.NumberOfSlots = GetMaxSlots(ct.ORCAdevice);
    infos.FirmwareVersion = ct.rcvt_version;
    infos.FirmwareDate_yyyy = ct.rcvt_date.yyyy;
    infos.FirmwareDate_mm = ct.rcvt_date.mm;
    infos.FirmwareDate_dd = ct.rcvt_date.dd;
    infos.HTdisplayOn = ct.HTdisplayOn;
    infos.NbOfConnectedPC = ct.sockNb;
}

bool TDeviceComm::GetPlugged(uint8_t *flags, int size) const {
    // Only 16 flags exist, so a null buffer or a size outside 1..16 writes nothing.
    if (flags == nullptr || size < 1 || size > 16) return false;
    for (int i = 0; i < size; ++i) flags[i] = FPlugged[i].load(std::memory_order_relaxed);
    return true;
}

void TDeviceComm::PublishPlugs(const uint8_t *flags, int32_t deviceCode) {
    for (int i = 0; i < 16; ++i)
        FPlugged[i].store(flags != nullptr && flags[i] != 0 ? 1 : 0, std::memory_order_relaxed);
    // The release store follows the flag stores, so a thread that loads the device code with
    // acquire and sees this value also sees these flags.
    FPlugDeviceCode.store(deviceCode, std::memory_order_release);
}

void TDeviceComm::ClearDeviceInfos() {
    std::memset(&FDeviceInfos, 0, sizeof(FDeviceInfos));
    FDeviceInfos.DeviceCode = KOVA_DEV_UNKNOWN;
    // This also clears the plugged flags, so IsUnitPlugged reports no unit once the device data
    // are gone.
    PublishPlugs(nullptr, FDeviceInfos.DeviceCode);
}

bool TDeviceComm::IsUnitPlugged(int unit) const {
    // Units are numbered from 1: unit 1 is FPlugged[0].
    if (unit < 1 || unit > 16) return false;
    return FPlugged[unit - 1].load(std::memory_order_relaxed) != 0;
}

int32_t TDeviceComm::TestTargetFirmware(int ch1, bool testVer, TMsgTarget target) {
    const TKernelCom *k = Kernel();
    if (k == nullptr) return ERR_GEN_FUNCTIONFAILED;
    // The two ECAL targets are checked for their own firmware, without its version. Any other
    // target accepts either kernel firmware and tests the version only when testVer asks for it.
    if (target == TARGET_ECAL) return k->IsFirmwareCompatible(ch1, uint16_t{KOVA_FIRM_ECAL}, false);
    if (target == TARGET_ECAL4)
        return k->IsFirmwareCompatible(ch1, uint16_t{KOVA_FIRM_ECAL4}, false);
    return k->IsFirmwareCompatible(ch1, {KOVA_FIRM_KERNEL, KOVA_FIRM_KERNEL6}, testVer);
}

int32_t TDeviceComm::SelectTargetChannels(const TArrayOfNBCHboolean &sel,
                                          TArrayOfNBCHboolean &channels, TArrayOfNBCHint32 &res,
                                          TMsgTarget target) {
    std::memcpy(channels, sel, sizeof(channels));
    uint8_t first = 255;
    int32_t r;
    if (target == TARGET_ECAL)
        r = TestChannelsSelected(channels, res, first, true, {KOVA_FIRM_ECAL});
    else if (target == TARGET_ECAL4)
        r = TestChannelsSelected(channels, res, first, true, {KOVA_FIRM_ECAL4});
    else
        r = TestChannelsSelected(channels, res, first, true, {KOVA_FIRM_KERNEL, KOVA_FIRM_KERNEL6});
    if (r != ERR_NOERROR) return r;
    // When TestChannelsSelected leaves first at 255, no channel is taken as selected.
    return first == 255 ? int32_t{ERR_GEN_NOCHANNELSELECTED} : int32_t{ERR_NOERROR};
}

bool TDeviceComm::RestoreKeepingRequest(uint8_t *req, uint32_t *plen, size_t unit) {
    // Restoring the links may identify the instrument again with channel
    // commands of its own, which may use the very buffer the request lies
    // in: the request is kept aside meanwhile and put back before it goes.
    const uint32_t len = plen != nullptr ? *plen : 0;
    // The copy is capped at the size of FRequestCopy, while the length is restored in full.
    const size_t bytes = std::min(size_t{len} * unit, sizeof FRequestCopy);
    if (req != nullptr) std::memcpy(FRequestCopy, req, bytes);
    const bool ok = RestoreConn();
    if (req != nullptr) std::memcpy(req, FRequestCopy, bytes);
    if (plen != nullptr) *plen = len;
    return ok;
}

int32_t TDeviceComm::CarryOp(uint8_t *req, uint32_t *plen, size_t unit, TCarryFn fn, void *op) {
    try {
        if (CommandLink() == nullptr) {
            // With no link and no user connection, the error is reported at once. Otherwise the
            // links are restored first, unless a connection is already under way.
            if (!FConnected) return ERR_GEN_NOTCONNECTED;
            if (FConnecting || !RestoreKeepingRequest(req, plen, unit)) return ERR_COMM_COMMFAILED;
        }
        const bool lostIsUnanswered = RetriesLinkLostInCommand();
        auto attempt = [&]() -> int32_t {
            TRcvtComm *link = CommandLink();
            if (link == nullptr) return ERR_COMM_COMMFAILED;
            const bool wasUp = link->IsConnected();
            const int32_t r = fn(op, *link);
            // A link that was up before the command and lost during it counts as a failed command
            // when RetriesLinkLostInCommand is true, which earns it the retry below.
            return r == ERR_GEN_NOTCONNECTED && wasUp && lostIsUnanswered
                       ? int32_t{ERR_COMM_COMMFAILED}
                       : r;
        };
        int32_t r = attempt();
        // There is at most one retry, and only after the links were restored with the request
        // kept.
        if (r == ERR_COMM_COMMFAILED && !FConnecting && RestoreKeepingRequest(req, plen, unit))
            r = attempt();
        return r;
    } catch (...) {
        return ERR_GEN_FUNCTIONFAILED;
    }
}

// ---------------------------------------------------------------------------
// The kinds with links
// ---------------------------------------------------------------------------

TLinkedComm::TLinkedComm(int32_t timeOutMs)
    : TDeviceComm(timeOutMs), FKernelCom(std::make_unique<TKernelCom>(this)) {}

TLinkedComm::~TLinkedComm() = default;

int32_t TLinkedComm::OpenEngine(int n, std::unique_ptr<ILink> link) {
    // n counts from 1, so link n lands in FLinks[n - 1].
    auto engine = std::make_unique<TRcvtComm>(static_cast<uint8_t>(n), FTimeOut);
    int32_t r = engine->Open(std::move(link), true);
    if (r == ERR_NOERROR && !engine->IsConnected()) r = ERR_COMM_CONNECTIONFAILED;
    // The engine is stored even when opening failed, so CloseLinks still closes it. Every failure
    // is reported as ERR_COMM_CONNECTIONFAILED.
    FLinks[n - 1] = std::move(engine);
    if (n == 1) FSocketsCreated = true;
    return r == ERR_NOERROR ? int32_t{ERR_NOERROR} : int32_t{ERR_COMM_CONNECTIONFAILED};
}

int32_t TLinkedComm::FirstConnection() {
    if (!FLinks[0]) return ERR_GEN_NOTCONNECTED;
    int32_t err = 0;
    // A failed identification disconnects before any device data are taken.
    if (!FLinks[0]->InitComm(err)) {
        Disconnect(false, false);
        return ERR_COMM_CONNECTIONFAILED;
    }
    const TCtrlType ct = FLinks[0]->GetCtrlType();
    GetDeviceInfos(ct, FDeviceInfos);
    uint8_t plugged[16]{};
    for (int i = 0; i < NB_CH && i < 16; ++i) plugged[i] = ct.plugged[i] != 0 ? 1 : 0;
    PublishPlugs(plugged, FDeviceInfos.DeviceCode);
    // The other links read the board's order and version from the same
    // record.
    for (int i = 1; i < kMaxLinks; ++i)
        if (FLinks[i]) FLinks[i]->AssignCtrlType(ct);
    // The instrument is driven only in a configuration the library supports;
    // the check disconnects when it fails.
    const int32_t r = TestDeviceConfiguration(true);
    if (r != ERR_NOERROR) return r;
    // The check asks the channels, and goes on without those that do not
    // answer: a board that dropped link 1 meanwhile (or after the HT
    // display) leaves a session that can carry nothing.
    if (!FLinks[0] || !FLinks[0]->IsConnected()) {
        Disconnect(false, false);
        return ERR_COMM_CONNECTIONFAILED;
    }
    return ERR_NOERROR;
}

void TLinkedComm::CloseLinks(bool bSendMsg, bool userDisconnect) {
    // Only a user disconnect clears FConnected. Otherwise CarryOp still sees a connection and
    // tries to restore the links.
    if (userDisconnect) FConnected = false;
    if (bSendMsg && FLinks[0]) {
        int32_t ignored = 0;
        // The stop message goes over link 1 only, and its error is ignored because the links close
        // anyway.
        FLinks[0]->StopComm(ignored);
    }
    ClearDeviceInfos();
    FSocketsCreated = false;
    for (auto &l : FLinks) {
        if (l) l->Close();
        l.reset();
    }
}

int32_t TLinkedComm::TestCommSpeed(int32_t *spd) {
    if (!FLinks[0]) return ERR_GEN_NOTCONNECTED;
    int32_t err = ERR_NOERROR, sp = 0;
    FLinks[0]->TestCommSpeed(sp, err);
    if (spd != nullptr) *spd = sp;
    return err;
}

TCtrlType TLinkedComm::GetCtrlType() const {
    return FLinks[0] ? FLinks[0]->GetCtrlType() : TCtrlType{};
}

TVMERead TLinkedComm::GetVMEReadRes() const {
    return FLinks[0] ? FLinks[0]->GetVMEReadRes() : TVMERead{};
}

// Without link 1, the board is taken to be an OV board.
bool TLinkedComm::IsOVboard() const { return FLinks[0] ? FLinks[0]->IsOVboard() : true; }

int32_t TLinkedComm::LoadBinFile(uint8_t Target, const std::string &FName, bool TestCS,
                                 TArrayOfNBCHboolean &channels, TArrayOfNBCHint32 &res) {
    if (!FLinks[0]) return ERR_GEN_NOTCONNECTED;
    return FLinks[0]->LoadBinFile(Target, FName, TestCS, channels, res);
}

bool TLinkedComm::EnableComBetweenChannels(bool enable) {
    int32_t ignored = 0;
    return FLinks[0] && FLinks[0]->EnableComBetweenChannels(enable, ignored);
}

int32_t TLinkedComm::SendBuffer(int ch1, uint32_t *buf, uint32_t *plen, bool testVer,
                                TMsgTarget target) {
    return Carry(buf, plen, sizeof(uint32_t), [&](TRcvtComm &l) {
        // The firmware test runs inside the carried work, so a retried command tests again.
        const int32_t r = TestTargetFirmware(ch1, testVer, target);
        return r != ERR_NOERROR ? r : l.SendBuffer(ch1, buf, plen);
    });
}

int32_t TLinkedComm::SendBufferGroup(const TArrayOfNBCHboolean &sel, TArrayOfNBCHint32 &res,
                                     uint32_t *buf, uint32_t *plen, uint16_t *plenCh,
                                     TMsgTarget target) {
    return Carry(buf, plen, sizeof(uint32_t), [&](TRcvtComm &l) {
        TArrayOfNBCHboolean channels;
        const int32_t r = SelectTargetChannels(sel, channels, res, target);
        return r != ERR_NOERROR ? r : l.SendBufferGroup(channels, res, buf, plen, plenCh);
    });
}

int32_t TLinkedComm::SendBufferToRcvt(uint8_t *buf, uint32_t *plen, uint32_t cmde) {
    return Carry(buf, plen, 1, [&](TRcvtComm &l) {
        // The command code is cut to 16 bits. The length counts bytes, hence the unit size 1 for
        // keeping the request.
        return l.SendBufferToRcvt(buf, plen, static_cast<uint16_t>(cmde));
    });
}

}  // namespace ferrox
