// The AI and text-recognition nodes. The back end never calls a model: it builds the request
// texts, emits "rpa:ai-request" (or "rpa:ocr-request" with a picture) and waits for the front
// end's answer through rpa_complete_ai_request, then stores it (parsed for some kinds).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "features/rpa/runner.hpp"

namespace halcyra::rpa {

struct RpaAiPrompt {
  std::string system;
  std::string prompt;
  std::optional<std::string> imageBase64;
};

RpaAiPrompt rpa_build_ai_prompt(const RpaExecutionContext& context, const RpaNode& node);
// The JSON part of a model's answer: first "{" to last "}", else first "[" to last "]", else
// the inside of a fenced block; "模型输出中找不到 JSON".
std::string rpa_extract_json_text(std::string_view text);
// The answer as JSON when it parses, else its trimmed non-empty lines as a list of texts.
json::Json rpa_ai_list_reply(std::string_view reply);

// The AI kinds and imageOcr.
RpaNodeOutput rpa_ai_nodes(RpaExecutionContext& context, const RpaNode& node);

}  // namespace halcyra::rpa
