// Workbooks read as their writers wrote them, refused only with a reason: a package whose
// workbook part is a link, OpenDocument cells laid out with indentation, frames and comments,
// a shared-string count that is only a hint, a text or attribute past libxml2's 10 MB, and
// the formats refused by what they are (encrypted, Excel 2.x).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "features/tables/spreadsheet.hpp"
#include "features/tables/workbook_readers.hpp"
#include "features/tables/xlsx_edit.hpp"
#include "platform/system/archive.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

namespace halcyra::tables {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = HALCYRA_TABLE_FIXTURES;

// Every cell of a sheet that holds a value as "A1 text" ("A1 e text" for an error); with blank,
// texts of white space alone are kept as a rewrite keeps them.
class Texts : public CellSink {
 public:
  explicit Texts(bool blank = false) : blank_(blank) {}
  void cell(std::uint64_t row, std::uint64_t column, Cell text, CellKind kind) override {
    if (!text) return;
    std::string name;
    for (std::uint64_t c = column + 1; c > 0; c = (c - 1) / 26)
      name.insert(name.begin(), static_cast<char>('A' + (c - 1) % 26));
    list.push_back(name + std::to_string(row + 1) + (kind == CellKind::kError ? " e " : " ") +
                   *text);
  }
  bool keeps_blank_text() const override { return blank_; }
  std::vector<std::string> list;

 private:
  bool blank_;
};

std::vector<std::string> texts_of(Workbook& book, std::size_t sheet = 0, bool blank = false) {
  Texts texts(blank);
  book.read_sheet(sheet, texts);
  return texts.list;
}

using testing::error_of;

using Strings = std::vector<std::string>;

constexpr const char* kOdsNamespaces =
    R"(xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" )"
    R"(xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" )"
    R"(xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" )"
    R"(xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" )"
    R"(xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" )"
    R"(xmlns:dc="http://purl.org/dc/elements/1.1/")";

// An .ods of this content.xml body (what office:spreadsheet holds), with a manifest.
std::string ods_of(const std::string& spreadsheet, const std::string& manifest_content_entry =
                                                       R"(<manifest:file-entry manifest:full-path="content.xml" manifest:media-type="text/xml"/>)") {
  platform::ZipWriter writer;
  writer.add_file("mimetype", "application/vnd.oasis.opendocument.spreadsheet");
  writer.add_file("content.xml", std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n") +
                                     "<office:document-content " + kOdsNamespaces +
                                     "><office:body><office:spreadsheet>" + spreadsheet +
                                     "</office:spreadsheet></office:body></office:document-content>");
  writer.add_file("META-INF/manifest.xml",
                  R"(<?xml version="1.0" encoding="UTF-8"?><manifest:manifest )"
                  R"(xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0">)"
                  R"(<manifest:file-entry manifest:full-path="/" )"
                  R"(manifest:media-type="application/vnd.oasis.opendocument.spreadsheet"/>)" +
                      manifest_content_entry + "</manifest:manifest>");
  return writer.finish();
}

// Packages whose workbook part is stored as a symbolic link (fixtures/make_link_packages.py):
// every way in refuses them by the part's name, from the file and from memory, through the
// table converter and the editor's package check; nothing is taken from the link.
TEST(WorkbookEntries, APackageWhoseWorkbookPartIsALinkIsRefusedByName) {
  for (const char* name : {"link-workbook.xlsx", "link-workbook.xlsb"}) {
    SCOPED_TRACE(name);
    const fs::path path = kFixtures / name;
    const std::string part = std::string("xl/workbook.") + (fs::path(name).extension() == ".xlsx" ? "xml" : "bin");
    const std::string bytes = util::read_file(path);
    for (const std::string& refusal :
         {error_of([&] { open_workbook_from_file(path.string()); }),
          error_of([&] { open_workbook_from_memory(bytes, path.string()); }),
          error_of([&] { open_workbook_by_extension(path.string(), fs::path(name).extension().string().substr(1)); })}) {
      EXPECT_NE(refusal.find(part), std::string::npos) << refusal;
      EXPECT_NE(refusal.find("is not a regular file in the package"), std::string::npos) << refusal;
    }
    const std::string converter = error_of([&] { table_data_from_file(path.string(), Pager(0, 10)); });
    EXPECT_EQ(converter.rfind("打开 Excel 失败: ", 0), 0u) << converter;
    EXPECT_NE(converter.find("is not a regular file in the package"), std::string::npos) << converter;
    EXPECT_FALSE(is_xlsx_package(path.string()));
  }
}

