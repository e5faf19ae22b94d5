#include "UGaugeFrm.h"

#include <memory>
#include <mutex>

#include "Path.h"
#include "ProgressDisplay.h"

// The one progress display of the process: what it shows and the surface it
// is drawn on (see ProgressDisplay.h), both guarded by gGaugeLock. A surface
// that stops drawing is replaced by the next best one (the text bar, else
// nothing), which goes on with the same content. Nothing here lets an
// exception out: progress is never a reason for a load to fail.
namespace ferrox {

namespace {

using platform::IProgressDisplay;
using platform::TProgressContent;

struct TGauge {
    std::unique_ptr<IProgressDisplay> surface;
    TProgressContent content;
    bool visible = false;
};

std::mutex gGaugeLock;
std::unique_ptr<TGauge> gGauge;  // guarded by gGaugeLock; null: no display

std::string LowerCase(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Called with the surface's answer to a change; a surface that failed is
// swapped for the text bar (or nothing), which shows the content anew.
void Check(TGauge &g, bool drawn) {
    if (drawn) return;
    g.surface = platform::OpenProgressTextBarOnStandardError();
    if (!g.surface) g.surface = platform::OpenProgressNothing();
    if (g.visible) g.surface->Show(g.content);
}

}  // namespace

void CreateGaugeFrm() {
    try {
        std::lock_guard<std::mutex> lock(gGaugeLock);
        if (!gGauge) {
            auto g = std::make_unique<TGauge>();
            // What the display shows before anyone set its texts.
            g->content.title = kGaugeTitleFirmware;
            g->content.waitLine = kGaugeWaitText;
            g->surface = platform::OpenProgressDisplay();
            gGauge = std::move(g);
        }
        gGauge->visible = false;
        Check(*gGauge, gGauge->surface->Hide());
    } catch (...) {
    }
}

void DestroyGaugeFrm() {
    try {
        std::lock_guard<std::mutex> lock(gGaugeLock);
        if (!gGauge) return;
        gGauge->surface->Hide();
        gGauge.reset();
    } catch (...) {
    }
}

void SetGaugeVisible(bool aGaugeVisible) {
    try {
        std::lock_guard<std::mutex> lock(gGaugeLock);
        if (!gGauge || gGauge->visible == aGaugeVisible) return;
        TGauge &g = *gGauge;
        g.visible = aGaugeVisible;
        Check(g, aGaugeVisible ? g.surface->Show(g.content) : g.surface->Hide());
    } catch (...) {
    }
}

void InitGaugeFrm(const std::string &title, const std::string &fname, bool showWait) {
    try {
        std::lock_guard<std::mutex> lock(gGaugeLock);
        if (!gGauge) return;
        TGauge &g = *gGauge;
        g.content.title = LowerCase(title);
        g.content.fileName = LowerCase(platform::FileNameOf(fname));
        g.content.waitLine = showWait ? kGaugeWaitText : "";
        g.content.position = 0;
        g.visible = true;
        Check(g, g.surface->Show(g.content));
    } catch (...) {
    }
}

void IncGaugePos(uint32_t inc) {
    try {
        std::lock_guard<std::mutex> lock(gGaugeLock);
        if (!gGauge) return;
        TGauge &g = *gGauge;
        const uint64_t sum = static_cast<uint64_t>(g.content.position) + inc;
        const uint32_t position = sum > 100 ? 100 : static_cast<uint32_t>(sum);
        if (position == g.content.position) return;
        g.content.position = position;
        if (g.visible) Check(g, g.surface->SetPosition(position));
    } catch (...) {
    }
}

}  // namespace ferrox
