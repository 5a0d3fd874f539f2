// The streamed edit of one sheet's XML: nodes are copied as they come, and the cells, rows,
// column widths, merges and the used-range note that the change names are written in their
// places (elements the sheet lacks are added where the format orders them).
#include <algorithm>
#include <charconv>
#include <cmath>

#include "features/tables/formula_refs.hpp"
#include "features/tables/workbook_readers_common.hpp"
#include "features/tables/xlsx_edit_parts.hpp"
#include "platform/system/xml_stream.hpp"
#include "util/error.hpp"
#include "util/text_parse.hpp"

namespace halcyra::tables {

using platform::XmlStream;

namespace {

using Node = XmlStream::Node;
using Position = std::pair<std::uint64_t, std::uint64_t>;

// The children of a worksheet in the order the format gives them.
constexpr std::string_view kSheetOrder[] = {
    "sheetPr",        "dimension",       "sheetViews",       "sheetFormatPr",
    "cols",           "sheetData",       "sheetCalcPr",      "sheetProtection",
    "protectedRanges", "scenarios",      "autoFilter",       "sortState",
    "dataConsolidate", "customSheetViews", "mergeCells",     "phoneticPr",
    "conditionalFormatting", "dataValidations", "hyperlinks", "printOptions",
    "pageMargins",    "pageSetup",       "headerFooter",     "rowBreaks",
    "colBreaks",      "customProperties", "cellWatches",     "ignoredErrors",
    "smartTags",      "drawing",         "legacyDrawing",    "legacyDrawingHF",
    "drawingHF",      "picture",         "oleObjects",       "controls",
    "webPublishItems", "tableParts",     "extLst"};

// The element's place in that order; none for an element the format does not list there.
std::optional<std::size_t> sheet_rank(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kSheetOrder); ++i)
    if (kSheetOrder[i] == name) return i;
  return std::nullopt;
}
const std::size_t kColsRank = *sheet_rank("cols");
const std::size_t kMergeRank = *sheet_rank("mergeCells");

std::optional<std::uint64_t> whole_number(const std::string* text) {
  if (!text) return std::nullopt;
  return util::parse_decimal_digits(*text, UINT64_MAX);
}

// A block "A1:B2" (or one cell) of a merge or a used range.
std::optional<CellBlock> read_block(std::string_view ref) {
  auto colon = ref.find(':');
  std::uint64_t c1, r1, c2, r2;
  if (!parse_reference(ref.substr(0, colon), c1, r1)) return std::nullopt;
  if (colon == std::string_view::npos) {
    c2 = c1;
    r2 = r1;
  } else if (!parse_reference(ref.substr(colon + 1), c2, r2)) {
    return std::nullopt;
  }
  if (std::max(r1, r2) >= kSheetRows || std::max(c1, c2) >= kSheetColumns) return std::nullopt;
  return CellBlock{static_cast<std::uint32_t>(std::min(r1, r2)),
                   static_cast<std::uint32_t>(std::min(c1, c2)),
                   static_cast<std::uint32_t>(std::max(r1, r2)),
                   static_cast<std::uint32_t>(std::max(c1, c2))};
}

std::string block_text(const CellBlock& b) {
  return cell_reference(b.first_row, b.first_column) + ":" + cell_reference(b.last_row, b.last_column);
}

bool overlap(const CellBlock& a, const CellBlock& b) {
  return a.first_row <= b.last_row && b.first_row <= a.last_row &&
         a.first_column <= b.last_column && b.first_column <= a.last_column;
}

// A width in characters as the format stores it: the default font's 7 pixels a character
// and 5 pixels of padding, in 256ths.
double stored_width(double characters) {
  double pixels = std::floor(characters * 7 + 0.5) + 5;
  return std::floor(pixels / 7 * 256) / 256;
}

class SheetEditor {
 public:
  SheetEditor(XmlStream& xml, const SheetChanges& changes) : xml_(xml), changes_(changes) {
    pending_ = changes.cells;
    heights_ = changes.row_heights;
    for (const auto& [row, cells] : changes.cells)
      for (const auto& [column, cell] : cells) grow_used(row, column);
  }

