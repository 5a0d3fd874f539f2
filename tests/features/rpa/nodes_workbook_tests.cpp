// Workbook nodes on real files: our writer's workbooks read back by unzip (an independent zip
// reader), a workbook built here by hand read by the nodes, every rewrite keeping the other
// sheets, formulas, merges, column widths and row heights; the address parsers' refusals.
// The package-level guarantees (every other part kept byte for byte) are in
// workbook_edit_tests.cpp.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "features/rpa/nodes_workbook.hpp"
#include "platform/system/archive.hpp"
#include "tests/features/rpa/node_fixture.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

namespace halcyra::rpa {
namespace {

using json::Json;
namespace fs = std::filesystem;

// One part of an xlsx package, as unzip prints it.
std::string unzip_part(const std::string& path, const std::string& part) {
  std::string command = "unzip -p '" + path + "' '" + part + "' 2>/dev/null";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// A two-sheet workbook made here: "Data" holds its values from C3 on (a number, a shared
// text, a boolean, an inline text), a formula in E4, a merge, a custom width and height;
// "Other" holds one text.
std::string handmade_workbook(const fs::path& path) {
  const std::string ns = R"(xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
                         R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships")";
  std::vector<std::pair<std::string, std::string>> parts = {
      {"[Content_Types].xml", "<Types/>"},
      {"xl/workbook.xml", "<workbook " + ns + "><sheets><sheet name=\"Data\" sheetId=\"1\" r:id=\"rId1\"/>"
                          "<sheet name=\"Other\" sheetId=\"2\" r:id=\"rId2\"/></sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
       "<Relationship Id=\"rId1\" Type=\"x/worksheet\" Target=\"worksheets/a.xml\"/>"
       "<Relationship Id=\"rId2\" Type=\"x/worksheet\" Target=\"worksheets/b.xml\"/>"
       "<Relationship Id=\"rId3\" Type=\"x/sharedStrings\" Target=\"sharedStrings.xml\"/>"
       "</Relationships>"},
      {"xl/sharedStrings.xml", "<sst " + ns + "><si><t>name</t></si><si><t>ok</t></si></sst>"},
      {"xl/worksheets/a.xml",
       "<worksheet " + ns + "><cols><col min=\"2\" max=\"2\" width=\"20.7109375\" customWidth=\"1\"/></cols>"
       "<sheetData><row r=\"3\" ht=\"30\" customHeight=\"1\"><c r=\"C3\" t=\"s\"><v>0</v></c>"
       "<c r=\"D3\" t=\"inlineStr\"><is><t>qty</t></is></c></row>"
       "<row r=\"4\"><c r=\"C4\" t=\"s\"><v>1</v></c><c r=\"D4\"><v>3.0</v></c>"
       "<c r=\"E4\"><f>SUM(D4:D4)</f><v>3</v></c></row>"
       "<row r=\"5\"><c r=\"C5\" t=\"b\"><v>1</v></c><c r=\"D5\"><v>2.5</v></c></row></sheetData>"
       "<mergeCells count=\"1\"><mergeCell ref=\"G1:H2\"/></mergeCells></worksheet>"},
      {"xl/worksheets/b.xml",
       "<worksheet " + ns + "><sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>keep</t></is>"
       "</c></row></sheetData></worksheet>"},
  };
  platform::write_zip_file(path, parts);
  return path.string();
}

class WorkbookNodes : public testing::RpaNodeTest {
 protected:
  WorkbookNodes() : RpaNodeTest("exec-book", "wf-book0001") {}

  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("rpa-book-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

TEST_F(WorkbookNodes, WrittenWorkbookReadBackByUnzipAndByTheNode) {
  std::string path = (dir_ / "sub" / "w.xlsx").string();
  Json data = Json::parse(R"([["n","flag","list"],[1,true,["a",2]],[1.5,null,"x"]])");
  EXPECT_EQ(run("writeExcel", {{"path", path}, {"data", data}}), "已写入 " + path);
  std::string workbook = unzip_part(path, "xl/workbook.xml");
  EXPECT_NE(workbook.find("name=\"Sheet1\""), std::string::npos) << workbook;
  std::string sheet = unzip_part(path, "xl/worksheets/sheet1.xml");
  EXPECT_NE(sheet.find("<c r=\"A2\"><v>1</v></c>"), std::string::npos) << sheet;
  EXPECT_NE(sheet.find("<c r=\"B2\" t=\"b\"><v>1</v></c>"), std::string::npos) << sheet;
  EXPECT_EQ(sheet.find("r=\"B3\""), std::string::npos) << sheet;  // null leaves no cell
  EXPECT_NE(unzip_part(path, "xl/sharedStrings.xml").find("[\"a\",2]"), std::string::npos);

  EXPECT_EQ(out("readExcel", {{"path", path}}).dump(),
            R"([{"n":1,"flag":true,"list":"[\"a\",2]"},{"n":1.5,"flag":null,"list":"x"}])");
  EXPECT_EQ(out("readExcel", {{"path", path}, {"hasHeader", false}}).size(), 3u);
  EXPECT_EQ(out("excelListSheets", {{"path", path}}), Json::array({"Sheet1"}));
  EXPECT_EQ(run("writeExcel", {{"path", path}, {"sheet", "a/b"}, {"data", "[[1]]"}}).rfind(
                "failed: 工作表名不合法：", 0),
            0u);
  EXPECT_EQ(out("excelListSheets", {{"path", path}}), Json::array({"Sheet1"}));  // untouched
  EXPECT_EQ(run("readExcel", {{"path", (dir_ / "none.xlsx").string()}}).rfind("failed: 打开 Excel 失败：", 0), 0u);
  EXPECT_EQ(run("readExcel", {{"path", path}, {"sheet", "Nope"}}).rfind("failed: 读取工作表 Nope 失败：", 0), 0u);
}

// Shared texts of every size come back exactly, whatever order the sheet uses them in: one
// larger than the reader's storage blocks, a run of a thousand-byte texts that crosses block
// boundaries, texts made of runs, and blank ones (no value) among them.
TEST_F(WorkbookNodes, SharedTextsOfAnySizeComeBackExactly) {
  const std::string ns =
      R"(xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
      R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships")";
  std::vector<std::string> texts = {std::string(3 << 19, 'x') + "end", "", "  "};
  for (int i = 0; i < 3000; ++i)
    texts.push_back(std::to_string(i) + std::string(1000, 'a' + i % 26));
  std::string items;
  for (const std::string& text : texts)
    items += text.empty() ? "<si/>" : "<si><t xml:space=\"preserve\">" + text + "</t></si>";
  items += "<si><r><t>ri</t></r><r><t>ch</t></r></si>";
  texts.push_back("rich");
  // Every item once in a scrambled order, then the first real texts again.
  std::string cells;
  Json expected = Json::array();
  std::size_t row = 1;
  auto use = [&](std::size_t item) {
    std::string r = std::to_string(row++);
    cells += "<row r=\"" + r + "\"><c r=\"A" + r + "\" t=\"s\"><v>" + std::to_string(item) +
             "</v></c></row>";
    expected.push_back(texts[item].find_first_not_of(' ') == std::string::npos
                           ? Json::array({nullptr})
                           : Json::array({texts[item]}));
  };
  for (std::size_t i = 0; i < texts.size(); ++i) use((i * 7919) % texts.size());
  for (std::size_t i = 0; i < 5; ++i) use(i);
  std::vector<std::pair<std::string, std::string>> parts = {
      {"[Content_Types].xml", "<Types/>"},
      {"xl/workbook.xml",
       "<workbook " + ns +
           "><sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
       "<Relationship Id=\"rId1\" Type=\"x/worksheet\" "
       "Target=\"worksheets/a.xml\"/></Relationships>"},
      {"xl/sharedStrings.xml",
       "<sst " + ns + " uniqueCount=\"" + std::to_string(texts.size()) + "\">" + items + "</sst>"},
      {"xl/worksheets/a.xml",
       "<worksheet " + ns + "><sheetData>" + cells + "</sheetData></worksheet>"},
  };
  const fs::path path = dir_ / "texts.xlsx";
  platform::write_zip_file(path, parts);
  Json rows = out("readExcel", {{"path", path.string()}, {"hasHeader", false}});
  ASSERT_EQ(rows.size(), expected.size());
  for (std::size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(rows[i], expected[i]) << "row " << i + 1;
}

TEST_F(WorkbookNodes, HandmadeWorkbookReadByTheNodes) {
  std::string path = handmade_workbook(dir_ / "hand.xlsx");
  // The used block starts at C3; numbers come back as integers when whole.
  EXPECT_EQ(out("readExcel", {{"path", path}}).dump(),
            R"([{"name":"ok","qty":3,"column3":3},{"name":true,"qty":2.5,"column3":null}])");
  EXPECT_EQ(out("readExcel", {{"path", path}, {"sheet", "Other"}, {"hasHeader", false}}).dump(), R"([["keep"]])");
  EXPECT_EQ(out("excelListSheets", {{"path", path}}), Json::parse(R"(["Data","Other"])"));
  // Positions are the sheet's own addresses.
  EXPECT_EQ(out("excelReadCell", {{"path", path}, {"cell", " d4 "}}), Json(3));
  EXPECT_EQ(out("excelReadCell", {{"path", path}, {"cell", "A1"}}), Json(nullptr));
  EXPECT_EQ(out("excelReadCell", {{"path", path}, {"cell", "A1"}, {"sheet", "Other"}}), Json("keep"));
  EXPECT_EQ(out("excelReadCell", {{"path", path}, {"cell", "A1"}, {"sheet", "X"}}), Json("failed: 工作表 X 不存在"));
  EXPECT_EQ(out("excelUsedRows", {{"path", path}}), Json(5));
  EXPECT_EQ(out("excelReadRange", {{"path", path}, {"range", "D5:C4"}}).dump(), R"([["ok",3],[true,2.5]])");
  EXPECT_EQ(out("excelReadFormula", {{"path", path}, {"cell", "E4"}}), Json("=SUM(D4:D4)"));
  EXPECT_EQ(out("excelReadFormula", {{"path", path}, {"cell", "D4"}}), Json(nullptr));
}

// A row's height is kept in whole pixels (height × 4 ÷ 3, rounded) and written in points.
TEST_F(WorkbookNodes, RowHeightsAreWholePixels) {
  const std::vector<std::pair<double, std::string>> cases{
      {10.1, "9.75"}, {10.5, "10.5"}, {24, "24"}, {1, "0.75"}, {409, "408.75"}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [height, written] = cases[i];
    SCOPED_TRACE(height);
    std::string path = (dir_ / ("rows" + std::to_string(i) + ".xlsx")).string();
    ASSERT_EQ(run("excelWriteCell", {{"path", path}, {"cell", "A2"}, {"value", 1}}), "已写入 " + path);
    ASSERT_EQ(run("excelSetRowHeight", {{"path", path}, {"row", 2}, {"height", height}}),
              "已设置行高 " + path);
    std::string sheet = unzip_part(path, "xl/worksheets/sheet1.xml");
    EXPECT_NE(sheet.find("ht=\"" + written + "\" customHeight=\"1\""), std::string::npos) << sheet;
  }
}

TEST_F(WorkbookNodes, RewritesKeepSheetsFormulasAndLayout) {
  std::string path = handmade_workbook(dir_ / "hand.xlsx");
  EXPECT_EQ(run("excelWriteCell", {{"path", path}, {"cell", "A1"}, {"value", "top"}}), "已写入 " + path);
  EXPECT_EQ(run("excelMergeCells", {{"path", path}, {"range", "A1:B1"}}), "已合并单元格 " + path);
  EXPECT_EQ(run("excelSetColumnWidth", {{"path", path}, {"letters", "c"}, {"width", 30}}), "已设置列宽 " + path);
  EXPECT_EQ(run("excelSetRowHeight", {{"path", path}, {"row", 4.5}, {"height", 24}}), "已设置行高 " + path);
  EXPECT_EQ(run("excelAppendRow", {{"path", path}, {"sheet", "New"}, {"data", "[1,\"two\"]"}}), "已写入 " + path);
  EXPECT_EQ(run("excelFormula", {{"path", path}, {"cell", "F4"}, {"formula", "D4*2"}, {"hex", "##ff8800"}}),
            "已写入公式 " + path);

  EXPECT_EQ(out("excelListSheets", {{"path", path}}), Json::parse(R"(["Data","Other","New"])"));
  EXPECT_EQ(out("excelReadCell", {{"path", path}, {"cell", "A1"}}), Json("top"));  // merge keeps it
  EXPECT_EQ(out("excelReadCell", {{"path", path}, {"cell", "A1"}, {"sheet", "Other"}}), Json("keep"));
  EXPECT_EQ(out("excelReadRange", {{"path", path}, {"range", "A1:B1"}, {"sheet", "New"}}).dump(), R"([[1,"two"]])");
  EXPECT_EQ(out("excelReadFormula", {{"path", path}, {"cell", "E4"}}), Json("=SUM(D4:D4)"));
  EXPECT_EQ(out("excelReadFormula", {{"path", path}, {"cell", "F4"}}), Json("=D4*2"));

  std::string sheet = unzip_part(path, "xl/worksheets/a.xml");
  EXPECT_NE(sheet.find("<mergeCell ref=\"G1:H2\"/>"), std::string::npos) << sheet;
  EXPECT_NE(sheet.find("<mergeCell ref=\"A1:B1\"/>"), std::string::npos) << sheet;
  EXPECT_NE(sheet.find("<col min=\"2\" max=\"2\" width=\"20.7109375\" customWidth=\"1\"/>"), std::string::npos) << sheet;
  EXPECT_NE(sheet.find("<col min=\"3\" max=\"3\" width=\"30.7109375\" customWidth=\"1\"/>"), std::string::npos) << sheet;
  EXPECT_NE(sheet.find("ht=\"30\" customHeight=\"1\""), std::string::npos) << sheet;
  EXPECT_NE(sheet.find("ht=\"24\" customHeight=\"1\""), std::string::npos) << sheet;
  EXPECT_NE(unzip_part(path, "xl/styles.xml").find("FFFF8800"), std::string::npos);

  // A merge over an earlier one replaces it; layout kinds need the file and the sheet.
  EXPECT_EQ(run("excelMergeCells", {{"path", path}, {"range", "H2:I3"}}), "已合并单元格 " + path);
  sheet = unzip_part(path, "xl/worksheets/a.xml");
  EXPECT_EQ(sheet.find("G1:H2"), std::string::npos);
  EXPECT_NE(sheet.find("H2:I3"), std::string::npos);
  std::string missing = (dir_ / "m" / "none.xlsx").string();
  EXPECT_EQ(run("excelMergeCells", {{"path", missing}, {"range", "A1:B2"}}), "failed: Excel 文件不存在");
  EXPECT_TRUE(fs::is_directory(dir_ / "m"));
  EXPECT_EQ(run("excelSetRowHeight", {{"path", path}, {"sheet", "Zz"}}), "failed: 工作表 Zz 不存在");
}

// Formulas keep the values their workbook stored through an edit made on another sheet: a
// number, a text, and true.
TEST_F(WorkbookNodes, FormulasKeepTheirStoredValuesThroughARebuild) {
  const std::string ns = R"(xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
                         R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships")";
  const std::string path = (dir_ / "formulas.xlsx").string();
  platform::write_zip_file(
      path,
      {{"[Content_Types].xml", "<Types/>"},
       {"xl/workbook.xml", "<workbook " + ns + "><sheets><sheet name=\"Calc\" sheetId=\"1\" r:id=\"rId1\"/>"
                           "<sheet name=\"Other\" sheetId=\"2\" r:id=\"rId2\"/></sheets></workbook>"},
       {"xl/_rels/workbook.xml.rels",
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
        "<Relationship Id=\"rId1\" Type=\"x/worksheet\" Target=\"worksheets/a.xml\"/>"
        "<Relationship Id=\"rId2\" Type=\"x/worksheet\" Target=\"worksheets/b.xml\"/></Relationships>"},
       {"xl/worksheets/a.xml",
        "<worksheet " + ns + "><sheetData><row r=\"1\"><c r=\"A1\"><v>5</v></c>"
        "<c r=\"B1\"><f>A1+1</f><v>6</v></c>"
        "<c r=\"C1\" t=\"str\"><f>\"a\"&amp;\"b\"</f><v>ab</v></c>"
        "<c r=\"D1\" t=\"b\"><f>A1&gt;1</f><v>1</v></c></row></sheetData></worksheet>"},
       {"xl/worksheets/b.xml",
        "<worksheet " + ns + "><sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c></row></sheetData>"
        "</worksheet>"}});
  const Json calc = {{"path", path}, {"hasHeader", false}};
  EXPECT_EQ(out("readExcel", calc).dump(), R"([[5,6,"ab",true]])");
  EXPECT_EQ(out("excelReadCell", {{"path", path}, {"cell", "B1"}}), Json(6));
  ASSERT_EQ(run("excelSetRowHeight", {{"path", path}, {"sheet", "Other"}, {"row", 1}, {"height", 30}}),
            "已设置行高 " + path);

  EXPECT_EQ(out("readExcel", calc).dump(), R"([[5,6,"ab",true]])");
  EXPECT_EQ(out("excelReadCell", {{"path", path}, {"cell", "B1"}}), Json(6));
  EXPECT_EQ(out("excelReadCell", {{"path", path}, {"cell", "C1"}}), Json("ab"));
  EXPECT_EQ(out("excelReadFormula", {{"path", path}, {"cell", "B1"}}), Json("=A1+1"));
  const std::string sheet = unzip_part(path, "xl/worksheets/a.xml");
  EXPECT_NE(sheet.find("<f>A1+1</f><v>6</v>"), std::string::npos) << sheet;
  EXPECT_NE(unzip_part(path, "xl/worksheets/b.xml").find("ht=\"30\""), std::string::npos);
  // A formula written by the node has no stored value yet.
  ASSERT_EQ(run("excelFormula", {{"path", path}, {"cell", "E1"}, {"formula", "A1*2"}}), "已写入公式 " + path);
  EXPECT_EQ(out("excelReadCell", {{"path", path}, {"cell", "B1"}}), Json(6));
  EXPECT_EQ(out("excelReadFormula", {{"path", path}, {"cell", "E1"}}), Json("=A1*2"));
}

// The used block of cells at the far right, the leftmost arriving last.
TEST_F(WorkbookNodes, UsedBlockAtTheLastColumns) {
  std::string path = (dir_ / "far.xlsx").string();
  ASSERT_EQ(run("excelWriteCell", {{"path", path}, {"cell", "XFD1"}, {"value", 1}}), "已写入 " + path);
  ASSERT_EQ(run("excelWriteCell", {{"path", path}, {"cell", "XFB3"}, {"value", "x"}}), "已写入 " + path);
  EXPECT_EQ(out("readExcel", {{"path", path}, {"hasHeader", false}}).dump(),
            R"([[null,null,1],[null,null,null],["x",null,null]])");
}

TEST_F(WorkbookNodes, WritingRangesAndCellsOnNewFiles) {
  std::string path = (dir_ / "r.xlsx").string();
  EXPECT_EQ(run("excelWriteRange", {{"path", path}, {"range", "B2:D3"}, {"data", "[[1,2,3,4],[5],[6]]"}}),
            "已写入区域 " + path);
  EXPECT_EQ(out("excelReadRange", {{"path", path}, {"range", "A1:E4"}}).dump(),
            "[[null,null,null,null,null],[null,1,2,3,null],[null,5,null,null,null],"
            "[null,null,null,null,null]]");
  EXPECT_EQ(run("excelWriteRange", {{"path", path}, {"range", "A1"}, {"data", "{\"a\":1}"}}).rfind(
                "failed: data 必须是二维数组 JSON：", 0),
            0u);
  EXPECT_EQ(run("excelWriteRange", {{"path", path}, {"range", "A1"}, {"data", 7}}), "failed: data 必须是二维数组");
  std::string fresh = (dir_ / "new" / "c.xlsx").string();
  EXPECT_EQ(run("excelWriteCell", {{"path", fresh}, {"sheet", "S"}, {"cell", "C2"}, {"value", 3.0}}), "已写入 " + fresh);
  EXPECT_EQ(out("excelListSheets", {{"path", fresh}}), Json::array({"S"}));
  EXPECT_EQ(out("excelReadRange", {{"path", fresh}, {"range", "A1:C2"}}).dump(), "[[null,null,null],[null,null,3]]");
  EXPECT_EQ(out("excelUsedRows", {{"path", fresh}}), Json(2));
}

TEST(WorkbookParsers, AddressesRangesAndLetters) {
  struct {
    const char* text;
    const char* failure;  // empty: accepted
  } addresses[] = {{" b2 ", ""},
                   {"XFD1048576", ""},
                   {"A0", "单元格行号超出范围"},
                   {"A1048577", "单元格行号超出范围"},
                   {"XFE1", "单元格列号超出范围"},
                   {"1A", "单元格需要写成 A1 这种形式"},
                   {"A1:B2", "单元格行号不合法"}};
  for (const auto& c : addresses) {
    std::string failure;
    try {
      parse_cell_address(c.text);
    } catch (const util::Error& e) {
      failure = e.what();
    }
    EXPECT_EQ(failure, c.failure) << c.text;
  }
  EXPECT_EQ(parse_cell_address(" b2 ").row, 1u);
  EXPECT_EQ(parse_cell_address("XFD1").column, 16383u);
  for (const char* same : {" $A$1 : $B$2 ", "B2:A1", "A2:B1", "a1:b2"}) {
    SheetRange r = parse_sheet_range(same);
    EXPECT_EQ(std::vector<std::uint32_t>({r.first_row, r.first_column, r.last_row, r.last_column}),
              std::vector<std::uint32_t>({0, 0, 1, 1}))
        << same;
  }
  for (auto [text, failure] : {std::pair{"$$", "区域不能为空"}, {"", "区域不能为空"},
                               {"A1:B2:C3", "单元格行号不合法"}}) {
    try {
      parse_sheet_range(text);
      ADD_FAILURE() << text;
    } catch (const util::Error& e) {
      EXPECT_EQ(std::string(e.what()), failure);
    }
  }
  EXPECT_EQ(column_letters_to_index("a"), 0u);
  EXPECT_EQ(column_letters_to_index("xfd"), 16383u);
  EXPECT_EQ(column_index_to_letters(27), "AB");
  for (auto [text, failure] : {std::pair{"XFE", "列字母超出范围"}, {"A1", "列字母不合法"}, {" ", "列字母不合法"}}) {
    try {
      column_letters_to_index(text);
      ADD_FAILURE() << text;
    } catch (const util::Error& e) {
      EXPECT_EQ(std::string(e.what()), failure);
    }
  }
}

TEST_F(WorkbookNodes, NodeChecksBeforeTheFile) {
  std::string path = (dir_ / "none" / "x.xlsx").string();
  struct {
    const char* kind;
    Json config;
    const char* failure;
  } cases[] = {
      {"excelMergeCells", {{"range", "A1:A1"}}, "failed: 合并区域至少需要两个单元格"},
      {"excelSetRowHeight", {{"row", 0.4}}, "failed: 行号不合法"},
      {"excelSetRowHeight", {{"row", 1048577}}, "failed: 行号不合法"},
      {"excelSetRowHeight", {{"height", 409.5}}, "failed: 行高必须在 1 到 409"},
      {"excelSetColumnWidth", {{"letters", "A"}, {"width", 0.5}}, "failed: 列宽必须在 1 到 255"},
      {"excelSetColumnWidth", {{"letters", " "}}, "failed: 列字母不能为空"},
      {"excelFormula", {{"cell", "A1"}, {"formula", "=HYPERLINK(\"Http://x\")"}}, "failed: 公式不能引用命令或外部地址"},
      {"excelFormula", {{"cell", "A1"}, {"formula", std::string(1001, '1')}}, "failed: 公式超过 1000 字符"},
      {"excelFormula", {{"cell", "A1"}, {"formula", "1"}, {"hex", "red"}}, "failed: 填充色必须是 6 位 HEX"},
      {"excelReadRange", {{"range", "A1:XFD1048576"}}, "failed: 区域超过 2000000 个单元格"},
  };
  for (auto& c : cases) {
    c.config["path"] = path;
    EXPECT_EQ(run(c.kind, c.config), c.failure) << c.kind;
  }
  EXPECT_FALSE(fs::exists(dir_ / "none"));

  EXPECT_EQ(out("columnLetter", {{"columnIndex", 28}}), Json("AB"));
  EXPECT_EQ(out("columnLetter", {{"columnIndex", 16385}}), Json("failed: 列号必须在 1 到 16384 之间"));
  EXPECT_EQ(out("columnNumber", {{"letters", "xfd"}}), Json(16384));
  EXPECT_EQ(out("cellAddress", {{"cell", "c5"}}).dump(), R"({"address":"C5","row":5,"column":3,"letters":"C"})");
  EXPECT_EQ(out("rangeAddress", {{"range", "B3:A1"}})["address"], Json("A1:B3"));
  EXPECT_EQ(out("addressList", {{"range", "A1:B2"}}), Json::parse(R"(["A1","B1","A2","B2"])"));
  EXPECT_EQ(out("addressList", {{"range", "A1:B2"}, {"mode", "column"}}), Json::parse(R"(["A1","A2","B1","B2"])"));
  EXPECT_EQ(out("addressList", {{"range", "A1:Z1000"}}), Json("failed: 展开结果超过 10000 个"));
}

}  // namespace
}  // namespace halcyra::rpa
