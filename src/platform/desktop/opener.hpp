// Opening URLs and paths with the desktop's default program.
#pragma once

#include <string>

namespace halcyra::platform {

// Hands the target to xdg-open, found on PATH, started detached (spawn_detached: not
// contained, no death signal, its output on the null device), and answers once it has started:
// xdg-open and the program it hands the target to (a viewer it starts with setsid, a browser)
// are the desktop's, never waited for and never ended with the call or the back end's exit.
// Throws util::Error "Failed to open TARGET: xdg-open was not found on PATH" or
// "Failed to open TARGET: xdg-open could not be started: WHY".
void open_with_desktop(const std::string& target);

}  // namespace halcyra::platform
