#include "features/agent_tools/task_records.hpp"

#include <utility>

#include "json/last_value_wins.hpp"
#include "util/text.hpp"

namespace halcyra::agent_tools {

using json::Json;

TaskToolResult task_result_ok(const Json& data, const Json& ui_tasks) {
  return TaskToolResult{true, "ok", json::dump(data), json::dump(ui_tasks)};
}

TaskToolResult task_result_error(std::string text) {
  return TaskToolResult{false, std::move(text), "null", "null"};
}

Json task_json(const AgentTask& task) {
  return json::encode(task);
}

Json tasks_to_json(const std::vector<AgentTask>& tasks) {
  return json::encode(tasks);
}

namespace {

bool hidden_from_summaries(const std::optional<Json>& metadata) {
  if (!metadata || !metadata->is_object()) return false;
  const Json* internal = json::find_member(*metadata, "_internal");
  return internal && internal->is_boolean() && internal->get<bool>();
}

}  // namespace

Json task_list_summaries(const std::vector<AgentTask>& tasks,
                         const std::set<std::string>& completed_ids) {
  Json out = Json::array();
  for (const auto& task : tasks) {
    if (hidden_from_summaries(task.metadata)) continue;
    TaskSummary summary;
    summary.id = task.task_id;
    summary.subject = task.subject;
    summary.description_preview = description_preview(task.description);
    summary.status = task.status;
    summary.owner = task.owner;
    for (const auto& id : task.blocked_by)
      if (!completed_ids.count(id)) summary.blocked_by.push_back(id);
    summary.planner_requirement_id = planner_requirement_id_of(task.metadata).value_or(nullptr);
    summary.updated_at = task.updated_at;
    out.push_back(json::encode(summary));
  }
  return out;
}

std::string trim_text(std::string_view text) {
  return std::string(util::trim_unicode(text));
}

std::string description_preview(std::string_view description) {
  std::string_view trimmed = util::trim_unicode(description);
  constexpr std::size_t kLimit = 160;
  std::size_t pos = 0;
  std::size_t count = 0;
  while (pos < trimmed.size() && count < kLimit) {
    util::decode_utf8(trimmed, pos);
    ++count;
  }
  if (pos >= trimmed.size()) return std::string(trimmed);
  return std::string(trimmed.substr(0, pos)) + "…";
}

std::optional<Json> planner_requirement_id_of(const std::optional<Json>& metadata) {
  if (!metadata || !metadata->is_object()) return std::nullopt;
  const Json* value = json::find_member(*metadata, "plannerRequirementId");
  if (!value) return std::nullopt;
  return *value;
}

Json parse_json_value(std::string_view text) { return json::parse_last_value_wins(text); }

std::optional<Json> parse_metadata(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view trimmed = util::trim_unicode(*text);
  if (trimmed.empty()) return std::nullopt;
  try {
    return parse_json_value(trimmed);
  } catch (const json::ParseError&) {
    return std::nullopt;
  }
}

std::optional<Json> merge_metadata(std::optional<Json> current, Json patch) {
  if (!patch.is_object()) return current;
  std::vector<std::pair<std::string, Json>> members;
  if (current && current->is_object())
    for (auto& [key, value] : current->get_ref<Json::object_t&>())
      members.emplace_back(key, std::move(value));
  for (auto& [key, value] : patch.get_ref<Json::object_t&>()) {
    auto found = members.begin();
    while (found != members.end() && found->first != key) ++found;
    if (value.is_null()) {
      if (found == members.end()) continue;
      // The last member takes the removed one's place.
      if (found != members.end() - 1) *found = std::move(members.back());
      members.pop_back();
    } else if (found != members.end()) {
      found->second = std::move(value);
    } else {
      members.emplace_back(key, std::move(value));
    }
  }
  Json merged = Json::object();
  auto& out = merged.get_ref<Json::object_t&>();
  out.reserve(members.size());
  for (auto& [key, value] : members) out.emplace_back(key, std::move(value));
  return merged;
}

std::optional<std::string> trim_optional_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return trim_text(*text);
}

}  // namespace halcyra::agent_tools
