// Workbooks written by other programs through the workflow's spreadsheet nodes: an .xls and
// an .ods LibreOffice made (tests/features/tables/fixtures, with how each was made) read with
// every value as the file holds it, and rewritten as xlsx keeping each value with its type,
// error cells and texts of white space alone among them; a package whose workbook part is a
// link refused with its reason, the nodes answering on.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/system/archive.hpp"
#include "tests/features/rpa/node_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/files.hpp"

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

// The cells of the first sheet of the written package as its XML holds them, "A1 e #DIV/0!" for
// an error cell, "A2 s 0" for a shared string; and its shared strings in order.
struct WrittenSheet {
  std::vector<std::string> cells, strings;
};
WrittenSheet written_sheet(const std::string& path) {
  platform::ZipReader zip = platform::ZipReader::from_file(path);
  std::string sheet, shared;
  EXPECT_TRUE(zip.read("xl/worksheets/sheet1.xml", sheet));
  zip.read("xl/sharedStrings.xml", shared);
  WrittenSheet out;
  for (std::size_t at = 0; (at = sheet.find("<c r=\"", at)) != std::string::npos; ++at) {
    const std::size_t end = sheet.find("</c>", at);
    const std::string c = sheet.substr(at, end - at);
    const std::string ref = c.substr(6, c.find('"', 6) - 6);
    const std::size_t t = c.find(" t=\"");
    const std::string type = t == std::string::npos ? "n" : c.substr(t + 4, c.find('"', t + 4) - t - 4);
    const std::size_t v = c.find("<v>");
    out.cells.push_back(ref + " " + type + " " +
                        (v == std::string::npos ? "" : c.substr(v + 3, c.find("</v>") - v - 3)));
  }
  for (std::size_t at = 0; (at = shared.find("<t", at)) != std::string::npos; ++at) {
    const std::size_t from = shared.find('>', at) + 1;
    out.strings.push_back(shared.substr(from, shared.find("</t>", from) - from));
  }
  return out;
}

// A rewrite of an .xls, .ods or .xlsb keeps every cell as the file holds it: error cells written
// as errors with their codes, texts of white space alone as those texts (read back, they stay
// the errors' reading form and absent). LibreOffice made the .xls and .ods; make_xlsb.py the
// .xlsb.
TEST_F(OtherWritersWorkbooks, ARewriteKeepsErrorCellsAndBlankTexts) {
  struct Case {
    const char* name;
    std::vector<std::string> cells, strings;
  };
  const std::vector<std::string> errors = {"A1 e #DIV/0!", "B1 e #N/A",  "C1 e #NAME?",
                                           "D1 e #VALUE!", "E1 e #NUM!", "F1 e #REF!"};
  auto with = [&](std::vector<std::string> more, std::vector<std::string> tail) {
    std::vector<std::string> all = errors;
    all.insert(all.end(), more.begin(), more.end());
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  // The edit's own cell H1 is written inline, as edits write texts.
  const Case cases[] = {
      {"errors-blanks.xls", with({"H1 inlineStr "}, {"A2 s 0", "B2 s 1", "C2 n 5", "D2 s 2"}), {"   ", " ", "x"}},
      {"errors-blanks.ods", with({"H1 inlineStr "}, {"A2 s 0", "B2 s 1", "C2 n 5", "D2 s 2"}), {"   ", " ", "x"}},
      {"errors-blanks.xlsb", with({"G1 e #NULL!", "H1 inlineStr "}, {"A2 s 0", "B2 s 1", "C2 n 5", "D2 s 2"}),
       {"   ", " \t", "x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = copy(c.name);
    const std::string kind = fs::path(c.name).extension().string().substr(1);
    EXPECT_EQ(run("excelWriteCell", {{"path", path}, {"cell", "H1"}, {"value", "new"}}),
              "已写入 " + path + "（" + kind + " 文件不能原样修改，已存为 xlsx，只保留了各工作表的值）");
    const WrittenSheet written = written_sheet(path);
    EXPECT_EQ(written.cells, c.cells);
    EXPECT_EQ(written.strings, c.strings);
    // Read back: the errors' reading form; the blank texts absent, as the reader answers them.
    const Json row1 = out("readExcel", {{"path", path}, {"hasHeader", false}})[0];
    EXPECT_EQ(row1[0], "ERROR:Div0");
    EXPECT_EQ(row1[5], "ERROR:Ref");
    EXPECT_EQ(out("excelReadCell", {{"path", path}, {"cell", "A2"}}), nullptr);
    EXPECT_EQ(out("excelReadCell", {{"path", path}, {"cell", "D2"}}), "x");
  }
}

// A package whose workbook part is stored as a symbolic link (make_link_packages.py) is refused
// by the part's name by every node, the file left as it was, and the nodes answer on.
TEST_F(OtherWritersWorkbooks, AWorkbookPartThatIsALinkIsRefusedWithItsReason) {
  for (const char* name : {"link-workbook.xlsx", "link-workbook.xlsb"}) {
    SCOPED_TRACE(name);
    const std::string path = copy(name);
    const std::string part = std::string("xl/workbook.") +
                             (fs::path(name).extension() == ".xlsx" ? "xml" : "bin");
    const std::string refusal =
        "failed: 打开 Excel 失败：Zip error: " + part + " is not a regular file in the package";
    EXPECT_EQ(run("excelListSheets", {{"path", path}}), refusal);
    EXPECT_EQ(run("excelReadCell", {{"path", path}, {"cell", "A1"}}), refusal);
    EXPECT_EQ(run("readExcel", {{"path", path}}), refusal);
    EXPECT_EQ(run("excelWriteCell", {{"path", path}, {"cell", "A1"}, {"value", 1}}), refusal);
    EXPECT_EQ(util::read_file(path), util::read_file(kFixtures / name));
    EXPECT_EQ(out("excelListSheets", {{"path", (kFixtures / "values.ods").string()}}),
              Json::array({"Values", "Second"}));
  }
}

}  // namespace
}  // namespace halcyra::rpa
