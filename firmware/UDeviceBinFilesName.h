// Default firmware file names of each instrument family, the processor
// target that a kernel file name stands for, and how the caller's names are
// merged with the defaults.
//
// The family objects hold no state; each request gets its own from the
// factory, owned by the returned shared reference. Every function here is
// pure apart from reading LocalInfos.Directory, and may be called from any
// thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace ferrox {

// Targets of an image (what processor or device takes it).
inline constexpr uint8_t DSP_TARGET = 0;      // the channel's VC33 DSP
inline constexpr uint8_t XILINX_TARGET = 1;   // Xilinx FPGA
inline constexpr uint8_t VM62_TARGET = 2;     // the communication board's flash
inline constexpr uint8_t OTHER_TARGET = 3;    // no particular processor
inline constexpr uint8_t LATTICE_TARGET = 4;  // Lattice FPGA
inline constexpr uint8_t ZYNQ_TARGET = 5;     // the ZYNQ of PREMIUM_P boards

// Kernel base names; the ordinal is the index constant below.
enum TTargetNames : int {
    tnINTERPR4 = 0,
    tnINTERPR5 = 1,
    tnECAL4 = 2,
    tnECAL5 = 3,
    tnKERNEL4 = 4,
    tnKERNEL5 = 5
};
inline constexpr int IDX_INTERP4 = 0;
inline constexpr int IDX_INTERPR5 = 1;
inline constexpr int IDX_ECAL4 = 2;
inline constexpr int IDX_ECAL5 = 3;
inline constexpr int IDX_KERNEL4 = 4;
inline constexpr int IDX_KERNEL5 = 5;

class IDeviceBinFilesName {
public:
    virtual ~IDeviceBinFilesName() = default;
    // Overwrites both names with the family's defaults for the target (the
    // library directory in front). A family that does not know the target
    // leaves both names as they were.
    virtual void DefaultBinFilesName(std::string &ABinFileName, std::string &AXilinxFileName,
                                     int8_t Target) const = 0;
};

class IDeviceTarget {
public:
    virtual ~IDeviceTarget() = default;
    virtual uint8_t DeviceTargetCode(const std::string &AFIleName) const = 0;
};

// The ORCA4 family: a DSP and a ZYNQ kernel, one FPGA image for the DSP boards.
class TDeviceORCA4BinFilesName final : public IDeviceBinFilesName, public IDeviceTarget {
public:
    void DefaultBinFilesName(std::string &ABinFileName, std::string &AXilinxFileName,
                             int8_t Target) const override;
    uint8_t DeviceTargetCode(const std::string &AFIleName) const override;
};

class TDeviceVELOXinFilesName final : public IDeviceBinFilesName {
public:
    void DefaultBinFilesName(std::string &ABinFileName, std::string &AXilinxFileName,
                             int8_t Target) const override;
};

class TDeviceCELLABinFilesName final : public IDeviceBinFilesName {
public:
    void DefaultBinFilesName(std::string &ABinFileName, std::string &AXilinxFileName,
                             int8_t Target) const override;
};

class TDeviceORCABinFilesName final : public IDeviceBinFilesName {
public:
    void DefaultBinFilesName(std::string &ABinFileName, std::string &AXilinxFileName,
                             int8_t Target) const override;
};

class TDeviceBinFileFactory {
public:
    static std::shared_ptr<IDeviceBinFilesName> GetDeviceBinFiles(int32_t ADevice);
};

// The target a kernel file name stands for: the file part without its
// extension, upper-cased, among the kernel base names; OTHER_TARGET when it
// is none of them.
uint8_t DeviceTargetCode(const std::string &AFIleName);

// Merges the caller's names into the defaults (a non-empty kernel name
// replaces the default; a non-empty FPGA name replaces a non-empty default
// only) and completes both with the library directory.
void AddPathDirectory(std::string &ABinFileName, std::string &AXilinxFileName,
                      const std::string &DSPFName, const std::string &XilinxFName);

}  // namespace ferrox
