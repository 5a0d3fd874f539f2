// The commands whose work goes on after they answer (a workflow run, a disk scan, a model
// download): how `ferrowind invoke` tells that work's end among the events, whether it
// succeeded, and which call cancels it. The command line waits for such work, since its
// process is the work's only home when no back end runs.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace halcyra::program {

struct WorkEnd {
  bool succeeded = false;
  std::string text;  // why it did not succeed (empty when it did)
};

struct BackgroundWork {
  std::string event;  // the event that carries the work's progress and its end
  // The end, when this payload of `event` reports it.
  std::function<std::optional<WorkEnd>(const json::Json& payload)> end_of;
  std::string cancel_command;  // none: Ctrl+C ends the work with the process
  json::Json cancel_args = json::Json::object();
  // The work has no end of its own (a forward): Ctrl+C ends the wait, and with it the work.
  bool ends_with_interrupt = false;
};

// Whether the command may leave work running after it answers.
bool starts_background_work(std::string_view command);

// Commands whose work lives in the back end's memory past their answer. Run by a command line
// that holds the data folder itself (no back end runs on it), such work would end with the
// call's process: a forward or a watch is then kept, the command line waiting until Ctrl+C;
// what only keeps a value for the back end's later calls (a password given for the session)
// is refused before it runs, since no later call could use it.
enum class SessionWork { none, kept_until_interrupt, ends_with_call };
SessionWork session_work(std::string_view command);

// Why the command line refuses a command of `SessionWork::ends_with_call` run in its own
// process.
std::string ends_with_call_text(std::string_view command, const std::string& data_dir);

// The wait of a command of `SessionWork::kept_until_interrupt` that the command line runs in its
// own process: until Ctrl+C, which then asks the command's own stop where it has one.
std::optional<BackgroundWork> kept_session_work(std::string_view command, const json::Json& args);

// The work the command started, from its arguments and its answer; none when the command's
// work ended with its answer (or it started none, as a refused start).
std::optional<BackgroundWork> background_work_of(std::string_view command, const json::Json& args,
                                                 const json::Json& answer);

}  // namespace halcyra::program