  std::string run() {
    bool started = false;
    while (xml_.next()) {
      if (!started) {
        out_ = xml_.declaration();
        started = true;
      }
      const int depth = xml_.depth();
      if (xml_.node() == Node::kElement && depth == 0) prefix_ = prefix_of(xml_);
      if (xml_.node() == Node::kElement && depth == 1) {
        std::string_view name = xml_.name();
        before_child(name);
        if (name == "dimension") {
          dimension();
          continue;
        }
        if (name == "cols" && !changes_.column_widths.empty()) {
          cols();
          continue;
        }
        if (name == "sheetData") {
          sheet_data();
          continue;
        }
        if (name == "mergeCells" && changes_.merge) {
          merge_cells();
          continue;
        }
      } else if (xml_.node() == Node::kEnd && depth == 0) {
        before_child("");
      }
      xml_.append_as_written(out_);
    }
    if (!data_seen_) throw util::Error("the sheet has no sheetData");
    return std::move(out_);
  }

 private:
  // Elements the sheet lacks go in before the first child that the format puts after them.
  void before_child(std::string_view name) {
    auto rank = sheet_rank(name);
    auto later_than = [&](std::size_t of) {
      return name.empty() || (rank ? *rank > of : data_seen_);
    };
    if (!cols_done_ && !changes_.column_widths.empty() && (name == "sheetData" || later_than(kColsRank))) {
      cols_done_ = true;
      out_ += "<" + prefix_ + "cols>";
      append_cols({});
      out_ += "</" + prefix_ + "cols>";
    }
    if (name == "cols") cols_done_ = true;
    if (!merge_done_ && changes_.merge && name != "mergeCells" && later_than(kMergeRank)) {
      merge_done_ = true;
      out_ += "<" + prefix_ + "mergeCells count=\"1\"><" + prefix_ + "mergeCell ref=\"" +
              block_text(*changes_.merge) + "\"/></" + prefix_ + "mergeCells>";
    }
  }

  void grow_used(std::uint64_t row, std::uint64_t column) {
    if (!used_) {
      used_ = CellBlock{static_cast<std::uint32_t>(row), static_cast<std::uint32_t>(column),
                        static_cast<std::uint32_t>(row), static_cast<std::uint32_t>(column)};
      return;
    }
    used_->first_row = std::min<std::uint32_t>(used_->first_row, static_cast<std::uint32_t>(row));
    used_->last_row = std::max<std::uint32_t>(used_->last_row, static_cast<std::uint32_t>(row));
    used_->first_column =
        std::min<std::uint32_t>(used_->first_column, static_cast<std::uint32_t>(column));
    used_->last_column =
        std::max<std::uint32_t>(used_->last_column, static_cast<std::uint32_t>(column));
  }

  // The used-range note grows to take the written cells in.
  void dimension() {
    StartTag tag = StartTag::of(xml_);
    platform::xml_skip_element(xml_);
    const std::string* ref = tag.find("ref");
    if (used_ && ref) {
      if (auto old = read_block(*ref)) {
        CellBlock b = *used_;
        b.first_row = std::min(b.first_row, old->first_row);
        b.first_column = std::min(b.first_column, old->first_column);
        b.last_row = std::max(b.last_row, old->last_row);
        b.last_column = std::max(b.last_column, old->last_column);
        tag.set("ref", b.first_row == b.last_row && b.first_column == b.last_column
                           ? cell_reference(b.first_row, b.first_column)
                           : block_text(b));
      }
    }
    tag.empty = true;
    out_ += tag.text();
  }

