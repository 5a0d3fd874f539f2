// Every workbook of LibreOffice's own test data (sc/qa/unit/data of the libreoffice source
// package: .xls, .xlsx, .xlsm, .xlsb and .ods written by Excel of many versions, LibreOffice,
// Gnumeric and libraries) read through every way the program reads one: recognised from the
// file (every sheet's cells as a rewrite reads them, blank texts kept, and an .xlsx's formulas),
// from its bytes by the table converter (the first sheet's page) and by the kind its extension
// names. No file may end the process or make a reader fail with anything but util::Error; the
// files refused are the ones named below, each for its documented reason. Where LibreOffice's
// contentCSV/ holds a file's expected contents (its CSV of one sheet), the sheet that matches
// best is compared cell by cell (LibreOffice's CSV export is not run: contentCSV is what
// LibreOffice's own tests hold it to). Four files are read at a time; the counts are printed.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "features/tables/csv.hpp"
#include "features/tables/spreadsheet.hpp"
#include "features/tables/workbook_readers.hpp"
#include "tests/support/real_material.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/text_parse.hpp"

namespace halcyra::tables {
namespace {

namespace fs = std::filesystem;
using Position = std::pair<std::uint64_t, std::uint64_t>;  // row, column from 0

// A sheet's cells as a rewrite reads them (texts of white space alone kept), counted, and kept
// by position when asked.
class SheetCells : public CellSink {
 public:
  explicit SheetCells(bool keep) : keep_(keep) {}
  void cell(std::uint64_t row, std::uint64_t column, Cell text, CellKind kind) override {
    if (!text) return;
    ++count;
    if (keep_) cells[{row, column}] = {*text, kind};
  }
  bool keeps_blank_text() const override { return true; }
  std::size_t count = 0;
  std::map<Position, std::pair<std::string, CellKind>> cells;

