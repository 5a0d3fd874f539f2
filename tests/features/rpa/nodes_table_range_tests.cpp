// Table block kinds, the date filter, listMap and traceMine through the node executor, and one
// workflow that chains them with the list and CSV kinds.
#include <gtest/gtest.h>

#include "features/rpa/node_results.hpp"
#include "features/rpa/runner.hpp"
#include "features/rpa/values.hpp"
#include "tests/features/rpa/node_fixture.hpp"
#include "tests/features/rpa/workflow_fixture.hpp"
#include "util/text.hpp"

namespace halcyra::rpa {
namespace {

using json::Json;
using testing::node;

class TableRangeNodes : public testing::RpaNodeTest {
 protected:
  TableRangeNodes() : RpaNodeTest("exec-range", "wf-range01") {}
  Json people() {
    return Json::parse(R"([{"name":"a","age":3,"city":"x"},{"name":"b","age":1,"city":"y"},)"
                       R"({"name":"c","age":2,"city":"z"}])");
  }
  // The node's message, with the variable t set to the table first.
  std::string edit(const std::string& kind, Json config, Json table) {
    ctx_.variables["t"] = std::move(table);
    config["variableName"] = "t";
    return run(kind, std::move(config));
  }
};

TEST_F(TableRangeNodes, ReadingBlocks) {
  struct {
    const char* range;
    const char* expected;
  } cases[] = {{"B2:C3", R"([[1,"y"],[2,"z"]])"},
               {"B3:C9", R"([[2,"z"]])"},
               {"A5:A6", "[]"},
               {" $A$1 : $A$1 ", R"([["a"]])"},
               {"A1:D1", "\"failed: 列超出表格\""},
               {"B2:A1", "\"failed: 区域起点不能晚于终点\""},
               {"A1:CW100", "\"failed: 区域超过 10000 格\""},
               {"A1:B2:C3", "\"failed: 单元格行号不合法\""},
               {"A1B", "\"failed: 单元格行号不合法\""},
               {"A:", "\"failed: 单元格需要写成 A1 这种形式\""}};
  for (const auto& c : cases)
    EXPECT_EQ(out("tableRange", {{"data", people()}, {"range", c.range}}).dump(), c.expected) << c.range;
  EXPECT_EQ(out("tableRange", {{"data", Json::array()}, {"range", "A1:CV100"}}), Json::array());
  EXPECT_EQ(out("tableRange", {{"data", Json::array()}, {"range", "A1:Z1000"}}), Json("failed: 区域超过 10000 格"));
}

TEST_F(TableRangeNodes, WritingClearingAndCopying) {
  EXPECT_EQ(edit("tableWriteRange", {{"grid", "[[9,8],[7]]"}, {"range", "b2"}}, people()), "t 已写入 b2");
  EXPECT_EQ(ctx_.variables["t"].dump(),
            R"([{"name":"a","age":3,"city":"x"},{"name":"b","age":9,"city":8},{"name":"c","age":7,"city":"z"}])");
  EXPECT_EQ(edit("tableWriteRange", {{"grid", Json::parse("[1,2,3]")}, {"range", "A5"}}, people()), "t 已写入 A5");
  EXPECT_EQ(ctx_.variables["t"].size(), 5u);
  EXPECT_EQ(ctx_.variables["t"][3], Json::object());
  EXPECT_EQ(ctx_.variables["t"][4].dump(), R"({"name":1,"age":2,"city":3})");
  struct {
    Json grid;
    const char* range;
    const char* failure;
  } refusals[] = {{Json::parse("[[1],2]"), "", "failed: 写入数据必须是二维数组"},
                  {Json::array(), "", "failed: 写入数据不能为空"},
                  {Json::parse("[[1]]"), "A1:B2", "failed: 起点只能是一个单元格"},
                  {Json::parse("[[1]]"), "$A$1", "failed: 单元格需要写成 A1 这种形式"},
                  {Json::parse("[[1,2]]"), "C1", "failed: 列超出表格"},
                  {Json::parse("[[1]]"), "A10000", "(no change)"},
                  {Json::parse("[[1],[2]]"), "A10000", "failed: 表格超过 10000 行"}};
  for (const auto& c : refusals) {
    std::string message = edit("tableWriteRange", {{"grid", c.grid}, {"range", c.range}}, people());
    if (std::string(c.failure) != "(no change)") {
      EXPECT_EQ(message, c.failure) << c.range;
      EXPECT_EQ(ctx_.variables["t"], people()) << c.range;
    }
  }
  ctx_.variables.erase("t");
  EXPECT_EQ(run("tableWriteRange", {{"variableName", "t"}, {"grid", "[1]"}}), "failed: 表格没有列");

  // Clearing creates missing keys as null, after the row's other keys, and counts every cell.
  Json ragged = Json::parse(R"([{"a":1},{"a":2},{"a":3,"b":4}])");
  EXPECT_EQ(edit("tableClearRange", {{"range", "A1:B2"}}, ragged), "t 已清空 4 格");
  EXPECT_EQ(ctx_.variables["t"].dump(), R"([{"a":null,"b":null},{"a":null,"b":null},{"a":3,"b":4}])");
  EXPECT_EQ(edit("tableClearRange", {{"range", "A9:B9"}}, ragged), "t 已清空 0 格");

  // An overlapping copy down by one row does not smear.
  EXPECT_EQ(edit("tableCopyRange", {{"range", "A1:A3"}, {"destination", " A2 "}}, people()), "t 已复制到 A2");
  Json names = Json::array();
  for (const Json& row : ctx_.variables["t"]) names.push_back(row.value("name", Json()));
  EXPECT_EQ(names.dump(), R"(["a","a","b","c"])");
  EXPECT_EQ(edit("tableCopyRange", {{"range", "A1"}, {"destination", "C1:D2"}}, people()),
            "failed: 目标只能是一个单元格");
  EXPECT_EQ(edit("tableCopyRange", {{"range", "A1:B1"}, {"destination", "C1"}}, people()), "failed: 列超出表格");
}

TEST_F(TableRangeNodes, SortingShiftingAndDeleting) {
  Json keyed = Json::parse(R"([{"id":"a","k":2},{"id":"b","k":1},{"id":"c","k":2}])");
  EXPECT_EQ(edit("tableSortRange", {{"range", "B1:B3"}, {"descending", true}}, keyed), "t 的区域已排序");
  // Only the block moves: the ids stay with their row positions.
  EXPECT_EQ(ctx_.variables["t"].dump(), R"([{"id":"a","k":2},{"id":"b","k":2},{"id":"c","k":1}])");
  EXPECT_EQ(edit("tableSortRange", {{"range", "A1:B3"}, {"columnIndex", 1.6}, {"descending", true}}, keyed),
            "t 的区域已排序");
  EXPECT_EQ(ctx_.variables["t"].dump(), R"([{"id":"c","k":2},{"id":"a","k":2},{"id":"b","k":1}])");
  EXPECT_EQ(edit("tableSortRange", {{"range", "A1:B3"}, {"columnIndex", 3}}, keyed), "failed: 列号超出区域");
  EXPECT_EQ(edit("tableSortRange", {{"range", "A4:B9"}}, keyed), "failed: 行超出表格");

  EXPECT_EQ(edit("tableShiftCell", {{"range", "B1"}}, people()), "t 的 B1 已移位");
  EXPECT_EQ(ctx_.variables["t"][0]["age"], Json(1));
  EXPECT_EQ(ctx_.variables["t"][2]["age"], Json(nullptr));
  EXPECT_EQ(edit("tableShiftCell", {{"range", "A2"}, {"mode", "shiftLeft"}}, people()), "t 的 A2 已移位");
  EXPECT_EQ(ctx_.variables["t"][1].dump(), R"({"name":1,"age":"y","city":null})");
  EXPECT_EQ(edit("tableShiftCell", {{"range", "A2"}, {"mode", "ShiftLeft"}}, people()), "t 的 A2 已移位");
  EXPECT_EQ(ctx_.variables["t"][1]["name"], Json("c"));
  EXPECT_EQ(edit("tableShiftCell", {{"range", "B2:B3"}}, people()), "failed: 移位只能指定一个单元格");
  EXPECT_EQ(edit("tableShiftCell", {{"range", "D1"}}, people()), "failed: 列超出表格");

  EXPECT_EQ(edit("tableDeleteRows", {{"startRow", 2}, {"quantity", 5}}, people()), "t 现有 1 行");
  for (auto [start, quantity, failure] : {std::tuple{4, 1, "failed: 起始行超出范围"},
                                          {1, 0, "failed: 数量必须在 1 到 1000 之间"},
                                          {1, 1001, "failed: 数量必须在 1 到 1000 之间"}})
    EXPECT_EQ(edit("tableDeleteRows", {{"startRow", start}, {"quantity", quantity}}, people()), failure);
  ctx_.variables.erase("t");
  EXPECT_EQ(run("tableDeleteRows", {{"variableName", "t"}}), "failed: 表格是空的");
}

TEST_F(TableRangeNodes, DateFilter) {
  Json table = Json::parse(R"([{"d":"2024-01-01"},{"d":"2024-01-31"},{"d":" 2024-01-15 "},)"
                           R"({"d":"2024-02-01"},{"d":"abc"},{"d":"2024-02-30"},{"x":1}])");
  auto kept = [&](Json config) {
    config["data"] = table;
    config["column"] = "d";
    Json result = out("tableDateFilter", std::move(config));
    if (!result.is_array()) return result.dump();
    std::string days;
    for (const Json& row : result) days += row["d"].get<std::string>() + ";";
    return days;
  };
  EXPECT_EQ(kept({{"mode", "dateBetween"}, {"startTime", "2024-01-01"}, {"endTime", "2024-01-31"}}),
            "2024-01-01;2024-01-31; 2024-01-15 ;");
  EXPECT_EQ(kept({{"mode", "dateAfter"}, {"startTime", "2024-01-01"}, {"endTime", "nonsense"}}),
            "2024-01-31; 2024-01-15 ;2024-02-01;");
  EXPECT_EQ(kept({{"mode", "dateBefore"}, {"startTime", "2024-01-01"}}), "");
  EXPECT_EQ(kept({{"mode", "on"}, {"startTime", "2024-01-01"}}), "2024-01-01;");
  EXPECT_EQ(kept({{"mode", "dateBetween"}, {"startTime", "2024-02-01"}, {"endTime", "2024-01-01"}}),
            "\"failed: 开始日期不能晚于结束日期\"");
  EXPECT_EQ(kept({{"startTime", "2024/01/01"}}), "\"failed: 日期「2024/01/01」与格式不匹配\"");
  EXPECT_EQ(kept({{"mode", "dateBetween"}, {"startTime", "2024-01-01"}}), "\"failed: 结束日期不能为空\"");
  Json timed = Json::parse(R"([{"d":"2024-01-01 23:59"},{"d":"2024-01-02 00:00"}])");
  EXPECT_EQ(out("tableDateFilter", {{"data", timed}, {"column", "d"}, {"format", "%Y-%m-%d %H:%M"},
                                    {"startTime", "2024-01-01 00:00"}})
                .size(),
            1u);
}

TEST_F(TableRangeNodes, ListMap) {
  struct {
    Json config;
    const char* expected;
  } cases[] = {
      {{{"list", "[1,2,3]"}, {"expression", "x * 2"}}, "[2,4,6]"},
      {{{"list", "[3]"}, {"expression", "x / 2"}}, "[1.5]"},
      {{{"list", R"([1,"a"])"}, {"expression", "x"}}, "\"failed: 映射表达式只能用于数字\""},
      {{{"list", "[]"}, {"expression", "((("}}, "[]"},
      {{{"list", R"([1,"2",true])"}, {"expression", "  "}, {"operator", "add"}, {"operand", 1}}, "[2,3,2]"},
      {{{"list", "[4]"}, {"operator", "divide"}, {"operand", 1e-17}}, "\"failed: 除数不能为 0\""},
      {{{"list", "[]"}, {"operator", "divide"}, {"operand", 0}}, "[]"},
      {{{"list", "[4]"}, {"operator", "power"}, {"operand", 0.5}}, "[2]"},
      {{{"list", "[-1]"}, {"operator", "power"}, {"operand", 0.5}}, "\"failed: 映射结果不是有效数字\""},
      {{{"list", "[10]"}, {"operator", "multiply"}, {"operand", 1e308}}, "\"failed: 映射结果不是有效数字\""},
      {{{"list", "[1]"}, {"operator", " add"}, {"operand", 1}}, "\"failed: 不支持的运算： add\""},
      {{{"list", "[1e16]"}, {"operator", "add"}, {"operand", 0}}, "[1e16]"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::dump(out("listMap", c.config)), c.expected) << c.config.dump();
  EXPECT_EQ(out("listMap", {{"list", "[]"}, {"operator", "add"}}).get<std::string>().rfind("failed: ", 0), 0u);
}

TEST_F(TableRangeNodes, TraceMining) {
  // Trace objects: two of one path, one that fails; durations averaged to one decimal.
  Json traces = Json::parse(R"([
    {"steps":[{"name":"open","duration":1},{"name":"pay","duration":"12.5","status":"failed"}]},
    {"steps":["open",{"step":"pay","duration":-3,"durationMs":99}]},
    {"steps":[{"name":" ","duration":0.25},{"name":"open","duration":2,"status":"Error"}]}])");
  EXPECT_EQ(out("traceMine", {{"data", traces}}).dump(),
            R"({"total":3,"steps":6,"variants":[{"path":["open","pay"],"count":2},{"path":["?","open"],"count":1}],)"
            R"("transitions":[{"from":"open","to":"pay","count":2},{"from":"?","to":"open","count":1}],)"
            R"("bottlenecks":[{"step":"pay","duration":6.3},{"step":"open","duration":1},{"step":"?","duration":0.3}],)"
            R"("failures":[{"step":"pay","count":1}]})");
  // Flat events grouped by trace id and ordered by their truncated timestamps.
  Json events = Json::parse(R"([{"traceId":"t1","ts":5,"name":"b"},{"trace_id":"t1","ts":1.9,"name":"a"},
    {"ts":1.2,"name":"z"},{"traceId":"t1","ts":1.2,"name":"c"},{"name":"y"}])");
  Json mined = out("traceMine", {{"data", events.dump()}});
  EXPECT_EQ(mined["total"], Json(2));
  EXPECT_EQ(mined["variants"].dump(), R"([{"path":["a","c","b"],"count":1},{"path":["y","z"],"count":1}])");
  struct {
    Json data;
    const char* failure;
  } refusals[] = {{"not json", "failed: 轨迹必须是列表"},
                  {"[]", "failed: 没有可分析的轨迹"},
                  {nullptr, "failed: 没有可分析的轨迹"},
                  {Json::parse(R"(["a","b"])"), "failed: 扁平轨迹必须是对象"},
                  {Json::parse(R"([{"name":"a"},["b"]])"), "failed: 扁平轨迹必须是对象"},
                  {Json::parse(R"([{"steps":[]},{"name":"a"}])"), "failed: 轨迹缺少 steps"},
                  {Json::parse(R"([["a"],"b"])"), "failed: 轨迹必须是列表"},
                  {Json::parse(R"([[1]])"), "failed: 步骤必须是文本或对象"},
                  {Json(Json::array_t(5001, Json::array())), "failed: 轨迹超过 5000 条"},
                  {Json::array({Json(Json::array_t(201, "s"))}), "failed: 单条轨迹超过 200 步"}};
  for (const auto& c : refusals) EXPECT_EQ(run("traceMine", {{"data", c.data}}), c.failure) << c.data.dump().substr(0, 40);
  EXPECT_EQ(out("traceMine", {{"data", Json(Json::array_t(5000, Json::array()))}})["total"], Json(5000));
  EXPECT_EQ(out("traceMine", {{"data", Json::array({Json(Json::array_t(200, "s"))})}})["steps"], Json(200));
}

// The preview of a large value is built from its first rows only and reads as the first 120
// characters of the whole text; small values are shown whole.
TEST(ValuePreview, LargeValuesCutAfterTheirFirstCharacters) {
  Json rows = Json::array();
  for (int i = 0; i < 2000; ++i) rows.push_back(Json{{"名字", "值" + std::to_string(i)}, {"n", i}});
  std::string whole = json_value_to_text(rows);
  std::size_t pos = 0;
  for (int count = 0; count < 120; ++count) util::decode_utf8(whole, pos);
  EXPECT_EQ(rpa_value_preview(rows, RpaSecretMask{}), whole.substr(0, pos) + "…");
  for (const Json& small : {Json::parse(R"({"a":[1,"x"]})"), Json("text"), Json(nullptr), Json(2.5)})
    EXPECT_EQ(rpa_value_preview(small, RpaSecretMask{}), json_value_to_text(small));
}

TEST_F(TableRangeNodes, WorkflowOfBlocksListsAndCsv) {
  RpaWorkflow wf;
  wf.id = "wf-range02";
  wf.name = "Blocks";
  wf.updatedAt = "2026-01-01T00:00:00+00:00";
  std::vector<std::pair<std::string, Json>> steps = {
      {"tableSortRange", {{"variableName", "t"}, {"range", "A1:B3"}, {"columnIndex", 2}}},
      {"tableRange", {{"data", "${t}"}, {"range", "A1:A3"}, {"outputVariable", "col"}}},
      {"tableDateFilter", {{"data", "${t}"}, {"column", "day"}, {"mode", "dateAfter"},
                           {"startTime", "2024-03-01"}, {"outputVariable", "late"}}},
      {"listMap", {{"list", "[1,2,3]"}, {"expression", "x * x + 1"}, {"outputVariable", "sq"}}},
      {"traceMine", {{"data", R"([["a","b"],["a","b"],["a"]])"}, {"outputVariable", "tm"}}},
      {"csvText", {{"data", "${late}"}, {"outputVariable", "csv"}}},
      {"listFormat", {{"list", "${sq}"}, {"template", "{index1}:{item}"}, {"separator", ", "},
                      {"prefix", "["}, {"suffix", "]"}, {"outputVariable", "lf"}}},
      {"queryParse", {{"input", "https://h/p?q=a+b&x=%E4%B8%AD&q=c#top"}, {"outputVariable", "qp"}}},
      {"queryBuild", {{"input", "${qp}"}, {"outputVariable", "qb"}}},
      {"stringCount", {{"input", "a1b22c333"}, {"search", "\\d+"}, {"useRegex", true}, {"outputVariable", "sc"}}},
      {"tryCatch", {{"errorVariable", "err"}}},
      {"csvText", {{"data", "[[1,2],[3]]"}, {"outputVariable", "never"}}},
  };
  wf.nodes.push_back(node("s", "start"));
  std::string previous = "s";
  for (std::size_t i = 0; i < steps.size(); ++i) {
    std::string id = "n" + std::to_string(i);
    wf.nodes.push_back(node(id, steps[i].first, steps[i].second));
    // The try branch of the tryCatch is the CSV text with rows of different lengths.
    if (steps[i].first == "csvText" && steps[i].second.contains("outputVariable") &&
        steps[i].second["outputVariable"] == "never")
      wf.edges.push_back(testing::edge(previous, id, "try"));
    else
      wf.edges.push_back(testing::edge(previous, id));
    previous = id;
  }
  wf.nodes.push_back(node("e", "end"));
  wf.edges.push_back(testing::edge("n" + std::to_string(steps.size() - 2), "e", "catch"));
  ctx_.variables["t"] = Json::parse(
      R"([{"who":"c","n":3,"day":"2024-03-02"},{"who":"a","n":1,"day":"2024-01-05"},{"who":"b","n":2,"day":"2024-04-01"}])");
  rpa_run_execution({}, std::string("s"), ctx_, wf);

  auto& v = ctx_.variables;
  EXPECT_EQ(v["t"].dump(),
            R"([{"who":"a","n":1,"day":"2024-03-02"},{"who":"b","n":2,"day":"2024-01-05"},)"
            R"({"who":"c","n":3,"day":"2024-04-01"}])");
  EXPECT_EQ(v["col"].dump(), R"([["a"],["b"],["c"]])");
  EXPECT_EQ(v["late"].dump(), R"([{"who":"a","n":1,"day":"2024-03-02"},{"who":"c","n":3,"day":"2024-04-01"}])");
  EXPECT_EQ(v["sq"].dump(), "[2,5,10]");
  EXPECT_EQ(v["tm"]["variants"].dump(), R"([{"path":["a","b"],"count":2},{"path":["a"],"count":1}])");
  EXPECT_EQ(v["tm"]["transitions"].dump(), R"([{"from":"a","to":"b","count":2}])");
  EXPECT_EQ(v["csv"], Json("who,n,day\na,1,2024-03-02\nc,3,2024-04-01\n"));
  EXPECT_EQ(v["lf"], Json("[1:2, 2:5, 3:10]"));
  EXPECT_EQ(v["qp"].dump(), R"({"q":"c","x":"中"})");
  EXPECT_EQ(v["qb"], Json("q=c&x=%E4%B8%AD"));
  EXPECT_EQ(v["sc"], Json(3));
  EXPECT_EQ(v["err"], Json("生成 CSV 失败：CSV error: found record with 1 fields, but the previous record has 2 fields"));
  EXPECT_FALSE(v.contains("never"));
}

}  // namespace
}  // namespace halcyra::rpa
