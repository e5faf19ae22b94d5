#include "UGaugeFrm.h"

#include <mutex>

// Module state without a drawing yet: the display exists or not, is shown or
// hidden, and holds its position.
namespace ferrox {

namespace {

struct TGaugeState {
    bool exists = false;
    bool visible = false;
    uint32_t position = 0;
};

std::mutex gGaugeLock;
TGaugeState gGauge;

}  // namespace

void CreateGaugeFrm() {
    std::lock_guard<std::mutex> lock(gGaugeLock);
    gGauge.exists = true;
    gGauge.visible = false;
}

void DestroyGaugeFrm() {
    std::lock_guard<std::mutex> lock(gGaugeLock);
    gGauge = TGaugeState{};
}

void SetGaugeVisible(bool aGaugeVisible) {
    std::lock_guard<std::mutex> lock(gGaugeLock);
    if (gGauge.exists) gGauge.visible = aGaugeVisible;
}

void InitGaugeFrm(const std::string& /*title*/, const std::string& /*fname*/, bool /*showWait*/) {
    std::lock_guard<std::mutex> lock(gGaugeLock);
    if (!gGauge.exists) return;
    gGauge.position = 0;
    gGauge.visible = true;
}

void IncGaugePos(uint32_t inc) {
    std::lock_guard<std::mutex> lock(gGaugeLock);
    if (!gGauge.exists) return;
    const uint64_t p = static_cast<uint64_t>(gGauge.position) + inc;
    gGauge.position = p > 100 ? 100 : static_cast<uint32_t>(p);
}

}  // namespace ferrox
