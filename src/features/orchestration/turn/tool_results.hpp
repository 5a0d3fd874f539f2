// Turning the results of a batch of tool calls into the messages of the next model request.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "features/orchestration/turn/tool_call_records.hpp"

namespace halcyra::orchestration {

struct ToolResultMessages {
  std::vector<json::Json> messages;  // {"role": "tool", "tool_call_id", "content"} per result
  std::vector<std::string> ids;      // the trimmed call ids, in the results' order
};

// A string as its own text, anything else as compact JSON.
std::string tool_payload_to_text(const json::Json& payload);

// Throws util::Error "工具结果格式错误：缺少有效 call_id" for a result without a usable id.
ToolResultMessages build_tool_result_messages(const std::vector<json::Json>& results);

json::Json build_assistant_tool_calls_message(const std::vector<PendingToolCall>& calls,
                                              const std::optional<std::string>& assistant_text);

// Throws util::Error with the count or order mismatch text when the results do not answer the
// calls one by one.
void check_results_match(const std::vector<std::string>& expected,
                         const std::vector<std::string>& actual);

}  // namespace halcyra::orchestration
