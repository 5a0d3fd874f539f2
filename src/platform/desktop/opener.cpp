#include "platform/desktop/opener.hpp"

#include "platform/process/child_process.hpp"
#include "util/error.hpp"

namespace halcyra::platform {

void open_with_desktop(const std::string& target) {
  auto opener = find_on_path("xdg-open");
  if (!opener) throw util::Error("Failed to open " + target + ": xdg-open was not found on PATH");
  ChildOptions options;
  options.argv = {opener->string(), target};
  // A session of its own: a signal of this process's group never reaches what it hands on.
  options.group = ChildOptions::Group::NewSession;
  try {
    spawn_detached(std::move(options));
  } catch (const std::system_error& e) {
    throw util::Error("Failed to open " + target + ": xdg-open could not be started: " + e.what());
  }
}

}  // namespace halcyra::platform
