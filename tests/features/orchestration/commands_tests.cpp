#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "features/agent_tools/read_state.hpp"
#include "features/orchestration/session_registry.hpp"
#include "features/orchestration/turn/compaction.hpp"
#include "platform/system/digest.hpp"
#include "features/orchestration/commands.hpp"
#include "tests/support/allocation_sweep.hpp"
#include "tests/support/file_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::orchestration {
namespace {

namespace fs = std::filesystem;
using json::Json;
using namespace halcyra::testing;

Json turn_params(Json extra = Json::object()) {
  Json params = {{"sessionKey", "s1"},       {"baseMessages", Json::array()},
                 {"userMessage", "hello"},   {"modelType", "openai"},
                 {"modelVersion", "gpt-4o"}, {"contentType", 4},
                 {"useToolCalls", true}};
  for (auto it = extra.begin(); it != extra.end(); ++it) params[it.key()] = it.value();
  return params;
}

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(PrepareTurn, GeneralChatTurnShapeAndRecordedSession) {
  TestApp app(false);
  Json base = Json::array({{{"role", "assistant"}, {"content", "earlier"}}, "bare"});
  auto turn = app.invoke("orchestration_prepare_turn",
                         {{"params", turn_params({{"baseMessages", base}, {"skills", nullptr},
                                                  {"unknownKey", 1}})}});
  ASSERT_TRUE(turn.ok) << turn.error;
  const Json& value = turn.value;
  EXPECT_EQ(keys_of(value), (std::vector<std::string>{"messages", "sessionConfig", "requestParams",
                                                      "resolvedAgentProfile"}));
  EXPECT_EQ(value["resolvedAgentProfile"], "general_chat");
  const Json& messages = value["messages"];
  ASSERT_EQ(messages.size(), 10u);
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(keys_of(messages[i]), (std::vector<std::string>{"role", "content"}));
    EXPECT_EQ(messages[i]["role"], "system");
  }
  EXPECT_EQ(messages[6]["content"].get<std::string>().rfind("# Tone And Style\n- Use clear", 0), 0u);
  EXPECT_EQ(messages[7], base[0]);
  EXPECT_EQ(messages[8], "bare");
  EXPECT_EQ(messages[9], (Json{{"role", "user"}, {"content", "hello"}}));

  const Json& session = value["sessionConfig"];
  EXPECT_EQ(keys_of(session),
            (std::vector<std::string>{"model_type", "model_version", "content_type", "use_tool_calls",
                                      "agent_profile", "config", "skills", "allowed_tools",
                                      "skill_context", "skill_meta", "has_custom_system_prompt"}));
  EXPECT_EQ(session["config"].dump(), R"({"allowed_tools":null,"agent_profile":"general_chat"})");
  EXPECT_TRUE(session["skills"].is_null());
  const Json& request = value["requestParams"];
  EXPECT_EQ(keys_of(request),
            (std::vector<std::string>{"skills", "allowed_tools", "skill_context", "skill_meta",
                                      "agent_profile", "client_owned_prompting", "enable_prompt_caching",
                                      "client_tools", "client_system_prompt_meta", "client_built_messages"}));
  EXPECT_EQ(request["client_tools"], Json::array());
  const Json& meta = request["client_system_prompt_meta"];
  EXPECT_EQ(keys_of(meta), (std::vector<std::string>{"stable_cache_key", "stable_prefix_hash",
                                                     "dynamic_boundary_index", "tool_names"}));
  EXPECT_EQ(meta["stable_cache_key"],
            platform::sha256_hex("intro:general_chat|system|doing_tasks:general_chat|actions|profile:general_chat|"
                       "tools:general_chat:none|output_efficiency|tone_and_style"));
  EXPECT_EQ(meta["dynamic_boundary_index"], 7);
  EXPECT_EQ(meta["tool_names"], Json::array());

  // A tool call registered after the turn is dropped by the next preparation.
  ASSERT_TRUE(app.invoke("orchestration_session_register_tool_call",
                         {{"params", {{"sessionKey", "s1"}, {"toolId", "c1"}, {"toolName", "Read"},
                                      {"arguments", nullptr}}}}).ok);
  ASSERT_TRUE(app.invoke("orchestration_prepare_turn", {{"params", turn_params({{"sessionKey", " s1 "}})}}).ok);
  OrchestrationSessionRegistry::of(app.app()).with_session("s1", [](OrchestrationSessionState& state) {
    EXPECT_TRUE(state.pending_tool_calls.empty());
    EXPECT_EQ(state.messages.size(), 8u);
    EXPECT_EQ(state.request_params["agent_profile"], "general_chat");
    return 0;
  });
}

