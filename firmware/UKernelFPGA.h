// FPGA images as the library reads them, and the memory-load commands that
// carry them into a channel's memory. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ferrox {

// Text header of a Xilinx image.
inline constexpr char XHeader[15] = "ffffffffaa9955";
// Image words carried by one memory-load command.
inline constexpr uint32_t kFPGAWordsPerCommand = 1012;
// How long the FPGAs are given to configure themselves.
inline constexpr uint32_t kFPGAConfigureMs = 3000;

// Opens and checks the image, reads it whole and converts it to 32-bit
// words (four bytes each, the first the most significant; the last padded
// with zeros). A Xilinx image is hexadecimal text with a two-character line
// end; a Lattice image is used as it is. 0, -305 or -306; fileSize receives
// the file's size in bytes.
int32_t ReadFPGAImage(const std::string &fname, uint8_t aFPGATarget, std::vector<uint32_t> &words,
                      uint32_t &fileSize);
// The checks and the conversion of ReadFPGAImage over what was read: `bytes`
// holds the first bytes of a file of `size` bytes (fewer when the read
// ended early) and is used up; `ext` is the file name's extension.
int32_t ConvertFPGAImage(std::vector<uint8_t> &bytes, size_t size, const std::string &ext,
                         uint8_t aFPGATarget, std::vector<uint32_t> &words);

// Builds in buf (cleared first) the memory-load command of the image words
// from `offset` on: code, offset, count, then count words (count is at most
// kFPGAWordsPerCommand). Returns the command's length in words.
uint32_t InitializeSendFPGABuffer(uint32_t *buf, const std::vector<uint32_t> &words,
                                  uint32_t offset);

}  // namespace ferrox