 private:
  bool keep_;
};

struct FileResult {
  fs::path path;
  std::string refusal;          // the first reader's refusal of the file, if any
  std::size_t sheets = 0, cells = 0, formulas = 0;
  std::vector<std::string> sheet_refusals;
  double seconds = 0;
  // Kept for a file LibreOffice's contentCSV describes: every sheet's cells.
  std::vector<std::map<Position, std::pair<std::string, CellKind>>> kept;
};

// The CSV's name for a file: contentCSV names a file's stem, perhaps with a number or
// "_SheetN" after it (a CSV of another sheet).
std::string workbook_stem_of_csv(std::string stem) {
  for (const char* tail : {"_Sheet", "_sheet"})
    if (auto at = stem.rfind(tail); at != std::string::npos) stem.resize(at);
  return stem;
}

// Whether our cell and LibreOffice's CSV field say the same: the same text, the same number,
// or an error, a boolean or a number in the reading forms the table reader documents (errors
// as "ERROR:" and a name, booleans as "true"/"false").
bool same_value(const std::pair<std::string, CellKind>* ours, std::string_view theirs) {
  const std::string_view field = util::trim_unicode(theirs);
  if (!ours) return field.empty();
  const std::string_view text = ours->first;
  if (text == theirs || util::trim_unicode(text) == field) return true;
  if (util::trim_unicode(text).empty() && field.empty()) return true;  // a blank text, kept
  if (ours->second == CellKind::kBool)
    return util::to_ascii_lower(std::string(field)) == text;
  if (ours->second == CellKind::kError) {
    if (auto code = error_code_of_cell(text)) return *code == field;
    return false;
  }
  auto a = util::parse_double(text), b = util::parse_double(field);
  if (a && b) return *a == *b || std::fabs(*a - *b) <= 1e-9 * std::max(std::fabs(*a), std::fabs(*b));
  return false;
}

struct Comparison {
  std::size_t compared = 0, agree = 0;
  std::vector<std::string> differences;  // "A1: ours | theirs"
};

Comparison compare_sheet(const std::map<Position, std::pair<std::string, CellKind>>& cells,
                         const std::vector<std::vector<std::string>>& records) {
  Comparison c;
  for (std::size_t r = 0; r < records.size(); ++r)
    for (std::size_t col = 0; col < records[r].size(); ++col) {
      auto it = cells.find({r, col});
      const auto* ours = it == cells.end() ? nullptr : &it->second;
      if (!ours && util::trim_unicode(records[r][col]).empty()) continue;
      ++c.compared;
      if (same_value(ours, records[r][col])) {
        ++c.agree;
      } else if (c.differences.size() < 12) {
        std::string name;
        for (std::uint64_t k = col + 1; k > 0; k = (k - 1) / 26)
          name.insert(name.begin(), static_cast<char>('A' + (k - 1) % 26));
        c.differences.push_back(name + std::to_string(r + 1) + ": " +
                                (ours ? ours->first : std::string("(none)")) + " | " +
                                records[r][col]);
      }
    }
  return c;
}

FileResult read_every_way(const fs::path& path, bool keep) {
  FileResult result;
  result.path = path;
  const auto start = std::chrono::steady_clock::now();
  const std::string extension = file_extension_lower(path.string());
  try {
    auto book = open_workbook_from_file(path.string());
    const std::vector<std::string> names = book->sheet_names();
    result.sheets = names.size();
    for (std::size_t i = 0; i < names.size(); ++i) {
      SheetCells cells(keep);
      try {
        book->read_sheet(i, cells);
      } catch (const util::Error& e) {
        result.sheet_refusals.push_back(names[i] + ": " + e.what());
      }
      result.cells += cells.count;
      if (keep) result.kept.push_back(std::move(cells.cells));
      if (extension == "xlsx" || extension == "xlsm") {
        try {
          book->read_formulas(i, [&](std::uint64_t, std::uint64_t, std::string) { ++result.formulas; });
        } catch (const util::Error& e) {
          result.sheet_refusals.push_back(names[i] + " (formulas): " + e.what());
        }
      }
    }
  } catch (const util::Error& e) {
    result.refusal = e.what();
  }
  // The table converter, from the file's bytes; and the kind the extension names.
  try {
    table_data_from_file(path.string(), Pager(0, 200));
  } catch (const util::Error& e) {
    if (result.refusal.empty()) result.refusal = std::string("converter: ") + e.what();
  }
  try {
    auto book = open_workbook_by_extension(path.string(), extension);
    if (book->has_sheets()) {
      SheetCells first(false);
      book->read_sheet(0, first);
    }
  } catch (const util::Error&) {
    // the kind named may well not be the file's
  }
  result.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return result;
}

const std::set<std::string> kWorkbookExtensions = {"xls", "xlsx", "xlsm", "xlsb", "ods"};

// The files refused, each for the reason its documented rule gives (the words the refusal
// holds).
const std::map<std::string, std::string> kRefused = {
    {"ods/password.ods", "encrypted with a password"},
    {"ods/passwordOld.ods", "encrypted with a password"},
    {"ods/passwordWrongSHA.ods", "encrypted with a password"},
    {"xls/tdf72470.xls", "an Excel 2.x–4.x workbook"},
    // A cell past Excel's grid is refused by the table's bounds (the table library's README).
    {"ods/too-many-cols-rows.ods", "lies outside the sheet's 1048576 rows and 16384 columns"},
    {"xlsx/too-many-cols-rows.xlsx", "lies outside the sheet's 1048576 rows and 16384 columns"},
};
// A package whose sheets' entries fail their checksums (a damaged copy LibreOffice keeps for
// its importer): each such sheet is refused with the archive's words.
const std::map<std::string, std::string> kDamagedSheets = {
    {"xlsx/forcepoint107.xlsx", "error"},
};
// LibreOffice's crash inputs (its filters-test folders pass/, fail/, indeterminate/: damaged
// and hostile files an importer must survive) may be read or refused with any reason; the files
// named CVE-… and EDB-… are stored encrypted (the corpus's README), so no workbook at all.
bool any_refusal_allowed(const std::string& name) {
  const std::string file = fs::path(name).filename().string();
  return name.find("/pass/") != std::string::npos || name.find("/fail/") != std::string::npos ||
         name.find("/indeterminate/") != std::string::npos || file.starts_with("CVE-") ||
         file.starts_with("EDB-");
}

// Where LibreOffice's CSV and the reader differ, by a documented rule: LibreOffice shows a
// number as its format makes it (200.00%, $3.00, 1/3/00, 7 1/5), where the table reader gives
// the number's shortest text and a date or duration as its ISO 8601 text; LibreOffice computes
// formulas again when it loads a file, where the reader gives the result the file stores (a
// matrix formula's stored 0s, hard-recalc.ods's stale 5). The count is the most cells that may
// differ.
const std::map<std::string, std::pair<std::size_t, std::string>> kKnownDifferences = {
    {"ods/cachedValue.ods ~ cachedValue.csv", {14, "values as formatted: shortest numbers, ISO dates"}},
    {"ods/matrix.ods ~ matrix2.csv", {7, "stored results of matrix formulas, not computed again"}},
    {"ods/matrix.ods ~ matrix3.csv", {3, "stored results of matrix formulas, not computed again"}},
    {"ods/hard-recalc.ods ~ hard-recalc.csv", {1, "the stored result, not computed again"}},
    // The CSV holds one field with a lone quote that LibreOffice writes unquoted (its test of
    // broken quotes), which a CSV reader takes as the start of a quoted field.
    {"ods/fdo43534test.ods ~ fdo43534test.csv", {1, "the CSV's own broken quoting"}},
};
// CSVs of a sheet that only the other file of the stem holds (matrix2.csv and matrix3.csv
// describe matrix.ods's second and third sheets; new_cond_format_test_sheet2.csv the .xlsx's
// second sheet, which the .ods lacks).
const std::set<std::string> kOtherFilesSheet = {
    "xls/matrix.xls ~ matrix2.csv", "xls/matrix.xls ~ matrix3.csv",
    "ods/new_cond_format_test.ods ~ new_cond_format_test_sheet2.csv"};

TEST(LibreOfficeWorkbooks, EveryWorkbookReadEveryWayWithoutFault) {
  REAL_MATERIAL_OR_SKIP(material, "libreoffice");
  const fs::path data = material / "sc/qa/unit/data";
  ASSERT_TRUE(fs::is_directory(data)) << data;
  std::set<std::string> csv_stems;
  for (const auto& entry : fs::directory_iterator(data / "contentCSV"))
    if (entry.path().extension() == ".csv")
      csv_stems.insert(workbook_stem_of_csv(entry.path().stem().string()));
  std::vector<fs::path> files;
  for (const char* folder : {"xls", "xlsx", "xlsm", "xlsb", "ods"})
    for (const auto& entry : fs::recursive_directory_iterator(data / folder))
      if (entry.is_regular_file() && kWorkbookExtensions.count(file_extension_lower(entry.path().string())))
        files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  ASSERT_GT(files.size(), 400u);

  auto described = [&](const fs::path& path) {
    std::string stem = path.stem().string();
    for (const std::string& csv : csv_stems)
      if (csv == stem || (csv.size() > stem.size() && csv.compare(0, stem.size(), stem) == 0 &&
                          std::isdigit(static_cast<unsigned char>(csv[stem.size()]))))
        return true;
    return false;
  };
  std::vector<FileResult> results(files.size());
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w)
    workers.emplace_back([&] {
      for (std::size_t i; (i = next++) < files.size();) results[i] = read_every_way(files[i], described(files[i]));
    });
  for (std::thread& t : workers) t.join();

