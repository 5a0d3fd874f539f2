#include "features/orchestration/turn/compaction.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "features/orchestration/turn/prompt_text.hpp"
#include "features/orchestration/turn/titles.hpp"
#include "features/orchestration/turn/turn.hpp"
#include "util/error.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"

namespace halcyra::orchestration {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > kMax / a) return kMax;
  return a * b;
}

bool opens_turn(const json::Json& message) {
  if (!message.is_object()) return false;
  const json::Json* role = json::find_member(message, "role");
  if (role == nullptr || !role->is_string()) return false;
  if (util::trim_unicode(role->get_ref<const std::string&>()) != "user") return false;
  return json::find_member(message, "tool_call_id") == nullptr;
}

// [begin, end) index ranges of the turns.
std::vector<std::pair<std::size_t, std::size_t>> turn_ranges(
    const std::vector<json::Json>& messages) {
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  std::size_t begin = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i > begin && opens_turn(messages[i])) {
      ranges.emplace_back(begin, i);
      begin = i;
    }
  }
  if (begin < messages.size()) ranges.emplace_back(begin, messages.size());
  return ranges;
}

// A list that keeps its first distinct entries up to a cap.
void add_capped(std::vector<std::string>& list, std::string entry, std::size_t cap) {
  if (list.size() >= cap) return;
  if (std::find(list.begin(), list.end(), entry) != list.end()) return;
  list.push_back(std::move(entry));
}

json::Json string_array(const std::vector<std::string>& list) {
  json::Json array = json::Json::array();
  for (const std::string& item : list) array.push_back(item);
  return array;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> keywords) {
  for (std::string_view keyword : keywords)
    if (text.find(keyword) != std::string_view::npos) return true;
  return false;
}

const util::Regex& path_pattern() {
  static const util::Regex pattern(
      R"re((?i)([A-Za-z]:\\[^\s"']+|(?:/|\.?/)[^\s"']+\.[A-Za-z0-9]{1,8}))re");
  return pattern;
}

// Every non-overlapping path match of the text, left to right, into a capped distinct list.
void add_paths(const std::string& text, std::vector<std::string>& list, std::size_t cap) {
  std::size_t from = 0;
  while (from <= text.size() && list.size() < cap) {
    auto match = path_pattern().find(text, from);
    if (!match) break;
    add_capped(list, text.substr(match->first, match->second - match->first), cap);
    from = match->second > match->first ? match->second : match->second + 1;
  }
}

// The first string elements of a list member, at most limit, joined.
std::string joined_strings(const json::Json& summary, std::string_view key, std::size_t limit,
                           std::string_view separator) {
  std::string out;
  const json::Json* list = summary.is_object() ? json::find_member(summary, key) : nullptr;
  if (list == nullptr || !list->is_array()) return out;
  std::size_t taken = 0;
  for (const json::Json& item : *list) {
    if (taken >= limit) break;
    if (!item.is_string()) continue;
    if (taken++ > 0) out += separator;
    out += item.get_ref<const std::string&>();
  }
  return out;
}

constexpr std::string_view kClearedToolResult =
    "[已清理：旧工具结果已被自动压缩，节省上下文。如需重新查看请重新调用相应工具。]";

// Compact JSON bytes / 2, at least 1; a value that cannot be written counts 1.
std::uint64_t single_message_tokens(const json::Json& message) {
  try {
    return std::max<std::uint64_t>(1, json::dump(message).size() / 2);
  } catch (const std::exception&) {
    return 1;
  }
}

// An English error keyword in the lower-cased text, or a Chinese one in the text. The English
// test is a caseless search of the text itself; only a capital dotted I (a letter outside ASCII
// that lower-cases into one of the keywords' letters, which caseless matching leaves alone)
// needs the full mapping.
bool mentions_error(std::string_view text) {
  static const util::Regex english("(?i)error|failed|exception");
  if (contains_any(text, {"失败", "报错"})) return true;
  if (english.find(text)) return true;
  if (!contains_any(text, {"\xC4\xB0"})) return false;
  return contains_any(util::unicode_lower(text), {"error", "failed", "exception"});
}

