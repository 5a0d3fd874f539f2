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
HALCYRA_FORWARD(xlsxwriter(), lxw_error, workbook_close, (lxw_workbook * workbook), (workbook),
                LXW_ERROR_CREATING_XLSX_FILE)
HALCYRA_FORWARD(xlsxwriter(), char*, lxw_strerror, (lxw_error error), (error), nullptr)

}  // extern "C"
