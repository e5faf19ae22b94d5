// The loading progress display: the window on a real X server (Xvfb, read
// back pixel by pixel), the text bar on a pseudo-terminal, and silence
// elsewhere.
#include <gtest/gtest.h>
// After GoogleTest: the X headers define macros (None, Bool, Status) that
// would change its declarations.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ProgressDisplay.h"
#include "UGaugeFrm.h"

extern char **environ;

namespace ferrox {
namespace {

namespace gw = platform::gauge_window;

// ---------------------------------------------------------------------------
// A private X server: Xvfb on a display number it picks itself, stopped by
// its process id.
class TXvfb {
public:
    ~TXvfb() { Stop(false); }

    // Empty on success, else why the server could not be had.
    std::string Start() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return "no pipe";
        // The write end goes to the server as it is numbered here.
        fcntl(fds[1], F_SETFD, 0);
        const std::string fdArg = std::to_string(fds[1]);
        // Black background; no backing store, so that a window that was
        // covered must be drawn again by its owner.
        std::vector<std::string> args{"Xvfb", "-displayfd", fdArg, "-screen", "0", "1024x768x24"};
        for (const char *a : {"-nolisten", "tcp", "-br", "-noreset", "-bs"}) args.emplace_back(a);
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        const int rc = posix_spawnp(&FPid, "Xvfb", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (rc != 0) {
            close(fds[0]);
            FPid = -1;
            return "Xvfb cannot be started (is the xvfb package installed?)";
        }
        // The server writes its display number once it accepts clients.
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        while (poll(&p, 1, 20000) == 1) {
            char c;
            if (read(fds[0], &c, 1) != 1 || c == '\n') break;
            number += c;
        }
        close(fds[0]);
        if (number.empty()) {
            Stop(true);
            return "Xvfb did not come up";
        }
        FName = ":" + number;
        return {};
    }

    // Ends the server (at once with kill) and waits for it.
    void Stop(bool kill9) {
        if (FPid <= 0) return;
        kill(FPid, kill9 ? SIGKILL : SIGTERM);
        waitpid(FPid, nullptr, 0);
        FPid = -1;
    }

    const std::string &Name() const { return FName; }

private:
    pid_t FPid = -1;
    std::string FName;  // ":N"
};

// ---------------------------------------------------------------------------
// What the test sees of the X server, through its own connection and its own
// copy of Xlib loaded at run time (as the library does).
struct TShot {
    int width = 0, height = 0;
    std::vector<uint32_t> rgb;  // 0xRRGGBB, row by row
    uint32_t At(int x, int y) const { return rgb[static_cast<size_t>(y) * width + x]; }
};

struct TRect {
    int x = 0, y = 0, w = 0, h = 0;
    bool operator==(const TRect &) const = default;
};

std::ostream &operator<<(std::ostream &os, const TRect &r) {
    return os << r.w << "x" << r.h << "+" << r.x << "+" << r.y;
}

class TXClient {
public:
    ~TXClient() {
        if (FDisplay != nullptr) {
            if (FCover != 0) x_DestroyWindow(FDisplay, FCover);
            x_CloseDisplay(FDisplay);
        }
    }

    bool Open(const std::string &name) {
        void *lib = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) return false;
#define FERROX_TEST_X(n) x_##n = reinterpret_cast<decltype(&::X##n)>(dlsym(lib, "X" #n));
        FERROX_TEST_X(OpenDisplay)
        FERROX_TEST_X(CloseDisplay)
        FERROX_TEST_X(DefaultScreen)
        FERROX_TEST_X(RootWindow)
        FERROX_TEST_X(DisplayWidth)
        FERROX_TEST_X(DisplayHeight)
        FERROX_TEST_X(GetImage)
        FERROX_TEST_X(QueryTree)
        FERROX_TEST_X(GetWindowAttributes)
        FERROX_TEST_X(Free)
        FERROX_TEST_X(CreateSimpleWindow)
        FERROX_TEST_X(MapWindow)
        FERROX_TEST_X(DestroyWindow)
        FERROX_TEST_X(Sync)
        FERROX_TEST_X(BlackPixel)
        FERROX_TEST_X(WhitePixel)
#undef FERROX_TEST_X
        FDisplay = x_OpenDisplay(name.c_str());
        if (FDisplay == nullptr) return false;
        FRoot = x_RootWindow(FDisplay, x_DefaultScreen(FDisplay));
        return true;
    }