// LibreOffice's tdf62268.ods and matrix.ods are laid out with line breaks and tabs between
// their elements; that is no text. A paragraph's character data follows the format's white-space
// rule; text:s, text:tab and text:line-break stand for what they name; paragraphs are joined by
// a line feed; a frame's, a shape's and a comment's paragraphs are not the cell's.
TEST(WorkbookEntries, OdsCellsReadAsTheirTextWhateverTheLayout) {
  const std::string ods = ods_of(R"(
			<table:table table:name="Laid out">
				<table:table-row>
					<table:table-cell office:value-type="string">
						<text:p>Hello</text:p>
					</table:table-cell>
					<table:table-cell office:value-type="string">
						<text:p>
							<text:span>two</text:span>
							<text:span>spans</text:span>
						</text:p>
					</table:table-cell>
					<table:table-cell office:value-type="string">
						<text:p>a<text:s text:c="2"/>b<text:tab/>c<text:line-break/>d</text:p>
						<text:p>second   line <text:s/></text:p>
					</table:table-cell>
				</table:table-row>
				<table:table-row>
					<table:table-cell office:value-type="string">
						<draw:frame draw:name="Frame" svg:width="1cm" svg:height="1cm">
							<draw:text-box><text:p>in a frame</text:p></draw:text-box>
						</draw:frame>
						<draw:custom-shape svg:width="1cm" svg:height="1cm"><text:p>in a shape</text:p></draw:custom-shape>
						<office:annotation><dc:creator>me</dc:creator><text:p>a comment</text:p></office:annotation>
						<text:p>World<office:annotation><text:p>inside</text:p></office:annotation>!</text:p>
					</table:table-cell>
					<table:table-cell office:value-type="float" office:value="7">
						<text:p>7</text:p>
					</table:table-cell>
					<table:table-cell office:value-type="string">
						<text:p><text:s text:c="3"/></text:p>
					</table:table-cell>
					<table:table-cell office:value-type="string">
						<text:p>
						</text:p>
					</table:table-cell>
				</table:table-row>
			</table:table>)");
  auto book = open_workbook_from_memory(ods, "indented.ods");
  EXPECT_EQ(texts_of(*book), (Strings{"A1 Hello", "B1 two spans", "C1 a  b\tc\nd\nsecond line  ",
                                      "A2 World!", "B2 7"}));
  // As a rewrite reads them: the three spaces are the cell's text; the paragraph of layout
  // alone is none.
  EXPECT_EQ(texts_of(*book, 0, true), (Strings{"A1 Hello", "B1 two spans",
                                               "C1 a  b\tc\nd\nsecond line  ", "A2 World!",
                                               "B2 7", "C2    "}));
  // The table converter's page.
  TableData page;
  {
    AreaCollector area(Pager(0, 10));
    book->read_first_sheet(area);
    page = area.finish();
  }
  ASSERT_GE(page.headers.size(), 3u);
  EXPECT_EQ(page.headers[0], "Hello");
  EXPECT_EQ(page.headers[1], "two spans");
  EXPECT_EQ(page.headers[2], "a  b\tc\nd\nsecond line  ");
  ASSERT_EQ(page.rows.size(), 1u);
  EXPECT_EQ(page.rows[0][0], "World!");
}

// An .xls whose shared-string table declares 40 texts and holds 2 reads as LibreOffice reads it
// (fixtures/make_biff5.py; upper-biff8.xls is the same with the true count).
TEST(WorkbookEntries, AnXlsSharedStringCountIsAHint) {
  auto hinted = open_workbook_from_file((kFixtures / "sst-count-hint.xls").string());
  auto exact = open_workbook_from_file((kFixtures / "upper-biff8.xls").string());
  EXPECT_EQ(texts_of(*hinted), texts_of(*exact));
  EXPECT_EQ(texts_of(*hinted).front(), "A1 plain");
}

// A text node and an attribute past libxml2's 10 MB bound (LibreOffice's tdf136551.ods holds
// 11 MB in two attributes) are read; the archive's limits bound them. (libxml2 2.9's push
// parser takes time that grows with the square of an attribute's length: an 11 MB one costs
// some 25 seconds a pass, so the sheet is read once.)
TEST(WorkbookEntries, HugeAttributesAndTextsRead) {
  const std::string big(11u << 20, 'x');
  const std::string ods = ods_of(
      R"(<table:table table:name="Big"><table:table-row><table:table-cell office:value-type="string">)"
      R"(<draw:frame><draw:image xmlns:xlink="http://www.w3.org/1999/xlink" xlink:href=")" +
      big + R"("/></draw:frame><text:p>ok</text:p></table:table-cell>)"
      R"(<table:table-cell office:value-type="string"><text:p>)" + big +
      R"(</text:p></table:table-cell></table:table-row></table:table>)");
  auto book = open_workbook_from_memory(ods, "big.ods");
  const Strings cells = texts_of(*book);
  ASSERT_EQ(cells.size(), 2u);
  EXPECT_EQ(cells[0], "A1 ok");
  EXPECT_EQ(cells[1], "B1 " + big);

  // The same in an xlsx: an inline text and a shared string of 11 MB.
  const std::string ns = R"(xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main")";
  platform::ZipWriter writer;
  writer.add_file("xl/workbook.xml", "<workbook " + ns + "><sheets><sheet name=\"S\" sheetId=\"1\"/></sheets></workbook>");
  writer.add_file("xl/sharedStrings.xml", "<sst " + ns + "><si><t>" + big + "</t></si></sst>");
  writer.add_file("xl/worksheets/sheet1.xml",
                  "<worksheet " + ns + "><sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c>"
                  "<c r=\"B1\" t=\"inlineStr\"><is><t>" + big + "</t></is></c></row></sheetData></worksheet>");
  const std::string xlsx = writer.finish();
  auto sheet = open_workbook_from_memory(xlsx, "big.xlsx");
  EXPECT_EQ(texts_of(*sheet), (Strings{"A1 " + big, "B1 " + big}));
  // An entity declaration, which would let entities expand past the bound, is refused.
  platform::ZipWriter typed;
  typed.add_file("xl/workbook.xml", "<!DOCTYPE workbook [<!ENTITY a \"aaaa\">]><workbook " + ns +
                                        "><sheets><sheet name=\"&a;\" sheetId=\"1\"/></sheets></workbook>");
  const std::string typed_bytes = typed.finish();
  EXPECT_NE(error_of([&] { open_workbook_from_memory(typed_bytes, "typed.xlsx"); })
                .find("an entity declaration"),
            std::string::npos);
}