TEST(PrepareTurn, CustomPromptAndEnvironmentWithCacheKeys) {
  TestApp app(false);
  auto plain = app.invoke("orchestration_prepare_turn",
                          {{"params", turn_params({{"runtimeConfig", {{"shell", "bash"}}}})}});
  ASSERT_TRUE(plain.ok) << plain.error;
  auto custom = app.invoke("orchestration_prepare_turn",
                           {{"params", turn_params({{"runtimeConfig", {{"shell", "bash"}}},
                                                    {"customSystemPrompt", "  be brief  "}})}});
  ASSERT_TRUE(custom.ok) << custom.error;
  const Json& messages = custom.value["messages"];
  ASSERT_EQ(messages.size(), 10u);
  EXPECT_EQ(messages[7], (Json{{"role", "system"}, {"content", "be brief"}}));
  EXPECT_EQ(messages[8]["content"],
            "# Environment\nUser shell: bash\nConversation key: s1\nAgent profile: general_chat");
  const Json& plain_meta = plain.value["requestParams"]["client_system_prompt_meta"];
  const Json& meta = custom.value["requestParams"]["client_system_prompt_meta"];
  std::string digest = platform::sha256_hex("be brief");
  EXPECT_EQ(meta["stable_cache_key"],
            platform::sha256_hex(plain_meta["stable_cache_key"].get<std::string>() + "|user_prompts:" + digest));
  EXPECT_EQ(meta["stable_prefix_hash"],
            platform::sha256_hex(plain_meta["stable_prefix_hash"].get<std::string>() + "|user_prompts:" + digest));
  EXPECT_EQ(meta["dynamic_boundary_index"], 8);
  EXPECT_EQ(custom.value["sessionConfig"]["has_custom_system_prompt"], true);

  auto blank = app.invoke("orchestration_prepare_turn",
                          {{"params", turn_params({{"customSystemPrompt", " \n\t "}})}});
  ASSERT_TRUE(blank.ok);
  EXPECT_EQ(blank.value["sessionConfig"]["has_custom_system_prompt"], false);
  EXPECT_EQ(blank.value["messages"].size(), 8u);
}

TEST(PrepareTurn, ProfilesToolsAndEffectiveConfig) {
  TestApp app(false);
  struct Case {
    Json extra;
    const char* profile;
  };
  const std::vector<Case> cases = {
      {{{"agentProfile", " Coding "}}, "coding"},  {{{"agentProfile", "CURSOR_AGENT"}}, "coding"},
      {{{"agentProfile", "DrawIO"}}, "diagram"},   {{{"agentProfile", "Chat"}, {"contentType", 1}}, "general_chat"},
      {{{"agentProfile", "novel"}}, "story"},      {{{"agentProfile", "none"}, {"contentType", 1}}, "disabled"},
      {{{"agentProfile", "writer"}, {"contentType", 2}}, "diagram"},
      {{{"agentProfile", nullptr}, {"contentType", 1}}, "coding"},
      {{{"contentType", 3}}, "disabled"},          {{{"contentType", 99}}, "disabled"},
      {{{"agentProfile", "story"}, {"contentType", 1}}, "story"},
  };
  for (const Case& c : cases) {
    auto turn = app.invoke("orchestration_prepare_turn", {{"params", turn_params(c.extra)}});
    ASSERT_TRUE(turn.ok) << turn.error;
    EXPECT_EQ(turn.value["resolvedAgentProfile"], c.profile) << c.extra.dump();
  }

  auto coding = app.invoke("orchestration_prepare_turn",
                           {{"params", turn_params({{"contentType", 1},
                                                    {"runtimeConfig", {{"agent_profile", 5}, {"a", 1}}}})}});
  ASSERT_TRUE(coding.ok);
  EXPECT_EQ(coding.value["sessionConfig"]["config"].dump(),
            R"({"agent_profile":"coding","a":1,"allowed_tools":null})");
  const Json& tool_names = coding.value["requestParams"]["client_system_prompt_meta"]["tool_names"];
  EXPECT_GT(tool_names.size(), 10u);
  EXPECT_TRUE(std::is_sorted(tool_names.begin(), tool_names.end()));
  EXPECT_EQ(coding.value["requestParams"]["client_tools"].size(), tool_names.size());
  EXPECT_EQ(coding.value["requestParams"]["client_system_prompt_meta"]["dynamic_boundary_index"], 8);

  auto narrowed = app.invoke("orchestration_prepare_turn",
                             {{"params", turn_params({{"contentType", 2}, {"allowedTools", {" Read "}}})}});
  ASSERT_TRUE(narrowed.ok);
  EXPECT_EQ(narrowed.value["requestParams"]["client_system_prompt_meta"]["tool_names"], Json({"Read"}));
  EXPECT_EQ(narrowed.value["sessionConfig"]["allowed_tools"], Json({" Read "}));
  EXPECT_EQ(narrowed.value["sessionConfig"]["config"].dump(),
            R"({"allowed_tools":[" Read "],"agent_profile":"diagram"})");

  auto array_config = app.invoke("orchestration_prepare_turn",
                                 {{"params", turn_params({{"runtimeConfig", {1, 2}}, {"skills", Json::array()}})}});
  ASSERT_TRUE(array_config.ok);
  EXPECT_EQ(array_config.value["sessionConfig"]["config"], Json({1, 2}));
  EXPECT_EQ(array_config.value["requestParams"]["skills"], Json::array());
}

TEST(PrepareTurn, ArgumentAndSessionKeyErrors) {
  TestApp app(false);
  struct Case {
    Json params;
    const char* text;
  };
  const std::vector<Case> cases = {
      {turn_params({{"contentType", 2.5}}), "invalid type: floating point `2.5`, expected i32"},
      {turn_params({{"contentType", "2"}}), "invalid type: string \"2\", expected i32"},
      {turn_params({{"contentType", 2147483648LL}}), "expected i32"},
      {turn_params({{"skills", {"a", 1}}}), "invalid type: integer `1`, expected a string"},
      {turn_params({{"userMessage", nullptr}}), "expected a string"},
      {"text", "expected struct OrchestrationPrepareTurnParams"},
  };
  for (const Case& c : cases) {
    auto result = app.invoke("orchestration_prepare_turn", {{"params", c.params}});
    EXPECT_FALSE(result.ok) << c.params.dump();
    EXPECT_EQ(result.error.rfind("invalid args `params` for command `orchestration_prepare_turn`: ", 0), 0u)
        << result.error;
    EXPECT_NE(result.error.find(c.text), std::string::npos) << result.error;
  }
  Json missing = turn_params();
  missing.erase("modelVersion");
  auto absent = app.invoke("orchestration_prepare_turn", {{"params", missing}});
  EXPECT_NE(absent.error.find("missing field `modelVersion`"), std::string::npos) << absent.error;
  for (long long accepted : {2147483647LL, -7LL})
    EXPECT_TRUE(app.invoke("orchestration_prepare_turn", {{"params", turn_params({{"contentType", accepted}})}}).ok);

  auto blank = app.invoke("orchestration_prepare_turn", {{"params", turn_params({{"sessionKey", "   "}})}});
  EXPECT_EQ(blank.error, "sessionKey 不能为空");
}

