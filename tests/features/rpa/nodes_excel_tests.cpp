// CSV file and text nodes through the node executor on real files: separators, header rows
// turned into records, rows taken from values, quoting, and the CSV text of tables.
#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include "features/rpa/runner.hpp"
#include "tests/features/rpa/node_fixture.hpp"
#include "tests/features/rpa/workflow_fixture.hpp"
#include "util/files.hpp"

namespace halcyra::rpa {
namespace {

using json::Json;
using testing::node;

class CsvNodes : public testing::RpaNodeTest {
 protected:
  CsvNodes() : RpaNodeTest("exec-csv", "wf-csv0001") {}

  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("rpa-csv-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string file(const std::string& name, const std::string& text) {
    auto path = dir_ / name;
    util::write_file(path, text);
    return path.string();
  }

  std::filesystem::path dir_;
};

TEST_F(CsvNodes, ReadingRowsAndRecords) {
  std::string header_only = file("h.csv", "a,b\n");
  EXPECT_EQ(out("readCsv", {{"path", header_only}}), Json::array());
  EXPECT_EQ(out("readCsv", {{"path", header_only}, {"hasHeader", false}}), Json::parse(R"([["a","b"]])"));
  // The later column of a repeated name wins at the first one's place; extra cells are dropped.
  std::string repeated = file("r.csv", "a,,a\n1,2,3,4\n1\n");
  EXPECT_EQ(out("readCsv", {{"path", repeated}}).dump(),
            R"([{"a":"3","column2":"2"},{"a":null,"column2":null}])");
  std::string quoted = file("q.csv", "x;y\n\"1;2\";\"line\nbreak \"\"q\"\"\"\nshort\n");
  EXPECT_EQ(out("readCsv", {{"path", quoted}, {"separator", ";"}, {"hasHeader", false}}),
            Json::parse(R"([["x","y"],["1;2","line\nbreak \"q\""],["short"]])"));
  for (const char* tab : {"\\t", "\t"})
    EXPECT_EQ(out("csvParse", {{"input", "a\tb\n1\t2"}, {"separator", tab}}),
              Json::parse(R"([{"a":"1","b":"2"}])"));
  EXPECT_EQ(out("csvParse", {{"input", ""}}), Json::array());
  EXPECT_EQ(run("csvParse", {{"input", "a"}, {"separator", ";;"}}), "failed: 分隔符「;;」必须是单个字符");
  EXPECT_EQ(run("csvParse", {{"input", "a"}, {"separator", "，"}}), "failed: 分隔符「，」必须是单个字符");
  EXPECT_EQ(run("csvParse", {{"input", "a\n\xff\n"}}).rfind("failed: CSV 解析失败：", 0), 0u);
  auto missing = (dir_ / "none.csv").string();
  EXPECT_EQ(run("readCsv", {{"path", missing}}).rfind("failed: 读取 " + missing + " 失败：", 0), 0u);
  EXPECT_EQ(run("readCsv", {{"path", "  "}}), "failed: 路径不能为空");
}

TEST_F(CsvNodes, WritingRowsFromValues) {
  auto path = (dir_ / "sub" / "w.csv").string();
  EXPECT_EQ(run("writeCsv", {{"path", path}, {"data", R"([{"a":1,"b":2},{"b":3,"c":4}])"}}),
            "已写入 3 行到 " + path);
  EXPECT_EQ(util::read_file(path), "a,b\n1,2\n,3\n");
  EXPECT_EQ(run("writeCsv", {{"path", path}, {"data", Json::parse(R"([[1,"x,y"],[true,null,{"k":"v"}]])")}}),
            "已写入 2 行到 " + path);
  EXPECT_EQ(util::read_file(path), "1,\"x,y\"\ntrue,,\"{\"\"k\"\":\"\"v\"\"}\"\n");
  EXPECT_EQ(run("writeCsv", {{"path", path}, {"data", "[1,[2,3]]"}, {"separator", "\\t"}}),
            "已写入 2 行到 " + path);
  EXPECT_EQ(util::read_file(path), "1\n2\t3\n");
  struct {
    Json data;
    const char* failure;
  } cases[] = {{Json{{"a", 1}}, "failed: 数据必须是二维列表或对象列表"},
               {"not json", "failed: 数据必须是二维列表或对象列表"},
               {Json::parse(R"([{"a":1},5])"), "failed: 对象列表中混入了非对象元素"}};
  for (const auto& c : cases) EXPECT_EQ(run("writeCsv", {{"path", path}, {"data", c.data}}), c.failure);
  EXPECT_EQ(util::read_file(path), "1\n2\t3\n");
  // A whole "${table}" is the variable's own rows, which the write leaves as they were.
  ctx_.variables["table"] = Json::parse(R"([["a","b"],[1,"x,y"]])");
  EXPECT_EQ(run("writeCsv", {{"path", path}, {"data", " ${table} "}}), "已写入 2 行到 " + path);
  EXPECT_EQ(util::read_file(path), "a,b\n1,\"x,y\"\n");
  EXPECT_EQ(ctx_.variables["table"], Json::parse(R"([["a","b"],[1,"x,y"]])"));
  EXPECT_EQ(run("writeCsv", {{"path", path}, {"data", Json::parse(R"([1,["x",null],"y,z"])")}}),
            "已写入 3 行到 " + path);
  EXPECT_EQ(util::read_file(path), "1\nx,\n\"y,z\"\n");
}

// A table larger than one written batch (about 2.4 MB of text) comes out whole and in order.
TEST_F(CsvNodes, WritingATableOfManyBatches) {
  auto path = (dir_ / "many.csv").string();
  Json table = Json::array();
  std::string expected;
  for (int r = 0; r < 20000; ++r) {
    Json row = Json::array();
    for (int c = 0; c < 10; ++c) {
      std::string cell = "r" + std::to_string(r) + "c" + std::to_string(c) + (c == 3 ? ",q" : "x");
      row.push_back(cell);
      if (c) expected += ',';
      expected += c == 3 ? "\"" + cell + "\"" : cell;
    }
    expected += '\n';
    table.push_back(std::move(row));
  }
  ctx_.variables["table"] = table;
  EXPECT_EQ(run("writeCsv", {{"path", path}, {"data", "${table}"}}), "已写入 20000 行到 " + path);
  EXPECT_EQ(util::read_file(path), expected);
  EXPECT_EQ(run("writeCsv", {{"path", path}, {"data", Json::array()}}), "已写入 0 行到 " + path);
  EXPECT_EQ(util::read_file(path), "");
}

TEST_F(CsvNodes, CsvTextOfTables) {
  EXPECT_EQ(out("csvText", {{"data", R"([{"a":1},{"b":"x\"y"}])"}}), Json("a,b\n1,\n,\"x\"\"y\"\n"));
  EXPECT_EQ(out("csvText", {{"data", R"([{"a":1}])"}, {"hasHeader", false}, {"separator", ";"}}),
            Json("1\n"));
  EXPECT_EQ(out("csvText", {{"data", "[[1,2],[3,4]]"}}), Json("1,2\n3,4\n"));
  EXPECT_EQ(out("csvText", {{"data", "[[\"\"]]"}}), Json("\"\"\n"));
  EXPECT_EQ(out("csvText", {{"data", "[[1,2],[3]]"}}),
            Json("生成 CSV 失败：CSV error: found record with 1 fields, but the previous record has 2 fields")
                .get<std::string>().insert(0, "failed: "));
  EXPECT_EQ(out("csvText", {{"data", "[]"}}), Json("failed: 表格是空的"));
  EXPECT_EQ(out("csvText", {{"data", Json{{"a", 1}}}}), Json("failed: 数据必须是列表"));
  EXPECT_EQ(out("csvText", {{"data", R"([{"a":1},[1]])"}}), Json("failed: 列表里要全部是对象，或全部是子列表"));
}

}  // namespace
}  // namespace halcyra::rpa
