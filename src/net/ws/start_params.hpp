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

// The URL text, or throws std::runtime_error "WS url 解析失败: ...".
std::string build_ws_url(const WsStartParams& params);

// The first message, or the media error text.
struct FirstMessage {
  json::Json message;
  std::string error;
};
FirstMessage build_ws_first_message(const WsStartParams& params);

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
