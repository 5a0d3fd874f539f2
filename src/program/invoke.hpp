// `ferrowind invoke NAME [JSON]`: one command, sent to the back end that holds the data folder
// when there is one, else run in this process once it holds the folder's lock (waiting its turn
// behind another command line, 60 s at most); work the command leaves running (a workflow run,
// a scan, a download) is waited for.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/desktop/single_instance.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::program {

struct InvokeOptions {
  std::string command;
  std::optional<std::string> argument;  // the JSON text, "-" for standard input; none: {}
  std::filesystem::path data_dir;
  std::string window_label = "main";
  // Manages the objects every command may borrow, for a run in this process.
  std::function<void(app::App&)> manage_state;
};

// A command name the program has no command for (and that no plug-in could answer): says so
// as the call would, with the pointer to the list of names, and answers the exit code 1;
// none for a name that may be called. Asked before the data folder is made.
std::optional<int> refuse_unknown_command(const std::string& command);

// Answers the exit code: 0 when the call and the work it started succeeded. The data folder
// must exist; when the command runs in this process, `held` keeps the folder's lock, which the
// caller lets go only after the database is closed.
int run_invoke(const InvokeOptions& options, std::optional<platform::FolderLock>& held);

}  // namespace halcyra::program
