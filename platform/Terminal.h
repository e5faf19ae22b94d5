// What the progress bar of ProgressDisplay.cpp asks of the system about a
// file descriptor of the C run-time (0, 1 and 2 are the standard streams on
// every system). Each system implements these beside its Env; any thread may
// call them.
#pragma once

#include <cstddef>
#include <string>

namespace ferrox::platform {

// The descriptor of standard error.
int StandardErrorDescriptor();
// True when fd is a terminal (a console).
bool IsTerminal(int fd);
// The terminal's width in columns; 80 when it cannot tell.
size_t TerminalColumns(int fd);
// Writes all of text to fd, again after an interruption; stops silently at
// an error (the bar is only a courtesy to whoever watches).
void WriteToTerminal(int fd, const std::string &text);

}  // namespace ferrox::platform
