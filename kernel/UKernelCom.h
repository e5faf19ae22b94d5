// Channel command layer: the operations that talk to the firmware of the
// channel boards with kernel commands (buffers of 32-bit words whose first
// word is a CMD_KERNEL_* code). Channels are numbered from 1 here.
//
// Owned by its device session, which it reaches through a plain pointer
// (the session outlives it). Called only by a host thread that holds the
// connection's lock, so one command at a time is in flight per connection;
// the per-channel arrays and the command buffer need no lock of their own.
//
// Channel range: 1..16, and 1..64 on the 64-channel model, whose channels
// sit eight to a module; firmware tables of the communication board are
// per module there, and a channel's firmware is its module's.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "FerroxDef.h"
#include "UComm.h"
#include "UKernelCodes.h"
#include "UProtocol.h"

namespace ferrox {

enum TGetDataKind : int {
    GET_DATA_AND_CURVALUES = 0,
    GET_PYRADATA_AND_CURVALUES = 1,
    GET_CURVALUES = 2,
};

// Where a data poll writes its points: `cap` words at `words`, from the
// first; `count` receives how many it wrote (points beyond `cap` are left
// out). The exports pass the host's own buffer, so that a point is copied
// once on its way from the command buffer.
struct TPointsOut {
    uint32_t *words = nullptr;
    size_t cap = 0;
    size_t count = 0;
};

// Kernel 6 versions: major byte (bits 16..23) and smallest minor byte (8..15).
inline constexpr uint32_t KERNEL6_REQ_VERSION_MAJOR = 0;
inline constexpr uint32_t KERNEL6_REQ_VERSION_MINOR = 0;

class TKernelCom {
public:
    // deviceComm may be null only for test doubles that override every
    // operation they are asked for.
    explicit TKernelCom(TDeviceComm *deviceComm = nullptr);
    virtual ~TKernelCom() = default;
    TKernelCom(const TKernelCom &) = delete;
    TKernelCom &operator=(const TKernelCom &) = delete;

    // ---- firmware and version rules
    // Target of a single-channel command from the firmware the channel runs.
    void GetChannelRunningFirmwareAsTarget(TMsgTarget &Atarget, int Aindx) const;
    // 0 when the channel runs firmwareAllowed (or one of the set), in a
    // version that suits the instrument when TestVersion; else -4, -308,
    // -9 or -309.
    int32_t IsFirmwareCompatible(int Channel, uint16_t firmwareAllowed, bool TestVersion) const;
    int32_t IsFirmwareCompatible(int Channel, std::initializer_list<uint8_t> firmwareAllowed,
                                 bool TestVersion) const;
    bool IsVersionCompatible(const std::string &version) const;
    bool IsVersionCompatible(uint32_t version) const;
    bool IsVersionCompatible(uint8_t firmware, uint32_t version) const;
    // Ties a technique file's version text to the instrument.
    bool IsEccCompatible(uint8_t firmware, const std::string &version) const;
    static std::string GetMajorVersion(const std::string &version);
    int32_t GetDeviceCode() const;
    // Highest channel number of the connected model (16, or 64 on the
    // 64-channel model).
    int MaxChannel() const;
    // Unit (channel board, or module on the 64-channel model) of a channel.
    int UnitOf(int Channel) const;

    // ---- channel information and state
    virtual int32_t GetChannelInfos(int Channel, TChannelInfos *Infos, bool ErrorIfNotKernel,
                                    int32_t *ABoardVu = nullptr, int32_t *AVuSupported = nullptr);
    virtual int32_t GetMessage(int Channel, std::string &msg);
    virtual int32_t GetOptErr(int ch, int32_t *OptErr, int32_t *OptPos);
    virtual int32_t SetHardConf(int ch, const THardwareConf &HardConf);
    virtual int32_t GetHardConf(int ch, THardwareConf *HardConf);
    virtual int32_t TestCommSpeed(int Channel, int32_t *sp);
    virtual uint32_t GetChannelFloatFormat(int Channel);
    std::string GetFPGAFileName(uint8_t Atarget) const;
    int32_t InitKernel(const TArrayOfNBCHboolean &Channels, TArrayOfNBCHint32 &res);

    // ---- FPGA programming (firmware/UKernelFPGA.cpp)
    // Programs the FPGA of kind aFPGATarget (XILINX_TARGET or LATTICE_TARGET)
    // of the selected channels whose board carries that kind and whose FPGA
    // is not configured yet (or every one with ForceLoad).
    int32_t LoadFirmwareFPGA(const std::string &xFilename, const TArrayOfNBCHboolean &Channels,
                             TArrayOfNBCHint32 &res, bool ForceLoad, uint8_t aFPGATarget);
    // Board identifiers of the selected channels (ORCA3 family only; true
    // without reading anything on the others).
    bool GetDeviceBoardsID(uint32_t (&aBoardsID)[NB_CH], const TArrayOfNBCHboolean &aChannels);
    // FPGA versions and configured flags of the selected channels (into
    // FXilinxVer and FXilinxConfigured); res receives each channel's code.
    int32_t GetXilinxVer(const TArrayOfNBCHboolean &Channels, TArrayOfNBCHint32 &res);

