#include <gtest/gtest.h>

#include "features/agent_tools/text_edit.hpp"

namespace halcyra::agent_tools {
namespace {

std::string edited(std::string_view content, std::string_view old_text, std::string_view new_text,
                   bool all = false) {
  auto outcome = apply_text_edit(content, old_text, new_text, all);
  if (auto* message = std::get_if<std::string>(&outcome)) return "ERR:" + *message;
  return std::get<TextEditOutcome>(outcome).content;
}

TEST(TextEdit, LineEndingsAndQuotes) {
  EXPECT_EQ(normalize_line_endings("a\r\r\nb\rc"), "a\n\nb\nc");
  EXPECT_EQ(normalize_quotes("\u201Cx\u2019"), "\"x'");
  // Exact text wins even where a folded match would start earlier.
  EXPECT_EQ(find_actual_string("\u201Cab\u201D \"ab\"", "\"ab\""), "\"ab\"");
  EXPECT_EQ(find_actual_string("say \u201Chi\u201D", "\"hi\""), "\u201Chi\u201D");
  EXPECT_EQ(find_actual_string("abc", "x"), std::nullopt);
}

TEST(TextEdit, KeepsTheFilesQuoteStyle) {
  EXPECT_EQ(edited("say \u201Chello\u201D now", "\"hello\"", "\"bye\""),
            "say \u201Cbye\u201D now");
  EXPECT_EQ(edited("it\u2019s fine", "it's", "that's"), "that\u2019s fine");
  EXPECT_EQ(apply_curly_double_quotes("\"\"a"), "\u201C\u201Da");
}

TEST(TextEdit, ExpandsAbbreviatedTags) {
  EXPECT_EQ(edited("<name>x</name>", "<n>x</n>", "<n>y</n>"), "<name>y</name>");
}

TEST(TextEdit, CountsAndFailures) {
  EXPECT_EQ(edited("a a a", "a", "b"),
            "ERR:找到3个匹配的字符串，但replace_all为false。不要原样重试。若只想改其中一处，请把"
            "old_string扩大到包含足够上下文并确保唯一；若要改全部匹配项，请设置replace_all=true。");
  auto outcome = apply_text_edit("a a a", "a", "b", true);
  ASSERT_TRUE(std::holds_alternative<TextEditOutcome>(outcome));
  EXPECT_EQ(std::get<TextEditOutcome>(outcome).content, "b b b");
  EXPECT_EQ(std::get<TextEditOutcome>(outcome).count, 3u);
  EXPECT_EQ(edited("abc", "x", "y"), "ERR:文件中未找到要替换的字符串");
  EXPECT_EQ(edited("say \u201Chi\u201D", "\"hi\"", "\u201Chi\u201D"),
            "ERR:字符串未发生变化，编辑未生效");
}

TEST(TextEdit, DeletingALineTakesItsLineFeed) {
  EXPECT_EQ(edited("one\ntwo\nthree\n", "two", ""), "one\nthree\n");
  EXPECT_EQ(edited("one\ntwo\nthree\n", "two\n", ""), "one\nthree\n");
  EXPECT_EQ(edited("x\nx\nx", "x", "", true), "x");
}

}  // namespace
}  // namespace halcyra::agent_tools
