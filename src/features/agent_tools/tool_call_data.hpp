// The chat records of finished Bash and Browser tool calls. Neither tool runs here (the shell
// command service and the front end run them); the front end hands over what it knows of the
// call and gets back the record it stores.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/record.hpp"

namespace halcyra::agent_tools {

struct AgentBashBuildToolCallDataRequest {
  std::string command;
  std::int64_t status = 0;
  std::optional<std::string> content;
  std::string messageId;
  std::string toolCallId;
};

struct AgentBrowserBuildToolCallDataRequest {
  std::string action;
  std::optional<std::string> cdp_url;
  std::optional<std::string> url;
  std::optional<std::string> selector;
  std::optional<std::string> value;
  std::optional<std::string> expression;
  std::optional<std::string> tab_id;
  std::int64_t status = 0;
  std::optional<std::string> content;
  std::string message_id;
  std::string tool_call_id;
};

// One record for both tools; the two spell the compound keys differently (see the records).
struct ToolCallData {
  std::string id;
  std::string type = "function";
  std::string name;
  std::string arguments;
  std::string content;
  std::string message_id;
  std::string timestamp;
  std::int64_t status = 3;
  std::string result_data;
};

struct BashToolCallData : ToolCallData {};
struct BrowserToolCallData : ToolCallData {};

BashToolCallData build_bash_tool_call_data(const AgentBashBuildToolCallDataRequest& request);
BrowserToolCallData build_browser_tool_call_data(
    const AgentBrowserBuildToolCallDataRequest& request);

BashToolCallData bash_failure_tool_call_data(const AgentBashBuildToolCallDataRequest& request,
                                             const std::string& message);
// {"action", then each given optional key} as compact JSON text.
std::string browser_tool_arguments(const AgentBrowserBuildToolCallDataRequest& request);
// {"success":false,"data":null,"message":...}
std::string browser_failure_result_data(const std::string& message);

}  // namespace halcyra::agent_tools

HALCYRA_RECORD(halcyra::agent_tools::AgentBashBuildToolCallDataRequest,
               "AgentBashBuildToolCallDataRequest", field("command", &T::command),
               field("status", &T::status), field("content", &T::content),
               field("messageId", &T::messageId), field("toolCallId", &T::toolCallId));

HALCYRA_RECORD(halcyra::agent_tools::AgentBrowserBuildToolCallDataRequest,
               "AgentBrowserBuildToolCallDataRequest", field("action", &T::action),
               field("cdp_url", &T::cdp_url), field("url", &T::url),
               field("selector", &T::selector), field("value", &T::value),
               field("expression", &T::expression), field("tab_id", &T::tab_id),
               field("status", &T::status), field("content", &T::content),
               field("message_id", &T::message_id), field("tool_call_id", &T::tool_call_id));

HALCYRA_RECORD(halcyra::agent_tools::BashToolCallData, "AgentBashToolCallData",
               field("id", &T::id), field("type", &T::type), field("name", &T::name),
               field("arguments", &T::arguments), field("content", &T::content),
               field("messageId", &T::message_id), field("timestamp", &T::timestamp),
               field("status", &T::status), field("resultData", &T::result_data));

HALCYRA_RECORD(halcyra::agent_tools::BrowserToolCallData, "AgentBrowserToolCallData",
               field("id", &T::id), field("type", &T::type), field("name", &T::name),
               field("arguments", &T::arguments), field("content", &T::content),
               field("message_id", &T::message_id), field("timestamp", &T::timestamp),
               field("status", &T::status), field("result_data", &T::result_data));