TEST(RegisterToolCall, RefusalsReplacementAndOrder) {
  TestApp app(false);
  auto reg = [&](Json params) {
    return app.invoke("orchestration_session_register_tool_call", {{"params", params}});
  };
  struct Refusal {
    Json params;
    const char* text;
  };
  const std::vector<Refusal> refusals = {
      {{{"sessionKey", " "}, {"toolId", " "}, {"toolName", "Read"}, {"arguments", nullptr}}, "sessionKey 不能为空"},
      {{{"sessionKey", "s"}, {"toolId", "\u3000"}, {"toolName", "Read"}, {"arguments", nullptr}}, "toolId 不能为空"},
      {{{"sessionKey", "s"}, {"toolId", "c"}, {"toolName", ""}, {"arguments", nullptr}}, "toolName 不能为空"},
  };
  for (const Refusal& r : refusals) EXPECT_EQ(reg(r.params).error, r.text);
  auto missing_arguments = reg({{"sessionKey", "s"}, {"toolId", "c"}, {"toolName", "Read"}});
  EXPECT_NE(missing_arguments.error.find("missing field `arguments`"), std::string::npos);
  auto wrong_type = reg({{"sessionKey", "s"}, {"toolId", 7}, {"toolName", "Read"}, {"arguments", 1}});
  EXPECT_NE(wrong_type.error.find("invalid type: integer `7`, expected a string"), std::string::npos);
  auto not_object = reg(Json(3));
  EXPECT_NE(not_object.error.find("struct OrchestrationRegisterToolCallParams"), std::string::npos)
      << not_object.error;

  auto ok = reg({{"sessionKey", " s "}, {"toolId", " c1 "}, {"toolName", "Read"}, {"arguments", {{"a", 1}}}});
  ASSERT_TRUE(ok.ok) << ok.error;
  EXPECT_TRUE(ok.value.is_null());
  ASSERT_TRUE(reg({{"sessionKey", "s"}, {"toolId", "C1"}, {"toolName", "Edit"}, {"arguments", "text"}}).ok);
  ASSERT_TRUE(reg({{"sessionKey", "s"}, {"toolId", "c1"}, {"toolName", " Grep "}, {"arguments", nullptr}}).ok);

  auto& registry = OrchestrationSessionRegistry::of(app.app());
  registry.with_session("s", [](OrchestrationSessionState& state) {
    EXPECT_EQ(state.pending_tool_calls.size(), 2u);
    if (state.pending_tool_calls.size() != 2u) return 0;
    EXPECT_EQ(state.pending_tool_calls[0].tool_id, "c1");
    EXPECT_EQ(state.pending_tool_calls[0].tool_name, "Grep");
    EXPECT_TRUE(state.pending_tool_calls[0].arguments.is_null());
    EXPECT_EQ(state.pending_tool_calls[1].tool_id, "C1");
    EXPECT_EQ(state.pending_tool_calls[1].arguments, "text");
    EXPECT_TRUE(state.messages.empty());
    EXPECT_TRUE(state.session_config.is_null());
    return 0;
  });
}

TEST(SessionRegistry, BrokenLockRefusesEveryOperation) {
  TestApp app(false);
  auto& registry = OrchestrationSessionRegistry::of(app.app());
  registry.register_tool_call("s", "c", "Read", nullptr);
  EXPECT_THROW(registry.with_session("s", [](OrchestrationSessionState&) -> int {
    throw std::runtime_error("fault");
  }), std::runtime_error);
  auto reg = app.invoke("orchestration_session_register_tool_call",
                        {{"params", {{"sessionKey", "s"}, {"toolId", "d"}, {"toolName", "Read"}, {"arguments", 1}}}});
  EXPECT_EQ(reg.error, "会话状态锁已损坏");
  EXPECT_EQ(app.invoke("orchestration_prepare_turn", {{"params", turn_params()}}).error, "会话状态锁已损坏");
}


Json register_params(const char* id, const char* name, Json arguments = Json::object()) {
  return {{"sessionKey", "s1"}, {"toolId", id}, {"toolName", name}, {"arguments", std::move(arguments)}};
}

