/*
 * Gives each instrument family its default kernel and FPGA image names, with the library directory
 * in front, and tells which processor a kernel file name targets. The factory maps a device code
 * to a family object, and DefaultBinFilesName fills both names. AddPathDirectory then lets the
 * caller's names override the defaults and completes them with the directory. DeviceTargetCode
 * matches the upper-cased base name against kTargetNames, whose order must follow the TTargetNames
 * values.
 */
#include "UDeviceBinFilesName.h"

#include <cctype>

#include "Global.h"
#include "Path.h"
#include "UDeviceFamily.h"

namespace ferrox {

namespace {

// Device code with its own VELOX images; the factory tests it before the ORCA4 family.
constexpr int kDeviceVelox = 24;

// Each index must equal the TTargetNames ordinal of its name, because the switch in
// DeviceTargetCode reads the loop index as that enum.
constexpr const char *kTargetNames[] = {"tnINTERPR4", "tnINTERPR5", "tnECAL4",
                                        "tnECAL5",    "tnKERNEL4",  "tnKERNEL5"};

void SetDefaults(std::string &bin, std::string &fpga, const char *binName, const char *fpgaName) {
    bin = LocalInfos.Directory + binName;
    fpga = LocalInfos.Directory + fpgaName;
}

}  // namespace

void TDeviceORCA4BinFilesName::DefaultBinFilesName(std::string &ABinFileName,
                                                   std::string &AXilinxFileName,
                                                   int8_t Target) const {
    // Any other target leaves both names as they were.
    if (Target == DSP_TARGET) {
        SetDefaults(ABinFileName, AXilinxFileName, "kernel4.bin", "Orca_iv_0395_aa.xlx");
    } else if (Target == ZYNQ_TARGET) {
        // ZYNQ boards take no separate FPGA image.
        ABinFileName = LocalInfos.Directory + "kernel5.bin";
        AXilinxFileName.clear();
    }
}

uint8_t TDeviceORCA4BinFilesName::DeviceTargetCode(const std::string &AFIleName) const {
    return ferrox::DeviceTargetCode(AFIleName);
}

void TDeviceVELOXinFilesName::DefaultBinFilesName(std::string &ABinFileName,
                                                  std::string &AXilinxFileName, int8_t) const {
    SetDefaults(ABinFileName, AXilinxFileName, "kernelK.bin", "Orca_iv_0395_91.xlx");
}

void TDeviceCELLABinFilesName::DefaultBinFilesName(std::string &ABinFileName,
                                                   std::string &AXilinxFileName, int8_t) const {
    SetDefaults(ABinFileName, AXilinxFileName, "kernelN.bin", "N_0395_b1.xlx");
}

void TDeviceORCABinFilesName::DefaultBinFilesName(std::string &ABinFileName,
                                                  std::string &AXilinxFileName, int8_t) const {
    SetDefaults(ABinFileName, AXilinxFileName, "kernel.bin", "Orca_ii_0437_a6.xlx");
}

std::shared_ptr<IDeviceBinFilesName> TDeviceBinFileFactory::GetDeviceBinFiles(int32_t ADevice) {
    // Tested in this order: the exact VELOX code first, then the ORCA4 family, then Cella. Every
    // other code, unknown ones included, gets the ORCA defaults.
    if (ADevice == kDeviceVelox) return std::make_shared<TDeviceVELOXinFilesName>();
    if (IsOrca4Family(ADevice)) return std::make_shared<TDeviceORCA4BinFilesName>();
    if (ADevice == kDeviceCella) return std::make_shared<TDeviceCELLABinFilesName>();
    return std::make_shared<TDeviceORCABinFilesName>();
}

uint8_t DeviceTargetCode(const std::string &AFIleName) {
    std::string base = platform::FileNameOf(AFIleName);
    const size_t dot = base.find_last_of('.');
    if (dot != std::string::npos) base.erase(dot);
    for (char &c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Example: "/x/Kernel5.bin" becomes "KERNEL5", then "tnKERNEL5", which is index 5 and so
    // ZYNQ_TARGET.
    base.insert(0, "tn");
    for (int i = 0; i < static_cast<int>(std::size(kTargetNames)); ++i) {
        if (base != kTargetNames[i]) continue;
        switch (i) {
            case tnINTERPR4:
            case tnECAL4:
            case tnKERNEL4:
                return DSP_TARGET;
            default:
                return ZYNQ_TARGET;
        }
    }
    return OTHER_TARGET;
}

void AddPathDirectory(std::string &ABinFileName, std::string &AXilinxFileName,
                      const std::string &DSPFName, const std::string &XilinxFName) {
    if (!DSPFName.empty()) ABinFileName = DSPFName;
    // The caller's FPGA name is dropped when the family gives no FPGA image, as for a ZYNQ kernel.
    if (!XilinxFName.empty() && !AXilinxFileName.empty()) AXilinxFileName = XilinxFName;
    // An empty name stays empty: it means "no image".
    if (!ABinFileName.empty()) ABinFileName = AddFileDir(ABinFileName);
    if (!AXilinxFileName.empty()) AXilinxFileName = AddFileDir(AXilinxFileName);
}

}  // namespace ferrox
