#include "features/rpa/nodes_ai.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "app/app.hpp"
#include "app/out_of_memory.hpp"
#include "features/rpa/node_results.hpp"
#include "features/rpa/paths.hpp"
#include "features/rpa/pending_requests.hpp"
#include "features/rpa/value_order.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"

namespace halcyra::rpa {

using json::Json;

namespace {

constexpr std::uintmax_t kMaxImageBytes = 4194304;

// The picture file as standard Base64; "无法读取图片：…" or too_large.
std::string read_image_base64(const std::string& path, const std::string& too_large) {
  std::error_code error;
  std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error) throw util::Error("无法读取图片：" + error.message());
  if (size > kMaxImageBytes) throw util::Error(too_large);
  std::string bytes;
  try {
    bytes = util::read_file(path);
  } catch (const std::exception& e) {
    throw util::Error(std::string("无法读取图片：") + app::failure_text(e));
  }
  if (bytes.size() > kMaxImageBytes) throw util::Error(too_large);
  return util::base64_encode(bytes);
}

std::string input_text(const RpaExecutionContext& context, const RpaNode& node,
                       std::string_view label) {
  return rpa_required_untrimmed_text_param(context, node, "input", label);
}

std::string classify_system(const RpaExecutionContext& context, const RpaNode& node) {
  return "只输出其中一个类别名称，不要解释。类别：" +
         rpa_required_text_param(context, node, "categories", "类别");
}

struct WaitTexts {
  const char* unavailable;
  const char* emit_failed;
  const char* timed_out;
  const char* cancelled;
};

constexpr WaitTexts kAiTexts{"AI 请求队列不可用", "无法发起 AI 调用：", "AI 调用超时",
                             "AI 调用已取消"};
constexpr WaitTexts kOcrTexts{"识别请求队列不可用", "无法发起文字识别：", "文字识别超时",
                              "文字识别已取消"};

// One front-end round trip: registers the request, lets emit send the event (after reading
// what must be read in between), waits and answers the reply text. The entry is withdrawn
// on every way out but an answer, which took it out already.
template <class Emit>
std::string round_trip(RpaExecutionContext& context, const RpaNode& node, const WaitTexts& texts,
                       double default_timeout, Emit&& emit) {
  std::string request_id = util::new_uuid_v4();
  auto& requests = RpaPendingRequests::of(context.app);
  auto channel = requests.insert(request_id, texts.unavailable);
  RpaPendingEntryGuard guard(requests, request_id);
  if (!emit(request_id))
    throw util::Error(std::string(texts.emit_failed) + "failed to emit the request event");
  double timeout = rpa_number_param(context, node, "timeoutMs", default_timeout);
  if (std::isnan(timeout)) timeout = 5000;
  auto wait = std::chrono::milliseconds(
      static_cast<std::int64_t>(std::clamp(timeout, 5000.0, 600000.0)));
  auto deadline = std::chrono::steady_clock::now() + wait;
  // The runner's own limit of the node ends the wait as well.
  if (context.node_deadline) deadline = std::min(deadline, *context.node_deadline);
  auto reply = channel->wait(context.node_stop_token(), deadline);
  switch (reply.outcome) {
    case RpaReplyChannel::Outcome::kAnswer:
      return std::move(reply.text);
    case RpaReplyChannel::Outcome::kError:
      throw util::Error(reply.text);
    case RpaReplyChannel::Outcome::kClosed:
      throw util::Error(texts.cancelled);
    case RpaReplyChannel::Outcome::kStopped:
      throw util::Error(kRpaStopped);
    case RpaReplyChannel::Outcome::kTimedOut:
      break;
  }
  throw util::Error(texts.timed_out);
}

RpaNodeOutput run_ocr(RpaExecutionContext& context, const RpaNode& node) {
  std::string path =
      rpa_expand_home_path(rpa_required_path_param(context, node, "image", "图片路径"));
  std::string image = read_image_base64(path, "图片超过 4MB");
  std::string answer = round_trip(context, node, kOcrTexts, 180000, [&](const std::string& id) {
    Json payload = Json::object();
    payload["requestId"] = id;
    payload["imageBase64"] = std::move(image);
    return context.app.emit("rpa:ocr-request", payload);
  });
  if (util::trim_unicode(answer).empty()) throw util::Error("没有识别出文字");
  return rpa_write_output(context, node, Json(std::move(answer)));
}

RpaNodeOutput route_output(RpaExecutionContext& context, const RpaNode& node,
                           const std::string& answer) {
  std::string categories = rpa_required_text_param(context, node, "categories", "类别");
  std::string trimmed(util::trim_unicode(answer));
  bool hit = rpa_route_label_matches(categories, trimmed);
  std::string name(util::trim_unicode(rpa_text_param(context, node, "outputVariable")));
  if (!name.empty()) rpa_set_variable(context.variables, name, Json(trimmed));
  return rpa_node_output_with_branch((hit ? "命中类别：" : "未命中类别：") + trimmed, hit);
}

}  // namespace

