// Feeds arbitrary text to the emulator's configuration reader, as a config
// file and as one instrument's object over each preset. No exception may
// leave the reader; whatever it accepts lies within the bounds the emulator
// documents, and the cell it describes can be simulated without leaving
// the numbers (no infinity, no NaN).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "SimBoard.h"
#include "SimCell.h"

namespace {

using namespace ferrox::sim;

void CheckBoard(const TSimBoard &b) {
    const TSimRunSettings &r = b.run;
    if (!(r.timeScale > 0) || r.timeScale > 1e6) std::abort();
    if (!(r.noise >= 0) || r.noise > 1) std::abort();
    if (b.restartMs > 3600000) std::abort();
    for (const TSimSlot &s : b.slots) {
        if (s.channel.descriptorWords < 1 || s.channel.descriptorWords > kSimDescriptorWords)
            std::abort();
        if (s.channel.message.size() > kSimMaxMessage) std::abort();
    }
    // A few steps of every kind the channels take, and the impedance.
    TSimCell cell(r.cell);
    cell.Reset();
    bool finite = true;
    auto check = [&] { finite = finite && std::isfinite(cell.Ewe()) && std::isfinite(cell.I()); };
    for (const double e : {0.0, 0.5, -0.5}) {
        cell.HoldPotential(0.01, e);
        check();
    }
    cell.Restart();
    cell.DriveCurrent(0.01, 1e-4, -10, 10);
    check();
    cell.OpenCircuit(0.1);
    check();
    const std::complex<double> z = cell.Impedance(1000, cell.Interface());
    finite = finite && std::isfinite(z.real()) && std::isfinite(z.imag());
    if (!finite) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);

    // The reader turns a JSON exception into an error rather than end the
    // emulator, but one means a member read before its type was checked.
    // Only the exception forms start so; other errors may quote the input,
    // which can hold the same words.
    auto missedCheck = [](const std::string &err) {
        return err.rfind("cannot be read: ", 0) == 0 ||
               err.rfind("the config file cannot be read: ", 0) == 0;
    };
    TSimConfig cfg;
    const std::string err = SimBuildConfig(text, "", {"127.0.6.1"}, cfg);
    if (missedCheck(err)) std::abort();
    if (err.empty()) {
        if (cfg.boards.empty()) std::abort();
        for (const TSimBoard &b : cfg.boards) {
            if (!SimIsLoopback(b.address)) std::abort();
            CheckBoard(b);
        }
    }

    // One instrument's object over a preset (the form SimApplyJson takes).
    const std::vector<std::string> presets = SimPresetNames();
    const std::optional<TSimBoard> basis = SimPreset(presets[size % presets.size()]);
    if (!basis) std::abort();
    TSimBoard b = *basis;
    const std::string err1 = SimApplyJson(b, text);
    if (missedCheck(err1)) std::abort();
    if (err1.empty()) CheckBoard(b);
    return 0;
}