// The structured summary of the messages fed so far, oldest first. Feeding a longer run of
// messages extends the lists of a shorter one, so the candidates of a projection share one walk;
// a message's text is not even collected once every list it could feed is full.
class SummaryBuilder {
 public:
  void add(const json::Json& message) {
    const json::Json* calls =
        message.is_object() ? json::find_member(message, "tool_calls") : nullptr;
    if (calls && calls->is_array() && tools_.size() < kTools) {
      for (const json::Json& call : *calls) {
        const json::Json* function =
            call.is_object() ? json::find_member(call, "function") : nullptr;
        const json::Json* name =
            function && function->is_object() ? json::find_member(*function, "name") : nullptr;
        if (name == nullptr || !name->is_string()) continue;
        std::string_view trimmed = util::trim_unicode(name->get_ref<const std::string&>());
        if (!trimmed.empty()) add_capped(tools_, std::string(trimmed), kTools);
      }
    }
    if (files_.size() >= kFiles && errors_.size() >= kNotes && decisions_.size() >= kNotes &&
        open_threads_.size() >= kNotes && handoff_.size() >= kHandoff)
      return;
    std::string text = json_value_text(message);
    if (text.empty()) return;
    if (files_.size() < kFiles) add_paths(text, files_, kFiles);
    std::string snippet = first_characters(text, 180);
    if (errors_.size() < kNotes && mentions_error(text)) add_capped(errors_, snippet, kNotes);
    if (decisions_.size() < kNotes && contains_any(text, {"改成", "决定", "采用", "改为"}))
      add_capped(decisions_, snippet, kNotes);
    if (open_threads_.size() < kNotes && contains_any(text, {"TODO", "待", "后续", "下一步"}))
      add_capped(open_threads_, snippet, kNotes);
    add_capped(handoff_, std::move(snippet), kHandoff);
  }

  json::Json result(std::string_view user_message) const {
    json::Json summary = json::Json::object();
    summary["currentObjective"] = first_characters(util::trim_unicode(user_message), 200);
    summary["decisionsAccepted"] = string_array(decisions_);
    summary["filesTouched"] = string_array(files_);
    summary["toolsUsed"] = string_array(tools_);
    summary["errorsAndFixes"] = string_array(errors_);
    summary["openThreads"] = string_array(open_threads_);
    summary["userPreferences"] = json::Json::array();
    summary["handoffState"] = string_array(handoff_);
    return summary;
  }

 private:
  static constexpr std::size_t kTools = 8, kFiles = 8, kNotes = 6, kHandoff = 8;
  std::vector<std::string> tools_, files_, errors_, decisions_, open_threads_, handoff_;
};

json::Json compaction_summary_message(const std::string& summary_text) {
  std::string body(util::trim_unicode(summary_text));
  if (body.empty()) body = "(no summary content)";
  return chat_message(
      "user",
      "This session is continued from a previous conversation that was summarized. Below is a "
      "summary of the prior conversation. Continue from where it left off, without restating "
      "it.\n\n<previous_conversation_summary>\n" +
          body + "\n</previous_conversation_summary>");
}

}  // namespace

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > kMax - b ? kMax : a + b;
}

std::uint64_t estimate_message_tokens(const std::vector<json::Json>& messages) {
  std::uint64_t total = 0;
  for (const json::Json& message : messages)
    total = saturating_add(total, single_message_tokens(message));
  return total;
}

std::uint64_t estimate_user_message_tokens(std::string_view user_message) {
  return std::max<std::uint64_t>(1, user_message.size() / 4);
}

ContextBudget compute_context_budget(std::string_view model_type, std::string_view model_version,
                                     std::optional<std::uint32_t> context_window,
                                     const std::vector<json::Json>& messages,
                                     std::uint64_t user_message_tokens,
                                     std::uint64_t overhead_tokens) {
  return compute_context_budget_from_estimate(model_type, model_version, context_window,
                                              estimate_message_tokens(messages),
                                              user_message_tokens, overhead_tokens);
}

