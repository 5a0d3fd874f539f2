// Opening URLs and paths with the desktop's default program.
#pragma once

#include <string>

namespace halcyra::platform {

// Runs xdg-open, found on PATH, on the target and waits for it. Throws util::Error
// "Failed to open TARGET: xdg-open was not found on PATH" or
// "Failed to open TARGET: xdg-open exited with code N".
void open_with_desktop(const std::string& target);

}  // namespace halcyra::platform
