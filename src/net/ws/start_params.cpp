#include "net/ws/start_params.hpp"

#include <stdexcept>

#include "net/ws/media_inline.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace halcyra::net::ws {

std::string build_ws_url(const WsStartParams& p) {
  util::Url url;
  try {
    url = util::parse_url(p.url);
  } catch (const util::UrlError& e) {
    throw std::runtime_error(std::string("WS url 解析失败: ") + e.what());
  }
  util::append_query_pairs(url, {{"token", p.token},
                                 {"model_type", p.modelType},
                                 {"model_version", p.modelVersion},
                                 {"content_type", p.contentType},
                                 {"use_tool_calls", p.useToolCalls ? "true" : "false"}});
  return url.href();
}

namespace {

// Replaces the member's value in place with the resolver's result; false with the error.
template <class Resolver>
bool resolve_member(json::Json& config, const char* key, Resolver resolver, std::string& error) {
  auto it = config.find(key);
  if (it == config.end()) return true;
  MediaResult r = resolver(*it);
  if (!r.ok()) {
    error = r.error;
    return false;
  }
  *it = std::move(r.value);
  return true;
}

}  // namespace

FirstMessage build_ws_first_message(const WsStartParams& p) {
  FirstMessage out;
  std::string content;
  if (!p.messages.empty()) {
    const json::Json& last = p.messages.back();
    if (last.is_object()) {
      auto it = last.find("content");
      if (it != last.end() && it->is_string()) content = it->get<std::string>();
    }
  }
  json::Json images = json::Json::array();
  if (p.images)
    for (const auto& image : *p.images) {
      MediaResult r = media_reference_to_data(image);
      if (!r.ok()) return {json::Json(nullptr), r.error};
      images.push_back(std::move(r.value));
    }
  json::Json config = p.additionalParams ? *p.additionalParams : json::Json::object();
  const std::string_view kind = util::trim_unicode(p.contentType);
  if (kind == "5" && config.is_object()) {
    for (const char* key : {"first_frame", "last_frame", "image_url", "reference_images", "reference_videos",
                            "reference_audios"})
      if (!resolve_member(config, key, file_to_data_url, out.error)) return out;
  } else if (kind == "3" && config.is_object()) {
    if (!resolve_member(config, "image", media_reference_to_data, out.error)) return out;
  }

  json::Json m = json::Json::object();
  m["type"] = "user_message";
  m["content"] = content;
  m["messages"] = json::Json(p.messages);
  m["model_type"] = p.modelType;
  m["model_version"] = p.modelVersion;
  m["content_type"] = p.contentType;
  m["use_tool_calls"] = p.useToolCalls;
  m["request_id"] = p.requestId;
  m["stop_sequences"] = p.stopSequences ? json::Json(*p.stopSequences) : json::Json::array();
  m["images"] = std::move(images);
  m["config"] = std::move(config);
  out.message = std::move(m);
  return out;
}

MessageClass classify_message(std::string_view text) {
  MessageClass out{"data", std::nullopt};
  // Only an object has a kind or a finish reason: skip parsing anything else.
  std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || text[first] != '{') return out;
  json::Json value;
  try {
    value = json::parse(text);
  } catch (const std::exception&) {
    return out;
  }
  if (!value.is_object()) return out;
  auto type = value.find("type");
  if (type != value.end() && type->is_string()) out.kind = type->get<std::string>();
  auto choices = value.find("choices");
  if (choices == value.end() || !choices->is_array() || choices->empty()) return out;
  const json::Json& choice = (*choices)[0];
  if (!choice.is_object()) return out;
  auto reason = choice.find("finish_reason");
  if (reason != choice.end() && reason->is_string()) out.finish_reason = reason->get<std::string>();
  return out;
}

std::pair<std::string, std::string> ws_message_kind(std::string text) {
  std::string kind = classify_message(text).kind;
  return {std::move(kind), std::move(text)};
}

std::optional<std::string> extract_finish_reason(std::string_view text) {
  return classify_message(text).finish_reason;
}

}  // namespace halcyra::net::ws
