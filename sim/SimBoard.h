// The model of one emulated instrument: what its communication board says
// about itself and its channels, and the faults it is told to commit.
//
// Plain values, copied freely. A TSimBoard given to a TSimServer belongs to
// the server's loop thread from then on; the faults are changed through the
// server's thread-safe calls (TSimServer::SetFaults).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "SimCell.h"

namespace ferrox::sim {

inline constexpr int kSimSlots = 16;     // channel boards (modules on device 26)
inline constexpr int kSimChannels = 64;  // channel numbers a channel command may name
inline constexpr uint32_t kSimLittleEndianCpu = 9200;
inline constexpr int kSimLinks = 3;
inline constexpr uint16_t kSimPorts[kSimLinks] = {23456, 23457, 23458};

struct TSimDate {
    uint16_t yyyy = 0;
    uint8_t mm = 0;
    uint8_t dd = 0;
    bool operator==(const TSimDate &) const = default;
};

// What the kernel firmware of a channel board says about the board in its
// channel descriptor (the answer to CMD_KERNEL_GET_CH_INFOS), by descriptor
// word, and what it holds when it starts. Every channel of the slot (the
// eight of a module on device 26) starts from the same values.
struct TSimChannelConf {
    uint32_t boardVersion = 0;       // w7
    std::optional<uint32_t> serial;  // w1; unset: 1000 + the slot number (1..16)
    uint32_t memWords = 262144;      // w3: memory size in 32-bit words
    uint32_t firmwareVersion = 0;    // w8; 0: the slot's progVersion
    uint32_t fpgaVersion = 0;        // w9; 0: the slot's fpgaVersion
    uint32_t ampCode = 0;            // w10 (KOVA_AMPL_*)
    uint32_t zboard = 0;             // w11
    uint32_t maxIRange = 10;         // w12 (KOVA_IRANGE_1A)
    uint32_t minIRange = 5;          // w13 (KOVA_IRANGE_10uA)
    uint32_t maxBandwidth = 7;       // w14
    uint32_t lcBoard = 0;            // w20
    uint32_t amp1A48V = 0;           // w21 (low byte)
    uint32_t nb4A10V = 0;            // w22
    uint32_t ulcz = 0;               // w24
    uint32_t gpra = 0;               // w25
    uint32_t nb10A5V = 0;            // w26
    uint32_t nb2A30V = 0;            // w27
    uint32_t nb1A48VB = 0;           // w28
    uint32_t floatFormat = 0;        // w29: 0 TI C30, 1 IEEE
    uint32_t cpuCie = 0;             // w30
    uint32_t vu = 0;                 // w31: board variant
    uint32_t vuSupported = 1;        // w32
    uint32_t descriptorWords = 33;   // descriptor length, 1..33 (older kernels: fewer)
    std::string message;             // the first message the channel holds ("": none)
    int32_t optErr = 0, optPos = 0;  // answer of CMD_KERNEL_GET_OPT_ERR
    bool operator==(const TSimChannelConf &) const = default;
};

inline constexpr uint32_t kSimDescriptorWords = 33;  // the longest channel descriptor
inline constexpr size_t kSimMaxMessage = 1021;       // characters of one channel message

// One channel board as the controller-type record describes it.
struct TSimSlot {
    uint16_t progCode = 0;     // program code of the firmware it runs
    uint16_t progVersion = 0;  // version of that firmware
    TSimDate progDate{};
    bool fpgaLoaded = false;
    uint16_t fpgaVersion = 0;
    // The board's processor is a ZYNQ (PREMIUM_P boards): it takes kernel
    // images through CMDE_LOAD_ZYNQ only; other boards through the DSP path.
    bool zynq = false;
    TSimChannelConf channel{};  // what its kernel reports (progCode 5 or 15)
};

// Faults, all off by default. Acknowledgement faults apply to the answers of
// link 1 to the commands the library awaits, restricted to the command whose
// wire number is ackCmde (e.g. 0x44 for a channel command) unless it is -1.
struct TSimFaults {
    int32_t ackCmde = -1;
    uint32_t ackDelayMs = 0;            // answer late
    bool withholdAck = false;           // never answer
    uint16_t responseWord = 0;          // response word of plain acknowledgements
    bool boardMsgInsteadOfAck = false;  // send a CMDE_MSG about the command instead
    bool closeInsteadOfAck = false;     // close the link instead (the command is carried out)
    int32_t closeLink = 0;              // 1..3: close that link ...
    uint32_t closeAfterMessages = 0;    // ... after it received this many messages
    int32_t refuseLink = 0;             // 1..3: nothing listens on that link's port
    bool splitWrites = false;           // every write in random chunks, one send each
    uint32_t garbageBytes = 0;          // bytes of garbage before every message sent
    uint16_t ctrlTypeSize = 0;          // controller-type answer of this size (0: 260)
    uint16_t refuseImage = 0;           // bit i: channel board i + 1 does not take kernel images
    bool neverBack = false;             // after a flash image the board never listens again
    // The board restarts once, as after a flash image but keeping its program:
    // every link closes, nothing listens for the board's restartMs (or until
    // neverBack is cleared), then it listens again; the channels keep running
    // and keep the points they hold. Armed each time the faults are set (and
    // when the server starts serving).
    uint32_t restartAfterMs = 0;        // this many ms after being armed
    uint32_t restartAfterMessages = 0;  // on this message link 1 receives (left unanswered)
    bool operator==(const TSimFaults &) const = default;
};

// How an instrument's channels run experiments (docs/emulator.md, "Experiments").
struct TSimRunSettings {
    double timeScale = 1.0;     // simulated seconds per real second since START
    bool numberPoints = false;  // one more int column: the point's number since START
    double noise = 0;           // relative amplitude of the noise on recorded values (0: off)
    uint32_t seed = 0;          // of the noise
    // Data answers carry the detector form of the current values (LED codes,
    // detector outputs, references) after the ORCA4 header, on every model.
    bool currentValuesBk = false;
    TSimCellParams cell{};  // the cell behind every channel
    bool operator==(const TSimRunSettings &) const = default;
};

struct TSimBoard {
    std::string address;         // 127.0.0.N
    uint8_t deviceCode = 5;      // the device's code (KOVA_DEV_*)
    uint16_t rcvtVersion = 920;  // board firmware version, two implied decimals
    TSimDate rcvtDate{2020, 1, 15};
    uint32_t cpu = kSimLittleEndianCpu;  // 9200: little-endian board
    uint8_t ramSize = 2;
    uint16_t nbCh = 16;
    uint16_t dtOrca = 0;
    uint32_t bufSize = 4368;
    uint8_t standard = 0;
    bool tempConfDone = true;
    bool htDisplayOn = false;
    uint8_t extraHosts = 0;  // other computers counted in sockNb
    std::array<bool, kSimSlots> plugged{};
    std::array<TSimSlot, kSimSlots> slots{};
    // Register table read by CMDE_READ_VME: (channel, address) -> value.
    std::map<std::pair<uint16_t, uint16_t>, uint16_t> registers;
    // Every plugged slot gets the channel handler its firmware calls for
    // (sim/SimKernel.h); false leaves every channel to channelError.
    bool autoChannels = true;
    // Result code of every channel command on a channel without a handler.
    int16_t channelError = -1;
    TSimFaults faults{};
    TSimRunSettings run{};  // JSON keys timeScale, numberPoints, noise, seed, cell
    // After taking a flash image (or a restart fault) the board listens again
    // after this many ms.
    uint32_t restartMs = 4000;

