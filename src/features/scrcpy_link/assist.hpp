// The task-code assistant: the user's instruction and the task's code go to the configured
// chat-completions endpoint; the code the model wrote comes back without its Markdown fence.
#pragma once

#include <string>

#include "app/app.hpp"
#include "features/scrcpy_link/reply.hpp"
#include "json/json.hpp"

namespace halcyra::scrcpy_link {

inline constexpr long kAssistTimeoutMs = 120000;

// The request body: the model and the system and user messages.
json::Json assist_request_body(const std::string& model, const std::string& code,
                               const std::string& instruction);
// The code inside a fenced answer (first line and closing fence removed), else the trimmed text.
std::string strip_code_fence(const std::string& answer);

// The whole exchange; blocking (run it off the event loop).
LinkReply link_assist(app::App& app, const std::string& instruction, const std::string& code);

}  // namespace halcyra::scrcpy_link