ContextBudget compute_context_budget_from_estimate(std::string_view model_type,
                                                   std::string_view model_version,
                                                   std::optional<std::uint32_t> context_window,
                                                   std::uint64_t message_tokens,
                                                   std::uint64_t user_message_tokens,
                                                   std::uint64_t overhead_tokens) {
  std::string model =
      util::unicode_lower(std::string(model_type) + " " + std::string(model_version));
  bool deepseek = model.find("deepseek") != std::string::npos;
  bool gpt = !deepseek && model.find("gpt") != std::string::npos;
  ContextBudget budget;
  if (context_window && *context_window > 0)
    budget.window = deepseek ? std::min<std::uint64_t>(*context_window, 200000) : *context_window;
  else
    budget.window = gpt ? 1000000 : 200000;
  budget.estimated_tokens =
      saturating_add(saturating_add(message_tokens, user_message_tokens), overhead_tokens);
  budget.effective_window = saturating_sub(budget.window, 20000);
  budget.soft_limit = std::min(saturating_mul(budget.effective_window, 4) / 5,
                               saturating_sub(budget.window, 33000));
  budget.blocking_limit = saturating_sub(budget.window, 23000);
  budget.should_compact = budget.estimated_tokens >= budget.soft_limit;
  return budget;
}

std::vector<std::vector<json::Json>> group_messages_into_turns(
    const std::vector<json::Json>& messages) {
  std::vector<std::vector<json::Json>> turns;
  for (auto [begin, end] : turn_ranges(messages))
    turns.emplace_back(messages.begin() + static_cast<long>(begin),
                       messages.begin() + static_cast<long>(end));
  return turns;
}

void collect_json_texts(const json::Json& value, std::vector<std::string>& out) {
  if (value.is_null()) return;
  if (value.is_boolean() || value.is_number()) {
    out.push_back(json::dump(value));
  } else if (value.is_string()) {
    std::string_view text = util::trim_unicode(value.get_ref<const std::string&>());
    if (!text.empty()) out.emplace_back(text);
  } else if (value.is_array()) {
    for (const json::Json& element : value) collect_json_texts(element, out);
  } else if (value.is_object()) {
    for (std::string_view key :
         {"content", "message", "data", "name", "pattern", "path", "glob", "output_mode",
          "file_path", "arguments", "result", "error", "tool_calls"}) {
      const json::Json* member = json::find_member(value, key);
      if (member == nullptr) continue;
      if (key == "name") {
        if (member->is_string()) {
          std::string_view text = util::trim_unicode(member->get_ref<const std::string&>());
          if (!text.empty()) out.emplace_back(text);
        }
        continue;
      }
      collect_json_texts(*member, out);
    }
  }
}

json::Json build_structured_compaction_summary(const std::vector<std::vector<json::Json>>& turns,
                                               std::string_view user_message) {
  SummaryBuilder builder;
  for (const auto& turn : turns)
    for (const json::Json& message : turn) builder.add(message);
  return builder.result(user_message);
}

std::string render_compaction_summary_text(const json::Json& summary) {
  std::vector<std::string> lines;
  const json::Json* objective =
      summary.is_object() ? json::find_member(summary, "currentObjective") : nullptr;
  if (objective && objective->is_string()) {
    std::string_view text = util::trim_unicode(objective->get_ref<const std::string&>());
    if (!text.empty()) lines.push_back("Current objective: " + std::string(text));
  }
  if (auto text = joined_strings(summary, "decisionsAccepted", 3, " | "); !text.empty())
    lines.push_back("Key decisions: " + text);
  if (auto text = joined_strings(summary, "filesTouched", 4, ", "); !text.empty())
    lines.push_back("Files touched: " + text);
  if (auto text = joined_strings(summary, "toolsUsed", 4, ", "); !text.empty())
    lines.push_back("Tools used: " + text);
  return join_texts(lines, "\n");
}

std::string json_value_text(const json::Json& value) {
  std::vector<std::string> fragments;
  collect_json_texts(value, fragments);
  return join_texts(fragments, "\n");
}

