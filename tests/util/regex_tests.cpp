#include "util/regex.hpp"

#include <gtest/gtest.h>

#include "util/error.hpp"

namespace halcyra::util {
namespace {

TEST(Regex, FindsMatchesAndGroups) {
  Regex words(R"((\w+)=(\d+)?)");
  EXPECT_EQ(words.find("  key=1"), std::make_pair(std::size_t{2}, std::size_t{7}));
  EXPECT_EQ(words.find("key=1", 1), std::make_pair(std::size_t{1}, std::size_t{5}));
  EXPECT_EQ(words.find("   "), std::nullopt);
  EXPECT_EQ(words.find_group("a=7", 1), "a");
  EXPECT_EQ(words.find_group("a=7", 2), "7");
  EXPECT_EQ(words.find_group("a=", 2), std::nullopt);  // the group took no part
  EXPECT_EQ(words.find_group("a=7", 3), std::nullopt);
  // Unicode classes and case folding; invalid UTF-8 in the subject is still searched.
  EXPECT_EQ(Regex("(?i)ÄB").find("xx äb"), std::make_pair(std::size_t{3}, std::size_t{6}));
  EXPECT_EQ(Regex("b").find("a\xff"
                            "b"),
            std::make_pair(std::size_t{2}, std::size_t{3}));
}

TEST(Regex, ReplacesWithOrWithoutReferences) {
  struct Case {
    const char* pattern;
    const char* text;
    const char* replacement;
    bool expand;
    const char* out;
  };
  const Case cases[] = {
      {R"((\w+)=(\w+))", "a=b c=d", "$2=$1 $$", true, "b=a $ d=c $"},
      {R"((?<k>\w+)=)", "x=", "${k}:$k-$9", true, "x:x-"},
      {R"((\w+)=)", "x=", "$1", false, "$1"},
      {"", "ab", "-", false, "-a-b-"},
      {"x*", "é", "-", false, "-é-"},  // an empty match steps over a whole character
  };
  for (const auto& c : cases)
    EXPECT_EQ(Regex(c.pattern).replace_all(c.text, c.replacement, c.expand), c.out) << c.pattern;
}

TEST(Regex, ABrokenPatternThrowsTheEnginesText) {
  try {
    Regex("(");
    ADD_FAILURE() << "compiled a broken pattern";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("regex parse error at offset 1: ", 0), 0u) << e.what();
  }
}


TEST(Regex, RunawayBacktrackingFailsInsteadOfFindingNothing) {
  const std::string line = std::string(28, 'a') + "!";
  for (const char* pattern : {"(a+)+$", "(a+)+b|!"}) {
    Regex regex(pattern);
    EXPECT_THROW(regex.find(line), Error) << pattern;
    EXPECT_THROW(regex.replace_all(line, "x", false), Error) << pattern;
    try {
      regex.find_group(line, 0);
      ADD_FAILURE() << pattern << " answered";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "regex match failed: match limit exceeded");
    }
  }
  // A heavy but finite search still answers.
  EXPECT_EQ(Regex("(a|aa)+$").find(std::string(2000, 'a'))->second, 2000u);
}

}  // namespace
}  // namespace halcyra::util