    // ---- starting and stopping
    virtual int32_t StartChannel(int Channel);
    virtual int32_t StopChannel(int Channel);
    virtual int32_t StartChannels(const TArrayOfNBCHboolean &Channels, TArrayOfNBCHint32 &res);
    virtual int32_t StopChannels(const TArrayOfNBCHboolean &Channels, TArrayOfNBCHint32 &res);

    // ---- experiment and technique information
    virtual int32_t SetExperimentInfos(int Channel, const TExperimentInfos &ExpInfos);
    virtual int32_t GetExperimentInfos(int Channel, TExperimentInfos *ExpInfos);
    virtual int32_t GetTechniqueInfos(int Channel, int32_t TechIndx, TTechniqueInfos *TechInfos);
    virtual int32_t GetParamInfos(int Channel, int32_t TechIndx, TTechniqueInfos *TechInfos);

    // ---- techniques and data
    // Loads one technique of a sequence into the channel's technique memory.
    virtual int32_t LoadProtocol(int Channel, const std::string &FName,
                                 const std::vector<TEccParam> &Params, bool FirstProtocol,
                                 bool LastProtocol, bool DisplayParams);
    // Changes parameters of a loaded technique (at most 10 at once).
    virtual int32_t UpdateParams(int Channel, int32_t TechIndx,
                                 const std::vector<TEccParam> &Params,
                                 const std::string &EccFileName);
    // Shows a load's file name and parameters (on standard error: pages of
    // 25 lines). Always 0: there is nobody to cancel.
    int32_t DisplayParameters(const std::string &aName, const std::vector<TEccParam> &aParams);
    // Points gathered since the last poll, and the current values.
    virtual int32_t GetData(int Channel, TPointsOut &DataBuf, TDataInfos *DataInfos,
                            TCurrentValues *CurValues, TGetDataKind DataType);
    virtual int32_t GetDataBk(int Channel, TPointsOut &DataBuf, TDataInfos *DataInfos,
                              TCurrentValuesBk *CurValues, TGetDataKind DataType);
    // Limits of an electrode range: half-range by its code, moved by the
    // offset and divided by the gain factor; both 0 for an unknown range.
    static void DefineERange(uint32_t ERange, float ERangeDC, uint32_t aGain, float &ERangeMin,
                             float &ERangeMax);
    // The label of a parameter record: up to the first NUL, at most 64 bytes.
    static std::string ConvertArrayOfCharToString(const char *arrayofchar, int last);

protected:
    // Clears the command buffer, writes the words, sends them to the channel
    // with the target of its running firmware; the answer is in FBuf/FLen.
    int32_t Exchange(int Channel, std::initializer_list<uint32_t> words, bool testVer = true);
    // Sends the first len words of FBuf as they stand (same rules).
    int32_t Transmit(int Channel, uint32_t len, bool testVer = true);
    // Asks the channel for its points (none for GET_CURVALUES) after
    // emptying DataBuf and clearing DataInfos; the answer is in FBuf/FLen.
    int32_t RequestData(int Channel, TPointsOut &DataBuf, TDataInfos *DataInfos,
                        TGetDataKind DataType);
    // The word that carries a parameter's value to this channel.
    uint32_t ParameterWord(int Channel, const TEccParam &p) const;
    int32_t ExchangeGroup(uint32_t code, const TArrayOfNBCHboolean &Channels,
                          TArrayOfNBCHint32 &res);
    // Answer word k, 0 beyond the answer.
    uint32_t Word(uint32_t k) const { return k < FLen ? FBuf[k] : 0; }
    TCtrlType CtrlType() const;
    // The session; throws (turned into "function failed") for a test double
    // built without one.
    TDeviceComm &Dev() const {
        if (FDeviceComm == nullptr) throw std::logic_error("no device session");
        return *FDeviceComm;
    }
    bool ValidChannel(int Channel) const { return Channel >= 1 && Channel <= MaxChannel(); }

    // Per channel, 1..64 at index channel - 1.
    uint16_t FNbProtocols[NB_CH64]{};
    int32_t FMemoryIndex[NB_CH64]{};
    TDeviceComm *FDeviceComm;
    // Per channel, 1..64 at index channel - 1.
    int32_t ChannelFloatFormat[NB_CH64]{};
    int32_t ChannelCPUCIENumber[NB_CH64]{};

    // FPGA state read by GetXilinxVer, index 0 for channel 1.
    uint32_t FXilinxVer[NB_CH]{};
    bool FXilinxConfigured[NB_CH]{};

    uint32_t FBuf[VME_RAM_SIZE]{};  // the command and its answer
    uint32_t FLen = 0;              // words of the answer
    // Record values of the technique being loaded, patched with the host's
    // parameters (the parsed file itself is shared by every load of it).
    std::vector<uint32_t> FValues;
};

}  // namespace ferrox
