// The variable and text node families, each run as a workflow node runs: parameters from the
// node's config, results in the output variable.
#include <gtest/gtest.h>

#include <string>

#include "tests/features/rpa/command_fixture.hpp"
#include "features/rpa/expression.hpp"
#include "features/rpa/nodes_dict.hpp"
#include "features/rpa/node_results.hpp"
#include "features/rpa/nodes_math.hpp"
#include "features/rpa/nodes_text.hpp"
#include "features/rpa/nodes_variables.hpp"
#include "features/rpa/runner.hpp"
#include "tests/features/rpa/workflow_fixture.hpp"

namespace halcyra::rpa {
namespace {

using json::Json;
using testing::failure_of;

class ValueNodes : public testing::RpaCommandTest {
 protected:
  // The value the node stored in "out", or "failed: <text>".
  Json run(const std::string& kind, Json config) {
    config["outputVariable"] = "out";
    context_.variables.erase("out");
    try {
      rpa_execute_node(context_, testing::node("n", kind, config));
    } catch (const std::exception& e) {
      return std::string("failed: ") + e.what();
    }
    return context_.variables.count("out") ? context_.variables.at("out") : Json("(nothing)");
  }
  std::stop_source stop_;
  RpaExecutionContext context_{app_.app(), "exec-values", "wf-values", stop_.get_token(), {},
                               std::nullopt};
};

TEST_F(ValueNodes, SetVariableConvertsByValueType) {
  struct Case {
    Json value;
    std::string type;
    Json expected;
  };
  const Case cases[] = {
      {"True", "boolean", false},
      {" true ", "boolean", true},
      {"[1,2]", "", Json::array({1, 2})},
      {"abc", "", "abc"},
      {"  ", "", ""},
      {"4.0", "number", 4},
      {"2.5", "number", 2.5},
      {12, "string", "12"},
      {"{\"a\":1}", "json", Json{{"a", 1}}},
  };
  for (const Case& c : cases) {
    auto message = rpa_execute_node(
        context_, testing::node("n", "setVariable",
                                {{"variableName", "v"}, {"variableValue", c.value}, {"valueType", c.type}}));
    EXPECT_EQ(context_.variables.at("v"), c.expected) << c.value << " as " << c.type;
    EXPECT_EQ(message.message, "v = " + rpa_value_preview(c.expected, *context_.secrets));
  }
  context_.variables.erase("v");
  EXPECT_EQ(failure_of([&] {
              rpa_execute_node(context_, testing::node("n", "setVariable",
                                                       {{"variableName", "v"},
                                                        {"variableValue", "{oops"},
                                                        {"valueType", "json"}}));
            }).rfind("JSON 不合法：", 0),
            0u);
  EXPECT_EQ(context_.variables.count("v"), 0u);
  EXPECT_EQ(failure_of([&] {
              rpa_execute_node(context_, testing::node("n", "setVariable",
                                                       {{"variableName", "9x"}, {"variableValue", 1}}));
            }).find("不合法") != std::string::npos,
            true);
}

TEST_F(ValueNodes, IncrementCountsFromZeroAndRefusesText) {
  auto inc = [&](Json step) {
    Json config{{"variableName", "n"}};
    if (!step.is_null()) config["step"] = step;
    rpa_execute_node(context_, testing::node("n", "incrementVariable", config));
    return context_.variables.at("n");
  };
  EXPECT_EQ(inc(nullptr), 1);
  EXPECT_EQ(inc(4), 5);
  EXPECT_EQ(inc(0.5), 5.5);
  context_.variables["n"] = true;
  EXPECT_EQ(inc(nullptr), 2);
  context_.variables["n"] = "abc";
  EXPECT_NE(failure_of([&] { inc(nullptr); }), "(no failure)");
  EXPECT_EQ(context_.variables.at("n"), "abc");
}

TEST_F(ValueNodes, TypeConvertJsonAndRandom) {
  EXPECT_EQ(run("typeConvert", {{"input", "3.9"}, {"targetType", "integer"}}), 3);
  EXPECT_EQ(run("typeConvert", {{"input", "-3.9"}, {"targetType", "integer"}}), -3);
  EXPECT_EQ(run("typeConvert", {{"input", "1e300"}, {"targetType", "integer"}}),
            std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(run("typeConvert", {{"input", "4.0"}, {"targetType", "number"}}), 4);
  EXPECT_EQ(run("typeConvert", {{"input", "True"}, {"targetType", "boolean"}}), true);
  EXPECT_EQ(run("typeConvert", {{"input", "是"}, {"targetType", "boolean"}}), true);
  EXPECT_EQ(run("typeConvert", {{"input", 0}, {"targetType", "boolean"}}), false);
  EXPECT_EQ(run("typeConvert", {{"input", "[1]"}, {"targetType", "list"}}), Json::array({1}));
  EXPECT_EQ(run("typeConvert", {{"input", "abc"}, {"targetType", "x"}}).get<std::string>().rfind(
                "failed: JSON 不合法：", 0),
            0u);
  EXPECT_EQ(run("jsonParse", {{"input", " {\"k\":[1,2]} "}}), Json({{"k", {1, 2}}}));
  EXPECT_EQ(run("jsonParse", {{"input", "[1] x"}}).get<std::string>().rfind("failed: JSON 解析失败：", 0),
            0u);
  EXPECT_EQ(run("jsonStringify", {{"input", "abc"}}), "\"abc\"");
  EXPECT_EQ(run("jsonStringify", {{"input", Json{{"a", 1}}}, {"pretty", true}}), "{\n  \"a\": 1\n}");
  EXPECT_EQ(run("randomNumber", {{"min", 5}, {"max", 5}}), 5);
  EXPECT_EQ(run("randomNumber", {{"min", 5}, {"max", 5}, {"integer", false}}), 5);
  EXPECT_EQ(run("randomNumber", {{"min", 6}, {"max", 5}}), "failed: 最小值不能大于最大值");
  EXPECT_NE(run("randomNumber", {{"min", 0.2}, {"max", 0.8}}).get<std::string>().rfind("failed: ", 0),
            std::string::npos);
  for (int i = 0; i < 200; ++i) {
    Json drawn = run("randomNumber", {{"min", -2}, {"max", 2}});
    ASSERT_TRUE(drawn.is_number_integer());
    ASSERT_GE(drawn.get<int>(), -2);
    ASSERT_LE(drawn.get<int>(), 2);
  }
  EXPECT_EQ(run("setVariableX", {}), "failed: 不支持的节点类型：setVariableX");
}

TEST_F(ValueNodes, StringOperations) {
  struct Case {
    std::string kind;
    Json config;
    Json expected;
  };
  const Case cases[] = {
      {"stringConcat", {{"input", "ab"}, {"text2", "cd"}}, "abcd"},
      {"stringSplit", {{"input", "a,,b,"}, {"separator", ","}}, Json::array({"a", "", "b", ""})},
      {"stringSplit", {{"input", ""}, {"separator", ","}}, Json::array({""})},
      {"stringSplit", {{"input", "a中"}, {"separator", ""}}, Json::array({"a", "中"})},
      {"stringJoin", {{"list", Json::array({1, "a", nullptr, true})}, {"separator", "-"}}, "1-a--true"},
      {"stringJoin", {{"list", "[\"x\",\"y\"]"}}, "xy"},
      {"stringTrim", {{"input", "\u3000 a b\t\n"}}, "a b"},
      {"stringStrip", {{"input", "  a  "}, {"mode", "trimLeft"}}, "a  "},
      {"stringStrip", {{"input", "  a  "}, {"mode", "trimRight"}}, "  a"},
      {"stringCase", {{"input", "hello  wORLD\tfoo"}}, "Hello  World\tfoo"},
      {"stringCase", {{"input", "hELLO wORLD"}, {"mode", "capitalize"}}, "Hello world"},
      {"stringCase", {{"input", "straße"}, {"mode", "upper"}}, "STRASSE"},
      {"stringCase", {{"input", "ÀΣB"}, {"mode", "lower"}}, "àσb"},
      {"stringCase", {{"input", "ßa"}, {"mode", "capitalize"}}, "SSa"},
      {"stringSubstring", {{"input", "abcdef"}, {"start", -2}}, "ef"},
      {"stringSubstring", {{"input", "abcdef"}, {"end", -2}}, "abcde"},
      {"stringSubstring", {{"input", "abcdef"}, {"start", 4}, {"end", 2}}, ""},
      {"stringSubstring", {{"input", "abcdef"}, {"start", 2.5}}, "def"},
      {"stringSubstring", {{"input", "abcdef"}, {"start", -10}}, "abcdef"},
      {"stringSubstring", {{"input", "中文ab"}, {"start", 1}, {"end", 3}}, "文a"},
      {"stringLength", {{"input", "中文ab"}}, 4},
      {"stringPad", {{"input", "7"}, {"length", 3}, {"pad", "0"}, {"side", "padLeft"}}, "007"},
      {"stringPad", {{"input", "x"}, {"length", 5}, {"pad", "ab"}}, "xabab"},
      {"stringPad", {{"input", "hello"}, {"length", 3}}, "hello"},
      {"stringPad", {{"input", "hello"}, {"length", -1}}, "hello"},
      {"stringPad", {{"input", "x"}, {"length", 3}}, "x  "},
      {"stringCut", {{"input", "  abcdef  "}, {"mode", "cutSearch"}, {"search", "cd"}, {"length", 2}}, "cd"},
      {"stringCut", {{"input", "abcdef"}, {"mode", "cutSearch"}, {"search", "cd"}}, "cdef"},
      {"stringCut", {{"input", "abcdef"}, {"mode", "cutIndex"}, {"index", 6}}, ""},
      {"stringCut", {{"input", "abcdef"}, {"mode", "cutIndex"}, {"index", 7}}, "failed: 起点超出文本范围"},
      {"stringCut", {{"input", "abcdef"}, {"mode", "cutSearch"}, {"search", "zz"}}, "failed: 未找到指定文本"},
      {"stringCut", {{"input", "abcdef"}, {"mode", "cutSearch"}}, "failed: 查找内容不能为空"},
      {"stringCut", {{"input", "abcdef"}, {"length", -3}}, ""},
      {"stringCut", {{"input", "  "}}, "failed: 文本不能为空"},
      {"stringCount", {{"input", "aaaa"}, {"search", "aa"}}, 2},
      {"stringCount", {{"input", "a1b22c333"}, {"search", "\\d+"}, {"useRegex", true}}, 3},
      {"stringCount", {{"input", "AbaB"}, {"search", "ab"}, {"useRegex", true}, {"ignoreCase", true}}, 2},
      {"stringCount", {{"input", "中文"}, {"search", "x*"}, {"useRegex", true}}, 3},
      {"stringCount", {{"input", "a"}, {"search", "("}, {"useRegex", true}}, "failed: 正则表达式不合法：missing ): ("},
      {"stringCount", {{"input", "a"}}, "failed: 查找内容不能为空"},
      {"stringconcat", {}, "failed: 不支持的节点类型：stringconcat"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.kind, c.config), c.expected) << c.kind << " " << c.config;
}

TEST_F(ValueNodes, QueryStringsBothWays) {
  EXPECT_EQ(run("queryParse", {{"input", "https://x.test/p?a=1&b=x+y&a=3&c=%E4%B8%AD"}}),
            Json::parse(R"({"a":"3","b":"x y","c":"中"})"));
  EXPECT_EQ(run("queryParse", {{"input", "??k=v&&e"}}), Json::parse(R"({"k":"v","e":""})"));
  EXPECT_EQ(run("queryParse", {{"input", "https://x.test/p"}}), Json::object());
  EXPECT_EQ(run("queryParse", {{"input", " "}}), "failed: 网址不能为空");
  std::string many;
  for (int i = 0; i < 205; ++i) many += "k" + std::to_string(i) + "=1&";
  EXPECT_EQ(run("queryParse", {{"input", many}}).size(), 200u);

  EXPECT_EQ(encode_query_pair("a b", "x+y"), "a+b=x%2By");
  EXPECT_EQ(encode_query_pair("k", "é"), "k=%C3%A9");
  EXPECT_EQ(encode_query_pair("k", ""), "k=");
  EXPECT_EQ(encode_query_pair("k", true), "k=true");
  EXPECT_EQ(encode_query_pair("k", 1.5), "k=1.5");
  EXPECT_EQ(encode_query_pair("k", Json::array({1})), "k=%5B1%5D");
  EXPECT_NO_THROW(encode_query_pair("k", std::string(10000, 'a')));
  EXPECT_EQ(failure_of([] { encode_query_pair("k", std::string(10001, 'a')); }), "参数值超过 1 万字符");

  EXPECT_EQ(run("queryBuild", {{"input", Json::parse(R"({"q":"a b","skip":null,"t":[1,"x"]})")}}),
            "q=a+b&t=1&t=x");
  EXPECT_EQ(run("queryBuild", {{"input", "{\"n\":2}"}}), "n=2");
  EXPECT_EQ(run("queryBuild", {{"input", "[1]"}}), "failed: 查询参数必须是对象");
  EXPECT_EQ(run("queryBuild", {{"input", Json{{"a", nullptr}}}}), "failed: 查询参数不能为空");
  EXPECT_EQ(run("queryBuild", {{"input", Json{{std::string(201, 'k'), 1}}}}),
            "failed: 参数名超过 200 个字符");
  Json big{{"k", Json::array()}};
  for (int i = 0; i < 201; ++i) big["k"].push_back(i);
  EXPECT_EQ(run("queryBuild", {{"input", big}}), "failed: 查询参数超过 200 个");
}

TEST_F(ValueNodes, DictionariesCreateChangeAndRead) {
  EXPECT_EQ(run("dictCreate", {}), "failed: 初始内容必须是 JSON 对象");
  EXPECT_EQ(run("dictCreate", {{"items", "  "}}), Json::object());
  EXPECT_EQ(run("dictCreate", {{"items", "[1]"}}), "failed: 初始内容必须是 JSON 对象");
  EXPECT_EQ(run("dictCreate", {{"items", "abc"}}), "failed: 初始内容必须是 JSON 对象");
  EXPECT_EQ(run("dictCreate", {{"items", "{\"a\":1}"}}), Json({{"a", 1}}));
  EXPECT_EQ(run("dictCreate", {{"items", Json{{"a", 1}}}}), Json({{"a", 1}}));

  auto change = [&](const std::string& kind, const std::string& key, Json value = nullptr) {
    Json config{{"variableName", "d"}, {"key", key}};
    if (kind == "dictSet") config["value"] = value;
    return rpa_execute_node(context_, testing::node("n", kind, config)).message;
  };
  EXPECT_EQ(failure_of([&] { change("dictDelete", "a"); }), "变量 d 不存在");
  EXPECT_EQ(change("dictSet", "a", 1), "d.a 已设置");
  change("dictSet", "b", 2);
  change("dictSet", "c", 3);
  change("dictSet", "a", 9);
  EXPECT_EQ(json::dump(context_.variables.at("d")), R"({"a":9,"b":2,"c":3})");
  EXPECT_EQ(change("dictDelete", "a"), "d.a 已删除");
  EXPECT_EQ(json::dump(context_.variables.at("d")), R"({"c":3,"b":2})");
  EXPECT_EQ(change("dictDelete", "zz"), "d.zz 已删除");
  context_.variables["d"] = "{\"a\":1}";
  EXPECT_EQ(failure_of([&] { change("dictSet", "a", 1); }), "变量 d 不是字典");
  EXPECT_EQ(failure_of([&] { change("dictSet", " ", 1); }), "键不能为空");

  Json nested = Json::parse(R"({"a":{"b":1},"a.b":7,"n":5,"z":null})");
  EXPECT_EQ(run("dictGet", {{"dict", nested}, {"key", "a.b"}}), 1);
  EXPECT_EQ(run("dictGet", {{"dict", nested}, {"key", "n.x"}, {"defaultValue", "D"}}), "D");
  EXPECT_EQ(run("dictGet", {{"dict", nested}, {"key", "z"}, {"defaultValue", "D"}}), "D");
  EXPECT_EQ(run("dictKeys", {{"dict", nested}}), Json::parse(R"(["a","a.b","n","z"])"));
  EXPECT_EQ(run("dictValues", {{"dict", "{\"x\":[1]}"}}), Json::parse("[[1]]"));
  EXPECT_EQ(json::dump(run("dictMerge", {{"dict", Json::parse(R"({"a":1,"b":{"x":1}})")},
                                         {"dict2", Json::parse(R"({"b":{"y":2},"c":3})")}})),
            R"({"a":1,"b":{"y":2},"c":3})");
  auto has = [&](const std::string& key) {
    auto out = rpa_execute_node(context_, testing::node("n", "dictHasKey", {{"dict", nested}, {"key", key}}));
    return out.message + " " + out.handle.value_or("?");
  };
  EXPECT_EQ(has("a.b"), "键 a.b 存在 true");
  EXPECT_EQ(has("z"), "键 z 存在 true");
  EXPECT_EQ(has("q"), "键 q 不存在 false");
  EXPECT_EQ(json::dump(run("dictInvert", {{"dict", Json::parse(R"({"x":"k","y":"k"})")}})), R"({"k":"y"})");
  EXPECT_EQ(json::dump(run("dictInvert", {{"dict", Json::parse(R"({"x":true,"y":2,"w":2.0})")}})),
            R"({"true":"x","2":"y","2.0":"w"})");
  EXPECT_EQ(run("dictInvert", {{"dict", Json::parse(R"({"x":null})")}}),
            "failed: 键 x 的值不是文本、数字或布尔，不能反转");
}

TEST_F(ValueNodes, DictionaryPaths) {
  Json value = Json::parse(R"({"a":[{"b":"first"},{"b":"last"}],"m":{"b":2},"k]":4})");
  struct Case {
    std::string path;
    Json expected;
  };
  const Case cases[] = {
      {"a[0].b", "first"},   {"a.[0].b", "first"}, {"m..b", 2},
      {"a[-1].b", "last"},   {"a[ -2 ].b", "first"}, {"a[+1]b", "last"},
      {"a[5]", "D"},         {"a[-3]", "D"},       {"x.y.z", "D"},
      {"k]", 4},             {"[1]", "failed: 路径指向的值不是列表"},
      {"a[x]", "failed: 路径下标必须是整数"},     {"a[+-1]", "failed: 路径下标必须是整数"},
      {"a[99999999999999999999]", "failed: 路径下标必须是整数"},
      {"a[0", "failed: 路径里的下标缺少 ]"},     {".a", "failed: 路径格式不合法"},
      {"x[0]", "failed: 路径指向的值不是列表"}, {"  ", "failed: 路径不能为空"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(run("dictGetPath", {{"dict", value}, {"path", c.path}, {"defaultValue", "D"}}), c.expected)
        << c.path;
  EXPECT_EQ(run("dictClear", {}), "failed: 不支持的节点类型：dictClear");
}

TEST_F(ValueNodes, ExpressionEvaluator) {
  struct Case {
    std::string text;
    Json expected;  // a number, or the failure text
  };
  const Case cases[] = {
      {"1 + 2 * 3", 7},          {"(1 + 2) * 3", 9},        {"7 % 3", 1},
      {"-7 % 3", -1},            {"2 ** 3 ** 2", 512},      {"-2 ** 2", -4},
      {"--3", 3},                {"+-3", -3},               {"2 ** (-1)", 0.5},
      {".5 + 5.", 5.5},          {"1 / 0.001", 1000},       {"2 ** -1", "表达式不合法"},
      {"1.2.3", "表达式没有解析完"}, {".", "数字「.」不合法"},  {"1e5", "表达式没有解析完"},
      {"1 2", "表达式没有解析完"},  {"3)", "表达式没有解析完"}, {"(1 + 2", "表达式缺少右括号"},
      {"", "表达式不合法"},        {"  ", "表达式不合法"},      {"sqrt(4)", "表达式里不能出现变量"},
      {"1 / 0", "除数不能为 0"},   {"1 % 0.0000000000000001", "除数不能为 0"},
      {"10 ** 400", "表达式结果不是有效数字"}, {"0 ** (0-1)", "表达式结果不是有效数字"},
      {"(0-8) ** 0.5", "表达式结果不是有效数字"}, {"2 * * 3", "表达式不合法"},
      {"中", "表达式不合法"},
  };
  for (const Case& c : cases) {
    Json got;
    try {
      got = evaluate_math_expression(c.text, "", 0);
    } catch (const std::exception& e) {
      got = e.what();
    }
    if (c.expected.is_number())
      EXPECT_DOUBLE_EQ(got.is_number() ? got.get<double>() : -999, c.expected.get<double>()) << c.text;
    else
      EXPECT_EQ(got, c.expected) << c.text;
  }
  EXPECT_EQ(evaluate_math_expression("x * 2", "x", 4), 8);
  EXPECT_EQ(failure_of([] { evaluate_math_expression("X * 2", "x", 4); }), "表达式里只能使用 x");
  EXPECT_TRUE(evaluate_condition_expression("v >= 10", "v", 10));
  EXPECT_TRUE(evaluate_condition_expression("0.1 + 0.2 == 0.3", "", 0));
  EXPECT_FALSE(evaluate_condition_expression("1 != 1.0000000001", "", 0));
  EXPECT_TRUE(evaluate_condition_expression(" 3 ", "", 0));
  EXPECT_FALSE(evaluate_condition_expression("1 - 1", "", 0));
  EXPECT_EQ(failure_of([] { evaluate_condition_expression("(1 > 2)", "", 0); }), "表达式缺少右括号");
  EXPECT_EQ(failure_of([] { evaluate_condition_expression("> 3", "", 0); }), "比较两边都不能为空");
  EXPECT_EQ(failure_of([] { evaluate_condition_expression(" \t", "", 0); }), "条件不能为空");
  EXPECT_EQ(failure_of([] { evaluate_condition_expression("1 < 2 < 3", "", 0); }), "表达式没有解析完");
  EXPECT_EQ(failure_of([] { evaluate_condition_expression("名字 > 1", "", 0); }), "表达式不合法");
  // Hostile nesting ends in a failure, never in a crash.
  std::string deep = std::string(5000, '(') + "1" + std::string(5000, ')');
  EXPECT_EQ(failure_of([&] { evaluate_math_expression(deep, "", 0); }), "表达式嵌套过深");
  EXPECT_EQ(failure_of([&] { evaluate_math_expression(std::string(5000, '-') + "1", "", 0); }),
            "表达式嵌套过深");
  EXPECT_EQ(evaluate_math_expression(std::string(100, '(') + "1" + std::string(100, ')'), "", 0), 1);
}

TEST_F(ValueNodes, MathNodes) {
  struct Case {
    std::string kind;
    Json config;
    Json expected;
  };
  const Case cases[] = {
      {"mathCalculate", {{"left", 179}, {"right", "3"}, {"operator", "multiply"}}, 537},
      {"mathCalculate", {{"left", 1}, {"right", 0}, {"operator", "divide"}}, "failed: 除数不能为 0"},
      {"mathCalculate", {{"left", 1e-300}, {"right", 1e-300}, {"operator", "divide"}}, 1},
      {"mathCalculate", {{"left", -7}, {"right", 3}, {"operator", "modulo"}}, -1},
      {"mathCalculate", {{"left", 1}, {"right", 3}, {"operator", "plus"}}, "failed: 不支持的运算：plus"},
      {"mathCalculate", {{"left", 10}, {"right", 400}, {"operator", "power"}}, "failed: 计算结果不是有效数字"},
      {"mathRound", {{"input", 3.14159}, {"decimals", 2}}, 3.14},
      {"mathRound", {{"input", 2.5}}, 3},
      {"mathRound", {{"input", -2.5}}, -3},
      {"mathRound", {{"input", 1.5}, {"decimals", -3}}, 2},
      {"mathCeil", {{"input", 1.2}}, 2},
      {"mathFloor", {{"input", 1e16}}, 1e16},
      {"mathAbs", {{"input", "-4"}}, 4},
      {"mathSqrt", {{"input", -1}}, "failed: 负数不能开平方"},
      {"mathClamp", {{"input", 150}}, 100},
      {"mathClamp", {{"min", 5}, {"max", 1}, {"input", "x"}}, "failed: 最小值不能大于最大值"},
      {"mathPercentage", {{"left", 1}, {"right", 3}}, 33.33},
      {"mathPercentage", {{"left", 1}, {"right", 0}}, "failed: 总数不能为 0"},
      {"mathLog", {{"input", 8}, {"base", 2}}, 3},
      {"mathLog", {{"input", 8}, {"base", 1}}, "failed: 对数的真数必须大于 0，底数必须大于 0 且不能为 1"},
      {"mathGcd", {{"left", 12.9}, {"right", -8}}, 4},
      {"mathGcd", {{"left", 0}, {"right", 0}}, 0},
      {"mathRoot", {{"input", -8}, {"root", 3}}, -2},
      {"mathRoot", {{"input", -8}, {"root", -3}}, -0.5},
      {"mathRoot", {{"input", -8}}, "failed: 负数只能开奇数整数次方"},
      {"mathRoot", {{"input", 8}, {"root", 0}}, "failed: 开方次数不能为 0"},
      {"mathExpression", {{"expression", "179 * 3"}}, 537},
      {"mathExpression", {{"expression", "x + 1"}}, "failed: 表达式里不能出现变量"},
      {"pointDistance", {{"endX", 3}, {"endY", 4}, {"speed", "fast"}}, Json::parse(R"({"distance":5,"duration":0.1})")},
      {"pointDistance", {{"endX", 3000}, {"endY", 4000}}, Json::parse(R"({"distance":5000,"duration":5})")},
      {"pointDistance", {{"speed", "warp"}}, "failed: 不支持的速度：warp"},
      {"numberFormat", {{"input", 537}, {"preset", "currencyUsd"}}, "$537.00"},
      {"numberFormat", {{"input", -1234.5}, {"preset", "currencyUsd"}}, "-$1,234.50"},
      {"numberFormat", {{"input", 1234567.891}, {"preset", "thousands"}}, "1,234,568"},
      {"numberFormat", {{"input", 1234567.891}, {"preset", "thousands2"}}, "1,234,567.89"},
      {"numberFormat", {{"input", 1234567.891}, {"preset", "currencyCny"}}, "¥1,234,567.89"},
      {"numberFormat", {{"input", 0.5}, {"preset", "percent2"}}, "%50.00"},
      {"numberFormat", {{"input", 0.125}, {"preset", "percent"}}, "%13"},
      {"numberFormat", {{"input", 0}, {"preset", "scientific"}}, "0.00E+00"},
      {"numberFormat", {{"input", 12345}, {"preset", "scientific"}}, "1.23E+04"},
      {"numberFormat", {{"input", 99999}, {"preset", "scientific"}}, "1.00E+05"},
      {"numberFormat", {{"input", -0.005}, {"preset", "scientific"}}, "-5.00E-03"},
      {"numberFormat", {{"input", 1e15}, {"preset", "decimal2"}}, "failed: 数字绝对值必须小于 1e15"},
      {"numberFormat", {{"input", -0.001}, {"preset", "decimal2"}}, "0.00"},
      {"numberFormat", {{"input", 999.5}}, "1000"},
      {"numberFraction", {{"input", 0.1}}, "1/9"},
      {"numberFraction", {{"input", -0.05}}, "-0"},
      {"numberFraction", {{"input", 1.75}}, "1 3/4"},
      {"numberFraction", {{"input", -2.3333}}, "-2 1/3"},
      {"numberFraction", {{"input", 0.99999}}, "1"},
      {"numberFraction", {{"input", 1e15}}, "failed: 数字必须是有限值，且绝对值小于 1e15"},
      {"statMedian", {{"list", Json::array({3, 1, 2})}}, 2},
      {"statMedian", {{"list", Json::array({4, 1, 3, 2})}}, 2.5},
      {"statVariance", {{"list", Json::array({1, 2, 3, 4})}}, 1.25},
      {"statStdev", {{"list", Json::array({2, 4, 4, 4, 5, 5, 7, 9})}}, 2},
      {"statMedian", {{"list", Json::array({"1", 2, true})}}, 1},
      {"statMedian", {{"list", Json::array()}}, "failed: 列表为空，无法统计"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.kind, c.config), c.expected) << c.kind << " " << c.config;
  EXPECT_EQ(run("statMedian", {{"list", Json::array({1, "a"})}}),
            "failed: " + failure_of([] { rpa_value_as_number(Json("a")); }));
  EXPECT_EQ(run("mathExpression", {{"expression", "(" + std::string(9997, ' ') + "1)"}}), 1);
  EXPECT_EQ(run("mathExpression", {{"expression", "(" + std::string(9998, ' ') + "1)"}}),
            "failed: 表达式超过 1 万字符");
}

TEST_F(ValueNodes, EncodingsAndDigests) {
  struct Case {
    std::string kind;
    Json config;
    Json expected;
  };
  const Case cases[] = {
      {"md5Hash", {{"input", ""}}, "d41d8cd98f00b204e9800998ecf8427e"},
      {"sha256Hash", {{"input", "abc"}}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"shaHash", {{"input", "  abc "}, {"algorithm", "SHA384"}}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"shaHash", {{"input", "abc"}, {"algorithm", "sha224"}}, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
      {"shaHash", {{"input", "abc"}, {"outputFormat", "base64"}}, "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0="},
      {"shaHash", {{"input", "abc"}, {"outputFormat", "Base64"}}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"shaHash", {{"input", "   "}}, "failed: 文本不能为空"},
      {"base64Encode", {{"input", "abc"}}, "YWJj"},
      {"base64Encode", {{"input", "~~~"}}, "fn5+"},
      {"base64UrlEncode", {{"input", "~~~"}}, "fn5-"},
      {"base64Encode", {{"input", "é"}}, "w6k="},
      {"base64UrlEncode", {{"input", "é"}}, "w6k"},
      {"base64Decode", {{"input", " YWJj "}}, "abc"},
      {"base64Decode", {{"input", ""}}, ""},
      {"base64Decode", {{"input", "YWJ"}}, "failed: Base64 解码失败：Invalid padding"},
      {"base64Decode", {{"input", "/w=="}}, "failed: 解码结果不是 UTF-8 文本"},
      {"base64UrlDecode", {{"input", "YWJj=="}}, "abc"},
      {"base64UrlDecode", {{"input", "w6k"}}, "é"},
      {"base64UrlDecode", {{"input", "fn5-"}}, "~~~"},
      {"base64UrlDecode", {{"input", "===="}}, "failed: Base64 文本不能为空"},
      {"base64UrlDecode", {{"input", ""}}, "failed: Base64 文本不能为空"},
      {"base64UrlDecode", {{"input", "fn5+"}}, "failed: Base64 解码失败：Invalid symbol 43, offset 3."},
      {"urlEncode", {{"input", "a b/é~"}}, "a%20b%2F%C3%A9~"},
      {"urlDecode", {{"input", "%E4%B8%AD%e6%96%87+1"}}, "中文+1"},
      {"urlDecode", {{"input", "100%"}}, "100%"},
      {"urlDecode", {{"input", "%FF"}}, "failed: URL 解码失败：invalid utf-8 sequence of 1 bytes from index 0"},
      {"urlDecode", {{"input", "a%E4%B8"}}, "failed: URL 解码失败：incomplete utf-8 byte sequence from index 1"},
      {"urlDecode", {{"input", "%E4%B8x"}}, "failed: URL 解码失败：invalid utf-8 sequence of 2 bytes from index 0"},
      {"hexEncode", {{"input", "abc"}}, "616263"},
      {"hexDecode", {{"input", "616263"}}, "abc"},
      {"hexDecode", {{"input", "6162 63"}}, "failed: 十六进制文本需要是偶数长度的十六进制字符"},
      {"hexDecode", {{"input", "616"}}, "failed: 十六进制文本需要是偶数长度的十六进制字符"},
      {"hexDecode", {{"input", "  "}}, "failed: 十六进制文本不能为空"},
      {"hexDecode", {{"input", "ff"}}, "failed: 解码结果不是 UTF-8 文本"},
      {"baseConvert", {{"input", "ff"}, {"fromBase", 16}, {"toBase", 10}}, "255"},
      {"baseConvert", {{"input", "+FF"}, {"fromBase", 16.4}, {"toBase", 2}}, "11111111"},
      {"baseConvert", {{"input", "255"}}, "ff"},
      {"baseConvert", {{"input", "0"}, {"toBase", 36}}, "0"},
      {"baseConvert", {{"input", "18446744073709551615"}, {"toBase", 36}}, "3w5e11264sgsf"},
      {"baseConvert", {{"input", "18446744073709551616"}}, "failed: 「18446744073709551616」不是 10 进制整数"},
      {"baseConvert", {{"input", "-1"}}, "failed: 「-1」不是 10 进制整数"},
      {"baseConvert", {{"fromBase", 1}}, "failed: 进制必须在 2 到 36 之间"},
      {"encodeX", {}, "failed: 不支持的节点类型：encodeX"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.kind, c.config), c.expected) << c.kind << " " << c.config;

  std::string uuid = run("uuidGenerate", {});
  ASSERT_EQ(uuid.size(), 36u);
  EXPECT_EQ(uuid[14], '4');
  EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos);
  EXPECT_NE(uuid, run("uuidGenerate", {}).get<std::string>());
  EXPECT_EQ(run("randomPassword", {{"length", 2}}).get<std::string>().size(), 4u);
  EXPECT_EQ(run("randomPassword", {{"length", 1000}}).get<std::string>().size(), 256u);
  std::string plain = run("randomPassword", {{"length", 256}, {"symbols", false}});
  EXPECT_EQ(plain.find_first_not_of("ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789"),
            std::string::npos);
}

TEST_F(ValueNodes, ColourConversions) {
  struct Case {
    std::string kind;
    Json config;
    Json expected;
  };
  auto rgb = [](int r, int g, int b) { return Json{{"r", r}, {"g", g}, {"b", b}}; };
  const Case cases[] = {
      {"parseRgb", {{"input", " 255 , 0,, 128 ,"}}, rgb(255, 0, 128)},
      {"parseRgb", {{"input", "+5,0,0"}}, rgb(5, 0, 0)},
      {"parseRgb", {{"input", "1,2"}}, "failed: 颜色需要写成 255,0,0"},
      {"parseRgb", {{"input", "256,0,0"}}, "failed: 颜色通道必须在 0 到 255 之间"},
      {"parseRgb", {{"input", "-1,0,0"}}, "failed: 颜色通道必须在 0 到 255 之间"},
      {"parseRgb", {{"input", "1.5,0,0"}}, "failed: 「1.5」不是整数"},
      {"parseRgb", {{"input", "rgb(255,0,0)"}}, "failed: 「rgb(255」不是整数"},
      {"hexToRgb", {{"hex", "#1E90FF"}}, rgb(30, 144, 255)},
      {"hexToRgb", {{"hex", "##F0a"}}, rgb(255, 0, 170)},
      {"hexToRgb", {{"hex", "abc"}}, rgb(170, 187, 204)},
      {"hexToRgb", {{"hex", "#12345"}}, "failed: HEX 颜色需要写成 #RRGGBB"},
      {"hexToRgb", {{"hex", "#1234567"}}, "failed: HEX 颜色需要写成 #RRGGBB"},
      {"hexToCmyk", {{"hex", "#fff"}}, "failed: HEX 颜色需要写成 #RRGGBB"},
      {"hexToCmyk", {{"hex", "#00ffff"}}, Json::parse(R"({"c":100,"m":0,"y":0,"k":0})")},
      {"rgbToHex", {{"r", 255}, {"g", 0}, {"b", 128}}, "#ff0080"},
      {"rgbToHsv", {{"r", 255}}, Json::parse(R"({"h":0,"s":100,"v":100})")},
      {"rgbToHsv", {}, Json::parse(R"({"h":0,"s":0,"v":0})")},
      {"rgbToHsv", {{"r", 255}, {"b", 1}}, Json::parse(R"({"h":360,"s":100,"v":100})")},
      {"rgbToHsv", {{"r", 30}, {"g", 144}, {"b", 255}}, Json::parse(R"({"h":210,"s":88,"v":100})")},
      {"hsvToRgb", {{"hue", -120}}, rgb(0, 0, 255)},
      {"hsvToRgb", {{"hue", 600}}, rgb(0, 0, 255)},
      {"hsvToRgb", {{"hue", 210}, {"saturation", 88}, {"lightness", 100}}, rgb(31, 143, 255)},
      {"hsvToRgb", {{"saturation", 100.5}}, "failed: saturation 必须在 0 到 100 之间"},
      {"rgbToCmyk", {}, Json::parse(R"({"c":0,"m":0,"y":0,"k":100})")},
      {"rgbToCmyk", {{"r", 255}, {"g", 255}, {"b", 255}}, Json::parse(R"({"c":0,"m":0,"y":0,"k":0})")},
      {"cmykToRgb", {{"cyan", 100}}, rgb(0, 255, 255)},
      {"cmykToRgb", {{"r", 12.5}, {"cyan", 100}}, "failed: r 必须是 0 到 255 的整数"},
      {"rgbToHex", {{"r", ""}, {"g", 1}}, "#000100"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.kind, c.config), c.expected) << c.kind << " " << c.config;
}

TEST_F(ValueNodes, UnbuiltKindsSaySoAndStoreNothing) {
  EXPECT_EQ(run("getEnv", {{"name", "HOME"}}),
            "failed: 节点类型 getEnv 所属的功能（system, desktop and dialogs）在此版本中尚未提供");
  EXPECT_EQ(run("wordRead", {}),
            "failed: 节点类型 wordRead 所属的功能（documents, FTP, mail and table service）在此版本中尚未提供");
}

}  // namespace
}  // namespace halcyra::rpa
