// The dictionary transformations: byte-order sorting, the query path's steps and refusals,
// filtering by condition and by keys, value mapping by expression and operator, flattening to
// its depth limit.
#include <gtest/gtest.h>

#include <string>

#include "tests/features/rpa/node_fixture.hpp"

namespace halcyra::rpa {
namespace {

using json::Json;

class DictExtraNodes : public testing::RpaNodeTest {
 protected:
  DictExtraNodes() : RpaNodeTest("exec-dictx", "wf-dictx01") {}
};

TEST_F(DictExtraNodes, SortCopyAndQuery) {
  Json dict = Json::parse(R"({"b":1,"a":2,"B":3})");
  EXPECT_EQ(out("dictSort", {{"dict", dict}}),
            Json::parse(R"([{"key":"B","value":3},{"key":"a","value":2},{"key":"b","value":1}])"));
  EXPECT_EQ(out("dictSort", {{"dict", dict}, {"descending", true}})[0]["key"], "b");
  EXPECT_EQ(out("dictSort", {{"dict", ""}}), Json::array());
  EXPECT_EQ(out("dictCopy", {{"dict", "{\"x\":[1]}"}}), Json::parse(R"({"x":[1]})"));

  Json input = Json::parse(R"({"a":[{"b":7}],"items":[{"name":"n"}],"a.b":"lit","nil":null,"list":[1,2,3]})");
  struct Case {
    std::string path;
    Json expected;
  };
  const Case cases[] = {
      {"$.a[0].b", 7},   {".a[0].b", 7},  {"a[0].b", 7},  {"$", input},   {" ", input},
      {"$   ", input},   {"items[*]", input["items"]},  {"items[*].name", input["items"]},
      {"[*]", "dflt"},   {"['a.b']", "lit"},  {"[\"a.b\"]", "lit"},  {"list[ 1 ]", 2},
      {"list[-1]", 3},   {"list[-4]", "dflt"}, {"list[3]", "dflt"}, {"a[0][\"b\"]", 7},
      {"nil", nullptr},  {"missing", "dflt"}, {"a.b", "dflt"},  {"list.x", "dflt"},
      {"list[x]", "failed: 路径下标不合法：x"},  {"list[]", "failed: 路径下标不合法："},
      {"a..b", "failed: 路径格式不合法"},   {"a[0", "failed: 路径里的下标缺少 ]"},
      {"$..a", "failed: 路径格式不合法"},   {"list[99999999999999999999]", "failed: 路径下标不合法：99999999999999999999"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(out("jsonQuery", {{"input", input}, {"path", c.path}, {"defaultValue", "dflt"}}), c.expected)
        << c.path;
  EXPECT_EQ(out("jsonQuery", {{"input", "{\"a\":1}"}, {"path", "a"}}), 1);
  EXPECT_EQ(out("jsonQuery", {{"input", "abc"}, {"path", "a"}, {"defaultValue", 0}}), 0);
  EXPECT_EQ(out("jsonQuery", {{"input", "abc"}, {"path", "a"}}), nullptr);
}

TEST_F(DictExtraNodes, FilterAndMap) {
  Json dict = Json::parse(R"({"a":1,"b":2,"c":3})");
  struct Case {
    const char* kind;
    Json config;
    Json expected;
  };
  const Case cases[] = {
      {"dictFilter", {{"dict", dict}, {"condition", "v > 1"}}, Json::parse(R"({"b":2,"c":3})")},
      {"dictFilter", {{"dict", Json::parse(R"({"a":"5","b":true})")}, {"condition", "v >= 1"}},
       Json::parse(R"({"a":"5","b":true})")},
      {"dictFilter", {{"dict", Json::parse(R"({"a":"abc"})")}, {"condition", "v > 1"}},
       "failed: 键 a 的值不是数字，不能用条件过滤"},
      {"dictFilter", {{"dict", dict}, {"keys", "c, a,,x"}}, Json::parse(R"({"a":1,"c":3})")},
      {"dictFilter", {{"dict", dict}, {"keys", "c"}, {"mode", "exclude"}}, Json::parse(R"({"a":1,"b":2})")},
      {"dictFilter", {{"dict", dict}, {"mode", "exclude"}}, dict},
      {"dictFilter", {{"dict", dict}, {"mode", "Exclude"}}, "failed: 请填写条件或要保留的键"},
      {"dictMapValues", {{"dict", Json::parse(R"({"a":1.5})")}, {"expression", "v * 2"}}, Json::parse(R"({"a":3})")},
      {"dictMapValues", {{"dict", dict}, {"operator", "add"}, {"operand", "0.5"}},
       Json::parse(R"({"a":1.5,"b":2.5,"c":3.5})")},
      {"dictMapValues", {{"dict", dict}, {"operator", "divide"}, {"operand", 0}}, "failed: 除数不能为 0"},
      {"dictMapValues", {{"dict", dict}, {"operator", "divide"}, {"operand", 1e-17}}, "failed: 除数不能为 0"},
      {"dictMapValues", {{"dict", Json::parse(R"({"n":-8})")}, {"operator", "power"}, {"operand", 0.5}},
       "failed: 映射结果不是有效数字"},
      {"dictMapValues", {{"dict", dict}, {"operator", "Add"}, {"operand", 1}}, "failed: 不支持的运算：Add"},
      {"dictMapValues", {{"dict", Json::object()}, {"operator", "Add"}, {"operand", 1}}, Json::object()},
      {"dictMapValues", {{"dict", dict}, {"operator", "add"}}, "failed: null 不是数字"},
      {"dictMapValues", {{"dict", Json::parse(R"({"k":[1]})")}, {"operator", "add"}, {"operand", 1}},
       "failed: 键 k 的值不是数字"},
  };
  for (const auto& c : cases) EXPECT_EQ(out(c.kind, c.config), c.expected) << c.kind << " " << c.config;
}

TEST_F(DictExtraNodes, Flatten) {
  EXPECT_EQ(out("dictFlatten", {{"dict", Json::parse(R"({"a":{"b":1,"c":[10,{"d":2}]},"e":{},"f":[]})")}}),
            Json::parse(R"({"a.b":1,"a.c[0]":10,"a.c[1].d":2,"e":{}})"));
  EXPECT_EQ(out("dictFlatten", {{"dict", Json::parse(R"({"":5})")}}), "failed: 只能扁平化字典");
  EXPECT_EQ(out("dictFlatten", {{"dict", Json::parse(R"({"":{"x":1}})")}}), Json::parse(R"({"x":1})"));
  auto nested = [](int levels) {
    Json value = 1;
    for (int i = 0; i < levels; ++i) value = Json{{"k", value}};
    return value;
  };
  EXPECT_EQ(out("dictFlatten", {{"dict", nested(32)}}).size(), 1u);
  EXPECT_EQ(out("dictFlatten", {{"dict", nested(33)}}), "failed: 嵌套超过 32 层");
}

}  // namespace
}  // namespace halcyra::rpa
