// What the workbook readers share: cells from stored texts, a workbook's archive and its XML
// parts, the package relationships of the Office Open XML kinds, and each kind's opener for
// the recognition in workbook_readers.cpp. Only the readers and the workbook editor include it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "features/tables/workbook_readers.hpp"
#include "json/seeded_map.hpp"
#include "platform/system/archive.hpp"
#include "platform/system/xml_stream.hpp"
#include "util/error.hpp"

namespace halcyra::tables {

// A text cell: none when empty or only white space, else the text unchanged. With keep_blank
// (a sink that keeps_blank_text) a text of white space alone is kept too; only an empty one is
// none.
Cell text_cell(std::string text, bool keep_blank = false);
Cell text_cell(std::string_view text, bool keep_blank = false);

// A stored number with its kind: text that is no number stays text.
std::pair<Cell, CellKind> number_or_text(std::string_view stored);

// An error value's cell: "ERROR:" and the name of the error as written ("#DIV/0!" gives
// "ERROR:Div0").
std::string error_cell(std::string_view code);

// Column and row (both from 0) of a reference such as "AB12"; false when it is none. Numbers
// past the grid are kept (held at 2^40), so that the cell is refused as lying outside it
// rather than taken for the next cell of its row.
bool parse_reference(std::string_view ref, std::uint64_t& column, std::uint64_t& row);

// The sheet at this position of a list, or the reader's refusal.
template <typename List>
const auto& sheet_at(const List& sheets, std::size_t index) {
  if (index >= sheets.size())
    throw util::Error("the workbook has no sheet " + std::to_string(index + 1));
  return sheets[index];
}

// The archive of a workbook: its file when one is named (read from the disk as entries are
// read, never held whole), else the bytes it owns, else the bytes it was handed.
platform::ZipReader zip_of(const std::filesystem::path& file, const std::string& owned,
                           std::string_view bytes);

std::unique_ptr<platform::XmlStream> xml_of(platform::ZipReader::EntryStream& entry);

// A part the package lists (its name as PartNames gives it), opened for reading. The listing
// names every entry, links and folders too, but only a regular entry opens: any other is
// refused by name ("… is not a regular file in the package"), never taken as a part.
platform::ZipReader::Part open_listed_part(platform::ZipReader& zip, const std::string& name);
// Whether a failure's text is that refusal of a part: the file is a package, told as such,
// never as "no workbook" like the archive's other failures.
bool refuses_a_part(std::string_view text);

// The entry names of a package, looked up as package part names are compared: without regard
// to ASCII letter case ("xl/SharedStrings.xml" is the part "xl/sharedStrings.xml").
class PartNames {
 public:
  explicit PartNames(platform::ZipReader& zip);
  // The entry's own name for this part name (the same name exactly, else one that differs
  // only in letter case); the name itself when the package has no such entry.
  std::string actual(std::string_view name) const;
  // Whether some entry has this name, in any letter case.
  bool contains(std::string_view name) const;

 private:
  json::SeededStringSet exact_;
  json::SeededStringMap<std::string> folded_;  // lower-cased name -> the first such entry
};

// A relationship target as a part name: relative to the folder of the part the relationships
// belong to (base, "xl/" for "xl/_rels/workbook.xml.rels"), or from the root when it starts
// with "/"; "." and ".." steps resolved.
std::string package_path(std::string_view base, std::string_view target);

// The folder of a part, with its final slash ("xl/" of "xl/workbook.xml"; "" at the root).
std::string part_folder(std::string_view part);
// The relationships part of a part ("xl/_rels/workbook.xml.rels").
std::string relationships_part(std::string_view part);

// One relationship of a package part, its target as a part name of the package.
struct PackageRelationship {
  std::string id, type, target;
};
// The relationships in a relationships part, in their order, targets inside the package given
// as its own entry names (an external target as written); none when there is no such part.
std::vector<PackageRelationship> package_relationships(platform::ZipReader& zip,
                                                       const PartNames& parts,
                                                       const std::string& rels_name);

// The package's main part as its package relationships ("_rels/.rels", officeDocument) name
// it, as the entry's own name; else the first of the usual places the package holds; empty
// when neither.
std::string office_document_part(platform::ZipReader& zip, const PartNames& parts,
                                 std::initializer_list<std::string_view> usual);

// The workbook's relationship targets by id, from the relationships part of the workbook part;
// the shared-strings part's path goes to shared_path.
json::SeededStringMap<std::string> workbook_relationships(platform::ZipReader& zip,
                                                          const PartNames& parts,
                                                          const std::string& workbook_part,
                                                          std::string& shared_path);

// The readers of each kind. The zip-based ones read the archive zip_of makes of their
// arguments (owned bytes are kept by the workbook); a part a kind needs that is missing fails
// with "Zip error: …". The .xls reader holds the file's bytes (read from the file when one is
// named).
std::unique_ptr<Workbook> open_xlsx_workbook(std::string owned, std::string_view bytes,
                                             const std::filesystem::path& file = {});
std::unique_ptr<Workbook> open_ods_workbook(std::string owned, std::string_view bytes,
                                            const std::filesystem::path& file = {});
std::unique_ptr<Workbook> open_xlsb_workbook(std::string owned, std::string_view bytes,
                                             const std::filesystem::path& file = {});
// Opens a compound file, or refuses an Excel 2.x–4.x workbook (a bare BIFF2–4 stream) by the
// name of its format.
std::unique_ptr<Workbook> open_xls_workbook(std::string owned, std::string_view bytes,
                                            const std::filesystem::path& file = {});

// The start of a compound file (.xls, and a package encrypted with a password).
inline constexpr std::string_view kCompoundFileMagic("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
// Whether the bytes begin with the first record of an Excel 2.x–4.x workbook.
bool is_early_biff(std::string_view bytes);
// Whether they begin with the first record of a BIFF5 or BIFF8 workbook stream, stored bare.
bool is_bare_workbook_stream(std::string_view bytes);

}  // namespace halcyra::tables
