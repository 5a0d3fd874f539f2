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
  std::string cancel_command;
  json::Json cancel_args = json::Json::object();
};

// Whether the command may leave work running after it answers.
bool starts_background_work(std::string_view command);

// The work the command started, from its arguments and its answer; none when the command's
// work ended with its answer (or it started none, as a refused start).
std::optional<BackgroundWork> background_work_of(std::string_view command, const json::Json& args,
                                                 const json::Json& answer);

}  // namespace halcyra::program
