// libfreexl (.xls reading) and libxlsxwriter (.xlsx writing), loaded the first time a
// workbook is read or saved. These definitions stand in for the functions the table readers
// and the writer call; without the library the call fails as the library reports failures.
#include <freexl.h>
#include <xlsxwriter.h>

#include "platform/libraries/lazy_forward.hpp"

namespace {

const halcyra::platform::LazyLibrary& freexl() {
  static const halcyra::platform::LazyLibrary library("libfreexl.so.1");
  return library;
}

const halcyra::platform::LazyLibrary& xlsxwriter() {
  static const halcyra::platform::LazyLibrary library("libxlsxwriter.so.4");
  return library;
}

}  // namespace

extern "C" {

HALCYRA_FORWARD(freexl(), int, freexl_open, (const char* path, const void** handle),
                (path, handle), FREEXL_FILE_NOT_FOUND)
HALCYRA_FORWARD(freexl(), int, freexl_close, (const void* handle), (handle), FREEXL_NULL_HANDLE)
HALCYRA_FORWARD(freexl(), int, freexl_get_info,
                (const void* handle, unsigned short what, unsigned int* info),
                (handle, what, info), FREEXL_NULL_HANDLE)
HALCYRA_FORWARD(freexl(), int, freexl_select_active_worksheet,
                (const void* handle, unsigned short index), (handle, index), FREEXL_NULL_HANDLE)
HALCYRA_FORWARD(freexl(), int, freexl_worksheet_dimensions,
                (const void* handle, unsigned int* rows, unsigned short* columns),
                (handle, rows, columns), FREEXL_NULL_HANDLE)
HALCYRA_FORWARD(freexl(), int, freexl_get_cell_value,
                (const void* handle, unsigned int row, unsigned short column,
                 FreeXL_CellValue* value),
                (handle, row, column, value), FREEXL_NULL_HANDLE)

HALCYRA_FORWARD(freexl(), int, freexl_get_worksheet_name,
                (const void* handle, unsigned short index, const char** name),
                (handle, index, name), FREEXL_NULL_HANDLE)

HALCYRA_FORWARD(xlsxwriter(), lxw_workbook*, workbook_new, (const char* filename), (filename),
                nullptr)
HALCYRA_FORWARD(xlsxwriter(), lxw_worksheet*, workbook_add_worksheet,
                (lxw_workbook * workbook, const char* name), (workbook, name), nullptr)
HALCYRA_FORWARD(xlsxwriter(), lxw_error, worksheet_write_string,
                (lxw_worksheet * sheet, lxw_row_t row, lxw_col_t col, const char* text,
                 lxw_format* format),
                (sheet, row, col, text, format), LXW_ERROR_MEMORY_MALLOC_FAILED)
HALCYRA_FORWARD(xlsxwriter(), lxw_error, worksheet_write_number,
                (lxw_worksheet * sheet, lxw_row_t row, lxw_col_t col, double number,
                 lxw_format* format),
                (sheet, row, col, number, format), LXW_ERROR_MEMORY_MALLOC_FAILED)
HALCYRA_FORWARD(xlsxwriter(), lxw_error, worksheet_write_boolean,
                (lxw_worksheet * sheet, lxw_row_t row, lxw_col_t col, int value,
                 lxw_format* format),
                (sheet, row, col, value, format), LXW_ERROR_MEMORY_MALLOC_FAILED)
HALCYRA_FORWARD(xlsxwriter(), lxw_error, worksheet_write_formula,
                (lxw_worksheet * sheet, lxw_row_t row, lxw_col_t col, const char* formula,
                 lxw_format* format),
                (sheet, row, col, formula, format), LXW_ERROR_MEMORY_MALLOC_FAILED)
HALCYRA_FORWARD(xlsxwriter(), lxw_error, worksheet_write_formula_num,
                (lxw_worksheet * sheet, lxw_row_t row, lxw_col_t col, const char* formula,
                 lxw_format* format, double result),
                (sheet, row, col, formula, format, result), LXW_ERROR_MEMORY_MALLOC_FAILED)
HALCYRA_FORWARD(xlsxwriter(), lxw_error, worksheet_write_formula_str,
                (lxw_worksheet * sheet, lxw_row_t row, lxw_col_t col, const char* formula,
                 lxw_format* format, const char* result),
                (sheet, row, col, formula, format, result), LXW_ERROR_MEMORY_MALLOC_FAILED)
HALCYRA_FORWARD(xlsxwriter(), lxw_error, worksheet_merge_range,
                (lxw_worksheet * sheet, lxw_row_t first_row, lxw_col_t first_col,
                 lxw_row_t last_row, lxw_col_t last_col, const char* text, lxw_format* format),
                (sheet, first_row, first_col, last_row, last_col, text, format),
                LXW_ERROR_MEMORY_MALLOC_FAILED)
HALCYRA_FORWARD(xlsxwriter(), lxw_error, worksheet_set_column,
                (lxw_worksheet * sheet, lxw_col_t first_col, lxw_col_t last_col, double width,
                 lxw_format* format),
                (sheet, first_col, last_col, width, format), LXW_ERROR_MEMORY_MALLOC_FAILED)
HALCYRA_FORWARD(xlsxwriter(), lxw_error, worksheet_set_row,
                (lxw_worksheet * sheet, lxw_row_t row, double height, lxw_format* format),
                (sheet, row, height, format), LXW_ERROR_MEMORY_MALLOC_FAILED)
HALCYRA_FORWARD(xlsxwriter(), lxw_format*, workbook_add_format, (lxw_workbook * workbook),
                (workbook), nullptr)
HALCYRA_FORWARD(xlsxwriter(), lxw_error, workbook_validate_sheet_name,
                (lxw_workbook * workbook, const char* name), (workbook, name),
                LXW_ERROR_MEMORY_MALLOC_FAILED)
HALCYRA_FORWARD_VOID(xlsxwriter(), format_set_bg_color, (lxw_format * format, lxw_color_t color),
                     (format, color))
HALCYRA_FORWARD_VOID(xlsxwriter(), format_set_pattern, (lxw_format * format, uint8_t index),
                     (format, index))
HALCYRA_FORWARD(xlsxwriter(), lxw_error, workbook_close, (lxw_workbook * workbook), (workbook),
                LXW_ERROR_CREATING_XLSX_FILE)
HALCYRA_FORWARD(xlsxwriter(), char*, lxw_strerror, (lxw_error error), (error), nullptr)

}  // extern "C"