  // The column settings with the widths set: a setting over several columns is split so that
  // only the named column changes.
  void cols() {
    StartTag tag = StartTag::of(xml_);
    std::vector<StartTag> kept;
    if (!tag.empty) {
      while (xml_.next()) {
        if (xml_.node() == Node::kEnd && xml_.depth() == 1) break;
        if (xml_.node() == Node::kElement && xml_.depth() == 2 && xml_.name() == "col") {
          kept.push_back(StartTag::of(xml_));
          platform::xml_skip_element(xml_);
        }
      }
    }
    tag.empty = false;
    out_ += tag.text();
    append_cols(std::move(kept));
    out_ += "</" + tag.name + ">";
  }

  void append_cols(std::vector<StartTag> cols) {
    for (const auto& [column, width] : changes_.column_widths) {
      const std::uint64_t at = std::uint64_t{column} + 1;  // the format counts from 1
      std::vector<StartTag> next;
      bool covered = false;
      for (StartTag& col : cols) {
        auto min = whole_number(col.find("min")), max = whole_number(col.find("max"));
        if (!min || !max || at < *min || at > *max) {
          next.push_back(std::move(col));
          continue;
        }
        covered = true;
        if (*min < at) {
          StartTag left = col;
          left.set("max", std::to_string(at - 1));
          next.push_back(std::move(left));
        }
        StartTag middle = col;
        middle.set("min", std::to_string(at));
        middle.set("max", std::to_string(at));
        middle.set("width", stored_number(stored_width(width)));
        middle.set("customWidth", "1");
        next.push_back(std::move(middle));
        if (at < *max) {
          StartTag right = col;
          right.set("min", std::to_string(at + 1));
          next.push_back(std::move(right));
        }
      }
      if (!covered) {
        StartTag added = StartTag::parse("<" + prefix_ + "col/>");
        added.set("min", std::to_string(at));
        added.set("max", std::to_string(at));
        added.set("width", stored_number(stored_width(width)));
        added.set("customWidth", "1");
        auto place = std::find_if(next.begin(), next.end(), [&](const StartTag& col) {
          auto min = whole_number(col.find("min"));
          return min && *min > at;
        });
        next.insert(place, std::move(added));
      }
      cols = std::move(next);
    }
    for (StartTag& col : cols) {
      col.empty = true;
      out_ += col.text();
    }
  }

  void merge_cells() {
    StartTag tag = StartTag::of(xml_);
    std::vector<std::string> refs;
    if (!tag.empty) {
      while (xml_.next()) {
        if (xml_.node() == Node::kEnd && xml_.depth() == 1) break;
        if (xml_.node() == Node::kElement && xml_.depth() == 2 && xml_.name() == "mergeCell") {
          StartTag merge = StartTag::of(xml_);
          platform::xml_skip_element(xml_);
          const std::string* ref = merge.find("ref");
          auto block = ref ? read_block(*ref) : std::nullopt;
          if (block && overlap(*block, *changes_.merge)) continue;  // the new merge replaces it
          merge.empty = true;
          refs.push_back(merge.text());
        }
      }
    }
    refs.push_back("<" + prefix_ + "mergeCell ref=\"" + block_text(*changes_.merge) + "\"/>");
    tag.set("count", std::to_string(refs.size()));
    tag.empty = false;
    out_ += tag.text();
    for (const std::string& ref : refs) out_ += ref;
    out_ += "</" + tag.name + ">";
    merge_done_ = true;
  }

  void sheet_data() {
    data_seen_ = true;
    StartTag tag = StartTag::of(xml_);
    const bool empty = tag.empty;
    tag.empty = false;
    out_ += tag.text();
    if (!empty) {
      while (xml_.next()) {
        if (xml_.node() == Node::kEnd && xml_.depth() == 1) break;
        if (xml_.node() == Node::kElement && xml_.depth() == 2 && xml_.name() == "row")
          row();
        else
          xml_.append_as_written(out_);
      }
    }
    flush_rows_before(UINT64_MAX);
    out_ += "</" + tag.name + ">";
  }

