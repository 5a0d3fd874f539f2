// The binary workbooks (.xlsb): every part is a run of records (a type and a size, both
// written as 7-bit groups, then the payload). Read here: the sheets' order and parts
// (BrtBundleSh in xl/workbook.bin with the relationships of xl/_rels/workbook.bin.rels), the
// shared strings (BrtSSTItem) and the first sheet's rows and cells (BrtRowHdr; blank, RK,
// error, boolean, real, inline-string and shared-string cells and the cached values of
// formulas). Styles, formulas themselves and everything else are passed over.
#include <cstdint>
#include <cstring>
#include <optional>

#include "features/tables/shared_strings.hpp"
#include "features/tables/workbook_readers_common.hpp"
#include "json/seeded_map.hpp"
#include "util/text.hpp"

namespace halcyra::tables {

namespace {

using platform::ZipReader;

// Pulls records from an archive entry with a buffer of its own.
class RecordReader {
 public:
  explicit RecordReader(ZipReader::EntryStream& entry) : entry_(entry) {}

  // The next record's type and payload; false at the end.
  bool next(std::uint32_t& type, std::string& payload) {
    int first = byte();
    if (first < 0) return false;
    type = static_cast<std::uint32_t>(first & 0x7F);
    if (first & 0x80) {
      int second = need();
      type |= static_cast<std::uint32_t>(second & 0x7F) << 7;
    }
    std::uint32_t size = 0;
    for (int i = 0; i < 4; ++i) {
      int b = need();
      size |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) break;
    }
    // No record of the parts read here comes near this; a claim beyond it is damage.
    if (size > (16u << 20)) throw util::Error("a record claims " + std::to_string(size) + " bytes");
    payload.resize(size);
    for (std::uint32_t i = 0; i < size; ++i) payload[i] = static_cast<char>(need());
    return true;
  }

 private:
  int byte() {
    if (at_ == filled_) {
      filled_ = entry_.read(buffer_, sizeof buffer_);
      at_ = 0;
      if (filled_ == 0) return -1;
    }
    return static_cast<unsigned char>(buffer_[at_++]);
  }
  int need() {
    int b = byte();
    if (b < 0) throw util::Error("a record is cut short");
    return b;
  }

  ZipReader::EntryStream& entry_;
  char buffer_[65536];
  std::size_t at_ = 0, filled_ = 0;
};

// Little-endian fields of a payload, refusing to read past its end.
class Fields {
 public:
  explicit Fields(std::string_view bytes, std::size_t at = 0) : bytes_(bytes), at_(at) {}
  std::uint32_t u32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(u8()) << (8 * i);
    return v;
  }
  std::uint8_t u8() {
    if (at_ >= bytes_.size()) throw util::Error("a record is shorter than its fields");
    return static_cast<std::uint8_t>(bytes_[at_++]);
  }
  double f64() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(u8()) << (8 * i);
    double d;
    std::memcpy(&d, &v, 8);
    return d;
  }
  // XLWideString: a count of UTF-16 units, then the units; a count of 0xFFFFFFFF is none.
  std::string wide_string() {
    std::uint32_t count = u32();
    if (count == 0xFFFFFFFF) return {};
    if (count > (bytes_.size() - at_) / 2) throw util::Error("a string runs past its record");
    std::string out;
    for (std::uint32_t i = 0; i < count; ++i) {
      char32_t unit = u8();
      unit |= static_cast<char32_t>(u8()) << 8;
      if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < count) {
        char32_t low = u8();
        low |= static_cast<char32_t>(u8()) << 8;
        ++i;
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      }
      util::append_utf8(out, unit);
    }
    return out;
  }

 private:
  std::string_view bytes_;
  std::size_t at_;
};

std::string binary_error_cell(std::uint8_t code) {
  switch (code) {
    case 0x00: return "ERROR:Null";
    case 0x07: return "ERROR:Div0";
    case 0x0F: return "ERROR:Value";
    case 0x17: return "ERROR:Ref";
    case 0x1D: return "ERROR:Name";
    case 0x24: return "ERROR:Num";
    case 0x2A: return "ERROR:NA";
    default: return "ERROR:GettingData";
  }
}

