// Instrument configuration checks: the library refuses to drive hardware it
// does not support (too old a communication board, too many computers, more
// channels than the model has, a channel board or amplifier that does not
// belong in the model), and classifies channel boards.
//
// These run in the session's caller thread, under the connection's lock.
#include <algorithm>
#include <cstring>

#include "Global.h"
#include "UComm.h"
#include "UDeviceFamily.h"
#include "UKernelCom.h"

namespace ferrox {

namespace {

// Largest number of connected computers (ct.sockNb) that the check accepts; a count of 9 or more
// gives ERR_COMM_MAXCONNREACHED.
constexpr int kMaxPcConnected = 8;  // MAX_PC_CONNECTED
// Communication board versions below this are refused with ERR_COMM_INCOMPATIBLESERVER, except on
// the kDeviceCella model, which skips the version test.
constexpr uint16_t kMinRcvtVersion = 840;
// Register address read by GetFPGAVersion; a reply is only taken when it echoes this same address.
constexpr uint16_t kFpgaVersionAddr = 4;

// Linear membership test over a fixed table, so the order of the table and any duplicates in it do
// not change the answer.
template <size_t N>
bool In(int v, const int (&set)[N]) {
    return std::find(set, set + N, v) != set + N;
}

// Does a channel board of this version belong in this model? For the
// ORCA4 models the board's variant must also be supported by its firmware.
bool BoardFits(int model, int boardVersion, int vuSupported) {
    // The model lists are tried in order and the first one that holds the model decides; a model
    // in no list and in no family below is refused.
    static const int kOrca3Models[] = {1, 3, 4, 5, 6, 7, 11, 14, 15, 17, 18, 33, 34, 35, 36};
    static const int kOrca3Boards[] = {0,  1,  3,  4,  5,  6,  7,  8,  9,
                                       10, 11, 12, 13, 14, 19, 20, 23, 24};
    static const int kSmallModels[] = {8, 9, 10, 13};
    static const int kSmallBoards[] = {0, 3, 5, 7, 8, 10, 12, 14, 24};
    if (In(model, kOrca3Models)) return In(boardVersion, kOrca3Boards);
    if (In(model, kSmallModels)) return In(boardVersion, kSmallBoards);
    if (model == 22) return boardVersion == 15 || boardVersion == 16;
    if (IsVeloxFamily(model)) return boardVersion == 0 || boardVersion == 1;
    if (model >= 28 && model <= 31) return boardVersion == 17 || boardVersion == 18;
    if (model == kDeviceCella) return true;
    // An ORCA4 board fits only with version 0 to 5 and a variant the firmware reports as supported
    // (exactly 1); for example, version 3 with vuSupported 0 does not fit.
    if (IsOrca4Family(model)) return boardVersion >= 0 && boardVersion <= 5 && vuSupported == 1;
    return false;
}

// Amplifier codes counted over the whole instrument.
constexpr int kCountedAmps[] = {KOVA_AMPL_4AI,     KOVA_AMPL_4AI_LYNX, KOVA_AMPL_LC,
                                KOVA_AMPL_LC_LYNX, KOVA_AMPL_8AI,      KOVA_AMPL_80A,
                                KOVA_AMPL_HEUS,    KOVA_AMPL4_4A10V,   KOVA_AMPL4_1A48V,
                                KOVA_AMPL4_10A5V,  KOVA_AMPL4_2A30V};

// One counter per entry of kCountedAmps, by index; Count ignores codes outside the table and Of
// reads them as 0.
struct TAmpCounters {
    int n[std::size(kCountedAmps)] = {};
    void Count(int amp) {
        for (size_t i = 0; i < std::size(kCountedAmps); ++i)
            if (kCountedAmps[i] == amp) ++n[i];
    }
    int Of(int amp) const {
        for (size_t i = 0; i < std::size(kCountedAmps); ++i)
            if (kCountedAmps[i] == amp) return n[i];
        return 0;
    }
};

// May a channel of this model carry this amplifier (not 0, not 15)?
bool AmpAllowed(int model, int amp) {
    // Callers filter out the no-amplifier codes first. A model not listed here takes any
    // amplifier, while models 8 and 13 take none, so any real amplifier on them is refused.
    switch (model) {
        case 8:
        case 13:
            return false;
        case 9:
            return amp == KOVA_AMPL_4AI || amp == KOVA_AMPL_4AI_LYNX;
        case 6:
            return amp != KOVA_AMPL_8AI;
        case 1:
        case 3:
        case 4:
        case 10:
            return amp != KOVA_AMPL_4AI && amp != KOVA_AMPL_4AI_LYNX && amp != KOVA_AMPL_8AI;
        case 22:
            return amp == KOVA_AMPL_2A || amp == KOVA_AMPL_5A;
        case 16:
        case 20:
            return amp == KOVA_AMPL4_1A48V || amp == KOVA_AMPL4_4A10V || amp == KOVA_AMPL4_10A5V ||
                   amp == KOVA_AMPL4_2A30V || amp == KOVA_AMPL4_1A48VB;
        case 27:
            return amp == KOVA_AMPL4_4A10V;
        case 28:
            return amp == KOVA_AMPL_5A_GALE2X;
        case 29:
            return amp == KOVA_AMPL_10A_GALE2X;
        case 30:
            return amp == KOVA_AMPL_20A_GALE2X;
        case 31:
            return amp == KOVA_AMPL_40A_GALE2X;
        case 18:
            // This model takes no low-current amplifier as its amplifier.
            return amp != KOVA_AMPL_LC && amp != KOVA_AMPL_LC_LYNX;
        default:
            return true;
    }
}

// Limits that concern the instrument as a whole.
bool WholeInstrumentFits(int model, const TAmpCounters &c) {
    // Both 4AI variants count together; for example, one 4AI and one 4AI_LYNX on model 6 add up to
    // 2 and fail the check.
    const int fourAI = c.Of(KOVA_AMPL_4AI) + c.Of(KOVA_AMPL_4AI_LYNX);
    if ((model == 9 || model == 6) && fourAI > 1) return false;
    if (model == 5 && (fourAI > 2 || c.Of(KOVA_AMPL_8AI) > 1)) return false;
    if (model == 16 && c.Of(KOVA_AMPL4_4A10V) + c.Of(KOVA_AMPL4_1A48V) > 1) return false;
    // A HEUS amplifier anywhere fails the whole instrument, whatever the model.
    return c.Of(KOVA_AMPL_HEUS) == 0;
}

// Channel limits of a few models (model 10 with 3 channels fails, model 9 with 2 fails); every
// other model has no limit here. The count comes from FDeviceInfos, not from the plugged channels.
bool ChannelLimitExceeded(int model, int channels) {
    switch (model) {
        case 10:
        case 16:
        case 32:
            return channels > 2;
        case 9:
        case 27:
            return channels > 1;
        default:
            return false;
    }
}

}  // namespace

// Checks run in this order and the first failure is returned: device code, communication board
// version, number of computers, channel count, IsOVboard for models 5 to 14, then each plugged
// channel. DebugMode skips them all. On failure with closeconn set the connection is dropped, and
// the first Disconnect argument is false only after a communication failure.
int32_t TDeviceComm::TestDeviceConfiguration(bool closeconn) {
    if (LocalInfos.DebugMode) return ERR_NOERROR;
    if (!IsSocketsCreated()) return ERR_GEN_NOTCONNECTED;
    int32_t r = ERR_NOERROR;
    try {
        const TCtrlType ct = GetCtrlType();
        const int model = ct.ORCAdevice;
        if (!IsAllowedDeviceCode(model)) {
            r = ERR_GEN_DEVICE_NOTALLOWED;
        } else if (ct.rcvt_version < kMinRcvtVersion && model != kDeviceCella) {
            r = ERR_COMM_INCOMPATIBLESERVER;
        } else if (ct.sockNb > kMaxPcConnected) {
            r = ERR_COMM_MAXCONNREACHED;
        } else if (ChannelLimitExceeded(model, FDeviceInfos.NumberOfChannels)) {
            r = ERR_GEN_INVALIDCONF;
        } else if (model >= 5 && model <= 14 && !ferrox::IsOVboard(ct)) {
            r = ERR_GEN_INVALIDCONF;
        } else {
            // The per-channel results are discarded here; only the combined code is kept.
            TArrayOfNBCHboolean plugged{};
            GetPlugged(plugged, NB_CH);
            TArrayOfNBCHint32 res{};
            r = TestChannelsConfiguration(plugged, res);
        }
    } catch (...) {
        r = ERR_GEN_FUNCTIONFAILED;
    }
    // An exception inside the checks also disconnects, because it has become
    // ERR_GEN_FUNCTIONFAILED by this point.
    if (r != ERR_NOERROR && closeconn) Disconnect(r != ERR_COMM_COMMFAILED, false);
    return r;
}

// Res is zeroed first, so channels that are not selected keep 0. A firmware or channel-info error
// only marks its Res entry and moves on, but a board that does not fit or an amplifier that is not
// allowed ends the whole check with ERR_GEN_INVALIDCONF. The whole-instrument amplifier limits are
// checked after the loop.
int32_t TDeviceComm::TestChannelsConfiguration(const TArrayOfNBCHboolean &Channels,
                                               TArrayOfNBCHint32 &Res) {
    std::memset(Res, 0, sizeof(Res));
    if (LocalInfos.DebugMode) return ERR_NOERROR;
    if (!IsSocketsCreated()) return ERR_GEN_NOTCONNECTED;
    TKernelCom *k = Kernel();
    if (k == nullptr) return ERR_GEN_FUNCTIONFAILED;
    const TCtrlType ct = GetCtrlType();
    const int model = ct.ORCAdevice;
    TAmpCounters counters;
    for (int i = 1; i <= NB_CH; ++i) {
        if (Channels[i - 1] == 0) continue;
        // A module of the 64-channel model is examined through its first channel.
        const int ch = model == kDeviceCella ? (i - 1) * NB_CHMOD + 1 : i;
        TChannelInfos info{};
        int32_t vu = 0, vuSupported = 0;
        try {
            // An exception from the kernel aborts the whole check, whereas an error code only
            // marks this channel.
            Res[i - 1] = k->IsFirmwareCompatible(ch, {KOVA_FIRM_KERNEL, KOVA_FIRM_KERNEL6}, true);
            if (Res[i - 1] != ERR_NOERROR) continue;
            Res[i - 1] = k->GetChannelInfos(ch, &info, true, &vu, &vuSupported);
            if (Res[i - 1] != ERR_NOERROR) continue;
        } catch (...) {
            return ERR_GEN_FUNCTIONFAILED;
        }
        const bool fits = BoardFits(model, info.BoardVersion, vuSupported);
        // The globals are overwritten for every ORCA4 channel with valid infos and are set before
        // the fit test returns, so after a failure they describe the board that failed.
        if (IsOrca4Family(model)) {
            const bool versionOk = info.BoardVersion >= 0 && info.BoardVersion <= 5;
            const bool vuOk = vuSupported == 1;
            gLastChannelId = info.Channel;
            gLastBoardVersion = info.BoardVersion;
            gLastBoardVU = vu;
            // Example: version 7 with vuSupported 1 gives ERR_GEN_INVALIDBOARDVERSION, and version
            // 7 with vuSupported 0 gives the combined code.
            gLastBoardErrorCode = versionOk && vuOk     ? ERR_NOERROR
                                  : !versionOk && !vuOk ? ERR_GEN_INVALIDBOARDVERSIONANDVU
                                  : !versionOk          ? ERR_GEN_INVALIDBOARDVERSION
                                                        : ERR_GEN_INVALIDBOARDVU;
        }
        if (!fits) return ERR_GEN_INVALIDCONF;
        // Channels without an amplifier are neither counted nor checked against the model.
        if (info.AmpCode == KOVA_AMPL_NONE || info.AmpCode == KOVA_AMPL_NONE_GIL) continue;
        counters.Count(info.AmpCode);
        if (!AmpAllowed(model, info.AmpCode)) return ERR_GEN_INVALIDCONF;
    }
    if (!WholeInstrumentFits(model, counters)) return ERR_GEN_INVALIDCONF;
    return ERR_NOERROR;
}

// Marks in Res each selected channel that is unplugged or, with TestFirmware, runs a firmware
// outside firmwareAllowed, and clears it from Channels. FirstChSelected gets the first good
// channel, 1-based, or 255 when there is none. Compatibility is asked for every selected channel
// even when TestFirmware is false, and Res entries of good channels are not written.
int32_t TDeviceComm::TestChannelsSelected(TArrayOfNBCHboolean &Channels, TArrayOfNBCHint32 &Res,
                                          uint8_t &FirstChSelected, bool TestFirmware,
                                          std::initializer_list<uint8_t> firmwareAllowed) {
    FirstChSelected = 255;
    const TCtrlType ct = GetCtrlType();
    TKernelCom *k = Kernel();
    for (int i = 1; i <= NB_CH; ++i) {
        if (Channels[i - 1] == 0) continue;
        const int32_t compat = k != nullptr ? k->IsFirmwareCompatible(i, firmwareAllowed, true)
                                            : ERR_GEN_FUNCTIONFAILED;
        if (ct.plugged[i - 1] == 0) {
            Res[i - 1] = ERR_GEN_NOCHANNELSELECTED;
        } else if (TestFirmware && compat != ERR_NOERROR) {
            Res[i - 1] = compat;
        } else if (FirstChSelected == 255) {
            FirstChSelected = static_cast<uint8_t>(i);
        }
    }
    // If every failed channel has the same code, that code wins. Example: channels 1 and 2
    // unplugged and channel 3 good returns ERR_GEN_NOCHANNELSELECTED although channel 3 remains
    // selected. Mixed codes fall back to the FirstChSelected test.
    int32_t common = ERR_NOERROR;
    bool same = true;
    for (int i = 0; i < NB_CH; ++i) {
        if (Channels[i] == 0 || Res[i] == ERR_NOERROR) continue;
        if (common == ERR_NOERROR)
            common = Res[i];
        else if (common != Res[i])
            same = false;
        Channels[i] = 0;
    }
    if (common != ERR_NOERROR && same) return common;
    return FirstChSelected == 255 ? ERR_GEN_NOCHANNELSELECTED : ERR_NOERROR;
}

// *pFPGAVer is zeroed first and set only when the reply names the same channel and address, so a
// reply to another request leaves 0. The send result is returned either way.
int32_t TDeviceComm::GetFPGAVersion(int ch0, uint32_t *pFPGAVer) {
    if (pFPGAVer != nullptr) *pFPGAVer = 0;
    // The register request travels in the little-endian order on every board.
    uint8_t buf[DLLRCVT_BUFSIZE] = {};
    // Request layout: channel in bytes 0-1 and register address in bytes 2-3, which is why len is
    // 4.
    PutU16(buf, static_cast<uint16_t>(ch0), true);
    PutU16(buf + 2, kFpgaVersionAddr, true);
    uint32_t len = 4;
    const int32_t r = SendBufferToRcvt(buf, &len, CMDE_READ_VME);
    const TVMERead v = GetVMEReadRes();
    if (pFPGAVer != nullptr && v.chl == static_cast<uint16_t>(ch0) && v.addr == kFpgaVersionAddr)
        *pFPGAVer = v.val;
    return r;
}

// ORCA3 models are always ESSENTIAL. For ORCA4, bits 8-15 of the FPGA version pick the type; for
// example, 0x0000AE12 gives 0xAE and PREMIUM_P. A failed or thrown read leaves 0, which gives
// UNKNOWN, and every other family is UNKNOWN.
uint32_t TDeviceComm::GetChannelBoardType(int ch0) {
    const int model = FDeviceInfos.DeviceCode;
    if (IsOrca3Family(model)) return BOARD_TYPE_CHANNEL_ESSENTIAL;
    if (!IsOrca4Family(model)) return BOARD_TYPE_CHANNEL_UNKNOWN;
    uint32_t ver = 0;
    try {
        GetFPGAVersion(ch0, &ver);
    } catch (...) {
        ver = 0;
    }
    switch ((ver >> 8) & 0xFF) {
        case 0xAE:
            return BOARD_TYPE_CHANNEL_PREMIUM_P;
        case 0xA9:
            return BOARD_TYPE_CHANNEL_PREMIUM;
        default:
            return BOARD_TYPE_CHANNEL_UNKNOWN;
    }
}

}  // namespace ferrox
