#include "features/orchestration/turn/tool_results.hpp"

#include "json/record.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace halcyra::orchestration {

namespace {

// The payload a result carries: "result" when present, else "error", else a fixed text.
json::Json result_payload(const json::Json& result) {
  if (const json::Json* value = json::find_member(result, "result")) return *value;
  if (const json::Json* value = json::find_member(result, "error")) return *value;
  return "未知错误";
}

json::Json tool_message_content(const json::Json& payload) {
  if (payload.is_string() || (payload.is_object() && json::find_member(payload, "error")))
    return tool_payload_to_text(payload);
  if (payload.is_object()) {
    const json::Json* parts = json::find_member(payload, "_tool_content");
    if (parts && parts->is_array() && !parts->empty()) return *parts;
    const json::Json* fallback = json::find_member(payload, "_tool_content_text_fallback");
    if (fallback && fallback->is_string()) return *fallback;
  }
  return tool_payload_to_text(payload);
}

std::string quoted_id_list(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ", ";
    out += json::debug_quoted(ids[i]);
  }
  out += "]";
  return out;
}

}  // namespace

std::string tool_payload_to_text(const json::Json& payload) {
  if (payload.is_string()) return payload.get<std::string>();
  return json::dump(payload);
}

ToolResultMessages build_tool_result_messages(const std::vector<json::Json>& results) {
  ToolResultMessages built;
  built.messages.reserve(results.size());
  built.ids.reserve(results.size());
  for (const json::Json& result : results) {
    const json::Json* call_id = result.is_object() ? json::find_member(result, "call_id") : nullptr;
    std::string_view id;
    if (call_id && call_id->is_string())
      id = util::trim_unicode(call_id->get_ref<const std::string&>());
    if (id.empty()) throw util::Error("工具结果格式错误：缺少有效 call_id");
    json::Json message = json::Json::object();
    message["role"] = "tool";
    message["tool_call_id"] = std::string(id);
    message["content"] = tool_message_content(result_payload(result));
    built.ids.emplace_back(id);
    built.messages.push_back(std::move(message));
  }
  return built;
}

json::Json build_assistant_tool_calls_message(const std::vector<PendingToolCall>& calls,
                                              const std::optional<std::string>& assistant_text) {
  json::Json tool_calls = json::Json::array();
  for (const PendingToolCall& call : calls) {
    json::Json function = json::Json::object();
    function["name"] = call.tool_name;
    function["arguments"] = json::dump(call.arguments);
    json::Json entry = json::Json::object();
    entry["id"] = call.tool_id;
    entry["type"] = "function";
    entry["function"] = std::move(function);
    tool_calls.push_back(std::move(entry));
  }
  json::Json message = json::Json::object();
  message["role"] = "assistant";
  message["content"] =
      assistant_text ? std::string(util::trim_unicode(*assistant_text)) : std::string();
  message["tool_calls"] = std::move(tool_calls);
  return message;
}

void check_results_match(const std::vector<std::string>& expected,
                         const std::vector<std::string>& actual) {
  if (expected.size() != actual.size())
    throw util::Error("工具结果数量不匹配：expected=" + std::to_string(expected.size()) +
                      ", actual=" + std::to_string(actual.size()));
  if (expected != actual)
    throw util::Error("工具结果ID顺序不匹配：expected=" + quoted_id_list(expected) +
                      ", actual=" + quoted_id_list(actual));
}

}  // namespace halcyra::orchestration
