// `ferrowind invoke NAME [JSON]`: one command, sent to the back end that runs on the data folder
// when there is one, else run in this process; work the command leaves running (a workflow
// run, a scan, a download) is waited for.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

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

// Answers the exit code: 0 when the call and the work it started succeeded.
int run_invoke(const InvokeOptions& options);

}  // namespace halcyra::program
