// Reply envelopes: the small objects, first key "success", with which some commands answer
// both their success and an expected failure instead of rejecting the call.
//
// Four forms exist and each command uses exactly one:
//   json_success_message_error   {"success","message","error"}  absent texts as null
//   json_success_message_data    {"success","message","data"}   data null when absent
//   json_success_error           {"success","error"}            error null when absent
//   write_success_error_reply    {"success","error"}            error left out when absent
// The last two differ only in how an absent error is written, so they share one record.
#pragma once

#include <optional>
#include <string>

#include "json/json.hpp"

namespace halcyra::app {

// Record of json_success_message_error (the log-watching commands).
struct MessageErrorReply {
  bool success = false;
  std::optional<std::string> message;
  std::optional<std::string> error;

  static MessageErrorReply ok(std::string message) {
    return {true, std::move(message), std::nullopt};
  }
  static MessageErrorReply fail(std::string error) {
    return {false, std::nullopt, std::move(error)};
  }
};

// Record of json_success_message_data (the agent workflow tools). On failure the reason goes
// into message and data stays null.
struct MessageDataReply {
  bool success = false;
  std::string message;
  json::Json data;  // null when there is no result

  static MessageDataReply ok(std::string message, json::Json data = nullptr) {
    return {true, std::move(message), std::move(data)};
  }
  static MessageDataReply fail(std::string message) { return {false, std::move(message), nullptr}; }
};

// Record of json_success_error and write_success_error_reply (clipboard writing; model,
// translation and LibreOffice management).
struct ErrorReply {
  bool success = false;
  std::optional<std::string> error;

  static ErrorReply ok() { return {true, std::nullopt}; }
  static ErrorReply fail(std::string error) { return {false, std::move(error)}; }
};

json::Json json_success_message_error(const MessageErrorReply& reply);
json::Json json_success_message_data(const MessageDataReply& reply);
// error is always written, null when absent.
json::Json json_success_error(const ErrorReply& reply);
// error is left out when absent; a present empty text is still written.
json::Json write_success_error_reply(const ErrorReply& reply);

}  // namespace halcyra::app