// Formats refused by what they are: an .ods encrypted with a password (its manifest says so),
// an Office Open XML workbook saved with a password (a compound file), an Excel 2.x worksheet.
TEST(WorkbookEntries, EncryptedAndEarlyFormatsRefusedAsWhatTheyAre) {
  testing::TempDir dir;
  const std::string encrypted_ods = ods_of(
      "", R"(<manifest:file-entry manifest:full-path="content.xml" manifest:media-type="text/xml">)"
          R"(<manifest:encryption-data manifest:checksum-type="SHA1/1K" manifest:checksum="AA==">)"
          R"(<manifest:algorithm manifest:algorithm-name="Blowfish CFB" manifest:initialisation-vector="AA=="/>)"
          R"(</manifest:encryption-data></manifest:file-entry>)");
  const fs::path ods_path = dir.path() / "secret.ods";
  util::write_file(ods_path, encrypted_ods);
  struct Case {
    fs::path path;
    const char* words;
  };
  for (const Case& c : {Case{ods_path, "encrypted"},
                        Case{kFixtures / "encrypted-package.xlsx", "encrypted"},
                        Case{kFixtures / "biff2.xls", "Excel 2.x–4.x"}}) {
    SCOPED_TRACE(c.path.string());
    const std::string bytes = util::read_file(c.path);
    const std::string extension = c.path.extension().string().substr(1);
    for (const std::string& refusal :
         {error_of([&] { open_workbook_from_file(c.path.string()); }),
          error_of([&] { open_workbook_from_memory(bytes, c.path.string()); }),
          error_of([&] { open_workbook_by_extension(c.path.string(), extension); }),
          error_of([&] { table_data_from_file(c.path.string(), Pager(0, 10)); })})
      EXPECT_NE(refusal.find(c.words), std::string::npos) << refusal;
  }
}

// Error cells come as errors (their reading form kept, "ERROR:Div0"), with the code a rewrite
// writes back; texts of white space alone are absent, save for a rewrite. LibreOffice made the
// .xls and .ods of fixtures/errors-blanks.fods (reading B2's tab as nothing, so both hold " ").
TEST(WorkbookEntries, ErrorCellsAndBlankTextsAsTheFileHoldsThem) {
  for (const char* name : {"errors-blanks.xls", "errors-blanks.ods"}) {
    SCOPED_TRACE(name);
    auto book = open_workbook_from_file((kFixtures / name).string());
    EXPECT_EQ(texts_of(*book),
              (Strings{"A1 e ERROR:Div0", "B1 e ERROR:NA", "C1 e ERROR:Name", "D1 e ERROR:Value",
                       "E1 e ERROR:Num", "F1 e ERROR:Ref", "C2 5", "D2 x"}));
    EXPECT_EQ(texts_of(*book, 0, true),
              (Strings{"A1 e ERROR:Div0", "B1 e ERROR:NA", "C1 e ERROR:Name", "D1 e ERROR:Value",
                       "E1 e ERROR:Num", "F1 e ERROR:Ref", "A2    ", "B2  ", "C2 5", "D2 x"}));
  }
  for (const char* text : {"ERROR:Div0", "ERROR:NA", "ERROR:Name", "ERROR:Null", "ERROR:Num",
                           "ERROR:Ref", "ERROR:Value", "ERROR:GettingData"})
    EXPECT_TRUE(error_code_of_cell(text)) << text;
  EXPECT_EQ(*error_code_of_cell("ERROR:Div0"), "#DIV/0!");
  EXPECT_EQ(*error_code_of_cell("ERROR:Null"), "#NULL!");
  EXPECT_FALSE(error_code_of_cell("ERROR:#99"));
  EXPECT_FALSE(error_code_of_cell("#REF!"));
}

}  // namespace
}  // namespace halcyra::tables
