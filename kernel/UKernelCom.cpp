/*
 * Carries out the kernel commands of the channel boards. Most commands are written into the shared
 * buffer FBuf and sent through the device session's SendBuffer or SendBufferGroup. The reply is
 * read back from FBuf, and FLen holds its length in words. A channel number is checked against
 * MaxChannel and mapped to its unit by UnitOf before any per-unit firmware table is read. Firmware
 * and version checks read the controller type's per-unit code and version tables, and debug mode
 * relaxes them. The command methods catch every exception and return ERR_GEN_FUNCTIONFAILED
 * instead.
 */
#include "UKernelCom.h"

#include <algorithm>
#include <cstring>

#include "Global.h"
#include "UDeviceFamily.h"

namespace ferrox {

namespace {

constexpr uint16_t kFirmNone = KOVA_FIRM_NONE;
constexpr uint16_t kFirmInterpr = KOVA_FIRM_INTERPR;
constexpr uint16_t kFirmKernel = KOVA_FIRM_KERNEL;
constexpr uint16_t kFirmKernel6 = KOVA_FIRM_KERNEL6;
constexpr uint16_t kFirmEcal = KOVA_FIRM_ECAL;
constexpr uint16_t kFirmEcal4 = KOVA_FIRM_ECAL4;

constexpr uint8_t kLatticeTarget = 4;
constexpr uint32_t kNameBytes = 256;
constexpr uint32_t kExperimentWords = 261;

// Both kernel codes count as kernel firmware when channel information is read and when
// ErrorIfNotKernel is tested.
bool IsKernel(uint16_t code) { return code == kFirmKernel || code == kFirmKernel6; }

// Common answer of both forms of the firmware test once the code is known
// to be (or not to be) allowed.
template <class Allowed>
int32_t FirmwareCheck(const TKernelCom &k, int Channel, const TCtrlType &ct, bool TestVersion,
                      Allowed &&allowed) {
    // Order of the checks: first the channel range, then no firmware loaded, then a code that is
    // not allowed, then the version. A unit with no firmware fails even in debug mode.
    if (Channel < 1 || Channel > k.MaxChannel()) return ERR_GEN_INVALIDPARAMETERS;
    const int unit = k.UnitOf(Channel);
    // UnitOf is 1-based, so the per-unit tables are indexed with unit - 1.
    const uint16_t code = ct.DSPprogCode[unit - 1];
    const uint16_t version = ct.DSPprogVer[unit - 1];
    const bool debug = LocalInfos.DebugMode;
    if (debug) TestVersion = false;
    if (code == kFirmNone) return ERR_FIRM_FIRMWARENOTLOADED;
    // Interpreter firmware gets its own error code, so the caller can tell it apart from any other
    // code that is not allowed.
    if (!debug && !allowed(code))
        return code == kFirmInterpr ? ERR_GEN_AMPERO_LOADED : ERR_FIRM_FIRMWAREINCOMPATIBLE;
    // Only the plain kernel code is version-tested, and never on the Pyra family. Kernel 6 passes
    // here without a version check.
    if (TestVersion && !IsPyraFamily(ct.ORCAdevice) && code == kFirmKernel) {
        // An exception from the version test becomes "function failed" and does not leave this
        // const check.
        try {
            if (!k.IsVersionCompatible(uint32_t{version})) return ERR_FIRM_FIRMWAREINCOMPATIBLE;
        } catch (...) {
            return ERR_GEN_FUNCTIONFAILED;
        }
    }
    return ERR_NOERROR;
}

}  // namespace

TKernelCom::TKernelCom(TDeviceComm *deviceComm) : FDeviceComm(deviceComm) {}

TCtrlType TKernelCom::CtrlType() const {
    // Without a session, a value-initialized controller type is returned.
    return FDeviceComm != nullptr ? FDeviceComm->GetCtrlType() : TCtrlType{};
}

int32_t TKernelCom::GetDeviceCode() const {
    // A session-less test double reports KOVA_DEV_UNKNOWN.
    return FDeviceComm != nullptr ? FDeviceComm->DeviceInfos().DeviceCode : KOVA_DEV_UNKNOWN;
}

// The model's shape is read from the session's device information (the
// code of the board's record, kept at identification) rather than from a
// fresh copy of the whole record, since every command asks for it.
int TKernelCom::MaxChannel() const { return GetDeviceCode() == kDeviceCella ? NB_CH64 : NB_CH; }

int TKernelCom::UnitOf(int Channel) const {
    // The result is 1-based; callers subtract 1 to index the per-unit tables.
    return GetDeviceCode() == kDeviceCella ? GetCELLAmodule1(Channel) : Channel;
}

// ------------------------------------------------------- firmware and version

void TKernelCom::GetChannelRunningFirmwareAsTarget(TMsgTarget &Atarget, int Aindx) const {
    // The kernel target is set first, so an out-of-range index still leaves a usable target.
    Atarget = TARGET_KERNEL;
    if (Aindx < 1 || Aindx > MaxChannel()) return;
    // Only the two ECAL codes change the target; interpreter and kernel codes keep TARGET_KERNEL.
    switch (CtrlType().DSPprogCode[UnitOf(Aindx) - 1]) {
        case kFirmEcal:
            Atarget = TARGET_ECAL;
            break;
        case kFirmEcal4:
            Atarget = TARGET_ECAL4;
            break;
        default:
            break;
    }
}

int32_t TKernelCom::IsFirmwareCompatible(int Channel, uint16_t firmwareAllowed,
                                         bool TestVersion) const {
    const TCtrlType ct = CtrlType();
    // The single-code form compares the full 16-bit code.
    return FirmwareCheck(*this, Channel, ct, TestVersion,
                         [&](uint16_t code) { return code == firmwareAllowed; });
}

int32_t TKernelCom::IsFirmwareCompatible(int Channel,
                                         std::initializer_list<uint8_t> firmwareAllowed,
                                         bool TestVersion) const {
    const TCtrlType ct = CtrlType();
    // The set form compares only the low byte of the code. For example, code 0x0104 matches an
    // entry 0x04.
    return FirmwareCheck(*this, Channel, ct, TestVersion, [&](uint16_t code) {
        return std::find(firmwareAllowed.begin(), firmwareAllowed.end(),
                         static_cast<uint8_t>(code & 0xFF)) != firmwareAllowed.end();
    });
}

// Worked cases: "5.2.1" has its dot at index 1 and gives "5.2". "520" has no dot and gives "5.2".
// "52" is shorter than 3 characters and gives "". "10.1" has its dot at index 2 and gives "".
std::string TKernelCom::GetMajorVersion(const std::string &version) {
    try {
        const size_t b = version.find_first_not_of(' ');
        if (b == std::string::npos) return "";
        const size_t e = version.find_last_not_of(' ');
        const std::string s = version.substr(b, e - b + 1);
        if (s.size() < 3) return "";
        const size_t dot = s.find('.');
        if (dot == 1) return s.substr(0, 3);
        if (dot == std::string::npos) return std::string{s[0], '.', s[1]};
        return "";
    } catch (...) {
        return "";
    }
}

bool TKernelCom::IsVersionCompatible(const std::string &version) const {
    const int device = CtrlType().ORCAdevice;
    // Debug mode and the Pyra family accept any version text.
    if (LocalInfos.DebugMode || IsPyraFamily(device)) return true;
    const std::string major = GetMajorVersion(version);
    // Each major version suits exactly one family. Any other text, including the empty result of
    // GetMajorVersion, fails.
    return (major == "5.2" && IsOrca3Family(device)) || (major == "5.4" && IsOrca4Family(device)) ||
           (major == "5.3" && device == kDeviceCella);
}

bool TKernelCom::IsVersionCompatible(uint32_t version) const {
    // The number is compared as its decimal text. For example, 520 becomes "520", then "5.2".
    return IsVersionCompatible(std::to_string(version));
}

bool TKernelCom::IsVersionCompatible(uint8_t firmware, uint32_t version) const {
    // Kernel 6 packs its version: the major byte sits in bits 16..23 and the minor byte in bits
    // 8..15. The major byte must match exactly, and the minor byte must be at least the required
    // one.
    if (firmware == kFirmKernel6)
        return ((version >> 16) & 0xFF) == KERNEL6_REQ_VERSION_MAJOR &&
               ((version >> 8) & 0xFF) >= KERNEL6_REQ_VERSION_MINOR;
    return IsVersionCompatible(version);
}

bool TKernelCom::IsEccCompatible(uint8_t firmware, const std::string &version) const {
    // Kernel 6 technique files are accepted whatever their version text says.
    return firmware == kFirmKernel6 || IsVersionCompatible(version);
}

// ------------------------------------------------------------------ exchange

int32_t TKernelCom::Exchange(int Channel, std::initializer_list<uint32_t> words, bool testVer) {
    // Zeroing the whole buffer makes every word after the written ones go out as 0.
    std::memset(FBuf, 0, sizeof(FBuf));
    uint32_t len = 0;
    for (uint32_t w : words) FBuf[len++] = w;
    return Transmit(Channel, len, testVer);
}

int32_t TKernelCom::Transmit(int Channel, uint32_t len, bool testVer) {
    TMsgTarget target = TARGET_KERNEL;
    GetChannelRunningFirmwareAsTarget(target, Channel);
    // FLen is cleared before sending, so a failed send leaves an empty answer and Word then
    // returns 0.
    FLen = 0;
    const int32_t r = Dev().SendBuffer(Channel, FBuf, &len, testVer, target);
    // len goes in as the command length and is taken back as the answer length. It is clamped to
    // the buffer size, so Word never reads past FBuf.
    if (r == ERR_NOERROR) FLen = std::min<uint32_t>(len, VME_RAM_SIZE);
    return r;
}

// Sends the one-word command to every selected channel. res is zeroed first, and per-channel
// results come back in it. Group answers are not read back, so FLen stays 0 and lenCh is
// discarded.
int32_t TKernelCom::ExchangeGroup(uint32_t code, const TArrayOfNBCHboolean &Channels,
                                  TArrayOfNBCHint32 &res) {
    std::memset(FBuf, 0, sizeof(FBuf));
    FBuf[0] = code;
    uint32_t len = 1;
    std::memset(res, 0, sizeof(res));
    uint16_t lenCh[NB_CH] = {};
    FLen = 0;
    return Dev().SendBufferGroup(Channels, res, FBuf, &len, lenCh, TARGET_KERNEL);
}

int32_t TKernelCom::InitKernel(const TArrayOfNBCHboolean &Channels, TArrayOfNBCHint32 &res) {
    try {
        return ExchangeGroup(CMD_KERNEL_INIT, Channels, res);
    } catch (...) {
        return ERR_GEN_FUNCTIONFAILED;
    }
}

// ----------------------------------------------------- channel information

int32_t TKernelCom::GetChannelInfos(int Channel, TChannelInfos *Infos, bool ErrorIfNotKernel,
                                    int32_t *ABoardVu, int32_t *AVuSupported) {
    try {
        if (!ValidChannel(Channel) || Infos == nullptr) return ERR_GEN_INVALIDPARAMETERS;
        // Fields not filled below read as zero.
        std::memset(Infos, 0, sizeof(*Infos));
        const TCtrlType ct = CtrlType();
        const int u = UnitOf(Channel) - 1;
        const uint16_t code = ct.DSPprogCode[u];
        // The firmware code is recorded even when the call then fails.
        Infos->FirmwareCode = code;
        if (code == kFirmNone) return ERR_FIRM_FIRMWARENOTLOADED;
        int32_t r = ERR_NOERROR;
        // Interpreter and ECAL units are answered from the controller tables, with no command
        // sent.
        if (code == kFirmInterpr || code == kFirmEcal || code == kFirmEcal4) {
            Infos->FirmwareVersion = ct.DSPprogVer[u];
            Infos->XilinxVersion = ct.XilinxVersion[u];
            Infos->BoardVersion = ct.cfg[u];
        } else if (IsKernel(code)) {
            std::memset(FBuf, 0, sizeof(FBuf));
            FBuf[0] = CMD_KERNEL_GET_CH_INFOS;
            uint32_t len = 1;
            FLen = 0;
            // This query is sent with the version test off.
            r = Dev().SendBuffer(Channel, FBuf, &len, false, TARGET_KERNEL);
            if (r != ERR_NOERROR) return r;
            FLen = std::min<uint32_t>(len, VME_RAM_SIZE);
            // w(k) gives answer word k, or the default when the answer is shorter. For example, a
            // 12-word answer leaves MaxIRange at KOVA_IRANGE_AUTO.
            auto w = [&](uint32_t k, uint32_t dflt = 0) {
                return static_cast<int32_t>(k < FLen ? FBuf[k] : dflt);
            };
            Infos->Channel = Channel - 1;
            Infos->BoardVersion = w(7);
            Infos->BoardSerialNumber = w(1);
            Infos->FirmwareVersion = w(8, ct.DSPprogVer[u]);
            Infos->XilinxVersion = w(9);
            // Both memory counts are multiplied by four in unsigned arithmetic before the sign
            // cast.
            Infos->MemSize = static_cast<int32_t>(static_cast<uint32_t>(w(3)) * 4u);
            Infos->MemFilled = static_cast<int32_t>(static_cast<uint32_t>(w(2)) * 4u);
            Infos->State = w(0);
            Infos->AmpCode = w(10);
            Infos->Zboard = w(11);
            Infos->MaxIRange = w(12, KOVA_IRANGE_AUTO);
            Infos->MinIRange = w(13, KOVA_IRANGE_10uA);
            Infos->MaxBandwidth = w(14, KOVA_BW_7);
            Infos->NbOfTechniques = w(15);
            if (ABoardVu != nullptr) *ABoardVu = w(31);
            if (AVuSupported != nullptr) *AVuSupported = w(32);
            // Side effect: the float format and the CPU number are cached per channel, and
            // GetChannelFloatFormat later reads the former.
            ChannelFloatFormat[Channel - 1] = w(29);
            ChannelCPUCIENumber[Channel - 1] = w(30);
            // The Orca4 family reports extra amplifier words, and only their low bytes are tested.
            // They are applied in the order 22, 21, 26, 27, 28, so the last nonzero one decides
            // AmpCode.
            if (IsOrca4Family(GetDeviceCode())) {
                auto low = [&](uint32_t k) { return w(k) & 0xFF; };
                Infos->LCboard = w(20);
                if (low(22) >= 1) {
                    Infos->AmpCode = KOVA_AMPL4_4A10V;
                    Infos->NbAmp = low(22);
                }
                // Word 21 changes AmpCode but leaves NbAmp as it was.
                if (low(21) == 1) Infos->AmpCode = KOVA_AMPL4_1A48V;
                Infos->ULCz = w(24);
                if (Infos->ULCz == 1) Infos->LCboard = 1;
                Infos->GPRAboard = w(25);
                const int32_t amps[3] = {KOVA_AMPL4_10A5V, KOVA_AMPL4_2A30V, KOVA_AMPL4_1A48VB};
                for (uint32_t i = 0; i < 3; ++i) {
                    if (low(26 + i) >= 1) {
                        Infos->AmpCode = amps[i];
                        Infos->NbAmp = low(26 + i);
                    }
                }
            }
            // An LC amplifier code becomes the LCboard flag with no amplifier.
            if (Infos->AmpCode == KOVA_AMPL_LC || Infos->AmpCode == KOVA_AMPL_LC_LYNX) {
                Infos->LCboard = 1;
                Infos->AmpCode = KOVA_AMPL_NONE;
            }
            // The range pair is stored so that MinIRange is at most MaxIRange.
            if (Infos->MinIRange > Infos->MaxIRange) std::swap(Infos->MinIRange, Infos->MaxIRange);
        } else {
            return ERR_FIRM_FIRMWAREINCOMPATIBLE;
        }
        // Interpreter and ECAL units have Infos filled but fail here when a kernel is required.
        if (ErrorIfNotKernel && !IsKernel(code)) return ERR_FIRM_FIRMWAREINCOMPATIBLE;
        return r;
    } catch (...) {
        return ERR_GEN_FUNCTIONFAILED;
    }
}

int32_t TKernelCom::GetMessage(int Channel, std::string &msg) {
    try {
        msg.clear();
        if (!ValidChannel(Channel)) return ERR_GEN_INVALIDPARAMETERS;
        const int32_t r = Exchange(Channel, {CMD_KERNEL_GET_MESSAGE});
        if (r != ERR_NOERROR) return r;
        // Each answer word after the first carries one character in its low byte. The message has
        // FLen - 1 characters, and any NULs are kept.
        for (uint32_t k = 1; k < FLen; ++k) msg.push_back(static_cast<char>(FBuf[k] & 0xFF));
        return ERR_NOERROR;
    } catch (...) {
        return ERR_GEN_FUNCTIONFAILED;
    }
}

int32_t TKernelCom::GetOptErr(int ch, int32_t *OptErr, int32_t *OptPos) {
    try {
        if (!ValidChannel(ch)) return ERR_GEN_INVALIDPARAMETERS;
        *OptErr = 0;
        *OptPos = 0;
        // The outputs are zeroed before the exchange, so a failed exchange leaves them at 0.
        const int32_t r = Exchange(ch, {CMD_KERNEL_GET_OPT_ERR});
        if (r != ERR_NOERROR) return r;
        *OptErr = static_cast<int32_t>(Word(0));
        *OptPos = static_cast<int32_t>(Word(1));
        return ERR_NOERROR;
    } catch (...) {
        return ERR_GEN_FUNCTIONFAILED;
    }
}

int32_t TKernelCom::SetHardConf(int ch, const THardwareConf &HardConf) {
    try {
        if (!ValidChannel(ch)) return ERR_GEN_INVALIDPARAMETERS;
        const int32_t r =
            Exchange(ch, {CMD_KERNEL_SET_HARDCONF, static_cast<uint32_t>(HardConf.Ground),
                          static_cast<uint32_t>(HardConf.Conn)});
        if (r != ERR_NOERROR) return r;
        // A nonzero first answer word means the board refused the configuration. An empty answer
        // reads as 0, which counts as success.
        return Word(0) != 0 ? ERR_GEN_FUNCTIONFAILED : ERR_NOERROR;
    } catch (...) {
        return ERR_GEN_FUNCTIONFAILED;
    }
}

int32_t TKernelCom::GetHardConf(int ch, THardwareConf *HardConf) {
    try {
        if (!ValidChannel(ch)) return ERR_GEN_INVALIDPARAMETERS;
        *HardConf = THardwareConf{};
        const int32_t r = Exchange(ch, {CMD_KERNEL_GET_HARDCONF});
        if (r != ERR_NOERROR) return r;
        HardConf->Ground = static_cast<int32_t>(Word(0));
        HardConf->Conn = static_cast<int32_t>(Word(1));
        return ERR_NOERROR;
    } catch (...) {
        return ERR_GEN_FUNCTIONFAILED;
    }
}

int32_t TKernelCom::TestCommSpeed(int Channel, int32_t *sp) {
    try {
        // Times a full kernel information query, so non-kernel firmware makes the test fail. sp
        // gets 0 on any failure.
        const uint64_t t0 = NowMs();
        TChannelInfos local{};
        const int32_t r = GetChannelInfos(Channel, &local, true);
        if (sp != nullptr) *sp = r == ERR_NOERROR ? static_cast<int32_t>(MilliSecondsSince(t0)) : 0;
        return r;
    } catch (...) {
        return ERR_GEN_FUNCTIONFAILED;
    }
}

uint32_t TKernelCom::GetChannelFloatFormat(int Channel) {
    // Channels out of range get the TI format. The bound is NB_CH64, not MaxChannel, so on the
    // 16-channel model channels 17..64 return their cached value.
    if (Channel < 1 || Channel > NB_CH64) return KOVA_FLOAT_TYPE_TI;
    return static_cast<uint32_t>(ChannelFloatFormat[Channel - 1]);
}

std::string TKernelCom::GetFPGAFileName(uint8_t Atarget) const {
    // Only ORCA3 devices have an FPGA file. Any target other than kLatticeTarget gets the second
    // file name.
    if (!ORCA3Device(GetDeviceCode())) return "";
    return LocalInfos.Directory +
           (Atarget == kLatticeTarget ? "Orca_ii_0437_a4.bit" : "Orca_ii_0437_a6.xlx");
}

// ------------------------------------------------------ starting, stopping

int32_t TKernelCom::StartChannel(int Channel) {
    try {
        if (!ValidChannel(Channel)) return ERR_GEN_INVALIDPARAMETERS;
        const int unit = UnitOf(Channel);
        TArrayOfNBCHboolean sel{};
        TArrayOfNBCHint32 res{};
        // The configuration test is indexed by unit, so only this channel's unit is selected.
        sel[unit - 1] = 1;
        const int32_t r = Dev().TestChannelsConfiguration(sel, res);
        if (r != ERR_NOERROR) return r;
        // A per-unit failure is returned as is, and the start command is not sent.
        if (res[unit - 1] != ERR_NOERROR) return res[unit - 1];
        return Exchange(Channel, {CMD_KERNEL_START_PROTOCOL});
    } catch (...) {
        return ERR_GEN_FUNCTIONFAILED;
    }
}

int32_t TKernelCom::StopChannel(int Channel) {
    try {
        if (!ValidChannel(Channel)) return ERR_GEN_INVALIDPARAMETERS;
        return Exchange(Channel, {CMD_KERNEL_STOP_PROTOCOL});
    } catch (...) {
        return ERR_GEN_FUNCTIONFAILED;
    }
}

int32_t TKernelCom::StartChannels(const TArrayOfNBCHboolean &Channels, TArrayOfNBCHint32 &res) {
    try {
        // If the configuration test succeeds overall, ExchangeGroup zeroes res. Afterwards res
        // holds only the start results.
        const int32_t r = Dev().TestChannelsConfiguration(Channels, res);
        if (r != ERR_NOERROR) return r;
        return ExchangeGroup(CMD_KERNEL_START_PROTOCOL, Channels, res);
    } catch (...) {
        return ERR_GEN_FUNCTIONFAILED;
    }
}

int32_t TKernelCom::StopChannels(const TArrayOfNBCHboolean &Channels, TArrayOfNBCHint32 &res) {
    try {
        return ExchangeGroup(CMD_KERNEL_STOP_PROTOCOL, Channels, res);
    } catch (...) {
        return ERR_GEN_FUNCTIONFAILED;
    }
}

// --------------------------------------------- experiment and techniques

int32_t TKernelCom::SetExperimentInfos(int Channel, const TExperimentInfos &ExpInfos) {
    try {
        if (!ValidChannel(Channel)) return ERR_GEN_INVALIDPARAMETERS;
        std::memset(FBuf, 0, sizeof(FBuf));
        FBuf[0] = CMD_KERNEL_SET_CH_INFOS;
        FBuf[1] = static_cast<uint32_t>(ExpInfos.Group);
        FBuf[2] = static_cast<uint32_t>(ExpInfos.PCidentifier);
        FBuf[3] = static_cast<uint32_t>(ExpInfos.TimeHMS);
        FBuf[4] = static_cast<uint32_t>(ExpInfos.TimeYMD);
        // The name travels four bytes a word, the first byte lowest.
        for (uint32_t k = 0; k < kNameBytes; ++k)
            FBuf[5 + k / 4] |= uint32_t(static_cast<uint8_t>(ExpInfos.FileName[k]))
                               << (8 * (k % 4));
        TMsgTarget target = TARGET_KERNEL;
        GetChannelRunningFirmwareAsTarget(target, Channel);
        // The command goes out with the version test on and the running firmware's target. Its
        // answer is not read back, so FLen stays 0.
        uint32_t len = kExperimentWords;
        FLen = 0;
        return Dev().SendBuffer(Channel, FBuf, &len, true, target);
    } catch (...) {
        return ERR_GEN_FUNCTIONFAILED;
    }
}

int32_t TKernelCom::GetExperimentInfos(int Channel, TExperimentInfos *ExpInfos) {
    try {
        if (!ValidChannel(Channel)) return ERR_GEN_INVALIDPARAMETERS;
        // The whole record is zeroed, so fields missing from the answer read as zero.
        std::memset(ExpInfos, 0, sizeof(*ExpInfos));
        const int32_t r = Exchange(Channel, {CMD_KERNEL_GET_CH_INFOS});
        if (r != ERR_NOERROR) return r;
        ExpInfos->NbOfTechniques = static_cast<int32_t>(Word(15));
        ExpInfos->Group = static_cast<int32_t>(Word(16));
        ExpInfos->PCidentifier = static_cast<int32_t>(Word(17));
        ExpInfos->TimeHMS = static_cast<int32_t>(Word(18));
        ExpInfos->TimeYMD = static_cast<int32_t>(Word(19));
        // On the Orca4 layout the name starts at word 27, because words 20..28 carry board data
        // there, as GetChannelInfos reads them. Other devices start it at word 20.
        const uint32_t base = IsOrca4Layout(GetDeviceCode()) ? 27 : 20;
        for (uint32_t k = 0; k < kNameBytes; ++k)
            ExpInfos->FileName[k] = static_cast<char>((Word(base + k / 4) >> (8 * (k % 4))) & 0xFF);
        return ERR_NOERROR;
    } catch (...) {
        return ERR_GEN_FUNCTIONFAILED;
    }
}

int32_t TKernelCom::GetTechniqueInfos(int Channel, int32_t TechIndx, TTechniqueInfos *TechInfos) {
    try {
        if (!ValidChannel(Channel)) return ERR_GEN_INVALIDPARAMETERS;
        std::memset(TechInfos, 0, sizeof(*TechInfos));
        // READ_PARAMS answers with the technique id in word 0 and the parameter count in word 1.
        int32_t r = Exchange(Channel, {CMD_KERNEL_READ_PARAMS, static_cast<uint32_t>(TechIndx)});
        if (r != ERR_NOERROR) return r;
        TechInfos->indx = TechIndx;
        TechInfos->Id = static_cast<int32_t>(Word(0));
        TechInfos->nbParams = static_cast<int32_t>(Word(1));
        r = Exchange(Channel, {CMD_KERNEL_GET_HARDSETTINGS, static_cast<uint32_t>(TechIndx), 0});
        if (r != ERR_NOERROR) return r;
        // The settings count is kept only when the hard-settings answer names the same technique.
        // It is the answer length minus its 3 leading words; for example, FLen 10 gives 7
        // settings.
        if (static_cast<int32_t>(Word(1)) == TechInfos->Id)
            TechInfos->nbSettings = FLen >= 3 ? static_cast<int32_t>(FLen - 3) : 0;
        return ERR_NOERROR;
    } catch (...) {
        return ERR_GEN_FUNCTIONFAILED;
    }
}

int32_t TKernelCom::GetParamInfos(int Channel, int32_t TechIndx, TTechniqueInfos *TechInfos) {
    try {
        if (!ValidChannel(Channel)) return ERR_GEN_INVALIDPARAMETERS;
        // Entries are written only into arrays the caller gave.
        if ((TechInfos->nbParams > 0 && TechInfos->Params == nullptr) ||
            (TechInfos->nbSettings > 0 && TechInfos->HardSettings == nullptr))
            return ERR_GEN_INVALIDPARAMETERS;
        int32_t r = Exchange(Channel, {CMD_KERNEL_READ_PARAMS, static_cast<uint32_t>(TechIndx)});
        if (r != ERR_NOERROR) return r;
        // On entry the caller's counts are capacities, and each is clamped to what the channel
        // reports. For example, a capacity of 5 against 3 reported gives 3. Parameter values start
        // at answer word 2.
        TechInfos->nbParams = std::min(TechInfos->nbParams, static_cast<int32_t>(Word(1)));
        for (int32_t k = 0; k < TechInfos->nbParams; ++k)
            TechInfos->Params[k].ParamVal = Word(2 + static_cast<uint32_t>(k));
        r = Exchange(Channel, {CMD_KERNEL_GET_HARDSETTINGS, static_cast<uint32_t>(TechIndx), 0});
        if (r != ERR_NOERROR) return r;
        // Hard settings start at word 3, after the same 3 leading words. Unlike GetTechniqueInfos,
        // the technique id is not compared here.
        const int32_t answered = FLen >= 3 ? static_cast<int32_t>(FLen - 3) : 0;
        TechInfos->nbSettings = std::min(TechInfos->nbSettings, answered);
        for (int32_t k = 0; k < TechInfos->nbSettings; ++k)
            TechInfos->HardSettings[k].ParamVal = Word(3 + static_cast<uint32_t>(k));
        return ERR_NOERROR;
    } catch (...) {
        return ERR_GEN_FUNCTIONFAILED;
    }
}

}  // namespace ferrox
