// Table nodes through the node executor: value shapes, row positions, edits that store back only
// when every check passed, column swap removal, the size limits and the CSV export file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "features/rpa/nodes_table.hpp"
#include "features/rpa/runner.hpp"
#include "tests/features/rpa/node_fixture.hpp"
#include "tests/features/rpa/workflow_fixture.hpp"
#include "util/files.hpp"

namespace halcyra::rpa {
namespace {

using json::Json;
using testing::node;

class TableNodes : public testing::RpaNodeTest {
 protected:
  TableNodes() : RpaNodeTest("exec-table", "wf-table01") {}

  // Runs a reading kind with its output stored in "out" and answers that value.
  Json out(const std::string& kind, Json config) {
    std::string message;
    auto value = stored_out(kind, std::move(config), message);
    EXPECT_TRUE(value) << kind << ": " << message;
    return value ? std::move(*value) : Json("(none)");
  }
  Json three_rows() { return Json::parse(R"([{"a":1,"b":"x"},{"a":2},{"a":3,"b":"z"}])"); }
};

TEST_F(TableNodes, ValueShapesAndRowPositions) {
  ctx_.variables["t"] = three_rows();
  EXPECT_EQ(out("tableGetCell", {{"table", "${t}"}, {"index", -1}, {"column", "a"}}), Json(3));
  EXPECT_EQ(out("tableGetCell", {{"table", "${t}"}, {"index", 1}, {"column", "b"}}), Json(nullptr));
  EXPECT_EQ(out("tableGetCell", {{"table", R"([{"k":"v"}])"}, {"column", "k"}}), Json("v"));
  // A list whose element is the JSON text of an object reads as a row.
  EXPECT_EQ(out("tableSize", {{"data", Json::parse(R"([{"a":1},"{\"b\":2}"])")}}),
            Json::parse(R"({"rows":2,"columns":2})"));
  struct Case {
    Json config;
    std::string expected;
  } cases[] = {
      {{{"table", "${t}"}, {"index", 3}, {"column", "a"}}, "failed: 行下标 3 超出范围（共 3 行）"},
      {{{"table", "${t}"}, {"index", -4}, {"column", "a"}}, "failed: 行下标 -4 超出范围（共 3 行）"},
      {{{"table", "${t}"}, {"index", 2.5}, {"column", "a"}}, "failed: 行下标 3 超出范围（共 3 行）"},
      {{{"table", Json{{"a", 1}}}, {"column", "a"}}, "failed: 表格必须是对象列表"},
      {{{"table", "not json"}, {"column", "a"}}, "failed: 表格必须是对象列表"},
      {{{"table", Json::array({5})}, {"column", "a"}}, "failed: 行数据必须是 JSON 对象"},
      {{{"table", "${t}"}, {"column", "  "}}, "failed: 列名不能为空"},
  };
  for (const auto& c : cases) EXPECT_EQ(run("tableGetCell", c.config), c.expected) << c.config.dump();
  for (Json empty : {Json(nullptr), Json::array(), Json(""), Json("   ")})
    EXPECT_EQ(out("tableSize", {{"data", empty}}), Json::parse(R"({"rows":0,"columns":0})"));
}

TEST_F(TableNodes, RowEditsStoreBackOnlyWhenEveryCheckPassed) {
  EXPECT_EQ(run("tableAddRow", {{"variableName", "t"}, {"row", R"({"a":1})"}}), "t 现有 1 行");
  EXPECT_EQ(run("tableAddColumn", {{"variableName", "t"}, {"column", "b"}, {"defaultValue", 0}}),
            "t 现有 1 行");
  EXPECT_EQ(run("tableSetCell", {{"variableName", "t"}, {"index", 0}, {"column", "a"}, {"value", 9}}),
            "t 现有 1 行");
  EXPECT_EQ(run("tableInsertRows", {{"variableName", "t"}, {"quantity", 2}, {"index", 0}}),
            "t 已插入 2 行");
  EXPECT_EQ(ctx_.variables["t"], Json::parse(R"([{},{},{"a":9,"b":0}])"));
  Json before = ctx_.variables["t"];
  EXPECT_EQ(run("tableDeleteRow", {{"variableName", "t"}, {"index", 5}}),
            "failed: 行下标 5 超出范围（共 3 行）");
  EXPECT_EQ(run("tableInsertRows", {{"variableName", "t"}, {"quantity", 1001}}),
            "failed: 插入行数必须在 1 到 1000 之间");
  EXPECT_EQ(run("tableInsertRows", {{"variableName", "t"}, {"index", 4}}),
            "failed: 下标 4 超出表格范围");
  EXPECT_EQ(run("tableAddRow", {{"variableName", "t"}, {"row", 5}}),
            "failed: 行数据必须是 JSON 对象");
  EXPECT_EQ(run("tableSetCell", {{"variableName", "nope"}, {"column", "a"}}), "failed: 变量 nope 不存在");
  EXPECT_EQ(ctx_.variables["t"], before);
  EXPECT_EQ(run("tableDeleteRow", {{"variableName", "t"}, {"index", -1}}), "t 现有 2 行");
  EXPECT_EQ(run("tableClear", {{"variableName", "fresh"}}), "fresh 已清空");
  EXPECT_EQ(ctx_.variables["fresh"], Json::array());
  EXPECT_EQ(run("tableAddColumn", {{"variableName", "fresh"}, {"column", "c"}, {"defaultValue", "d"}}),
            "fresh 现有 1 行");
  EXPECT_EQ(ctx_.variables["fresh"], Json::parse(R"([{"c":"d"}])"));
}

TEST_F(TableNodes, ColumnEditsUseSwapRemoval) {
  ctx_.variables["t"] = Json::parse(R"([{"a":1,"b":2,"c":3,"d":4},{"b":5}])");
  EXPECT_EQ(run("tableRenameColumn", {{"variableName", "t"}, {"column", "b"}, {"newName", "e"}}),
            "t 的列 b 已改为 e");
  // b is swapped out for the last key, then e goes to the end.
  EXPECT_EQ(ctx_.variables["t"].dump(), R"([{"a":1,"d":4,"c":3,"e":2},{"e":5}])");
  EXPECT_EQ(run("tableRenameColumn", {{"variableName", "t"}, {"column", "a"}, {"newName", "c"}}),
            "failed: 列 c 已存在");
  EXPECT_EQ(run("tableRenameColumn", {{"variableName", "gone"}, {"column", "a"}, {"newName", "a"}}),
            "gone 的列名未变化");
  EXPECT_EQ(run("tableDeleteColumn", {{"variableName", "t"}, {"column", "a"}}), "t 已删除列 a");
  EXPECT_EQ(ctx_.variables["t"].dump(), R"([{"e":2,"d":4,"c":3},{"e":5}])");
  EXPECT_EQ(run("tableClearColumn", {{"variableName", "t"}, {"column", "d"}}), "t 已清空列 d");
  EXPECT_EQ(run("tableClearColumn", {{"variableName", "t"}, {"column", "zz"}}), "failed: 列 zz 不存在");
  EXPECT_EQ(ctx_.variables["t"].dump(), R"([{"e":2,"d":null,"c":3},{"e":5}])");
  // Columns by letter: B is d; a quantity past the end stops at the last column.
  EXPECT_EQ(run("tableDeleteColumns", {{"variableName", "t"}, {"column", "b"}, {"quantity", 9}}),
            "t 已删除 2 列");
  EXPECT_EQ(ctx_.variables["t"].dump(), R"([{"e":2},{"e":5}])");
  EXPECT_EQ(run("tableDeleteColumns", {{"variableName", "t"}, {"column", "A"}, {"quantity", 201}}),
            "failed: 数量必须在 1 到 200 之间");
  EXPECT_EQ(run("tableDeleteColumns", {{"variableName", "t"}, {"column", "A1"}}),
            "failed: 列字母只接受 A 到 Z");
  EXPECT_EQ(run("tableSetColumn", {{"variableName", "t"}, {"column", "f"}, {"list", "[1,2,3]"}}),
            "t 的列 f 已写入");
  EXPECT_EQ(ctx_.variables["t"].dump(), R"([{"e":2,"f":1},{"e":5,"f":2},{"f":3}])");
  EXPECT_EQ(run("tableFill", {{"variableName", "t"}, {"column", "e"}, {"value", 0}, {"start", -2}}),
            "t 的列 e 已填充 2 格");
  EXPECT_EQ(ctx_.variables["t"].dump(), R"([{"e":2,"f":1},{"e":0,"f":2},{"f":3,"e":0}])");
  EXPECT_EQ(run("tableFill", {{"variableName", "t"}, {"column", "e"}, {"start", 3}}),
            "failed: 填充范围为空");
}

TEST_F(TableNodes, ReadingKinds) {
  Json mixed = Json::parse(R"([{"v":"b","i":0},{"v":10,"i":1},{"i":2},{"v":"9","i":3},
                               {"v":null,"i":4},{"v":"a","i":5},{"v":2,"i":6}])");
  Json ascending = out("tableSort", {{"data", mixed}, {"column", "v"}});
  ASSERT_EQ(ascending.size(), mixed.size());
  std::vector<int> order;
  for (const Json& row : ascending) order.push_back(row["i"].get<int>());
  // Every row kept once; the empty cells last, in input order.
  EXPECT_EQ(std::vector<int>(order.end() - 2, order.end()), (std::vector<int>{2, 4}));
  std::vector<int> sorted_ids = order;
  std::sort(sorted_ids.begin(), sorted_ids.end());
  EXPECT_EQ(sorted_ids, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
  Json descending = out("tableSort", {{"data", mixed}, {"column", "v"}, {"descending", true}});
  Json reversed = ascending;
  std::reverse(reversed.begin(), reversed.end());
  EXPECT_EQ(descending, reversed);

  Json five = Json::parse(R"([{"n":0},{"n":1},{"n":2},{"n":3},{"n":4}])");
  EXPECT_EQ(out("tableSlice", {{"data", five}, {"start", -2}}), Json::parse(R"([{"n":3},{"n":4}])"));
  EXPECT_EQ(out("tableSlice", {{"data", five}, {"start", 4}, {"end", 2}}), Json::array());
  EXPECT_EQ(out("tableSlice", {{"data", five}, {"end", -2}}).size(), 4u);
  EXPECT_EQ(out("tableGetColumn", {{"data", three_rows()}, {"column", "b"}}),
            Json::parse(R"(["x",null,"z"])"));
  EXPECT_EQ(out("tableTranspose", {{"data", three_rows()}}),
            Json::parse(R"([["a",1,2,3],["b","x",null,"z"]])"));
  EXPECT_EQ(run("tableTranspose", {{"data", Json::array()}}), "failed: 表格是空的");
  EXPECT_EQ(run("tableTranspose", {{"data", "[{},{}]"}}), "failed: 表格没有列");

  Json gaps = Json::parse(R"([{"a":1,"b":" "},{"a":null,"b":"y"},{"a":3}])");
  EXPECT_EQ(out("tableEmptyRow", {{"data", gaps}, {"column", "a"}}), Json(1));
  EXPECT_EQ(out("tableEmptyRow", {{"data", gaps}, {"column", "a"}, {"mode", "up"}}), Json(3));
  EXPECT_EQ(out("tableEmptyRow", {{"data", gaps}, {"column", "b"}, {"mode", "up"}}), Json(2));
  EXPECT_EQ(out("tableEmptyColumn", {{"data", gaps}, {"index", 0}}), Json("b"));
  EXPECT_EQ(out("tableEmptyColumn", {{"data", gaps}, {"index", -1}}), Json("b"));
  EXPECT_EQ(out("tableEmptyCell", {{"data", gaps}, {"column", "a"}}), Json("A2"));
  EXPECT_EQ(out("tableEmptyCell", {{"data", gaps}, {"column", "b"}, {"startRow", 2}}), Json("B3"));
  EXPECT_EQ(out("tableEmptyCell", {{"data", Json::array()}, {"column", "a"}}), Json("A1"));
  EXPECT_EQ(run("tableEmptyCell", {{"data", gaps}, {"column", "C"}}), "failed: 列超出表格");
  EXPECT_EQ(run("tableEmptyCell", {{"data", gaps}, {"column", "A"}, {"startRow", 0}}),
            "failed: 起始行超出范围");
}

TEST_F(TableNodes, ExportWritesTheColumnListAndRefusesBadTables) {
  auto dir = std::filesystem::temp_directory_path() /
             ("rpa-table-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto path = dir / "sub" / "t.csv";
  EXPECT_EQ(run("tableExport",
                {{"data", Json::parse(R"([{"a":1},{"b":"x,y"}])")}, {"path", path.string()}}),
            "已导出 2 行到 " + path.string());
  EXPECT_EQ(util::read_file(path), "a,b\n1,\n,\"x,y\"\n");
  std::filesystem::remove(path);
  EXPECT_EQ(run("tableExport", {{"data", Json::array()}, {"path", path.string()}}),
            "failed: 表格是空的");
  Json wide = Json::object();
  for (int i = 0; i < 201; ++i) wide["c" + std::to_string(i)] = i;
  EXPECT_EQ(run("tableExport", {{"data", Json::array({wide})}, {"path", path.string()}}),
            "failed: 表格超过 200 列");
  Json tall = Json(Json::array_t(10001, Json{{"a", 1}}));
  EXPECT_EQ(run("tableExport", {{"data", tall}, {"path", path.string()}}),
            "failed: 表格超过 10000 行");
  EXPECT_FALSE(std::filesystem::exists(path));
  std::filesystem::remove_all(dir);
}

// One workflow walked by the runner: grouping, filtering, renaming, Markdown, a case-blind
// find-and-replace and a mixed sort, then list sorting and set kinds.
TEST_F(TableNodes, WorkflowOfTableAndListNodes) {
  RpaWorkflow wf;
  wf.id = "wf-tables1";
  wf.name = "Tables";
  wf.updatedAt = "2026-01-01T00:00:00+00:00";
  std::vector<std::pair<std::string, Json>> steps = {
      {"tableGroup", {{"data", "${t}"}, {"keys", "city"}, {"column", "n"}, {"operator", "sum"},
                      {"outputVariable", "g"}}},
      {"tableFilter", {{"data", "${t}"}, {"column", "name"}, {"operator", "regexMatch"},
                       {"right", "^b"}, {"ignoreCase", true}, {"outputVariable", "f"}}},
      {"tableFilter", {{"data", "${t}"}, {"column", "n"}, {"operator", "gt"}, {"right", "3.5"},
                       {"outputVariable", "f2"}}},
      {"tableRenameColumn", {{"variableName", "t"}, {"column", "city"}, {"newName", "town"}}},
      {"tableMarkdown", {{"data", "${t}"}, {"keys", "name, town"}, {"width", 3}, {"outputVariable", "md"}}},
      {"tableFind", {{"variableName", "t"}, {"search", "B"}, {"ignoreCase", true}, {"replace", true},
                     {"replacement", "[$0]"}, {"outputVariable", "hits"}}},
      {"tableSort", {{"data", "${t}"}, {"column", "n"}, {"outputVariable", "sorted"}}},
      {"listSort", {{"list", Json::parse(R"([3,"10",1,"a"])")}, {"outputVariable", "ls"}}},
      {"listUnion", {{"list", "[1,2]"}, {"list2", R"(["2",3])"}, {"outputVariable", "lu"}}},
      {"listIntersection", {{"list", R"([1,"x",2])"}, {"list2", R"(["1.0","x"])"}, {"outputVariable", "li"}}},
      {"listUnique", {{"list", R"([1,"1",1])"}, {"outputVariable", "lq"}}},
  };
  wf.nodes.push_back(node("s", "start"));
  std::string previous = "s";
  for (std::size_t i = 0; i < steps.size(); ++i) {
    std::string id = "n" + std::to_string(i);
    wf.nodes.push_back(node(id, steps[i].first, steps[i].second));
    wf.edges.push_back(testing::edge(previous, id));
    previous = id;
  }
  wf.nodes.push_back(node("e", "end"));
  wf.edges.push_back(testing::edge(previous, "e"));
  ctx_.variables["t"] = Json::parse(
      R"([{"city":"A","n":"3","name":"x|y"},{"city":"B","n":5,"name":"Bob"},{"city":"A","n":4,"name":"bob"}])");
  rpa_run_execution({}, std::string("s"), ctx_, wf);

  auto& v = ctx_.variables;
  EXPECT_EQ(v["g"], Json::parse(R"([{"city":"A","value":7},{"city":"B","value":5}])"));
  EXPECT_EQ(v["f"], Json::parse(R"([{"city":"B","n":5,"name":"Bob"},{"city":"A","n":4,"name":"bob"}])"));
  EXPECT_EQ(v["f2"], v["f"]);
  EXPECT_EQ(v["md"], Json("| nam | tow |\n| --- | --- |\n| x\\| | A |\n| Bob | B |\n| bob | A |"));
  EXPECT_EQ(v["hits"], Json::parse(
      R"([{"row":1,"column":"name"},{"row":1,"column":"town"},{"row":2,"column":"name"}])"));
  // Renaming swapped name into city's place; the replaced cells became texts.
  EXPECT_EQ(v["t"].dump(),
            R"([{"name":"x|y","n":"3","town":"A"},{"name":"[B]o[b]","n":5,"town":"[B]"},)"
            R"({"name":"[b]o[b]","n":4,"town":"A"}])");
  EXPECT_EQ(v["sorted"][0]["n"], Json("3"));
  EXPECT_EQ(v["sorted"][1]["n"], Json(4));
  EXPECT_EQ(v["sorted"][2]["n"], Json(5));
  EXPECT_EQ(v["ls"], Json::parse(R"([1,3,"10","a"])"));
  EXPECT_EQ(v["lu"], Json::parse("[1,2,3]"));
  EXPECT_EQ(v["li"], Json::parse(R"([1,"x"])"));
  EXPECT_EQ(v["lq"], Json::parse(R"([1,"1"])"));
}

TEST_F(TableNodes, FilterGroupAndLookupRules) {
  Json rows = Json::parse(R"([{"k":"a","v":"x"},{"k":"b","v":2},{"k":"a","v":1.5},{"k":"","v":null}])");
  EXPECT_EQ(run("tableFilter", {{"data", rows}, {"column", "v"}, {"operator", "gt"}, {"right", "1"}}),
            "failed: 大于比较需要数字");
  EXPECT_EQ(run("tableFilter", {{"data", rows}, {"column", "v"}, {"operator", "lte"}, {"right", " 1"}}),
            "failed: 小于等于比较需要数字");
  EXPECT_EQ(run("tableFilter", {{"data", rows}, {"column", "v"}, {"operator", "regexMatch"}, {"right", "("}})
                .rfind("failed: 正则表达式不合法：", 0),
            0u);
  EXPECT_EQ(out("tableFilter", {{"data", rows}, {"column", "v"}, {"operator", "isEmpty"}}).size(), 1u);
  EXPECT_EQ(out("tableFilter", {{"data", rows}, {"column", "v"}, {"right", "2.0"}}),
            Json::parse(R"([{"k":"b","v":2}])"));
  // "eq", "equals" and no operator test equality; any other spelling is refused, never read as
  // equality (">" for "gt" would answer an empty selection as success).
  for (const char* equal : {"eq", "equals", ""})
    EXPECT_EQ(out("tableFilter", {{"data", rows}, {"column", "v"}, {"operator", equal}, {"right", "2"}}),
              Json::parse(R"([{"k":"b","v":2}])"))
        << equal;
  for (const char* unknown : {">", "zzz", "GT", "Equals", "gt "})
    EXPECT_EQ(run("tableFilter", {{"data", rows}, {"column", "v"}, {"operator", unknown}, {"right", "1"}}),
              std::string("failed: 不支持的比较运算符：") + unknown);
  // The row with an empty key and an empty value is skipped; texts that are no numbers are left out.
  EXPECT_EQ(out("tableGroup", {{"data", rows}, {"keys", "k"}, {"column", "v"}, {"operator", "max"}}),
            Json::parse(R"([{"k":"a","value":1.5},{"k":"b","value":2}])"));
  EXPECT_EQ(out("tableGroup", {{"data", rows}, {"keys", "k,k"}, {"operator", "count"}}),
            Json::parse(R"([{"k":"a","value":2},{"k":"b","value":1}])"));
  EXPECT_EQ(run("tableGroup", {{"data", rows}, {"keys", " , "}}), "failed: 请填写分组列");
  EXPECT_EQ(run("tableGroup", {{"data", rows}, {"keys", "value"}}), "failed: 分组列不能叫 value");
  EXPECT_EQ(run("tableGroup", {{"data", rows}, {"keys", "k"}, {"operator", "sum"}}), "failed: 请填写聚合列");
  EXPECT_EQ(run("tableGroup", {{"data", rows}, {"keys", "k"}, {"column", "v"}, {"operator", "median"}}),
            "failed: 不支持的汇总：median");
  EXPECT_EQ(out("tableUnique", {{"data", Json::parse(R"([{"a":1},{"a":1.0},{"a":"1"},{"a":1}])")}}).size(), 3u);
  EXPECT_EQ(out("tableUnique", {{"data", rows}, {"keys", "k"}}).size(), 3u);
  EXPECT_EQ(out("tableLookup", {{"data", rows}, {"column", "k"}, {"valueColumn", "v"}, {"search", "A"},
                                {"ignoreCase", true}}),
            Json("x"));
  EXPECT_EQ(out("tableLookup", {{"data", rows}, {"column", "k"}, {"valueColumn", "v"}, {"search", "z"}}),
            Json(nullptr));
  EXPECT_EQ(out("tableMarkdown", {{"data", Json::array()}}), Json("（空表）"));
  // Without ignoreCase the search text is replaced literally, "$" included.
  ctx_.variables["r"] = Json::parse(R"([{"a":"a.a","b":1}])");
  EXPECT_EQ(out("tableFind", {{"variableName", "r"}, {"search", "."}, {"replace", true},
                              {"replacement", "$0"}}),
            Json::parse(R"([{"row":0,"column":"a"}])"));
  EXPECT_EQ(ctx_.variables["r"], Json::parse(R"([{"a":"a$0a","b":1}])"));
  // With ignoreCase the replacement is a template: $0 and ${0} the match, other groups nothing,
  // "$$" a dollar, a "$" that starts no reference itself.
  ctx_.variables["r"] = Json::parse(R"([{"a":"xBy"}])");
  EXPECT_EQ(out("tableFind", {{"variableName", "r"}, {"search", "b"}, {"ignoreCase", true},
                              {"replace", true}, {"replacement", "[$0|${0}|$1|$g|$$|$]|${0"}}),
            Json::parse(R"([{"row":0,"column":"a"}])"));
  EXPECT_EQ(ctx_.variables["r"], Json::parse(R"([{"a":"x[B|B|||$|$]|${0y"}])"));
}

TEST(TableRules, ColumnLettersAndSwapRemoval) {
  struct {
    std::uint32_t number;
    const char* letters;
  } cases[] = {{0, ""}, {1, "A"}, {26, "Z"}, {27, "AA"}, {702, "ZZ"}, {703, "AAA"}, {16384, "XFD"}};
  for (const auto& c : cases) {
    EXPECT_EQ(excel_column_letters(c.number), c.letters);
    if (c.number != 0) {
      EXPECT_EQ(excel_column_number(c.letters), c.number);
    }
  }
  EXPECT_EQ(excel_column_number(" xfd "), 16384u);
  EXPECT_EQ(testing::failure_of([] { excel_column_number("XFE"); }), "列号超出范围");
  Json row = Json::parse(R"({"a":1,"b":2,"c":3,"d":4})");
  EXPECT_EQ(json_object_remove_key(row, "b"), Json(2));
  EXPECT_EQ(row.dump(), R"({"a":1,"d":4,"c":3})");
  EXPECT_EQ(json_object_remove_key(row, "c"), Json(3));
  EXPECT_EQ(row.dump(), R"({"a":1,"d":4})");
  EXPECT_FALSE(json_object_remove_key(row, "zz").has_value());
}

}  // namespace
}  // namespace halcyra::rpa
