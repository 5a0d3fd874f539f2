#include "features/agent_tools/tool_call_data.hpp"

#include "json/json.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace halcyra::agent_tools {

namespace {

using json::Json;

bool blank(const std::string& text) { return util::trim_unicode(text).empty(); }

// The status's message verb and default result text; none for an unknown status.
struct StatusText {
  const char* bash;
  const char* browser;
  const char* default_data;
};

std::optional<StatusText> status_text(std::int64_t status) {
  switch (status) {
    case 3:
      return StatusText{"命令执行完成: ", "Browser操作完成: ", ""};
    case 4:
      return StatusText{"命令已跳过: ", "Browser操作已跳过: ", "用户跳过该操作"};
    case 5:
      return StatusText{"命令已拒绝: ", "Browser操作已拒绝: ", "用户拒绝该操作"};
    default:
      return std::nullopt;
  }
}

std::string invalid_status_message(std::int64_t status) {
  return "无效的status值: " + std::to_string(status) + "，有效值为: 3, 4, 5";
}

std::string success_result(const std::string& message, const std::string& data) {
  Json result = Json::object();
  result["success"] = true;
  result["message"] = message;
  result["data"] = data;
  return json::dump(result);
}

template <class Record>
void fill_common(Record& record, const char* name, const std::string& tool_call_id,
                 const std::string& message_id) {
  record.id = blank(tool_call_id) ? "unknown" : tool_call_id;
  record.type = "function";
  record.name = name;
  record.content.clear();
  record.message_id = blank(message_id) ? "" : message_id;
  record.timestamp = util::format_rfc3339_millis_z(std::chrono::system_clock::now());
}

std::string bash_arguments(const AgentBashBuildToolCallDataRequest& request) {
  Json arguments = Json::object();
  arguments["command"] = request.command;
  return json::dump(arguments);
}

}  // namespace

BashToolCallData bash_failure_tool_call_data(const AgentBashBuildToolCallDataRequest& request,
                                             const std::string& message) {
  BashToolCallData record;
  fill_common(record, "Bash", request.toolCallId, request.messageId);
  record.arguments = blank(request.command) ? "{}" : bash_arguments(request);
  record.status = 3;
  Json result = Json::object();
  result["success"] = false;
  result["data"] = "";
  result["message"] = message;
  record.result_data = json::dump(result);
  return record;
}

BashToolCallData build_bash_tool_call_data(const AgentBashBuildToolCallDataRequest& request) {
  if (blank(request.command)) return bash_failure_tool_call_data(request, "Bash工具需要command参数");
  auto text = status_text(request.status);
  if (!text) return bash_failure_tool_call_data(request, invalid_status_message(request.status));
  BashToolCallData record;
  fill_common(record, "Bash", request.toolCallId, request.messageId);
  record.arguments = bash_arguments(request);
  record.status = request.status;
  record.result_data = success_result(text->bash + request.command,
                                      request.content ? *request.content : text->default_data);
  return record;
}

std::string browser_tool_arguments(const AgentBrowserBuildToolCallDataRequest& request) {
  Json arguments = Json::object();
  arguments["action"] = request.action;
  auto put = [&](const char* key, const std::optional<std::string>& value) {
    if (value) arguments[key] = *value;
  };
  put("cdp_url", request.cdp_url);
  put("url", request.url);
  put("selector", request.selector);
  put("value", request.value);
  put("expression", request.expression);
  put("tab_id", request.tab_id);
  return json::dump(arguments);
}

std::string browser_failure_result_data(const std::string& message) {
  Json result = Json::object();
  result["success"] = false;
  result["data"] = nullptr;
  result["message"] = message;
  return json::dump(result);
}

BrowserToolCallData build_browser_tool_call_data(
    const AgentBrowserBuildToolCallDataRequest& request) {
  BrowserToolCallData record;
  fill_common(record, "Browser", request.tool_call_id, request.message_id);
  if (blank(request.action)) {
    record.arguments = "{}";
    record.status = 3;
    record.result_data = browser_failure_result_data("Browser工具需要action参数");
    return record;
  }
  record.arguments = browser_tool_arguments(request);
  auto text = status_text(request.status);
  if (!text) {
    record.status = 3;
    record.result_data = browser_failure_result_data(invalid_status_message(request.status));
    return record;
  }
  record.status = request.status;
  record.result_data = success_result(text->browser + request.action,
                                      request.content ? *request.content : text->default_data);
  return record;
}

}  // namespace halcyra::agent_tools
