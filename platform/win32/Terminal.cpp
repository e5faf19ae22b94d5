// The terminal services of the progress bar on Windows: a console.
#include "Terminal.h"

#include <io.h>

#include "Win32.h"

namespace ferrox::platform {

int StandardErrorDescriptor() { return 2; }

bool IsTerminal(int fd) {
    // A console answers its mode; a file, a pipe or the NUL device (which
    // the run-time's _isatty takes for a terminal) does not.
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    DWORD mode = 0;
    return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

size_t TerminalColumns(int fd) {
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (handle == INVALID_HANDLE_VALUE || GetConsoleScreenBufferInfo(handle, &info) == 0) return 80;
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    return columns > 0 ? static_cast<size_t>(columns) : 80;
}

void WriteToTerminal(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        const int n = ::_write(fd, text.data() + done, static_cast<unsigned>(text.size() - done));
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

}  // namespace ferrox::platform
