// The pattern kinds: matches with character offsets and groups, flags, wildcards, extraction
// presets and replacement with group references, each with the refusals that stop a node.
#include <gtest/gtest.h>

#include <string>

#include "tests/features/rpa/node_fixture.hpp"

namespace halcyra::rpa {
namespace {

using json::Json;

class PatternNodes : public testing::RpaNodeTest {
 protected:
  PatternNodes() : RpaNodeTest("exec-pattern", "wf-pattern1") {}
  // A branch node's message and branch.
  std::string branch(const std::string& kind, Json config) {
    try {
      auto result = rpa_execute_node(ctx_, testing::node("n", kind, std::move(config)));
      return result.message + " | " + result.handle.value_or("");
    } catch (const std::exception& e) {
      return std::string("failed: ") + e.what();
    }
  }
};

TEST_F(PatternNodes, MatchesCountCharactersAndKeepGroups) {
  // The third and fourth characters of a Chinese text: offsets in characters, not bytes.
  EXPECT_EQ(out("regexMatches", {{"input", "我们在上海工作"}, {"pattern", "在(上)(x)?"}}),
            Json::parse(R"([{"match":"在上","start":2,"end":4,"groups":["上",null]}])"));
  EXPECT_EQ(out("regexMatches", {{"input", "a1 b22 c333"}, {"pattern", "(?P<l>[a-z])(\\d+)"}}),
            Json::parse(R"([{"match":"a1","start":0,"end":2,"groups":["a","1"]},
                            {"match":"b22","start":3,"end":6,"groups":["b","22"]},
                            {"match":"c333","start":7,"end":11,"groups":["c","333"]}])"));
  Json empty = out("regexMatches", {{"input", "abc"}, {"pattern", "x*"}});
  ASSERT_EQ(empty.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(empty[i]["start"], i);
    EXPECT_EQ(empty[i]["end"], i);
    EXPECT_EQ(empty[i]["groups"], Json::array());
  }
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += "x" + std::to_string(i) + " ";
  EXPECT_EQ(out("regexMatches", {{"input", sixty}, {"pattern", "x\\d+"}}).size(), 50u);
  // Unicode classes: \d takes other scripts' digits.
  EXPECT_EQ(out("regexMatches", {{"input", "٣4"}, {"pattern", "\\d+"}})[0]["end"], 2);

  struct Case {
    Json config;
    Json expected;
  };
  const Case cases[] = {
      {{{"input", "A\nb"}, {"pattern", "^b$"}, {"flags", "M"}},
       Json::parse(R"([{"match":"b","start":2,"end":3,"groups":[]}])")},
      {{{"input", "A\nb"}, {"pattern", "a.B"}, {"flags", "IMSis"}},
       Json::parse(R"([{"match":"A\nb","start":0,"end":3,"groups":[]}])")},
      {{{"input", "A\nb"}, {"pattern", "a.B"}, {"flags", "i"}}, Json::array()},
      {{{"input", "x"}, {"pattern", "x"}, {"flags", "g"}}, "failed: 不支持的正则标记：g"},
      {{{"input", "x"}, {"pattern", "x"}, {"flags", "i m"}}, "failed: 不支持的正则标记： "},
      {{{"input", "x"}, {"pattern", "  "}}, "failed: 正则表达式不能为空"},
      {{{"input", "x"}, {"pattern", "("}}, "failed: 正则表达式不合法：missing ): ("},
      {{{"input", "x"}, {"pattern", "(a)\\1"}}, "failed: 正则表达式不合法：invalid escape sequence: \\1"},
      {{{"input", "x"}, {"pattern", " " + std::string(1000, 'x') + " "}},
       Json::parse(R"([])")},
      {{{"input", "x"}, {"pattern", std::string(1001, 'x')}}, "failed: 正则表达式超过 1000 个字符"},
  };
  for (const auto& c : cases) EXPECT_EQ(out("regexMatches", c.config), c.expected) << c.config;
  EXPECT_EQ(out("regexMatches", {{"input", std::string(2'000'001, 'a')}, {"pattern", "a"}}),
            "failed: 文本超过 200 万字符");
}

TEST_F(PatternNodes, TestsAndWildcards) {
  EXPECT_EQ(branch("regexTest", {{"pattern", "B\\d"}, {"input", "ab1"}}), "正则未命中 | false");
  EXPECT_EQ(branch("regexTest", {{"pattern", "B\\d"}, {"input", "ab1"}, {"ignoreCase", true}}),
            "正则命中 | true");
  EXPECT_EQ(branch("regexTest", {{"pattern", ""}}), "failed: 正则表达式不能为空");
  EXPECT_EQ(branch("regexTest", {{"pattern", "("}}).rfind("failed: 正则表达式不合法：", 0), 0u);

  struct Case {
    const char* pattern;
    const char* input;
    bool ignore_case;
    bool hit;
  };
  const Case cases[] = {
      {"*.TXT", "report.txt", true, true},     {"*.TXT", "report.txt.bak", true, false},
      {"*.TXT", "report.txt", false, false},   {"a?c", "abc", true, true},
      {"a?c", "ac", true, false},              {"a?c", "a\nc", true, false},
      {"[x](y)+{z}\\", "[x](y)+{z}\\", false, true}, {"报告*", "报告2024", true, true},
      {"a.c", "abc", true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(branch("textWildcard",
                     {{"pattern", c.pattern}, {"input", c.input}, {"ignoreCase", c.ignore_case}}),
              c.hit ? "通配符命中 | true" : "通配符未命中 | false")
        << c.pattern << " on " << c.input;
  EXPECT_EQ(branch("textWildcard", {{"pattern", std::string(1000, '?')}, {"input", "x"}}),
            "通配符未命中 | false");
  EXPECT_EQ(branch("textWildcard", {{"pattern", std::string(1001, '?')}, {"input", "x"}}),
            "failed: 通配符超过 1000 个字符");
  EXPECT_EQ(branch("textWildcard", {{"pattern", "x"}, {"input", std::string(100'001, 'x')}}),
            "failed: 文本超过 10 万字符");
}

TEST_F(PatternNodes, ExtractAndReplace) {
  struct Case {
    const char* kind;
    Json config;
    Json expected;
  };
  const Case cases[] = {
      {"regexExtract", {{"input", "12-x 34-x"}, {"pattern", "(\\d+)-x"}}, "12"},
      {"regexExtract", {{"input", "12-x 34-x"}, {"pattern", "(\\d+)-x"}, {"all", true}},
       Json{"12", "34"}},
      {"regexExtract", {{"input", "12-x 34-x"}, {"pattern", "\\d+"}}, "12"},
      {"regexExtract", {{"input", "ab"}, {"pattern", "(x)?b"}}, "b"},
      {"regexExtract", {{"input", "ab"}, {"pattern", "z"}}, nullptr},
      {"regexExtract", {{"input", "ab"}, {"pattern", "z"}, {"all", true}}, Json::array()},
      {"stringExtract", {{"input", "call 8613812345678!"}, {"mode", "phone"}}, "13812345678"},
      {"stringExtract", {{"input", "1381234567"}, {"mode", "phone"}}, nullptr},
      {"stringExtract", {{"input", "a1b22"}, {"mode", "other"}, {"all", true}}, Json{"1", "22"}},
      {"stringExtract", {{"input", "a1b22"}}, "1"},
      {"stringExtract", {{"input", "Mail X.Y@Ex.com now"}, {"mode", "email"}}, "X.Y@Ex.com"},
      {"stringExtract", {{"input", "see https://a.b/c?d=1 <x>"}, {"mode", "url"}}, "https://a.b/c?d=1"},
      {"stringExtract", {{"input", "11010519491231002X"}, {"mode", "idNumber"}}, "11010519491231002X"},
      {"stringExtract", {{"input", "ABab"}, {"mode", "regex"}, {"pattern", "a"}, {"ignoreCase", true},
                         {"all", true}}, Json{"A", "a"}},
      {"stringExtract", {{"input", "x"}, {"mode", "regex"}}, "failed: 正则表达式不能为空"},
      {"stringReplace", {{"input", "aaa"}, {"search", "aa"}, {"replacement", "b"}}, "ba"},
      {"stringReplace", {{"input", "a.c"}, {"search", "."}, {"replacement", "$1"}}, "a$1c"},
      {"stringReplace", {{"input", "me@x"}, {"search", "(\\w+)@"}, {"replacement", "[$1]"}, {"useRegex", true}},
       "[me]x"},
      {"stringReplace", {{"input", "ab-cd"}, {"search", "(?P<l>\\w)(\\w)"}, {"replacement", "$2$l$$"},
                         {"useRegex", true}}, "ba$-dc$"},
      {"stringReplace", {{"input", "ab"}, {"search", "(x)?b"}, {"replacement", "<$1$9$none>"},
                         {"useRegex", true}}, "a<>"},
      {"stringReplace", {{"input", "abc"}, {"search", ""}, {"replacement", "$1x"}, {"useRegex", true}},
       "failed: 查找内容不能为空"},
      {"stringReplace", {{"input", "abc"}, {"search", "x*"}, {"replacement", "-"}, {"useRegex", true}},
       "-a-b-c-"},
      {"stringReplace", {{"input", "a b"}, {"search", " "}, {"replacement", "_"}}, "a_b"},
  };
  for (const auto& c : cases) EXPECT_EQ(out(c.kind, c.config), c.expected) << c.kind << " " << c.config;
  std::string many;
  for (int i = 0; i < 10'050; ++i) many += "1 ";
  EXPECT_EQ(out("stringExtract", {{"input", many}, {"all", true}}).size(), 10'000u);
}

}  // namespace
}  // namespace halcyra::rpa
