// Firmware loading end to end: OV_LoadFirmware and OV_LoadFlash through the
// exports against the full emulator, whose channels start running nothing,
// with our image set from beside the library; a technique runs afterwards
// on the freshly loaded channels. Each test on its own 127.0.1.N (30-40).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "FerroxDef.h"
#include "Global.h"
#include "SimServer.h"
#include "UConnManager.h"
#include "UDeviceFamily.h"
#include "UProtocol.h"
#include "sim_instrument.h"
#include "test_support.h"

using namespace ferrox;
using namespace ferrox::sim;
using ferrox::testing::TInstrument;

namespace {

const std::string kLibDir = std::string(FERROX_BINARY_DIR) + "/lib/";

class FirmwareEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        FOldDir = LocalInfos.Directory;
        LocalInfos.Directory = kLibDir;  // where the build put our image set
    }
    void TearDown() override {
        ConnManager().CloseAll();
        LocalInfos.Directory = FOldDir;
    }
    ferrox::testing::ScopedLockDir lockDir_;
    ferrox::testing::TDebugMode noDebug_{false};
    std::string FOldDir;
};

// A potential step on the loaded channel, then a look at it running.
void RunAStep(int32_t id, uint8_t ch, bool orca4Layout) {
    std::vector<TEccParam> p(9);
    OV_DefineSglParameter("Voltage_step", 0.1f, 0, &p[0]);
    OV_DefineBoolParameter("vs_initial", 0, 0, &p[1]);
    OV_DefineSglParameter("Duration_step", 5.0f, 0, &p[2]);
    OV_DefineIntParameter("Step_number", 1, 0, &p[3]);
    OV_DefineSglParameter("Record_every_dT", 0.01f, 0, &p[4]);
    OV_DefineSglParameter("Record_every_dI", 0.0f, 0, &p[5]);
    OV_DefineIntParameter("N_Cycles", 0, 0, &p[6]);
    OV_DefineIntParameter("I_Range", KOVA_IRANGE_AUTO, 0, &p[7]);
    OV_DefineIntParameter("E_Range", KOVA_ERANGE_2_5, 0, &p[8]);
    const std::string file = kLibDir + (orca4Layout ? "ca4.ecc" : "ca.ecc");
    ASSERT_EQ(OV_LoadTechnique(id, ch, file.c_str(), TEccParams{9, p.data()}, 1, 1, 0), 0);
    ASSERT_EQ(OV_StartChannel(id, ch), ERR_NOERROR);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    TCurrentValues v{};
    ASSERT_EQ(OV_GetCurrentValues(id, ch, &v), ERR_NOERROR);
    EXPECT_EQ(v.State, KOVA_STATE_RUN);
    EXPECT_EQ(OV_StopChannel(id, ch), ERR_NOERROR);
}

TEST_F(FirmwareEndToEnd, Orca3ChannelsThatRunNothingGetKernelAndFpgaThenRunATechnique) {
    TInstrument inst("orca3", "127.0.1.30", {}, [](TSimBoard &b) { SimClearFirmware(b); });
    ASSERT_EQ(inst.error, "");
    int32_t id = 0;
    TDeviceInfos infos{};
    ASSERT_EQ(OV_Connect("127.0.1.30", 2, &id, &infos), ERR_NOERROR);
    TChannelInfos ci{};
    EXPECT_EQ(OV_GetChannelInfos(id, 0, &ci), ERR_FIRM_FIRMWARENOTLOADED);
    uint8_t chans[3] = {1, 0, 1};
    int32_t res[3] = {5, 5, 5};
    ASSERT_EQ(OV_LoadFirmware(id, chans, res, 3, 0, 0, nullptr, nullptr), ERR_NOERROR);
    EXPECT_EQ(res[0], 0);
    EXPECT_EQ(res[2], 0);
    for (uint8_t ch : {0, 2}) {
        ASSERT_EQ(OV_GetChannelInfos(id, ch, &ci), ERR_NOERROR) << int(ch);
        EXPECT_EQ(ci.FirmwareCode, KOVA_FIRM_KERNEL);
        EXPECT_EQ(ci.FirmwareVersion, 525);
        EXPECT_EQ(ci.XilinxVersion, 0x02A6);  // our ORCA3 Xilinx image, configured
    }
    EXPECT_EQ(OV_GetChannelInfos(id, 1, &ci), ERR_FIRM_FIRMWARENOTLOADED);
    RunAStep(id, 2, false);
}