json::Json build_tool_batch_summary_request(const std::vector<std::string>& tool_names,
                                            const std::vector<json::Json>& tool_inputs,
                                            const std::vector<json::Json>& tool_outputs,
                                            const std::optional<std::string>& assistant_text) {
  std::vector<std::string> files;
  for (const auto* values : {&tool_inputs, &tool_outputs})
    for (const json::Json& value : *values) add_paths(json_value_text(value), files, 4);
  std::vector<std::string> distinct;
  for (const std::string& name : tool_names)
    if (!name.empty()) add_capped(distinct, name, 4);
  std::string tools_section;
  for (std::size_t i = 0; i < tool_names.size(); ++i) {
    if (i > 0) tools_section += "\n\n";
    std::string input =
        i < tool_inputs.size() ? first_characters(json_value_text(tool_inputs[i]), 800) : "";
    std::string output =
        i < tool_outputs.size() ? first_characters(json_value_text(tool_outputs[i]), 1200) : "";
    tools_section += "Tool: " + tool_names[i] + "\nInput: " + input + "\nOutput: " + output;
  }
  std::optional<std::string> intent;
  if (assistant_text) {
    std::string_view trimmed = util::trim_unicode(*assistant_text);
    if (!trimmed.empty()) intent = std::string(trimmed);
  }
  std::string label;
  if (!files.empty())
    label = "Processed " + std::to_string(tool_names.empty() ? 1 : tool_names.size()) +
            " tools touching " + join_texts(files, ", ");
  else if (tool_names.empty())
    label = "Completed tool batch";
  else
    label = "Completed " + tool_names.front() + " batch";
  std::string text = intent ? *intent + "; tools: " + join_texts(distinct, ", ")
                            : "Completed tools: " + join_texts(distinct, ", ");
  std::string user_prompt;
  if (intent)
    user_prompt =
        "User's intent (from assistant's last message): " + first_characters(*intent, 200) + "\n\n";
  user_prompt += "Tools completed:\n\n" + tools_section + "\n\nLabel:";

  json::Json request = json::Json::object();
  request["system_prompt"] =
      "Write a short summary label describing what these tool calls accomplished. It appears as a "
      "single-line row in a mobile app and truncates around 30 characters, so think "
      "git-commit-subject, not sentence.\n\nKeep the verb in past tense and the most distinctive "
      "noun. Drop articles, connectors, and long location context first.\n\nExamples:\n- Searched "
      "in auth/\n- Fixed NPE in UserService\n- Created signup endpoint\n- Read config.json\n- Ran "
      "failing tests";
  request["user_prompt"] = std::move(user_prompt);
  request["response_kind"] = "tool_batch_label";
  json::Json proposal = json::Json::object();
  proposal["summary_label"] = std::move(label);
  proposal["summary_text"] = std::move(text);
  proposal["tool_names"] = string_array(tool_names);
  proposal["files_touched"] = string_array(files);
  proposal["summary_request"] = std::move(request);
  return proposal;
}

