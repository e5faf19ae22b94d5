// ferrox-fw: makes our firmware images and shows what an image holds.
//
//   ferrox-fw make --kind dsp|zynq|xilinx|lattice|flash [--flash-format elf|os9]
//                  [--code N] --version V [--date YYYY-MM-DD] [--name NAME]
//                  [--size BYTES] -o FILE
//   ferrox-fw show FILE
//
// The format is ours (docs/firmware.md); the wrappers are those the
// library's file checks expect. Exit status: 0 done, 1 the image or the
// file is wrong (the message says what), 2 bad command line.
#include <CLI/CLI.hpp>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "SimImage.h"

namespace {

using namespace ferrox::sim;

// Gives the long label printed on the "kind:" line of show. The final "?" is reached only when k
// holds a value outside the five listed enumerators.
const char *KindText(TImageKind k) {
    switch (k) {
        case TImageKind::Dsp:
            return "dsp (kernel for the channel's VC33 DSP)";
        case TImageKind::Zynq:
            return "zynq (kernel for the channel's ZYNQ processor)";
        case TImageKind::Xilinx:
            return "xilinx (FPGA bitstream, hexadecimal text)";
        case TImageKind::Lattice:
            return "lattice (FPGA bitstream, binary)";
        case TImageKind::Flash:
            return "flash (communication-board program)";
    }
    return "?";
}

// Labels the program code for the "program:" line, where the number itself is printed too. Any
// code other than 0, 1, 5, 10, 11 or 15 is labelled "unknown".
const char *ProgramText(uint16_t code) {
    switch (code) {
        case 0:
            return "none";
        case 1:
            return "interpreter";
        case 5:
            return "kernel";
        case 10:
            return "calibration (ECAL)";
        case 11:
            return "calibration (ECAL4)";
        case 15:
            return "kernel 6";
        default:
            return "unknown";
    }
}

// The extensions the library accepts for each kind.
bool ExtensionFits(TImageKind k, const std::string &file) {
    // The extension is everything from the last dot, but only if that dot comes after the last
    // slash. So "dir.v2/image" has no extension and fails, while "out/k.bin" gives dot 5, slash 3
    // and ".bin". The comparison is case-sensitive, so "K.BIN" does not fit a dsp image.
    const size_t dot = file.find_last_of('.');
    const size_t slash = file.find_last_of('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
    const std::string ext = file.substr(dot);
    switch (k) {
        case TImageKind::Dsp:
        case TImageKind::Zynq:
            return ext == ".bin";
        case TImageKind::Xilinx:
            return ext == ".xlx" || ext == ".txt";
        case TImageKind::Lattice:
            return ext == ".bit";
        case TImageKind::Flash:
            return ext == ".flash";
    }
    return false;
}

// Gives the text for Make's error message and lists the same extensions, kind by kind, that
// ExtensionFits accepts.
const char *Extensions(TImageKind k) {
    switch (k) {
        case TImageKind::Dsp:
        case TImageKind::Zynq:
            return ".bin";
        case TImageKind::Xilinx:
            return ".xlx or .txt";
        case TImageKind::Lattice:
            return ".bit";
        case TImageKind::Flash:
            return ".flash";
    }
    return "?";
}

// Drops the directory and only the last extension: "out/dsp.v2.bin" gives "dsp.v2". A name without
// a dot comes back whole.
std::string BaseName(const std::string &file) {
    const size_t slash = file.find_last_of('/');
    std::string b = slash == std::string::npos ? file : file.substr(slash + 1);
    const size_t dot = b.find_last_of('.');
    return dot == std::string::npos ? b : b.substr(0, dot);
}

// Base 0 lets stoull read "0x1F" as hex, "017" as octal 15 and anything else as decimal. Signs are
// refused up front because stoull would accept "-1" and wrap it. Trailing text such as "12k"
// leaves used short of the string's length and is refused. An out-of-range value throws and is
// caught. The max bound is checked only after a full parse.
bool ParseNumber(const std::string &s, uint64_t max, uint64_t &out) {
    if (s.empty() || s[0] == '-' || s[0] == '+') return false;
    size_t used = 0;
    try {
        out = std::stoull(s, &used, 0);
    } catch (const std::exception &) {
        return false;
    }
    return used == s.size() && out <= max;
}

// The %c consumes any character after the day, so "2024-05-01x" makes sscanf return 4 and is
// refused. The day is checked against 1..31 whatever the month is.
bool ParseDate(const std::string &s, TSimDate &d) {
    unsigned y = 0, m = 0, day = 0;
    char tail = 0;
    if (std::sscanf(s.c_str(), "%u-%u-%u%c", &y, &m, &day, &tail) != 3) return false;
    if (y > 65535 || m < 1 || m > 12 || day < 1 || day > 31) return false;
    d = {uint16_t(y), uint8_t(m), uint8_t(day)};
    return true;
}

// spec arrives by value, so filling in a default name leaves the caller's copy alone. The
// extension is checked before the image is built, so no file is written under a name the library
// would refuse. Every failure goes through bad, which prints and returns 1.
int Make(TImageSpec spec, const std::string &out) {
    auto bad = [&](const std::string &what) {
        std::fprintf(stderr, "ferrox-fw: %s: %s\n", out.c_str(), what.c_str());
        return 1;
    };
    if (!ExtensionFits(spec.kind, out))
        return bad(std::string("a ") + ImageKindName(spec.kind) + " image is named " +
                   Extensions(spec.kind) + " (the library refuses any other extension)");
    // With no --name, the stored name is the output's base name cut to kImageNameSize characters.
    if (spec.name.empty()) spec.name = BaseName(out).substr(0, kImageNameSize);
    std::vector<uint8_t> file;
    // SimMakeImage signals failure with a non-empty message, and in that case nothing is written.
    if (std::string err = SimMakeImage(spec, file); !err.empty()) return bad(err);
    // trunc replaces any existing file. A failed open, write or close all leave f failed, so the
    // single test after close covers all three.
    std::ofstream f(out, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(file.data()), std::streamsize(file.size()));
    f.close();
    if (!f) return bad("cannot write the file");
    return 0;
}

int Show(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        std::fprintf(stderr, "ferrox-fw: %s: cannot open the file\n", path.c_str());
        return 1;
    }
    // The extra parentheses keep this from being parsed as a function declaration. The whole file
    // is read into memory.
    const std::vector<uint8_t> file((std::istreambuf_iterator<char>(f)),
                                    std::istreambuf_iterator<char>());
    // Only bad() is tested, because reading to the end normally sets eof and fail.
    if (f.bad()) {
        std::fprintf(stderr, "ferrox-fw: %s: cannot read the file\n", path.c_str());
        return 1;
    }
    TImageInfo info;
    size_t trailing = 0;
    // SimReadImageFile fills info and the count of bytes past the image. A non-empty message ends
    // show with status 1.
    if (std::string err = SimReadImageFile(file, info, trailing); !err.empty()) {
        std::fprintf(stderr, "ferrox-fw: %s: %s\n", path.c_str(), err.c_str());
        return 1;
    }
    std::printf("file:     %s\n", path.c_str());
    std::printf("kind:     %s\n", KindText(info.kind));
    if (info.kind == TImageKind::Flash)
        std::printf("wrapper:  %s\n", info.elf
                                          ? "ELF, 32-bit little-endian (little-endian boards)"
                                          : "OS-9 module, sync bytes 4A FC (big-endian boards)");
    std::printf("name:     %s\n", info.name.data());
    if (info.kind == TImageKind::Dsp || info.kind == TImageKind::Zynq)
        std::printf("program:  %u (%s)\n", unsigned(info.progCode), ProgramText(info.progCode));
    // FPGA versions are printed as 16-bit hex, and kernel versions as decimal plus hex. Flash
    // versions carry two implied decimals, so 123 prints as "123 (1.23)".
    switch (info.kind) {
        case TImageKind::Dsp:
        case TImageKind::Zynq:
            std::printf("version:  %" PRIu32 " (0x%08" PRIX32 ")\n", info.version, info.version);
            break;
        case TImageKind::Xilinx:
        case TImageKind::Lattice:
            std::printf("version:  0x%04" PRIX32 "\n", info.version);
            break;
        case TImageKind::Flash:
            std::printf("version:  %" PRIu32 " (%" PRIu32 ".%02" PRIu32 ")\n", info.version,
                        info.version / 100, info.version % 100);
            break;
    }
    std::printf("date:     %04u-%02u-%02u\n", unsigned(info.date.yyyy), unsigned(info.date.mm),
                unsigned(info.date.dd));
    std::printf("size:     %zu bytes in the file", file.size());
    // For Xilinx, info.size is shown beside the file size as the bitstream length.
    if (info.kind == TImageKind::Xilinx) std::printf(" (a %zu-byte bitstream)", info.size);
    std::printf("\n");
    // "(good)" is printed whenever SimReadImageFile returned no error for the file.
    std::printf("payload:  %" PRIu32 " bytes after the descriptor (byte %zu), CRC-32 0x%08" PRIX32
                " (good)\n",
                info.payloadBytes, info.descriptorAt, info.payloadCrc);
    if (trailing > 0) std::printf("trailing: %zu bytes after the image\n", trailing);
    return 0;
}

}  // namespace

