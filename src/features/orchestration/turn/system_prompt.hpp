// The system prompt of an agent turn: eight static sections fixed by profile and tool list
// (cacheable by the model service, fingerprinted), then up to ten dynamic sections read from the
// turn's runtime configuration. Never fails; a setting of the wrong type only drops its line.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/agent_tools/registry/tool_list.hpp"
#include "json/json.hpp"

namespace halcyra::orchestration {

using agent_tools::AgentProfileKind;

// The resolved profile of a turn.
struct AgentProfile {
  AgentProfileKind kind = AgentProfileKind::Disabled;
  std::string_view label() const;
};

// What the turn hands the builder beside profile and tools.
struct PromptContext {
  std::string session_key;  // as received, untrimmed
  std::optional<std::vector<std::string>> skills;
  std::optional<std::string> skill_context;
  std::optional<json::Json> skill_meta;
  json::Json runtime_config;  // the effective runtime configuration
};

struct SystemPrompt {
  std::vector<std::string> sections;  // static texts first, then dynamic ones
  std::string stable_cache_key;       // SHA-256 over the static ids joined with "|"
  std::string stable_prefix_hash;     // SHA-256 over the static texts joined with "\n\n"
  std::size_t boundary = 0;           // how many leading sections are static
};

// The static section texts by id, kept for the life of the process so the leading part of the
// prompt stays byte-for-byte the same from turn to turn. The caller owns one per application.
class SectionStore {
 public:
  // The stored text for id, or text stored under id when it is new.
  std::string text_for(const std::string& id, std::string text);
  std::size_t size();

 private:
  std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> texts_;
};

std::string render_section(std::string_view heading, const std::vector<std::string>& lines);
std::string render_bullet_section(std::string_view heading, const std::vector<std::string>& lines);
// The trimmed text of the first key whose value is a non-blank string; none otherwise.
std::optional<std::string> first_text_setting(const json::Json& config,
                                              std::initializer_list<std::string_view> keys);

SystemPrompt build_system_prompt(SectionStore& store, const AgentProfile& profile,
                                 const std::vector<std::string>& tool_names,
                                 const PromptContext& context);

}  // namespace halcyra::orchestration
