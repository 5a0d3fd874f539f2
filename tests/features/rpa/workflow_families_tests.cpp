// One workflow through the value families end to end, under TZ=America/New_York: an order's
// total and its number formats, a dictionary path from the end, matches with groups and
// character offsets, case mapping, encodings, base conversion, a sealed total opened again,
// colours, month arithmetic across the spring gap, and a file written, appended, hashed and
// taken apart. The variables after the run are compared exactly.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "features/rpa/runner.hpp"
#include "tests/features/rpa/command_fixture.hpp"
#include "tests/features/rpa/env_override.hpp"
#include "tests/features/rpa/workflow_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace halcyra::rpa {
namespace {

using json::Json;
using testing::edge;
using testing::node;

class FamilyWorkflow : public testing::RpaCommandTest {};

TEST_F(FamilyWorkflow, AnOrderThroughEveryValueFamily) {
  testing::EnvOverride zone("TZ", "America/New_York");
  ::tzset();
  halcyra::testing::TempDir dir;
  const std::string file = (dir.path() / "out" / "order.txt").string();

  RpaWorkflow wf;
  wf.id = "wf-family01";
  wf.name = "Families";
  wf.updatedAt = "2026-01-01T00:00:00+00:00";
  auto with_out = [](std::string id, std::string kind, Json config) {
    config["outputVariable"] = id;
    return node(std::move(id), std::move(kind), std::move(config));
  };
  wf.nodes = {
      node("s", "start"),
      node("p", "setVariable", {{"variableName", "price"}, {"variableValue", "179"}}),
      node("q", "setVariable", {{"variableName", "qty"}, {"variableValue", 3}}),
      with_out("total", "mathCalculate", {{"left", "${price}"}, {"right", "${qty}"}, {"operator", "multiply"}}),
      with_out("usd", "numberFormat", {{"input", "${total}"}, {"preset", "currencyUsd"}}),
      with_out("grouped", "numberFormat", {{"input", 1234567.891}, {"preset", "thousands2"}}),
      with_out("share", "numberFormat", {{"input", 0.5}, {"preset", "percent2"}}),
      with_out("expr", "mathExpression", {{"expression", "(179 * 3) ** 1 - 2 ** 3 ** 0"}}),
      node("o", "setVariable", {{"variableName", "order"}, {"valueType", "json"},
                                {"variableValue", R"({"items":[{"sku":"A1"},{"sku":"B2"}]})"}}),
      with_out("last", "jsonQuery", {{"input", "${order}"}, {"path", "$.items[-1].sku"}}),
      with_out("beyond", "jsonQuery", {{"input", "${order}"}, {"path", "items[-3]"}, {"defaultValue", "无"}}),
      with_out("matches", "regexMatches", {{"input", "订单A12, 订单B7"}, {"pattern", "订单([A-Z])(\\d+)"}}),
      with_out("title", "stringCase", {{"input", "hello wORLD"}}),
      with_out("upper", "stringCase", {{"input", "straße"}, {"mode", "upper"}}),
      with_out("b64", "base64UrlEncode", {{"input", "~~~"}}),
      with_out("dec", "baseConvert", {{"input", "ff"}, {"fromBase", 16}, {"toBase", 10}}),
      with_out("url", "urlDecode", {{"input", "%E4%B8%AD%e6%96%87"}}),
      with_out("sealed", "aesEncrypt", {{"password", "k"}, {"input", "${usd}"}}),
      with_out("opened", "aesDecrypt", {{"password", "k"}, {"input", "${sealed}"}}),
      with_out("rgb", "hexToRgb", {{"hex", "#1E90FF"}}),
      with_out("hsv", "rgbToHsv", {{"r", 30}, {"g", 144}, {"b", 255}}),
      with_out("due", "timeShift", {{"input", "2024-01-31 02:30:00"}, {"months", 1}}),
      with_out("spring", "timeShift", {{"input", "2024-03-09 02:30:00"}, {"days", 1}}),
      with_out("months", "timeDiff", {{"startTime", "2024-01-31 00:00:00"}, {"endTime", "2024-03-31 00:00:00"},
                                      {"unit", "month"}}),
      node("w", "writeTextFile", {{"path", file}, {"text", "total=${total}"}}),
      node("a", "writeTextFile", {{"path", file}, {"text", ";paid"}, {"append", true}}),
      with_out("body", "readTextFile", {{"path", file}}),
      with_out("md5", "fileHash", {{"path", file}, {"algorithm", "md5"}}),
      with_out("parts", "pathParts", {{"path", file}}),
      node("e", "end"),
  };
  for (std::size_t i = 0; i + 1 < wf.nodes.size(); ++i)
    wf.edges.push_back(edge(wf.nodes[i].id, wf.nodes[i + 1].id));

  std::stop_source stop;
  RpaExecutionContext ctx{app_.app(), "exec-family", wf.id, stop.get_token(), {}, std::nullopt};
  ASSERT_EQ(rpa_run_execution({}, std::string("s"), ctx, wf), RpaFlow::Stop);
  const auto& v = ctx.variables;
  EXPECT_EQ(v.at("total"), 537);
  EXPECT_EQ(v.at("usd"), "$537.00");
  EXPECT_EQ(v.at("grouped"), "1,234,567.89");
  EXPECT_EQ(v.at("share"), "%50.00");
  EXPECT_EQ(v.at("expr"), 535);  // ** binds right to left: 2 ** (3 ** 0) = 2
  EXPECT_EQ(v.at("last"), "B2");
  EXPECT_EQ(v.at("beyond"), "无");
  EXPECT_EQ(v.at("matches"), Json::parse(R"([{"match":"订单A12","start":0,"end":5,"groups":["A","12"]},
                                              {"match":"订单B7","start":7,"end":11,"groups":["B","7"]}])"));
  EXPECT_EQ(v.at("title"), "Hello World");
  EXPECT_EQ(v.at("upper"), "STRASSE");
  EXPECT_EQ(v.at("b64"), "fn5-");
  EXPECT_EQ(v.at("dec"), "255");
  EXPECT_EQ(v.at("url"), "中文");
  EXPECT_NE(v.at("sealed"), v.at("usd"));
  EXPECT_EQ(v.at("opened"), "$537.00");
  EXPECT_EQ(v.at("rgb"), Json::parse(R"({"r":30,"g":144,"b":255})"));
  EXPECT_EQ(v.at("hsv"), Json::parse(R"({"h":210,"s":88,"v":100})"));
  EXPECT_EQ(v.at("due"), "2024-02-29 02:30:00");
  EXPECT_EQ(v.at("spring"), "2024-03-10 03:30:00");  // 24 hours on: the 02:30 of that day is skipped
  EXPECT_EQ(v.at("months"), 2);
  EXPECT_EQ(v.at("body"), "total=537;paid");
  EXPECT_EQ(v.at("md5").get<std::string>().size(), 32u);
  EXPECT_EQ(v.at("parts"), (Json{{"parent", (dir.path() / "out").string()}, {"name", "order.txt"},
                                 {"stem", "order"}, {"extension", "txt"}}));

  // The same families refuse what they must, and the run fails with their texts.
  struct Case {
    RpaNode node;
    std::string failure;
  };
  // 5,000 opening parentheses in 10,000 characters (the length limit): refused, never recursed.
  std::string deep(5000, '(');
  deep += "1";
  deep += std::string(4999, ')');
  const Case cases[] = {
      {node("x", "urlDecode", {{"input", "%FF"}}), "URL 解码失败：invalid utf-8 sequence of 1 bytes from index 0"},
      {node("x", "aesDecrypt", {{"password", "wrong"}, {"input", v.at("sealed")}}), "解密失败，口令或密文不正确"},
      {node("x", "timeShift", {{"input", "2024-02-10 02:30:00"}, {"months", 1}}), "本地时间不唯一，无法转换"},
      {node("x", "mathExpression", {{"expression", deep}}), "表达式嵌套过深"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(testing::failure_of([&] { rpa_execute_node(ctx, c.node); }), c.failure) << c.node.kind;
}

}  // namespace
}  // namespace halcyra::rpa