TurnProjection project_compaction_state(const ProjectionInput& input) {
  const std::vector<json::Json>& base = input.base_messages;
  const std::uint64_t user_tokens = estimate_user_message_tokens(input.user_message);
  auto with_user_and_overhead = [&](std::uint64_t message_tokens) {
    return saturating_add(saturating_add(message_tokens, user_tokens), input.overhead_tokens);
  };
  // Every base message is written once for its estimate; the sums from each position to the
  // end give the estimate of any kept tail.
  std::vector<std::uint64_t> estimates(base.size());
  std::vector<std::uint64_t> tail_sums(base.size() + 1, 0);
  for (std::size_t i = base.size(); i-- > 0;) {
    estimates[i] = single_message_tokens(base[i]);
    tail_sums[i] = saturating_add(tail_sums[i + 1], estimates[i]);
  }
  ContextBudget budget = compute_context_budget_from_estimate(
      input.model_type, input.model_version, input.context_window, tail_sums[0], user_tokens,
      input.overhead_tokens);
  const std::uint64_t gap = input.reactive_gap.value_or(0);
  const std::uint64_t target =
      gap > 0 ? saturating_sub(budget.soft_limit, saturating_add(gap, 8192)) : budget.soft_limit;
  const bool attempt = gap > 0 || budget.should_compact;

  const json::Json* pending = nullptr;
  if (input.compaction_state && input.compaction_state->is_object()) {
    pending = json::find_member(*input.compaction_state, "pendingToolBatchSummaries");
    if (pending && !pending->is_array()) pending = nullptr;
  }

  TurnProjection projection;
  // The estimate of each message of the final list, kept beside it.
  std::vector<std::uint64_t> final_estimates;
  std::vector<std::pair<std::size_t, std::size_t>> turns = turn_ranges(base);
  if (attempt && turns.size() >= 2) {
    // The candidate cuts are measured by what they keep; the summary that stands for the
    // compacted turns is not counted, so it is built only for the cut taken.
    struct Candidate {
      std::size_t split = 0;
      std::uint64_t estimate_after = 0;
    };
    std::optional<Candidate> best;
    std::optional<Candidate> chosen;
    for (std::size_t k = std::min<std::size_t>(turns.size() - 1, budget.max_kept_turns); k >= 1;
         --k) {
      Candidate candidate;
      candidate.split = turns.size() - k;
      candidate.estimate_after = with_user_and_overhead(tail_sums[turns[candidate.split].first]);
      if (!best || candidate.estimate_after < best->estimate_after) best = candidate;
      if (candidate.estimate_after <= target) {
        chosen = candidate;
        break;
      }
    }
    if (!chosen) chosen = best;

    const std::size_t kept_from = turns[chosen->split].first;
    SummaryBuilder builder;
    for (std::size_t i = 0; i < kept_from; ++i) builder.add(base[i]);
    json::Json summary = builder.result(input.user_message);
    std::string summary_text = render_compaction_summary_text(summary);
    json::Json summary_message = compaction_summary_message(summary_text);
    // The summary goes out with the kept turns: the turn's own estimate counts it.
    final_estimates.push_back(single_message_tokens(summary_message));
    projection.messages.reserve(1 + base.size() - kept_from);
    projection.messages.push_back(std::move(summary_message));
    projection.messages.insert(projection.messages.end(),
                               base.begin() + static_cast<long>(kept_from), base.end());
    final_estimates.insert(final_estimates.end(), estimates.begin() + static_cast<long>(kept_from),
                           estimates.end());

    json::Json ids = json::Json::array();
    for (std::size_t i = 0; i < chosen->split && i < input.base_message_ids.size(); ++i)
      ids.push_back(input.base_message_ids[i]);
    std::string boundary = ids.empty() ? std::string() : ids.back().get<std::string>();
    json::Json summary_ids = json::Json::array();
    if (pending) {
      for (const json::Json& entry : *pending) {
        const json::Json* id = entry.is_object() ? json::find_member(entry, "id") : nullptr;
        if (id == nullptr || !id->is_number_integer()) continue;
        if (id->is_number_unsigned()) {
          auto value = id->get<std::uint64_t>();
          if (value > 0 &&
              value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            summary_ids.push_back(static_cast<std::int64_t>(value));
        } else if (id->get<std::int64_t>() > 0) {
          summary_ids.push_back(id->get<std::int64_t>());
        }
      }
    }
    json::Json payload = json::Json::object();
    payload["summary_text"] = std::move(summary_text);
    payload["summary_json"] = std::move(summary);
    payload["compacted_message_ids"] = std::move(ids);
    payload["boundary_message_id"] = boundary;
    payload["last_compacted_message_id"] = boundary;
    payload["source_message_count"] = kept_from;
    payload["summarized_turn_count"] = chosen->split;
    payload["tool_batch_summary_ids"] = std::move(summary_ids);
    payload["token_estimate_before"] = budget.estimated_tokens;
    payload["token_estimate_after"] = chosen->estimate_after;
    payload["reactive_compact_used"] = gap > 0;
    payload["model_type"] = std::string(input.model_type);
    payload["model_version"] = std::string(input.model_version);
    projection.compaction_payload = std::move(payload);
  } else {
    projection.messages = base;
    final_estimates = std::move(estimates);
  }

  std::vector<std::pair<std::size_t, std::size_t>> final_turns = turn_ranges(projection.messages);
  if (final_turns.size() >= 3) {
    for (std::size_t i = 0; i < final_turns[final_turns.size() - 3].second; ++i) {
      json::Json& message = projection.messages[i];
      if (!message.is_object()) continue;
      const json::Json* role = json::find_member(message, "role");
      if (role && role->is_string() && *role == "tool") {
        message["content"] = std::string(kClearedToolResult);
        final_estimates[i] = single_message_tokens(message);
      }
    }
  }
  std::uint64_t final_tokens = 0;
  for (std::uint64_t tokens : final_estimates) final_tokens = saturating_add(final_tokens, tokens);

  bool applied = projection.compaction_payload.has_value();
  json::Json& state = projection.query_engine_state = json::Json::object();
  state["phase"] = applied ? "compacting" : "ready";
  state["estimatedTokens"] = with_user_and_overhead(final_tokens);
  state["effectiveWindow"] = budget.effective_window;
  state["softLimit"] = budget.soft_limit;
  state["blockingLimit"] = budget.blocking_limit;
  state["compactionApplied"] = applied;
  state["pendingToolSummaryCount"] = pending ? pending->size() : 0;
  return projection;
}

namespace {

const util::Regex& analysis_block() {
  static const util::Regex pattern(R"re((?s)<analysis>[\s\S]*?</analysis>)re");
  return pattern;
}

const util::Regex& summary_block() {
  static const util::Regex pattern(R"re((?s)<summary>([\s\S]*?)</summary>)re");
  return pattern;
}

const util::Regex& blank_run() {
  static const util::Regex pattern(R"re(\n\n+)re");
  return pattern;
}

void drop_request_keys(json::Json& object) {
  object.erase("summary_request");
  object.erase("summary_prompt_input");
}

}  // namespace

json::Json resolve_compaction_summary(const json::Json& compaction_payload,
                                      std::string_view raw_summary_text) {
  const std::string raw(util::trim_unicode(raw_summary_text));
  if (raw.empty()) throw util::Error("deepseek compact summary is empty");
  std::string text = raw;
  if (auto block = analysis_block().find(text))
    text.erase(block->first, block->second - block->first);
  if (auto block = summary_block().find(text)) {
    std::string content(util::trim_unicode(summary_block().find_group(text, 1).value_or("")));
    text.replace(block->first, block->second - block->first, "Summary:\n" + content);
  }
  std::string folded = blank_run().replace_all(util::trim_unicode(text), "\n\n", false);
  std::string cleaned(util::trim_unicode(folded));
  if (cleaned.empty()) throw util::Error("formatted compact summary is empty");
  if (!compaction_payload.is_object()) throw util::Error("compactionPayload must be an object");
  json::Json result = compaction_payload;
  result["summary_text"] = std::move(cleaned);
  result["summary_json"] = json::Json::object();
  result["summary_json"]["raw_compact_summary"] = raw;
  drop_request_keys(result);
  return result;
}

json::Json resolve_tool_batch_summary(const json::Json& tool_batch_summary,
                                      std::string_view raw_summary_text) {
  const std::string label(util::trim_unicode(raw_summary_text));
  if (label.empty()) throw util::Error("deepseek tool summary is empty");
  if (!tool_batch_summary.is_object()) throw util::Error("toolBatchSummary must be an object");
  json::Json result = tool_batch_summary;
  std::string own_text;
  if (const json::Json* text = json::find_member(result, "summary_text"); text && text->is_string())
    own_text = util::trim_unicode(text->get_ref<const std::string&>());
  result["summary_label"] = label;
  result["summary_text"] = own_text.empty() ? label : own_text;
  drop_request_keys(result);
  return result;
}

}  // namespace halcyra::orchestration
