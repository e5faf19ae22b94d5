// The channel firmware loading sequence of a session: which channels need a
// kernel, the split by processor, the kernel transfers, the FPGA passes, the
// kernels' initialisation and the configuration check.
//
// Runs on the caller's thread under the connection's lock; FFirmwareLoading
// refuses a second request on the same session meanwhile.
#include <cstring>

#include "Global.h"
#include "UComm.h"
#include "UDeviceBinFilesName.h"
#include "UDeviceFamily.h"
#include "UGaugeFrm.h"
#include "UKernelCom.h"

namespace ferrox {

namespace {

bool IsKernelCode(int32_t code) { return code == KOVA_FIRM_KERNEL || code == KOVA_FIRM_KERNEL6; }

// Ends a loading request: the progress display goes, the busy mark is cleared.
struct TLoadingEnd {
    // Refers to the session's busy flag, so the object must not outlive the session. Once built,
    // its destructor runs on every return of LoadFirmware, including the return after a caught
    // exception.
    std::atomic<bool> &flag;
    bool gauge;
    ~TLoadingEnd() {
        if (gauge) DestroyGaugeFrm();
        flag = false;
    }
};

}  // namespace

// True when channel aIndex needs a kernel: either there is no kernel object, or
// IsFirmwareCompatible does not answer ERR_NOERROR for the two kernel codes.
bool TDeviceComm::LoadFirmwareToChannel(int aIndex) {
    TKernelCom *k = Kernel();
    return k == nullptr || k->IsFirmwareCompatible(aIndex, {KOVA_FIRM_KERNEL, KOVA_FIRM_KERNEL6},
                                                   true) != ERR_NOERROR;
}

// Returns whether any selected channel is to be loaded, forced or needed. False with aResult still
// ERR_NOERROR means there is nothing to do. aChannels is only read, and aReloadxlx is only ever
// set, so the caller starts it false.
bool TDeviceComm::TestSelectedChannelsCompatibility(int32_t &aResult,
                                                    TArrayOfNBCHboolean &aChannels, bool aForceLoad,
                                                    bool &aReloadxlx,
                                                    TArrayOfNBCHint32 & /*Results*/) {
    aResult = ERR_NOERROR;
    TKernelCom *k = Kernel();
    if (k == nullptr) {
        aResult = ERR_GEN_FUNCTIONFAILED;
        return false;
    }
    TArrayOfNBCHboolean sel;
    std::memcpy(sel, aChannels, sizeof sel);
    bool wantedAny = false;
    for (int i = 1; i <= NB_CH; ++i) {
        if (!sel[i - 1]) continue;
        const bool need = LoadFirmwareToChannel(i);
        const bool wanted = aForceLoad || need;
        // A kernel about to be replaced must not be running an experiment,
        // whether it is replaced because it is outdated or because the
        // caller forces it.
        if (wanted && !LocalInfos.DebugMode &&
            k->IsFirmwareCompatible(i, {KOVA_FIRM_KERNEL, KOVA_FIRM_KERNEL6}, false) ==
                ERR_NOERROR) {
            TChannelInfos info{};
            const int32_t r = k->GetChannelInfos(i, &info, false);
            // A channel whose infos cannot be read ends the whole request with that code, before
            // any loading.
            if (r != ERR_NOERROR) {
                aResult = r;
                return false;
            }
            // Only a channel running kernel firmware outside the stop state blocks; any other
            // firmware may be replaced while it runs.
            if (IsKernelCode(info.FirmwareCode) && info.State != KOVA_STATE_STOP) {
                aResult = ERR_GEN_CHANNEL_RUNNING;
                return false;
            }
        }
        if (wanted) wantedAny = true;
        if (need) aReloadxlx = true;
    }
    return wantedAny;
}

// Clears both outputs, then sorts each selected channel by board type. PREMIUM_P boards go to
// ZYNQ, and ESSENTIAL and PREMIUM boards go to DSP, each only if the target allows it. Any other
// channel is deselected in aChannels itself, so on a non-ORCA4 device PREMIUM_P channels are
// dropped.
void TDeviceComm::InitFPGAChannelsArrays(int ALen, TArrayOfNBCHboolean &aChannels,
                                         TArrayOfNBCHboolean &AChannelsDSP,
                                         TArrayOfNBCHboolean &AChannelsDigicore, bool &VC33Channels,
                                         bool &ZYNQChannels, int32_t ADeviceCode,
                                         const std::string &AFileName) {
    std::memset(AChannelsDSP, 0, sizeof(TArrayOfNBCHboolean));
    std::memset(AChannelsDigicore, 0, sizeof(TArrayOfNBCHboolean));
    VC33Channels = false;
    ZYNQChannels = false;
    // The caller's kernel name decides, on ORCA4 instruments, which
    // processors may take it (no name: both).
    const uint8_t t = IsOrca4Family(ADeviceCode) ? DeviceTargetCode(AFileName) : DSP_TARGET;
    for (int i = 1; i <= ALen && i <= NB_CH; ++i) {
        if (!aChannels[i - 1]) continue;
        const uint32_t b = GetChannelBoardType(i - 1);
        if (b == BOARD_TYPE_CHANNEL_PREMIUM_P && (t == OTHER_TARGET || t == ZYNQ_TARGET)) {
            AChannelsDigicore[i - 1] = 1;
            ZYNQChannels = true;
        } else if ((b == BOARD_TYPE_CHANNEL_ESSENTIAL || b == BOARD_TYPE_CHANNEL_PREMIUM) &&
                   (t == DSP_TARGET || t == OTHER_TARGET)) {
            AChannelsDSP[i - 1] = 1;
            VC33Channels = true;
        } else {
            aChannels[i - 1] = 0;
        }
    }
}

int32_t TDeviceComm::LoadFirmware(TArrayOfNBCHboolean &Channels, TArrayOfNBCHint32 &Results,
                                  const std::string &DSPFName, const std::string &XilinxFName,
                                  bool ShowGauge, bool ForceLoad) {
    bool idle = false;
    // Sets the flag only when it was false. A second request meanwhile gets
    // ERR_GEN_FUNCTIONINPROGRESS and leaves the flag alone.
    if (!FFirmwareLoading.compare_exchange_strong(idle, true)) return ERR_GEN_FUNCTIONINPROGRESS;
    if (!IsSocketsCreated()) {
        // Cleared by hand, because the guard that clears it is not built yet.
        FFirmwareLoading = false;
        return ERR_GEN_NOTCONNECTED;
    }
    // Built before the display is created, so every later return destroys the display and clears
    // the flag.
    TLoadingEnd end{FFirmwareLoading, ShowGauge};
    if (ShowGauge) CreateGaugeFrm();
    try {
        std::memset(Results, 0, sizeof(TArrayOfNBCHint32));
        uint8_t first = 255;
        int32_t r = TestChannelsSelected(Channels, Results, first, false,
                                         {KOVA_FIRM_KERNEL, KOVA_FIRM_KERNEL6});
        if (r != ERR_NOERROR) return r;
        bool aReloadxlx = false;
        // A false answer with r still ERR_NOERROR returns success with nothing loaded.
        if (!TestSelectedChannelsCompatibility(r, Channels, ForceLoad, aReloadxlx, Results))
            return r;

        TArrayOfNBCHboolean dsp, digicore;
        bool vc33 = false, zynq = false;
        const int32_t device = FDeviceInfos.DeviceCode;
        // Narrows Channels in place, so the caller sees only the channels that were sorted to a
        // processor.
        InitFPGAChannelsArrays(NB_CH, Channels, dsp, digicore, vc33, zynq, device, DSPFName);
        EnableComBetweenChannels(false);
        const auto family = TDeviceBinFileFactory::GetDeviceBinFiles(device);
        std::string bin, fpga;
        // Every error return after inter-channel communication was switched off goes through this,
        // which turns it back on.
        auto failed = [&](int32_t code) {
            EnableComBetweenChannels(true);
            return code;
        };
        // ZYNQ kernels go before DSP kernels. When both run, bin and fpga end up holding the DSP
        // family's names.
        if (zynq) {
            family->DefaultBinFilesName(bin, fpga, ZYNQ_TARGET);
            AddPathDirectory(bin, fpga, DSPFName, XilinxFName);
            r = LoadBinFile(ZYNQ_TARGET, bin, true, digicore, Results);
            if (r != ERR_NOERROR) return failed(r);
        }
        if (vc33) {
            family->DefaultBinFilesName(bin, fpga, DSP_TARGET);
            AddPathDirectory(bin, fpga, DSPFName, XilinxFName);
            r = LoadBinFile(DSP_TARGET, bin, true, dsp, Results);
            if (r != ERR_NOERROR) return failed(r);
        }
        TKernelCom *k = Kernel();
        if (k == nullptr) return failed(ERR_GEN_FUNCTIONFAILED);
        // The FPGA passes run only for DSP channels, and only when an FPGA file name is known. The
        // DSP channels are checked again with TestChannelsSelected after their kernel transfer.
        if (!fpga.empty() && vc33) {
            r = TestChannelsSelected(dsp, Results, first, false,
                                     {KOVA_FIRM_KERNEL, KOVA_FIRM_KERNEL6});
            if (r != ERR_NOERROR) return failed(r);
            // The Xilinx pass and then the Lattice pass share the file name and Results, and each
            // keeps the other's earlier failures per channel.
            r = k->LoadFirmwareFPGA(fpga, dsp, Results, ForceLoad || aReloadxlx, XILINX_TARGET);
            if (r != ERR_NOERROR) return failed(r);
            r = k->LoadFirmwareFPGA(fpga, dsp, Results, ForceLoad || aReloadxlx, LATTICE_TARGET);
            if (r != ERR_NOERROR) return failed(r);
        }

        // What the loaded channels run now.
        int32_t progcode = 0;
        // The first selected channel with a clean result whose infos can be read decides. When
        // none does, progcode stays 0, so initialisation and the configuration check are skipped
        // and r keeps its last value.
        for (int i = 1; i <= NB_CH; ++i) {
            if (!Channels[i - 1] || Results[i - 1] != ERR_NOERROR) continue;
            TChannelInfos info{};
            if (k->GetChannelInfos(i, &info, false) == ERR_NOERROR) {
                progcode = info.FirmwareCode;
                break;
            }
        }
        if (IsKernelCode(progcode)) {
            // Every selected channel is initialised; the outcome is added to
            // the results without hiding an earlier failure (a -307 stays).
            TArrayOfNBCHint32 init{};
            r = k->InitKernel(Channels, init);
            for (int i = 0; i < NB_CH; ++i)
                if (Results[i] == ERR_NOERROR) Results[i] = init[i];
        }
        EnableComBetweenChannels(true);
        // The configuration check runs after communication is back on, and its code replaces
        // InitKernel's.
        if (IsKernelCode(progcode)) r = TestDeviceConfiguration(true);
        return r;
    } catch (...) {
        return ERR_GEN_FUNCTIONFAILED;
    }
}

}  // namespace ferrox
