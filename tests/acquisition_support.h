// Acquisitions through the exports for the fault tests and the soak: a long
// chronoamperometry loaded into emulated channels that number their points,
// and a per-channel tracker that proves no point was lost or repeated.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "FerroxDef.h"
#include "UDeviceFamily.h"

namespace ferrox::testing {

// The technique file of our set for the instrument's family, beside the
// library in the build tree.
inline std::string TechniqueFile(const TDeviceInfos &infos, const char *name) {
    const bool orca4 = IsOrca4Layout(infos.DeviceCode);
    return std::string(FERROX_BINARY_DIR) + "/lib/" + name + (orca4 ? "4.ecc" : ".ecc");
}

// Loads one potential step of `seconds`, a point every `dT` seconds, into
// channel `ch` and starts it. The result of the first call that failed.
inline int32_t StartLongStep(int32_t id, const TDeviceInfos &infos, uint8_t ch, float seconds,
                             float dT) {
    TEccParam p[9];
    OV_DefineSglParameter("Voltage_step", 0.3f, 0, &p[0]);
    OV_DefineBoolParameter("vs_initial", 0, 0, &p[1]);
    OV_DefineSglParameter("Duration_step", seconds, 0, &p[2]);
    OV_DefineIntParameter("Step_number", 1, 0, &p[3]);
    OV_DefineSglParameter("Record_every_dT", dT, 0, &p[4]);
    OV_DefineSglParameter("Record_every_dI", 0.0f, 0, &p[5]);
    OV_DefineIntParameter("N_Cycles", 0, 0, &p[6]);
    OV_DefineIntParameter("I_Range", KOVA_IRANGE_AUTO, 0, &p[7]);
    OV_DefineIntParameter("E_Range", KOVA_ERANGE_2_5, 0, &p[8]);
    const std::string file = TechniqueFile(infos, "ca");
    const int32_t r = OV_LoadTechnique(id, ch, file.c_str(), TEccParams{9, p}, 1, 1, 0);
    return r != ERR_NOERROR ? r : OV_StartChannel(id, ch);
}

// The point numbers one channel delivered, checked as they arrive: every
// row's last word is the emulator's number of the point since the start.
// Used by one thread at a time.
class TPointTrack {
public:
    // One data poll of channel `ch`: the call's result. Points that arrive are
    // checked against the next number expected.
    int32_t Poll(int32_t id, uint8_t ch) {
        TDataInfos d{};
        TCurrentValues v{};
        const int32_t r = OV_GetData(id, ch, FBuf, &d, &v);
        if (r != ERR_NOERROR) return r;
        state = v.State;
        lastPoll = d.NbRaws;
        if (d.NbRaws <= 0 || d.NbCols <= 0) return r;
        for (int row = 0; row < d.NbRaws; ++row) {
            const uint32_t number = FBuf[row * d.NbCols + d.NbCols - 1];
            if (number != next) {
                ++faults;
                if (firstFault.empty())
                    firstFault = "point " + std::to_string(number) + " where " +
                                 std::to_string(next) + " was due";
            }
            next = number + 1;
        }
        received += static_cast<uint64_t>(d.NbRaws);
        return r;
    }

    uint32_t next = 0;       // the number the next point must carry
    uint64_t received = 0;   // points received
    uint32_t faults = 0;     // points out of order (lost or repeated before them)
    std::string firstFault;  // the first of them
    int32_t state = -1;      // the channel's state at the last poll
    int32_t lastPoll = 0;    // points in the last poll

private:
    uint32_t FBuf[1000] = {};
};

}  // namespace ferrox::testing
