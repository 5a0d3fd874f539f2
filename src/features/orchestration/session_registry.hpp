// Per agent session (named by the trimmed session key): the current turn's messages, the tool
// calls the model asked for whose results are not back yet, and the turn's `sessionConfig` and
// `requestParams`. In memory only; entries live until the process ends. One lock around the
// whole map; a failure while it is held breaks it for the rest of the process.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/poison_mutex.hpp"
#include "json/json.hpp"
#include "features/orchestration/turn/tool_call_records.hpp"
#include "util/error.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::orchestration {


struct OrchestrationSessionState {
  std::vector<json::Json> messages;
  std::vector<PendingToolCall> pending_tool_calls;
  json::Json session_config;   // null until a turn is prepared
  json::Json request_params;
};

inline constexpr std::string_view kBrokenLockText = "会话状态锁已损坏";

class OrchestrationSessionRegistry {
 public:
  static OrchestrationSessionRegistry& of(app::App& app);

  // Adds the call, or replaces name and arguments of the pending call with the same id in place.
  // Throws CommandError with the rejection text.
  void register_tool_call(std::string_view session_key, std::string_view tool_id,
                          std::string_view tool_name, json::Json arguments);
  // Makes the session hold the prepared turn with no pending call.
  void record_prepared_turn(std::string_view session_key, std::vector<json::Json> messages,
                            json::Json session_config, json::Json request_params);
  // Runs work on the existing session of the trimmed key under the lock; a session that does not
  // exist rejects with "找不到会话状态: " and the key. A util::Error from work is a refusal, not a
  // fault: it leaves the lock sound and rejects with its text (app::PoisonMutex::with, which
  // lets an allocation that failed pass too).
  template <class Work>
  auto with_session(const std::string& trimmed_key, Work&& work) {
    try {
      return sessions_.with_or_reject(std::string(kBrokenLockText), [&](Map& sessions) {
        auto it = sessions.find(trimmed_key);
        if (it == sessions.end()) throw app::CommandError("找不到会话状态: " + trimmed_key);
        return work(it->second);
      });
    } catch (const app::CommandError&) {
      throw;
    } catch (const util::Error& error) {
      throw app::CommandError(error.what());
    }
  }

 private:
  using Map = std::unordered_map<std::string, OrchestrationSessionState>;
  app::PoisonMutex<Map> sessions_;
};

// The key trimmed of Unicode white space; rejects "<field> 不能为空" when nothing is left.
std::string require_trimmed(std::string_view text, std::string_view field);

}  // namespace halcyra::orchestration