  // New rows for the pending cells and heights of rows before this one.
  void flush_rows_before(std::uint64_t limit) {
    while (true) {
      std::optional<std::uint64_t> next;
      if (!pending_.empty() && pending_.begin()->first < limit) next = pending_.begin()->first;
      if (!heights_.empty() && heights_.begin()->first < limit &&
          (!next || heights_.begin()->first < *next))
        next = heights_.begin()->first;
      if (!next) return;
      StartTag tag = StartTag::parse("<" + prefix_ + "row/>");
      tag.set("r", std::to_string(*next + 1));
      if (auto h = heights_.find(static_cast<std::uint32_t>(*next)); h != heights_.end()) {
        tag.set("ht", stored_number(h->second));
        tag.set("customHeight", "1");
        heights_.erase(h);
      }
      auto cells = pending_.find(*next);
      std::string body;
      if (cells != pending_.end()) {
        for (const auto& [column, cell] : cells->second) write_cell(body, *next, column, cell, nullptr);
        pending_.erase(cells);
      }
      tag.empty = body.empty();
      out_ += tag.text();
      if (!body.empty()) out_ += body + "</" + prefix_ + "row>";
    }
  }

  void row() {
    StartTag tag = StartTag::of(xml_);
    auto number = whole_number(tag.find("r"));
    const std::uint64_t at = number && *number >= 1 ? *number - 1 : next_row_;
    next_row_ = at + 1;
    flush_rows_before(at);
    // Every row states its number, so rows put in before it keep it where it was.
    if (!number) tag.set("r", std::to_string(at + 1));
    if (auto h = heights_.find(static_cast<std::uint32_t>(at)); h != heights_.end()) {
      tag.set("ht", stored_number(h->second));
      tag.set("customHeight", "1");
      heights_.erase(h);
    }
    std::map<std::uint64_t, CellWrite> cells;
    if (auto found = pending_.find(at); found != pending_.end()) {
      cells = std::move(found->second);
      pending_.erase(found);
      tag.erase("spans");  // a hint of the row's columns, which the new cells may pass
    }
    const bool edited = !cells.empty();
    const bool empty = tag.empty;
    if (empty && !edited) {
      out_ += tag.text();
      return;
    }
    tag.empty = false;
    out_ += tag.text();
    std::uint64_t next_column = 0;
    if (!empty) {
      while (xml_.next()) {
        if (xml_.node() == Node::kEnd && xml_.depth() == 2) break;
        if (xml_.node() == Node::kElement && xml_.depth() == 3 && xml_.name() == "c")
          cell(at, next_column, cells, edited);
        else
          xml_.append_as_written(out_);
      }
    }
    for (const auto& [column, write] : cells) write_cell(out_, at, column, write, nullptr);
    out_ += "</" + tag.name + ">";
  }

  void cell(std::uint64_t row, std::uint64_t& next_column,
            std::map<std::uint64_t, CellWrite>& cells, bool edited) {
    StartTag tag = StartTag::of(xml_);
    std::uint64_t column = next_column, ref_row = 0;
    const std::string* ref = tag.find("r");
    const bool addressed = ref && parse_reference(*ref, column, ref_row);
    next_column = column + 1;
    while (!cells.empty() && cells.begin()->first < column) {
      write_cell(out_, row, cells.begin()->first, cells.begin()->second, nullptr);
      cells.erase(cells.begin());
    }
    if (auto found = cells.find(column); found != cells.end()) {
      platform::xml_skip_element(xml_);
      const std::string* style = tag.find("s");
      std::string kept = style ? *style : std::string();
      write_cell(out_, row, column, found->second, style ? &kept : nullptr);
      cells.erase(found);
      return;
    }
    if (!addressed && edited) tag.set("r", cell_reference(row, column));
    out_ += tag.text();
    if (tag.empty) return;
    while (xml_.next()) {
      if (xml_.node() == Node::kEnd && xml_.depth() == 3) {
        xml_.append_as_written(out_);
        return;
      }
      if (xml_.node() == Node::kElement && xml_.depth() == 4 && xml_.name() == "f" &&
          !changes_.ended_groups.empty()) {
        StartTag f = StartTag::of(xml_);
        const std::string* t = f.find("t");
        const std::string* si = f.find("si");
        auto group = t && *t == "shared" && si ? changes_.ended_groups.find(*si)
                                               : changes_.ended_groups.end();
        if (group != changes_.ended_groups.end()) {
          // The group's first cell is overwritten: its other cells keep their formulas, each
          // written out where it stands.
          platform::xml_skip_element(xml_);
          const SharedFirst& first = group->second;
          f.erase("t");
          f.erase("si");
          f.erase("ref");
          f.empty = false;
          out_ += f.text();
          out_ += platform::xml_escape_text(shift_formula_references(
              first.text, static_cast<std::int64_t>(row) - static_cast<std::int64_t>(first.row),
              static_cast<std::int64_t>(column) - static_cast<std::int64_t>(first.column)));
          out_ += "</" + f.name + ">";
          continue;
        }
        out_ += f.text();
        continue;
      }
      xml_.append_as_written(out_);
    }
  }

