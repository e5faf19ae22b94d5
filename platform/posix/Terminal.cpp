// The terminal services of the progress bar on the POSIX systems.
#include "Terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace ferrox::platform {

int StandardErrorDescriptor() { return STDERR_FILENO; }

bool IsTerminal(int fd) { return isatty(fd) == 1; }

// Asks the terminal for its window size; 80 columns when the ioctl fails, as on a descriptor that
// is no terminal, or when it reports zero columns.
size_t TerminalColumns(int fd) {
    winsize ws{};
    if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

// Writes the whole text, retrying after an interrupting signal; any other error or a zero-byte
// write ends it silently, leaving the rest unwritten.
void WriteToTerminal(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

}  // namespace ferrox::platform
