// The progress window of a firmware loading, shown at a known step for a
// screenshot taken from outside (tools/test-windows.sh), and checked from
// inside with what Windows says of it: its client area, frame, place, top
// most state, cursor, owner thread, and that it leaves with the loading.
// No message is taken between the steps: the window must show its content
// without any loop of the host's.
//
// Usage: win_gauge wait|nowait POSITION HOLD_MS
// Prints "shown face=RRGGBB screen=WxH" once the window is up, holds it
// HOLD_MS milliseconds, then "win_gauge: ok" and exits 0, or names each
// failed check and exits 1.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "UGaugeFrm.h"

namespace {

int failures = 0;

#define CHECK(cond)                                                                       \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                                   \
        }                                                                                 \
    } while (0)

HWND Find() { return FindWindowW(nullptr, L"ferrox progress"); }

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4 || (std::strcmp(argv[1], "wait") != 0 && std::strcmp(argv[1], "nowait") != 0)) {
        std::fprintf(stderr, "usage: win_gauge wait|nowait POSITION HOLD_MS\n");
        return 2;
    }
    const bool wait = std::strcmp(argv[1], "wait") == 0;
    const auto position = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
    const auto hold = static_cast<DWORD>(std::strtoul(argv[3], nullptr, 10));
    const int height = wait ? 65 : 50;

    // Created hidden: nothing on the screen before the first transfer.
    ferrox::CreateGaugeFrm();
    HWND window = Find();
    CHECK(window != nullptr);
    if (window == nullptr) return 1;
    CHECK(!IsWindowVisible(window));
    CHECK(GetWindowThreadProcessId(window, nullptr) == GetCurrentThreadId());

    ferrox::InitGaugeFrm(wait ? ferrox::kGaugeTitleFlash : ferrox::kGaugeTitleFirmware,
                         "C:\\Firmware\\Kernel4.BIN", wait);
    // In steps, as a transfer does; more than 100 in all stays full.
    for (uint32_t done = 0; done < position;) {
        const uint32_t step = position - done > 7 ? 7 : position - done;
        ferrox::IncGaugePos(step);
        done += step;
    }
    CHECK(IsWindowVisible(window));

    RECT client{}, frame{};
    GetClientRect(window, &client);
    GetWindowRect(window, &frame);
    CHECK(client.right - client.left == 394);
    CHECK(client.bottom - client.top == height);
    // No frame: the client area is the whole window.
    CHECK(frame.right - frame.left == 394);
    CHECK(frame.bottom - frame.top == height);
    const int screenW = GetSystemMetrics(SM_CXSCREEN), screenH = GetSystemMetrics(SM_CYSCREEN);
    CHECK(frame.left == (screenW - 394) / 2);
    CHECK(frame.top == (screenH - height) / 2);
    const LONG style = GetWindowLongW(window, GWL_STYLE);
    const LONG exStyle = GetWindowLongW(window, GWL_EXSTYLE);
    CHECK((style & WS_POPUP) != 0);
    CHECK((style & (WS_CAPTION | WS_BORDER | WS_THICKFRAME | WS_DLGFRAME | WS_SYSMENU)) == 0);
    CHECK((exStyle & WS_EX_TOPMOST) != 0);
    CHECK(reinterpret_cast<HCURSOR>(GetClassLongPtrW(window, GCLP_HCURSOR)) ==
          LoadCursorW(nullptr, MAKEINTRESOURCEW(32514) /* IDC_WAIT */));

    const COLORREF face = GetSysColor(COLOR_BTNFACE);
    std::printf("shown face=%02X%02X%02X screen=%dx%d\n", GetRValue(face), GetGValue(face),
                GetBValue(face), screenW, screenH);
    std::fflush(stdout);
    Sleep(hold);

    // Gone with the loading, and a second destroy does nothing.
    ferrox::DestroyGaugeFrm();
    CHECK(!IsWindow(window));
    CHECK(Find() == nullptr);
    ferrox::DestroyGaugeFrm();
    // Without a window a step changes nothing and creates nothing.
    ferrox::IncGaugePos(10);
    ferrox::InitGaugeFrm(ferrox::kGaugeTitleFirmware, "x.bin", false);
    CHECK(Find() == nullptr);

    if (failures != 0) return 1;
    std::printf("win_gauge: ok\n");
    return 0;
}
