// Our firmware image format (docs/firmware.md).
#include "SimImage.h"

#include <algorithm>
#include <cstring>

namespace ferrox::sim {

namespace {

// Descriptor fields, by offset (little-endian numbers).
constexpr size_t kDRevision = 8, kDKind = 10, kDProgCode = 12, kDVersion = 16, kDYear = 20,
                 kDMonth = 22, kDDay = 23, kDPayload = 24, kDPayloadCrc = 28, kDName = 32,
                 kDCrc = 60;

// Wrappers.
constexpr uint8_t kDspSignature[4] = {0x01, 0x00, 0x00, 0x00};
// The DSP wrapper holds the signature at 0, the image length in 16-bit words at 4 and a zero word
// at 8, which SimReadImage requires; the descriptor follows at 12.
constexpr size_t kDspDescriptorAt = 12;
constexpr uint8_t kXilinxSync[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xAA, 0x99, 0x55, 0x66};
constexpr size_t kXilinxDescriptorAt = 8;
// These are the first seven sync bytes written as lowercase hex, the start SimMakeImage gives the
// text form of a Xilinx image.
constexpr char kXilinxText[] = "ffffffffaa9955";  // how every FPGA image file starts
constexpr size_t kXilinxTextSize = 14;
// The Lattice head is the same text followed by CR LF, 16 characters; SimReadImageFile tests it so
// as not to take a Lattice image for Xilinx text.
constexpr char kLatticeHead[] = "ffffffffaa9955\r\n";
constexpr size_t kLatticeDescriptorAt = 16;
constexpr uint8_t kElfMagic[4] = {0x7F, 'E', 'L', 'F'};
constexpr uint8_t kOs9Sync[2] = {0x4A, 0xFC};
// Flash descriptors sit at 64, past both the ELF header (52 bytes) and the OS-9 header (48 bytes).
constexpr size_t kFlashDescriptorAt = 64;
constexpr size_t kElfHeaderSize = 52;
constexpr size_t kOs9HeaderSize = 48;
constexpr uint16_t kElfMachineArm = 40;

// Each field is assembled byte by byte, so the result does not depend on the host's byte order.
uint16_t Le16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint32_t Be32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
void SetLe16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void SetLe32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void SetBe16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void SetBe32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}

struct TCrcTable {
    uint32_t t[256];
    // The byte-at-a-time table of a reflected CRC-32 is built at compile time, so no run-time
    // initialisation is needed.
    constexpr TCrcTable() : t{} {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
    }
};
constexpr TCrcTable kCrc;

// Where the descriptor sits in each kind's wrapper.
size_t DescriptorAt(TImageKind kind) {
    switch (kind) {
        case TImageKind::Dsp:
            return kDspDescriptorAt;
        case TImageKind::Zynq:
            // A ZYNQ image has no wrapper: the descriptor's magic is its first bytes, which is how
            // SimReadImage recognises it.
            return 0;
        case TImageKind::Xilinx:
            return kXilinxDescriptorAt;
        case TImageKind::Lattice:
            return kLatticeDescriptorAt;
        case TImageKind::Flash:
            return kFlashDescriptorAt;
    }
    // Reached only for a value outside the enumeration.
    return 0;
}

// The OS-9 header parity: the complement of the XOR of the header's first
// 23 big-endian 16-bit words, so that all 24 XOR to FFFF.
uint16_t Os9Parity(const uint8_t *h) {
    uint16_t x = 0;
    // The loop stops at i = 44, so it covers words 0 to 22 and leaves out the last word, at 46,
    // where the parity itself is stored.
    for (size_t i = 0; i + 2 < kOs9HeaderSize; i += 2) x ^= uint16_t(h[i] << 8 | h[i + 1]);
    return uint16_t(~x);
}

bool IsHex(uint8_t c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
uint8_t HexValue(uint8_t c) {
    // Expects a character IsHex accepted: digits first, then uppercase up to 'F', and anything
    // above is taken as lowercase.
    return c <= '9' ? uint8_t(c - '0') : c <= 'F' ? uint8_t(c - 'A' + 10) : uint8_t(c - 'a' + 10);
}

std::string Num(size_t v) { return std::to_string(v); }

}  // namespace

const char *ImageKindName(TImageKind kind) {
    switch (kind) {
        case TImageKind::Dsp:
            return "dsp";
        case TImageKind::Zynq:
            return "zynq";
        case TImageKind::Xilinx:
            return "xilinx";
        case TImageKind::Lattice:
            return "lattice";
        case TImageKind::Flash:
            return "flash";
    }
    return "?";
}

uint32_t SimCrc32(const uint8_t *p, size_t n, uint32_t crc) {
    // The value is inverted before and after, so passing an earlier result as crc continues that
    // CRC over the next bytes as if both were one buffer.
    crc = ~crc;
    for (size_t i = 0; i < n; ++i) crc = kCrc.t[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

uint32_t SimByteSum(const uint8_t *p, size_t n) {
    uint32_t s = 0;
    // The sum wraps modulo 2^32.
    for (size_t i = 0; i < n; ++i) s += p[i];
    return s;
}

size_t MinImageSize(TImageKind kind, bool elf) {
    (void)elf;
    const size_t bytes = DescriptorAt(kind) + kImageDescriptorSize;
    // A Xilinx image is stored as text, two hex digits per byte plus a two-character line end,
    // hence twice the bytes plus 2.
    return kind == TImageKind::Xilinx ? 2 * bytes + 2 : bytes;
}

size_t DefaultImageSize(TImageKind kind, bool elf) {
    (void)elf;
    switch (kind) {
        case TImageKind::Dsp:
            return 128 * 1024;
        case TImageKind::Zynq:
            return 256 * 1024;
        case TImageKind::Xilinx:
            // 2 * 65536 + 2 = 131074 characters.
            return 2 * 64 * 1024 + 2;  // a 64 KiB bitstream as text
        case TImageKind::Lattice:
            return 64 * 1024;
        case TImageKind::Flash:
            return 192 * 1024;
    }
    return 0;
}

std::string SimMakeImage(const TImageSpec &s, std::vector<uint8_t> &file) {
    file.clear();
    // Relies on the enumeration's order running from Dsp to Flash.
    if (s.kind < TImageKind::Dsp || s.kind > TImageKind::Flash) return "unknown image kind";
    if (s.name.size() > kImageNameSize)
        return "the name has more than " + Num(kImageNameSize) + " characters";
    // A size of 0 takes the kind's default.
    const size_t size = s.size != 0 ? s.size : DefaultImageSize(s.kind, s.elf);
    const size_t min = MinImageSize(s.kind, s.elf);
    if (size < min)
        return "a " + std::string(ImageKindName(s.kind)) + " image needs at least " + Num(min) +
               " bytes";
    // The size must fit the 32-bit length fields written below.
    if (size > 0xFFFFFFF0u) return "the size is too large";
    // A DSP image is counted in 16-bit words; an even Xilinx text size leaves whole byte pairs
    // once the line end is removed.
    if ((s.kind == TImageKind::Dsp || s.kind == TImageKind::Xilinx) && size % 2 != 0)
        return std::string("a ") + ImageKindName(s.kind) + " image has an even size";

    // The bytes the board holds: for a Xilinx image the bitstream behind the text.
    const size_t bytes = s.kind == TImageKind::Xilinx ? (size - 2) / 2 : size;
    const size_t at = DescriptorAt(s.kind);
    // Cannot go below zero: the size was checked against MinImageSize, which counts the wrapper
    // and the descriptor.
    const size_t payload = bytes - at - kImageDescriptorSize;
    std::vector<uint8_t> img(bytes, 0);
    uint8_t *d = img.data() + at;

    // Filler: a fixed pseudo-random sequence, the same for the same image.
    uint8_t *body = d + kImageDescriptorSize;
    // The seed mixes the name's CRC, the version and the kind, so images that differ in any of
    // these get different filler.
    uint32_t x = SimCrc32(reinterpret_cast<const uint8_t *>(s.name.data()), s.name.size()) ^
                 s.version ^ (uint32_t(s.kind) * 0x9E3779B9u);
    // A xorshift state of 0 would stay 0 forever.
    if (x == 0) x = 1;
    for (size_t i = 0; i < payload; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Each step gives one byte, the state's top byte.
        body[i] = uint8_t(x >> 24);
    }

    std::memcpy(d, kImageMagic, sizeof kImageMagic);
    SetLe16(d + kDRevision, kImageRevision);
    d[kDKind] = uint8_t(s.kind);
    SetLe16(d + kDProgCode, s.progCode);
    SetLe32(d + kDVersion, s.version);
    SetLe16(d + kDYear, s.date.yyyy);
    d[kDMonth] = s.date.mm;
    d[kDDay] = s.date.dd;
    SetLe32(d + kDPayload, uint32_t(payload));
    SetLe32(d + kDPayloadCrc, SimCrc32(body, payload));
    // The name goes in without a terminator; img is zero-filled, so a shorter name is zero-padded.
    std::memcpy(d + kDName, s.name.data(), s.name.size());
    // The descriptor CRC covers every byte before its own field, the payload CRC included, so a
    // changed payload also fails the descriptor check.
    SetLe32(d + kDCrc, SimCrc32(d, kDCrc));

    switch (s.kind) {
        case TImageKind::Dsp:
            std::memcpy(img.data(), kDspSignature, 4);
            // SimReadImage compares this count with the image size divided by 2.
            SetLe32(img.data() + 4, uint32_t(bytes / 2));  // length in 16-bit words
            break;
        case TImageKind::Zynq:
            break;
        case TImageKind::Xilinx:
            std::memcpy(img.data(), kXilinxSync, sizeof kXilinxSync);
            break;
        case TImageKind::Lattice:
            // Copies the 16 characters of the head without the string's terminating zero.
            std::memcpy(img.data(), kLatticeHead, kLatticeDescriptorAt);
            break;
        case TImageKind::Flash: {
            uint8_t *h = img.data();
            if (s.elf) {
                // ELF32, little-endian, executable for an ARM processor, no sections.
                std::memcpy(h, kElfMagic, 4);
                h[4] = 1;            // 32-bit
                h[5] = 1;            // little-endian
                h[6] = 1;            // ELF version
                SetLe16(h + 16, 2);  // executable
                SetLe16(h + 18, kElfMachineArm);
                // This is e_version at offset 20; offsets 16, 18, 40, 42 and 46 are e_type,
                // e_machine, e_ehsize, e_phentsize and e_shentsize.
                SetLe32(h + 20, 1);
                SetLe16(h + 40, uint16_t(kElfHeaderSize));
                SetLe16(h + 42, 32);  // program header entry size
                SetLe16(h + 46, 40);  // section header entry size
            } else {
                // OS-9 module header, big-endian; its name is the descriptor's.
                std::memcpy(h, kOs9Sync, 2);
                SetBe16(h + 2, 1);  // system revision
                SetBe32(h + 4, uint32_t(bytes));
                // The module's name offset points at the name field inside the descriptor.
                SetBe32(h + 12, uint32_t(at + kDName));
                SetBe16(h + 16, 0x0555);  // access
                h[18] = 0x01;             // program module
                h[19] = 0x01;             // object code
                h[20] = 0x80;             // re-entrant
                SetBe16(h + 22, 1);       // edition
                // The parity is written last, once every other header word is final.
                SetBe16(h + kOs9HeaderSize - 2, Os9Parity(h));
            }
            break;
        }
    }

    if (s.kind != TImageKind::Xilinx) {
        file = std::move(img);
        return {};
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    // Each byte becomes two lowercase hex digits, then CR LF, so the text has 2 * bytes + 2
    // characters, the size asked for.
    file.resize(size);
    for (size_t i = 0; i < bytes; ++i) {
        file[2 * i] = uint8_t(kDigits[img[i] >> 4]);
        file[2 * i + 1] = uint8_t(kDigits[img[i] & 15]);
    }
    file[size - 2] = '\r';
    file[size - 1] = '\n';
    return {};
}

std::string SimReadImage(const uint8_t *p, size_t n, TImageInfo &info) {
    info = {};
    auto starts = [&](const void *what, size_t len) {
        return n >= len && std::memcmp(p, what, len) == 0;
    };
    TImageKind kind;
    bool elf = false;
    static constexpr uint8_t kZero[4] = {};
    // The tests run in this order and the first match wins; a DSP wrapper also needs its zero word
    // at 8.
    if (n >= kDspDescriptorAt && starts(kDspSignature, 4) && std::memcmp(p + 8, kZero, 4) == 0) {
        kind = TImageKind::Dsp;
    } else if (starts(kImageMagic, sizeof kImageMagic)) {
        kind = TImageKind::Zynq;
    } else if (starts(kXilinxSync, sizeof kXilinxSync)) {
        kind = TImageKind::Xilinx;
    } else if (starts(kLatticeHead, kLatticeDescriptorAt)) {
        kind = TImageKind::Lattice;
    } else if (starts(kElfMagic, 4)) {
        kind = TImageKind::Flash;
        elf = true;
    } else if (starts(kOs9Sync, 2)) {
        kind = TImageKind::Flash;
    } else {
        return "not one of our images: no wrapper it knows (" + Num(n) + " bytes)";
    }
    const size_t at = DescriptorAt(kind);
    // The length is checked before any descriptor field is read.
    if (n < at + kImageDescriptorSize)
        return "truncated: " + Num(n) + " bytes, the descriptor ends at byte " +
               Num(at + kImageDescriptorSize);
    const uint8_t *d = p + at;
    if (std::memcmp(d, kImageMagic, sizeof kImageMagic) != 0)
        return std::string("not one of our images: a ") + ImageKindName(kind) +
               " wrapper without our descriptor at byte " + Num(at);
    // The CRC is tested before the revision and the kind, so a damaged descriptor is reported as
    // damaged.
    if (SimCrc32(d, kDCrc) != Le32(d + kDCrc)) return "damaged: the descriptor's CRC is wrong";
    if (Le16(d + kDRevision) != kImageRevision)
        return "format revision " + Num(Le16(d + kDRevision)) + " is not known";
    if (d[kDKind] != uint8_t(kind))
        return std::string("damaged: a ") + ImageKindName(kind) + " wrapper around a " +
               ImageKindName(TImageKind(d[kDKind])) + " descriptor";
    info.kind = kind;
    info.elf = elf;
    info.progCode = Le16(d + kDProgCode);
    info.version = Le32(d + kDVersion);
    info.date = {Le16(d + kDYear), d[kDMonth], d[kDDay]};
    // info.name takes the full field width plus a terminator, so a name of exactly kImageNameSize
    // characters still ends in a zero.
    std::memcpy(info.name.data(), d + kDName, kImageNameSize);
    info.name[kImageNameSize] = 0;
    info.payloadBytes = Le32(d + kDPayload);
    info.payloadCrc = Le32(d + kDPayloadCrc);
    info.descriptorAt = at;
    // Compared with what is left after the descriptor, so that a payload
    // size near 4 GiB cannot wrap the sum on a 32-bit build.
    if (info.payloadBytes > n - at - kImageDescriptorSize)
        return "truncated: " + Num(n) + " bytes, the image says " +
               std::to_string(uint64_t{at} + kImageDescriptorSize + info.payloadBytes);
    // info.size is the image alone; any bytes after it are not counted.
    info.size = at + kImageDescriptorSize + size_t(info.payloadBytes);
    if (SimCrc32(d + kImageDescriptorSize, info.payloadBytes) != info.payloadCrc)
        return "damaged: the payload's CRC is wrong";
    // Example: a 131072-byte DSP image must declare 65536 words.
    if (kind == TImageKind::Dsp && Le32(p + 4) != info.size / 2)
        return "damaged: the DSP header counts " + Num(Le32(p + 4)) + " words, the image has " +
               Num(info.size / 2);
    // Only the ELF class and data bytes are checked; the other header fields are not.
    if (kind == TImageKind::Flash && elf && (p[4] != 1 || p[5] != 1))
        return "damaged: not a 32-bit little-endian ELF header";
    if (kind == TImageKind::Flash && !elf) {
        if (Be32(p + 4) != info.size)
            return "damaged: the OS-9 module says " + Num(Be32(p + 4)) + " bytes, the image has " +
                   Num(info.size);
        if (uint16_t(p[kOs9HeaderSize - 2] << 8 | p[kOs9HeaderSize - 1]) != Os9Parity(p))
            return "damaged: the OS-9 header parity is wrong";
    }
    return {};
}

std::string SimReadImageFile(const std::vector<uint8_t> &file, TImageInfo &info,
                             size_t &trailingBytes) {
    trailingBytes = 0;
    const size_t n = file.size();
    // The Lattice head begins with the same 14 characters, so it is excluded here.
    const bool fpgaText = n >= kXilinxTextSize &&
                          std::memcmp(file.data(), kXilinxText, kXilinxTextSize) == 0 &&
                          !(n >= kLatticeDescriptorAt &&
                            std::memcmp(file.data(), kLatticeHead, kLatticeDescriptorAt) == 0);
    if (!fpgaText) {
        std::string err = SimReadImage(file.data(), n, info);
        // Whatever follows the image in the file counts as trailing bytes.
        if (err.empty()) trailingBytes = n - info.size;
        return err;
    }
    // Xilinx text: hexadecimal digits, two per byte, then a two-character line end.
    if (n % 2 != 0) return "Xilinx text of odd size (" + Num(n) + " characters)";
    const size_t digits = n - 2;
    for (size_t i = 0; i < digits; ++i)
        if (!IsHex(file[i])) return "Xilinx text: not a hexadecimal digit at character " + Num(i);
    // Each of the last two characters may be CR or LF, in any combination.
    for (size_t i = digits; i < n; ++i)
        if (file[i] != '\r' && file[i] != '\n')
            return "Xilinx text: the last two characters are not a line end";
    std::vector<uint8_t> bits(digits / 2);
    for (size_t i = 0; i < bits.size(); ++i)
        bits[i] = uint8_t(HexValue(file[2 * i]) << 4 | HexValue(file[2 * i + 1]));
    std::string err = SimReadImage(bits.data(), bits.size(), info);
    if (err.empty()) {
        // The decoded bytes must carry a Xilinx wrapper; any other image in text form is refused.
        if (info.kind != TImageKind::Xilinx)
            return std::string("a ") + ImageKindName(info.kind) + " image written as Xilinx text";
        // Trailing bytes are counted in characters, two per byte, without the line end: 131074
        // characters decoding to 65536 bytes around a 65000-byte image give 1072.
        trailingBytes = 2 * (bits.size() - info.size);
    }
    return err;
}

}  // namespace ferrox::sim
