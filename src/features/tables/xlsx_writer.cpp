// Saving a table as an xlsx workbook with libxlsxwriter (loaded on first use,
// lazy_spreadsheet.cpp). The writer saves to a file name of its own when the workbook is
// closed, so it writes the named new content beside the target (util::AtomicReplacement with
// ReplaceOptions::named), which takes the target's place in one step only once the workbook is
// whole: a refused table leaves the
// target untouched.
#include <xlsxwriter.h>

#include <filesystem>
#include <map>
#include <system_error>

#include "features/tables/spreadsheet.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/files.hpp"
#include "util/ids.hpp"

namespace halcyra::tables {

namespace {

namespace fs = std::filesystem;

std::string writer_text(lxw_error error) {
  const char* text = lxw_strerror(error);
  return text ? text : "libxlsxwriter error " + std::to_string(static_cast<int>(error));
}

// A non-empty text into a cell; indexes past the format's columns or rows are refused
// before they could be shortened to the writer's index types.
lxw_error write_text(lxw_worksheet* sheet, std::size_t row, std::size_t column,
                     const std::string& text) {
  if (text.empty()) return LXW_NO_ERROR;
  if (row >= LXW_ROW_MAX || column >= LXW_COL_MAX) return LXW_ERROR_WORKSHEET_INDEX_OUT_OF_RANGE;
  return worksheet_write_string(sheet, static_cast<lxw_row_t>(row),
                                static_cast<lxw_col_t>(column), text.c_str(), nullptr);
}

}  // namespace

void save_table_xlsx(const TableData& table, const std::string& path) {
  std::optional<util::AtomicReplacement> output;
  try {
    output.emplace(path, util::ReplaceOptions{.named = true});
  } catch (const util::FileError& e) {
    throw util::Error("保存 xlsx 失败: " + util::os_error_text(e.error_number()));
  }
  lxw_workbook* workbook = workbook_new(output->new_content_path().c_str());
  if (!workbook) throw util::Error("保存 xlsx 失败: libxlsxwriter could not make a workbook");
  lxw_worksheet* sheet = workbook_add_worksheet(workbook, nullptr);
  std::string refusal;
  if (!sheet) refusal = "保存 xlsx 失败: libxlsxwriter could not add a worksheet";
  for (std::size_t i = 0; refusal.empty() && i < table.headers.size(); ++i)
    if (lxw_error e = write_text(sheet, 0, i, table.headers[i]))
      refusal = "写入表头失败: " + writer_text(e);
  for (std::size_t k = 0; refusal.empty() && k < table.rows.size(); ++k) {
    const Row& row = table.rows[k];
    for (std::size_t j = 0; j < row.size(); ++j) {
      if (!row[j]) continue;
      if (lxw_error e = write_text(sheet, k + 1, j, *row[j])) {
        refusal = "写入单元格失败: " + writer_text(e);
        break;
      }
    }
  }
  lxw_error closed = workbook_close(workbook);  // frees it; writes only the unpublished output
  if (!refusal.empty()) throw util::Error(refusal);
  if (closed != LXW_NO_ERROR) throw util::Error("保存 xlsx 失败: " + writer_text(closed));
  try {
    output->commit();
  } catch (const util::FileError& e) {
    throw util::Error("保存 xlsx 失败: " + util::os_error_text(e.error_number()));
  }
}

void save_workbook_xlsx(const std::vector<BookSheet>& sheets, const std::string& path,
                        const BookSaveTexts& texts) {
  std::optional<util::AtomicReplacement> output;
  try {
    output.emplace(path, util::ReplaceOptions{.named = true});
  } catch (const util::FileError& e) {
    throw util::Error(texts.save + util::os_error_text(e.error_number()));
  }
  lxw_workbook* workbook = workbook_new(output->new_content_path().c_str());
  if (!workbook) throw util::Error(texts.save + "libxlsxwriter could not make a workbook");
  std::string refusal;
  std::map<std::uint32_t, lxw_format*> fills;
  auto fill_format = [&](std::uint32_t rgb) {
    auto [it, fresh] = fills.try_emplace(rgb, nullptr);
    if (fresh && (it->second = workbook_add_format(workbook))) {
      format_set_pattern(it->second, LXW_PATTERN_SOLID);
      format_set_bg_color(it->second, rgb);
    }
    return it->second;
  };
  auto write_cell = [&](lxw_worksheet* sheet, std::uint64_t r, std::uint64_t c,
                        const BookCell& cell) -> lxw_error {
    if (r >= LXW_ROW_MAX || c >= LXW_COL_MAX) return LXW_ERROR_WORKSHEET_INDEX_OUT_OF_RANGE;
    auto row = static_cast<lxw_row_t>(r);
    auto col = static_cast<lxw_col_t>(c);
    switch (cell.kind) {
      case BookCell::Kind::kNumber:
        return worksheet_write_number(sheet, row, col, cell.number, nullptr);
      case BookCell::Kind::kBool:
        return worksheet_write_boolean(sheet, row, col, cell.flag ? 1 : 0, nullptr);
      case BookCell::Kind::kFormula: {
        lxw_format* format = cell.fill ? fill_format(*cell.fill) : nullptr;
        const char* formula = cell.text.c_str();
        // A stored result goes with its formula; without one the writer stores 0. A true or
        // false result is kept as 1 or 0: the writer has no boolean result.
        if (cell.result == BookCell::Kind::kNumber)
          return worksheet_write_formula_num(sheet, row, col, formula, format, cell.number);
        if (cell.result == BookCell::Kind::kBool)
          return worksheet_write_formula_num(sheet, row, col, formula, format, cell.flag ? 1 : 0);
        if (cell.result == BookCell::Kind::kText)
          return worksheet_write_formula_str(sheet, row, col, formula, format,
                                             cell.result_text.c_str());
        return worksheet_write_formula(sheet, row, col, formula, format);
      }
      case BookCell::Kind::kText:
        if (cell.text.empty()) return LXW_NO_ERROR;
        return worksheet_write_string(sheet, row, col, cell.text.c_str(), nullptr);
    }
    return LXW_NO_ERROR;
  };
  for (const BookSheet& book_sheet : sheets) {
    const char* name = book_sheet.name.empty() ? nullptr : book_sheet.name.c_str();
    if (name) {
      if (lxw_error e = workbook_validate_sheet_name(workbook, name)) {
        refusal = texts.bad_name + writer_text(e);
        break;
      }
    }
    lxw_worksheet* sheet = workbook_add_worksheet(workbook, name);
    if (!sheet) {
      refusal = texts.bad_name + "libxlsxwriter could not add the sheet";
      break;
    }
    for (const auto& [r, cells] : book_sheet.rows) {
      for (const auto& [c, cell] : cells)
        if (lxw_error e = write_cell(sheet, r, c, cell)) {
          refusal = texts.cell + writer_text(e);
          break;
        }
      if (!refusal.empty()) break;
    }
    if (!refusal.empty()) break;
    const SheetLayout& layout = book_sheet.layout;
    for (const CellBlock& block : layout.merges) {
      if (block.last_row >= LXW_ROW_MAX || block.last_column >= LXW_COL_MAX) {
        refusal = texts.merge + writer_text(LXW_ERROR_WORKSHEET_INDEX_OUT_OF_RANGE);
        break;
      }
      if (lxw_error e = worksheet_merge_range(
              sheet, block.first_row, static_cast<lxw_col_t>(block.first_column), block.last_row,
              static_cast<lxw_col_t>(block.last_column), "", nullptr)) {
        refusal = texts.merge + writer_text(e);
        break;
      }
      // The merge blanks its block: the first cell keeps the value it held.
      auto row = book_sheet.rows.find(block.first_row);
      if (row == book_sheet.rows.end()) continue;
      auto cell = row->second.find(block.first_column);
      if (cell == row->second.end()) continue;
      if (lxw_error e = write_cell(sheet, block.first_row, block.first_column, cell->second)) {
        refusal = texts.merge + writer_text(e);
        break;
      }
    }
    if (!refusal.empty()) break;
    for (const auto& [column, width] : layout.column_widths) {
      if (column >= LXW_COL_MAX) {
        refusal = texts.width + writer_text(LXW_ERROR_WORKSHEET_INDEX_OUT_OF_RANGE);
        break;
      }
      auto col = static_cast<lxw_col_t>(column);
      if (lxw_error e = worksheet_set_column(sheet, col, col, width, nullptr)) {
        refusal = texts.width + writer_text(e);
        break;
      }
    }
    if (!refusal.empty()) break;
    for (const auto& [row, height] : layout.row_heights)
      if (lxw_error e = worksheet_set_row(sheet, row, height, nullptr)) {
        refusal = texts.height + writer_text(e);
        break;
      }
    if (!refusal.empty()) break;
  }
  if (refusal.empty() && sheets.empty() && !workbook_add_worksheet(workbook, nullptr))
    refusal = texts.save + "libxlsxwriter could not add a worksheet";
  lxw_error closed = workbook_close(workbook);  // frees it; writes only the unpublished output
  if (!refusal.empty()) throw util::Error(refusal);
  if (closed != LXW_NO_ERROR) throw util::Error(texts.save + writer_text(closed));
  try {
    output->commit();
  } catch (const util::FileError& e) {
    throw util::Error(texts.save + util::os_error_text(e.error_number()));
  }
}

}  // namespace halcyra::tables
