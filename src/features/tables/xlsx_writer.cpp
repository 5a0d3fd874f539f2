// Saving a table as an xlsx workbook with libxlsxwriter (loaded on first use,
// lazy_spreadsheet.cpp). The writer saves to a file name of its own when the workbook is
// closed, so it writes the named new content beside the target (util::AtomicReplacement with
// ReplaceOptions::named), which takes the target's place in one step only once the workbook is
// whole: a refused table leaves the
// target untouched.
#include <xlsxwriter.h>

#include <filesystem>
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

}  // namespace halcyra::tables