  std::size_t sheets = 0, cells = 0, formulas = 0, refused = 0;
  const FileResult* slowest = &results.front();
  for (const FileResult& r : results) {
    sheets += r.sheets;
    cells += r.cells;
    formulas += r.formulas;
    if (r.seconds > slowest->seconds) slowest = &r;
    const std::string name = fs::relative(r.path, data).string();
    auto known = kRefused.find(name);
    if (!r.refusal.empty()) ++refused;
    if (any_refusal_allowed(name)) continue;
    if (r.refusal.empty()) {
      EXPECT_EQ(known, kRefused.end()) << name << " is read, no longer refused";
    } else if (known == kRefused.end()) {
      ADD_FAILURE() << name << " refused: " << r.refusal;
    } else {
      EXPECT_NE(r.refusal.find(known->second), std::string::npos) << name << ": " << r.refusal;
    }
    auto damaged = kDamagedSheets.find(name);
    for (const std::string& refusal : r.sheet_refusals)
      if (damaged == kDamagedSheets.end() || refusal.find(damaged->second) == std::string::npos)
        ADD_FAILURE() << name << ": " << refusal;
  }

  // The sheets LibreOffice's contentCSV describes: each CSV against the best matching sheet of
  // every file of its stem.
  std::size_t compared = 0, agree = 0, csv_files = 0;
  for (const auto& entry : fs::directory_iterator(data / "contentCSV")) {
    if (entry.path().extension() != ".csv") continue;
    const std::string csv_stem = entry.path().stem().string();
    std::vector<std::vector<std::string>> records;
    try {
      const std::string text = util::read_file(entry.path());
      CsvReader reader(text);
      for (std::vector<std::string> fields; reader.next(fields);) records.push_back(fields);
    } catch (const util::Error&) {
      continue;  // a CSV that is not UTF-8
    }
    for (const FileResult& r : results) {
      if (r.kept.empty()) continue;
      const std::string stem = r.path.stem().string();
      const std::string wanted = workbook_stem_of_csv(csv_stem);
      if (wanted != stem && !(wanted.size() > stem.size() && wanted.compare(0, stem.size(), stem) == 0 &&
                              std::isdigit(static_cast<unsigned char>(wanted[stem.size()]))))
        continue;
      Comparison best;
      for (const auto& sheet : r.kept) {
        Comparison c = compare_sheet(sheet, records);
        if (best.compared == 0 || c.agree > best.agree) best = c;
      }
      const std::string name = fs::relative(r.path, data).string() + " ~ " + csv_stem + ".csv";
      if (kOtherFilesSheet.count(name)) continue;
      ++csv_files;
      compared += best.compared;
      agree += best.agree;
      std::printf("contentCSV %s: %zu of %zu cells agree\n", name.c_str(), best.agree, best.compared);
      for (const std::string& d : best.differences) std::printf("    %s\n", d.c_str());
      auto known = kKnownDifferences.find(name);
      const std::size_t allowed = known == kKnownDifferences.end() ? 0 : known->second.first;
      EXPECT_LE(best.compared - best.agree, allowed) << name;
    }
  }

  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("%zu workbooks, %zu sheets, %zu cells, %zu formulas read; %zu refused (%zu by "
              "name, the rest LibreOffice's crash inputs); slowest %s (%.1f s); %zu comparisons "
              "with contentCSV, %zu of %zu cells agree; peak memory %ld MiB\n",
              results.size(), sheets, cells, formulas, refused, kRefused.size(),
              fs::relative(slowest->path, data).c_str(), slowest->seconds, csv_files, agree,
              compared, usage.ru_maxrss / 1024);
  EXPECT_LT(usage.ru_maxrss / 1024, 3072) << "MiB at the peak";
}

}  // namespace
}  // namespace halcyra::tables
