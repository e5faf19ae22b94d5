// The exported functions: argument checks, connection look-up, the
// connection's lock around the work, and error codes. No exception ever
// leaves an export.
//
// Every export may be called from any host thread. Channel numbers are
// 0-based here; the channel command layer counts from 1.
#include <cstring>
#include <string>
#include <vector>

#include "Env.h"
#include "FerroxDef.h"
#include "Global.h"
#include "Library.h"
#include "SecondName.h"
#include "UComm.h"
#include "UConnManager.h"
#include "UKernelCom.h"
#include "UProtocol.h"
#include "UUsbInfo.h"

using namespace ferrox;

namespace {

// Highest 0-based channel accepted by the checks that allow 64 channels; the operation always
// receives the channel plus 1, so 63 reaches the command layer as 64.
constexpr int kMaxCh64 = 63;
// Highest 0-based channel for the exports limited to 16 channels or units, such as the board
// queries and the Bk and PYRA data reads.
constexpr int kMaxCh16 = 15;
// Upper bound on *plen, in 32-bit words, for a raw channel message; the lower bound is 1.
constexpr uint32_t kMaxVmeWords = 1022;
// Upper bound on *plen, in bytes, for a message sent with SendRcvt; the lower bound is 1.
constexpr uint32_t kMaxRcvtBytes = 1000;
// Number of 32-bit words every data export assumes in the host's data buffer: DataCopy zeroes up
// to this many, so a host buffer must hold at least 1000 words.
constexpr size_t kDataBufferWords = 1000;

// Holds the connection's lock for the lifetime of the object.
class TLockHold {
public:
    // Does not acquire: it only takes over a lock that Frame has already obtained with Acquire, so
    // the Release in the destructor pairs with that one successful Acquire.
    explicit TLockHold(TConnectionSync &c) : FConn(c) {}
    ~TLockHold() { FConn.Release(); }
    // Copying is removed so that Release runs exactly once for each hold.
    TLockHold(const TLockHold &) = delete;
    TLockHold &operator=(const TLockHold &) = delete;

private:
    // A reference only; in Frame the shared_ptr conn is declared before the hold, so it is
    // destroyed after it and the connection outlives the Release.
    TConnectionSync &FConn;
};

// The common frame: look-up, argument checks (in the order the check
// returns them), the lock, the operation. `check` answers true when the
// arguments pass; `op` receives the session.
template <class Check, class Op>
int32_t Frame(int32_t id, Check &&check, Op &&op) noexcept {
    // Stays "function failed" only when an exception escapes before op assigns a result.
    int32_t result = ERR_GEN_FUNCTIONFAILED;
    try {
        // Both references are kept until the lock is given back, so that a
        // connection closed by another thread meanwhile stays alive.
        std::shared_ptr<TConnectionSync> conn = ConnManager().Get(id);
        // Null both when the identifier is unknown and when the connection has no session; both
        // cases give "not connected".
        std::shared_ptr<TDeviceComm> session = conn ? conn->DeviceComm() : nullptr;
        // The order of these three returns is the order callers see: an unknown identifier is
        // reported even with bad arguments, and bad arguments are reported without touching the
        // lock.
        if (!session) return ERR_GEN_NOTCONNECTED;
        if (!check()) return ERR_GEN_INVALIDPARAMETERS;
        // When Acquire answers false, nothing runs and the call reports "in progress"; no hold is
        // made, so Release is not called.
        if (!conn->Acquire()) return ERR_GEN_FUNCTIONINPROGRESS;
        TLockHold hold(*conn);
        // Any exception from op, including TOperationFailed from KernelOf or CopyParams, is caught
        // below and becomes "function failed"; the hold still releases the lock during unwinding.
        result = op(*session);
    } catch (...) {
        result = ERR_GEN_FUNCTIONFAILED;
    }
    return result;
}

// The channel command object of a session; throws when the session has
// none, which the frame turns into "function failed".
struct TOperationFailed {};
TKernelCom &KernelOf(TDeviceComm &s) {
    TKernelCom *k = s.Kernel();
    // Thrown rather than returned so every operation can use the kernel directly; Frame's catch
    // turns it into "function failed" after releasing the lock.
    if (k == nullptr) throw TOperationFailed{};
    return *k;
}

// Host channel flags (1 selects, anything else does not) to the library's
// selection and result arrays.
void BuildChannelArrays(const uint8_t *flags, int len, TArrayOfNBCHboolean &sel,
                        TArrayOfNBCHint32 &res) {
    // Both whole arrays are cleared, so channels at or beyond len stay unselected and their
    // results start at 0.
    std::memset(sel, 0, sizeof(sel));
    std::memset(res, 0, sizeof(res));
    // Only a flag of exactly 1 selects: flags {1, 2, 0} give a selection of {1, 0, 0}; i < NB_CH
    // keeps the loop inside the arrays whatever len is.
    for (int i = 0; i < len && i < NB_CH; ++i) sel[i] = flags[i] == 1 ? 1 : 0;
}

std::vector<TEccParam> CopyParams(const TEccParams &params) {
    // A negative len passes the exports' len != 0 checks; the throw here is what turns it into
    // "function failed".
    if (params.len < 0) throw TOperationFailed{};  // a negative count cannot be copied
    // The command layer gets its own copy of the host's records, taken while the lock is held.
    return std::vector<TEccParam>(params.pParams, params.pParams + params.len);
}

// The unit test behind the plug queries: number 0..15, no lock taken.
bool IsUnitPlugged(const TDeviceComm &session, int number) {
    // Out-of-range numbers answer false without asking the session.
    if (number < 0 || number > 15) return false;
    // The session counts units from 1, so host unit 0 is asked as 1.
    return session.IsUnitPlugged(number + 1);
}

// The session of an identifier, or null.
std::shared_ptr<TDeviceComm> SessionOf(int32_t id) {
    // Neither takes the connection lock nor checks the arguments; the plug queries that use it run
    // without Frame.
    std::shared_ptr<TConnectionSync> conn = ConnManager().Get(id);
    return conn ? conn->DeviceComm() : nullptr;
}

// A raw channel message in either target.
int32_t SendVme(int32_t ID, uint8_t ch, uint32_t *pbuf, uint32_t *plen, bool checkKernel,
                TMsgTarget target) noexcept {
    return Frame(
        ID,
        [&] {
            // Example: ch 63 with *plen 1022 passes; ch 64 or *plen 0 fails with "invalid
            // parameters" before the lock is taken.
            return pbuf != nullptr && plen != nullptr && ch <= kMaxCh64 && *plen >= 1 &&
                   *plen <= kMaxVmeWords;
        },
        [&](TDeviceComm &s) { return s.SendBuffer(ch + 1, pbuf, plen, checkKernel, target); });
}

int32_t SendRcvt(int32_t ID, uint8_t *pbuf, uint32_t *plen, uint32_t cmde) noexcept {
    return Frame(
        ID,
        [&] { return pbuf != nullptr && plen != nullptr && *plen >= 1 && *plen <= kMaxRcvtBytes; },
        [&](TDeviceComm &s) { return s.SendBufferToRcvt(pbuf, plen, cmde); });
}

int32_t StartStopChannels(int32_t ID, uint8_t *pChannels, int32_t *pResults, uint8_t length,
                          bool start) noexcept {
    return Frame(
        ID,
        [&] { return pChannels != nullptr && pResults != nullptr && length >= 1 && length <= 16; },
        [&](TDeviceComm &s) {
            TArrayOfNBCHboolean sel;
            TArrayOfNBCHint32 res;
            BuildChannelArrays(pChannels, length, sel, res);
            TKernelCom &k = KernelOf(s);
            // The command returns one code for the whole call and fills res with one code per
            // channel.
            const int32_t r = start ? k.StartChannels(sel, res) : k.StopChannels(sel, res);
            // Only the first length results are copied back, so the host's pResults needs just
            // length entries.
            std::memcpy(pResults, res, length * sizeof(int32_t));
            return r;
        });
}

// Runs the data operation with the host's data buffer as the place for its
// points (at most one buffer's worth, copied there straight from the command
// buffer); the rest of the buffer, or all of it when the operation fails, is
// zeroed.
template <class Op>
int32_t DataCopy(uint32_t *pbuf, Op &&op) {
    // The operation writes its points straight into the host buffer, with room for
    // kDataBufferWords words.
    TPointsOut points{pbuf, kDataBufferWords};
    int32_t r;
    try {
        r = op(points);
    } catch (...) {
        // On an exception the whole buffer is cleared before rethrowing, so the host never sees a
        // partial copy; Frame then reports "function failed".
        std::memset(pbuf, 0, kDataBufferWords * sizeof(uint32_t));
        throw;
    }
    // Example: success with 240 points zeroes words 240 to 999; any error code zeroes all 1000; a
    // count above 1000 is capped so the zeroing length never goes negative.
    const size_t n = r == ERR_NOERROR ? std::min(points.count, kDataBufferWords) : 0;
    std::memset(pbuf + n, 0, (kDataBufferWords - n) * sizeof(uint32_t));
    return r;
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------- connection

FERROX_API Integer OV_Connect(const char *pstr, Byte TimeOut, pint32 pID, PDeviceInfos pInfos) {
    try {
        // Runs before every check, including the library-loaded test.
        platform::PrepareLoadingThread();
        if (!LocalInfos.LibInitialized) return ERR_GEN_LIBNOTCORRECTLYLOADED;
        if (pstr == nullptr || pstr[0] == '\0' || pID == nullptr || pInfos == nullptr)
            return ERR_GEN_INVALIDPARAMETERS;
        // pInfos is reset before the open, so on any later failure the host finds zeros and an
        // unknown device code.
        std::memset(pInfos, 0, sizeof(*pInfos));
        pInfos->DeviceCode = KOVA_DEV_UNKNOWN;
        int32_t id = -1;
        // TimeOut is in seconds and Open takes milliseconds: 5 becomes 5000; a Byte cannot exceed
        // 255, so the product fits easily.
        const int32_t r = ConnManager().Open(pstr, static_cast<int32_t>(TimeOut) * 1000, id);
        *pID = id;
        if (r != ERR_NOERROR) return r;
        std::shared_ptr<TConnectionSync> conn = ConnManager().Get(id);
        std::shared_ptr<TDeviceComm> session = conn ? conn->DeviceComm() : nullptr;
        // A connection closed by another thread between Open and Get is reported as a connection
        // failure.
        if (!session) return ERR_COMM_CONNECTIONFAILED;
        // A copy is taken from the session, then copied byte for byte into the host's record.
        const TDeviceInfos infos = session->DeviceInfos();
        std::memcpy(pInfos, &infos, sizeof(infos));
        return ERR_NOERROR;
    } catch (...) {
        return ERR_GEN_FUNCTIONFAILED;
    }
}

FERROX_API Integer OV_Disconnect(Integer ID) {
    try {
        // Unknown identifiers and exceptions are ignored: disconnecting always reports success.
        ConnManager().Close(ID);
    } catch (...) {
    }
    return ERR_NOERROR;
}

FERROX_API Integer OV_TestConnection(Integer ID) {
    // No arguments to check; only the look-up and the lock can fail before TestConn runs.
    return Frame(
        ID, [] { return true; }, [](TDeviceComm &s) { return s.TestConn(); });
}

FERROX_API Integer OV_TestCommSpeed(Integer ID, Byte Channel, pint32 spd_rcvt, pint32 spd_kernel) {
    return Frame(
        ID, [&] { return Channel <= kMaxCh64 && spd_rcvt != nullptr && spd_kernel != nullptr; },
        [&](TDeviceComm &s) {
            // The kernel speed is measured only when the first test succeeded; otherwise its error
            // is returned and spd_kernel is left as it was.
            int32_t r = s.TestCommSpeed(spd_rcvt);
            // Channel + 1 goes only to the kernel test; the first test takes no channel.
            if (r == ERR_NOERROR) r = KernelOf(s).TestCommSpeed(Channel + 1, spd_kernel);
            return r;
        });
}

FERROX_API Boolean OV_GetUSBdeviceinfos(Cardinal USBindex, PAnsiChar pcompany, puint32 pcompanysize,
                                        PAnsiChar pdevice, puint32 pdevicesize, PAnsiChar pSN,
                                        puint32 pSNsize) {
    Boolean result = 0;
    try {
        if (pcompany == nullptr || pdevice == nullptr || pSN == nullptr ||
            pcompanysize == nullptr || pdevicesize == nullptr || pSNsize == nullptr)
            return 0;
        // Each buffer must hold at least 2 bytes because the failure path below writes '?' and a
        // terminator into every one.
        if (*pcompanysize < 2 || *pdevicesize < 2 || *pSNsize < 2) return 0;
        struct Out {
            char *buf;
            uint32_t *size;
        } outs[3] = {{pcompany, pcompanysize}, {pdevice, pdevicesize}, {pSN, pSNsize}};
        // Every buffer is cleared over its whole declared size before anything is written.
        for (const Out &o : outs) std::memset(o.buf, 0, *o.size);
        std::string texts[3];
        // On failure all three buffers hold "?", every size becomes 2, and the answer is 0.
        if (!ReadUsbDeviceStrings(USBindex, texts[0], texts[1], texts[2])) {
            for (const Out &o : outs) {
                o.buf[0] = '?';
                o.buf[1] = '\0';
                *o.size = 2;
            }
            return 0;
        }
        for (int i = 0; i < 3; ++i) {
            const size_t len = texts[i].size();
            // An empty string leaves that buffer zeroed and its size unchanged.
            if (len == 0) continue;
            // When the text fits with its terminator, the size becomes the length plus 1: 5
            // characters in a 16-byte buffer give a size of 6.
            if (len < *outs[i].size) {
                std::memcpy(outs[i].buf, texts[i].c_str(), len + 1);
                *outs[i].size = static_cast<uint32_t>(len + 1);
            } else {
                // Otherwise exactly *size bytes are copied and the size is left as the host gave
                // it.
                std::memcpy(outs[i].buf, texts[i].data(), *outs[i].size);
            }
        }
        result = 1;
    } catch (...) {
    }
    return result;
}

// ------------------------------------------------- instrument and channels

FERROX_API Integer OV_GetChannelsPlugged(Integer ID, puint8 pChPlugged, Byte Size) {
    try {
        // Runs without Frame, so no lock is taken and "not connected" is tested before the
        // parameters.
        std::shared_ptr<TDeviceComm> session = SessionOf(ID);
        if (!session) return ERR_GEN_NOTCONNECTED;
        // Size gives the number of entries GetPlugged fills; it must be 1 to 16.
        if (pChPlugged == nullptr || Size < 1 || Size > 16) return ERR_GEN_INVALIDPARAMETERS;
        if (!session->GetPlugged(pChPlugged, Size)) return ERR_GEN_FUNCTIONFAILED;
        return ERR_NOERROR;
    } catch (...) {
        return ERR_GEN_FUNCTIONFAILED;
    }
}

// OV_GetModulesPlugged is declared with the same parameters and OV_GetChannelsPlugged as its
// target.
FERROX_SECOND_NAME(Integer, OV_GetModulesPlugged, (Integer ID, puint8 pChPlugged, Byte Size),
                   OV_GetChannelsPlugged);

FERROX_API Boolean OV_IsChannelPlugged(Integer ID, Byte ch) {
    try {
        std::shared_ptr<TDeviceComm> session = SessionOf(ID);
        if (!session) return 0;
        int number = ch;
        // On CELLA196 devices the channel is first mapped to its module number by GetCELLAmodule0;
        // on other devices the channel number is used as is.
        if (session->PlugDeviceCode() == KOVA_DEV_CELLA196) number = GetCELLAmodule0(ch);
        // Every failure, including an out-of-range number or an unknown identifier, answers 0
        // rather than an error code.
        return IsUnitPlugged(*session, number) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

FERROX_API Boolean OV_IsModulePlugged(Integer ID, Byte md) {
    try {
        std::shared_ptr<TDeviceComm> session = SessionOf(ID);
        if (!session) return 0;
        // Module queries answer 0 for every device code other than CELLA196.
        if (session->PlugDeviceCode() != KOVA_DEV_CELLA196) return 0;
        return IsUnitPlugged(*session, md) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

FERROX_API Integer OV_GetChannelInfos(Integer ID, Byte ch, PChannelInfos pInfos) {
    return Frame(
        ID, [&] { return pInfos != nullptr && ch <= kMaxCh16; },
        [&](TDeviceComm &s) { return KernelOf(s).GetChannelInfos(ch + 1, pInfos, false); });
}

FERROX_SECOND_NAME(Integer, OV_GetModuleInfos, (Integer ID, Byte ch, PChannelInfos pInfos),
                   OV_GetChannelInfos);

FERROX_API Integer OV_GetMessage(Integer ID, Byte ch, PAnsiChar pMsg, puint32 psize) {
    return Frame(
        ID, [&] { return ch <= kMaxCh64 && pMsg != nullptr && psize != nullptr && *psize != 0; },
        [&](TDeviceComm &s) {
            // The buffer is cleared even when GetMessage then fails, so the host finds an empty
            // string.
            std::memset(pMsg, 0, *psize);
            std::string msg;
            const int32_t r = KernelOf(s).GetMessage(ch + 1, msg);
            if (r != ERR_NOERROR) return r;
            if (msg.empty()) {
                *psize = 0;
                return int32_t{ERR_NOERROR};
            }
            // Leaves room for the terminator, which the earlier clearing provides: with *psize 10
            // and a 25-character message, 9 bytes are copied and *psize becomes 10.
            const size_t n = std::min<size_t>(*psize - 1, msg.size());
            std::memcpy(pMsg, msg.data(), n);
            *psize = static_cast<uint32_t>(n + 1);
            return int32_t{ERR_NOERROR};
        });
}

FERROX_API Integer OV_GetFPGAVer(Integer ID, Byte ch, puint32 pFPGAVer) {
    return Frame(
        ID, [&] { return ch <= kMaxCh16; },
        [&](TDeviceComm &s) {
            // A null output is only found after the lock is taken, and gives "function failed",
            // not "invalid parameters".
            if (pFPGAVer == nullptr) return int32_t{ERR_GEN_FUNCTIONFAILED};
            // The session receives ch as given, without the +1 that the kernel calls get.
            return s.GetFPGAVersion(ch, pFPGAVer);
        });
}

FERROX_API Integer OV_GetChannelBoardType(Integer ID, Byte Channel, puint32 pChannelType) {
    return Frame(
        ID, [&] { return Channel <= kMaxCh16; },
        [&](TDeviceComm &s) {
            if (pChannelType == nullptr) return int32_t{ERR_GEN_FUNCTIONFAILED};
            *pChannelType = s.GetChannelBoardType(Channel);
            return int32_t{ERR_NOERROR};
        });
}

FERROX_API Integer OV_GetChannelFloatFormat(Integer ID, Byte ch, puint32 pFloatFormat) {
    return Frame(
        ID, [&] { return ch <= kMaxCh16; },
        [&](TDeviceComm &s) {
            if (pFloatFormat == nullptr) return int32_t{ERR_GEN_FUNCTIONFAILED};
            *pFloatFormat = KernelOf(s).GetChannelFloatFormat(ch + 1);
            return int32_t{ERR_NOERROR};
        });
}

FERROX_API Integer OV_GetHardConf(Integer ID, Byte Channel, PHardwareConf pHardConf) {
    return Frame(
        ID, [&] { return Channel <= kMaxCh64 && pHardConf != nullptr; },
        [&](TDeviceComm &s) { return KernelOf(s).GetHardConf(Channel + 1, pHardConf); });
}

FERROX_API Integer OV_SetHardConf(Integer ID, Byte Channel, THardwareConf hardConf) {
    return Frame(
        ID, [&] { return Channel <= kMaxCh64; },
        [&](TDeviceComm &s) { return KernelOf(s).SetHardConf(Channel + 1, hardConf); });
}

FERROX_API Integer OV_GetOptErr(Integer ID, Byte Channel, pint32 pOptErr, pint32 pOptPos) {
    return Frame(
        ID, [&] { return Channel <= kMaxCh64 && pOptErr != nullptr && pOptPos != nullptr; },
        [&](TDeviceComm &s) { return KernelOf(s).GetOptErr(Channel + 1, pOptErr, pOptPos); });
}

// ------------------------------------------------------------------ firmware

FERROX_API Integer OV_LoadFirmware(Integer ID, puint8 pChannels, pint32 pResults, Byte len,
                                   Boolean ShowGauge, Boolean ForceLoad, const char *BinFile,
                                   const char *XlxFile) {
    return Frame(
        ID, [&] { return pChannels != nullptr && pResults != nullptr && len >= 1 && len <= 16; },
        [&](TDeviceComm &s) {
            TArrayOfNBCHboolean sel;
            TArrayOfNBCHint32 res;
            BuildChannelArrays(pChannels, len, sel, res);
            // Results are cleared first so the host sees zeros where the load fills in nothing.
            std::memset(pResults, 0, len * sizeof(int32_t));
            // A null file name is passed on as an empty string.
            const std::string bin = BinFile != nullptr ? BinFile : "";
            const std::string xlx = XlxFile != nullptr ? XlxFile : "";
            // Any non-zero Boolean from the host counts as true.
            const int32_t r = s.LoadFirmware(sel, res, bin, xlx, ShowGauge != 0, ForceLoad != 0);
            std::memcpy(pResults, res, len * sizeof(int32_t));
            return r;
        });
}

FERROX_API Integer OV_LoadFlash(Integer ID, const char *pfname, Boolean ShowGauge) {
    return Frame(
        ID, [&] { return pfname != nullptr && pfname[0] != '\0'; },
        [&](TDeviceComm &s) { return s.LoadFlash(pfname, ShowGauge != 0); });
}

// ---------------------------------------------------------- running channels

FERROX_API Integer OV_StartChannel(Integer ID, Byte Channel) {
    return Frame(
        ID, [&] { return Channel <= kMaxCh64; },
        [&](TDeviceComm &s) { return KernelOf(s).StartChannel(Channel + 1); });
}

FERROX_API Integer OV_StopChannel(Integer ID, Byte Channel) {
    return Frame(
        ID, [&] { return Channel <= kMaxCh64; },
        [&](TDeviceComm &s) { return KernelOf(s).StopChannel(Channel + 1); });
}

FERROX_API Integer OV_StartChannels(Integer ID, puint8 pChannels, pint32 pResults, Byte length) {
    // Shares the checks and result copy of StartStopChannels with the stop export.
    return StartStopChannels(ID, pChannels, pResults, length, true);
}

FERROX_API Integer OV_StopChannels(Integer ID, puint8 pChannels, pint32 pResults, Byte length) {
    return StartStopChannels(ID, pChannels, pResults, length, false);
}

// ---------------------------------------------------- techniques, parameters

FERROX_API Integer OV_LoadTechnique(Integer ID, Byte Channel, const char *pfname, TEccParams Params,
                                    Boolean FirstTechnique, Boolean LastTechnique,
                                    Boolean DisplayParams) {
    return Frame(
        ID,
        [&] {
            // A negative len passes here and fails later in CopyParams with "function failed".
            return Channel <= kMaxCh64 && pfname != nullptr && Params.pParams != nullptr &&
                   Params.len != 0;
        },
        [&](TDeviceComm &s) {
            const std::vector<TEccParam> list = CopyParams(Params);
            return KernelOf(s).LoadProtocol(Channel + 1, pfname, list, FirstTechnique != 0,
                                            LastTechnique != 0, DisplayParams != 0);
        });
}

FERROX_API Integer OV_UpdateParameters(Integer ID, Byte Channel, Integer TechIndx,
                                       TEccParams Params, const char *EccFileName) {
    // An empty list reports success at once, before the look-up, so even an unknown identifier or
    // a bad channel gives no error.
    if (Params.len == 0) return ERR_NOERROR;
    return Frame(
        ID, [&] { return Channel <= kMaxCh64 && Params.pParams != nullptr; },
        [&](TDeviceComm &s) {
            const std::vector<TEccParam> list = CopyParams(Params);
            return KernelOf(s).UpdateParams(Channel + 1, TechIndx, list,
                                            EccFileName != nullptr ? EccFileName : "");
        });
}

FERROX_API Integer OV_ReadParameters(Integer ID, Byte Channel, PEccParam pParams,
                                     Word ParamsLength) {
    return Frame(
        ID, [&] { return Channel <= kMaxCh64 && pParams != nullptr && ParamsLength != 0; },
        [](TDeviceComm &) { return int32_t{ERR_NOERROR}; });
}

FERROX_API Integer OV_GetTechniqueInfos(Integer ID, Byte Channel, Integer TechIndx,
                                        PTechniqueInfos pTechInfos) {
    return Frame(
        ID, [&] { return Channel <= kMaxCh64 && pTechInfos != nullptr; },
        [&](TDeviceComm &s) {
            // TechIndx is passed on unchecked.
            return KernelOf(s).GetTechniqueInfos(Channel + 1, TechIndx, pTechInfos);
        });
}

FERROX_API Integer OV_GetParamInfos(Integer ID, Byte Channel, Integer TechIndx,
                                    PTechniqueInfos pTechInfos) {
    return Frame(
        ID, [&] { return Channel <= kMaxCh64 && pTechInfos != nullptr; },
        [&](TDeviceComm &s) {
            return KernelOf(s).GetParamInfos(Channel + 1, TechIndx, pTechInfos);
        });
}

FERROX_API Integer OV_SetExperimentInfos(Integer ID, Byte Channel, TExperimentInfos ExpInfos) {
    return Frame(
        ID, [&] { return Channel <= kMaxCh64; },
        [&](TDeviceComm &s) { return KernelOf(s).SetExperimentInfos(Channel + 1, ExpInfos); });
}

FERROX_API Integer OV_GetExperimentInfos(Integer ID, Byte Channel, PExperimentInfos pExpInfos) {
    return Frame(
        ID, [&] { return Channel <= kMaxCh64 && pExpInfos != nullptr; },
        [&](TDeviceComm &s) { return KernelOf(s).GetExperimentInfos(Channel + 1, pExpInfos); });
}

// ---------------------------------------------------------------------- data

FERROX_API Integer OV_GetData(Integer ID, Byte Channel, PDataBuffer pbuf, PDataInfos pInfos,
                              PCurrentValues pValues) {
    return Frame(
        ID, [&] { return Channel <= kMaxCh64 && pbuf != nullptr && pInfos != nullptr; },
        [&](TDeviceComm &s) {
            // A null pValues is only found after the lock is taken, and gives "function failed".
            if (pValues == nullptr) return int32_t{ERR_GEN_FUNCTIONFAILED};
            return DataCopy(pbuf, [&](TPointsOut &data) {
                // Current values come with the data; the points go into pbuf through DataCopy.
                return KernelOf(s).GetData(Channel + 1, data, pInfos, pValues,
                                           GET_DATA_AND_CURVALUES);
            });
        });
}

FERROX_API Integer OV_GetPYRAData(Integer ID, Byte Channel, PDataBuffer pbuf, PDataInfos pInfos,
                                  PCurrentValues pValues) {
    // Limited to 16 channels, unlike OV_GetData.
    return Frame(
        ID, [&] { return Channel <= kMaxCh16 && pbuf != nullptr && pInfos != nullptr; },
        [&](TDeviceComm &s) {
            if (pValues == nullptr) return int32_t{ERR_GEN_FUNCTIONFAILED};
            return DataCopy(pbuf, [&](TPointsOut &data) {
                // Same path as OV_GetData, but in the PYRA data mode.
                return KernelOf(s).GetData(Channel + 1, data, pInfos, pValues,
                                           GET_PYRADATA_AND_CURVALUES);
            });
        });
}

FERROX_API Integer OV_GetDataBk(Integer ID, Byte Channel, PDataBuffer pbuf, PDataInfos pInfos,
                                PCurrentValuesBk pValues) {
    return Frame(
        ID, [&] { return Channel <= kMaxCh16 && pbuf != nullptr && pInfos != nullptr; },
        [&](TDeviceComm &s) {
            if (pValues == nullptr) return int32_t{ERR_GEN_FUNCTIONFAILED};
            // Uses the Bk command and value record; the points still go through DataCopy.
            return DataCopy(pbuf, [&](TPointsOut &data) {
                return KernelOf(s).GetDataBk(Channel + 1, data, pInfos, pValues,
                                             GET_DATA_AND_CURVALUES);
            });
        });
}

FERROX_API Integer OV_GetCurrentValues(Integer ID, Byte Channel, PCurrentValues pValues) {
    return Frame(
        ID, [&] { return Channel <= kMaxCh64 && pValues != nullptr; },
        [&](TDeviceComm &s) {
            // An empty points object and a local infos record that is thrown away: only the
            // current values reach the host.
            TPointsOut data;
            TDataInfos infos{};
            // GET_CURVALUES asks for current values only, so the host's data buffer is never
            // involved.
            return KernelOf(s).GetData(Channel + 1, data, &infos, pValues, GET_CURVALUES);
        });
}

FERROX_API Integer OV_GetCurrentValuesBk(Integer ID, Byte Channel, PCurrentValuesBk pValues) {
    return Frame(
        ID, [&] { return Channel <= kMaxCh16 && pValues != nullptr; },
        [&](TDeviceComm &s) {
            TPointsOut data;
            TDataInfos infos{};
            return KernelOf(s).GetDataBk(Channel + 1, data, &infos, pValues, GET_CURVALUES);
        });
}

// -------------------------------------------------------------- raw messages

FERROX_API Integer OV_SendMsg(Integer ID, Byte ch, Cardinal *pbuf, puint32 plen) {
    // Kernel target with the kernel check enabled.
    return SendVme(ID, ch, pbuf, plen, true, TARGET_KERNEL);
}

FERROX_API Integer OV_SendEcalMsg(Integer ID, Byte ch, Cardinal *pbuf, puint32 plen) {
    // ECAL target without the kernel check.
    return SendVme(ID, ch, pbuf, plen, false, TARGET_ECAL);
}

FERROX_API Integer OV_SendEcalMsgGroup(Integer ID, Boolean *pChannels, Integer *pResults,
                                       Cardinal *pbuf, puint32 pbuflen, Word *pbuflen_ch) {
    return Frame(
        ID,
        [&] {
            return pChannels != nullptr && pResults != nullptr && pbuf != nullptr &&
                   pbuflen != nullptr && pbuflen_ch != nullptr && *pbuflen >= 1 &&
                   *pbuflen <= kMaxVmeWords;
        },
        [&](TDeviceComm &s) {
            TArrayOfNBCHboolean sel;
            TArrayOfNBCHint32 res;
            // The host's flags and results are copied over the full array sizes, so both host
            // arrays must hold NB_CH entries; unlike StartStopChannels, flags are taken as they
            // are.
            std::memcpy(sel, pChannels, sizeof(sel));
            std::memcpy(res, pResults, sizeof(res));
            const int32_t r = s.SendBufferGroup(sel, res, pbuf, pbuflen, pbuflen_ch, TARGET_ECAL);
            // All NB_CH results are copied back, not a subset.
            std::memcpy(pResults, res, sizeof(res));
            return r;
        });
}

FERROX_API Integer OV_SendMsgToRcvt(Integer ID, Byte *pbuf, puint32 plen) {
    // Same checks as the debug variant below; only the command code differs.
    return SendRcvt(ID, pbuf, plen, CMDE_DLL_RCVT_MSG);
}

FERROX_API Integer OV_SendMsgToRcvt_g(Integer ID, Byte *pbuf, puint32 plen) {
    return SendRcvt(ID, pbuf, plen, CMDE_DEBUG_MSG2);
}

// ----------------------------------------------------------- library, host

FERROX_API Integer OV_GetLibVersion(PAnsiChar pVersion, puint32 psize) {
    try {
        // Check order: a null text gives "invalid parameters", a null size "function failed", then
        // a zero size "invalid parameters".
        if (pVersion == nullptr) return ERR_GEN_INVALIDPARAMETERS;
        if (psize == nullptr) return ERR_GEN_FUNCTIONFAILED;
        if (*psize == 0) return ERR_GEN_INVALIDPARAMETERS;
        std::string text;
        if (!GetApplicationVersion(text, true)) return ERR_GEN_FUNCTIONFAILED;
        // The buffer must hold the text and its terminator: a 7-character text needs *psize of at
        // least 8.
        if (*psize < text.size() + 1) return ERR_GEN_INVALIDPARAMETERS;
        std::memcpy(pVersion, text.c_str(), text.size() + 1);
        *psize = static_cast<uint32_t>(text.size());
        return ERR_NOERROR;
    } catch (...) {
        return ERR_GEN_FUNCTIONFAILED;
    }
}

FERROX_API Integer OV_GetErrorMsg(Integer errorcode, PAnsiChar pMsg, puint32 psize) {
    try {
        // Check order matters: *psize is only read once psize is known not to be null.
        if (pMsg == nullptr || psize == nullptr || *psize == 0) return ERR_GEN_INVALIDPARAMETERS;
        // The buffer is cleared first, so the text needs no explicit terminator and a too-long
        // text leaves it empty.
        std::memset(pMsg, 0, *psize);
        const std::string text = GetErrorMsg(errorcode);
        // The text must be strictly shorter than the buffer; then *psize becomes the length plus
        // 1.
        if (text.size() >= *psize) return ERR_GEN_FUNCTIONFAILED;
        std::memcpy(pMsg, text.data(), text.size());
        *psize = static_cast<uint32_t>(text.size() + 1);
        return ERR_NOERROR;
    } catch (...) {
        return ERR_GEN_FUNCTIONFAILED;
    }
}

FERROX_API Cardinal OV_GetVolumeSerialNumber(void) {
    try {
        uint32_t serial = 0;
        // Failure and an exception both give 0, the same value as a serial number of 0.
        return platform::CurrentEnv()->VolumeSerial(&serial) ? serial : 0;
    } catch (...) {
        return 0;
    }
}

}  // extern "C"
