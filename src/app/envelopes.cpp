#include "app/envelopes.hpp"

namespace halcyra::app {

namespace {

json::Json text_or_null(const std::optional<std::string>& text) {
  return text ? json::Json(*text) : json::Json(nullptr);
}

}  // namespace

json::Json json_success_message_error(const MessageErrorReply& reply) {
  json::Json out = json::Json::object();
  out["success"] = reply.success;
  out["message"] = text_or_null(reply.message);
  out["error"] = text_or_null(reply.error);
  return out;
}

json::Json json_success_message_data(const MessageDataReply& reply) {
  json::Json out = json::Json::object();
  out["success"] = reply.success;
  out["message"] = reply.message;
  out["data"] = reply.data;
  return out;
}

json::Json json_success_error(const ErrorReply& reply) {
  json::Json out = json::Json::object();
  out["success"] = reply.success;
  out["error"] = text_or_null(reply.error);
  return out;
}

json::Json write_success_error_reply(const ErrorReply& reply) {
  json::Json out = json::Json::object();
  out["success"] = reply.success;
  if (reply.error) out["error"] = *reply.error;
  return out;
}

}  // namespace halcyra::app
