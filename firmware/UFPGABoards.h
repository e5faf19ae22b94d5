// How the library learns the board identifier of each channel (to know
// which FPGA kind the board carries): one reader per kind of firmware the
// channels run, picked by the factory.
//
// Readers hold nothing; each is owned by the returned shared reference and
// used on the caller's thread, under the connection's lock.
#pragma once

#include <cstdint>
#include <memory>

#include "FerroxDef.h"
#include "UComm.h"

namespace ferrox {

// Board identifiers per channel, index 0 for channel 1; 255 means no board.
using TBoardsID = uint32_t[NB_CH];

class IFPGABoards {
public:
    virtual ~IFPGABoards() = default;
    // Fills the identifiers of the selected channels; false when the
    // channels could not be asked.
    virtual bool GetFPGABoardsID(TBoardsID &aBoardsID, const TArrayOfNBCHboolean &aChannels,
                                 TDeviceComm &aDeviceCom) const = 0;
};

// Channels running a kernel: word 8 of the channel descriptor.
class TKernelBoards final : public IFPGABoards {
public:
    bool GetFPGABoardsID(TBoardsID &aBoardsID, const TArrayOfNBCHboolean &aChannels,
                         TDeviceComm &aDeviceCom) const override;
};

// Channels running the calibration firmware: one group read of the EPROM.
class TEcalBoards final : public IFPGABoards {
public:
    bool GetFPGABoardsID(TBoardsID &aBoardsID, const TArrayOfNBCHboolean &aChannels,
                         TDeviceComm &aDeviceCom) const override;
};

// Channels running the interpreter: the communication board's configuration bytes.
class TInterprBoards final : public IFPGABoards {
public:
    bool GetFPGABoardsID(TBoardsID &aBoardsID, const TArrayOfNBCHboolean &aChannels,
                         TDeviceComm &aDeviceCom) const override;
};

class TBoardsFactory {
public:
    // The common program target of the selected channels (TARGET_KERNEL
    // when they differ).
    static TMsgTarget GetChlTarget(const TArrayOfNBCHboolean &aChannels, const TCtrlType &ct);
    // Null when the channels run the ORCA4 calibration firmware.
    static std::shared_ptr<IFPGABoards> GetFGPGABoardInterf(const TArrayOfNBCHboolean &aChannels,
                                                            TDeviceComm &aDeviceCom);
};

}  // namespace ferrox
