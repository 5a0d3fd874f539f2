// What the workbook editor's two halves share: a start tag taken apart and put together again
// (prefixed attributes such as x14ac:dyDescent kept as written), a cell written as XML, and
// the streamed edit of one sheet's XML. Only xlsx_edit*.cpp include it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "features/tables/xlsx_edit.hpp"

namespace halcyra::platform {
class XmlStream;
}

namespace halcyra::tables {

inline constexpr std::uint64_t kSheetRows = 1048576;
inline constexpr std::uint64_t kSheetColumns = 16384;

// An element's start tag as XmlStream writes it back, its attributes by qualified name with
// their values as escaped there.
struct StartTag {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  bool empty = false;

  static StartTag of(platform::XmlStream& xml);
  static StartTag parse(std::string_view written);
  const std::string* find(std::string_view name) const;
  void set(std::string_view name, std::string value);  // value already escaped
  void erase(std::string_view name);
  std::string text() const;  // "<name a=\"v\">", or "/>" when empty
};

// A cell's number as stored: the shortest text that reads back as the same double.
std::string stored_number(double value);
// "A1" letters and digits of a cell from row and column counted from 0.
std::string cell_reference(std::uint64_t row, std::uint64_t column);

// One cell as XML, its elements named with prefix ("" or "x:", as the sheet names its own);
// style is the s attribute's value (none for none); a text as an inline string unless shared
// gives its item in the shared strings. An empty cell without a style writes nothing.
void append_cell_xml(std::string& out, std::string_view prefix, std::uint64_t row,
                     std::uint64_t column, const CellWrite& cell, const std::string* style,
                     std::optional<std::size_t> shared = std::nullopt);

// The prefix of the element just read, with its colon ("x:"); empty for none.
std::string prefix_of(platform::XmlStream& xml);

// The first formula of a shared group, with the cell it is written for.
struct SharedFirst {
  std::uint64_t row = 0, column = 0;
  std::string text;
};

// What a read of the sheet before the edit found.
struct SheetScan {
  std::optional<std::uint64_t> last_value_row;  // the last row with a cell holding a value
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> styles;  // targets' s
  std::set<std::pair<std::uint64_t, std::uint64_t>> formulas;  // targets holding a formula
  std::map<std::string, SharedFirst> shared_firsts;  // groups whose first cell is a target
};
using XmlPull = std::function<std::size_t(char*, std::size_t)>;
SheetScan scan_sheet(const XmlPull& pull,
                     const std::set<std::pair<std::uint64_t, std::uint64_t>>& targets);

// The whole change to one sheet, positions resolved.
struct SheetChanges {
  std::map<std::uint64_t, std::map<std::uint64_t, CellWrite>> cells;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> styles;  // s given anew
  std::map<std::string, SharedFirst> ended_groups;  // groups whose first cell is overwritten
  std::optional<CellBlock> merge;
  std::map<std::uint32_t, double> column_widths;  // characters
  std::map<std::uint32_t, double> row_heights;    // points
};
std::string edit_sheet_xml(const XmlPull& pull, const SheetChanges& changes);

}  // namespace halcyra::tables