  void write_cell(std::string& out, std::uint64_t row, std::uint64_t column, const CellWrite& cell,
                  const std::string* style) {
    if (auto given = changes_.styles.find({row, column}); given != changes_.styles.end())
      style = &given->second;
    append_cell_xml(out, prefix_, row, column, cell, style);
  }

  XmlStream& xml_;
  const SheetChanges& changes_;
  std::string out_, prefix_;
  std::map<std::uint64_t, std::map<std::uint64_t, CellWrite>> pending_;
  std::map<std::uint32_t, double> heights_;
  std::optional<CellBlock> used_;
  std::uint64_t next_row_ = 0;
  bool data_seen_ = false, cols_done_ = false, merge_done_ = false;
};

}  // namespace

SheetScan scan_sheet(const XmlPull& pull, const std::set<Position>& targets) {
  XmlStream xml(pull, true);  // a sheet's size is bounded by its source, as the readers read it
  SheetScan scan;
  std::uint64_t next_row = 0, row = 0, next_column = 0, column = 0;
  bool in_cell = false, has_value = false, target = false, in_f = false;
  std::string f_text, f_index;
  while (xml.next()) {
    if (xml.node() == Node::kElement) {
      std::string_view name = xml.name();
      if (name == "row" && xml.depth() == 2) {
        auto number = whole_number(xml.attribute("r"));
        row = number && *number >= 1 ? *number - 1 : next_row;
        next_row = row + 1;
        next_column = 0;
      } else if (name == "c" && xml.depth() == 3) {
        std::uint64_t ref_row = 0;
        column = next_column;
        if (const std::string* ref = xml.attribute("r")) parse_reference(*ref, column, ref_row);
        next_column = column + 1;
        target = targets.count({row, column}) > 0;
        if (target)
          if (const std::string* s = xml.attribute("s")) scan.styles[{row, column}] = *s;
        in_cell = !xml.is_empty_element();
        has_value = false;
      } else if (in_cell && xml.depth() == 4 && (name == "v" || name == "is" || name == "f")) {
        has_value = true;
        if (name == "f" && target) {
          scan.formulas.insert({row, column});
          const std::string* t = xml.attribute("t");
          const std::string* si = xml.attribute("si");
          f_index = t && *t == "shared" && si ? *si : std::string();
          f_text.clear();
          in_f = !xml.is_empty_element();
        }
      }
    } else if (xml.node() == Node::kText && in_f) {
      f_text.append(xml.text());
    } else if (xml.node() == Node::kEnd) {
      if (in_f && xml.name() == "f") {
        in_f = false;
        if (!f_index.empty() && !f_text.empty()) scan.shared_firsts[f_index] = {row, column, f_text};
      } else if (in_cell && xml.name() == "c" && xml.depth() == 3) {
        in_cell = false;
        if (has_value) scan.last_value_row = row;
      }
    }
  }
  return scan;
}

std::string edit_sheet_xml(const XmlPull& pull, const SheetChanges& changes) {
  XmlStream xml(pull, true);
  return SheetEditor(xml, changes).run();
}

}  // namespace halcyra::tables
