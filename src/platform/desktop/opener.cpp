#include "platform/desktop/opener.hpp"

#include "platform/process/child_process.hpp"
#include "util/error.hpp"

namespace halcyra::platform {

void open_with_desktop(const std::string& target) {
  auto opener = find_on_path("xdg-open");
  if (!opener) throw util::Error("Failed to open " + target + ": xdg-open was not found on PATH");
  CaptureResult result = run_capture({opener->string(), target});
  if (result.exit_code != 0)
    throw util::Error("Failed to open " + target + ": xdg-open exited with code " +
                      std::to_string(result.exit_code));
}

}  // namespace halcyra::platform
