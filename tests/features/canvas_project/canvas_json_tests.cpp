#include <gtest/gtest.h>

#include "features/canvas_project/canvas_json.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::canvas_project {
namespace {

using json::Json;

std::string paths_of(const std::string& text) {
  CanvasJsonExtractPathsResponse answer = extract_json_paths({text});
  if (!answer.success) return "error: " + *answer.error;
  std::string out;
  for (std::size_t i = 0; i < answer.paths->size(); ++i) out += (i ? "," : "") + (*answer.paths)[i];
  return out;
}

std::string selected(const std::string& text, const std::vector<std::string>& paths) {
  CanvasJsonExtractSelectedResponse answer = extract_selected_json({text, paths});
  return answer.success ? *answer.output_json_text : "error: " + *answer.error;
}

TEST(CanvasJsonPaths, ListMembersSortedWithoutEnteringArrays) {
  struct Case {
    std::string text;
    std::string paths;
  };
  for (const Case& c :
       {Case{"5", "$"}, Case{"[1,2]", "$"}, Case{"\"s\"", "$"}, Case{"{}", "$"},
        Case{R"({"b":{"y":1,"x":[{"z":1}]},"a":2})", "a,b,b.x,b.y"}, Case{R"({"a":{}})", "a"},
        Case{R"({"a.b":1,"a":{"b":2}})", "a,a.b"}, Case{R"({"":{"k":1}})", ",k"},
        Case{"\n\n  {\"a\":1}  \n", "a"}, Case{"   ", "error: jsonText 不能为空"},
        Case{"\u3000{\"a\":1}\u00a0", "a"}})
    EXPECT_EQ(paths_of(c.text), c.paths) << c.text;
  EXPECT_EQ(paths_of(R"({"a":1} x)").rfind("error: 解析 JSON 失败: ", 0), 0u);
  // The line of a fault counts from the first non-blank character.
  EXPECT_NE(paths_of("\n\n{\n\"a\" 1}").find("line 2"), std::string::npos)
      << paths_of("\n\n{\n\"a\" 1}");
  EXPECT_EQ(paths_of(std::string(127, '[') + std::string(127, ']')), "$");
  EXPECT_EQ(
      paths_of(std::string(128, '[') + std::string(128, ']')).rfind("error: 解析 JSON 失败: ", 0),
      0u);
}

TEST(CanvasJsonPaths, StopAtFiveThousand) {
  Json big = Json::object();
  for (int i = 0; i < 6000; ++i) big["k" + std::to_string(10000 + i)] = i;
  CanvasJsonExtractPathsResponse answer = extract_json_paths({json::dump(big)});
  ASSERT_EQ(answer.paths->size(), 5000u);
  EXPECT_EQ(answer.paths->front(), "k10000");
  EXPECT_EQ(answer.paths->back(), "k14999");
}

TEST(CanvasJsonSelected, CutsValuesOutByPath) {
  const std::string doc =
      R"({"a":1,"b":{"c":true},"list":[10,20],"o":{"0":"zero"},"n":1e2,"t":"é\u0001"})";
  struct Case {
    std::vector<std::string> paths;
    std::string output;
  };
  for (const Case& c : {
           Case{{"  a  "}, "1"},
           Case{{"a", "b"}, "{\n  \"a\": 1,\n  \"b\": {\n    \"c\": true\n  }\n}"},
           Case{{"a", " a", ""}, "{\n  \"a\": 1\n}"},
           Case{{"list[1]"}, "20"},
           Case{{"n"}, "100.0"},
           Case{{"t"}, "\"é\\u0001\""},
           Case{{"."}, selected(doc, {"$"})},
           Case{{"b . c"}, "true"},
           Case{{"", "  "}, "error: paths 不能为空"},
           Case{{"list[2]"}, "error: path 不存在: list[2]"},
           Case{{"list[x]"}, "error: path 索引缺失: list[x]"},
           Case{{"missing["}, "error: path 索引缺失: missing["},
           Case{{"list[1"}, "error: path 索引缺少 ]: list[1"},
           Case{{"list[99999999999999999999]"}, "error: path 索引非法: list[99999999999999999999]"},
           Case{{"$.a"}, "error: path 不存在: $.a"},
           Case{{"o[0]"}, "error: path 不存在: o[0]"},
           Case{{"a", "nope", "list[x]"}, "error: path 不存在: nope"},
       })
    EXPECT_EQ(selected(doc, c.paths), c.output) << c.paths.front();
  EXPECT_EQ(selected(doc, {"$"}).rfind("{\n  \"a\": 1,", 0), 0u);
  EXPECT_EQ(selected(" ", {"a"}), "error: jsonText 不能为空");
}

TEST(CanvasJsonCommands, AnswerFailuresInsideTheResult) {
  testing::TestApp app;
  auto paths = app.invoke("canvasJsonExtractPaths", {{"req", {{"jsonText", "{"}}}});
  ASSERT_TRUE(paths.ok) << paths.error;
  EXPECT_EQ(paths.value["success"], false);
  EXPECT_TRUE(paths.value["paths"].is_null());
  EXPECT_EQ(paths.value["error"].get<std::string>().rfind("解析 JSON 失败: ", 0), 0u);
  auto chosen = app.invoke("canvasJsonExtractSelected",
                           {{"req", {{"jsonText", "{\"a\":[1]}"}, {"paths", {"a"}}}}});
  EXPECT_EQ(json::dump(chosen.value),
            R"({"success":true,"outputJsonText":"[\n  1\n]","error":null})");
  EXPECT_FALSE(app.invoke("canvasJsonExtractSelected", {{"req", {{"jsonText", "{}"}}}}).ok);
}

}  // namespace
}  // namespace halcyra::canvas_project