TEST(FinalizeToolResults, RefusalsLeaveThePendingCallsAndACorrectedBatchSucceeds) {
  TestApp app(false);
  auto finalize = [&](Json results, Json extra = Json::object()) {
    Json params = {{"sessionKey", "s1"}, {"results", std::move(results)}};
    for (auto it = extra.begin(); it != extra.end(); ++it) params[it.key()] = it.value();
    return app.invoke("orchestration_session_finalize_tool_results", {{"params", params}});
  };
  EXPECT_EQ(finalize(Json::array()).error, "找不到会话状态: s1");
  EXPECT_EQ(finalize(Json::array(), {{"sessionKey", " \t"}}).error, "sessionKey 不能为空");
  ASSERT_TRUE(app.invoke("orchestration_prepare_turn", {{"params", turn_params()}}).ok);
  EXPECT_EQ(finalize(Json::array()).error, "当前会话没有待拼接的 tool_calls");

  ASSERT_TRUE(app.invoke("orchestration_session_register_tool_call",
                         {{"params", register_params("c1", "Read", {{"path", "a.txt"}})}}).ok);
  ASSERT_TRUE(app.invoke("orchestration_session_register_tool_call",
                         {{"params", register_params("c2", "Bash", "ls")}}).ok);
  struct Refusal {
    Json results;
    const char* text;
  };
  const std::vector<Refusal> refusals = {
      {Json::array(), "工具结果数量不匹配：expected=2, actual=0"},
      {{{{"call_id", 5}}}, "工具结果格式错误：缺少有效 call_id"},
      {{{{"call_id", "c2"}, {"result", "x"}}, {{"call_id", "c1"}, {"result", "y"}}},
       R"(工具结果ID顺序不匹配：expected=["c1", "c2"], actual=["c2", "c1"])"},
      {{{{"call_id", "c1"}}, {{"call_id", "c1"}}}, R"(工具结果ID顺序不匹配：expected=["c1", "c2"], actual=["c1", "c1"])"},
  };
  for (const Refusal& r : refusals) EXPECT_EQ(finalize(r.results).error, r.text) << r.results.dump();

  auto done = finalize({{{"call_id", " c1 "}, {"result", "file text"}}, {{"call_id", "c2"}, {"error", "denied"}}},
                       {{"assistantText", "  checking  "}, {"unknown", true}});
  ASSERT_TRUE(done.ok) << done.error;
  EXPECT_EQ(keys_of(done.value),
            (std::vector<std::string>{"assistantMessage", "toolMessages", "updatedMessages",
                                      "expectedToolCallIds", "actualToolCallIds", "sessionConfig",
                                      "requestParams"}));
  EXPECT_EQ(done.value["assistantMessage"]["content"], "checking");
  EXPECT_EQ(done.value["assistantMessage"]["tool_calls"][0]["function"]["arguments"], R"({"path":"a.txt"})");
  EXPECT_EQ(done.value["toolMessages"][0], (Json{{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "file text"}}));
  EXPECT_EQ(done.value["toolMessages"][1]["content"], "denied");
  EXPECT_EQ(done.value["expectedToolCallIds"], Json({"c1", "c2"}));
  EXPECT_EQ(done.value["actualToolCallIds"], Json({"c1", "c2"}));
  const Json& updated = done.value["updatedMessages"];
  ASSERT_EQ(updated.size(), 8u + 3u);  // seven system messages, the user message, then the batch
  EXPECT_EQ(updated[8], done.value["assistantMessage"]);
  EXPECT_EQ(updated[10], done.value["toolMessages"][1]);
  EXPECT_EQ(done.value["sessionConfig"]["agent_profile"], "general_chat");

  EXPECT_EQ(finalize({{{"call_id", "c1"}}}).error, "当前会话没有待拼接的 tool_calls");
}

TEST(FinalizeToolResults, UnpreparedSessionAnswersNullConfiguration) {
  TestApp app(false);
  ASSERT_TRUE(app.invoke("orchestration_session_register_tool_call", {{"params", register_params("c1", "Read")}}).ok);
  auto done = app.invoke("orchestration_session_finalize_tool_results",
                         {{"params", {{"sessionKey", "s1"}, {"results", {{{"call_id", "c1"}}}}, {"assistantText", nullptr}}}});
  ASSERT_TRUE(done.ok) << done.error;
  EXPECT_TRUE(done.value["sessionConfig"].is_null());
  EXPECT_TRUE(done.value["requestParams"].is_null());
  EXPECT_EQ(done.value["updatedMessages"].size(), 2u);
  EXPECT_EQ(done.value["toolMessages"][0]["content"], "未知错误");
  auto wrong = app.invoke("orchestration_session_finalize_tool_results",
                          {{"params", {{"sessionKey", "s1"}, {"results", Json::array()}, {"assistantText", 3}}}});
  EXPECT_NE(wrong.error.find("invalid type: integer `3`, expected a string"), std::string::npos) << wrong.error;
  auto not_list = app.invoke("orchestration_session_finalize_tool_results",
                             {{"params", {{"sessionKey", "s1"}, {"results", "x"}}}});
  EXPECT_NE(not_list.error.find("invalid type: string \"x\", expected a sequence"), std::string::npos)
      << not_list.error;
}

