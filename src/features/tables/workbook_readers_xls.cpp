// The legacy binary workbooks (.xls) through libfreexl, which opens the file by name.
#include <freexl.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "features/tables/workbook_readers_common.hpp"
#include "util/files_open.hpp"
#include "util/text_parse.hpp"
#include "util/time.hpp"

namespace halcyra::tables {

namespace {

std::string freexl_text(int code) {
  switch (code) {
    case FREEXL_FILE_NOT_FOUND:
      return "the file cannot be opened";
    case FREEXL_INSUFFICIENT_MEMORY:
      return "out of memory";
    case FREEXL_INVALID_CFBF_HEADER:
    case FREEXL_CFBF_INVALID_SIGNATURE:
      return "invalid CFB header";
    case FREEXL_BIFF_WORKBOOK_NOT_FOUND:
      return "no workbook stream";
    case FREEXL_CRAFTED_FILE:
      return "the file is damaged";
    default:
      return "freexl error " + std::to_string(code);
  }
}

// The serial day number (1900 date system) of "YYYY-MM-DD", "YYYY-MM-DD HH:MM:SS" or
// "HH:MM:SS"; none when the text has another form.
std::optional<double> serial_of(std::string_view text) {
  // Whole numbers with exactly these marks between them, and nothing else.
  auto numbers = [](std::string_view t, std::string_view marks, std::int64_t* out) {
    for (std::size_t i = 0; i <= marks.size(); ++i) {
      const std::size_t end = i < marks.size() ? t.find(marks[i]) : t.size();
      if (end == std::string_view::npos) return false;
      auto value = util::parse_decimal_int64(t.substr(0, end));
      if (!value || *value < INT32_MIN || *value > INT32_MAX) return false;
      out[i] = *value;
      t.remove_prefix(std::min(end + 1, t.size()));
    }
    return true;
  };
  std::int64_t f[6] = {};  // year, month, day, hours, minutes, seconds
  double serial = 0;
  const bool dated = numbers(text, "-- ::", f) || numbers(text, "--", f);
  if (dated) {
    std::int64_t days =
        util::days_from_civil(f[0], static_cast<unsigned>(f[1]), static_cast<unsigned>(f[2])) -
        util::days_from_civil(1899, 12, 30);
    if (days < 61) days -= 1;  // before March 1900 the 1900 system lacks its phantom leap day
    serial = static_cast<double>(days);
  } else if (!numbers(text, "::", f + 3)) {
    return std::nullopt;
  }
  return serial + static_cast<double>(f[3] * 3600 + f[4] * 60 + f[5]) / 86400.0;
}

class XlsWorkbook : public Workbook {
 public:
  explicit XlsWorkbook(const std::string& path) {
    util::refuse_special_file(path);  // libfreexl opens by name and would wait on a pipe
    int rc = freexl_open(path.c_str(), &handle_);
    if (rc != FREEXL_OK) {
      if (handle_) freexl_close(handle_);
      handle_ = nullptr;
      throw util::Error("Xls error: " + freexl_text(rc));
    }
  }
  ~XlsWorkbook() override {
    if (handle_) freexl_close(handle_);
  }

  bool has_sheets() override {
    unsigned int count = 0;
    return freexl_get_info(handle_, FREEXL_BIFF_SHEET_COUNT, &count) == FREEXL_OK && count > 0;
  }

  std::vector<std::string> sheet_names() override {
    unsigned int count = 0;
    std::vector<std::string> names;
    if (freexl_get_info(handle_, FREEXL_BIFF_SHEET_COUNT, &count) != FREEXL_OK) return names;
    for (unsigned int i = 0; i < count && i < 65535; ++i) {
      const char* name = nullptr;
      if (freexl_get_worksheet_name(handle_, static_cast<unsigned short>(i), &name) != FREEXL_OK ||
          !name)
        names.push_back("Sheet" + std::to_string(i + 1));
      else
        names.emplace_back(name);
    }
    return names;
  }

  void read_sheet(std::size_t index, CellSink& area) override {
    if (index >= 65535) throw util::Error("the workbook has no sheet " + std::to_string(index + 1));
    int rc = freexl_select_active_worksheet(handle_, static_cast<unsigned short>(index));
    unsigned int rows = 0;
    unsigned short columns = 0;
    if (rc == FREEXL_OK) rc = freexl_worksheet_dimensions(handle_, &rows, &columns);
    if (rc != FREEXL_OK) throw util::Error("Xls error: " + freexl_text(rc));
    for (unsigned int r = 0; r < rows; ++r) {
      for (unsigned short c = 0; c < columns; ++c) {
        FreeXL_CellValue v{};
        if (freexl_get_cell_value(handle_, r, c, &v) != FREEXL_OK) continue;
        Cell cell;
        CellKind kind = CellKind::kText;
        switch (v.type) {
          case FREEXL_CELL_NULL:
            continue;
          case FREEXL_CELL_INT:
            cell = std::to_string(v.value.int_value);
            kind = CellKind::kNumber;
            break;
          case FREEXL_CELL_DOUBLE:
            cell = spreadsheet_number_text(v.value.double_value);
            kind = CellKind::kNumber;
            break;
          case FREEXL_CELL_DATE:
          case FREEXL_CELL_DATETIME:
          case FREEXL_CELL_TIME: {
            std::string text = v.value.text_value ? v.value.text_value : "";
            auto serial = serial_of(text);
            cell = serial ? spreadsheet_number_text(*serial) : text;
            kind = CellKind::kShown;
            break;
          }
          default:
            cell = text_cell(std::string_view(v.value.text_value ? v.value.text_value : ""));
        }
        area.cell(r, c, std::move(cell), kind);
      }
    }
  }

 private:
  const void* handle_ = nullptr;
};

}  // namespace

std::unique_ptr<Workbook> open_xls_workbook(const std::string& path) {
  return std::make_unique<XlsWorkbook>(path);
}

}  // namespace halcyra::tables
