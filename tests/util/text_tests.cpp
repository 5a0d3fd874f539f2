#include "util/text.hpp"

#include <gtest/gtest.h>

namespace halcyra::util {
namespace {

TEST(Split, KeepsEveryPieceBetweenSeparators) {
  struct Case {
    std::string_view text;
    char separator;
    std::vector<std::string_view> pieces;
  };
  const Case cases[] = {
      {"", ',', {""}},
      {"a", ',', {"a"}},
      {"a,,b", ',', {"a", "", "b"}},
      {",a,", ',', {"", "a", ""}},
      {"one\ntwo\n", '\n', {"one", "two", ""}},
      {"x\r\ny", '\n', {"x\r", "y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.text, c.separator), c.pieces) << c.text;
}

TEST(UnicodeLower, LowersEachCharacterAndReplacesBrokenBytes) {
  EXPECT_EQ(unicode_lower("ABC déF ÄÖÜ ΣΑΣ"), "abc déf äöü σασ");
  EXPECT_EQ(unicode_lower("A\xff"
                          "B"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_TRUE(is_unicode_upper(U'Ä'));
  EXPECT_FALSE(is_unicode_upper(U'ä'));
  EXPECT_EQ(unicode_lower_char(U'Z'), U'z');
}

}  // namespace
}  // namespace halcyra::util
