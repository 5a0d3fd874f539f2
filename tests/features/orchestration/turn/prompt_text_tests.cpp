#include "features/orchestration/turn/prompt_text.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.hpp"

namespace halcyra::orchestration {
namespace {

// ---- prompt text ----------------------------------------------------------------------

TEST(JsonPromptText, TakesTrimmedTextFromAStringOrTheDecidingMember) {
  const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
      {R"("  Be brief.\n")", "Be brief."},
      {R"("   ")", std::nullopt},
      {R"("")", std::nullopt},
      {R"("\u3000\u00a0说中文\u2003\r\n")", "说中文"},
      {R"(" line one\n line two ")", "line one\n line two"},
      {R"({"content":" hi "})", "hi"},
      {R"({"content":"c","instructions":"i","prompt":"p"})", "p"},
      {R"({"content":"c","instructions":" i "})", "i"},
      // the first present member decides alone, even when it holds nothing usable
      {R"({"prompt":42,"instructions":"use me"})", std::nullopt},
      {R"({"prompt":null,"content":"use me"})", std::nullopt},
      {R"({"instructions":" \t ","content":"use me"})", std::nullopt},
      {R"({"instructions":{"prompt":"nested"}})", std::nullopt},
      {R"({"Prompt":"x","text":"y"})", std::nullopt},
      {R"({})", std::nullopt},
      {R"(null)", std::nullopt},
      {R"(true)", std::nullopt},
      {R"(42)", std::nullopt},
      {R"(["Be brief."])", std::nullopt},
  };
  for (const auto& [value, expected] : cases)
    EXPECT_EQ(json_prompt_text(json::parse(value)), expected) << value;
}

TEST(McpInstructionSection, HeadsTheTextWithTheUntrimmedName) {
  struct Case {
    const char* name;
    const char* value;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"files", R"({"instructions":"  Use paths. "})", "## files\nUse paths."},
      {" 文件 服务 ", R"("只读")", "##  文件 服务 \n只读"},
      {"files", R"(true)", std::nullopt},
      {"files", R"({"prompt":"  "})", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mcp_instruction_section(c.name, json::parse(c.value)), c.expected) << c.value;
}

}  // namespace
}  // namespace halcyra::orchestration
