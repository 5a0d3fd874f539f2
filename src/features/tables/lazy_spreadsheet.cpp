// libxlsxwriter (.xlsx writing), loaded the first time a workbook is saved. These definitions
// stand in for the functions the writer calls; without the library the call fails as the
// library reports failures.
#include <xlsxwriter.h>

#include "platform/libraries/lazy_forward.hpp"

namespace {

const halcyra::platform::LazyLibrary& xlsxwriter() {
  static const halcyra::platform::LazyLibrary library("libxlsxwriter.so.4");
  return library;
}

}  // namespace

extern "C" {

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