// A channel whose FPGA refuses its image keeps its -307 through the other
// FPGA kind's pass and the kernel initialisation, while a channel whose FPGA
// took its image is loaded: the image set is ours but for a Xilinx image
// damaged inside its payload (the library's file checks pass, the FPGA's
// do not).
TEST_F(FirmwareEndToEnd, AChannelWhoseFpgaRefusesTheImageReportsItThroughTheLatticePass) {
    ferrox::testing::TTempDir dir;
    ASSERT_FALSE(dir.path.empty());
    for (const auto &e : std::filesystem::directory_iterator(kLibDir))
        if (e.is_regular_file())
            std::filesystem::copy_file(e.path(), dir.File(e.path().filename().string()));
    const std::string xlx = dir.File("Orca_ii_0437_a6.xlx");
    std::vector<uint8_t> text;
    {
        std::ifstream in(xlx, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Hexadecimal text: the payload starts after the 8 sync bytes and the
    // 64-byte descriptor, at character 144.
    ASSERT_GT(text.size(), 200u);
    text[148] = text[148] == '0' ? '1' : '0';
    dir.Write("Orca_ii_0437_a6.xlx", text);
    LocalInfos.Directory = dir.path + "/";

    // Slot 1 carries a Xilinx board, slot 3 a Lattice one (board 23).
    TInstrument inst("orca3", "127.0.1.33", {}, [](TSimBoard &b) {
        SimClearFirmware(b);
        b.slots[0].channel.boardVersion = 12;
        b.slots[2].channel.boardVersion = 23;
    });
    ASSERT_EQ(inst.error, "");
    int32_t id = 0;
    TDeviceInfos infos{};
    ASSERT_EQ(OV_Connect("127.0.1.33", 2, &id, &infos), ERR_NOERROR);
    uint8_t chans[3] = {1, 0, 1};
    int32_t res[3] = {5, 5, 5};
    ASSERT_EQ(OV_LoadFirmware(id, chans, res, 3, 0, 0, nullptr, nullptr), ERR_NOERROR);
    EXPECT_EQ(res[0], ERR_FIRM_XILLOADINGFAILED) << "the Xilinx FPGA holds nothing";
    EXPECT_EQ(res[2], ERR_NOERROR) << "the Lattice FPGA took its image";
    TChannelInfos ci{};
    ASSERT_EQ(OV_GetChannelInfos(id, 2, &ci), ERR_NOERROR);
    EXPECT_EQ(ci.FirmwareCode, KOVA_FIRM_KERNEL);
    EXPECT_NE(ci.XilinxVersion, 0);
    ASSERT_EQ(OV_GetChannelInfos(id, 0, &ci), ERR_NOERROR);
    EXPECT_EQ(ci.XilinxVersion, 0);
}

TEST_F(FirmwareEndToEnd, Orca4DspAndZynqChannels) {
    TInstrument inst("orca4", "127.0.1.31", {}, [](TSimBoard &b) { SimClearFirmware(b); });
    ASSERT_EQ(inst.error, "");
    int32_t id = 0;
    TDeviceInfos infos{};
    ASSERT_EQ(OV_Connect("127.0.1.31", 2, &id, &infos), ERR_NOERROR);
    uint8_t chans[4] = {1, 1, 1, 1};
    int32_t res[4] = {5, 5, 5, 5};
    ASSERT_EQ(OV_LoadFirmware(id, chans, res, 4, 0, 1, "", ""), ERR_NOERROR);
    for (int32_t r : res) EXPECT_EQ(r, 0);
    TChannelInfos ci{};
    for (uint8_t ch = 0; ch < 4; ++ch) {
        ASSERT_EQ(OV_GetChannelInfos(id, ch, &ci), ERR_NOERROR) << int(ch);
        EXPECT_EQ(ci.FirmwareCode, KOVA_FIRM_KERNEL6) << int(ch);
        uint32_t type = 99;
        EXPECT_EQ(OV_GetChannelBoardType(id, ch, &type), ERR_NOERROR);
        EXPECT_EQ(type, ch % 2 == 0 ? BOARD_TYPE_CHANNEL_PREMIUM : BOARD_TYPE_CHANNEL_PREMIUM_P);
    }
    RunAStep(id, 1, true);  // a ZYNQ channel
    RunAStep(id, 0, true);  // a DSP channel
}

TEST_F(FirmwareEndToEnd, FlashImageRestartsTheBoardAndTheSessionComesBack) {
    setenv("FERROX_FLASH_RECONNECT_STEP_MS", "300", 1);
    setenv("FERROX_FLASH_RECONNECT_LIMIT_MS", "5000", 1);
    TInstrument inst("orca3", "127.0.1.32", {}, [](TSimBoard &b) { b.restartMs = 800; });
    ASSERT_EQ(inst.error, "");
    int32_t id = 0;
    TDeviceInfos infos{};
    ASSERT_EQ(OV_Connect("127.0.1.32", 2, &id, &infos), ERR_NOERROR);
    EXPECT_EQ(OV_LoadFlash(id, "rcvt_le.flash", 0), ERR_NOERROR);
    EXPECT_EQ(inst.Stats().restarts, 1u);
    EXPECT_EQ(OV_TestConnection(id), ERR_NOERROR);
    unsetenv("FERROX_FLASH_RECONNECT_STEP_MS");
    unsetenv("FERROX_FLASH_RECONNECT_LIMIT_MS");
}

}  // namespace
