// Surfaces that show the progress of one loading: a small window on the X
// display, a one-line bar on a terminal, or nothing.
//
// A surface is owned by whoever opened it and is not thread-safe: its owner
// serialises every call (the firmware gauge does so under its own mutex).
// Destroying a surface removes whatever it shows. No call ever fails the
// caller: a surface that can no longer draw answers false, and its owner
// may fall back to another one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace ferrox::platform {

// What a progress display shows, texts exactly as they are to appear.
struct TProgressContent {
    std::string title;      // at the top left
    std::string fileName;   // at the top right
    std::string waitLine;   // under the bar; none when empty
    uint32_t position = 0;  // bar position, 0..100
};

// The window's layout, in pixels from its top-left corner, and its colours
// (0xRRGGBB).
namespace gauge_window {
inline constexpr int kWidth = 394;
inline constexpr int kHeightWithWait = 65;
inline constexpr int kHeightWithoutWait = 50;
inline constexpr int kTitleX = 8;
inline constexpr int kTextTop = 8;
inline constexpr int kFileNameRight = 386;
inline constexpr int kBarX = 8;
inline constexpr int kBarY = 27;
inline constexpr int kBarWidth = 379;
inline constexpr int kBarHeight = 11;
inline constexpr int kWaitX = 74;
inline constexpr int kWaitTop = 43;
inline constexpr uint32_t kFaceRgb = 0xD4D0C8;  // button face
inline constexpr uint32_t kBarRgb = 0xFFFFFF;   // the empty bar
inline constexpr uint32_t kFillRgb = 0x2060C0;  // the filled part of the bar
inline constexpr uint32_t kTextRgb = 0x000000;
// Filled width of the bar at a position (held within 0..100).
inline constexpr int FilledWidth(uint32_t position) {
    return kBarWidth * static_cast<int>(position > 100 ? 100 : position) / 100;
}
}  // namespace gauge_window

class IProgressDisplay {
public:
    virtual ~IProgressDisplay() = default;
    // Shows the content, everything drawn anew.
    virtual bool Show(const TProgressContent &content) = 0;
    // Only the position changed since the last Show or SetPosition.
    virtual bool SetPosition(uint32_t position) = 0;
    virtual bool Hide() = 0;
};

// The window when $DISPLAY names an X server that accepts us, else the text
// bar on standard error when that is a terminal, else a surface that shows
// nothing. Never null.
std::unique_ptr<IProgressDisplay> OpenProgressDisplay();

// A hidden window on the X display named by $DISPLAY; null when there is no
// display, Xlib cannot be loaded or the server refuses. On Windows, where
// the window is not written yet, always null.
std::unique_ptr<IProgressDisplay> OpenProgressWindow();

// A one-line bar written to fd, redrawn in place; null when fd is not a
// terminal. The fd stays the caller's.
std::unique_ptr<IProgressDisplay> OpenProgressTextBar(int fd);
// The same bar on standard error; null when that is not a terminal.
std::unique_ptr<IProgressDisplay> OpenProgressTextBarOnStandardError();

// A surface that shows nothing.
std::unique_ptr<IProgressDisplay> OpenProgressNothing();

}  // namespace ferrox::platform
