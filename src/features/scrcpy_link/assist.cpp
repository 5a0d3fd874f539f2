#include "features/scrcpy_link/assist.hpp"

#include "app/out_of_memory.hpp"
#include "features/scrcpy_link/console.hpp"
#include "net/http/curl_transfer.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace halcyra::scrcpy_link {

namespace {

std::string trimmed(const std::string& text) { return std::string(util::trim_unicode(text)); }

}  // namespace

json::Json assist_request_body(const std::string& model, const std::string& code,
                               const std::string& instruction) {
  return json::Json{
      {"model", model},
      {"messages",
       json::Json::array(
           {json::Json{{"role", "system"},
                       {"content",
                        "你是 Android 自动化脚本助手。只输出可执行的 Python 代码，使用 la 库。不要解释。"}},
            json::Json{{"role", "user"},
                       {"content", "现有代码：\n" + code + "\n\n要求：\n" + instruction}}})}};
}

std::string strip_code_fence(const std::string& answer) {
  const std::string text = trimmed(answer);
  if (text.size() <= 2 || !text.starts_with("```")) return text;
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const auto feed = text.find('\n', start);
    std::string line =
        text.substr(start, feed == std::string::npos ? std::string::npos : feed - start);
    if (feed != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (feed == std::string::npos) break;
    start = feed + 1;
  }
  lines.erase(lines.begin());
  if (!lines.empty() && lines.back().starts_with("```")) lines.pop_back();
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

LinkReply link_assist(app::App& app, const std::string& instruction, const std::string& code) {
  if (trimmed(instruction).empty()) return link_error_reply("先写要生成的内容。");
  LlmConfig llm;
  try {
    llm = load_link_llm(app);
  } catch (const util::Error& e) {
    return link_error_reply(e.what());
  }
  const auto url = trimmed(llm.apiUrl);
  const auto key = trimmed(llm.apiKey);
  if (!llm.enabled || url.empty() || key.empty() || trimmed(llm.model).empty())
    return link_error_reply("任务大模型未配置。");
  const std::string body = json::dump(assist_request_body(llm.model, code, instruction));
  net::http::TransferResult result;
  try {
    net::http::CurlHandle handle;
    handle.set_url(url);
    handle.set_body(body);
    handle.set_timeout_ms(kAssistTimeoutMs);
    handle.add_header("Authorization: Bearer " + key);
    handle.add_header("Content-Type: application/json");
    result = handle.perform();
  } catch (const std::exception& e) {
    return link_error_reply(std::string("创建请求失败: ") + app::failure_text(e));
  }
  if (result.code != CURLE_OK) return link_error_reply("请求模型失败: " + result.error);
  json::Json response;
  try {
    response = json::parse(result.body);
  } catch (const std::exception& e) {
    return link_error_reply(std::string("模型响应无法解析: ") + app::failure_text(e));
  }
  if (result.status < 200 || result.status > 299) return link_error_reply(json::dump(response));
  std::string content;
  if (response.is_object() && response.contains("choices") && response["choices"].is_array() &&
      !response["choices"].empty()) {
    const auto& first = response["choices"][0];
    if (first.is_object() && first.contains("message") && first["message"].is_object() &&
        first["message"].contains("content") && first["message"]["content"].is_string())
      content = first["message"]["content"].get<std::string>();
  }
  if (trimmed(content).empty()) return link_error_reply("模型没有返回代码: " + json::dump(response));
  LinkReply reply;
  reply.success = true;
  reply.output = strip_code_fence(content);
  return reply;
}

}  // namespace halcyra::scrcpy_link
