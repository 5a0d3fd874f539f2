#include "features/orchestration/turn/tool_results.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/error_of.hpp"
#include "util/error.hpp"

namespace halcyra::orchestration {
namespace {

using json::Json;

using testing::error_of;

TEST(ToolResults, ContentChosenFromThePayload) {
  struct Case {
    const char* result;
    Json content;
  };
  const std::vector<Case> cases = {
      {R"({"call_id":"a","result":"plain text"})", "plain text"},
      {R"({"call_id":"a","result":null,"error":"ignored"})", "null"},
      {R"({"call_id":"a"})", "未知错误"},
      {R"({"call_id":"a","error":"boom"})", "boom"},
      {R"({"call_id":"a","result":{"error":"e","code":2}})", R"({"error":"e","code":2})"},
      {R"({"call_id":"a","result":{"_tool_content":[{"type":"text","text":"t"}]}})",
       json::parse(R"([{"type":"text","text":"t"}])")},
      {R"({"call_id":"a","result":{"_tool_content":[],"_tool_content_text_fallback":""}})", ""},
      {R"({"call_id":"a","result":{"_tool_content":[],"_tool_content_text_fallback":5}})",
       R"({"_tool_content":[],"_tool_content_text_fallback":5})"},
      {R"({"call_id":"a","result":{"名":"值","n":1.5}})", R"({"名":"值","n":1.5})"},
      {R"({"call_id":"a","result":true})", "true"},
  };
  for (const Case& c : cases) {
    ToolResultMessages built = build_tool_result_messages({json::parse(c.result)});
    ASSERT_EQ(built.messages.size(), 1u);
    EXPECT_EQ(built.messages[0], (Json{{"role", "tool"}, {"tool_call_id", "a"}, {"content", c.content}}))
        << c.result;
  }
}

TEST(ToolResults, CallIdsMustBeUsableText) {
  EXPECT_EQ(build_tool_result_messages({json::parse(R"({"call_id":"  c1 \n"})")}).ids,
            std::vector<std::string>{"c1"});
  for (const char* bad : {R"({"call_id":7})", R"("c1")", R"({"call_id":"   "})", R"({"id":"c1"})"}) {
    EXPECT_EQ(error_of([&] { build_tool_result_messages({json::parse(R"({"call_id":"ok"})"), json::parse(bad)}); }),
              "工具结果格式错误：缺少有效 call_id")
        << bad;
  }
}

TEST(ToolResults, MismatchTextsQuoteTheIdLists) {
  EXPECT_EQ(error_of([] { check_results_match({"a", "b"}, {}); }), "工具结果数量不匹配：expected=2, actual=0");
  EXPECT_EQ(error_of([] { check_results_match({"a", "b"}, {"b", "a"}); }),
            R"(工具结果ID顺序不匹配：expected=["a", "b"], actual=["b", "a"])");
  EXPECT_EQ(error_of([] { check_results_match({"q\"x", "t\t"}, {"q\"x", "é\u0301"}); }),
            "工具结果ID顺序不匹配：expected=[\"q\\\"x\", \"t\\t\"], actual=[\"q\\\"x\", \"é\\u{301}\"]");
  EXPECT_EQ(error_of([] { check_results_match({"a"}, {"a"}); }), "(no error)");
}

TEST(ToolResults, AssistantMessageCarriesTheCallsInOrder) {
  std::vector<PendingToolCall> calls = {{"c1", "Read", json::parse(R"({"path":"a","n":1})")},
                                        {"c2", "Bash", "ls"},
                                        {"c3", "Glob", nullptr}};
  Json message = build_assistant_tool_calls_message(calls, std::string("  looking \n"));
  EXPECT_EQ(message.dump(),
            R"({"role":"assistant","content":"looking","tool_calls":[)"
            R"({"id":"c1","type":"function","function":{"name":"Read","arguments":"{\"path\":\"a\",\"n\":1}"}},)"
            R"({"id":"c2","type":"function","function":{"name":"Bash","arguments":"\"ls\""}},)"
            R"({"id":"c3","type":"function","function":{"name":"Glob","arguments":"null"}}]})");
  EXPECT_EQ(build_assistant_tool_calls_message(calls, std::string("   "))["content"], "");
  EXPECT_EQ(build_assistant_tool_calls_message(calls, std::nullopt)["content"], "");
}

}  // namespace
}  // namespace halcyra::orchestration
