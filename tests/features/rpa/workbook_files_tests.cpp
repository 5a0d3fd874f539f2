// Workbooks written by other programs through the workflow's spreadsheet nodes: an .xls and
// an .ods LibreOffice made (tests/features/tables/fixtures, with how each was made) read with
// every value as the file holds it, and rewritten as xlsx keeping each value with its type.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/features/rpa/node_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace halcyra::rpa {
namespace {

using json::Json;
namespace fs = std::filesystem;

const fs::path kFixtures = HALCYRA_TABLE_FIXTURES;

class OtherWritersWorkbooks : public testing::RpaNodeTest {
 protected:
  OtherWritersWorkbooks() : RpaNodeTest("exec-other", "wf-other001") {}
  // A copy of a fixture, for the nodes to change.
  std::string copy(const char* name) {
    const fs::path to = dir_.path() / name;
    fs::copy_file(kFixtures / name, to);
    return to.string();
  }
  ::halcyra::testing::TempDir dir_;
};

// LibreOffice reads the sheet as 10,abc,cell a.1 / 20,TRUE,-2.5 / 110,#DIV/0!,123456789 /
// 65,2021-01-01,255:10:10 (its .xls holds 0 as the text formula's result).
TEST_F(OtherWritersWorkbooks, XlsValuesReadAndKeptByAnEdit) {
  const std::string path = copy("values-biff8.xls");
  const Json expected = Json::parse(
      R"([[10,0,"cell a.1"],[20,true,-2.5],[110,"ERROR:Div0",123456789],[65,44197,10.632060185185185]])");
  EXPECT_EQ(out("readExcel", {{"path", path}, {"hasHeader", false}}), expected);
  EXPECT_EQ(out("excelUsedRows", {{"path", path}}), 4);
  EXPECT_EQ(out("excelListSheets", {{"path", path}}), Json::array({"Values", "Second"}));
  EXPECT_EQ(run("excelWriteCell", {{"path", path}, {"cell", "D1"}, {"value", "new"}}),
            "已写入 " + path + "（xls 文件不能原样修改，已存为 xlsx，只保留了各工作表的值）");
  Json kept = expected;
  kept[0].push_back("new");
  for (std::size_t r = 1; r < 4; ++r) kept[r].push_back(nullptr);
  const Json after = out("readExcel", {{"path", path}, {"hasHeader", false}});
  EXPECT_EQ(after, kept);
  EXPECT_TRUE(after[3][1].is_number() && after[3][2].is_number()) << after.dump();
  EXPECT_EQ(out("excelListSheets", {{"path", path}}), Json::array({"Values", "Second"}));
  EXPECT_EQ(out("excelReadCell", {{"path", path}, {"sheet", "Second"}, {"cell", "A1"}}), "x");
}

// The .ods: a cell's annotation is no part of its value; a date and a duration read as their
// ISO 8601 texts, and an edit writes them as the numbers they stand for.
TEST_F(OtherWritersWorkbooks, OdsValuesReadAndKeptByAnEdit) {
  const std::string path = copy("values.ods");
  EXPECT_EQ(out("excelReadCell", {{"path", path}, {"cell", "C1"}}), "cell a.1");
  EXPECT_EQ(out("excelReadRange", {{"path", path}, {"range", "B4:C4"}}),
            Json::parse(R"([["2021-01-01","PT255H10M10S"]])"));
  EXPECT_EQ(run("excelWriteCell", {{"path", path}, {"cell", "D1"}, {"value", 1}}),
            "已写入 " + path + "（ods 文件不能原样修改，已存为 xlsx，只保留了各工作表的值）");
  EXPECT_EQ(out("readExcel", {{"path", path}, {"hasHeader", false}}),
            Json::parse(R"([[10,"abc","cell a.1",1],[20,true,-2.5,null],)"
                        R"([110,"ERROR:Div0",123456789,null],[65,44197,10.632060185185185,null]])"));
}

// Excel 95 files list their sheets; a workbook without any is a failure, never an empty list.
TEST_F(OtherWritersWorkbooks, SheetListsOfOldAndEmptyWorkbooks) {
  EXPECT_EQ(out("excelListSheets", {{"path", (kFixtures / "values-biff5.xls").string()}}),
            Json::array({"Erste", "Zwölf"}));
  EXPECT_EQ(out("readExcel", {{"path", (kFixtures / "values-biff5.xls").string()}}),
            Json::parse(R"([{"Größe":42,"2.5":44197},{"Größe":"abc","2.5":true},)"
                        R"({"Größe":"ERROR:Div0","2.5":null}])"));
  EXPECT_EQ(run("excelListSheets", {{"path", (kFixtures / "no-sheets.xls").string()}}),
            "failed: Excel 没有工作表");
}

}  // namespace
}  // namespace halcyra::rpa
