// Progress display of firmware, FPGA and flash loading.
//
// One display at most exists in the process (the module-wide fGauge). A
// loading request that asked for progress creates it hidden at its start and
// destroys it on every way out; the transfer code only updates it, and every
// update does nothing when no display exists. Showing progress never fails a
// load: a display that cannot be drawn is simply not drawn.
//
// All calls are made on the thread of the loading export, under the
// connection's lock; two connections loading at once with progress share the
// one display, so the module state is guarded by its own mutex.
#pragma once

#include <cstdint>
#include <string>

namespace ferrox {

// Creates the display if there is none, then hides it.
void CreateGaugeFrm();
// If there is a display: hides it and forgets it.
void DestroyGaugeFrm();
// Shows or hides the display, if there is one.
void SetGaugeVisible(bool aGaugeVisible);
// If there is a display: the title and the file-name part of fname, both in
// lower case; the bar back to 0; the wait line only when showWait; shown.
void InitGaugeFrm(const std::string &title, const std::string &fname, bool showWait);
// If there is a display: adds inc to the bar's position (held within 0..100).
void IncGaugePos(uint32_t inc);

// The titles the loaders use.
inline constexpr const char *kGaugeTitleFirmware = "Loading firmware ...";
inline constexpr const char *kGaugeTitleFlash = "Loading flash ...";
inline constexpr const char *kGaugeWaitText = "Please wait, this could take some minutes !";

}  // namespace ferrox
