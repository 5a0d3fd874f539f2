// A workbook changes only where a node was asked to change it: a package made here by hand
// (a shared formula, numbers no shorter text holds, an error constant, a defined name used by
// a formula, data validation, a date cell, a hidden sheet, a calculation chain and macros) is
// edited by every writing kind, and each part of the package is compared before and after;
// LibreOffice then opens every result.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>

#include "platform/process/child_process.hpp"
#include "platform/system/archive.hpp"
#include "tests/features/rpa/node_fixture.hpp"
#include "util/files.hpp"

namespace halcyra::rpa {
namespace {

using json::Json;
namespace fs = std::filesystem;
using Parts = std::vector<std::pair<std::string, std::string>>;

const std::string kNs =
    R"(xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
    R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships")";
const std::string kRelTypes = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

// The "Data" sheet: a defined name's cell and a formula using it, three numbers, #N/A, a date,
// a shared formula over D4:D6, data validation and a merge.
const std::string kDataSheet =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<worksheet " + kNs +
    " xmlns:x14ac=\"http://schemas.microsoft.com/office/spreadsheetml/2009/9/ac\">"
    "<dimension ref=\"A1:E6\"/><sheetData>"
    "<row r=\"1\" spans=\"1:3\" x14ac:dyDescent=\"0.25\"><c r=\"A1\" t=\"s\"><v>0</v></c>"
    "<c r=\"B1\" s=\"1\"><v>0.05</v></c><c r=\"C1\"><f>Rate*2</f><v>0.1</v></c></row>"
    "<row r=\"2\"><c r=\"A2\"><v>0.30000000000000004</v></c><c r=\"B2\"><v>1.2345678901234567E+19</v></c>"
    "<c r=\"C2\"><v>123456789.12345679</v></c></row>"
    "<row r=\"3\"><c r=\"A3\" t=\"e\"><v>#N/A</v></c><c r=\"B3\" t=\"d\"><v>2024-03-15T00:00:00</v></c></row>"
    "<row r=\"4\"><c r=\"A4\"><v>1</v></c><c r=\"D4\"><f t=\"shared\" ref=\"D4:D6\" si=\"0\">A4*2</f><v>2</v></c></row>"
    "<row r=\"5\"><c r=\"A5\"><v>2</v></c><c r=\"D5\"><f t=\"shared\" si=\"0\"/><v>4</v></c></row>"
    "<row r=\"6\"><c r=\"A6\"><v>3</v></c><c r=\"D6\"><f t=\"shared\" si=\"0\"/><v>6</v></c></row>"
    "</sheetData><mergeCells count=\"1\"><mergeCell ref=\"A8:B8\"/></mergeCells>"
    "<dataValidations count=\"1\"><dataValidation type=\"list\" allowBlank=\"1\" sqref=\"E1\">"
    "<formula1>\"a,b\"</formula1></dataValidation></dataValidations>"
    "<pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\" bottom=\"0.75\" header=\"0.3\" footer=\"0.3\"/>"
    "</worksheet>";

Parts handmade_package(bool macros) {
  std::string vba = std::string("\xd0\xcf\x11\xe0", 4) + std::string(300, '\0') + "VBA\x01\xff";
  Parts parts = {
      {"[Content_Types].xml",
       "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
       "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
       "<Default Extension=\"bin\" ContentType=\"application/vnd.ms-office.vbaProject\"/>"
       "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
       "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
       "<Override PartName=\"/xl/workbook.xml\" ContentType=\"application/vnd." +
           std::string(macros ? "ms-excel.sheet.macroEnabled.main+xml"
                              : "openxmlformats-officedocument.spreadsheetml.sheet.main+xml") +
           "\"/>"
           "<Override PartName=\"/xl/worksheets/sheet1.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>"
           "<Override PartName=\"/xl/worksheets/sheet2.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>"
           "<Override PartName=\"/xl/worksheets/sheet3.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>"
           "<Override PartName=\"/xl/styles.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>"
           "<Override PartName=\"/xl/sharedStrings.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml\"/>"
           "<Override PartName=\"/xl/calcChain.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.calcChain+xml\"/>"
           "</Types>"},
      {"_rels/.rels",
       "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
       "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
       "<Relationship Id=\"rId1\" Type=\"" + kRelTypes + "officeDocument\" Target=\"xl/workbook.xml\"/>"
       "</Relationships>"},
      {"xl/workbook.xml",
       "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<workbook " + kNs +
           "><bookViews><workbookView activeTab=\"0\"/></bookViews><sheets>"
           "<sheet name=\"Data\" sheetId=\"1\" r:id=\"rId1\"/>"
           "<sheet name=\"Other\" sheetId=\"2\" r:id=\"rId2\"/>"
           "<sheet name=\"Secret\" sheetId=\"3\" state=\"hidden\" r:id=\"rId3\"/></sheets>"
           "<definedNames><definedName name=\"Rate\">Data!$B$1</definedName></definedNames>"
           "<calcPr calcId=\"191029\"/></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
       "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
       "<Relationship Id=\"rId1\" Type=\"" + kRelTypes + "worksheet\" Target=\"worksheets/sheet1.xml\"/>"
       "<Relationship Id=\"rId2\" Type=\"" + kRelTypes + "worksheet\" Target=\"worksheets/sheet2.xml\"/>"
       "<Relationship Id=\"rId3\" Type=\"" + kRelTypes + "worksheet\" Target=\"worksheets/sheet3.xml\"/>"
       "<Relationship Id=\"rId4\" Type=\"" + kRelTypes + "styles\" Target=\"styles.xml\"/>"
       "<Relationship Id=\"rId5\" Type=\"" + kRelTypes + "sharedStrings\" Target=\"sharedStrings.xml\"/>"
       "<Relationship Id=\"rId6\" Type=\"" + kRelTypes + "calcChain\" Target=\"calcChain.xml\"/>" +
           (macros ? "<Relationship Id=\"rId7\" Type=\"http://schemas.microsoft.com/office/2006/"
                     "relationships/vbaProject\" Target=\"vbaProject.bin\"/>"
                   : "") +
           "</Relationships>"},
      {"xl/worksheets/sheet1.xml", kDataSheet},
      {"xl/worksheets/sheet2.xml",
       "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<worksheet " + kNs +
           "><dimension ref=\"A1\"/><cols><col min=\"1\" max=\"3\" width=\"9\" style=\"1\"/></cols>"
           "<sheetData><row r=\"1\"><c r=\"A1\" s=\"1\"><v>7</v></c></row>"
           "<row r=\"3\" ht=\"20\" customHeight=\"1\"/></sheetData>"
           "<pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\" bottom=\"0.75\" header=\"0.3\" footer=\"0.3\"/>"
           "</worksheet>"},
      {"xl/worksheets/sheet3.xml",
       "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<worksheet " + kNs +
           "><sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>1</v></c></row></sheetData></worksheet>"},
      {"xl/styles.xml",
       "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<styleSheet " + kNs +
           "><numFmts count=\"1\"><numFmt numFmtId=\"164\" formatCode=\"0.000%\"/></numFmts>"
           "<fonts count=\"1\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font></fonts>"
           "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill>"
           "<fill><patternFill patternType=\"gray125\"/></fill></fills>"
           "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
           "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
           "<cellXfs count=\"2\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"
           "<xf numFmtId=\"164\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/></cellXfs>"
           "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles>"
           "</styleSheet>"},
      {"xl/sharedStrings.xml",
       "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<sst " + kNs +
           " count=\"2\" uniqueCount=\"2\"><si><t>rate</t></si><si><t>hidden</t></si></sst>"},
      {"xl/calcChain.xml",
       "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<calcChain " + kNs +
           "><c r=\"C1\" i=\"1\"/><c r=\"D4\"/><c r=\"D5\"/><c r=\"D6\"/></calcChain>"},
      {"docProps/app.xml", "<Properties><Application>Hand</Application></Properties>"},
  };
  if (macros) parts.emplace_back("xl/vbaProject.bin", vba);
  return parts;
}

// Every entry of the package: name and bytes, in archive order.
Parts package_entries(const std::string& path) {
  auto zip = platform::ZipReader::from_file(path);
  Parts out;
  for (const platform::ArchiveEntry& entry : zip.list()) {
    std::string bytes;
    zip.read(entry.name, bytes);
    out.emplace_back(entry.name, std::move(bytes));
  }
  return out;
}

std::string part_of(const Parts& parts, const std::string& name) {
  for (const auto& [n, bytes] : parts)
    if (n == name) return bytes;
  return "(missing)";
}

class WorkbookEdits : public testing::RpaNodeTest {
 protected:
  WorkbookEdits() : RpaNodeTest("exec-edit", "wf-edit0001") {}
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("rpa-edit-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string make(const std::string& name, bool macros = false) {
    std::string path = (dir_ / name).string();
    platform::write_zip_file(path, handmade_package(macros));
    return path;
  }

