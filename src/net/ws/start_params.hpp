// What a model stream is started with, and what is derived from it: the connection URL
// (token and model selection in its query), the first message, and the kind of each
// message received.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "json/record.hpp"

namespace halcyra::net::ws {

struct WsStartParams {
  std::string url;
  std::string requestId;
  std::string token;
  std::string modelType;
  std::string modelVersion;
  std::string contentType;
  bool useToolCalls = false;
  std::vector<json::Json> messages;
  std::optional<std::vector<json::Json>> images;
  std::optional<std::vector<std::string>> stopSequences;
  std::optional<json::Json> additionalParams;
};

// The URL text, or throws util::Error "WS url 解析失败: ...".
std::string build_ws_url(const WsStartParams& params);

// The first message of a stream: the conversation with local media inlined.
struct WsFirstMessage {
  std::string type = "user_message";
  std::string content;  // the last message's content when it is a string
  std::vector<json::Json> messages;
  std::string model_type;
  std::string model_version;
  std::string content_type;
  bool use_tool_calls = false;
  std::string request_id;
  std::vector<std::string> stop_sequences;
  json::Json images;  // an array
  json::Json config;
};
// Throws util::Error with the media resolver's text when local media cannot be read.
WsFirstMessage build_ws_first_message(const WsStartParams& params);

// (kind, text): the string member "type" of a JSON object, else "data".
std::pair<std::string, std::string> ws_message_kind(std::string text);

// choices[0].finish_reason when it is a string.
std::optional<std::string> extract_finish_reason(std::string_view text);

// Both of the above from one parse of the text, for the relay loop.
struct MessageClass {
  std::string kind;
  std::optional<std::string> finish_reason;
};
MessageClass classify_message(std::string_view text);

}  // namespace halcyra::net::ws

HALCYRA_RECORD(halcyra::net::ws::WsStartParams, "WsStartParams", field("url", &T::url),
               field("requestId", &T::requestId), field("token", &T::token),
               field("modelType", &T::modelType), field("modelVersion", &T::modelVersion),
               field("contentType", &T::contentType), field("useToolCalls", &T::useToolCalls),
               field("messages", &T::messages), field("images", &T::images),
               field("stopSequences", &T::stopSequences),
               field("additionalParams", &T::additionalParams));

HALCYRA_RECORD(halcyra::net::ws::WsFirstMessage, "WsFirstMessage", field("type", &T::type),
               field("content", &T::content), field("messages", &T::messages),
               field("model_type", &T::model_type), field("model_version", &T::model_version),
               field("content_type", &T::content_type), field("use_tool_calls", &T::use_tool_calls),
               field("request_id", &T::request_id), field("stop_sequences", &T::stop_sequences),
               field("images", &T::images), field("config", &T::config));
