// The workbook formats behind table_data_from_spreadsheet. Opening fails with util::Error
// whose text carries the words callers look for: "Zip" for an archive that is none,
// "Cannot detect file format" when the bytes are no workbook at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "features/tables/spreadsheet.hpp"
#include "util/error.hpp"

namespace halcyra::tables {

// The shared-string table of a workbook is held whole while a sheet is read, so it is bounded:
// at most this many items, and this many bytes (each item's text plus its bookkeeping).
// Past either the read fails with util::Error.
inline constexpr std::size_t kMaxSharedStrings = 2'000'000;
inline constexpr std::size_t kMaxSharedStringBytes = 256u << 20;

class Workbook {
 public:
  virtual ~Workbook() = default;
  virtual bool has_sheets() = 0;
  // The sheets' names in workbook order.
  virtual std::vector<std::string> sheet_names() = 0;
  // Streams the cells that hold a value of the sheet at this position (from 0) into the sink;
  // throws util::Error.
  virtual void read_sheet(std::size_t index, CellSink& sink) = 0;
  // The formulas of a sheet, each with its row and column from 0 and its text as stored
  // (without "="), a shared formula's cells each with it as it reads there; only Office Open
  // XML workbooks hold them in a form read here.
  virtual void read_formulas(
      std::size_t index,
      const std::function<void(std::uint64_t, std::uint64_t, std::string)>& each);
  // Streams the first sheet's cells that hold a value into the area; throws util::Error.
  void read_first_sheet(AreaCollector& area) { read_sheet(0, area); }
};

// The kind recognised from the bytes (xls, then the zip-based kinds); path is the file they
// came from (the .xls reader opens it by name). The bytes must outlive the workbook.
std::unique_ptr<Workbook> open_workbook_from_memory(std::string_view bytes,
                                                    const std::string& path);
// The same recognition for a file, which the zip-based kinds then read from the disk entry by
// entry (never holding the file's bytes); throws util::FileError when it cannot be opened.
std::unique_ptr<Workbook> open_workbook_from_file(const std::string& path);
// The kind named by the extension, whatever the content.
std::unique_ptr<Workbook> open_workbook_by_extension(const std::string& path,
                                                     const std::string& extension);
// After the recognition refused the file with `first`: the kind its extension names; when that
// fails too, `first` again where the content was recognised as a kind (its reader's words say
// why, "the workbook is encrypted …"), else the failure by the extension.
std::unique_ptr<Workbook> open_workbook_by_extension_or(const std::string& path,
                                                        const util::Error& first);

}  // namespace halcyra::tables
