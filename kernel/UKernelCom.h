// Channel command layer: the operations that talk to the kernel firmware of
// the channel boards. Channels are numbered from 1 here.
//
// Owned by its device session and called only by a host thread that holds
// the connection's lock. An operation that the layer does not provide
// answers ERR_GEN_FUNCTIONFAILED.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "FerroxDef.h"

namespace ferrox {

enum TGetDataKind : int {
    GET_DATA_AND_CURVALUES = 0,
    GET_PYRADATA_AND_CURVALUES = 1,
    GET_CURVALUES = 2,
};

class TKernelCom {
public:
    virtual ~TKernelCom() = default;

    virtual int32_t TestCommSpeed(int /*ch*/, int32_t* /*spd*/) { return ERR_GEN_FUNCTIONFAILED; }
    virtual int32_t GetChannelInfos(int /*ch*/, TChannelInfos* /*infos*/, bool /*quick*/) {
        return ERR_GEN_FUNCTIONFAILED;
    }
    virtual int32_t GetMessage(int /*ch*/, std::string& /*msg*/) { return ERR_GEN_FUNCTIONFAILED; }
    virtual uint32_t GetChannelFloatFormat(int /*ch*/) { return KOVA_FLOAT_TYPE_TI; }
    virtual int32_t GetHardConf(int /*ch*/, THardwareConf* /*conf*/) {
        return ERR_GEN_FUNCTIONFAILED;
    }
    virtual int32_t SetHardConf(int /*ch*/, const THardwareConf& /*conf*/) {
        return ERR_GEN_FUNCTIONFAILED;
    }
    virtual int32_t GetOptErr(int /*ch*/, int32_t* /*err*/, int32_t* /*pos*/) {
        return ERR_GEN_FUNCTIONFAILED;
    }
    virtual int32_t StartChannel(int /*ch*/) { return ERR_GEN_FUNCTIONFAILED; }
    virtual int32_t StopChannel(int /*ch*/) { return ERR_GEN_FUNCTIONFAILED; }
    virtual int32_t StartChannels(const TArrayOfNBCHboolean& /*sel*/, TArrayOfNBCHint32& /*res*/) {
        return ERR_GEN_FUNCTIONFAILED;
    }
    virtual int32_t StopChannels(const TArrayOfNBCHboolean& /*sel*/, TArrayOfNBCHint32& /*res*/) {
        return ERR_GEN_FUNCTIONFAILED;
    }
    virtual int32_t LoadProtocol(int /*ch*/, const std::string& /*fname*/,
                                 const std::vector<TEccParam>& /*params*/, bool /*first*/,
                                 bool /*last*/, bool /*display*/) {
        return ERR_GEN_FUNCTIONFAILED;
    }
    virtual int32_t UpdateParams(int /*ch*/, int32_t /*techIndx*/,
                                 const std::vector<TEccParam>& /*params*/,
                                 const std::string& /*fname*/) {
        return ERR_GEN_FUNCTIONFAILED;
    }
    virtual int32_t GetTechniqueInfos(int /*ch*/, int32_t /*techIndx*/, TTechniqueInfos* /*t*/) {
        return ERR_GEN_FUNCTIONFAILED;
    }
    virtual int32_t GetParamInfos(int /*ch*/, int32_t /*techIndx*/, TTechniqueInfos* /*t*/) {
        return ERR_GEN_FUNCTIONFAILED;
    }
    virtual int32_t SetExperimentInfos(int /*ch*/, const TExperimentInfos& /*e*/) {
        return ERR_GEN_FUNCTIONFAILED;
    }
    virtual int32_t GetExperimentInfos(int /*ch*/, TExperimentInfos* /*e*/) {
        return ERR_GEN_FUNCTIONFAILED;
    }
    // Fills data (words of the rows) and the descriptions.
    virtual int32_t GetData(int /*ch*/, std::vector<uint32_t>& /*data*/, TDataInfos* /*infos*/,
                            TCurrentValues* /*values*/, TGetDataKind /*kind*/) {
        return ERR_TECH_DATACORRUPTED;
    }
    virtual int32_t GetDataBk(int /*ch*/, std::vector<uint32_t>& /*data*/, TDataInfos* /*infos*/,
                              TCurrentValuesBk* /*values*/, TGetDataKind /*kind*/) {
        return ERR_TECH_DATACORRUPTED;
    }
};

}  // namespace ferrox
