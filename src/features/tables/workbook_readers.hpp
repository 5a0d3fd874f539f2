// The workbook formats behind table_data_from_spreadsheet. Opening fails with util::Error
// whose text carries the words callers look for: "Zip" for an archive that is none,
// "Cannot detect file format" when the bytes are no workbook at all.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "features/tables/spreadsheet.hpp"

namespace halcyra::tables {

class Workbook {
 public:
  virtual ~Workbook() = default;
  virtual bool has_sheets() = 0;
  // Streams the first sheet's cells that hold a value into the area; throws util::Error.
  virtual void read_first_sheet(AreaCollector& area) = 0;
};

// The kind recognised from the bytes (xls, then the zip-based kinds); path is the file they
// came from (the .xls reader opens it by name). The bytes must outlive the workbook.
std::unique_ptr<Workbook> open_workbook_from_memory(std::string_view bytes, const std::string& path);
// The kind named by the extension, whatever the content.
std::unique_ptr<Workbook> open_workbook_by_extension(const std::string& path,
                                                     const std::string& extension);

}  // namespace halcyra::tables