RpaAiPrompt rpa_build_ai_prompt(const RpaExecutionContext& context, const RpaNode& node) {
  const std::string& kind = node.kind;
  RpaAiPrompt out;
  if (kind == "aiChat") {
    out.system = rpa_text_param(context, node, "systemPrompt");
    out.prompt = rpa_required_untrimmed_text_param(context, node, "prompt", "提问");
  } else if (kind == "aiJson") {
    std::string schema = rpa_text_param(context, node, "schema");
    out.system = util::trim_unicode(schema).empty()
                     ? "只输出合法 JSON，不要 Markdown，不要解释。"
                     : "只输出符合以下结构的合法 JSON，不要 Markdown，不要解释。结构说明：" + schema;
    out.prompt = input_text(context, node, "待整理文本");
  } else if (kind == "aiClassify") {
    out.system = classify_system(context, node);
    out.prompt = input_text(context, node, "待分类文本");
  } else if (kind == "aiRoute") {
    out.system = classify_system(context, node);
    out.prompt = input_text(context, node, "待路由文本");
  } else if (kind == "aiPolish") {
    out.system = "润色下面的文本，保持原意，只输出润色结果。";
    out.prompt = input_text(context, node, "待润色文本");
  } else if (kind == "aiExpand") {
    out.system = "在保持事实不变的前提下扩写下面的文本，只输出扩写结果。";
    out.prompt = input_text(context, node, "待扩写文本");
  } else if (kind == "aiReduce") {
    out.system = "压缩下面的文本，保留关键事实，只输出缩写结果。";
    out.prompt = input_text(context, node, "待缩写文本");
  } else if (kind == "aiSummarize") {
    out.system = "用简体中文概括要点，保留关键事实。";
    out.prompt = input_text(context, node, "待总结文本");
  } else if (kind == "aiTranslate") {
    std::string language(util::trim_unicode(rpa_text_param(context, node, "targetLanguage")));
    out.system = "把内容翻译成" + (language.empty() ? std::string("英文") : language) + "，只输出译文。";
    out.prompt = input_text(context, node, "待翻译文本");
  } else if (kind == "aiSentiment") {
    out.system = "只输出「正面」「中性」或「负面」其中一个词，不要解释。";
    out.prompt = input_text(context, node, "待分析文本");
  } else if (kind == "aiDedupe") {
    out.system = "对下面列表做语义去重，只输出 JSON 字符串数组，不要解释。";
    out.prompt = input_text(context, node, "待去重列表");
  } else if (kind == "aiExtract") {
    std::string instruction = rpa_text_param(context, node, "instruction");
    std::string input = input_text(context, node, "待抽取文本");
    out.system = "只输出 JSON，不要解释。按要求从文本中抽取信息。";
    out.prompt = "抽取要求：" + instruction + "\n\n文本：\n" + input;
  } else if (kind == "aiVision") {
    std::string path =
        rpa_expand_home_path(rpa_required_path_param(context, node, "image", "图片路径"));
    out.imageBase64 = read_image_base64(path, "图片超过 4MB，无法送给大模型");
    std::string prompt = rpa_text_param(context, node, "prompt");
    out.prompt = util::trim_unicode(prompt).empty() ? "描述这张图片的内容" : prompt;
  } else {
    throw util::Error("不支持的 AI 节点：" + kind);
  }
  return out;
}

std::string rpa_extract_json_text(std::string_view text) {
  std::string_view t = util::trim_unicode(text);
  for (auto [open, close] : {std::pair{'{', '}'}, std::pair{'[', ']'}}) {
    std::size_t first = t.find(open);
    std::size_t last = t.rfind(close);
    if (first != std::string_view::npos && last != std::string_view::npos && last > first)
      return std::string(t.substr(first, last - first + 1));
  }
  if (t.starts_with("```")) {
    auto lines = util::split(t, '\n');
    std::string inner;
    for (std::size_t i = 1; i < lines.size(); ++i) {
      if (lines[i].starts_with("```")) break;
      if (i > 1) inner += '\n';
      inner += lines[i];
    }
    return rpa_extract_json_text(inner);
  }
  throw util::Error("模型输出中找不到 JSON");
}

Json rpa_ai_list_reply(std::string_view reply) {
  try {
    return json::parse(reply);
  } catch (const std::exception&) {
  }
  Json out = Json::array();
  for (std::string_view line : util::split(reply, '\n')) {
    std::string_view trimmed = util::trim_unicode(line);
    if (!trimmed.empty()) out.push_back(std::string(trimmed));
  }
  return out;
}

RpaNodeOutput rpa_ai_nodes(RpaExecutionContext& context, const RpaNode& node) {
  if (node.kind == "imageOcr") return run_ocr(context, node);
  RpaAiPrompt prompt = rpa_build_ai_prompt(context, node);
  std::string answer = round_trip(context, node, kAiTexts, 120000, [&](const std::string& id) {
    Json payload = Json::object();
    payload["requestId"] = id;
    payload["executionId"] = context.execution_id;
    payload["nodeId"] = node.id;
    payload["kind"] = node.kind;
    payload["modelId"] = rpa_text_param(context, node, "modelId");
    payload["system"] = prompt.system;
    payload["prompt"] = prompt.prompt;
    payload["imageBase64"] = prompt.imageBase64 ? Json(*prompt.imageBase64) : Json();
    return context.app.emit("rpa:ai-request", payload);
  });
  const std::string& kind = node.kind;
  if (kind == "aiJson") {
    std::string part = rpa_extract_json_text(util::trim_unicode(answer));
    Json value;
    try {
      value = json::parse(part);
    } catch (const std::exception& e) {
      throw util::Error(std::string("模型未返回合法 JSON：") + app::failure_text(e));
    }
    return rpa_write_output(context, node, std::move(value));
  }
  if (kind == "aiDedupe")
    return rpa_write_output(context, node, rpa_ai_list_reply(util::trim_unicode(answer)));
  if (kind == "aiRoute") return route_output(context, node, answer);
  return rpa_write_output(context, node, Json(std::move(answer)));
}

}  // namespace halcyra::rpa
