// The progress window on Windows: a borderless, always-on-top window centred
// on the screen, drawn with GDI.
//
// The library runs no message loop for it. The window belongs to the thread
// that opened it (the thread of the loading call); every change is painted
// at once, and the messages waiting for this window are taken and answered
// right after, so that what it shows is on the screen when the call returns
// and an exposure meanwhile is repainted at the next change.
//
// Its window class is registered by the first window and unregistered by the
// last, under a name holding the module's address: a copy of the library
// loaded later, or a second width in the process, never finds a class whose
// window procedure lies in a module that has gone.
#include <cstdio>
#include <string>

#include "ProgressDisplay.h"
#include "Win32.h"

namespace ferrox::platform {
namespace {

COLORREF Rgb(uint32_t rgb) { return RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF); }

// The host's texts are in its ANSI code page.
std::wstring Wide(const std::string &s) {
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_ACP, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

std::wstring ClassName() {
    wchar_t name[64];
    std::swprintf(name, 64, L"FerroxProgress%p", static_cast<void *>(win32::ThisModule()));
    return name;
}

// One window. Owned by its opener, and used only from the thread that opened
// it (see ProgressDisplay.h): a call from another thread answers false, and
// its owner falls back to another surface. The window procedure runs on that
// same thread, inside the calls that take the window's messages.
class Win32ProgressWindow final : public IProgressDisplay {
public:
    static std::unique_ptr<IProgressDisplay> Open() {
        std::unique_ptr<Win32ProgressWindow> w(new Win32ProgressWindow());
        if (!w->Create()) return nullptr;
        return w;
    }

    ~Win32ProgressWindow() override {
        if (FWindow != nullptr && IsOwnThread()) {
            ShowWindow(FWindow, SW_HIDE);
            DestroyWindow(FWindow);
            Pump();
        } else if (FWindow != nullptr) {
            // Another thread's window cannot be destroyed from here; its
            // thread does it when it takes the message.
            PostMessageW(FWindow, WM_CLOSE, 0, 0);
        }
        if (FFont != nullptr) DeleteObject(FFont);
        if (FBold != nullptr) DeleteObject(FBold);
        if (FFaceBrush != nullptr) DeleteObject(FFaceBrush);
        if (FRegistered) UnregisterClassW(ClassName().c_str(), win32::ThisModule());
    }

    bool Show(const TProgressContent &content) override {
        if (!Usable()) return false;
        FContent = content;
        FHeight = !content.waitLine.empty() ? gauge_window::kHeightWithWait
                                            : gauge_window::kHeightWithoutWait;
        // Centred on the screen, on top of every window that is not, and
        // shown without taking the keyboard from the host's own window.
        const int x = (GetSystemMetrics(SM_CXSCREEN) - gauge_window::kWidth) / 2;
        const int y = (GetSystemMetrics(SM_CYSCREEN) - FHeight) / 2;
        SetWindowPos(FWindow, HWND_TOPMOST, x, y, gauge_window::kWidth, FHeight,
                     SWP_NOACTIVATE | SWP_SHOWWINDOW);
        return Repaint();
    }

    bool SetPosition(uint32_t position) override {
        if (!Usable()) return false;
        FContent.position = position;
        if (!IsWindowVisible(FWindow)) return true;
        return Repaint();
    }

    bool Hide() override {
        if (!Usable()) return false;
        ShowWindow(FWindow, SW_HIDE);
        Pump();
        return IsWindow(FWindow) != 0;
    }

private:
    Win32ProgressWindow() : FThreadId(GetCurrentThreadId()) {}

    bool IsOwnThread() const { return GetCurrentThreadId() == FThreadId; }
    bool Usable() const { return FWindow != nullptr && IsOwnThread() && IsWindow(FWindow); }

    bool Create() {
        const HINSTANCE module = win32::ThisModule();
        if (module == nullptr) return false;
        FFace = GetSysColor(COLOR_BTNFACE);
        FFaceBrush = CreateSolidBrush(FFace);
        const std::wstring className = ClassName();
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = &Win32ProgressWindow::Procedure;
        wc.hInstance = module;
        wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32514) /* IDC_WAIT, the hourglass */);
        wc.lpszClassName = className.c_str();
        if (RegisterClassExW(&wc) != 0) {
            FRegistered = true;
        } else if (GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
            return false;
        }
        // 8 points at 96 dots per inch: a character height of 11 pixels.
        FFont = CreateFontW(-11, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                            OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                            DEFAULT_PITCH | FF_SWISS, L"MS Sans Serif");
        FBold = CreateFontW(-11, 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                            OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                            DEFAULT_PITCH | FF_SWISS, L"MS Sans Serif");
        FHeight = gauge_window::kHeightWithWait;
        // A pop-up without a frame: its client area is the whole window. A
        // tool window, so that it takes no place on the task bar. Created
        // hidden.
        FWindow =
            CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, className.c_str(), L"ferrox progress",
                            WS_POPUP, (GetSystemMetrics(SM_CXSCREEN) - gauge_window::kWidth) / 2,
                            (GetSystemMetrics(SM_CYSCREEN) - FHeight) / 2, gauge_window::kWidth,
                            FHeight, nullptr, nullptr, module, this);
        return FWindow != nullptr;
    }

    static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == WM_NCCREATE) {
            const auto *create = reinterpret_cast<const CREATESTRUCTW *>(lParam);
            SetWindowLongPtrW(window, GWLP_USERDATA,
                              reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        auto *self =
            reinterpret_cast<Win32ProgressWindow *>(GetWindowLongPtrW(window, GWLP_USERDATA));
        switch (message) {
            case WM_PAINT: {
                PAINTSTRUCT ps;
                const HDC dc = BeginPaint(window, &ps);
                if (self != nullptr && dc != nullptr) self->PaintAll(dc);
                EndPaint(window, &ps);
                return 0;
            }
            case WM_ERASEBKGND:
                return 1;  // WM_PAINT covers every pixel
            case WM_MOUSEACTIVATE:
                return MA_NOACTIVATE;
            case WM_CLOSE:
                DestroyWindow(window);
                return 0;
            case WM_NCDESTROY:
                if (self != nullptr && self->FWindow == window) self->FWindow = nullptr;
                SetWindowLongPtrW(window, GWLP_USERDATA, 0);
                break;
            default:
                break;
        }
        return DefWindowProcW(window, message, wParam, lParam);
    }

    // Everything drawn anew, now, then the window's waiting messages.
    bool Repaint() {
        InvalidateRect(FWindow, nullptr, FALSE);
        UpdateWindow(FWindow);
        GdiFlush();
        Pump();
        return IsWindow(FWindow) != 0;
    }

    // Takes and answers the messages waiting for this window only: those of
    // the host's own windows stay in the queue for the host.
    void Pump() {
        MSG msg;
        for (int i = 0;
             i < 64 && FWindow != nullptr && PeekMessageW(&msg, FWindow, 0, 0, PM_REMOVE) != 0; ++i)
            DispatchMessageW(&msg);
    }

    void Fill(HDC dc, COLORREF colour, int x, int y, int w, int h) {
        if (w <= 0 || h <= 0) return;
        SetBkColor(dc, colour);
        const RECT r{x, y, x + w, y + h};
        ExtTextOutW(dc, 0, 0, ETO_OPAQUE, &r, nullptr, 0, nullptr);
    }

    int TextWidth(HDC dc, const std::wstring &s) {
        SIZE size{};
        GetTextExtentPoint32W(dc, s.c_str(), static_cast<int>(s.size()), &size);
        return size.cx;
    }

    void Text(HDC dc, int x, int y, const std::wstring &s) {
        TextOutW(dc, x, y, s.c_str(), static_cast<int>(s.size()));
    }

    void PaintAll(HDC dc) {
        Fill(dc, FFace, 0, 0, gauge_window::kWidth, FHeight);
        SetBkMode(dc, TRANSPARENT);
        SetTextColor(dc, Rgb(gauge_window::kTextRgb));
        SetTextAlign(dc, TA_LEFT | TA_TOP | TA_NOUPDATECP);
        const HGDIOBJ previous =
            SelectObject(dc, FFont != nullptr ? FFont : GetStockObject(DEFAULT_GUI_FONT));
        const std::wstring title = Wide(FContent.title);
        Text(dc, gauge_window::kTitleX, gauge_window::kTextTop, title);
        // The file name ends at its right margin; one too long to pass the
        // title keeps its end, after an ellipsis.
        const std::wstring whole = Wide(FContent.fileName);
        const int leftmost = gauge_window::kTitleX + TextWidth(dc, title) + 8;
        std::wstring name = whole;
        size_t cut = 0;
        while (cut < whole.size() && gauge_window::kFileNameRight - TextWidth(dc, name) < leftmost)
            name = L"..." + whole.substr(++cut);
        Text(dc, gauge_window::kFileNameRight - TextWidth(dc, name), gauge_window::kTextTop, name);
        if (!FContent.waitLine.empty()) {
            if (FBold != nullptr) SelectObject(dc, FBold);
            Text(dc, gauge_window::kWaitX, gauge_window::kWaitTop, Wide(FContent.waitLine));
        }
        SelectObject(dc, previous);
        PaintBar(dc);
    }

    void PaintBar(HDC dc) {
        const int filled = gauge_window::FilledWidth(FContent.position);
        Fill(dc, Rgb(gauge_window::kFillRgb), gauge_window::kBarX, gauge_window::kBarY, filled,
             gauge_window::kBarHeight);
        Fill(dc, Rgb(gauge_window::kBarRgb), gauge_window::kBarX + filled, gauge_window::kBarY,
             gauge_window::kBarWidth - filled, gauge_window::kBarHeight);
    }

    const DWORD FThreadId;     // the thread that owns the window
    HWND FWindow = nullptr;    // null once destroyed (by us or by the system)
    bool FRegistered = false;  // this window registered the class
    HFONT FFont = nullptr;     // null: the system's font
    HFONT FBold = nullptr;     // null: the wait line in the regular font
    COLORREF FFace = 0;        // the system's button face
    HBRUSH FFaceBrush = nullptr;
    int FHeight = 0;
    TProgressContent FContent;
};

// A window can be shown only on a desktop the user sees: not in a service's
// window station, nor where the system has none at all.
bool HasVisibleDesktop() {
    const HWINSTA station = GetProcessWindowStation();
    if (station == nullptr) return false;
    USEROBJECTFLAGS flags{};
    DWORD needed = 0;
    if (GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, &needed) == 0)
        return false;
    return (flags.dwFlags & WSF_VISIBLE) != 0;
}

}  // namespace

std::unique_ptr<IProgressDisplay> OpenProgressWindow() {
    PrepareLoadingThread();
    if (!HasVisibleDesktop()) return nullptr;
    return Win32ProgressWindow::Open();
}

}  // namespace ferrox::platform
