// The firmware of the emulated channel boards: what a channel answers to the
// kernel commands the library sends it.
//
// A TSimServer installs, when it is built, one handler per channel of every
// plugged slot from the firmware the slot runs (SimMakeChannel): the kernel
// (program codes 5 and 15) gets a TSimKernelChannel, the calibration
// firmwares (10, 11) an echo, the interpreter (1) and an empty board (0) a
// fixed refusal. Handlers belong to the server and are called from its loop
// thread only (see SimChannel.h).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "SimBoard.h"
#include "SimChannel.h"
#include "SimExperiment.h"

namespace ferrox::sim {

// The clock the kernels and the board follow by default: monotonic seconds.
double SimClockSeconds();

// Simulated seconds an FPGA takes to configure (divided by the board's
// timeScale in real time).
inline constexpr double kSimFpgaConfigureSeconds = 1.0;

// The FPGA of one channel board (of a module on device 26): what it holds
// and, while it configures, what it will hold. The communication board
// reports it in its records; the kernel programs it. Owned by the server's
// instrument (or by a kernel that runs alone) and used from the loop thread
// only.
struct TSimFpga {
    bool loaded = false;     // holds a configuration
    uint16_t version = 0;    // of that configuration
    bool byHost = false;     // configured by the host since the start: the
                             // FPGA version register then reads `version`
    double readyAt = -1;     // clock time a configuration under way ends (< 0: none)
    bool pendingOk = false;  // ... and whether it ends configured
    uint16_t pendingVersion = 0;
    // Completes a configuration whose time has come.
    void Settle(double now) {
        if (readyAt < 0 || now < readyAt) return;
        loaded = pendingOk;
        version = pendingOk ? pendingVersion : 0;
        readyAt = -1;
    }
};

// The kernel of one channel board (program codes 5 and 15).
//
// Holds its own copy of the board's description (the slot's TSimChannelConf
// with the slot's versions filled in) and its state: run state, experiment
// information, the experiment with its technique and data memories
// (TSimExperiment), hardware configuration and pending messages. The
// experiment is simulated lazily: every command first brings it up to the
// channel's clock. Handle, SetTechniques and SetClock run on one thread at a
// time: the server's loop thread once the server owns the channel, the
// test's thread before that. Received may be read from any thread at any
// time.
class TSimKernelChannel final : public ISimChannel {
public:
    // slot: the slot's description; slotNumber: 1..16 (module on device 26);
    // deviceCode: the instrument's model, which decides where the experiment
    // file name sits in the channel descriptor.
    // run: how experiments are simulated (the board's settings).
    // fpga: the board's FPGA, which must outlive the kernel; null: the
    // kernel holds one of its own, as the slot describes it.
    TSimKernelChannel(const TSimSlot &slot, int slotNumber, uint8_t deviceCode,
                      const TSimRunSettings &run = {}, TSimFpga *fpga = nullptr);

    int16_t Handle(uint32_t channel0, const uint32_t *req, uint32_t reqWords, uint32_t *ans,
                   uint32_t *ansWords) override;

    // The technique table that CMD_KERNEL_READ_PARAMS and
    // CMD_KERNEL_GET_HARDSETTINGS read (index from 0); word 15 of the
    // descriptor is its size. It replaces the experiment (it runs when every
    // technique has the shape of a known one).
    void SetTechniques(std::vector<TSimTechnique> techniques);

    // The clock the simulation follows, in seconds (default: the monotonic
    // clock). Tests drive time with it.
    void SetClock(std::function<double()> clock) { FClock = std::move(clock); }

    // Commands received with this code (codes from kCountedCodes on are
    // counted together).
    uint32_t Received(uint32_t code) const;
    static constexpr uint32_t kCountedCodes = 1024;

    // First word of the experiment file name in the descriptor.
    uint32_t NameBase() const { return FNameBase; }

    // The FPGA this kernel programs.
    const TSimFpga &Fpga() const { return *FFpga; }

private:
    void Describe(uint32_t *ans, uint32_t *ansWords) const;
    void PushMessage(uint8_t kind);
    // FPGA programming: image words into memory, then configure.
    int16_t MemoryLoad(const uint32_t *req, uint32_t reqWords);
    uint32_t Configure(bool lattice, uint32_t fileBytes);
    uint16_t FpgaVersionNow();

    // The description, versions resolved; the device's layout.
    TSimChannelConf FConf;
    uint32_t FNameBase;
    uint8_t FDevice;
    double FTimeScale;
    TSimFpga FOwnFpga;
    TSimFpga *FFpga;
    // The FPGA image as it arrives (32-bit words, most significant byte
    // first); its capacity is reserved at the first memory load.
    std::vector<uint8_t> FFpgaMem;
    size_t FFpgaBytes = 0;  // bytes loaded since the last load at offset 0

    // State (the handler's thread).
    uint32_t FState = 0;  // KOVA_STATE_*
    uint32_t FGroup = 0, FPcId = 0, FTimeHMS = 0, FTimeYMD = 0;
    std::array<uint8_t, 256> FFileName{};
    TSimExperiment FExp;
    std::function<double()> FClock;
    uint32_t FGround = 0, FConn = 0;  // KOVA_MODE_*, KOVA_CONN_*
    // Pending messages, oldest first, as kinds (kMsg*), in a ring; when it
    // is full the oldest is dropped.
    static constexpr uint32_t kMessageRing = 64;
    std::array<uint8_t, kMessageRing> FMessages{};
    uint32_t FMsgHead = 0, FMsgCount = 0;

    std::array<std::atomic<uint32_t>, kCountedCodes + 1> FReceived{};
};

// The calibration firmwares: every command comes back as it was sent, result 0.
class TSimEchoChannel final : public ISimChannel {
public:
    int16_t Handle(uint32_t channel0, const uint32_t *req, uint32_t reqWords, uint32_t *ans,
                   uint32_t *ansWords) override;
};

// The handler that channel channel0 (0..63) of board b starts with: null
// when the board's autoChannels is false, the channel's slot (module on
// device 26) is not plugged, or its firmware is not emulated (the server's
// channelError answers then). A kernel programs `fpga` (see
// TSimKernelChannel).
std::unique_ptr<ISimChannel> SimMakeChannel(const TSimBoard &b, uint32_t channel0,
                                            TSimFpga *fpga = nullptr);

// True when the channel board of this model and board code carries a
// Lattice FPGA (ORCA3-family boards 23 and 24) rather than a Xilinx one.
bool SimLatticeBoard(uint8_t deviceCode, uint32_t boardVersion);

}  // namespace ferrox::sim
