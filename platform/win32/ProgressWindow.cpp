// The progress window on Windows: not there yet, so the firmware gauge
// falls back to the bar on a console (or to nothing).
#include "ProgressDisplay.h"

namespace ferrox::platform {

std::unique_ptr<IProgressDisplay> OpenProgressWindow() { return nullptr; }

}  // namespace ferrox::platform
