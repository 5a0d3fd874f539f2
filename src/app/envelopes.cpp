#include "app/envelopes.hpp"

#include "json/record.hpp"

namespace halcyra::app::detail {
// write_success_error_reply's form: the error left out when absent.
struct ErrorReplyWithoutNull {
  bool success = false;
  std::optional<std::string> error;
};
}  // namespace halcyra::app::detail

HALCYRA_RECORD(halcyra::app::MessageErrorReply, "MessageErrorReply", field("success", &T::success),
               field("message", &T::message), field("error", &T::error));
HALCYRA_RECORD(halcyra::app::MessageDataReply, "MessageDataReply", field("success", &T::success),
               field("message", &T::message), field("data", &T::data));
HALCYRA_RECORD(halcyra::app::ErrorReply, "ErrorReply", field("success", &T::success),
               field("error", &T::error));
HALCYRA_RECORD(halcyra::app::detail::ErrorReplyWithoutNull, "ErrorReply",
               field("success", &T::success), field("error", &T::error, kSkipNone));

namespace halcyra::app {

json::Json json_success_message_error(const MessageErrorReply& reply) {
  return json::encode(reply);
}

json::Json json_success_message_data(const MessageDataReply& reply) {
  return json::encode(reply);
}

json::Json json_success_error(const ErrorReply& reply) {
  return json::encode(reply);
}

json::Json write_success_error_reply(const ErrorReply& reply) {
  return json::encode(detail::ErrorReplyWithoutNull{reply.success, reply.error});
}

}  // namespace halcyra::app
