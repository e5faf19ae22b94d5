// The progress window on an X display, drawn with Xlib loaded at run time:
// the library itself depends on no X library, and a machine without one
// simply gets no window.
//
// There is no event loop: every change is drawn at once and followed by a
// round trip to the server, so that what the window shows is on the screen
// when the call returns. Exposures queued meanwhile are collected at the next
// change and answered by drawing everything again.
//
// Xlib reports protocol errors and lost connections through process-wide
// handlers, and ends the process on a lost connection unless told otherwise.
// While one of our windows lives, our handlers take the errors of our own
// connections (and pass the others on to the handlers they replaced), and
// each connection of ours has an exit handler that returns instead of ending
// the process. A window that
// meets either stops drawing and tells its owner so.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dlfcn.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "ProgressDisplay.h"
#include "Settings.h"

namespace ferrox::platform {
namespace {

// The Xlib functions we use, looked up by name.
// clang-format off
#define FERROX_XLIB_FUNCTIONS(X)                                                    \
    X(XOpenDisplay) X(XCloseDisplay) X(XDefaultScreen) X(XRootWindow)               \
    X(XDisplayWidth) X(XDisplayHeight) X(XDefaultColormap) X(XBlackPixel)           \
    X(XWhitePixel) X(XAllocColor) X(XCreateWindow) X(XCreateFontCursor)             \
    X(XFreeCursor) X(XStoreName) X(XMapRaised) X(XUnmapWindow) X(XMoveResizeWindow) \
    X(XDestroyWindow) X(XCreateGC) X(XFreeGC) X(XSetForeground) X(XFillRectangle)   \
    X(XDrawString) X(XLoadQueryFont) X(XFreeFont) X(XSetFont) X(XTextWidth)         \
    X(XSync) X(XSetErrorHandler) X(XSetIOErrorHandler) X(XSetIOErrorExitHandler)    \
    X(XCheckWindowEvent)
// clang-format on

struct TXlib {
#define FERROX_XLIB_POINTER(name) decltype(&::name) name = nullptr;
    FERROX_XLIB_FUNCTIONS(FERROX_XLIB_POINTER)
#undef FERROX_XLIB_POINTER
};

// Loaded once for the process and never unloaded: Xlib keeps state of its
// own (thread keys, the handlers) that must outlive any window. Null when
// the library or one of its functions is missing.
const TXlib *Xlib() {
    static const TXlib *lib = []() -> const TXlib * {
        void *handle = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) return nullptr;
        static TXlib loaded;
#define FERROX_XLIB_LOOKUP(name)                                                 \
    loaded.name = reinterpret_cast<decltype(loaded.name)>(dlsym(handle, #name)); \
    if (loaded.name == nullptr) return nullptr;
        FERROX_XLIB_FUNCTIONS(FERROX_XLIB_LOOKUP)
#undef FERROX_XLIB_LOOKUP
        return &loaded;
    }();
    return lib;
}

// Our connections, as seen by the process-wide error handler: a slot per
// live window, read without a lock by the handler (which may run on any
// thread that makes an Xlib call) and changed under gSlotsLock.
constexpr int kSlots = 4;
std::atomic<Display *> gSlotDisplay[kSlots];
std::atomic<bool> gSlotError[kSlots];
std::atomic<XErrorHandler> gPreviousHandler{nullptr};
std::atomic<XIOErrorHandler> gPreviousIOHandler{nullptr};
std::mutex gSlotsLock;  // guards the choice of slots and the handler swap
int gSlotsUsed = 0;     // guarded by gSlotsLock

int OnXError(Display *display, XErrorEvent *event) {
    for (int i = 0; i < kSlots; ++i) {
        if (gSlotDisplay[i].load() == display) {
            gSlotError[i] = true;
            return 0;
        }
    }
    const XErrorHandler previous = gPreviousHandler.load();
    return previous != nullptr && previous != &OnXError ? previous(display, event) : 0;
}

bool IsOurs(Display *display) {
    for (int i = 0; i < kSlots; ++i)
        if (gSlotDisplay[i].load() == display) return true;
    return false;
}

// A lost connection of ours is not fatal: the handler returns, and so does
// the exit handler each of our connections has.
int OnXIOError(Display *display) {
    if (IsOurs(display)) return 0;
    const XIOErrorHandler previous = gPreviousIOHandler.load();
    return previous != nullptr && previous != &OnXIOError ? previous(display) : 0;
}

// Takes a slot for display and puts our handlers in place with the first
// one; -1 when every slot is taken.
int RegisterDisplay(const TXlib &x, Display *display) {
    std::lock_guard<std::mutex> lock(gSlotsLock);
    for (int i = 0; i < kSlots; ++i) {
        if (gSlotDisplay[i].load() != nullptr) continue;
        gSlotError[i] = false;
        gSlotDisplay[i] = display;
        if (gSlotsUsed++ == 0) {
            const XErrorHandler previous = x.XSetErrorHandler(&OnXError);
            if (previous != &OnXError) gPreviousHandler = previous;
            const XIOErrorHandler previousIO = x.XSetIOErrorHandler(&OnXIOError);
            if (previousIO != &OnXIOError) gPreviousIOHandler = previousIO;
        }
        return i;
    }
    return -1;
}

// Gives the slot back; with the last one the handlers we replaced return,
// unless someone put handlers of their own in place since.
void UnregisterDisplay(const TXlib &x, int slot) {
    std::lock_guard<std::mutex> lock(gSlotsLock);
    gSlotDisplay[slot] = nullptr;
    if (--gSlotsUsed > 0) return;
    const XErrorHandler current = x.XSetErrorHandler(gPreviousHandler.load());
    if (current != &OnXError) x.XSetErrorHandler(current);
    const XIOErrorHandler currentIO = x.XSetIOErrorHandler(gPreviousIOHandler.load());
    if (currentIO != &OnXIOError) x.XSetIOErrorHandler(currentIO);
}

// Writing to a server that went away raises SIGPIPE, which would end a host
// that kept the default action. While an object of this class lives, the
// calling thread holds SIGPIPE back; one raised meanwhile is consumed before
// it is let through again, unless it was already pending before.
class TSigPipeGuard {
public:
    TSigPipeGuard() {
        sigemptyset(&FPipe);
        sigaddset(&FPipe, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        FWasPending = sigismember(&pending, SIGPIPE) == 1;
        FBlocked = pthread_sigmask(SIG_BLOCK, &FPipe, &FOld) == 0;
    }
    ~TSigPipeGuard() {
        if (!FBlocked) return;
        if (!FWasPending) {
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                const timespec zero{0, 0};
                while (sigtimedwait(&FPipe, nullptr, &zero) < 0 && errno == EINTR) {
                }
            }
        }
        pthread_sigmask(SIG_SETMASK, &FOld, nullptr);
    }
    TSigPipeGuard(const TSigPipeGuard &) = delete;
    TSigPipeGuard &operator=(const TSigPipeGuard &) = delete;

private:
    sigset_t FPipe{};
    sigset_t FOld{};
    bool FWasPending = false;
    bool FBlocked = false;
};

// Core fonts tried in turn; the server's built-in "fixed" is always there
// on a stock server. Without any font the window shows the bar alone.
constexpr const char *kRegularFonts[] = {
    "-*-helvetica-medium-r-normal--11-*-*-*-p-*-iso8859-1",
    "fixed",
};
constexpr const char *kBoldFonts[] = {
    "-*-helvetica-bold-r-normal--11-*-*-*-p-*-iso8859-1",
    "-misc-fixed-bold-r-semicondensed--13-*-*-*-*-*-iso8859-1",
};

// One window and the connection it lives on. Owned by its opener; not
// thread-safe (see ProgressDisplay.h). Created hidden.
class XProgressWindow final : public IProgressDisplay {
public:
    static std::unique_ptr<IProgressDisplay> Open(const TXlib &x, const std::string &name) {
        TSigPipeGuard guard;
        Display *display = x.XOpenDisplay(name.c_str());
        if (display == nullptr) return nullptr;
        std::unique_ptr<XProgressWindow> w(new XProgressWindow(x, display));
        if (!w->Create()) return nullptr;
        return w;
    }

    ~XProgressWindow() override {
        TSigPipeGuard guard;
        if (!FLost.load()) {
            if (FWindow != 0) {
                FX.XUnmapWindow(FDisplay, FWindow);
                FX.XDestroyWindow(FDisplay, FWindow);
            }
            if (FGc != nullptr) FX.XFreeGC(FDisplay, FGc);
            if (FFont != nullptr) FX.XFreeFont(FDisplay, FFont);
            if (FBold != nullptr) FX.XFreeFont(FDisplay, FBold);
            if (FCursor != 0) FX.XFreeCursor(FDisplay, FCursor);
            FX.XSync(FDisplay, False);
        }
        // A connection lost to the server is left as it is: Xlib cannot
        // close it cleanly any more.
        if (!FLost.load()) FX.XCloseDisplay(FDisplay);
        if (FSlot >= 0) UnregisterDisplay(FX, FSlot);
    }

    bool Show(const TProgressContent &content) override {
        if (!Usable()) return false;
        TSigPipeGuard guard;
        FContent = content;
        const int height = !content.waitLine.empty() ? gauge_window::kHeightWithWait
                                                     : gauge_window::kHeightWithoutWait;
        if (!FMapped || height != FHeight) {
            FHeight = height;
            FX.XMoveResizeWindow(FDisplay, FWindow, (FScreenWidth - gauge_window::kWidth) / 2,
                                 (FScreenHeight - height) / 2, gauge_window::kWidth,
                                 static_cast<unsigned>(height));
        }
        FX.XMapRaised(FDisplay, FWindow);
        FMapped = true;
        // The map must have reached the server before anything drawn is
        // kept.
        FX.XSync(FDisplay, False);
        DropExposures();
        PaintAll();
        return Finish();
    }

    bool SetPosition(uint32_t position) override {
        if (!Usable()) return false;
        TSigPipeGuard guard;
        FContent.position = position;
        if (!FMapped) return true;
        if (DropExposures()) {
            PaintAll();
        } else {
            PaintBar();
        }
        return Finish();
    }

    bool Hide() override {
        if (!Usable()) return false;
        TSigPipeGuard guard;
        if (FMapped) FX.XUnmapWindow(FDisplay, FWindow);
        FMapped = false;
        return Finish();
    }

private:
    XProgressWindow(const TXlib &x, Display *display) : FX(x), FDisplay(display) {}

    static void OnLost(Display *, void *self) {
        static_cast<XProgressWindow *>(self)->FLost = true;
    }

    bool Create() {
        FX.XSetIOErrorExitHandler(FDisplay, &XProgressWindow::OnLost, this);
        FSlot = RegisterDisplay(FX, FDisplay);
        if (FSlot < 0) return false;
        const int screen = FX.XDefaultScreen(FDisplay);
        FScreenWidth = FX.XDisplayWidth(FDisplay, screen);
        FScreenHeight = FX.XDisplayHeight(FDisplay, screen);
        FFace = Colour(gauge_window::kFaceRgb, FX.XWhitePixel(FDisplay, screen));
        FBar = Colour(gauge_window::kBarRgb, FX.XWhitePixel(FDisplay, screen));
        FFill = Colour(gauge_window::kFillRgb, FX.XBlackPixel(FDisplay, screen));
        FText = Colour(gauge_window::kTextRgb, FX.XBlackPixel(FDisplay, screen));
        FCursor = FX.XCreateFontCursor(FDisplay, 150 /* the watch */);

        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;  // no frame, no window manager
        attributes.background_pixel = FFace;
        attributes.backing_store = WhenMapped;
        attributes.save_under = True;
        attributes.event_mask = ExposureMask;
        attributes.cursor = FCursor;
        FHeight = gauge_window::kHeightWithWait;
        FWindow = FX.XCreateWindow(
            FDisplay, FX.XRootWindow(FDisplay, screen), (FScreenWidth - gauge_window::kWidth) / 2,
            (FScreenHeight - FHeight) / 2, gauge_window::kWidth, static_cast<unsigned>(FHeight), 0,
            CopyFromParent, InputOutput, CopyFromParent,
            CWOverrideRedirect | CWBackPixel | CWBackingStore | CWSaveUnder | CWEventMask |
                (FCursor != 0 ? CWCursor : 0),
            &attributes);
        FX.XStoreName(FDisplay, FWindow, "ferrox progress");
        FGc = FX.XCreateGC(FDisplay, FWindow, 0, nullptr);
        FX.XSync(FDisplay, False);
        if (FLost.load() || gSlotError[FSlot].load() || FWindow == 0 || FGc == nullptr)
            return false;
        // A font that is missing is no fault of the window.
        FFont = LoadFont(kRegularFonts);
        FBold = LoadFont(kBoldFonts);
        FX.XSync(FDisplay, False);
        gSlotError[FSlot] = false;
        return !FLost.load();
    }

    template <size_t N>
    XFontStruct *LoadFont(const char *const (&names)[N]) {
        for (const char *name : names) {
            if (XFontStruct *f = FX.XLoadQueryFont(FDisplay, name)) return f;
        }
        return nullptr;
    }

    unsigned long Colour(uint32_t rgb, unsigned long fallback) {
        XColor c{};
        c.red = static_cast<unsigned short>(((rgb >> 16) & 0xFF) * 257);
        c.green = static_cast<unsigned short>(((rgb >> 8) & 0xFF) * 257);
        c.blue = static_cast<unsigned short>((rgb & 0xFF) * 257);
        c.flags = DoRed | DoGreen | DoBlue;
        if (FX.XAllocColor(FDisplay, FX.XDefaultColormap(FDisplay, FX.XDefaultScreen(FDisplay)),
                           &c) == 0)
            return fallback;
        return c.pixel;
    }

    bool Usable() const { return !FLost.load() && !gSlotError[FSlot].load(); }

    // Waits for the server to have done everything; false once the window
    // cannot be trusted to show what it should.
    bool Finish() {
        FX.XSync(FDisplay, False);
        return Usable();
    }

    // True when part of the window was exposed since we last looked.
    bool DropExposures() {
        bool exposed = false;
        XEvent event;
        while (!FLost.load() && FX.XCheckWindowEvent(FDisplay, FWindow, ExposureMask, &event))
            exposed = true;
        return exposed;
    }

    void Fill(unsigned long pixel, int x, int y, int w, int h) {
        if (w <= 0 || h <= 0) return;
        FX.XSetForeground(FDisplay, FGc, pixel);
        FX.XFillRectangle(FDisplay, FWindow, FGc, x, y, static_cast<unsigned>(w),
                          static_cast<unsigned>(h));
    }

    int TextWidth(XFontStruct *font, const std::string &s) {
        return FX.XTextWidth(font, s.data(), static_cast<int>(s.size()));
    }

    void Text(XFontStruct *font, int x, int top, const std::string &s) {
        FX.XSetFont(FDisplay, FGc, font->fid);
        FX.XDrawString(FDisplay, FWindow, FGc, x, top + font->ascent, s.data(),
                       static_cast<int>(s.size()));
    }

    void PaintAll() {
        Fill(FFace, 0, 0, gauge_window::kWidth, FHeight);
        if (FFont != nullptr) {
            FX.XSetForeground(FDisplay, FGc, FText);
            const std::string &title = FContent.title;
            Text(FFont, gauge_window::kTitleX, gauge_window::kTextTop, title);
            // The file name ends at its right margin; one too long to pass
            // the title keeps its end, after an ellipsis.
            const int leftmost = gauge_window::kTitleX + TextWidth(FFont, title) + 8;
            std::string name = FContent.fileName;
            size_t cut = 0;
            while (cut < name.size() &&
                   gauge_window::kFileNameRight - TextWidth(FFont, name) < leftmost)
                name = "..." + FContent.fileName.substr(++cut);
            Text(FFont, gauge_window::kFileNameRight - TextWidth(FFont, name),
                 gauge_window::kTextTop, name);
            if (!FContent.waitLine.empty()) {
                const std::string &wait = FContent.waitLine;
                if (FBold != nullptr) {
                    Text(FBold, gauge_window::kWaitX, gauge_window::kWaitTop, wait);
                } else {
                    // Bold by striking twice, a pixel apart.
                    Text(FFont, gauge_window::kWaitX, gauge_window::kWaitTop, wait);
                    Text(FFont, gauge_window::kWaitX + 1, gauge_window::kWaitTop, wait);
                }
            }
        }
        PaintBar();
    }

    void PaintBar() {
        const int filled = gauge_window::FilledWidth(FContent.position);
        Fill(FFill, gauge_window::kBarX, gauge_window::kBarY, filled, gauge_window::kBarHeight);
        Fill(FBar, gauge_window::kBarX + filled, gauge_window::kBarY,
             gauge_window::kBarWidth - filled, gauge_window::kBarHeight);
    }

    const TXlib &FX;
    Display *FDisplay;
    std::atomic<bool> FLost{false};  // the connection died (set inside Xlib)
    int FSlot = -1;                  // our slot with the error handler
    Window FWindow = 0;
    GC FGc = nullptr;
    Cursor FCursor = 0;
    XFontStruct *FFont = nullptr;  // null: no text drawn
    XFontStruct *FBold = nullptr;  // null: the wait line struck twice
    unsigned long FFace = 0, FBar = 0, FFill = 0, FText = 0;
    int FScreenWidth = 0, FScreenHeight = 0;
    int FHeight = 0;
    bool FMapped = false;
    TProgressContent FContent;
};

}  // namespace

std::unique_ptr<IProgressDisplay> OpenProgressWindow() {
    // Without a display named, as for any X client, there is nothing to
    // connect to; Xlib is not even loaded then.
    const std::string name = XDisplaySetting();
    if (name.empty()) return nullptr;
    const TXlib *x = Xlib();
    if (x == nullptr) return nullptr;
    return XProgressWindow::Open(*x, name);
}

}  // namespace ferrox::platform
