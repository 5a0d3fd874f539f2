// The one reply of every device-console command: the call resolves with it in every case and
// the front end looks at success. Every key is always written, absent values as null.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "json/record.hpp"

namespace halcyra::scrcpy_link {

struct LinkReply {
  bool success = false;
  std::optional<std::string> message;
  std::optional<std::string> error;
  std::optional<std::string> output;
  std::optional<json::Json> data;
};

LinkReply link_ok_reply(std::string message);
LinkReply link_error_reply(std::string error);
LinkReply link_data_reply(json::Json data);

// Runs body as blocking work and answers its reply as the IPC result; a body that throws
// util::Error answers a failure with its text, a task that fails otherwise answers a failure
// with the runtime's text for it.
json::Json run_link_blocking(app::App& app, std::function<LinkReply()> body);

}  // namespace halcyra::scrcpy_link

HALCYRA_RECORD(halcyra::scrcpy_link::LinkReply, "LinkReply", field("success", &T::success),
               field("message", &T::message), field("error", &T::error),
               field("output", &T::output), field("data", &T::data));
