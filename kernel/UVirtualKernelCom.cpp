/*
 * Answers the simulated instrument's channel queries with a fixed description chosen by device
 * code, and its data polls with success and no data.
 */
#include "UVirtualKernelCom.h"

#include <cstring>

namespace ferrox {

int32_t TVirtualKernelCom::GetChannelInfos(int Channel, TChannelInfos *Infos,
                                           bool /*ErrorIfNotKernel*/, int32_t *ABoardVu,
                                           int32_t *AVuSupported) {
    try {
        if (Infos == nullptr) return ERR_GEN_FUNCTIONFAILED;
        // Zeroing first leaves every field not set below at 0. Channel is stored one lower, so
        // channel 1 becomes 0.
        std::memset(Infos, 0, sizeof(*Infos));
        Infos->Channel = Channel - 1;
        Infos->MaxIRange = KOVA_IRANGE_1A;
        Infos->MinIRange = KOVA_IRANGE_10uA;
        Infos->MaxBandwidth = KOVA_BW_7;
        if (ABoardVu != nullptr) *ABoardVu = 0;
        if (AVuSupported != nullptr) *AVuSupported = 0;
        // Only the KOLA192 and WREN120 models get an amplifier code, and the WREN120 also reports
        // a Z board.
        switch (GetDeviceCode()) {
            case KOVA_DEV_KOLA192:
                Infos->AmpCode = KOVA_AMPL_80A;
                break;
            case KOVA_DEV_WREN120:
                Infos->AmpCode = KOVA_AMPL_WB120;
                Infos->Zboard = 1;
                break;
            default:
                break;
        }
        return ERR_NOERROR;
    } catch (...) {
        return ERR_GEN_FUNCTIONFAILED;
    }
}

int32_t TVirtualKernelCom::GetData(int /*Channel*/, TPointsOut & /*DataBuf*/,
                                   TDataInfos * /*DataInfos*/, TCurrentValues * /*CurValues*/,
                                   TGetDataKind /*DataType*/) {
    return ERR_NOERROR;
}

}  // namespace ferrox
