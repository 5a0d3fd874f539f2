// The workbook editor on the forms a sheet may take (prefixed element names, rows and cells
// without addresses, an empty sheet list) and the moving of a shared formula's references.
#include <gtest/gtest.h>

#include "features/tables/formula_refs.hpp"
#include "features/tables/shared_strings.hpp"
#include "features/tables/workbook_readers.hpp"
#include "features/tables/xlsx_edit.hpp"
#include "platform/system/archive.hpp"
#include "util/error.hpp"

namespace halcyra::tables {
namespace {

TEST(FormulaReferences, MoveAsASharedFormulaReadsAtAnotherCell) {
  struct {
    const char* formula;
    std::int64_t rows, columns;
    const char* moved;
  } cases[] = {
      {"A4*2", 1, 0, "A5*2"},
      {"$A$1+A$1+$A1+A1", 2, 3, "$A$1+D$1+$A3+D3"},
      {"SUM(A1:B2)", 1, 1, "SUM(B2:C3)"},
      {"SUM(A:A)+SUM(1:1)", 1, 1, "SUM(B:B)+SUM(2:2)"},
      {"SUM($A:$A,$2:$2)", 4, 4, "SUM($A:$A,$2:$2)"},
      {"'My Sheet'!A1+Other!B2", 1, 0, "'My Sheet'!A2+Other!B3"},
      {"\"A1\"&A1&\"say \"\"B2\"\"\"", 1, 0, "\"A1\"&A2&\"say \"\"B2\"\"\""},
      {"LOG10(A1)+ATAN2(B1,C1)", 0, 1, "LOG10(B1)+ATAN2(C1,D1)"},
      {"Rate*2+Table1[[#This Row],[A1]]", 5, 5, "Rate*2+Table1[[#This Row],[A1]]"},
      {"IF(ISNA(A1),#N/A,1.5E+3)", 1, 0, "IF(ISNA(A2),#N/A,1.5E+3)"},
      {"a1+xfd1", 0, 1, "B1+#REF!"},
      {"A1", -1, 0, "#REF!"},
      {"[1]Sheet1!A1", 1, 0, "[1]Sheet1!A2"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shift_formula_references(c.formula, c.rows, c.columns), c.moved) << c.formula;
}

TEST(WorkbookTexts, EscapesOfTheFormatBothWays) {
  EXPECT_EQ(decode_workbook_text("_x0041_b_x000a__x005F_x0041_"), "Ab\n_x0041_");
  EXPECT_EQ(decode_workbook_text("_xD83D__xDE00_"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(decode_workbook_text("_xD83D_ _x12_ _xZZZZ_"), "_xD83D_ _x12_ _xZZZZ_");
  for (const char* text : {"plain", "a_x0041_b", "ctl\x01\x1f", "_x005F_", "_x", "tab\tline\n"})
    EXPECT_EQ(decode_workbook_text(encode_workbook_text(text)), text) << text;
  EXPECT_EQ(encode_workbook_text("a_x0041_\x01"), "a_x005F_x0041__x0001_");
}

// A package of one sheet whose XML is given.
std::string one_sheet_package(const std::string& sheet_xml) {
  std::vector<std::pair<std::string, std::string>> parts = {
      {"[Content_Types].xml",
       "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>"},
      {"xl/workbook.xml",
       "<x:workbook xmlns:x=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
       "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><x:sheets>"
       "<x:sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></x:sheets></x:workbook>"},
      {"xl/_rels/workbook.xml.rels",
       "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
       "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
       "relationships/worksheet\" Target=\"worksheets/sheet1.xml\"/></Relationships>"},
      {"xl/worksheets/sheet1.xml", sheet_xml},
  };
  platform::ZipWriter writer;
  for (const auto& [name, bytes] : parts) writer.add_file(name, bytes);
  return writer.finish();
}

std::string part(const std::string& package, const std::string& name) {
  auto zip = platform::ZipReader::from_memory(package);
  std::string out;
  zip.read(name, out);
  return out;
}

// Prefixed names (x:row, x:c) get prefixed new elements; rows and cells without addresses get
// them where the edit puts something before or among them, so nothing moves.
TEST(WorkbookEdit, PrefixedSheetsAndCellsWithoutAddresses) {
  const std::string source = one_sheet_package(
      "<x:worksheet xmlns:x=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
      "<x:sheetData><x:row><x:c><x:v>1</x:v></x:c><x:c><x:v>2</x:v></x:c></x:row>"
      "<x:row><x:c><x:v>3</x:v></x:c></x:row></x:sheetData></x:worksheet>");
  auto zip = platform::ZipReader::from_memory(source);
  SheetEdit edit;
  edit.cells[0][1].kind = CellWrite::Kind::kNumber;  // B1: the second unaddressed cell
  edit.cells[0][1].number = 9;
  edit.cells[0][3].kind = CellWrite::Kind::kText;
  edit.cells[0][3].text = " a\x01";
  edit.merge = CellBlock{4, 0, 5, 1};
  edit.column_widths[0] = 10;
  const std::string edited = edit_xlsx_package(zip, edit);
  EXPECT_EQ(part(edited, "xl/worksheets/sheet1.xml"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
            "<x:worksheet xmlns:x=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
            "<x:cols><x:col min=\"1\" max=\"1\" width=\"10.7109375\" customWidth=\"1\"/></x:cols>"
            "<x:sheetData><x:row r=\"1\"><x:c r=\"A1\"><x:v>1</x:v></x:c><x:c r=\"B1\"><x:v>9</x:v></x:c>"
            "<x:c r=\"D1\" t=\"inlineStr\"><x:is><x:t xml:space=\"preserve\"> a_x0001_</x:t></x:is></x:c>"
            "</x:row><x:row r=\"2\"><x:c><x:v>3</x:v></x:c></x:row></x:sheetData>"
            "<x:mergeCells count=\"1\"><x:mergeCell ref=\"A5:B6\"/></x:mergeCells></x:worksheet>");

  // A new sheet goes into the prefixed sheet list, a fill into styles made for the package.
  SheetEdit added;
  added.sheet = "New";
  added.cells[1][1].kind = CellWrite::Kind::kFormula;
  added.cells[1][1].text = "S!A1*2";
  added.cells[1][1].fill = 0x112233;
  auto again = platform::ZipReader::from_memory(edited);
  const std::string grown = edit_xlsx_package(again, added);
  EXPECT_NE(part(grown, "xl/workbook.xml").find("<x:sheet xmlns:r="), std::string::npos);
  EXPECT_NE(part(grown, "xl/workbook.xml").find("</x:sheets><x:calcPr fullCalcOnLoad=\"1\"/></x:workbook>"),
            std::string::npos)
      << part(grown, "xl/workbook.xml");
  EXPECT_NE(part(grown, "xl/styles.xml").find("FF112233"), std::string::npos);
  EXPECT_NE(part(grown, "xl/_rels/workbook.xml.rels").find("Target=\"styles.xml\""), std::string::npos);
  EXPECT_NE(part(grown, "[Content_Types].xml").find("/xl/styles.xml"), std::string::npos);
  EXPECT_NE(part(grown, "xl/worksheets/sheet2.xml").find("<c r=\"B2\" s=\"1\"><f>S!A1*2</f></c>"),
            std::string::npos)
      << part(grown, "xl/worksheets/sheet2.xml");
  auto book = open_workbook_from_memory(grown, "grown.xlsx");
  EXPECT_EQ(book->sheet_names(), (std::vector<std::string>{"S", "New"}));

  // The same fill again reuses the fill and the format.
  auto third = platform::ZipReader::from_memory(grown);
  added.cells[1][1].text = "1";
  const std::string same = edit_xlsx_package(third, added);
  EXPECT_EQ(part(same, "xl/styles.xml"), part(grown, "xl/styles.xml"));

  // Refusals: a sheet that may not be added, a bad name, a cell past the sheet.
  auto fourth = platform::ZipReader::from_memory(grown);
  SheetEdit refused;
  refused.sheet = "Gone";
  refused.add_sheet = false;
  try {
    edit_xlsx_package(fourth, refused);
    ADD_FAILURE();
  } catch (const util::Error& e) {
    EXPECT_STREQ(e.what(), "工作表 Gone 不存在");
  }
  refused.add_sheet = true;
  refused.sheet = "a/b";
  try {
    edit_xlsx_package(fourth, refused);
    ADD_FAILURE();
  } catch (const util::Error& e) {
    EXPECT_STREQ(e.what(), "工作表名不合法：名称不能含有 [ ] : * ? / \\");
  }
}

// A workbook without sheets or relationships gets both for the sheet an edit adds.
TEST(WorkbookEdit, ASheetAddedToAWorkbookWithoutSheets) {
  platform::ZipWriter writer;
  writer.add_file("[Content_Types].xml",
                  "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>");
  writer.add_file("xl/workbook.xml",
                  "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
                  "<sheets/></workbook>");
  const std::string source = writer.finish();
  auto zip = platform::ZipReader::from_memory(source);
  SheetEdit edit;
  edit.cells[0][0].kind = CellWrite::Kind::kBool;
  edit.cells[0][0].flag = true;
  const std::string edited = edit_xlsx_package(zip, edit);
  EXPECT_NE(part(edited, "xl/_rels/workbook.xml.rels").find("Target=\"worksheets/sheet1.xml\""),
            std::string::npos);
  auto book = open_workbook_from_memory(edited, "made.xlsx");
  EXPECT_EQ(book->sheet_names(), (std::vector<std::string>{"Sheet1"}));
  EXPECT_NE(part(edited, "xl/worksheets/sheet1.xml").find("<c r=\"A1\" t=\"b\"><v>1</v></c>"),
            std::string::npos);
}

// Relationships and content types written with a prefix of their own get the new sheet's
// entries under that prefix, in their namespace.
TEST(WorkbookEdit, ANewSheetsEntriesTakeThePrefixOfTheirParts) {
  platform::ZipWriter writer;
  writer.add_file("[Content_Types].xml",
                  "<ct:Types xmlns:ct=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                  "<ct:Override PartName=\"/xl/worksheets/sheet1.xml\" ContentType=\"application/"
                  "vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/></ct:Types>");
  writer.add_file("xl/workbook.xml",
                  "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
                  "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
                  "<sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>");
  writer.add_file("xl/_rels/workbook.xml.rels",
                  "<pr:Relationships xmlns:pr=\"http://schemas.openxmlformats.org/package/2006/"
                  "relationships\"><pr:Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats."
                  "org/officeDocument/2006/relationships/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
                  "</pr:Relationships>");
  writer.add_file("xl/worksheets/sheet1.xml",
                  "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
                  "<sheetData/></worksheet>");
  const std::string source = writer.finish();
  auto zip = platform::ZipReader::from_memory(source);
  SheetEdit edit;
  edit.sheet = "Added";
  edit.cells[0][0].kind = CellWrite::Kind::kNumber;
  edit.cells[0][0].number = 0.1;
  const std::string edited = edit_xlsx_package(zip, edit);
  EXPECT_NE(part(edited, "xl/_rels/workbook.xml.rels")
                .find("<pr:Relationship Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/"
                      "officeDocument/2006/relationships/worksheet\" Target=\"worksheets/sheet2.xml\"/>"),
            std::string::npos)
      << part(edited, "xl/_rels/workbook.xml.rels");
  EXPECT_NE(part(edited, "[Content_Types].xml").find("<ct:Override PartName=\"/xl/worksheets/sheet2.xml\""),
            std::string::npos)
      << part(edited, "[Content_Types].xml");
  auto book = open_workbook_from_memory(edited, "made.xlsx");
  EXPECT_EQ(book->sheet_names(), (std::vector<std::string>{"S", "Added"}));
}

}  // namespace
}  // namespace halcyra::tables