TEST(TitlesAndLabels, CutByCharactersAndCheckEveryArgument) {
  TestApp app(false);
  auto title = [&](Json user_message) {
    return app.invoke("generate_conversation_title",
                      {{"sessionKey", "s"}, {"serverUrl", "http://x"}, {"userMessage", std::move(user_message)}});
  };
  std::string thirty = "";
  for (int i = 0; i < 30; ++i) thirty += "汉";
  struct Case {
    std::string input;
    std::string title;
  };
  const std::vector<Case> cases = {
      {"", "对话 - "},
      {"12345678901234567890", "对话 - 12345678901234567890"},
      {"123456789012345678901", "对话 - 12345678901234567890"},
      {thirty, "对话 - " + thirty.substr(0, 60)},
      {" \n😀e\u0301xyz", "对话 - " " \n😀e\u0301xyz"},
  };
  for (const Case& c : cases) {
    auto result = title(c.input);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.value, (Json{{"title", c.title}}));
  }
  auto label = app.invoke("generate_short_label", {{"sessionKey", "s"}, {"serverUrl", "u"},
                                                   {"sourceText", "  😀abcdefghijk"}, {"labelKind", "k"}});
  ASSERT_TRUE(label.ok);
  EXPECT_EQ(label.value, (Json{{"label", "  😀abcdefg"}}));
  auto no_kind = app.invoke("generate_short_label", {{"sessionKey", "s"}, {"serverUrl", "u"}, {"sourceText", "t"}});
  EXPECT_EQ(no_kind.error, "invalid args `labelKind` for command `generate_short_label`: command "
                           "generate_short_label missing required key labelKind");
  auto numeric_kind = app.invoke("generate_short_label",
                                 {{"sessionKey", "s"}, {"serverUrl", "u"}, {"sourceText", "t"}, {"labelKind", 1}});
  EXPECT_EQ(numeric_kind.error, "invalid args `labelKind` for command `generate_short_label`: invalid type: "
                                "integer `1`, expected a string");
  auto none = app.invoke("generate_conversation_title", {{"serverUrl", "u"}});
  EXPECT_EQ(none.error, "invalid args `sessionKey` for command `generate_conversation_title`: command "
                        "generate_conversation_title missing required key sessionKey");
  auto null_message = app.invoke("generate_conversation_title",
                                 {{"sessionKey", "s"}, {"serverUrl", "u"}, {"userMessage", nullptr}});
  EXPECT_EQ(null_message.error, "invalid args `userMessage` for command `generate_conversation_title`: "
                                "invalid type: null, expected a string");
}


Json compaction_params(Json extra) {
  Json params = turn_params();
  params.erase("useToolCalls");
  params["useToolCalls"] = true;
  for (auto it = extra.begin(); it != extra.end(); ++it) params[it.key()] = it.value();
  return params;
}

Json read_call(const std::string& id, const std::string& path) {
  return {{"role", "assistant"}, {"content", ""},
          {"tool_calls", {{{"id", id}, {"type", "function"},
                           {"function", {{"name", "Read"}, {"arguments", Json({{"file_path", path}}).dump()}}}}}}};
}

TEST(PrepareTurnWithCompaction, HydratesProjectsAndAddsFileContext) {
  TestApp app(false);
  TempDir dir;
  write_file(dir.path() / "a.txt", "alpha\n");
  std::string a = (dir.path() / "a.txt").string();
  std::vector<Json> history;
  for (int i = 0; i < 4; ++i) {
    std::string id = "c" + std::to_string(i);
    history.push_back({{"role", "user"}, {"content", "turn " + std::to_string(i)}});
    history.push_back(read_call(id, a));
    history.push_back({{"role", "tool"}, {"tool_call_id", id}, {"content", std::string(200000, 'x')}});
  }
  Json params = compaction_params({{"baseMessages", history},
                                   {"baseMessageIds", {"t0", "t1", "t2", "t3"}},
                                   {"contextWindowTokens", 128000},
                                   {"runtimeConfig", {{"cwd", dir.path().string()}}},
                                   {"compactionState", {{"pendingToolBatchSummaries", {{{"id", 3}}}}}}});
  auto turn = app.invoke("orchestration_prepare_turn_with_compaction", {{"params", params}});
  ASSERT_TRUE(turn.ok) << turn.error;
  EXPECT_EQ(keys_of(turn.value),
            (std::vector<std::string>{"messages", "sessionConfig", "requestParams", "resolvedAgentProfile",
                                      "queryEngineState", "compactionApplied", "compactionPayload"}));
  EXPECT_EQ(turn.value["compactionApplied"], true);
  const Json& state = turn.value["queryEngineState"];
  EXPECT_EQ(keys_of(state), (std::vector<std::string>{"phase", "estimatedTokens", "effectiveWindow", "softLimit",
                                                      "blockingLimit", "compactionApplied", "pendingToolSummaryCount"}));
  EXPECT_EQ(state["phase"], "compacting");
  EXPECT_EQ(state["softLimit"], 86400);
  const Json& payload = turn.value["compactionPayload"];
  EXPECT_EQ(payload["summarized_turn_count"], 3);
  EXPECT_EQ(payload["compacted_message_ids"], Json({"t0", "t1", "t2"}));
  EXPECT_EQ(payload["tool_batch_summary_ids"], Json({3}));
  EXPECT_EQ(payload["model_version"], "gpt-4o");

  // system messages, the summary, the kept turn, the restored files, the user message
  const Json& messages = turn.value["messages"];
  ASSERT_EQ(messages.size(), 8u + 1u + 3u + 1u + 1u);
  EXPECT_EQ(messages[8]["content"].get<std::string>().rfind("This session is continued", 0), 0u);
  std::string restored = messages[12]["content"];
  EXPECT_NE(restored.find("最近文件上下文已在压缩后恢复"), std::string::npos);
  EXPECT_NE(restored.find("File: " + a + "\n1|alpha\n"), std::string::npos) << restored;
  EXPECT_EQ(messages.back(), (Json{{"role", "user"}, {"content", "hello"}}));
  EXPECT_TRUE(agent_tools::ReadStateMap::of(app.app()).lookup(a));
}

