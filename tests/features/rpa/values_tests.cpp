#include <gtest/gtest.h>

#include "features/rpa/conditions.hpp"
#include "features/rpa/regex.hpp"
#include "features/rpa/values.hpp"
#include "util/error.hpp"
#include "tests/features/rpa/workflow_fixture.hpp"

namespace halcyra::rpa {
namespace {

using json::Json;

using testing::failure_of;

RpaVariables sample_variables() {
  return {{"first", "Ada"},
          {"last", "Lovelace"},
          {"n", 12},
          {"f", 3.0},
          {"nothing", nullptr},
          {"list", Json::array({"a", "b", "c", "d", "e", "f", "g", "h"})},
          {"short", Json::array({1, 2, 3})},
          {"obj", {{"name", "x"}, {"10", "ten"}, {"inner", {{"k", Json::array({true})}}}}}};
}

TEST(Values, PathLookup) {
  RpaVariables vars = sample_variables();
  struct Row {
    const char* path;
    std::optional<Json> value;
    const char* message;
  };
  const Row rows[] = {
      {"n", Json(12), ""},
      {"obj.inner.k[0]", Json(true), ""},
      {"obj.10", Json("ten"), ""},
      {"list.1", Json("b"), ""},
      {"list[007]", Json("h"), ""},
      {"list[+2]", Json("c"), ""},
      {"missing", std::nullopt, "变量 missing 不存在"},
      {"short[5]", std::nullopt, "变量路径 short[5] 的下标 5 不存在"},
      {"short.5", std::nullopt, "变量路径 short.5 中的 5 不存在"},
      {"short[007]", std::nullopt, "变量路径 short[007] 的下标 7 不存在"},
      {"n.sum", std::nullopt, "变量路径 n.sum 中的 sum 不存在"},
      {"short[1", std::nullopt, "变量路径缺少 ]"},
      {"short[]", std::nullopt, "变量路径 short[] 的下标不合法"},
      {"short[99999999999999999999]", std::nullopt, "变量路径 short[99999999999999999999] 的下标不合法"},
      {"short[1]x", std::nullopt, "变量路径 short[1]x 不合法"},
      {"obj.", std::nullopt, "变量路径 obj. 中的  不存在"},
  };
  for (const auto& row : rows) {
    if (row.value) {
      EXPECT_EQ(rpa_lookup_variable_path(row.path, vars), *row.value) << row.path;
    } else {
      EXPECT_EQ(failure_of([&] { rpa_lookup_variable_path(row.path, vars); }), row.message) << row.path;
    }
  }
}

TEST(Values, PlaceholderResolution) {
  RpaVariables vars = sample_variables();
  EXPECT_EQ(rpa_resolve_placeholders("  ${n}  ", vars), Json(12));
  EXPECT_EQ(rpa_resolve_placeholders("${n}x", vars), Json("12x"));
  EXPECT_EQ(rpa_resolve_placeholders("${short}", vars), Json::array({1, 2, 3}));
  EXPECT_EQ(rpa_resolve_placeholders(" Hi ${first} ${last}!", vars), Json(" Hi Ada Lovelace!"));
  EXPECT_EQ(resolve_value_placeholders("[${nothing}|${first}|${obj.inner}|${f}]", vars),
            "[|Ada|{\"k\":[true]}|3.0]");
  EXPECT_EQ(resolve_value_placeholders("${1abc} ${ first} ${first", vars), "${1abc} ${ first} ${first");
  // Full-width digits match the placeholder but are no index.
  EXPECT_EQ(failure_of([&] { resolve_value_placeholders("${short[１]}", vars); }),
            "变量路径 short[１] 的下标不合法");
  EXPECT_EQ(failure_of([&] { rpa_resolve_placeholders("a ${zz} b", vars); }), "变量 zz 不存在");
}

TEST(Values, CredentialSubstitution) {
  auto reader = [](const std::string& name) -> std::string {
    if (name == "db") return "s3cret";
    throw util::Error("读取凭据「" + name + "」失败：No matching entry found in secure storage");
  };
  EXPECT_EQ(substitute_credentials("u={{credential:db}};", reader), "u=s3cret;");
  std::string long_name(81, 'a');
  EXPECT_EQ(substitute_credentials("{{credential:" + long_name + "}}", reader),
            "{{credential:" + long_name + "}}");
  EXPECT_EQ(failure_of([&] { substitute_credentials("{{credential:a}}{{credential:b}}", reader); }),
            "读取凭据「b」失败：No matching entry found in secure storage");
  // A credential placeholder that a variable brought in is substituted as well.
  RpaVariables vars{{"p", "{{credential:db}}"}};
  EXPECT_EQ(substitute_credentials(resolve_value_placeholders("pw ${p}", vars), reader), "pw s3cret");
}

TEST(Values, TextDescriptionAndSet) {
  EXPECT_EQ(json_value_to_text(nullptr), "");
  EXPECT_EQ(json_value_to_text("中文\"q"), "中文\"q");
  EXPECT_EQ(json_value_to_text(Json::array({"中", 1.5, 3.0})), "[\"中\",1.5,3.0]");
  EXPECT_EQ(rpa_describe_value(nullptr), (Json{{"type", "null"}, {"value", "null"}}));
  EXPECT_EQ(rpa_describe_value(Json::object()), (Json{{"type", "object"}, {"value", "{}"}}));
  EXPECT_EQ(rpa_describe_value(2.5), (Json{{"type", "number"}, {"value", "2.5"}}));

  RpaVariables vars;
  EXPECT_EQ(failure_of([&] { rpa_set_variable(vars, " total", 1); }), "变量名「 total」不合法");
  EXPECT_TRUE(vars.empty());
  rpa_set_variable(vars, "_tmp1", 1);
  rpa_set_variable(vars, "_tmp1", "two");
  EXPECT_EQ(vars.at("_tmp1"), Json("two"));

  EXPECT_EQ(text_to_json_value("  "), Json(""));
  EXPECT_EQ(text_to_json_value(" [1,2] "), Json::array({1, 2}));
  EXPECT_EQ(text_to_json_value(" not json "), Json(" not json "));
}

TEST(Conditions, Operators) {
  struct Row {
    const char* op;
    Json left, right;
    std::optional<bool> answer;
    const char* message;
  };
  const Row rows[] = {
      {"equals", " 10 ", 10, true, ""},
      {"equals", "1e1", "10", true, ""},
      {"equals", "a", "A", false, ""},
      {"equals", 0.1 + 0.2, 0.3, true, ""},
      {"equals", "true", true, true, ""},
      {"equals", nullptr, "", true, ""},
      {"equals", Json::array({1, 2}), "[1,2]", true, ""},
      {"notEquals", "1.0", 1, false, ""},
      {"gt", " abc ", 1, std::nullopt, "「 abc 」不是数字"},
      {"gt", nullptr, "zz", std::nullopt, "null 不是数字"},
      {"lte", false, true, true, ""},
      {"lt", "-inf", "NaN", false, ""},
      {"gte", "+1.5", ".5", true, ""},
      {"contains", Json::array({1, 2}), "2", true, ""},
      {"contains", Json{{"name", 1}}, "name", true, ""},
      {"contains", "hello", "ell", true, ""},
      {"contains", "hello", nullptr, true, ""},
      {"notContains", "hello", "xyz", true, ""},
      {"startsWith", "hello", "he", true, ""},
      {"endsWith", "lo", "hello", false, ""},
      {"isEmpty", 0, nullptr, false, ""},
      {"isEmpty", false, nullptr, false, ""},
      {"isEmpty", Json::array(), nullptr, true, ""},
      {"isEmpty", " ", nullptr, false, ""},
      {"isNotEmpty", nullptr, nullptr, false, ""},
      {"regexMatch", "ba", "^a", false, ""},
      {"regexMatch", "x", nullptr, true, ""},
      {"regexMatch", "价格１２３", "\\d+$", true, ""},
      {"regexMatch", "a\u3000b", "a\\sb", true, ""},
      {"regexMatch", "é", "^\\w$", true, ""},
      {"regexMatch", "a", "(", std::nullopt, "正则表达式不合法：missing ): ("},
      {"Equals", 1, 1, std::nullopt, "不支持的比较运算符：Equals"},
      {"", 1, 1, std::nullopt, "不支持的比较运算符："},
  };
  for (const auto& row : rows) {
    if (row.answer) {
      EXPECT_EQ(rpa_compare_values(row.op, row.left, row.right), *row.answer)
          << row.op << " " << row.left.dump() << " " << row.right.dump();
    } else {
      EXPECT_EQ(failure_of([&] { rpa_compare_values(row.op, row.left, row.right); }), row.message)
          << row.op;
    }
  }
}

TEST(Regex, WidensClassesOutsideAndInsideBrackets) {
  EXPECT_EQ(widen_unicode_classes("\\d[\\d_]"), "\\p{Nd}[\\p{Nd}_]");
  EXPECT_EQ(widen_unicode_classes("[^\\W]\\W"), "[^\\W][^\\p{L}\\p{M}\\p{Nd}\\p{Pc}]");
  EXPECT_EQ(widen_unicode_classes("[]\\d][[:alpha:]\\s]"), "[]\\p{Nd}][[:alpha:]\\s\\x0B\\x{85}\\p{Z}]");
  EXPECT_EQ(widen_unicode_classes("\\\\d"), "\\\\d");
}

}  // namespace
}  // namespace halcyra::rpa
