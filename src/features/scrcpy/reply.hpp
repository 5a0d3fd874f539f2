// The reply of the session's side commands (query, file push, recording, TCP/IP): success
// first, then message and error when they have a value.
#pragma once

#include <optional>
#include <string>

#include "json/record.hpp"

namespace halcyra::scrcpy {

struct ScrcpyCommandReply {
  bool success = false;
  std::optional<std::string> message;
  std::optional<std::string> error;
};

}  // namespace halcyra::scrcpy

HALCYRA_RECORD(halcyra::scrcpy::ScrcpyCommandReply, "ScrcpyCommandReply",
               field("success", &T::success), field("message", &T::message, kSkipNone),
               field("error", &T::error, kSkipNone));
