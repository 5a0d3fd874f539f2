#include "features/orchestration/turn/compaction.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "features/orchestration/turn/turn.hpp"
#include "util/error.hpp"

namespace halcyra::orchestration {
namespace {

using json::Json;

Json user(const std::string& text) { return {{"role", "user"}, {"content", text}}; }
Json assistant(const std::string& text) { return {{"role", "assistant"}, {"content", text}}; }
Json tool(const std::string& id, const std::string& text) {
  return {{"role", "tool"}, {"tool_call_id", id}, {"content", text}};
}

TEST(ContextBudget, WindowsByModelFamily) {
  struct Case {
    const char* type;
    const char* version;
    std::optional<std::uint32_t> window;
    std::uint64_t effective, soft, blocking;
  };
  const std::vector<Case> cases = {
      {"openai", "o1", 128000, 108000, 86400, 105000},
      {"openai", "GPT-4o", std::nullopt, 980000, 784000, 977000},
      {"openai", "gpt-4o", 0, 980000, 784000, 977000},
      {"anthropic", "claude", std::nullopt, 180000, 144000, 177000},
      {"DeepSeek", "chat", 500000, 180000, 144000, 177000},
      {"deepseek", "gpt-like", std::nullopt, 180000, 144000, 177000},
      {"x", "y", 30000, 10000, 0, 7000},
  };
  for (const Case& c : cases) {
    ContextBudget budget = compute_context_budget(c.type, c.version, c.window, {}, 1, 0);
    EXPECT_EQ(budget.effective_window, c.effective) << c.type << " " << c.version;
    EXPECT_EQ(budget.soft_limit, c.soft) << c.type << " " << c.version;
    EXPECT_EQ(budget.blocking_limit, c.blocking) << c.type << " " << c.version;
  }
  ContextBudget saturated = compute_context_budget("x", "y", 1000, {user("hi")}, 1, UINT64_MAX);
  EXPECT_EQ(saturated.estimated_tokens, UINT64_MAX);
  EXPECT_TRUE(saturated.should_compact);
}

TEST(ContextBudget, EstimatesFromBytes) {
  Json message = user("abcdefgh");  // {"role":"user","content":"abcdefgh"} is 36 bytes
  EXPECT_EQ(estimate_message_tokens({message, Json(1)}), 18u + 1u);
  EXPECT_EQ(estimate_user_message_tokens(""), 1u);
  EXPECT_EQ(estimate_user_message_tokens("123456789"), 2u);
}

TEST(Turns, GroupedByOpeningUserMessages) {
  std::vector<Json> messages = {assistant("a"), user("u1"), tool("t", "x"),
                                {{"role", "user"}, {"tool_call_id", nullptr}, {"content", "not a turn"}},
                                {{"role", " user "}, {"content", "u2"}}, "bare"};
  auto turns = group_messages_into_turns(messages);
  ASSERT_EQ(turns.size(), 3u);
  EXPECT_EQ(turns[0].size(), 1u);
  EXPECT_EQ(turns[1].size(), 3u);
  EXPECT_EQ(turns[2].size(), 2u);
}

TEST(Summary, KeywordsPathsAndTools) {
  std::vector<std::vector<Json>> turns = {{
      user("Please fix C:\\src\\main.rs, then ./lib/util.rs:12 too"),
      {{"role", "assistant"}, {"content", ""},
       {"tool_calls", {{{"id", "1"}, {"function", {{"name", " Read "}, {"arguments", "{\"file_path\":\"/x/y.txt\"}"}}}}}}},
      tool("1", "ERROR: build failed"),
      assistant("我们决定采用方案二，TODO 之后再看"),
      assistant("todo lower case"),
      {{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", "parts add nothing"}}}}},
  }};
  Json summary = build_structured_compaction_summary(turns, std::string("  ") + std::string(250, 'o'));
  EXPECT_EQ(summary["currentObjective"], std::string(200, 'o'));
  EXPECT_EQ(summary["filesTouched"], Json({"C:\\src\\main.rs,", "./lib/util.rs"}));
  EXPECT_EQ(summary["toolsUsed"], Json({"Read"}));
  EXPECT_EQ(summary["errorsAndFixes"], Json({"ERROR: build failed"}));
  EXPECT_EQ(summary["decisionsAccepted"], Json({"我们决定采用方案二，TODO 之后再看"}));
  EXPECT_EQ(summary["openThreads"], Json({"我们决定采用方案二，TODO 之后再看"}));
  EXPECT_EQ(summary["userPreferences"], Json::array());
  EXPECT_EQ(summary["handoffState"].size(), 4u);
  EXPECT_EQ(render_compaction_summary_text(summary),
            "Current objective: " + std::string(200, 'o') +
                "\nKey decisions: 我们决定采用方案二，TODO 之后再看\nFiles touched: C:\\src\\main.rs,, "
                "./lib/util.rs\nTools used: Read");
  EXPECT_EQ(render_compaction_summary_text(build_structured_compaction_summary({{"bare"}}, " ")), "");
}

std::vector<Json> conversation(int turns, std::size_t tool_bytes) {
  std::vector<Json> messages;
  for (int i = 0; i < turns; ++i) {
    messages.push_back(user("question " + std::to_string(i)));
    messages.push_back({{"role", "assistant"}, {"content", ""},
                        {"tool_calls", {{{"id", "c" + std::to_string(i)}, {"function", {{"name", "Read"}}}}}}});
    messages.push_back(tool("c" + std::to_string(i), std::string(tool_bytes, 'x')));
  }
  return messages;
}

TEST(Projection, ShortConversationIsReadyAndClearsOldToolResults) {
  std::vector<Json> base = conversation(3, 10);
  std::vector<std::string> ids;
  std::optional<Json> state = json::parse(R"({"pendingToolBatchSummaries":[{"id":7},{"id":"8"},{"id":0},{"id":-3},{"id":2.5}]})");
  TurnProjection projection = project_compaction_state({base, ids, "go", state, "openai", "gpt-4o", 128000, 16000, std::nullopt});
  EXPECT_FALSE(projection.compaction_payload);
  ASSERT_EQ(projection.messages.size(), 9u);
  EXPECT_EQ(projection.messages[2]["content"],
            "[已清理：旧工具结果已被自动压缩，节省上下文。如需重新查看请重新调用相应工具。]");
  EXPECT_EQ(projection.messages[5]["content"], std::string(10, 'x'));
  const Json& q = projection.query_engine_state;
  EXPECT_EQ(q.dump().substr(0, 37), R"({"phase":"ready","estimatedTokens":16)");
  EXPECT_EQ(q["effectiveWindow"], 108000);
  EXPECT_EQ(q["softLimit"], 86400);
  EXPECT_EQ(q["blockingLimit"], 105000);
  EXPECT_EQ(q["compactionApplied"], false);
  EXPECT_EQ(q["pendingToolSummaryCount"], 5);
}

TEST(Projection, CompactsLongConversationsAndDescribesIt) {
  std::vector<Json> base = conversation(6, 60000);  // ~30000 tokens per turn
  std::vector<std::string> ids = {"m1", "m2"};
  std::optional<Json> state = json::parse(R"({"pendingToolBatchSummaries":[{"id":7},{"id":0}]})");
  TurnProjection projection = project_compaction_state({base, ids, "go on", state, "openai", "o1", 128000, 16000, std::nullopt});
  ASSERT_TRUE(projection.compaction_payload);
  const Json& payload = *projection.compaction_payload;
  // Keeping two turns (about 60000 tokens plus the reserve) is the first cut under 86400.
  EXPECT_EQ(payload["summarized_turn_count"], 4);
  EXPECT_EQ(payload["source_message_count"], 12);
  EXPECT_EQ(payload["compacted_message_ids"], Json({"m1", "m2"}));
  EXPECT_EQ(payload["boundary_message_id"], "m2");
  EXPECT_EQ(payload["last_compacted_message_id"], "m2");
  EXPECT_EQ(payload["tool_batch_summary_ids"], Json({7}));
  EXPECT_EQ(payload["reactive_compact_used"], false);
  EXPECT_LT(payload["token_estimate_after"].get<std::uint64_t>(), 86400u);
  EXPECT_GT(payload["token_estimate_before"].get<std::uint64_t>(), 86400u);
  ASSERT_EQ(projection.messages.size(), 7u);
  std::string summary = projection.messages[0]["content"];
  EXPECT_NE(summary.find("<previous_conversation_summary>\nCurrent objective: go on\nTools used: Read\n</"), std::string::npos)
      << summary;
  EXPECT_EQ(projection.query_engine_state["phase"], "compacting");
  EXPECT_EQ(projection.query_engine_state["pendingToolSummaryCount"], 2);

  // A reactive gap forces a compaction of a short conversation; no ids give empty boundaries.
  std::vector<Json> small = conversation(2, 10);
  std::vector<std::string> none;
  TurnProjection reactive = project_compaction_state({small, none, "x", std::nullopt, "deepseek", "v3", std::nullopt, 100, 1u});
  ASSERT_TRUE(reactive.compaction_payload);
  EXPECT_EQ((*reactive.compaction_payload)["reactive_compact_used"], true);
  EXPECT_EQ((*reactive.compaction_payload)["boundary_message_id"], "");
  EXPECT_EQ(reactive.query_engine_state["softLimit"], 144000);
  EXPECT_EQ(reactive.messages.size(), 4u);
  TurnProjection single = project_compaction_state({conversation(1, 10), none, "x", std::nullopt, "a", "b", 1000, 0, 5u});
  EXPECT_FALSE(single.compaction_payload);
}


TEST(Projection, EstimateAfterLeavesTheSummaryOut) {
  // Three small turns forced by a reactive gap: the estimate after the compaction is the
  // reserve, the kept turns and the user message; the turn's own estimate adds the summary.
  std::vector<Json> base = conversation(3, 10);
  std::vector<std::string> ids = {"a", "b", "c"};
  TurnProjection projection = project_compaction_state({base, ids, "go", std::nullopt, "x", "y", std::nullopt, 7, 50u});
  ASSERT_TRUE(projection.compaction_payload);
  const Json& payload = *projection.compaction_payload;
  std::vector<Json> kept(projection.messages.begin() + 1, projection.messages.end());
  std::uint64_t after = estimate_message_tokens(kept) + estimate_user_message_tokens("go") + 7;
  EXPECT_EQ(payload["token_estimate_after"], after);
  EXPECT_EQ(projection.query_engine_state["estimatedTokens"],
            after + estimate_message_tokens(std::vector<Json>{projection.messages[0]}));
  EXPECT_EQ(payload["compacted_message_ids"], Json({"a"}));  // keeping two turns reaches the target
}

// Six messages (three turns) and a gap of 1 token, with a reserve that puts keeping two turns
// exactly on the target: that cut is taken, although with its summary message it would lie
// above the target.
TEST(Projection, TheCutSearchMeasuresTheKeptTurnsAlone) {
  std::vector<Json> base = {user("first question"), assistant("first answer"), user("second question"),
                            assistant("second answer"), user("third question"), assistant("third answer")};
  std::vector<std::string> ids = {"m1", "m2", "m3"};
  const std::string message = "and now";
  const std::uint64_t target = 86400 - (1 + 8192);  // soft limit of a 128000 window, less the gap
  const std::vector<Json> two_turns(base.begin() + 2, base.end());
  const std::uint64_t kept = estimate_message_tokens(two_turns) + estimate_user_message_tokens(message);
  for (std::uint64_t reserve : {target - kept, target - kept + 1}) {
    SCOPED_TRACE(reserve);
    TurnProjection projection =
        project_compaction_state({base, ids, message, std::nullopt, "openai", "o1", 128000, reserve, 1u});
    ASSERT_TRUE(projection.compaction_payload);
    const Json& payload = *projection.compaction_payload;
    EXPECT_EQ(payload["reactive_compact_used"], true);
    if (reserve == target - kept) {
      EXPECT_EQ(payload["summarized_turn_count"], 1);
      EXPECT_EQ(payload["source_message_count"], 2);
      EXPECT_EQ(payload["compacted_message_ids"], Json({"m1"}));
      EXPECT_EQ(payload["token_estimate_after"], target);
      ASSERT_EQ(projection.messages.size(), 5u);
    } else {
      // One token more and keeping two turns misses the target; keeping one reaches it.
      EXPECT_EQ(payload["summarized_turn_count"], 2);
      EXPECT_EQ(payload["compacted_message_ids"], Json({"m1", "m2"}));
      const std::vector<Json> one_turn(base.begin() + 4, base.end());
      EXPECT_EQ(payload["token_estimate_after"],
                reserve + estimate_message_tokens(one_turn) + estimate_user_message_tokens(message));
      ASSERT_EQ(projection.messages.size(), 3u);
    }
    EXPECT_EQ(projection.query_engine_state["estimatedTokens"],
              payload["token_estimate_after"].get<std::uint64_t>() +
                  estimate_message_tokens(std::vector<Json>{projection.messages[0]}));
  }
}

TEST(ResolveCompactionSummary, CleansTheAnswer) {
  struct Case {
    std::string raw;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"<analysis>think</analysis>\n\n\n<summary>  \nPlan\n</summary>", "Summary:\nPlan"},
      {"a\n\n\n\nb\r\n\r\n\r\nc", "a\n\nb\r\n\r\n\r\nc"},
      {"Intro\n\n<summary>Done</summary>", "Intro\n\nSummary:\nDone"},
      {"<summary></summary>", "Summary:"},
      {"<summary>open", "<summary>open"},
      {"<analysis>1</analysis>x<analysis>2</analysis>", "x<analysis>2</analysis>"},
      {"<summary>cost $1 and $2</summary>", "Summary:\ncost $1 and $2"},
  };
  for (const Case& c : cases) {
    Json result = resolve_compaction_summary(Json::object(), c.raw);
    EXPECT_EQ(result["summary_text"], c.text) << c.raw;
  }
  Json payload = {{"summary_text", "local"}, {"summary_request", {}}, {"summary_prompt_input", "p"}, {"kept", 1}};
  Json merged = resolve_compaction_summary(payload, "  <analysis>a</analysis>B \n");
  EXPECT_EQ(json::dump(merged), R"({"summary_text":"B","kept":1,"summary_json":{"raw_compact_summary":"<analysis>a</analysis>B"}})");

  auto failure = [](const Json& payload, std::string_view raw) {
    try {
      resolve_compaction_summary(payload, raw);
    } catch (const util::Error& e) {
      return std::string(e.what());
    }
    return std::string("resolved");
  };
  EXPECT_EQ(failure(nullptr, " \u3000\n"), "deepseek compact summary is empty");
  EXPECT_EQ(failure(nullptr, "<analysis>only</analysis>"), "formatted compact summary is empty");
  EXPECT_EQ(failure(nullptr, "x"), "compactionPayload must be an object");
}

TEST(ResolveToolBatchSummary, LabelAndText) {
  Json proposal = build_tool_batch_summary_request({"Read"}, {"a"}, {"b"}, std::nullopt);
  Json resolved = resolve_tool_batch_summary(proposal, "\n Read a \n");
  EXPECT_EQ(json::dump(resolved), R"({"summary_label":"Read a","summary_text":"Completed tools: Read","tool_names":["Read"],"files_touched":[]})");
  for (const Json& text : {Json(nullptr), Json(5), Json("  ")})
    EXPECT_EQ(resolve_tool_batch_summary({{"summary_text", text}}, "L")["summary_text"], "L") << text;
  try {
    resolve_tool_batch_summary(Json::array(), "x");
    ADD_FAILURE();
  } catch (const util::Error& e) {
    EXPECT_STREQ(e.what(), "toolBatchSummary must be an object");
  }
}

TEST(ToolBatchSummary, EmptyBatch) {
  Json proposal = build_tool_batch_summary_request({}, {}, {}, std::nullopt);
  EXPECT_EQ(proposal.dump().substr(0, 97),
            R"({"summary_label":"Completed tool batch","summary_text":"Completed tools: ","tool_names":[],"files)");
  EXPECT_EQ(proposal["summary_request"]["user_prompt"], "Tools completed:\n\n\n\nLabel:");
  EXPECT_EQ(proposal["summary_request"]["response_kind"], "tool_batch_label");
  EXPECT_EQ(proposal["summary_request"]["system_prompt"].get<std::string>().size(), 444u);
}

TEST(ToolBatchSummary, PathsNamesBlocksAndIntent) {
  std::vector<std::string> names = {"Read", "Read", "Grep", "Bash", "Edit", "Glob"};
  std::vector<Json> inputs = {{{"file_path", "docs/guide.md"}}, {{"path", "./a/b.txt"}}, {{"pattern", "/tmp/dir"}},
                              "C:\\work\\notes", std::string(1000, 'i'), nullptr};
  std::vector<Json> outputs = {"see /notes/plan.txt:42", "/a.verylongext", "x", std::string(1500, 'o'), "ok", "done"};
  std::string intent = "  " + std::string(300, 'w') + " ";
  Json proposal = build_tool_batch_summary_request(names, inputs, outputs, intent);
  EXPECT_EQ(proposal["files_touched"], Json({"/guide.md", "./a/b.txt", "C:\\work\\notes", "/notes/plan.txt"}));
  EXPECT_EQ(proposal["summary_label"],
            "Processed 6 tools touching /guide.md, ./a/b.txt, C:\\work\\notes, /notes/plan.txt");
  EXPECT_EQ(proposal["summary_text"], std::string(300, 'w') + "; tools: Read, Grep, Bash, Edit");
  EXPECT_EQ(proposal["tool_names"].size(), 6u);
  std::string prompt = proposal["summary_request"]["user_prompt"];
  EXPECT_EQ(prompt.rfind("User's intent (from assistant's last message): " + std::string(200, 'w') +
                             "\n\nTools completed:\n\nTool: Read\nInput: docs/guide.md\nOutput: see /notes/plan.txt:42\n\n",
                         0),
            0u);
  EXPECT_NE(prompt.find("Input: " + std::string(800, 'i') + "\nOutput: ok"), std::string::npos);
  EXPECT_NE(prompt.find("Output: " + std::string(1200, 'o') + "\n\n"), std::string::npos);
  EXPECT_NE(prompt.find("Tool: Glob\nInput: \nOutput: done\n\nLabel:"), std::string::npos);

  Json reads = build_tool_batch_summary_request({"Read", "Read", "Read"}, {"a", "b", "c"}, {"x", "y", "z"}, "  ");
  EXPECT_EQ(reads["summary_label"], "Completed Read batch");
  EXPECT_EQ(reads["summary_text"], "Completed tools: Read");
}


TEST(TurnReserve, CustomPromptAddsItsBytesOverThree) {
  SectionStore store;
  OrchestrationPrepareTurnParams params;
  params.session_key = "s";
  params.content_type = 4;
  AgentProfile profile = resolve_agent_profile(std::nullopt, 4);
  std::uint64_t plain = estimate_turn_reserve(store, params, profile);
  EXPECT_GT(plain, 16000u);
  params.custom_system_prompt = "  \n ";
  EXPECT_EQ(estimate_turn_reserve(store, params, profile), plain);
  params.custom_system_prompt = " " + std::string(30, 'c') + " ";
  EXPECT_EQ(estimate_turn_reserve(store, params, profile), plain + 10);
  // general_chat offers no tools: an empty list still counts 1 token
  std::uint64_t sections = 0;
  PromptContext context{"s", std::nullopt, std::nullopt, std::nullopt,
                        effective_runtime_config(std::nullopt, std::nullopt, profile)};
  for (const std::string& section : build_system_prompt(store, profile, {}, context).sections)
    sections += std::max<std::size_t>(1, section.size() / 3);
  EXPECT_EQ(plain, 16000u + 1u + sections);
}

}  // namespace
}  // namespace halcyra::orchestration
