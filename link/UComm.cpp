#include "UComm.h"

#include <algorithm>
#include <cstring>

#include "UKernelCom.h"
#include "URcvtComm.h"

namespace ferrox {

bool TDeviceComm::GetPlugged(uint8_t *flags, int size) const {
    if (flags == nullptr || size < 1 || size > 16) return false;
    for (int i = 0; i < size; ++i) flags[i] = FPlugged[i].load(std::memory_order_relaxed);
    return true;
}

void TDeviceComm::PublishPlugs(const uint8_t *flags, int32_t deviceCode) {
    for (int i = 0; i < 16; ++i)
        FPlugged[i].store(flags != nullptr && flags[i] != 0 ? 1 : 0, std::memory_order_relaxed);
    FPlugDeviceCode.store(deviceCode, std::memory_order_release);
}

bool TDeviceComm::IsUnitPlugged(int unit) const {
    if (unit < 1 || unit > 16) return false;
    return FPlugged[unit - 1].load(std::memory_order_relaxed) != 0;
}

int32_t TDeviceComm::TestTargetFirmware(int ch1, bool testVer, TMsgTarget target) {
    const TKernelCom *k = Kernel();
    if (k == nullptr) return ERR_GEN_FUNCTIONFAILED;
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
    return first == 255 ? int32_t{ERR_GEN_NOCHANNELSELECTED} : int32_t{ERR_NOERROR};
}

bool TDeviceComm::RestoreKeepingRequest(uint8_t *req, uint32_t *plen, size_t unit) {
    // Restoring the links may identify the instrument again with channel
    // commands of its own, which may use the very buffer the request lies
    // in: the request is kept aside meanwhile and put back before it goes.
    const uint32_t len = plen != nullptr ? *plen : 0;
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
            if (!FConnected) return ERR_GEN_NOTCONNECTED;
            if (FConnecting || !RestoreKeepingRequest(req, plen, unit)) return ERR_COMM_COMMFAILED;
        }
        const bool lostIsUnanswered = RetriesLinkLostInCommand();
        auto attempt = [&]() -> int32_t {
            TRcvtComm *link = CommandLink();
            if (link == nullptr) return ERR_COMM_COMMFAILED;
            const bool wasUp = link->IsConnected();
            const int32_t r = fn(op, *link);
            return r == ERR_GEN_NOTCONNECTED && wasUp && lostIsUnanswered
                       ? int32_t{ERR_COMM_COMMFAILED}
                       : r;
        };
        int32_t r = attempt();
        if (r == ERR_COMM_COMMFAILED && !FConnecting && RestoreKeepingRequest(req, plen, unit))
            r = attempt();
        return r;
    } catch (...) {
        return ERR_GEN_FUNCTIONFAILED;
    }
}

}  // namespace ferrox
