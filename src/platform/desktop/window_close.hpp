// Asking the windows of given processes to close, as the desktop's close button does: the X
// server's WM_DELETE_WINDOW message, which an application may answer by asking to save, by
// closing, or not at all.
#pragma once

#include <sys/types.h>

#include <set>

namespace halcyra::platform {

// Sends the close request to every window on the display (DISPLAY) that names one of the
// processes as its owner (_NET_WM_PID) and takes the request (WM_PROTOCOLS). Does not wait.
// Answers the processes whose windows were asked; none without a display.
std::set<pid_t> request_window_close(const std::set<pid_t>& pids);

}  // namespace halcyra::platform
