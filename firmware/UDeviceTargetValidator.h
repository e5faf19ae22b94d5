// Checks that an image file is of the kind its target expects, by its
// extension and by its first bytes. One small validator per target, picked
// by the factory; each is owned by the returned shared reference, holds at
// most the board-order flag and may be used from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace ferrox {

// Bytes of an image looked at before it is sent.
inline constexpr int kImageHeaderSize = 14;

inline constexpr uint8_t refBufInterpr1[4] = {0x01, 0x00, 0x00, 0x00};
inline constexpr uint8_t refBufInterpr2[4] = {0x00, 0x00, 0x00, 0x00};
inline constexpr char refBufXilinx[kImageHeaderSize + 1] = "ffffffffaa9955";
inline constexpr uint8_t refBufELF[4] = {0x7F, 0x45, 0x4C, 0x46};
inline constexpr uint8_t refBufOS9[2] = {0x4A, 0xFC};

// The extension of a file name: from its last dot (when the dot is in the
// file part), else empty.
std::string FileExtension(const std::string &aFName);

class IDeviceTargetValidator {
public:
    virtual ~IDeviceTargetValidator() = default;
    // True when the extension is not one the target takes (letter case counts).
    virtual bool NotValidateExtension(const std::string &aFName) const = 0;
    // True when the first kImageHeaderSize bytes do not carry the target's signature.
    virtual bool NotCompareMemory(const uint8_t *aBuffer) const = 0;
};

class TDspValidator final : public IDeviceTargetValidator {
public:
    bool NotValidateExtension(const std::string &aFName) const override;
    bool NotCompareMemory(const uint8_t *aBuffer) const override;
};

class TXilinxValidator final : public IDeviceTargetValidator {
public:
    bool NotValidateExtension(const std::string &aFName) const override;
    bool NotCompareMemory(const uint8_t *aBuffer) const override;
};

class TLatticeValidator final : public IDeviceTargetValidator {
public:
    bool NotValidateExtension(const std::string &aFName) const override;
    bool NotCompareMemory(const uint8_t *aBuffer) const override;
};

// Flash images: ELF for a little-endian communication board, an OS-9 module
// for the others.
class TVM62Validator final : public IDeviceTargetValidator {
public:
    explicit TVM62Validator(bool ovBoard) : FOVboard(ovBoard) {}
    bool NotValidateExtension(const std::string &aFName) const override;
    bool NotCompareMemory(const uint8_t *aBuffer) const override;

private:
    const bool FOVboard;
};

class TZYNQValidator final : public IDeviceTargetValidator {
public:
    bool NotValidateExtension(const std::string &aFName) const override;
    bool NotCompareMemory(const uint8_t *) const override { return false; }
};

class TTargetValidatorFactory {
public:
    // Null for a target without a validator (OTHER_TARGET and unknown codes).
    static std::shared_ptr<IDeviceTargetValidator> GetTargetValidator(uint8_t target, bool ovBoard);
};

}  // namespace ferrox