    // After the server went away: the connection is dropped without a word
    // to it (closing it would ask the server and fail).
    void Forget() { FDisplay = nullptr; }

    // Covers the whole screen with a black window of the test's own.
    void Cover() {
        const int s = x_DefaultScreen(FDisplay);
        FCover = x_CreateSimpleWindow(FDisplay, FRoot, 0, 0,
                                      static_cast<unsigned>(x_DisplayWidth(FDisplay, s)),
                                      static_cast<unsigned>(x_DisplayHeight(FDisplay, s)), 0,
                                      x_BlackPixel(FDisplay, s), x_BlackPixel(FDisplay, s));
        x_MapWindow(FDisplay, FCover);
        x_Sync(FDisplay, False);
    }

    // Maps a white window of the test's own over rect and takes it away
    // again, leaving the area below to be drawn anew.
    void PassOver(const TRect &r) {
        const int s = x_DefaultScreen(FDisplay);
        const Window w = x_CreateSimpleWindow(FDisplay, FRoot, r.x, r.y, static_cast<unsigned>(r.w),
                                              static_cast<unsigned>(r.h), 0,
                                              x_WhitePixel(FDisplay, s), x_WhitePixel(FDisplay, s));
        x_MapWindow(FDisplay, w);
        x_Sync(FDisplay, False);
        x_DestroyWindow(FDisplay, w);
        x_Sync(FDisplay, False);
    }

    struct TTop {
        Window id;
        TRect rect;
        bool overrideRedirect;
    };
    // The viewable top-level windows, bottom to top, without the cover.
    std::vector<TTop> Viewable() {
        x_Sync(FDisplay, False);
        std::vector<TTop> out;
        Window root, parent, *children = nullptr;
        unsigned n = 0;
        if (x_QueryTree(FDisplay, FRoot, &root, &parent, &children, &n) == 0) return out;
        for (unsigned i = 0; i < n; ++i) {
            XWindowAttributes a{};
            if (children[i] == FCover) continue;
            if (x_GetWindowAttributes(FDisplay, children[i], &a) == 0) continue;
            if (a.map_state != IsViewable) continue;
            out.push_back({children[i], {a.x, a.y, a.width, a.height}, a.override_redirect != 0});
        }
        if (children != nullptr) x_Free(children);
        return out;
    }

    bool TopIsAboveCover() {
        Window root, parent, *children = nullptr;
        unsigned n = 0;
        if (x_QueryTree(FDisplay, FRoot, &root, &parent, &children, &n) == 0) return false;
        bool coverSeen = false, above = false;
        for (unsigned i = 0; i < n; ++i) {
            if (children[i] == FCover) coverSeen = true;
            XWindowAttributes a{};
            if (coverSeen && children[i] != FCover &&
                x_GetWindowAttributes(FDisplay, children[i], &a) != 0 && a.map_state == IsViewable)
                above = true;
        }
        if (children != nullptr) x_Free(children);
        return above;
    }

