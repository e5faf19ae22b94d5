/*
 * Reads the board identifier of each selected channel in the way their running firmware allows:
 * one kernel request per channel, one group request to the calibration firmware, or the
 * configuration bytes the communication board already holds. The factory first reduces the
 * selection to one program target from DSPprogCode, then returns the matching reader. Identifiers
 * of unselected channels are never written.
 */
#include "UFPGABoards.h"

#include <cstring>

#include "UKernelCom.h"
#include "UMessageBuffer.h"

namespace ferrox {

bool TKernelBoards::GetFPGABoardsID(TBoardsID &aBoardsID, const TArrayOfNBCHboolean &aChannels,
                                    TDeviceComm &aDeviceCom) const {
    uint32_t buf[VME_RAM_SIZE];
    for (int i = 0; i < NB_CH; ++i) {
        if (!aChannels[i]) continue;
        std::memset(buf, 0, sizeof buf);
        buf[0] = CMD_KERNEL_GET_CH_INFOS;
        uint32_t len = 1;
        // The first failing channel stops the read, and the identifiers already written for
        // earlier channels stay in place.
        if (aDeviceCom.SendBuffer(i + 1, buf, &len, false, TARGET_KERNEL) != ERR_NOERROR)
            return false;
        // A reply shorter than 8 words gives identifier 0.
        aBoardsID[i] = len >= 8 ? buf[7] : 0;
    }
    return true;
}

bool TEcalBoards::GetFPGABoardsID(TBoardsID &aBoardsID, const TArrayOfNBCHboolean &aChannels,
                                  TDeviceComm &aDeviceCom) const {
    uint32_t buf[VME_RAM_SIZE] = {CMD_KERNEL_FETCH_EPROM};
    uint32_t len = 1;
    uint16_t lenCh[NB_CH] = {};
    TArrayOfNBCHint32 res{};
    if (aDeviceCom.SendBufferGroup(aChannels, res, buf, &len, lenCh, TARGET_ECAL) != ERR_NOERROR)
        return false;
    uint32_t k = 1;
    for (int i = 0; i < NB_CH; ++i) {
        if (!aChannels[i]) continue;
        // Word k * lenCh[i] of the group reply is read, with k counting the channels found so far;
        // with lenCh 10 on each channel, the first takes buf[9] and the second buf[19]. A position
        // outside 1..len leaves that channel unset and does not advance k.
        const uint32_t pos = k * lenCh[i];
        if (pos >= 1 && pos <= len) {
            aBoardsID[i] = buf[pos - 1];
            ++k;
        }
    }
    return true;
}

bool TInterprBoards::GetFPGABoardsID(TBoardsID &aBoardsID, const TArrayOfNBCHboolean &aChannels,
                                     TDeviceComm &aDeviceCom) const {
    const TCtrlType ct = aDeviceCom.GetCtrlType();
    for (int i = 0; i < NB_CH; ++i)
        if (aChannels[i]) aBoardsID[i] = ct.cfg[i];
    return true;
}

TMsgTarget TBoardsFactory::GetChlTarget(const TArrayOfNBCHboolean &aChannels, const TCtrlType &ct) {
    bool any = false;
    // Mixed targets give TARGET_KERNEL, and so does a selection with no channel. PRGM_ECAL4 maps
    // to TARGET_ECAL4, for which the factory returns null.
    TMsgTarget common = TARGET_KERNEL;
    for (int i = 0; i < NB_CH; ++i) {
        if (!aChannels[i]) continue;
        TMsgTarget t;
        switch (ct.DSPprogCode[i]) {
            case PRGM_INTERPR:
                t = TARGET_INTERPR;
                break;
            case PRGM_ECAL:
                t = TARGET_ECAL;
                break;
            case PRGM_ECAL4:
                t = TARGET_ECAL4;
                break;
            default:
                t = TARGET_KERNEL;
                break;
        }
        if (!any) {
            common = t;
            any = true;
        } else if (t != common) {
            return TARGET_KERNEL;
        }
    }
    return common;
}

std::shared_ptr<IFPGABoards> TBoardsFactory::GetFGPGABoardInterf(
    const TArrayOfNBCHboolean &aChannels, TDeviceComm &aDeviceCom) {
    switch (GetChlTarget(aChannels, aDeviceCom.GetCtrlType())) {
        case TARGET_KERNEL:
            return std::make_shared<TKernelBoards>();
        case TARGET_ECAL:
            return std::make_shared<TEcalBoards>();
        case TARGET_INTERPR:
            return std::make_shared<TInterprBoards>();
        default:
            return nullptr;
    }
}

}  // namespace ferrox
