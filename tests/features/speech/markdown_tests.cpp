// Cutting Markdown into pass-through segments and prose blocks, and cleaning model answers.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "features/speech/markdown.hpp"

namespace halcyra::speech {
namespace {

// Segments written as "T:" (a block for the model) or "P:" (copied) before their text.
std::vector<std::string> shape(const std::string& content) {
  std::vector<std::string> out;
  for (const auto& segment : split_markdown_segments(content))
    out.push_back((segment.passthrough ? "P:" : "T:") + segment.text);
  return out;
}

TEST(MarkdownSegments, FencesSeparatorsAndBlocks) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"one paragraph", "Hello\n", {"T:Hello\n"}},
      {"short paragraphs stay one block", "a\n\nb", {"T:a\n\nb"}},
      {"four line feeds split with one separator", "a\n\n\n\nb", {"T:a", "P:\n\n", "T:b"}},
      {"three line feeds stay one block", "a\n\n\nb", {"T:a\n\n\nb"}},
      {"fence with language and indentation",
       "x\n  ```cpp\nint a;\n\n```\ny\n",
       {"T:x\n", "P:  ```cpp\nint a;\n\n", "P:```\n", "T:y\n"}},
      {"tilde fence is prose", "~~~\ncode\n~~~\n", {"T:~~~\ncode\n~~~\n"}},
      {"unclosed fence keeps the rest", "a\n```\nb\n\nc\n", {"T:a\n", "P:```\nb\n\nc\n"}},
      {"fence closed on its own line flips", "```x```\nb\n", {"P:```x```\nb\n"}},
      {"blank run between fences", "```\n```\n\n```\n```\n",
       {"P:```\n", "P:```\n", "P:\n\n", "P:```\n", "P:```\n"}},
  };
  for (const auto& c : cases) EXPECT_EQ(shape(c.content), c.expected) << c.name;
}

TEST(MarkdownSegments, BlockLimitCountsCharacters) {
  // 2500 characters of a two-byte letter: 1200, 1200 and 100, nothing between them.
  std::string letter = "é";
  std::string long_paragraph;
  for (int i = 0; i < 2500; ++i) long_paragraph += letter;
  auto segments = split_markdown_segments(long_paragraph);
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_EQ(segments[0].text.size(), 2400u);
  EXPECT_EQ(segments[1].text.size(), 2400u);
  EXPECT_EQ(segments[2].text.size(), 200u);

  std::string exact(1200, 'x');
  EXPECT_EQ(split_markdown_segments(exact).size(), 1u);

  std::string p700(700, 'a'), p500(500, 'b');
  EXPECT_EQ(shape(p700 + "\n\n" + p700),
            (std::vector<std::string>{"T:" + p700, "P:\n\n", "T:" + p700}));
  EXPECT_EQ(shape(p500 + "\n\n" + p500), (std::vector<std::string>{"T:" + p500 + "\n\n" + p500}));
}

TEST(MarkdownClean, AnswersLoseMarkersAndEchoes) {
  std::string prompt = build_translation_prompt("English", "你好");
  EXPECT_EQ(prompt,
            "Translate the following text into English. Note that you should only output the "
            "translated result without any additional explanation:\n\n你好");
  struct Case {
    const char* name;
    std::string raw;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"plain", "  Hello\r\nworld \n", "Hello\nworld"},
      {"end markers only", "[end of text]<|endoftext|>", ""},
      {"assistant marker keeps the tail", "junk<｜hy_Assistant｜> Hello <｜hy_place▁holder▁no▁2｜>",
       "Hello"},
      {"whole prompt echoed", prompt + "\n Hello", "Hello"},
      {"prompt after blanks", "  \n" + prompt + " Hi", "Hi"},
      {"instruction echo up to the blank line", "Translate the following text into X:\n\nHi", "Hi"},
      {"instruction echo without a blank line stays", "Translate the following text into X: Hi",
       "Translate the following text into X: Hi"},
      {"source echo", "你好 Hello", "Hello"},
      {"only the source", "你好", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_model_output(c.raw, prompt, "你好"), c.expected) << c.name;
}

}  // namespace
}  // namespace halcyra::speech