// Numeric options are taken as strings so ParseNumber can accept hex and give its own messages. A
// command-line error exits with 2, while --help, for which app.exit returns 0, exits with 0.
int main(int argc, char **argv) {
    CLI::App app{"Makes our firmware images and shows what an image holds."};
    app.require_subcommand(1);

    std::string kind, flashFormat = "elf", code = "0", version, date = "2024-05-01", name, size,
                      out;
    CLI::App *make = app.add_subcommand("make", "make an image");
    make->add_option("--kind", kind, "dsp, zynq, xilinx, lattice or flash")
        ->required()
        ->check(CLI::IsMember({"dsp", "zynq", "xilinx", "lattice", "flash"}));
    make->add_option("--flash-format", flashFormat,
                     "flash images: elf (little-endian boards, default) or os9 (others)")
        ->check(CLI::IsMember({"elf", "os9"}));
    make->add_option("--code", code, "kernels: program code (5 kernel, 15 kernel 6)");
    make->add_option("--version", version,
                     "kernel version, FPGA version (16 bits) or board firmware version "
                     "(two implied decimals); decimal or 0x...")
        ->required();
    make->add_option("--date", date, "date of the firmware, YYYY-MM-DD");
    make->add_option("--name", name, "name kept in the image (default: the file's base name)");
    make->add_option("--size", size, "size of the file in bytes (default: the kind's)");
    make->add_option("-o,--output", out, "image file to write")->required();

    std::string file;
    CLI::App *show = app.add_subcommand("show", "check an image and print what it holds");
    show->add_option("FILE", file, "image file")->required();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        const int rc = app.exit(e);
        return rc == 0 ? 0 : 2;
    }
    try {
        // require_subcommand(1) means exactly one subcommand was parsed, so if it is not show it
        // is make.
        if (*show) return Show(file);
        TImageSpec spec;
        // IsMember has already limited kind to the five words, so anything reaching the last
        // branch is "flash".
        spec.kind = kind == "dsp"       ? TImageKind::Dsp
                    : kind == "zynq"    ? TImageKind::Zynq
                    : kind == "xilinx"  ? TImageKind::Xilinx
                    : kind == "lattice" ? TImageKind::Lattice
                                        : TImageKind::Flash;
        // Set from --flash-format whatever the kind, with "elf" as the default.
        spec.elf = flashFormat == "elf";
        uint64_t v = 0;
        if (!ParseNumber(code, 0xFFFF, v)) {
            std::fprintf(stderr, "ferrox-fw: --code: a number 0..65535\n");
            return 2;
        }
        spec.progCode = uint16_t(v);
        const bool fpga = spec.kind == TImageKind::Xilinx || spec.kind == TImageKind::Lattice;
        const bool flash = spec.kind == TImageKind::Flash;
        // FPGA and flash versions must fit 16 bits and kernel versions 32 bits. For example,
        // 0x12345 is refused for a lattice image but accepted for a dsp one.
        if (!ParseNumber(version, fpga || flash ? 0xFFFF : 0xFFFFFFFF, v)) {
            std::fprintf(stderr, "ferrox-fw: --version: a number 0..%s\n",
                         fpga || flash ? "65535" : "4294967295");
            return 2;
        }
        spec.version = uint32_t(v);
        if (!ParseDate(date, spec.date)) {
            std::fprintf(stderr, "ferrox-fw: --date: YYYY-MM-DD\n");
            return 2;
        }
        spec.name = name;
        if (!size.empty()) {
            // An explicit size must lie in 1..0xFFFFFFF0 and zero is refused. Without --size,
            // spec.size keeps TImageSpec's default.
            if (!ParseNumber(size, 0xFFFFFFF0u, v) || v == 0) {
                std::fprintf(stderr, "ferrox-fw: --size: a number of bytes\n");
                return 2;
            }
            spec.size = size_t(v);
        }
        return Make(spec, out);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "ferrox-fw: %s\n", e.what());
        return 1;
    }
}
