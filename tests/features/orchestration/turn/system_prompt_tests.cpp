#include "features/orchestration/turn/system_prompt.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "features/orchestration/turn/prompt_sections.hpp"
#include "platform/system/digest.hpp"
#include "tests/support/temp_dir.hpp"

namespace halcyra::orchestration {
namespace {

using json::Json;
using Kind = AgentProfileKind;

std::vector<std::string> kCodingTools = {
    "Bash", "CreateMeeting", "CreateWorkItem", "CreateWorkflow", "Edit", "EditWorkflow", "Glob",
    "Grep", "Read", "ReadWorkflow", "Think", "TodoWrite", "Write"};

// Which of the twenty numbered tool guidance lines appear, told by their opening words.
std::vector<int> guidance_numbers(const std::vector<std::string>& tools) {
  const std::vector<std::string> openings = {
      "Use tools to gather concrete evidence", "Choose the narrowest tool",
      "Do not describe a tool as available", "Active tools for this profile: ",
      "To read files, use `Read`", "To edit existing files, use `Edit`",
      "To create files or fully rewrite them, use `Write`", "To search for files, use `Glob`",
      "To search file contents, use `Grep`", "For code exploration, scan with `Glob` or `Grep` first",
      "Prefer `Edit` for localized changes", "Use `Bash` only for true system commands and terminal operations.",
      "Break down complex work with `TodoWrite`",
      "When the user asks you to create, change, or finish a piece of work, follow this order",
      "Use `CreateWorkflow` and `EditWorkflow` only when the user explicitly asks to edit the workflow canvas.",
      "Use `CreateWorkflow` only when the user explicitly asks for a workflow canvas.",
      "To inspect agent workflows, use `ReadWorkflow`.", "To put an employee on a workflow, use `EditWorkflow`",
      "EditWorkflow employeeName must be a current project member from the prompt list",
      "When multiple tool calls are independent, make them in parallel."};
  std::vector<int> numbers;
  for (const std::string& line : tool_guidance_lines(tools)) {
    auto it = std::find_if(openings.begin(), openings.end(),
                           [&](const std::string& opening) { return line.rfind(opening, 0) == 0; });
    numbers.push_back(it == openings.end() ? -1 : static_cast<int>(it - openings.begin()) + 1);
  }
  return numbers;
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(platform::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(platform::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(PromptSections, ToolGuidanceFollowsTheOfferedNames) {
  struct Case {
    std::vector<std::string> tools;
    std::vector<int> lines;
  };
  const std::vector<Case> cases = {
      {kCodingTools, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 17, 19, 20}},
      {{"Bash", "CreateDrawioXml", "Edit", "Glob", "Grep", "ListDir", "Read", "WebFetch", "WebSearch", "Write"},
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 20}},
      {{"Glob", "Grep"}, {1, 2, 3, 4, 20}},
      {{"read"}, {1, 2, 3, 4, 20}},
      {{"Write"}, {1, 2, 3, 4, 7, 20}},
      {{"Think", "CreateMeeting"}, {1, 2, 3, 4, 20}},
      {{"EditWorkflow"}, {1, 2, 3, 4, 18, 20}},
      {{"EditWorkflow", "CreateWorkflow"}, {1, 2, 3, 4, 15, 19, 20}},
      {{"CreateWorkflow"}, {1, 2, 3, 4, 16, 20}},
      {{}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(guidance_numbers(c.tools), c.lines) << ::testing::PrintToString(c.tools);
  EXPECT_EQ(tool_guidance_lines({"Read", "Bash"})[3], "Active tools for this profile: Read, Bash");
}

TEST(PromptSections, FixedListsPerKind) {
  EXPECT_TRUE(identity_lines(Kind::Disabled).empty());
  EXPECT_TRUE(profile_guidance_lines(Kind::Disabled).empty());
  EXPECT_EQ(task_lines(Kind::Disabled).size(), 19u);
  EXPECT_EQ(task_lines(Kind::GeneralChat), task_lines(Kind::Coding));
  EXPECT_EQ(task_lines(Kind::Diagram).size(), 20u);
  EXPECT_EQ(task_lines(Kind::Story).back().rfind("Keep story structure coherent", 0), 0u);
  EXPECT_EQ(identity_lines(Kind::Story)[0], "You are Quentaro's interactive creative writing assistant.");
  EXPECT_EQ(system_lines().size(), 10u);
  EXPECT_EQ(action_care_paragraphs().size(), 7u);
  EXPECT_EQ(communication_paragraphs().size(), 5u);
  EXPECT_EQ(scratchpad_text("/s").substr(0, 24), "# Scratchpad Directory\n\n");
  EXPECT_NE(scratchpad_text("/s").find(":\n`/s`\n\nUse this directory"), std::string::npos);
}

PromptContext context_with(Json config, std::string key = "s1") {
  PromptContext context;
  context.session_key = std::move(key);
  context.runtime_config = std::move(config);
  return context;
}

SystemPrompt build(Kind kind, const std::vector<std::string>& tools, const PromptContext& context) {
  SectionStore store;
  return build_system_prompt(store, AgentProfile{kind}, tools, context);
}

TEST(SystemPrompt, GeneralChatGivesSevenStaticSectionsAndTheExactTone) {
  SystemPrompt prompt = build(Kind::GeneralChat, {}, context_with(Json::object()));
  ASSERT_EQ(prompt.sections.size(), 7u);
  EXPECT_EQ(prompt.boundary, 7u);
  EXPECT_EQ(prompt.sections[0].rfind("# Identity\nYou are Quentaro's interactive task assistant.\n", 0), 0u);
  EXPECT_EQ(prompt.sections[4],
            "# Profile Guidance\n- Answer directly and only reach for tooling when repository or "
            "runtime evidence is needed.");
  EXPECT_EQ(prompt.sections[6],
            "# Tone And Style\n"
            "- Use clear, direct prose and avoid unnecessary flourish.\n"
            "- Do not use emojis unless the user explicitly asks for them.\n"
            "- When referencing files, functions, or commands, use precise names so the user can find them quickly.\n"
            "- Do not use a colon immediately before a tool call. Tool narration should read as normal prose.\n"
            "- Do not pad tool usage with unnecessary narration.");
  EXPECT_EQ(prompt.stable_cache_key,
            platform::sha256_hex("intro:general_chat|system|doing_tasks:general_chat|actions|profile:general_chat|"
                       "tools:general_chat:none|output_efficiency|tone_and_style"));
  std::string joined;
  for (std::size_t i = 0; i < 7; ++i) joined += (i ? "\n\n" : "") + prompt.sections[i];
  EXPECT_EQ(prompt.stable_prefix_hash, platform::sha256_hex(joined));
}

TEST(SystemPrompt, DisabledAndCodingBoundariesAndStableKeys) {
  SystemPrompt disabled = build(Kind::Disabled, {}, context_with(Json::object()));
  EXPECT_EQ(disabled.sections.size(), 5u);
  EXPECT_EQ(disabled.boundary, 5u);
  EXPECT_EQ(disabled.stable_cache_key,
            platform::sha256_hex("intro:disabled|system|doing_tasks:disabled|actions|profile:disabled|"
                       "tools:disabled:none|output_efficiency|tone_and_style"));
  EXPECT_EQ(disabled.sections[0].rfind("# System\n- All text", 0), 0u);

  SystemPrompt coding = build(Kind::Coding, {"Bash", "Edit", "Read"}, context_with(Json{{"language", "fr"}}));
  EXPECT_EQ(coding.boundary, 8u);
  EXPECT_EQ(coding.sections.size(), 9u);
  EXPECT_EQ(coding.stable_cache_key,
            platform::sha256_hex("intro:coding|system|doing_tasks:coding|actions|profile:coding|"
                       "tools:coding:Bash,Edit,Read|output_efficiency|tone_and_style"));
  SystemPrompt again = build(Kind::Coding, {"Bash", "Edit", "Read"}, context_with(Json{{"memory", "m"}}));
  EXPECT_EQ(again.stable_cache_key, coding.stable_cache_key);
  EXPECT_EQ(again.stable_prefix_hash, coding.stable_prefix_hash);
  SystemPrompt reordered = build(Kind::Coding, {"Read", "Edit", "Bash"}, context_with(Json::object()));
  EXPECT_NE(reordered.stable_cache_key, coding.stable_cache_key);
}

TEST(SystemPrompt, SectionStoreKeepsTheFirstTextOfAnId) {
  SectionStore store;
  EXPECT_EQ(store.text_for("a", "first"), "first");
  EXPECT_EQ(store.text_for("a", "second"), "first");
  build_system_prompt(store, AgentProfile{Kind::Disabled}, {}, context_with(nullptr));
  EXPECT_EQ(store.size(), 6u);  // "a" and five non-blank static sections
}

TEST(SystemPrompt, EnvironmentSectionLinesAndGitProbe) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "repo" / "sub");
  { std::ofstream(dir.path() / "repo" / ".git") << "gitdir: elsewhere\n"; }
  std::string sub = (dir.path() / "repo" / "sub").string();
  Json config = {{"cwd", " "}, {"workspace_path", "  " + sub + " "}, {"platform", "linux"},
                 {"shell", "/bin/zsh"}, {"agent_profile", " coding"}};
  SystemPrompt prompt = build(Kind::GeneralChat, {}, context_with(config, " key "));
  ASSERT_EQ(prompt.sections.size(), 8u);
  EXPECT_EQ(prompt.sections[7], "# Environment\nWorking directory: " + sub +
                                    "\nInside git repository: yes\n\nPlatform: linux\nUser shell: "
                                    "/bin/zsh\nConversation key:  key \nAgent profile:  coding");

  Json missing = {{"working_directory", (dir.path() / "none" / "deeper").string()}};
  EXPECT_NE(build(Kind::Story, {}, context_with(missing)).sections.back().find("Inside git repository: no"),
            std::string::npos);
  Json shell_only = {{"shell", "bash"}, {"agent_profile", "story"}};
  EXPECT_EQ(build(Kind::Story, {}, context_with(shell_only, "k")).sections.back(),
            "# Environment\nUser shell: bash\nConversation key: k\nAgent profile: story");
  EXPECT_EQ(build(Kind::Story, {}, context_with(Json{{"agent_profile", "story"}})).sections.size(), 7u);
}

// The dynamic sections that one runtime configuration produces (after the static ones).
std::vector<std::string> dynamic_sections(Json config, PromptContext context = {}) {
  context.runtime_config = std::move(config);
  SystemPrompt prompt = build(Kind::Disabled, {}, context);
  return std::vector<std::string>(prompt.sections.begin() + static_cast<long>(prompt.boundary),
                                  prompt.sections.end());
}

TEST(SystemPrompt, DynamicSectionsFromRuntimeSettings) {
  using Sections = std::vector<std::string>;
  struct Case {
    const char* config;
    Sections expected;
  };
  const std::vector<Case> cases = {
      {R"({"max_output_tokens_override":8192})", {"# Token Budget\nTarget max output tokens for this request: 8192"}},
      {R"({"max_output_tokens_override":-1})", {"# Token Budget\nTarget max output tokens for this request: -1"}},
      {R"({"max_output_tokens_override":8192.5})", {}},
      {R"({"max_output_tokens_override":"8192","maxOutputTokensOverride":4096})", {}},
      {R"({"max_output_tokens_override":18446744073709551615})", {}},
      {R"({"allowed_tools":" Read, ,Edit "})", {"# Active Skills\nSkill-constrained tool registry: Read, Edit"}},
      {R"({"allowed_tools":[1," "]})", {}},
      {R"({"language":" ","locale":"fr"})",
       {"# Language\nAlways respond in fr. Use fr for all explanations, comments, and communications "
        "with the user. Technical terms and code identifiers should remain in their original form."}},
      {R"({"output_style":{"name":" ","prompt":"Be terse"}})", {"# Output Style: Custom\nBe terse"}},
      {R"({"output_style":{"prompt":5,"instructions":"x"}})", {}},
      {R"({"outputStyle":" plain "})", {"# Output Style\nplain"}},
      {R"({"ant_model_override":null,"system_prompt_suffix":"s"})", {}},
      {R"({"system_prompt_suffix":{"content":" x "}})", {"x"}},
      {R"({"session_memory":{"prompt":"notes"}})", {"# Memory\nnotes"}},
      {R"({"mcp_instructions":{"git":"Use git","db":""}})",
       {"# MCP Server Instructions\n\nThe following MCP servers have provided instructions for how to "
        "use their tools and resources:\n\n## git\nUse git"}},
      {R"({"mcp_instructions":[{"name":" db ","prompt":"p","instructions":" "}]})", {}},
      {R"({"mcp_instructions":[{"name":" db ","prompt":"p"}]})",
       {"# MCP Server Instructions\n\nThe following MCP servers have provided instructions for how to "
        "use their tools and resources:\n\n## db\np"}},
      {R"({"mcp_instructions":null,"mcpInstructions":"use"})", {}},
      {R"({"mcpInstructions":" use "})", {"# MCP Server Instructions\n\nuse"}},
      {R"({"brief_enabled":"YES "})", {default_brief_text()}},
      {R"({"brief_enabled":1,"brief":false,"use_brief":true})", {}},
      {R"({"brief_prompt":" ","use_brief":true})", {default_brief_text()}},
      {R"({"brief_prompt":"Short","brief":false})", {"Short"}},
      {R"({"scratchpad":"/tmp/s"})", {scratchpad_text("/tmp/s")}},
      {R"(["language","fr"])", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(dynamic_sections(json::parse(c.config)), c.expected) << c.config;
}

TEST(SystemPrompt, SkillLinesAndMetadata) {
  PromptContext context;
  context.skills = std::vector<std::string>{"pdf", " docs"};
  context.skill_context = " ctx \n";
  context.skill_meta = json::parse(R"({"a":1,"名":"值"})");
  EXPECT_EQ(dynamic_sections(Json::object(), context),
            (std::vector<std::string>{"# Active Skills\nActive skills: pdf,  docs\nSkill runtime context:\nctx\n"
                                      "Skill metadata: {\"a\":1,\"名\":\"值\"}"}));
  for (const char* empty : {"{}", "[]", "null"}) {
    PromptContext meta_only;
    meta_only.skill_meta = json::parse(empty);
    meta_only.skill_context = "   ";
    EXPECT_TRUE(dynamic_sections(Json::object(), meta_only).empty()) << empty;
  }
  PromptContext empty_string;
  empty_string.skill_meta = Json("");
  EXPECT_EQ(dynamic_sections(Json::object(), empty_string),
            (std::vector<std::string>{"# Active Skills\nSkill metadata: \"\""}));
}

}  // namespace
}  // namespace halcyra::orchestration
