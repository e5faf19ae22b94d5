/*
 * Implements the per-target image checks. The extension test compares FileExtension, letter case
 * included, with the suffixes the target allows, and the memory test compares the start of the
 * image with the reference bytes from the header. The factory builds a new validator on each call,
 * and only the flash validator keeps state: the board flag chosen at construction.
 * NotCompareMemory reads up to kImageHeaderSize bytes, so the buffer must hold at least that many.
 */
#include "UDeviceTargetValidator.h"

#include <cstring>

#include "Path.h"
#include "UDeviceBinFilesName.h"

namespace ferrox {

std::string FileExtension(const std::string &aFName) {
    const size_t dot = aFName.find_last_of('.');
    const size_t slash = platform::LastPathSeparator(aFName);
    // A dot before the last separator belongs to a directory, so "dir.v2/kernel" gives an empty
    // extension, while "a.tar.bin" gives ".bin".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    return aFName.substr(dot);
}

bool TDspValidator::NotValidateExtension(const std::string &aFName) const {
    return FileExtension(aFName) != ".bin";
}

bool TDspValidator::NotCompareMemory(const uint8_t *aBuffer) const {
    // Bytes 4 to 7 are not looked at.
    return std::memcmp(aBuffer, refBufInterpr1, 4) != 0 ||
           std::memcmp(aBuffer + 8, refBufInterpr2, 4) != 0;
}

bool TXilinxValidator::NotValidateExtension(const std::string &aFName) const {
    const std::string ext = FileExtension(aFName);
    return ext != ".txt" && ext != ".xlx";
}

bool TXilinxValidator::NotCompareMemory(const uint8_t *aBuffer) const {
    // Compares the 14 signature characters without the terminating zero.
    return std::memcmp(aBuffer, refBufXilinx, kImageHeaderSize) != 0;
}

bool TLatticeValidator::NotValidateExtension(const std::string &aFName) const {
    return FileExtension(aFName) != ".bit";
}

bool TLatticeValidator::NotCompareMemory(const uint8_t *aBuffer) const {
    return std::memcmp(aBuffer, refBufXilinx, kImageHeaderSize) != 0;
}

bool TVM62Validator::NotValidateExtension(const std::string &aFName) const {
    return FileExtension(aFName) != ".flash";
}

bool TVM62Validator::NotCompareMemory(const uint8_t *aBuffer) const {
    // Four bytes are compared when FOVboard is set and two otherwise.
    if (FOVboard) return std::memcmp(aBuffer, refBufELF, sizeof refBufELF) != 0;
    return std::memcmp(aBuffer, refBufOS9, sizeof refBufOS9) != 0;
}

bool TZYNQValidator::NotValidateExtension(const std::string &aFName) const {
    return FileExtension(aFName) != ".bin";
}

std::shared_ptr<IDeviceTargetValidator> TTargetValidatorFactory::GetTargetValidator(uint8_t target,
                                                                                    bool ovBoard) {
    switch (target) {
        case DSP_TARGET:
            return std::make_shared<TDspValidator>();
        case XILINX_TARGET:
            return std::make_shared<TXilinxValidator>();
        case LATTICE_TARGET:
            return std::make_shared<TLatticeValidator>();
        case VM62_TARGET:
            return std::make_shared<TVM62Validator>(ovBoard);
        case ZYNQ_TARGET:
            return std::make_shared<TZYNQValidator>();
        // OTHER_TARGET and unknown codes get null, so callers must test the result before use.
        default:
            return nullptr;
    }
}

}  // namespace ferrox