  // Every part but the changed ones is as it was, byte for byte, in the same order; the
  // changed ones answer their new bytes.
  std::map<std::string, std::string> changed_parts(const Parts& before, const std::string& path,
                                                   const std::set<std::string>& may_change) {
    Parts after = package_entries(path);
    std::map<std::string, std::string> changed;
    std::vector<std::string> names_before, names_after;
    for (const auto& [name, bytes] : before) {
      names_before.push_back(name);
      if (may_change.count(name)) continue;
      EXPECT_EQ(part_of(after, name), bytes) << name;
    }
    for (const auto& [name, bytes] : after) {
      names_after.push_back(name);
      if (part_of(before, name) != bytes) changed[name] = bytes;
    }
    names_after.resize(std::min(names_after.size(), names_before.size()));
    EXPECT_EQ(names_after, names_before);
    return changed;
  }

  fs::path dir_;
};

// Each writing kind on sheet "Other" changes that sheet's XML (and what the kind itself
// needs) and nothing else; sheet "Data" reads as before.
TEST_F(WorkbookEdits, AnEditOnOneSheetLeavesEveryOtherPartAsItWas) {
  const std::string other = "xl/worksheets/sheet2.xml";
  struct Case {
    const char* kind;
    Json config;
    std::set<std::string> changes;  // beside the sheet
    const char* written;            // in the sheet's new XML
  } cases[] = {
      {"excelWriteCell", {{"cell", "B2"}, {"value", "new"}}, {}, "<c r=\"B2\" t=\"inlineStr\"><is><t>new</t></is></c>"},
      {"excelWriteCell", {{"cell", "A1"}, {"value", 0.30000000000000004}}, {}, "<c r=\"A1\" s=\"1\"><v>0.30000000000000004</v></c>"},
      {"excelAppendRow", {{"data", "[1, true, \"x\"]"}}, {}, "<row r=\"2\"><c r=\"A2\"><v>1</v></c><c r=\"B2\" t=\"b\"><v>1</v></c>"},
      {"excelWriteRange", {{"range", "C4:D4"}, {"data", "[[123456789.123456789, null]]"}}, {}, "<row r=\"4\"><c r=\"C4\"><v>123456789.12345679</v></c></row>"},
      {"excelFormula", {{"cell", "B1"}, {"formula", "Rate*2"}, {"hex", "#ff8800"}}, {"xl/styles.xml", "xl/workbook.xml"}, "<c r=\"B1\" s=\"2\"><f>Rate*2</f></c>"},
      {"excelMergeCells", {{"range", "A5:B6"}}, {}, "</sheetData><mergeCells count=\"1\"><mergeCell ref=\"A5:B6\"/></mergeCells><pageMargins"},
      {"excelSetColumnWidth", {{"letters", "B"}, {"width", 30}}, {}, "<cols><col min=\"1\" max=\"1\" width=\"9\" style=\"1\"/><col min=\"2\" max=\"2\" width=\"30.7109375\" style=\"1\" customWidth=\"1\"/><col min=\"3\" max=\"3\" width=\"9\" style=\"1\"/></cols>"},
      {"excelSetRowHeight", {{"row", 1}, {"height", 24}}, {}, "<row r=\"1\" ht=\"24\" customHeight=\"1\">"},
  };
  int n = 0;
  for (Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.config.dump());
    // Every other case on an .xlsm with its macros.
    const bool macros = n % 2 == 1;
    const std::string path = make("other" + std::to_string(n++) + (macros ? ".xlsm" : ".xlsx"), macros);
    const Parts before = package_entries(path);
    c.config["path"] = path;
    c.config["sheet"] = "Other";
    ASSERT_EQ(run(c.kind, c.config).rfind("已", 0), 0u) << run(c.kind, c.config);
    std::set<std::string> may = c.changes;
    may.insert(other);
    auto changed = changed_parts(before, path, may);
    ASSERT_TRUE(changed.count(other));
    EXPECT_NE(changed[other].find(c.written), std::string::npos) << changed[other];
    EXPECT_EQ(out("excelReadCell", {{"path", path}, {"sheet", "Data"}, {"cell", "A2"}}), Json(0.30000000000000004));
  }
  // The fill's format is the cell's old one with the fill: the same number format kept.
  const std::string path = (dir_ / "other4.xlsx").string();  // the fill
  const std::string styles = part_of(package_entries(path), "xl/styles.xml");
  EXPECT_NE(styles.find("<fills count=\"3\">"), std::string::npos) << styles;
  EXPECT_NE(styles.find("<fgColor rgb=\"FFFF8800\"/>"), std::string::npos) << styles;
  // A spreadsheet program computes the formula, which has no stored value, when it opens the file.
  EXPECT_NE(part_of(package_entries(path), "xl/workbook.xml")
                .find("<calcPr calcId=\"191029\" fullCalcOnLoad=\"1\"/></workbook>"),
            std::string::npos);
  // B1 had no format: the plain one with the fill.
  EXPECT_NE(styles.find("<cellXfs count=\"3\">"), std::string::npos) << styles;
  EXPECT_NE(styles.find("<xf numFmtId=\"0\" fontId=\"0\" fillId=\"2\" borderId=\"0\" xfId=\"0\" "
                        "applyFill=\"1\"/></cellXfs>"),
            std::string::npos)
      << styles;
}

// A new sheet adds itself to the sheet list, the relationships and the content types, and
// changes nothing else; an .xlsm keeps its macros and their relationship.
TEST_F(WorkbookEdits, ANewSheetAndMacrosKeepTheRest) {
  const std::string path = make("macros.xlsm", true);
  const Parts before = package_entries(path);
  ASSERT_EQ(run("excelWriteCell", {{"path", path}, {"sheet", "Added"}, {"cell", "A1"}, {"value", 5}}),
            "已写入 " + path);
  auto changed = changed_parts(before, path,
                               {"xl/workbook.xml", "xl/_rels/workbook.xml.rels", "[Content_Types].xml"});
  EXPECT_EQ(part_of(package_entries(path), "xl/vbaProject.bin"), part_of(before, "xl/vbaProject.bin"));
  EXPECT_NE(changed["xl/workbook.xml"].find("<sheet name=\"Secret\" sheetId=\"3\" state=\"hidden\" r:id=\"rId3\"/>"
                                            "<sheet xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                                            "relationships\" name=\"Added\" sheetId=\"4\" r:id=\"rId8\"/></sheets>"
                                            "<definedNames><definedName name=\"Rate\">Data!$B$1</definedName>"),
            std::string::npos)
      << changed["xl/workbook.xml"];
  EXPECT_NE(changed["xl/_rels/workbook.xml.rels"].find("vbaProject.bin"), std::string::npos);
  EXPECT_NE(changed["xl/_rels/workbook.xml.rels"].find("Target=\"worksheets/sheet4.xml\""), std::string::npos);
  EXPECT_NE(changed["[Content_Types].xml"].find("/xl/worksheets/sheet4.xml"), std::string::npos);
  EXPECT_NE(changed["xl/worksheets/sheet4.xml"].find("<c r=\"A1\"><v>5</v></c>"), std::string::npos);
  EXPECT_EQ(out("excelListSheets", {{"path", path}}), Json::parse(R"(["Data","Other","Secret","Added"])"));
  // A name another sheet has in another case would be a second sheet of the same name.
  EXPECT_EQ(run("excelWriteCell", {{"path", path}, {"sheet", "data"}, {"cell", "A1"}, {"value", 1}}),
            "failed: 工作表名不合法：已有同名工作表 Data");
}

// An edit on "Data" itself keeps the rest of that sheet: validation, the date, the error, the
// numbers as written, the merge; a shared formula's first cell overwritten leaves each other
// cell of the group its own formula, and drops the calculation chain that named the cell.
TEST_F(WorkbookEdits, AnEditOnASheetKeepsWhatItWasNotAsked) {
  const std::string path = make("data.xlsx");
  EXPECT_EQ(out("excelReadFormula", {{"path", path}, {"sheet", "Data"}, {"cell", "D5"}}), Json("=A5*2"));
  EXPECT_EQ(out("excelReadFormula", {{"path", path}, {"sheet", "Data"}, {"cell", "D6"}}), Json("=A6*2"));
  const Parts before = package_entries(path);
  ASSERT_EQ(run("excelWriteCell", {{"path", path}, {"sheet", "Data"}, {"cell", "E2"}, {"value", 1}}),
            "已写入 " + path);
  auto changed = changed_parts(before, path, {"xl/worksheets/sheet1.xml"});
  std::string sheet = changed["xl/worksheets/sheet1.xml"];
  for (const char* kept :
       {"<dimension ref=\"A1:E6\"/>", "<row r=\"1\" spans=\"1:3\" x14ac:dyDescent=\"0.25\">",
        "<c r=\"B1\" s=\"1\"><v>0.05</v></c><c r=\"C1\"><f>Rate*2</f><v>0.1</v></c>",
        "<c r=\"B2\"><v>1.2345678901234567E+19</v></c><c r=\"C2\"><v>123456789.12345679</v></c>"
        "<c r=\"E2\"><v>1</v></c></row>",
        "<c r=\"A3\" t=\"e\"><v>#N/A</v></c><c r=\"B3\" t=\"d\"><v>2024-03-15T00:00:00</v></c>",
        "<f t=\"shared\" si=\"0\"/>", "<mergeCell ref=\"A8:B8\"/>",
        "<dataValidation type=\"list\" allowBlank=\"1\" sqref=\"E1\"><formula1>\"a,b\"</formula1>"})
    EXPECT_NE(sheet.find(kept), std::string::npos) << kept << "\n" << sheet;

  ASSERT_EQ(run("excelWriteCell", {{"path", path}, {"sheet", "Data"}, {"cell", "D4"}, {"value", "gone"}}),
            "已写入 " + path);
  for (auto [cell, formula] : {std::pair{"D5", "=A5*2"}, {"D6", "=A6*2"}})
    EXPECT_EQ(out("excelReadFormula", {{"path", path}, {"sheet", "Data"}, {"cell", cell}}), Json(formula));
  EXPECT_EQ(out("excelReadCell", {{"path", path}, {"sheet", "Data"}, {"cell", "D5"}}), Json(4));
  const Parts after = package_entries(path);
  EXPECT_EQ(part_of(after, "xl/calcChain.xml"), "(missing)");
  EXPECT_EQ(part_of(after, "xl/_rels/workbook.xml.rels").find("calcChain"), std::string::npos);
  EXPECT_EQ(part_of(after, "[Content_Types].xml").find("calcChain"), std::string::npos);
  EXPECT_EQ(part_of(after, "xl/workbook.xml"), part_of(before, "xl/workbook.xml"));
}

// Numbers go in as the shortest text that reads back as the same double, and come back so.
TEST_F(WorkbookEdits, NumbersRoundTripExactly) {
  const std::string path = (dir_ / "numbers.xlsx").string();
  const Json numbers = Json::parse("[0.30000000000000004, 12345678901234567890, 123456789.123456789, "
                                   "-0.000001234, 5e-324, 1.7976931348623157e308]");
  ASSERT_EQ(run("excelWriteRange", {{"path", path}, {"range", "A1:F1"}, {"data", Json::array({numbers})}}),
            "已写入区域 " + path);
  const Json back = out("excelReadRange", {{"path", path}, {"range", "A1:F1"}});
  ASSERT_EQ(back.size(), 1u);
  for (std::size_t i = 0; i < numbers.size(); ++i)
    EXPECT_EQ(back[0][i].get<double>(), numbers[i].get<double>()) << i;
  const std::string written = (dir_ / "written.xlsx").string();
  ASSERT_EQ(run("writeExcel", {{"path", written}, {"data", Json::array({numbers})}}), "已写入 " + written);
  const Json rows = out("readExcel", {{"path", written}, {"hasHeader", false}});
  for (std::size_t i = 0; i < numbers.size(); ++i)
    EXPECT_EQ(rows[0][i].get<double>(), numbers[i].get<double>()) << i;
}

// Texts come back as written, through an edit (inline strings) and a new workbook (shared
// strings): blanks at the edges, the format's own escape form, control characters, markup.
TEST_F(WorkbookEdits, TextsComeBackAsWritten) {
  const Json texts = Json::array({" lead", "trail ", "a_x0041_b", "ctl\x01", "x & <y> \"q\"",
                                  "\u4e2d\u6587\U0001F600", "line1\nline2\ttab"});
  const std::string path = make("texts.xlsx");
  ASSERT_EQ(run("excelWriteRange", {{"path", path}, {"sheet", "Other"}, {"range", "A5:G5"}, {"data", Json::array({texts})}}),
            "已写入区域 " + path);
  EXPECT_EQ(out("excelReadRange", {{"path", path}, {"sheet", "Other"}, {"range", "A5:G5"}}), Json::array({texts}));
  const std::string written = (dir_ / "texts-new.xlsx").string();
  ASSERT_EQ(run("writeExcel", {{"path", written}, {"data", Json::array({texts})}}), "已写入 " + written);
  EXPECT_EQ(out("readExcel", {{"path", written}, {"hasHeader", false}}), Json::array({texts}));
}

// A workbook of another kind cannot be edited in place: the node says what it kept.
TEST_F(WorkbookEdits, OtherKindsSayTheyKeptOnlyValues) {
  const std::string path = (dir_ / "book.ods").string();
  platform::write_zip_file(
      path,
      {{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"},
       {"content.xml",
        "<office:document-content xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
        "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
        "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\"><office:body><office:spreadsheet>"
        "<table:table table:name=\"S\"><table:table-row><table:table-cell office:value-type=\"string\">"
        "<text:p>h</text:p></table:table-cell><table:table-cell office:value-type=\"float\" "
        "office:value=\"1\"><text:p>1</text:p></table:table-cell></table:table-row></table:table>"
        "</office:spreadsheet></office:body></office:document-content>"}});
  ASSERT_EQ(out("excelReadRange", {{"path", path}, {"range", "A1:B1"}}).dump(), R"([["h",1]])");
  const std::string message = run("excelWriteCell", {{"path", path}, {"cell", "C2"}, {"value", 2}});
  EXPECT_EQ(message, "已写入 " + path + "（ods 文件不能原样修改，已存为 xlsx，只保留了各工作表的值）");
  EXPECT_EQ(out("excelListSheets", {{"path", path}}), Json::array({"S"}));
  EXPECT_EQ(out("excelReadRange", {{"path", path}, {"range", "A1:C2"}}).dump(), R"([["h",1,null],[null,null,2]])");
}

// LibreOffice opens every result.
TEST_F(WorkbookEdits, LibreOfficeOpensEveryResult) {
  auto soffice = platform::find_on_path("soffice");
  if (!soffice) GTEST_SKIP() << "soffice is not installed (libreoffice-calc-nogui)";
  std::vector<std::string> files;
  auto edited = [&](const char* name, const char* kind, Json config, bool macros = false) {
    std::string path = make(name, macros);
    config["path"] = path;
    EXPECT_EQ(run(kind, config).rfind("已", 0), 0u) << name << " " << run(kind, config);
    files.push_back(path);
  };
  edited("lo_cell.xlsx", "excelWriteCell", {{"sheet", "Other"}, {"cell", "B2"}, {"value", "x & <y>"}});
  edited("lo_shared.xlsx", "excelWriteCell", {{"sheet", "Data"}, {"cell", "D4"}, {"value", 9}});
  edited("lo_formula.xlsx", "excelFormula", {{"sheet", "Data"}, {"cell", "F1"}, {"formula", "SUM(A4:A6)"}, {"hex", "00ff00"}});
  edited("lo_merge.xlsx", "excelMergeCells", {{"sheet", "Data"}, {"range", "A8:C9"}});
  edited("lo_width.xlsx", "excelSetColumnWidth", {{"sheet", "Data"}, {"letters", "C"}, {"width", 20}});
  edited("lo_height.xlsx", "excelSetRowHeight", {{"sheet", "Data"}, {"row", 7}, {"height", 30}});
  edited("lo_added.xlsm", "excelAppendRow", {{"sheet", "Added"}, {"data", "[1,2]"}}, true);
  const fs::path out_dir = dir_ / "csv";
  platform::ChildOptions options;
  options.argv = {soffice->string(), "-env:UserInstallation=file://" + (dir_ / "profile").string(),
                  "--headless", "--convert-to", "csv", "--outdir", out_dir.string()};
  options.argv.insert(options.argv.end(), files.begin(), files.end());
  platform::ChildResult r = platform::run_child_to_end(options, std::string(), std::chrono::milliseconds(180000));
  for (const std::string& file : files) {
    const fs::path csv = out_dir / (fs::path(file).stem().string() + ".csv");
    EXPECT_TRUE(fs::exists(csv)) << file << "\n" << r.stdout_bytes << r.stderr_bytes;
  }
  // The first sheet as LibreOffice reads it: the shared group's first cell a value, its other
  // cells still their formulas' results; a written formula computed.
  const std::string shared = util::read_file(out_dir / "lo_shared.csv");
  EXPECT_NE(shared.find("1,,,9\n2,,,4\n3,,,6"), std::string::npos) << shared;
  EXPECT_NE(shared.find("#N/A,"), std::string::npos) << shared;
  const std::string formula = util::read_file(out_dir / "lo_formula.csv");
  EXPECT_EQ(formula.substr(0, formula.find('\n')), "rate,5%,0.1,,,6") << formula;
}

// A workbook LibreOffice wrote: a cell written on its second sheet leaves every other part as
// LibreOffice made it, and LibreOffice opens the result.
TEST_F(WorkbookEdits, ALibreOfficeWorkbookChangesOnlyWhereAsked) {
  auto soffice = platform::find_on_path("soffice");
  if (!soffice) GTEST_SKIP() << "soffice is not installed (libreoffice-calc-nogui)";
  auto convert = [&](const std::string& filter, const fs::path& out_dir, const std::string& file) {
    platform::ChildOptions options;
    options.argv = {soffice->string(), "-env:UserInstallation=file://" + (dir_ / "profile").string(),
                    "--headless", "--convert-to", filter, "--outdir", out_dir.string(), file};
    return platform::run_child_to_end(options, std::string(), std::chrono::milliseconds(180000));
  };
  const std::string source = make("source.xlsm", true);
  platform::ChildResult made = convert("xlsx", dir_ / "lo", source);
  const std::string path = (dir_ / "lo" / "source.xlsx").string();
  ASSERT_TRUE(fs::exists(path)) << made.stdout_bytes << made.stderr_bytes;
  const Json sheets = out("excelListSheets", {{"path", path}});
  ASSERT_EQ(sheets.size(), 3u) << sheets.dump();
  const Parts before = package_entries(path);
  // The second sheet's part, as LibreOffice's relationships name it.
  std::string other;
  for (const auto& [name, bytes] : before)
    if (name.starts_with("xl/worksheets/") && bytes.find(">7<") != std::string::npos) other = name;
  ASSERT_FALSE(other.empty());
  ASSERT_EQ(run("excelWriteCell", {{"path", path}, {"sheet", "Other"}, {"cell", "C3"}, {"value", 0.30000000000000004}}),
            "已写入 " + path);
  auto changed = changed_parts(before, path, {other});
  EXPECT_NE(changed[other].find("<v>0.30000000000000004</v>"), std::string::npos) << changed[other];
  EXPECT_EQ(out("excelReadCell", {{"path", path}, {"sheet", "Other"}, {"cell", "C3"}}), Json(0.30000000000000004));
  EXPECT_EQ(out("excelReadFormula", {{"path", path}, {"sheet", "Data"}, {"cell", "D6"}}), Json("=A6*2"));
  // The layout kinds and a filled formula on the sheet LibreOffice laid out.
  struct {
    const char* kind;
    Json config;
    std::set<std::string> also;
  } more[] = {
      {"excelMergeCells", {{"range", "D1:E2"}}, {}},
      {"excelSetColumnWidth", {{"letters", "B"}, {"width", 25}}, {}},
      {"excelSetRowHeight", {{"row", 2}, {"height", 33}}, {}},
      {"excelFormula", {{"cell", "F1"}, {"formula", "A1*3"}, {"hex", "3366ff"}}, {"xl/styles.xml", "xl/workbook.xml"}},
  };
  for (auto& m : more) {
    SCOPED_TRACE(m.kind);
    const Parts now = package_entries(path);
    m.config["path"] = path;
    m.config["sheet"] = "Other";
    ASSERT_EQ(run(m.kind, m.config).rfind("已", 0), 0u) << run(m.kind, m.config);
    m.also.insert(other);
    changed_parts(now, path, m.also);
  }
  EXPECT_EQ(out("excelReadCell", {{"path", path}, {"sheet", "Other"}, {"cell", "C3"}}), Json(0.30000000000000004));
  platform::ChildResult opened = convert("csv", dir_ / "csv", path);
  EXPECT_TRUE(fs::exists(dir_ / "csv" / "source.csv")) << opened.stdout_bytes << opened.stderr_bytes;
  // And LibreOffice reads the edited sheet back: the sheet opened as a workbook of its own.
  platform::ChildResult back = convert("ods", dir_ / "ods", path);
  ASSERT_TRUE(fs::exists(dir_ / "ods" / "source.ods")) << back.stdout_bytes << back.stderr_bytes;
  const std::string ods = (dir_ / "ods" / "source.ods").string();
  // (LibreOffice keeps 15 digits in its own format.)
  EXPECT_NEAR(out("excelReadCell", {{"path", ods}, {"sheet", "Other"}, {"cell", "C3"}}).get<double>(), 0.3, 1e-15);
  EXPECT_EQ(out("excelReadCell", {{"path", ods}, {"sheet", "Other"}, {"cell", "F1"}}), Json(21));
}

}  // namespace
}  // namespace halcyra::rpa
