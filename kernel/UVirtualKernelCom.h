// Channel command layer of the simulated instrument: channel descriptions
// and data polls answered with fixed values, nothing sent. Every other
// operation is the real one, and fails where it would need a link.
//
// Owned by its TVirtualComm session, like any TKernelCom; called only by a
// host thread holding the connection's lock.
#pragma once

#include "UKernelCom.h"

namespace ferrox {

class TVirtualKernelCom final : public TKernelCom {
public:
    explicit TVirtualKernelCom(TDeviceComm *deviceComm) : TKernelCom(deviceComm) {}

    // Any channel: a fixed description (no firmware, ranges 10 uA .. 1 A,
    // bandwidth 7; the amplifier of the KOLA192 and WREN120 models). 0.
    int32_t GetChannelInfos(int Channel, TChannelInfos *Infos, bool ErrorIfNotKernel,
                            int32_t *ABoardVu = nullptr, int32_t *AVuSupported = nullptr) override;
    // 0, and none of the outputs is written.
    int32_t GetData(int Channel, TPointsOut &DataBuf, TDataInfos *DataInfos,
                    TCurrentValues *CurValues, TGetDataKind DataType) override;
};

}  // namespace ferrox
