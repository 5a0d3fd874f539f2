#include "features/orchestration/session_registry.hpp"

#include <utility>

#include "app/app.hpp"
#include "app/errors.hpp"
#include "util/text.hpp"

namespace halcyra::orchestration {

OrchestrationSessionRegistry& OrchestrationSessionRegistry::of(app::App& app) {
  return app.state_or_make<OrchestrationSessionRegistry>();
}

std::string require_trimmed(std::string_view text, std::string_view field) {
  std::string_view trimmed = util::trim_unicode(text);
  if (trimmed.empty()) throw app::CommandError(std::string(field) + " 不能为空");
  return std::string(trimmed);
}

void OrchestrationSessionRegistry::register_tool_call(std::string_view session_key,
                                                      std::string_view tool_id,
                                                      std::string_view tool_name,
                                                      json::Json arguments) {
  std::string key = require_trimmed(session_key, "sessionKey");
  std::string id = require_trimmed(tool_id, "toolId");
  std::string name = require_trimmed(tool_name, "toolName");
  auto guard = sessions_.lock_or_reject(std::string(kBrokenLockText));
  std::vector<PendingToolCall>& pending = (*guard)[key].pending_tool_calls;
  for (PendingToolCall& call : pending) {
    if (call.tool_id == id) {
      call.tool_name = std::move(name);
      call.arguments = std::move(arguments);
      return;
    }
  }
  pending.push_back(PendingToolCall{std::move(id), std::move(name), std::move(arguments)});
}

void OrchestrationSessionRegistry::record_prepared_turn(std::string_view session_key,
                                                        std::vector<json::Json> messages,
                                                        json::Json session_config,
                                                        json::Json request_params) {
  std::string key = require_trimmed(session_key, "sessionKey");
  auto guard = sessions_.lock_or_reject(std::string(kBrokenLockText));
  OrchestrationSessionState& state = (*guard)[key];
  state.messages = std::move(messages);
  state.pending_tool_calls.clear();
  state.session_config = std::move(session_config);
  state.request_params = std::move(request_params);
}

}  // namespace halcyra::orchestration
