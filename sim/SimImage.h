// Our firmware images: the one format behind every image file we ship (kernel
// images for the channels' DSP and ZYNQ processors, FPGA images, flash images
// of the communication board), read by the emulated instrument when an image
// reaches it and written by the ferrox-fw tool. docs/firmware.md describes
// the format byte by byte.
//
// Every image is a wrapper that the library's file checks expect (the DSP
// signature words, the FPGA text header, an ELF header or an OS-9 module
// header), then a 64-byte descriptor that says what the image holds, then
// filler bytes ("payload") that give the image its size. Two CRC-32 values
// guard the descriptor and the payload, so that a transfer that damages or
// cuts an image is noticed by whatever reads it.
//
// Pure functions, no state; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "SimBoard.h"

namespace ferrox::sim {

inline constexpr size_t kImageDescriptorSize = 64;
inline constexpr char kImageMagic[8] = {'F', 'e', 'r', 'r', 'o', 'x', 'F', 'W'};
inline constexpr uint16_t kImageRevision = 1;
inline constexpr size_t kImageNameSize = 24;  // name field, zero-padded

// What an image is for; the number is stored in the descriptor.
enum class TImageKind : uint8_t {
    Dsp = 1,      // kernel for the channel's VC33 DSP (".bin", signature words)
    Zynq = 2,     // kernel for the channel's ZYNQ processor (".bin")
    Xilinx = 3,   // Xilinx FPGA bitstream (".xlx", hexadecimal text)
    Lattice = 4,  // Lattice FPGA bitstream (".bit", binary)
    Flash = 5,    // communication-board program (".flash": ELF or OS-9 module)
};

// "dsp", "zynq", "xilinx", "lattice", "flash"; "?" for anything else.
const char *ImageKindName(TImageKind kind);

// What an image says it holds.
struct TImageInfo {
    TImageKind kind = TImageKind::Dsp;
    uint16_t progCode = 0;  // kernels: the program code (5 kernel, 15 kernel 6); else 0
    uint32_t version = 0;   // kernel version, FPGA version or board firmware version
    TSimDate date{};
    std::array<char, kImageNameSize + 1> name{};  // zero-terminated
    bool elf = false;  // flash: ELF (little-endian boards), else an OS-9 module
    uint32_t payloadBytes = 0;
    uint32_t payloadCrc = 0;
    size_t descriptorAt = 0;  // offset of the descriptor in the image's bytes
    size_t size = 0;          // bytes the image occupies (bytes after it are not its own)
};

// What to make.
struct TImageSpec {
    TImageKind kind = TImageKind::Dsp;
    bool elf = true;  // flash only: ELF wrapper (little-endian boards) or OS-9 module
    uint16_t progCode = 0;
    uint32_t version = 0;
    TSimDate date{};
    std::string name;  // at most kImageNameSize characters
    size_t size = 0;   // size of the file in bytes; 0: the kind's default
};

// Default file size of each kind, in bytes.
size_t DefaultImageSize(TImageKind kind, bool elf);
// Smallest file of each kind (wrapper and descriptor, no payload).
size_t MinImageSize(TImageKind kind, bool elf);

// The image file as it is written to disk: for a Xilinx image the
// hexadecimal text with its line end. "" or what is wrong with the requested image.
std::string SimMakeImage(const TImageSpec &spec, std::vector<uint8_t> &file);

// Reads an image from its bytes as a board holds them (for a Xilinx image:
// the bitstream, i.e. the text decoded). Bytes after the image are allowed
// (a transfer block or a memory word may carry a few). "" or what is wrong.
std::string SimReadImage(const uint8_t *p, size_t n, TImageInfo &info);

// Reads an image file as it lies on disk: a Xilinx text image is decoded
// first. "" or what is wrong; trailingBytes receives the bytes after the image.
std::string SimReadImageFile(const std::vector<uint8_t> &file, TImageInfo &info,
                             size_t &trailingBytes);

// Sum of all bytes, unsigned 32 bits, wrapping: the checksum of the start message.
uint32_t SimByteSum(const uint8_t *p, size_t n);
// CRC-32 (the common reflected 0xEDB88320 form).
uint32_t SimCrc32(const uint8_t *p, size_t n, uint32_t crc = 0);

}  // namespace ferrox::sim