// A file the history read lies outside any working folder: it gets its read state all the
// same, so once it changes on disk the next turn carries the changed-files reminder.
TEST(PrepareTurnWithCompaction, FileReadOutsideTheWorkingFolderGetsItsChangedFilesReminder) {
  struct Case {
    const char* name;
    bool working_folder;
  } cases[] = {{"no working folder", false}, {"another working folder", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestApp app(false);
    TempDir dir;
    fs::path file = dir.path() / "elsewhere" / "notes.txt";
    write_file(file, "first\n");
    fs::last_write_time(file, fs::last_write_time(file) - std::chrono::seconds(10));
    Json history = Json::array({read_call("r1", file.string()),
                                {{"role", "tool"}, {"tool_call_id", "r1"}, {"content", "ok"}}});
    Json params = compaction_params({{"sessionKey", "s"}, {"baseMessages", history},
                                     {"modelType", "anthropic"}, {"modelVersion", "claude"}});
    if (c.working_folder) params["runtimeConfig"] = {{"cwd", (dir.path() / "project").string()}};
    auto first = app.invoke("orchestration_prepare_turn_with_compaction", {{"params", params}});
    ASSERT_TRUE(first.ok) << first.error;
    ASSERT_TRUE(agent_tools::ReadStateMap::of(app.app()).lookup(file.string()));

    write_file(file, "second\n");
    auto second = app.invoke("orchestration_prepare_turn_with_compaction", {{"params", params}});
    ASSERT_TRUE(second.ok) << second.error;
    const Json& messages = second.value["messages"];
    ASSERT_EQ(messages.size(), first.value["messages"].size() + 1);  // the reminder
    std::string reminder = messages[messages.size() - 2]["content"];
    EXPECT_EQ(reminder.rfind("<system-reminder>", 0), 0u) << reminder;
    EXPECT_NE(reminder.find("File: " + file.string() + "\n"), std::string::npos) << reminder;
    EXPECT_NE(reminder.find("second"), std::string::npos) << reminder;
  }
}

Json chat(const std::string& role, const std::string& content) { return {{"role", role}, {"content", content}}; }

TEST(PrepareTurnWithCompaction, SummarisesWholeTurnsAndLeavesTheSummaryOutOfTheEstimateAfter) {
  TestApp app(false);
  std::vector<Json> history;
  std::vector<std::string> ids;
  std::size_t first_four = 0;
  for (int i = 0; i < 6; ++i) {
    history.push_back(chat("user", "turn " + std::to_string(i)));
    history.push_back(read_call("c" + std::to_string(i), "/src/f" + std::to_string(i) + ".cpp"));
    history.push_back({{"role", "tool"}, {"tool_call_id", "c" + std::to_string(i)}, {"content", std::string(60000, 'x')}});
    // A user message that answers a tool call belongs to the turn it is in.
    if (i == 1) history.push_back({{"role", "user"}, {"tool_call_id", nullptr}, {"content", "answer"}});
    ids.push_back("t" + std::to_string(i));
    if (i == 3) first_four = history.size();
  }
  Json params = compaction_params({{"baseMessages", history}, {"baseMessageIds", ids}, {"contextWindowTokens", 128000}});
  auto turn = app.invoke("orchestration_prepare_turn_with_compaction", {{"params", params}});
  ASSERT_TRUE(turn.ok) << turn.error;
  const Json& payload = turn.value["compactionPayload"];
  // Two kept turns are the first cut under the soft limit; one id per summarised turn.
  EXPECT_EQ(payload["summarized_turn_count"], 4);
  EXPECT_EQ(payload["source_message_count"], first_four);
  EXPECT_EQ(payload["compacted_message_ids"], Json({"t0", "t1", "t2", "t3"}));
  EXPECT_EQ(payload["boundary_message_id"], "t3");
  EXPECT_EQ(payload["last_compacted_message_id"], "t3");
  // Nothing was cleared (the summary and two kept turns), so the turn's own estimate is the
  // estimate after the compaction and the summary message.
  const Json* summary = nullptr;
  for (const Json& message : turn.value["messages"])
    if (message["content"].is_string() &&
        message["content"].get<std::string>().rfind("This session is continued", 0) == 0)
      summary = &message;
  ASSERT_NE(summary, nullptr);
  EXPECT_EQ(turn.value["queryEngineState"]["estimatedTokens"].get<std::uint64_t>(),
            payload["token_estimate_after"].get<std::uint64_t>() + estimate_message_tokens(std::vector<Json>{*summary}));
  EXPECT_LT(payload["token_estimate_after"].get<std::uint64_t>(), 86400u);
  EXPECT_EQ(payload["summary_json"]["toolsUsed"], Json({"Read"}));
}

// Six messages and a gap of 1 token: the first cut (keeping two turns) reaches the target, and
// its estimate is the reserve, the kept messages and the user message, without the summary.
TEST(PrepareTurnWithCompaction, ReactiveGapOnSixMessages) {
  TestApp app(false);
  std::vector<Json> history;
  for (int i = 0; i < 3; ++i) {
    history.push_back(chat("user", "question " + std::to_string(i)));
    history.push_back(chat("assistant", "answer " + std::to_string(i)));
  }
  Json params = compaction_params({{"baseMessages", history}, {"baseMessageIds", {"t0", "t1", "t2"}},
                                   {"reactivePromptTooLongGapTokens", 1}});
  auto turn = app.invoke("orchestration_prepare_turn_with_compaction", {{"params", params}});
  ASSERT_TRUE(turn.ok) << turn.error;
  ASSERT_EQ(turn.value["compactionApplied"], true);
  const Json& payload = turn.value["compactionPayload"];
  EXPECT_EQ(payload["reactive_compact_used"], true);
  EXPECT_EQ(payload["summarized_turn_count"], 1);
  EXPECT_EQ(payload["source_message_count"], 2);
  EXPECT_EQ(payload["compacted_message_ids"], Json({"t0"}));
  const std::string user_message = params["userMessage"];
  const std::uint64_t user_tokens = estimate_user_message_tokens(user_message);
  const std::uint64_t reserve = payload["token_estimate_before"].get<std::uint64_t>() -
                                estimate_message_tokens(history) - user_tokens;
  const std::vector<Json> kept(history.begin() + 2, history.end());
  const std::uint64_t after = reserve + estimate_message_tokens(kept) + user_tokens;
  EXPECT_EQ(payload["token_estimate_after"], after);
  const Json& messages = turn.value["messages"];
  auto summary = std::find_if(messages.begin(), messages.end(), [](const Json& message) {
    return message["content"].is_string() &&
           message["content"].get<std::string>().rfind("This session is continued", 0) == 0;
  });
  ASSERT_NE(summary, messages.end());
  EXPECT_EQ(turn.value["queryEngineState"]["estimatedTokens"], after + estimate_message_tokens(std::vector<Json>{*summary}));
  EXPECT_EQ(turn.value["queryEngineState"]["phase"], "compacting");
}

TEST(PrepareTurnWithCompaction, OldToolResultsAreClearedOutsideTheLastTwoTurns) {
  TestApp app(false);
  std::vector<Json> history = {
      chat("user", "a"), chat("tool", "ra"), chat(" tool", "spaced"),
      chat("user", "b"), chat("tool", "rb"),
      chat("user", "c"), chat("tool", "rc1"), {{"role", "user"}, {"tool_call_id", nullptr}, {"content", "x"}},
      chat("tool", "rc2"),
      chat(" user ", "d"), chat("tool", "rd")};
  auto turn = app.invoke("orchestration_prepare_turn_with_compaction", {{"params", compaction_params({{"baseMessages", history}})}});
  ASSERT_TRUE(turn.ok) << turn.error;
  EXPECT_EQ(turn.value["compactionApplied"], false);
  std::vector<std::string> tool_contents;
  for (const Json& message : turn.value["messages"]) {
    std::string role = message.value("role", "");
    if (role == "tool" || role == " tool") tool_contents.push_back(message["content"]);
  }
  const std::string cleared = "[已清理：旧工具结果已被自动压缩，节省上下文。如需重新查看请重新调用相应工具。]";
  // " user " opens the last turn, the user message with a tool_call_id opens none: four turns,
  // the first two cleared.
  EXPECT_EQ(tool_contents, (std::vector<std::string>{cleared, "spaced", cleared, "rc1", "rc2", "rd"}));
}

TEST(ResolveSummaries, CommandsMergeTheAnswerOrRejectWithTheText) {
  TestApp app(false);
  auto merged = app.invoke("orchestration_resolve_compaction_summary",
                           {{"params", {{"compactionPayload", {{"summary_text", "local"}, {"summary_request", 1}, {"k", 2}}},
                                        {"rawSummaryText", "<analysis>a</analysis>\n<summary> Done </summary>"}}}});
  ASSERT_TRUE(merged.ok) << merged.error;
  EXPECT_EQ(merged.dump(), R"({"summary_text":"Summary:\nDone","k":2,"summary_json":{"raw_compact_summary":"<analysis>a</analysis>\n<summary> Done </summary>"}})");
  auto label = app.invoke("orchestration_resolve_tool_batch_summary",
                          {{"params", Json::array({{{"summary_text", " "}, {"tool_names", {"Read"}}}, " Read a\n"})}});
  ASSERT_TRUE(label.ok) << label.error;
  EXPECT_EQ(label.dump(), R"({"summary_text":"Read a","tool_names":["Read"],"summary_label":"Read a"})");

  struct Case {
    const char* command;
    Json params;
    const char* text;
  };
  const Case cases[] = {
      {"orchestration_resolve_compaction_summary", {{"compactionPayload", nullptr}, {"rawSummaryText", " \n "}},
       "deepseek compact summary is empty"},
      {"orchestration_resolve_compaction_summary", {{"compactionPayload", Json::array()}, {"rawSummaryText", "x"}},
       "compactionPayload must be an object"},
      {"orchestration_resolve_tool_batch_summary", {{"toolBatchSummary", {{"a", 1}}}, {"rawSummaryText", "\t"}},
       "deepseek tool summary is empty"},
      {"orchestration_resolve_tool_batch_summary", {{"toolBatchSummary", Json::array()}, {"rawSummaryText", "x"}},
       "toolBatchSummary must be an object"},
      {"orchestration_resolve_tool_batch_summary", {{"rawSummaryText", "x"}},
       "invalid args `params` for command `orchestration_resolve_tool_batch_summary`: missing field `toolBatchSummary`"},
  };
  for (const Case& c : cases) {
    auto result = app.invoke(c.command, {{"params", c.params}});
    EXPECT_FALSE(result.ok) << c.command;
    EXPECT_EQ(result.error, c.text);
  }
}

TEST(PrepareTurnWithCompaction, ShortTurnIsReadyAndReadStatesStayOnFailure) {
  TestApp app(false);
  TempDir dir;
  write_file(dir.path() / "b.txt", "beta\n");
  std::string b = (dir.path() / "b.txt").string();
  Json hydration = Json::array({read_call("h", b), {{"role", "tool"}, {"tool_call_id", "h"}, {"content", "ok"}}});
  Json params = compaction_params({{"sessionKey", "  "}, {"hydrationMessages", hydration},
                                   {"runtimeConfig", {{"workspace_path", dir.path().string()}}}});
  auto blank = app.invoke("orchestration_prepare_turn_with_compaction", {{"params", params}});
  EXPECT_EQ(blank.error, "sessionKey 不能为空");
  EXPECT_EQ(agent_tools::ReadStateMap::of(app.app()).lookup(b)->content, "beta\n");

  params["sessionKey"] = "s2";
  params["modelType"] = "anthropic";
  params["modelVersion"] = "claude";
  auto ready = app.invoke("orchestration_prepare_turn_with_compaction", {{"params", params}});
  ASSERT_TRUE(ready.ok) << ready.error;
  EXPECT_EQ(ready.value["compactionApplied"], false);
  EXPECT_TRUE(ready.value["compactionPayload"].is_null());
  EXPECT_EQ(ready.value["queryEngineState"]["softLimit"], 144000);
  EXPECT_EQ(ready.value["queryEngineState"]["blockingLimit"], 177000);
  EXPECT_EQ(ready.value["messages"].size(), 9u);

  struct Refusal {
    Json extra;
    const char* text;
  };
  const std::vector<Refusal> refusals = {
      {{{"contextWindowTokens", -1}}, "invalid value: integer `-1`, expected u32"},
      {{{"useToolCalls", nullptr}}, "invalid type: null, expected a boolean"},
      {{{"contentType", "1"}}, "invalid type: string \"1\", expected i32"},
      {{{"baseMessageIds", {"a", 1}}}, "invalid type: integer `1`, expected a string"},
  };
  for (const Refusal& r : refusals) {
    auto result = app.invoke("orchestration_prepare_turn_with_compaction", {{"params", compaction_params(r.extra)}});
    EXPECT_NE(result.error.find(r.text), std::string::npos) << result.error;
  }
  auto short_array = app.invoke("orchestration_prepare_turn_with_compaction", {{"params", Json::array({"s"})}});
  EXPECT_NE(short_array.error.find("invalid length 1, expected struct OrchestrationPrepareTurnWithCompactionParams with 19 elements"),
            std::string::npos)
      << short_array.error;
}


TEST(FinalizeAndSummarize, ProposesTheBatchSummaryFromTheLastAssistantText) {
  TestApp app(false);
  Json base = Json::array({{{"role", "assistant"}, {"content", "  I will read the plan  "}}});
  ASSERT_TRUE(app.invoke("orchestration_prepare_turn", {{"params", turn_params({{"baseMessages", base}})}}).ok);
  ASSERT_TRUE(app.invoke("orchestration_session_register_tool_call",
                         {{"params", register_params("c1", "Read", {{"file_path", "/p/plan.md"}})}}).ok);
  auto wrong = app.invoke("orchestration_session_finalize_tool_results_and_summarize",
                          {{"params", {{"sessionKey", "s1"}, {"results", Json::array()}}}});
  EXPECT_EQ(wrong.error, "工具结果数量不匹配：expected=1, actual=0");
  auto not_object = app.invoke("orchestration_session_finalize_tool_results_and_summarize", {{"params", 1}});
  EXPECT_NE(not_object.error.find("expected struct OrchestrationFinalizeToolResultsAndSummarizeParams"),
            std::string::npos)
      << not_object.error;

  auto done = app.invoke("orchestration_session_finalize_tool_results_and_summarize",
                         {{"params", {{"sessionKey", "s1"}, {"results", {{{"call_id", "c1"}, {"result", "text"}}}},
                                      {"assistantText", " "}}}});
  ASSERT_TRUE(done.ok) << done.error;
  EXPECT_EQ(keys_of(done.value).size(), 9u);
  EXPECT_EQ(keys_of(done.value)[7], "toolBatchSummary");
  EXPECT_EQ(done.value["queryEngineState"].dump(), R"({"phase":"summarizing_tools","toolBatchSummaryGenerated":true})");
  const Json& summary = done.value["toolBatchSummary"];
  EXPECT_EQ(summary["summary_label"], "Processed 1 tools touching /p/plan.md");
  EXPECT_EQ(summary["summary_text"], "I will read the plan; tools: Read");
  EXPECT_EQ(done.value["assistantMessage"]["content"], "");
}

// An allocation that fails while the session registry's lock is held (a session of its own for
// each call, so each adds one) fails that call alone: the next is answered, not refused as a
// broken registry, and the sessions registered are there.
TEST(SessionRegistry, AnAllocationFailingUnderTheLockFailsThatCallAlone) {
  TestApp app(false);
  ipc::CommandTable table;
  register_orchestration_commands(table);
  auto key = [](std::size_t n) {
    return "a-session-key-past-a-short-text-" + std::to_string(1000000 + n);
  };
  const std::size_t failures = sweep_allocation_failures(
      app.app(), table,
      {"orchestration_session_register_tool_call",
       [&](std::size_t n) {
         return Json{{"params", {{"sessionKey", key(n)}, {"toolId", "c1"}, {"toolName", "Read"},
                                 {"arguments", {{"path", "/a/path/long/enough/for/a/block"}}}}}};
       },
       [](const ipc::Reply& reply) {
         auto answer = to_result(reply);
         EXPECT_TRUE(answer.ok) << answer.error;
       }});
  EXPECT_GT(failures, 0u);
  std::size_t pending = 0;
  OrchestrationSessionRegistry::of(app.app())
      .with_session(key(0), [&](OrchestrationSessionState& state) {
        pending = state.pending_tool_calls.size();
      });
  EXPECT_EQ(pending, 1u);
}

}  // namespace
}  // namespace halcyra::orchestration
