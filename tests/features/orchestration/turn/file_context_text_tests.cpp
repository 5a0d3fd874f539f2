#include "features/orchestration/turn/file_context_text.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace halcyra::orchestration {
namespace {

using json::Json;

std::string numbered_text(int count, int changed = -1) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += (i == changed ? "changed " : "line ") + std::to_string(i) + "\n";
  return text;
}

TEST(FileContextText, NumberLinesSplitsOnLineFeeds) {
  EXPECT_EQ(number_lines("a\r\nb", 1), "1|a\n2|b");
  EXPECT_EQ(number_lines("a\rb", 1), "1|a\rb");
  EXPECT_EQ(number_lines("a\n", 4), "4|a");
  EXPECT_EQ(number_lines("a\n\n", 1), "1|a\n2|");
  EXPECT_EQ(number_lines("", 1), "");
}

TEST(FileContextText, ChangedExcerptAroundTheFirstDifference) {
  std::string middle = changed_file_excerpt("p", numbered_text(100), numbered_text(100, 50));
  EXPECT_EQ(middle, "File: p\n46|line 46\n47|line 47\n48|line 48\n49|line 49\n50|changed 50\n51|line 51\n"
                    "52|line 52\n53|line 53\n54|line 54");
  std::string second = changed_file_excerpt("p", numbered_text(10), numbered_text(10, 2));
  EXPECT_EQ(second.substr(0, 16), "File: p\n1|line 1");
  EXPECT_NE(second.find("\n6|line 6"), std::string::npos);
  EXPECT_EQ(second.find("7|"), std::string::npos);
  EXPECT_EQ(changed_file_excerpt("p", "a\nb\nc\nd\ne\nf\n", "a\r\nb\r\nc\r\nd\r\ne\r\nf\r\n"),
            "File: p\n1|a\n2|b\n3|c\n4|d\n5|e");
  EXPECT_EQ(changed_file_excerpt("p", "a\n", ""), "File: p\n");
}

TEST(FileContextText, RestoredBlockCutsAtCharactersWithTheNotice) {
  EXPECT_EQ(format_restored_file_block("a.txt", "x\ny"), "File: a.txt\n1|x\n2|y\n");
  std::string long_line(20000, 'z');
  std::string block = format_restored_file_block("f", long_line);
  EXPECT_EQ(block, "File: f\n1|" + std::string(16000, 'z') + "\n2|\n3|[内容已截断，请使用 Read 读取目标区域后再编辑。]\n");
  std::string wide;
  for (int i = 0; i < 16001; ++i) wide += "字";
  EXPECT_EQ(format_restored_file_block("f", wide).substr(0, 10 + 48000), "File: f\n1|" + wide.substr(0, 48000));
}

TEST(FileContextText, MessagesWrapTheParts) {
  EXPECT_TRUE(changed_files_message({}).empty());
  auto changed = changed_files_message({"File: a\n1|x", "File: b\n1|y"});
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0]["role"], "user");
  std::string content = changed[0]["content"];
  EXPECT_EQ(content.rfind("<system-reminder>\n以下文件自上次读取后已被磁盘上的内容更新", 0), 0u);
  EXPECT_NE(content.find("行号前缀不是文件内容。\n\nFile: a\n1|x\n\nFile: b\n1|y</system-reminder>"), std::string::npos);
  auto restored = restored_files_message({"File: a\n1|x\n", "File: b\n1|y\n"});
  EXPECT_NE(restored[0]["content"].get<std::string>().find("File: a\n1|x\n\nFile: b\n1|y\n</system-reminder>"),
            std::string::npos);
}

Json assistant_call(const char* id, const char* name, Json arguments) {
  return {{"role", "assistant"}, {"content", ""},
          {"tool_calls", {{{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments}}}}}}};
}

Json tool_result(const char* id, Json content) {
  return {{"role", "tool"}, {"tool_call_id", id}, {"content", content}};
}

TEST(FileContextText, HydrationPathsFromSuccessfulFileCalls) {
  std::vector<Json> history = {
      assistant_call("1", "Read", R"({"file_path":"  a.txt "})"),
      tool_result("1", "plain text that is no JSON"),
      assistant_call("2", " Edit ", {{"file_path", "b.txt"}}),
      tool_result("2", R"({"success":"false"})"),
      assistant_call("3", "Read", {{"file_path", "a.txt"}}),
      tool_result("3", {{"success", true}}),
      assistant_call("4", "Write", {{"file_path", "failed.txt"}}),
      tool_result("4", R"({"success":false})"),
      assistant_call("5", "read", {{"file_path", "lower.txt"}}),
      tool_result("5", "ok"),
      assistant_call("6", "Glob", {{"file_path", "glob.txt"}}),
      tool_result("6", "ok"),
      tool_result("7", "ok"),
      assistant_call("7", "Read", {{"file_path", "late.txt"}}),
      {{"role", "Assistant"}, {"tool_calls", {{{"id", "8"}, {"function", {{"name", "Read"}, {"arguments", R"({"file_path":"cap.txt"})"}}}}}}},
      tool_result("8", "ok"),
      assistant_call("9", "Read", "not json"),
      tool_result("9", "ok"),
      "bare",
  };
  EXPECT_EQ(hydration_paths(history), (std::vector<std::string>{"a.txt", "b.txt"}));

  std::vector<Json> many;
  for (int i = 0; i < 150; ++i) {
    std::string id = std::to_string(i);
    many.push_back(assistant_call(id.c_str(), "Read", {{"file_path", "f" + id}}));
    many.push_back(tool_result(id.c_str(), "ok"));
  }
  std::vector<std::string> paths = hydration_paths(many);
  ASSERT_EQ(paths.size(), 100u);
  EXPECT_EQ(paths.front(), "f149");
  EXPECT_EQ(paths.back(), "f50");
}

}  // namespace
}  // namespace halcyra::orchestration
