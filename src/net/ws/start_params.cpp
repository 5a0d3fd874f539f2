#include "net/ws/start_params.hpp"

#include "net/ws/media_inline.hpp"
#include "util/error.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace halcyra::net::ws {

std::string build_ws_url(const WsStartParams& p) {
  util::Url url;
  try {
    url = util::parse_url(p.url);
  } catch (const util::UrlError& e) {
    throw util::Error(std::string("WS url 解析失败: ") + e.what());
  }
  util::append_query_pairs(url, {{"token", p.token},
                                 {"model_type", p.modelType},
                                 {"model_version", p.modelVersion},
                                 {"content_type", p.contentType},
                                 {"use_tool_calls", p.useToolCalls ? "true" : "false"}});
  return url.href();
}

namespace {

// Replaces the member's value in place with the resolver's result.
template <class Resolver>
void resolve_member(json::Json& config, const char* key, Resolver resolver) {
  auto it = config.find(key);
  if (it != config.end()) *it = resolver(*it);
}

}  // namespace

WsFirstMessage build_ws_first_message(const WsStartParams& p) {
  WsFirstMessage m;
  if (!p.messages.empty()) {
    const json::Json& last = p.messages.back();
    if (last.is_object()) {
      auto it = last.find("content");
      if (it != last.end() && it->is_string()) m.content = it->get<std::string>();
    }
  }
  m.images = json::Json::array();
  if (p.images)
    for (const auto& image : *p.images) m.images.push_back(media_reference_to_data(image));
  m.config = p.additionalParams ? *p.additionalParams : json::Json::object();
  const std::string_view kind = util::trim_unicode(p.contentType);
  if (kind == "5" && m.config.is_object()) {
    for (const char* key : {"first_frame", "last_frame", "image_url", "reference_images",
                            "reference_videos", "reference_audios"})
      resolve_member(m.config, key, file_to_data_url);
  } else if (kind == "3" && m.config.is_object()) {
    resolve_member(m.config, "image", media_reference_to_data);
  }
  m.messages = p.messages;
  m.model_type = p.modelType;
  m.model_version = p.modelVersion;
  m.content_type = p.contentType;
  m.use_tool_calls = p.useToolCalls;
  m.request_id = p.requestId;
  m.stop_sequences = p.stopSequences.value_or(std::vector<std::string>{});
  return m;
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
