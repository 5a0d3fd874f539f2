// Start-up: the steps that run once, in order, before the first request is served.
#pragma once

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace halcyra::platform {
class DeepLinks;
class FolderLock;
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

// Where a feature's start-up step stands in the fixed order of the setup hook:
//   log file, "Ferrowind starting" line
//   Data steps                       (every mode, one-shot commands included)
//   --- the rest only when background services run ---
//   Service steps                    then "global shortcuts initialized"
//   window chrome                    then "native window chrome initialized"
//   Late steps
//   deep links, external open of the arguments
// Within a phase, steps run by rank, lowest first; docs/areas/startup.md lists the ranks taken.
enum class StartupPhase { Data, Service, Late };

struct StartupStep {
  std::string name;
  StartupPhase phase;
  int rank;
  // Runs the step; a step that must stop the process throws FatalStartupError. A step logs
  // its own lines and decides itself how a failure shows (see warn_on_failure) and whether it
  // goes on in a task or a thread of its own.
  std::function<void(App&)> run;
};

// The start-up steps that feature modules register, next to their commands.
class StartupSteps {
 public:
  // A name or a phase and rank taken twice is a programming error (std::logic_error).
  void add(StartupStep step);
  // The steps of one phase in rank order.
  std::vector<const StartupStep*> in_phase(StartupPhase phase) const;

  // The feature that answers deep-link URLs (one task per URL); none: URLs are only logged.
  void set_deep_link_handler(std::function<void(App&, const std::string& url)> handler);
  const std::function<void(App&, const std::string&)>& deep_link_handler() const {
    return deep_link_handler_;
  }

 private:
  std::vector<StartupStep> steps_;
  std::function<void(App&, const std::string&)> deep_link_handler_;
};

// Creates the folder and any missing parents owner-only (0700): the data folder holds
// conversations, history and saved sessions. An existing folder is left as it is.
void create_private_folder(const std::filesystem::path& folder);

// Runs work; when it throws, logs a warning "PREFIX" + the failure's text and goes on.
void warn_on_failure(const std::string& prefix, const std::function<void()>& work);

struct SetupOptions {
  // The steps of the built features; none: only the core's own steps run.
  const StartupSteps* steps = nullptr;
  // The process's own arguments after the program path.
  std::vector<std::string> args;
  const platform::DeepLinks* deep_links = nullptr;
  // Whether to register the URL schemes with the desktop: only the desktop entry on the
  // user's own data folder asks for it; every other run leaves the desktop's files alone.
  bool register_deep_links = false;
  // Whether to start background services (listeners, hotkeys, installs): off for
  // `ferrowind invoke`, which only needs the data folder, the log and the database.
  bool background_services = true;
  // A fresh start empties the log; a one-shot command appends to it.
  bool truncate_log = true;
  // The exclusive lock this process holds on the data folder (platform::FolderLock): the
  // folder has one writer, and setup opens nothing in a folder it was not given the lock of.
  const platform::FolderLock* folder_lock = nullptr;
};

// Runs the setup steps in order. Throws FatalStartupError for a fatal step.
void run_setup_hook(App& app, const SetupOptions& options);

// Hands URLs of the deep-link event to the steps' deep-link handler, one task each.
void install_deep_link_listener(App& app, const StartupSteps* steps);

}  // namespace halcyra::app