// An RK number: a 30-bit integer or the top 30 bits of a double, perhaps hundredths.
double rk_value(std::uint32_t rk) {
  double v;
  if (rk & 2) {
    v = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
  } else {
    std::uint64_t bits = static_cast<std::uint64_t>(rk & 0xFFFFFFFCu) << 32;
    std::memcpy(&v, &bits, 8);
  }
  return (rk & 1) ? v / 100 : v;
}

class XlsbWorkbook : public Workbook {
 public:
  XlsbWorkbook(std::string owned, std::string_view bytes, const std::filesystem::path& file = {})
      : owned_(std::move(owned)), zip_(zip_of(file, owned_, bytes)) {
    const PartNames parts(zip_);
    const std::string book = office_document_part(zip_, parts, {"xl/workbook.bin"});
    if (book.empty() || !util::to_ascii_lower(book).ends_with(".bin"))
      throw util::Error("Zip error: xl/workbook.bin is missing");
    const std::string folder = part_folder(book);
    shared_path_ = parts.actual(folder + "sharedStrings.bin");
    json::SeededStringMap<std::string> targets =
        workbook_relationships(zip_, parts, book, shared_path_);
    auto workbook = open_listed_part(zip_, book);
    RecordReader records(*workbook);
    std::uint32_t type;
    std::string payload;
    while (records.next(type, payload)) {
      if (type != 156) continue;  // BrtBundleSh: state, tab id, relationship id, name
      Fields f(payload, 8);
      std::string id = f.wide_string();
      std::string name = f.wide_string();
      names_.push_back(name.empty() ? "Sheet" + std::to_string(names_.size() + 1) : name);
      auto it = targets.find(id);
      sheets_.push_back(it != targets.end()
                            ? it->second
                            : parts.actual(folder + "worksheets/sheet" +
                                           std::to_string(sheets_.size() + 1) + ".bin"));
    }
  }

  bool has_sheets() override { return !sheets_.empty(); }

  std::vector<std::string> sheet_names() override { return names_; }

  void read_sheet(std::size_t index, CellSink& area) override {
    const std::string& part = sheet_at(sheets_, index);
    SharedStrings shared;
    if (auto entry = zip_.open(shared_path_)) {
      RecordReader records(*entry);
      std::uint32_t type;
      std::string payload;
      while (records.next(type, payload)) {
        if (type != 19) continue;  // BrtSSTItem: flags, then the text
        Fields f(payload, 1);
        shared.add(f.wide_string());
      }
    }
    auto entry = zip_.open(part);
    if (!entry) throw util::Error("the sheet " + part + " is missing");
    RecordReader records(*entry);
    std::uint32_t type;
    std::string payload;
    std::uint64_t row = 0;
    while (records.next(type, payload)) {
      if (type == 0) {  // BrtRowHdr
        row = Fields(payload).u32();
        continue;
      }
      if (type < 1 || type > 11) continue;
      Fields f(payload);
      const std::uint64_t column = f.u32();
      f.u32();  // style and flags
      Cell cell;
      CellKind kind = CellKind::kText;
      switch (type) {
        case 1:  // blank: no value
          continue;
        case 2:
          cell = spreadsheet_number_text(rk_value(f.u32()));
          kind = CellKind::kNumber;
          break;
        case 3:
        case 11:
          cell = binary_error_cell(f.u8());
          kind = CellKind::kError;
          break;
        case 4:
        case 10:
          cell = std::string(f.u8() ? "true" : "false");
          kind = CellKind::kBool;
          break;
        case 5:
        case 9:
          cell = spreadsheet_number_text(f.f64());
          kind = CellKind::kNumber;
          break;
        case 6:
        case 8:
          cell = text_cell(f.wide_string(), area.keeps_blank_text());
          break;
        case 7: {
          std::uint32_t index = f.u32();
          if (index >= shared.size())
            throw util::Error("shared string " + std::to_string(index) + " does not exist");
          cell = text_cell(shared[index], area.keeps_blank_text());
          break;
        }
      }
      area.cell(row, column, std::move(cell), kind);
    }
  }

 private:
  std::string owned_;
  ZipReader zip_;
  std::vector<std::string> sheets_;
  std::vector<std::string> names_;
  std::string shared_path_;
};

}  // namespace

std::unique_ptr<Workbook> open_xlsb_workbook(std::string owned, std::string_view bytes,
                                             const std::filesystem::path& file) {
  return std::make_unique<XlsbWorkbook>(std::move(owned), bytes, file);
}

}  // namespace halcyra::tables