    bool LittleEndian() const { return cpu == kSimLittleEndianCpu; }
    // Newer message forms: board version 900 or more, or device 26.
    bool NewForms() const { return rcvtVersion >= 900 || deviceCode == 26; }
    // The code the board writes in its controller-type record: boards older
    // than 660 report one more than the device's code (device 26 excepted).
    uint8_t ReportedDeviceCode() const {
        return (rcvtVersion < 660 && deviceCode != 26) ? uint8_t(deviceCode + 1) : deviceCode;
    }
};

// Every slot runs nothing: program code 0, no version or date, FPGA not
// configured (the JSON key "firmware": "none"). The boards, their registers
// and their channel descriptions stay.
void SimClearFirmware(TSimBoard &b);

// Names of the presets, and a board of one of them; nullopt for an unknown name.
std::vector<std::string> SimPresetNames();
std::optional<TSimBoard> SimPreset(const std::string &name);

// Applies a JSON object (the config file's instrument form, see
// docs/emulator.md) over `board`. Returns "" or a description of the error.
std::string SimApplyJson(TSimBoard &board, const std::string &jsonText);

// What the program serves: one board per address.
struct TSimConfig {
    std::vector<TSimBoard> boards;
    bool verbose = false;
};

// Builds the instrument list from the config file text (may be empty), the
// preset name (may be empty: "orca3", or the file's "preset") and the
// addresses given on the command line. Returns "" or the error.
std::string SimBuildConfig(const std::string &jsonText, const std::string &preset,
                           const std::vector<std::string> &addresses, TSimConfig &out);

// True for a dotted 127.x.y.z address.
bool SimIsLoopback(const std::string &address);

}  // namespace ferrox::sim
