// Start-up: the steps that run once, in order, before the first request is served.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace halcyra::platform {
class DeepLinks;
}

namespace halcyra::app {

class App;

// A start-up step that must stop the process: its message goes to standard error and the
// process ends with exit code 101.
class FatalStartupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
inline constexpr int kFatalExitCode = 101;

// The services of feature modules that start-up calls. Each feature fills its member when it
// is built; a member left empty is a step skipped in its place in the order.
struct StartupServices {
  std::function<void(const std::string& data_dir)> init_database;  // throws with the cause
  std::function<void()> migrate_screenshot_shortcut_defaults;
  std::function<void(App&)> register_screenshot_shortcuts;
  std::function<void(App&)> rpa_restore_triggers;
  std::function<void(App&)> start_remote_desktop_on_launch;  // runs as a detached task
  std::function<void(App&)> lsp_install_builtin_plugins;     // runs on the blocking pool
  std::function<void(App&)> oauth_callback_server;           // runs on a thread of its own
  std::function<void(App&, const std::string& url)> oauth_handle_callback;
};

StartupServices& startup_services();

struct SetupOptions {
  // The process's own arguments after the program path.
  std::vector<std::string> args;
  const platform::DeepLinks* deep_links = nullptr;
  // Whether to register the URL schemes with the desktop (off for one-shot command runs).
  bool register_deep_links = true;
  // Whether to start background services (listeners, hotkeys, installs): off for
  // `ferrowind invoke`, which only needs the data folder, the log and the database.
  bool background_services = true;
  // A fresh start empties the log; a one-shot command appends to it.
  bool truncate_log = true;
};

// Runs the setup steps in order. Throws FatalStartupError for a fatal step.
void run_setup_hook(App& app, const SetupOptions& options);

// Hands URLs of the deep-link event to the OAuth callback, one task each.
void install_deep_link_listener(App& app);

}  // namespace halcyra::app
