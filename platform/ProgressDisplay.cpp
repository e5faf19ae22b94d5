// The surfaces every system shares: the bar on a terminal (through the
// system's few terminal services of Terminal.h) and the surface that shows
// nothing; and the choice among the surfaces.
#include "ProgressDisplay.h"

#include <cstdio>

#include "Env.h"
#include "Terminal.h"

namespace ferrox::platform {
namespace {

class NothingDisplay final : public IProgressDisplay {
public:
    bool Show(const TProgressContent &) override { return true; }
    bool SetPosition(uint32_t) override { return true; }
    bool Hide() override { return true; }
};

// The bar on a terminal: one line per shown transfer, redrawn in place with
// a carriage return and ended with a newline when the transfer is hidden,
// replaced or the surface destroyed. Write errors are ignored: the line is
// only a courtesy to whoever watches.
class TextBarDisplay final : public IProgressDisplay {
public:
    explicit TextBarDisplay(int fd) : FFd(fd) {}
    ~TextBarDisplay() override { EndLine(); }

    bool Show(const TProgressContent &content) override {
        EndLine();
        FContent = content;
        if (!content.waitLine.empty()) Write(Printable(content.waitLine) + "\n");
        Draw();
        return true;
    }

    bool SetPosition(uint32_t position) override {
        FContent.position = position;
        Draw();
        return true;
    }

    bool Hide() override {
        EndLine();
        return true;
    }

private:
    static constexpr size_t kFullBar = 30;
    static constexpr size_t kShortestBar = 10;

    // Control bytes of a host-given name must not reach the terminal as
    // commands.
    static std::string Printable(const std::string &s) {
        std::string out = s;
        for (char &c : out) {
            const auto u = static_cast<unsigned char>(c);
            if (u < 0x20 || u == 0x7F) c = '?';
        }
        return out;
    }

    void Draw() {
        const uint32_t pos = FContent.position > 100 ? 100 : FContent.position;
        std::string label = Printable(FContent.title);
        if (!FContent.fileName.empty()) label += " " + Printable(FContent.fileName);
        // The line stays one short of the terminal's width, so that the
        // cursor never wraps to the next line.
        const size_t room = TerminalColumns(FFd) - 1;
        char pct[8];
        std::snprintf(pct, sizeof(pct), " %3u%%", static_cast<unsigned>(pos));
        const size_t fixed = 3 + 5;  // " [", "]" and the percentage
        size_t bar = kFullBar;
        if (label.size() + fixed + bar > room)
            bar = room > label.size() + fixed + kShortestBar ? room - label.size() - fixed
                                                             : kShortestBar;
        if (label.size() + fixed + bar > room) {
            // Too narrow still: keep the end of the label, where the file
            // name is.
            const size_t keep = room > fixed + bar + 3 ? room - fixed - bar - 3 : 0;
            label = "..." + label.substr(label.size() - keep);
        }
        const size_t filled = bar * pos / 100;
        std::string line = "\r" + label + " [" + std::string(filled, '#') +
                           std::string(bar - filled, '-') + "]" + pct;
        const size_t length = line.size() - 1;
        // Spaces over what a longer previous line left behind.
        if (length < FDrawnLength) line.append(FDrawnLength - length, ' ');
        FDrawnLength = length;
        FLineOpen = true;
        Write(line);
    }

    void EndLine() {
        if (!FLineOpen) return;
        Write("\n");
        FLineOpen = false;
        FDrawnLength = 0;
    }

    void Write(const std::string &s) { WriteToTerminal(FFd, s); }

    int FFd;
    TProgressContent FContent;
    bool FLineOpen = false;   // a bar line is on the terminal, not yet ended
    size_t FDrawnLength = 0;  // visible length of that line
};

}  // namespace

std::unique_ptr<IProgressDisplay> OpenProgressTextBar(int fd) {
    if (fd < 0 || !IsTerminal(fd)) return nullptr;
    return std::make_unique<TextBarDisplay>(fd);
}

std::unique_ptr<IProgressDisplay> OpenProgressTextBarOnStandardError() {
    if (!CurrentEnv()->StandardErrorIsTerminal()) return nullptr;
    return std::make_unique<TextBarDisplay>(StandardErrorDescriptor());
}

std::unique_ptr<IProgressDisplay> OpenProgressNothing() {
    return std::make_unique<NothingDisplay>();
}

std::unique_ptr<IProgressDisplay> OpenProgressDisplay() {
    if (auto window = OpenProgressWindow()) return window;
    if (auto bar = OpenProgressTextBarOnStandardError()) return bar;
    return OpenProgressNothing();
}

}  // namespace ferrox::platform