    TShot Screenshot() {
        x_Sync(FDisplay, False);
        const int s = x_DefaultScreen(FDisplay);
        TShot shot;
        shot.width = x_DisplayWidth(FDisplay, s);
        shot.height = x_DisplayHeight(FDisplay, s);
        XImage *image = x_GetImage(FDisplay, FRoot, 0, 0, static_cast<unsigned>(shot.width),
                                   static_cast<unsigned>(shot.height), AllPlanes, ZPixmap);
        if (image == nullptr) return {};
        shot.rgb.resize(static_cast<size_t>(shot.width) * shot.height);
        for (int y = 0; y < shot.height; ++y)
            for (int x = 0; x < shot.width; ++x)
                shot.rgb[static_cast<size_t>(y) * shot.width + x] =
                    static_cast<uint32_t>(XGetPixel(image, x, y)) & 0xFFFFFF;
        XDestroyImage(image);
        return shot;
    }

private:
    Display *FDisplay = nullptr;
    Window FRoot = 0;
    Window FCover = 0;
    decltype(&::XOpenDisplay) x_OpenDisplay = nullptr;
    decltype(&::XCloseDisplay) x_CloseDisplay = nullptr;
    decltype(&::XDefaultScreen) x_DefaultScreen = nullptr;
    decltype(&::XRootWindow) x_RootWindow = nullptr;
    decltype(&::XDisplayWidth) x_DisplayWidth = nullptr;
    decltype(&::XDisplayHeight) x_DisplayHeight = nullptr;
    decltype(&::XGetImage) x_GetImage = nullptr;
    decltype(&::XQueryTree) x_QueryTree = nullptr;
    decltype(&::XGetWindowAttributes) x_GetWindowAttributes = nullptr;
    decltype(&::XFree) x_Free = nullptr;
    decltype(&::XCreateSimpleWindow) x_CreateSimpleWindow = nullptr;
    decltype(&::XMapWindow) x_MapWindow = nullptr;
    decltype(&::XDestroyWindow) x_DestroyWindow = nullptr;
    decltype(&::XSync) x_Sync = nullptr;
    decltype(&::XBlackPixel) x_BlackPixel = nullptr;
    decltype(&::XWhitePixel) x_WhitePixel = nullptr;
};

// Where on the screen anything but the black background shows.
std::optional<TRect> Drawn(const TShot &shot) {
    int x0 = shot.width, y0 = shot.height, x1 = -1, y1 = -1;
    for (int y = 0; y < shot.height; ++y)
        for (int x = 0; x < shot.width; ++x)
            if (shot.At(x, y) != 0) {
                x0 = std::min(x0, x), y0 = std::min(y0, y);
                x1 = std::max(x1, x), y1 = std::max(y1, y);
            }
    if (x1 < 0) return std::nullopt;
    return TRect{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

// How far the filled part of the bar reaches along its middle row, checking
// that the rest of the bar is empty (white).
int FilledPixels(const TShot &shot, const TRect &w, std::string *fault) {
    const int y = w.y + gw::kBarY + gw::kBarHeight / 2;
    int filled = 0;
    while (filled < gw::kBarWidth && shot.At(w.x + gw::kBarX + filled, y) == gw::kFillRgb) ++filled;
    for (int x = filled; x < gw::kBarWidth; ++x) {
        if (shot.At(w.x + gw::kBarX + x, y) != gw::kBarRgb) {
            char text[80];
            std::snprintf(text, sizeof(text), "bar pixel %d is %06x", x,
                          shot.At(w.x + gw::kBarX + x, y));
            *fault = text;
            break;
        }
    }
    return filled;
}

// Pixels of the text colour in a band of the window.
int TextPixels(const TShot &shot, const TRect &w, int x0, int y0, int x1, int y1) {
    int n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            if (shot.At(w.x + x, w.y + y) == gw::kTextRgb) ++n;
    return n;
}

// With FERROX_TEST_SCREENSHOTS naming a directory, screenshots are kept
// there as PPM files, for a person to look at.
void Keep(const TShot &shot, const std::string &name) {
    const char *dir = std::getenv("FERROX_TEST_SCREENSHOTS");
    if (dir == nullptr || *dir == '\0') return;
    std::ofstream out(std::string(dir) + "/" + name + ".ppm", std::ios::binary);
    out << "P6\n" << shot.width << " " << shot.height << "\n255\n";
    for (uint32_t p : shot.rgb) {
        const char c[3] = {static_cast<char>(p >> 16), static_cast<char>(p >> 8),
                           static_cast<char>(p)};
        out.write(c, 3);
    }
}

// Sets or removes an environment variable for the object's lifetime.
class TScopedEnv {
public:
    TScopedEnv(const char *name, const char *value) : FName(name) {
        if (const char *old = std::getenv(name)) FOld = old;
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~TScopedEnv() {
        if (FOld) {
            setenv(FName.c_str(), FOld->c_str(), 1);
        } else {
            unsetenv(FName.c_str());
        }
    }

private:
    std::string FName;
    std::optional<std::string> FOld;
};

// Standard error of this process sent to another file for the object's
// lifetime.
class TStderrTo {
public:
    explicit TStderrTo(int fd) : FSaved(dup(STDERR_FILENO)) { dup2(fd, STDERR_FILENO); }
    ~TStderrTo() {
        dup2(FSaved, STDERR_FILENO);
        close(FSaved);
    }

private:
    int FSaved;
};

// A pseudo-terminal of a given width, in raw mode so that what is written
// to it arrives unchanged.
class TPty {
public:
    explicit TPty(unsigned short columns) {
        winsize ws{};
        ws.ws_col = columns;
        ws.ws_row = 24;
        if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) return;
        termios t{};
        tcgetattr(slave, &t);
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
    }
    ~TPty() {
        if (master >= 0) close(master);
        if (slave >= 0) close(slave);
    }
    // Everything written to the terminal so far.
    std::string Drain() {
        std::string out;
        pollfd p{master, POLLIN, 0};
        while (poll(&p, 1, 100) == 1) {
            char buf[4096];
            const ssize_t n = read(master, buf, sizeof(buf));
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
    int master = -1, slave = -1;
};

// ---------------------------------------------------------------------------
// The window.

class GaugeWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        DestroyGaugeFrm();
        const std::string why = FServer.Start();
        if (!why.empty()) GTEST_SKIP() << why;
        FDisplayEnv.emplace("DISPLAY", FServer.Name().c_str());
        ASSERT_TRUE(FClient.Open(FServer.Name())) << "cannot reach " << FServer.Name();
    }
    void TearDown() override { DestroyGaugeFrm(); }

    // The one window of the library, which must be showing.
    TRect ShownWindow() {
        const auto shown = FClient.Viewable();
        EXPECT_EQ(shown.size(), 1u);
        if (shown.size() != 1) return {};
        EXPECT_TRUE(shown[0].overrideRedirect) << "the window must be borderless and unmanaged";
        return shown[0].rect;
    }

    static TRect Centred(int height) {
        return {(1024 - gw::kWidth) / 2, (768 - height) / 2, gw::kWidth, height};
    }

    TXvfb FServer;
    std::optional<TScopedEnv> FDisplayEnv;
    TXClient FClient;
};

TEST_F(GaugeWindowTest, CentredWindowWhoseBarFollowsThePosition) {
    FClient.Cover();
    CreateGaugeFrm();
    EXPECT_TRUE(FClient.Viewable().empty()) << "created hidden";

    InitGaugeFrm(kGaugeTitleFlash, "/data/Images/Kernel4.BIN", true);
    const TRect w = ShownWindow();
    EXPECT_EQ(w, Centred(gw::kHeightWithWait));
    EXPECT_TRUE(FClient.TopIsAboveCover()) << "the window is on top";

    struct {
        uint32_t inc;
        uint32_t position;
    } const steps[] = {{0, 0}, {37, 37}, {63, 100}, {50, 100}, {0xFFFFFFFFu, 100}};
    for (const auto &step : steps) {
        IncGaugePos(step.inc);
        const TShot shot = FClient.Screenshot();
        Keep(shot, "gauge-wait-" + std::to_string(step.position));
        const auto drawn = Drawn(shot);
        ASSERT_TRUE(drawn.has_value()) << "nothing on the screen";
        EXPECT_EQ(*drawn, w) << "after +" << step.inc;
        std::string fault;
        EXPECT_EQ(FilledPixels(shot, w, &fault), gw::FilledWidth(step.position))
            << "after +" << step.inc;
        EXPECT_EQ(fault, "");
        // The title at the left, the file name at the right, the wait line
        // below the bar.
        EXPECT_GT(TextPixels(shot, w, gw::kTitleX, gw::kTextTop, 120, gw::kBarY), 20);
        EXPECT_GT(TextPixels(shot, w, 300, gw::kTextTop, gw::kFileNameRight + 1, gw::kBarY), 20);
        EXPECT_EQ(TextPixels(shot, w, gw::kFileNameRight + 1, 0, gw::kWidth, w.h), 0);
        EXPECT_GT(TextPixels(shot, w, gw::kWaitX, gw::kWaitTop, gw::kWidth, w.h), 100);
        EXPECT_EQ(TextPixels(shot, w, 0, gw::kBarY + gw::kBarHeight, gw::kWaitX, w.h), 0);
    }

    DestroyGaugeFrm();
    EXPECT_TRUE(FClient.Viewable().empty());
    EXPECT_FALSE(Drawn(FClient.Screenshot()).has_value()) << "the window left something behind";
    DestroyGaugeFrm();
    // Without a display object nothing shows.
    InitGaugeFrm(kGaugeTitleFirmware, "kernel.bin", false);
    IncGaugePos(10);
    SetGaugeVisible(true);
    EXPECT_TRUE(FClient.Viewable().empty());
}

TEST_F(GaugeWindowTest, HeightFollowsTheWaitLineAndTransfersStartAtZero) {
    CreateGaugeFrm();
    struct {
        const char *title;
        const char *file;
        bool wait;
        int height;
    } const transfers[] = {
        {kGaugeTitleFirmware, "kernel4.bin", false, gw::kHeightWithoutWait},
        {kGaugeTitleFlash, "/x/board.flash", true, gw::kHeightWithWait},
        {kGaugeTitleFirmware, "/x/fpga/ecal.xlx", false, gw::kHeightWithoutWait},
    };
    int n = 0;
    for (const auto &t : transfers) {
        SCOPED_TRACE(t.file);
        InitGaugeFrm(t.title, t.file, t.wait);
        const TRect w = ShownWindow();
        EXPECT_EQ(w, Centred(t.height));
        TShot shot = FClient.Screenshot();
        std::string fault;
        EXPECT_EQ(FilledPixels(shot, w, &fault), 0) << "a transfer starts with an empty bar";
        IncGaugePos(60);
        shot = FClient.Screenshot();
        Keep(shot, "gauge-transfer-" + std::to_string(++n));
        EXPECT_EQ(Drawn(shot), std::optional<TRect>(w));
        EXPECT_EQ(FilledPixels(shot, w, &fault), gw::FilledWidth(60));
        EXPECT_EQ(fault, "");
        // Hidden between transfers, and shown again as it was.
        SetGaugeVisible(false);
        EXPECT_TRUE(FClient.Viewable().empty());
        EXPECT_FALSE(Drawn(FClient.Screenshot()).has_value());
        IncGaugePos(10);
        SetGaugeVisible(true);
        shot = FClient.Screenshot();
        EXPECT_EQ(ShownWindow(), w);
        EXPECT_EQ(FilledPixels(shot, w, &fault), gw::FilledWidth(70));
    }
    // A second creation keeps the one display, hidden.
    CreateGaugeFrm();
    EXPECT_TRUE(FClient.Viewable().empty());
    DestroyGaugeFrm();
    EXPECT_TRUE(FClient.Viewable().empty());
}

TEST_F(GaugeWindowTest, CoveredWindowIsDrawnWholeAtTheNextChange) {
    CreateGaugeFrm();
    InitGaugeFrm(kGaugeTitleFirmware, "kernel4.bin", false);
    const TRect w = ShownWindow();
    IncGaugePos(20);
    FClient.PassOver(w);
    IncGaugePos(30);
    const TShot shot = FClient.Screenshot();
    Keep(shot, "gauge-after-cover");
    std::string fault;
    EXPECT_EQ(FilledPixels(shot, w, &fault), gw::FilledWidth(50));
    EXPECT_EQ(fault, "");
    EXPECT_GT(TextPixels(shot, w, gw::kTitleX, gw::kTextTop, 120, gw::kBarY), 20);
    EXPECT_GT(TextPixels(shot, w, 300, gw::kTextTop, gw::kFileNameRight + 1, gw::kBarY), 20);
}

// Two loads with progress at once share the one display; whatever the
// interleaving, the last destruction leaves no window behind.
TEST_F(GaugeWindowTest, TwoThreadsShareTheOneDisplay) {
    auto load = [](const char *file) {
        for (int i = 0; i < 20; ++i) {
            CreateGaugeFrm();
            InitGaugeFrm(kGaugeTitleFirmware, file, i % 2 == 0);
            for (int step = 0; step < 5; ++step) IncGaugePos(25);
            SetGaugeVisible(false);
            SetGaugeVisible(true);
            DestroyGaugeFrm();
        }
    };
    std::thread a(load, "/a/kernel4.bin");
    std::thread b(load, "/b/kernel5.bin");
    a.join();
    b.join();
    EXPECT_TRUE(FClient.Viewable().empty());
    CreateGaugeFrm();
    InitGaugeFrm(kGaugeTitleFirmware, "kernel.bin", false);
    EXPECT_EQ(ShownWindow(), Centred(gw::kHeightWithoutWait));
}

TEST_F(GaugeWindowTest, ServerGoneMidwayFallsBackToTheTextBar) {
    TPty pty(100);
    ASSERT_GE(pty.master, 0);
    TStderrTo toPty(pty.slave);
    CreateGaugeFrm();
    InitGaugeFrm(kGaugeTitleFirmware, "/x/kernel5.bin", false);
    ASSERT_EQ(FClient.Viewable().size(), 1u);
    EXPECT_EQ(pty.Drain(), "") << "a window, no text bar";

    FServer.Stop(true);
    FClient.Forget();
    // None of this may end the process; the load's progress goes on in the
    // terminal.
    IncGaugePos(40);
    IncGaugePos(20);
    SetGaugeVisible(false);
    SetGaugeVisible(true);
    DestroyGaugeFrm();
    const std::string out = pty.Drain();
    EXPECT_NE(out.find("\rloading firmware ... kernel5.bin ["), std::string::npos) << out;
    EXPECT_NE(out.find("]  60%"), std::string::npos) << out;

    // Later loads find no server and use the terminal at once.
    CreateGaugeFrm();
    InitGaugeFrm(kGaugeTitleFirmware, "kernel5.bin", false);
    DestroyGaugeFrm();
    EXPECT_NE(pty.Drain().find("kernel5.bin ["), std::string::npos);
}

TEST_F(GaugeWindowTest, NoWindowWithoutDisplayVariable) {
    TScopedEnv noDisplay("DISPLAY", nullptr);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    {
        TStderrTo toPipe(fds[1]);
        CreateGaugeFrm();
        InitGaugeFrm(kGaugeTitleFlash, "board.flash", true);
        IncGaugePos(50);
        EXPECT_TRUE(FClient.Viewable().empty());
        DestroyGaugeFrm();
    }
    close(fds[1]);
    char c;
    EXPECT_EQ(read(fds[0], &c, 1), 0) << "stderr is no terminal: nothing may be written";
    close(fds[0]);
}

// ---------------------------------------------------------------------------
// The text bar.

class GaugeTextTest : public ::testing::Test {
protected:
    void SetUp() override { DestroyGaugeFrm(); }
    void TearDown() override { DestroyGaugeFrm(); }
    TScopedEnv FNoDisplay{"DISPLAY", nullptr};
};

TEST_F(GaugeTextTest, BarOnATerminalRedrawnInPlace) {
    TPty pty(100);
    ASSERT_GE(pty.master, 0);
    TStderrTo toPty(pty.slave);
    CreateGaugeFrm();
    EXPECT_EQ(pty.Drain(), "") << "created hidden";
    InitGaugeFrm(kGaugeTitleFirmware, "/opt/lab/Kernel4.BIN", false);
    IncGaugePos(63);
    IncGaugePos(50);
    IncGaugePos(7);  // held at 100: nothing to redraw
    InitGaugeFrm(kGaugeTitleFlash, "/opt/lab/Board.flash", true);
    IncGaugePos(1);
    DestroyGaugeFrm();
    DestroyGaugeFrm();
    IncGaugePos(1);
    EXPECT_EQ(pty.Drain(),
              "\rloading firmware ... kernel4.bin [------------------------------]   0%"
              "\rloading firmware ... kernel4.bin [##################------------]  63%"
              "\rloading firmware ... kernel4.bin [##############################] 100%"
              "\n"
              "Please wait, this could take some minutes !\n"
              "\rloading flash ... board.flash [------------------------------]   0%"
              "\rloading flash ... board.flash [------------------------------]   1%"
              "\n");
}

TEST_F(GaugeTextTest, LinesFitTheTerminalAndCarryNoControlBytes) {
    struct {
        unsigned short columns;
        const char *file;
    } const cases[] = {
        {40, "/x/a-rather-long-kernel-image-name.bin"},
        {100, "/x/evil\x1b]0;title\x07.bin"},
        {24, "/x/k.bin"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        TPty pty(c.columns);
        ASSERT_GE(pty.master, 0);
        TStderrTo toPty(pty.slave);
        CreateGaugeFrm();
        InitGaugeFrm(kGaugeTitleFirmware, c.file, false);
        IncGaugePos(45);
        DestroyGaugeFrm();
        const std::string out = pty.Drain();
        size_t start = 0, lines = 0;
        while ((start = out.find('\r', start)) != std::string::npos) {
            const size_t end = out.find_first_of("\r\n", start + 1);
            const std::string line = out.substr(start + 1, end - start - 1);
            EXPECT_LT(line.size(), c.columns) << line;
            EXPECT_EQ(line.find_first_of("\x1b\x07"), std::string::npos) << line;
            ++lines;
            start = end;
        }
        EXPECT_EQ(lines, 2u) << out;
        EXPECT_NE(out.find(" 45%\n"), std::string::npos) << out;
    }
}

TEST_F(GaugeTextTest, SilentWithoutDisplayObjectOrTerminal) {
    {
        // No display object: nothing happens.
        TPty pty(100);
        ASSERT_GE(pty.master, 0);
        TStderrTo toPty(pty.slave);
        InitGaugeFrm(kGaugeTitleFirmware, "kernel4.bin", true);
        IncGaugePos(10);
        SetGaugeVisible(true);
        DestroyGaugeFrm();
        EXPECT_EQ(pty.Drain(), "");
        // A load that fails before any transfer: created and destroyed
        // without having been seen.
        CreateGaugeFrm();
        IncGaugePos(10);
        DestroyGaugeFrm();
        EXPECT_EQ(pty.Drain(), "");
    }
    // Standard error that is no terminal: nothing written.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    {
        TStderrTo toPipe(fds[1]);
        CreateGaugeFrm();
        InitGaugeFrm(kGaugeTitleFlash, "board.flash", true);
        IncGaugePos(50);
        DestroyGaugeFrm();
    }
    close(fds[1]);
    char c;
    EXPECT_EQ(read(fds[0], &c, 1), 0);
    close(fds[0]);
}

// ---------------------------------------------------------------------------

// The library loads Xlib itself when it needs it: no X library may appear
// among the libraries it needs at load time.
TEST(GaugeLibrary, SharedLibraryNeedsNoXLibrary) {
    const std::string cmd = std::string("readelf -d '") + FERROX_SHARED_LIB + "' 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof(buf), p) != nullptr) out += buf;
    ASSERT_EQ(pclose(p), 0) << out;
    ASSERT_NE(out.find("(NEEDED)"), std::string::npos) << out;
    EXPECT_EQ(out.find("libX11"), std::string::npos) << out;
    EXPECT_EQ(out.find("libxcb"), std::string::npos) << out;
}

}  // namespace
}  // namespace ferrox
