// The legacy binary workbooks (.xls): the workbook stream of the compound file (named
// "Workbook" in BIFF8, "Book" in BIFF5, in any letter case), read as BIFF5 or BIFF8 records.
// Every cell comes as the file holds it: numbers (dates and durations are numbers with a
// date format, so they come as their serial numbers, whole days included), texts (shared,
// inline and rich), booleans, errors, and a formula's cached result (the text of a text
// result follows in its own record).
#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <tuple>

#include "features/tables/workbook_readers_common.hpp"
#include "util/files.hpp"
#include "util/files_open.hpp"
#include "util/text.hpp"

namespace halcyra::tables {

namespace {

[[noreturn]] void refuse_early_biff() {
  throw util::Error(
      "Xls error: an Excel 2.x–4.x workbook (BIFF2–4), a format this reader does not take");
}

[[noreturn]] void damaged(const std::string& what) {
  throw util::Error("Xls error: the file is damaged (" + what + ")");
}

std::uint16_t u16_at(std::string_view d, std::size_t at) {
  if (at + 2 > d.size()) damaged("a record is cut short");
  return static_cast<std::uint16_t>(static_cast<unsigned char>(d[at]) |
                                    (static_cast<unsigned char>(d[at + 1]) << 8));
}
std::uint32_t u32_at(std::string_view d, std::size_t at) {
  return static_cast<std::uint32_t>(u16_at(d, at)) |
         (static_cast<std::uint32_t>(u16_at(d, at + 2)) << 16);
}
double f64_at(std::string_view d, std::size_t at) {
  std::uint64_t bits = static_cast<std::uint64_t>(u32_at(d, at)) |
                       (static_cast<std::uint64_t>(u32_at(d, at + 4)) << 32);
  return std::bit_cast<double>(bits);
}

// The streams of a compound file (the OLE2 container of an .xls), read from its bytes.
class CompoundFile {
 public:
  explicit CompoundFile(std::string_view data) : data_(data) {
    if (data_.size() < 512) damaged("the compound file header is cut short");
    const unsigned shift = u16_at(data_, 30), mini_shift = u16_at(data_, 32);
    if (shift < 7 || shift > 16 || mini_shift > shift) damaged("an unknown sector size");
    sector_ = std::size_t{1} << shift;
    mini_sector_ = std::size_t{1} << mini_shift;
    cutoff_ = u32_at(data_, 56);
    // The sector list: the header's 109 places, then the chain of further list sectors.
    std::vector<std::uint32_t> fat_sectors;
    for (std::size_t i = 0; i < 109; ++i) fat_sectors.push_back(u32_at(data_, 76 + 4 * i));
    std::uint32_t more = u32_at(data_, 68);
    for (std::size_t steps = 0; more < kLast && steps < sector_count(); ++steps) {
      std::string_view s = sector(more);
      for (std::size_t i = 0; i + 4 < sector_; i += 4) fat_sectors.push_back(u32_at(s, i));
      more = u32_at(s, sector_ - 4);
    }
    for (std::uint32_t id : fat_sectors) {
      if (id >= kLast) continue;
      std::string_view s = sector(id);
      for (std::size_t i = 0; i + 4 <= sector_; i += 4) fat_.push_back(u32_at(s, i));
      if (fat_.size() > sector_count() + sector_ / 4) break;
    }
    directory_ = chain(fat_, u32_at(data_, 48), sector_, [&](std::uint32_t id) {
      return sector(id);
    });
    const std::string minifat = chain(fat_, u32_at(data_, 60), sector_, [&](std::uint32_t id) {
      return sector(id);
    });
    for (std::size_t i = 0; i + 4 <= minifat.size(); i += 4) minifat_.push_back(u32_at(minifat, i));
    if (directory_.size() < 128) damaged("the directory is missing");
    const std::string_view root(directory_.data(), 128);
    mini_stream_ = chain(fat_, u32_at(root, 116), sector_, [&](std::uint32_t id) {
      return sector(id);
    });
  }

  // The stream whose name is one of these (compared without letter case, in this order of
  // preference); none when the file has none of them.
  std::optional<std::string> stream(std::initializer_list<std::string_view> names) const {
    for (std::string_view wanted : names) {
      for (std::size_t at = 0; at + 128 <= directory_.size(); at += 128) {
        std::string_view entry(directory_.data() + at, 128);
        if (entry[66] != 2) continue;  // not a stream
        const std::size_t length = std::min<std::size_t>(u16_at(entry, 64), 64);
        std::string name;
        for (std::size_t i = 0; i + 1 < length; i += 2) {
          const std::uint16_t unit = u16_at(entry, i);
          if (unit == 0) break;
          name.push_back(unit < 128 ? static_cast<char>(unit) : '?');
        }
        if (util::to_ascii_lower(name) != wanted) continue;
        const std::uint32_t start = u32_at(entry, 116);
        const std::uint64_t size = u32_at(entry, 120);
        std::string bytes =
            size < cutoff_
                ? chain(minifat_, start, mini_sector_,
                        [&](std::uint32_t id) { return mini_sector(id); })
                : chain(fat_, start, sector_, [&](std::uint32_t id) { return sector(id); });
        if (bytes.size() < size) damaged("a stream is cut short");
        bytes.resize(static_cast<std::size_t>(size));
        return bytes;
      }
    }
    return std::nullopt;
  }

 private:
  static constexpr std::uint32_t kLast = 0xFFFFFFFAu;  // the ids from here on mark no sector

  std::size_t sector_count() const { return data_.size() / sector_ + 1; }

  // A sector of the file; a last sector the file does not hold in full is read as far as it
  // goes (some writers leave it short).
  std::string_view sector(std::uint32_t id) const {
    const std::uint64_t at = (static_cast<std::uint64_t>(id) + 1) * sector_;
    if (at >= data_.size()) damaged("a sector lies past the end of the file");
    return data_.substr(static_cast<std::size_t>(at), sector_);
  }
  std::string_view mini_sector(std::uint32_t id) const {
    const std::uint64_t at = static_cast<std::uint64_t>(id) * mini_sector_;
    if (at >= mini_stream_.size()) damaged("a small stream lies past its container");
    return std::string_view(mini_stream_).substr(static_cast<std::size_t>(at), mini_sector_);
  }

  // The bytes of the chain that starts at this id, each link at most once.
  template <typename Sector>
  static std::string chain(const std::vector<std::uint32_t>& table, std::uint32_t id,
                           std::size_t size, Sector&& read) {
    std::string out;
    for (std::size_t steps = 0; id < kLast; ++steps) {
      if (steps > table.size()) damaged("a sector chain loops");
      out.append(read(id));
      if (out.size() % size != 0) out.resize(out.size() + size - out.size() % size, '\0');
      id = id < table.size() ? table[id] : 0xFFFFFFFEu;
    }
    return out;
  }

  std::string_view data_;
  std::size_t sector_ = 512, mini_sector_ = 64;
  std::uint64_t cutoff_ = 4096;
  std::vector<std::uint32_t> fat_, minifat_;
  std::string directory_, mini_stream_;
};

// BIFF8 texts: UTF-16 units, or their low bytes alone when the flag says so. BIFF5 texts:
// bytes in the workbook's code page.
std::string utf8_of_units(const std::u16string& units) {
  std::string out(units.size() * 3 + 4, '\0');
  std::int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<std::int32_t>(out.size()), &length,
                     reinterpret_cast<const UChar*>(units.data()),
                     static_cast<std::int32_t>(units.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return util::to_valid_utf8(std::string(units.begin(), units.end()));
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// The converter for a Windows code page number of a BIFF5 workbook.
std::string converter_of(std::uint16_t codepage) {
  switch (codepage) {
    case 367: return "US-ASCII";
    case 437: return "ibm-437";
    case 850: return "ibm-850";
    case 932: return "Shift_JIS";
    case 936: return "GBK";
    case 949: return "windows-949";
    case 950: return "Big5";
    case 1200: return "UTF-16LE";
    case 10000:
    case 32768: return "macintosh";
    default:
      if (codepage >= 874 && codepage <= 1258) return "windows-" + std::to_string(codepage);
      return "windows-1252";
  }
}

// The records of a stream: each with the continuation records that follow it, read as one.
class Record {
 public:
  explicit Record(const std::vector<std::string_view>& parts) : parts_(parts) {}

  std::uint8_t u8() {
    settle();
    if (part_ >= parts_.size()) damaged("a record is cut short");
    return static_cast<std::uint8_t>(parts_[part_][at_++]);
  }
  std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | (u8() << 8)); }
  // Whether the record and its continuations hold no more bytes.
  bool at_end() {
    settle();
    return part_ >= parts_.size();
  }
  std::uint32_t u32() { return u16() | (static_cast<std::uint32_t>(u16()) << 16); }
  void skip(std::uint64_t n) {
    while (n > 0) {
      settle();
      if (part_ >= parts_.size()) damaged("a record is cut short");
      const std::size_t step = static_cast<std::size_t>(
          std::min<std::uint64_t>(n, parts_[part_].size() - at_));
      at_ += step;
      n -= step;
    }
  }

  // A BIFF8 text of this many characters after its flags byte; where it runs on into the
  // next continuation, that one starts with a flags byte of its own.
  std::u16string chars(std::size_t count, bool wide) {
    std::u16string out;
    out.reserve(std::min<std::size_t>(count, 1u << 16));
    while (out.size() < count) {
      if (at_ >= current_size() && part_ + 1 < parts_.size()) {
        ++part_;
        at_ = 0;
        wide = (u8() & 1) != 0;
      }
      if (part_ >= parts_.size() || at_ >= current_size()) damaged("a text is cut short");
      if (wide) {
        const std::uint8_t low = u8();
        const std::uint8_t high = u8();
        out.push_back(static_cast<char16_t>(low | (high << 8)));
      } else {
        out.push_back(static_cast<char16_t>(u8()));
      }
    }
    return out;
  }

  std::string bytes(std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(static_cast<char>(u8()));
    return out;
  }

 private:
  std::size_t current_size() const { return part_ < parts_.size() ? parts_[part_].size() : 0; }
  void settle() {
    while (part_ < parts_.size() && at_ >= parts_[part_].size()) {
      ++part_;
      at_ = 0;
    }
  }
  const std::vector<std::string_view>& parts_;
  std::size_t part_ = 0, at_ = 0;
};

constexpr std::uint16_t kBof = 0x0809, kEof = 0x000A, kContinue = 0x003C;

struct XlsSheet {
  std::string name;
  std::uint32_t offset;
};

struct XlsCell {
  std::uint32_t row, column;
  Cell text;
  CellKind kind;
};

// A BIFF error code's cell.
Cell error_code_cell(std::uint8_t code) {
  switch (code) {
    case 0x00: return error_cell("#NULL!");
    case 0x07: return error_cell("#DIV/0!");
    case 0x0F: return error_cell("#VALUE!");
    case 0x17: return error_cell("#REF!");
    case 0x1D: return error_cell("#NAME?");
    case 0x24: return error_cell("#NUM!");
    case 0x2A: return error_cell("#N/A");
    case 0x2B: return error_cell("#GETTING_DATA");
    default: return error_cell("#" + std::to_string(code));
  }
}

// A cell number in its shortest text, whole numbers without a fraction.
Cell number_cell(double value) { return spreadsheet_number_text(value); }

double rk_value(std::uint32_t rk) {
  double value;
  if (rk & 2) {
    value = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
  } else {
    value = std::bit_cast<double>(static_cast<std::uint64_t>(rk & 0xFFFFFFFCu) << 32);
  }
  return (rk & 1) ? value / 100 : value;
}

class XlsWorkbook : public Workbook {
 public:
  explicit XlsWorkbook(std::string bytes) {
    if (bytes.substr(0, 8) != kCompoundFileMagic && is_early_biff(bytes)) refuse_early_biff();
    // A workbook stream stored bare, without its compound file (some writers of BIFF5 and
    // BIFF8 do so; Excel and LibreOffice read it).
    if (bytes.substr(0, 8) != kCompoundFileMagic && is_bare_workbook_stream(bytes)) {
      stream_ = std::move(bytes);
      read_globals();
      // A worksheet stored alone, without the workbook's sheet list, is its one sheet.
      if (sheets_.empty()) sheets_.push_back({"Sheet1", 0});
      return;
    }
    CompoundFile file(bytes);
    auto stream = file.stream({"workbook", "book"});
    // An Office Open XML package encrypted with a password comes in a compound file.
    if (!stream && file.stream({"encryptedpackage"}))
      throw util::Error("the workbook is encrypted with a password, which this reader does not open");
    if (!stream) throw util::Error("Xls error: no workbook stream");
    stream_ = std::move(*stream);
    read_globals();
  }

  bool has_sheets() override { return !sheets_.empty(); }

  std::vector<std::string> sheet_names() override {
    std::vector<std::string> names;
    for (const XlsSheet& sheet : sheets_) names.push_back(sheet.name);
    return names;
  }

  void read_sheet(std::size_t index, CellSink& sink) override {
    const XlsSheet& sheet = sheet_at(sheets_, index);
    std::vector<XlsCell> cells;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> pending;  // a text result's cell
    int depth = 0;
    const bool blank = sink.keeps_blank_text();
    each_record(sheet.offset, [&](std::uint16_t type, std::string_view d, Record* continued) {
      if (type == kBof) {
        ++depth;
        return true;
      }
      if (type == kEof) return --depth > 0;
      if (depth != 1) return true;
      auto put = [&](std::uint32_t column, Cell text, CellKind kind) {
        if (text) cells.push_back({u16_at(d, 0), column, std::move(text), kind});
      };
      switch (type) {
        case 0x0203:  // NUMBER
          put(u16_at(d, 2), number_cell(f64_at(d, 6)), CellKind::kNumber);
          break;
        case 0x027E:  // RK
          put(u16_at(d, 2), number_cell(rk_value(u32_at(d, 6))), CellKind::kNumber);
          break;
        case 0x00BD: {  // MULRK
          const std::uint32_t first = u16_at(d, 2);
          for (std::size_t i = 0; d.size() >= 6 && 4 + i * 6 + 6 <= d.size() - 2; ++i)
            put(first + static_cast<std::uint32_t>(i), number_cell(rk_value(u32_at(d, 6 + i * 6))),
                CellKind::kNumber);
          break;
        }
        case 0x00FD: {  // LABELSST
          const std::uint32_t item = u32_at(d, 6);
          if (item >= shared_.size())
            damaged("shared string " + std::to_string(item) + " does not exist");
          put(u16_at(d, 2), text_cell(shared_[item], blank), CellKind::kText);
          break;
        }
        case 0x0204:    // LABEL
        case 0x00D6: {  // RSTRING
          continued->skip(6);
          put(u16_at(d, 2), text_cell(long_text(*continued), blank), CellKind::kText);
          break;
        }
        case 0x0205:  // BOOLERR
          if (d.size() >= 8 && d[7] != 0)
            put(u16_at(d, 2), error_code_cell(static_cast<std::uint8_t>(d[6])), CellKind::kError);
          else if (d.size() >= 8)
            put(u16_at(d, 2), std::string(d[6] != 0 ? "true" : "false"), CellKind::kBool);
          break;
        case 0x0006: {  // FORMULA: its cached result
          pending.reset();
          if (d.size() < 14) damaged("a formula record is cut short");
          if (u16_at(d, 12) != 0xFFFF) {
            put(u16_at(d, 2), number_cell(f64_at(d, 6)), CellKind::kNumber);
            break;
          }
          switch (static_cast<std::uint8_t>(d[6])) {
            case 0: pending.emplace(u16_at(d, 0), u16_at(d, 2)); break;
            case 1:
              put(u16_at(d, 2), std::string(d[8] != 0 ? "true" : "false"), CellKind::kBool);
              break;
            case 2:
              put(u16_at(d, 2), error_code_cell(static_cast<std::uint8_t>(d[8])),
                  CellKind::kError);
              break;
            default: break;  // an empty text
          }
          break;
        }
        case 0x0207:  // STRING: the text result of the formula before it
          if (pending) {
            Cell text = text_cell(long_text(*continued), blank);
            if (text) cells.push_back({pending->first, pending->second, std::move(text),
                                       CellKind::kText});
            pending.reset();
          }
          break;
        default:
          break;
      }
      return true;
    });
    // Records come in row blocks, which writers keep in order, but the sink wants rows in
    // ascending order whatever the file does.
    std::stable_sort(cells.begin(), cells.end(), [](const XlsCell& a, const XlsCell& b) {
      return std::tie(a.row, a.column) < std::tie(b.row, b.column);
    });
    for (XlsCell& cell : cells) sink.cell(cell.row, cell.column, std::move(cell.text), cell.kind);
  }

 private:
  // Calls on_record(type, data, continued) for each record from this stream offset, data being
  // the record's own bytes and continued a reader over it with its continuation records, until
  // on_record answers false or the stream ends.
  template <typename OnRecord>
  void each_record(std::size_t at, OnRecord&& on_record) const {
    const std::string_view s(stream_);
    std::vector<std::string_view> parts;  // one record and its continuations, room reused
    while (at + 4 <= s.size()) {
      const std::uint16_t type = u16_at(s, at);
      const std::size_t length = u16_at(s, at + 2);
      if (at + 4 + length > s.size()) damaged("a record runs past the stream");
      parts.assign(1, s.substr(at + 4, length));
      at += 4 + length;
      while (at + 4 <= s.size() && u16_at(s, at) == kContinue) {
        const std::size_t more = u16_at(s, at + 2);
        if (at + 4 + more > s.size()) damaged("a record runs past the stream");
        parts.push_back(s.substr(at + 4, more));
        at += 4 + more;
      }
      Record continued(parts);
      if (!on_record(type, parts.front(), &continued)) return;
    }
  }

  // A text with a 16-bit count: BIFF8's flags and characters (rich runs and extras after
  // them left alone), BIFF5's bytes in the code page.
  std::string long_text(Record& r) const {
    const std::uint16_t count = r.u16();
    if (!biff8_) return decode(r.bytes(count));
    return utf8_of_units(r.chars(count, (r.u8() & 1) != 0));
  }
  // A sheet name's text with an 8-bit count.
  std::string short_text(Record& r) const {
    const std::uint8_t count = r.u8();
    if (!biff8_) return decode(r.bytes(count));
    return utf8_of_units(r.chars(count, (r.u8() & 1) != 0));
  }

  std::string decode(const std::string& bytes) const {
    if (std::all_of(bytes.begin(), bytes.end(), [](char c) { return (c & 0x80) == 0; }))
      return bytes;
    UErrorCode status = U_ZERO_ERROR;
    UConverter* converter = ucnv_open(converter_of(codepage_).c_str(), &status);
    if (U_FAILURE(status)) return util::to_valid_utf8(bytes);
    std::u16string units(bytes.size() * 2 + 4, u'\0');
    const std::int32_t length =
        ucnv_toUChars(converter, reinterpret_cast<UChar*>(units.data()),
                      static_cast<std::int32_t>(units.size()), bytes.data(),
                      static_cast<std::int32_t>(bytes.size()), &status);
    ucnv_close(converter);
    if (U_FAILURE(status)) return util::to_valid_utf8(bytes);
    units.resize(static_cast<std::size_t>(length));
    return utf8_of_units(units);
  }

  void read_globals() {
    if (is_early_biff(stream_)) refuse_early_biff();
    if (stream_.size() < 8 || u16_at(stream_, 0) != kBof)
      throw util::Error("Xls error: the workbook stream is no BIFF5 or BIFF8 workbook");
    // The version the first record names; where it names none, BIFF8's record is the longer.
    const std::uint16_t version = u16_at(stream_, 4);
    biff8_ = version == 0x0600 || (version != 0x0500 && u16_at(stream_, 2) >= 16);
    int depth = 0;
    each_record(0, [&](std::uint16_t type, std::string_view d, Record* r) {
      switch (type) {
        case kBof: ++depth; break;
        case kEof: return --depth > 0;
        case 0x002F: throw util::Error("Xls error: the workbook is encrypted");
        case 0x0042: codepage_ = u16_at(d, 0); break;  // CODEPAGE
        case 0x0085: {                                   // BOUNDSHEET
          const std::uint32_t offset = r->u32();
          r->u8();  // visibility
          const std::uint8_t kind = r->u8();
          std::string name = short_text(*r);
          if (name.empty()) name = "Sheet" + std::to_string(sheets_.size() + 1);
          // Worksheets (dialogs among them), macro sheets and chart sheets are the workbook's
          // sheets (a chart sheet holds no cells); Excel 95's code modules are none.
          if (kind <= 2) sheets_.push_back({std::move(name), offset});
          break;
        }
        case 0x00FC: {  // SST
          // The count of texts it declares is a hint that writers get wrong both ways: the
          // table is read to its real end, as the spreadsheet programs read it.
          r->u32();
          r->u32();
          while (!r->at_end()) {
            if (shared_.size() >= kMaxSharedStrings) damaged("too many shared strings");
            shared_.push_back(shared_item(*r));
          }
          break;
        }
        default: break;
      }
      return true;
    });
  }

  // A shared string: its characters, then its formatting runs and extras, skipped.
  std::string shared_item(Record& r) const {
    const std::uint16_t count = r.u16();
    const std::uint8_t flags = r.u8();
    const std::uint16_t runs = (flags & 0x08) ? r.u16() : 0;
    const std::uint32_t extra = (flags & 0x04) ? r.u32() : 0;
    std::string text = utf8_of_units(r.chars(count, (flags & 1) != 0));
    r.skip(std::uint64_t{runs} * 4 + extra);
    return text;
  }

  std::string stream_;
  bool biff8_ = true;
  std::uint16_t codepage_ = 1252;
  std::vector<XlsSheet> sheets_;
  std::vector<std::string> shared_;
};

}  // namespace

bool is_bare_workbook_stream(std::string_view bytes) {
  if (bytes.size() < 8) return false;
  const std::uint16_t length = u16_at(bytes, 2), version = u16_at(bytes, 4);
  return u16_at(bytes, 0) == kBof && length >= 8 && length <= 20 &&
         (version == 0x0500 || version == 0x0600 || version == 0x0000);
}

bool is_early_biff(std::string_view bytes) {
  if (bytes.size() < 8) return false;
  const std::uint16_t type = u16_at(bytes, 0), length = u16_at(bytes, 2);
  return (type == 0x0009 || type == 0x0209 || type == 0x0409) && length >= 4 && length <= 16;
}

std::unique_ptr<Workbook> open_xls_workbook(std::string owned, std::string_view bytes,
                                            const std::filesystem::path& file) {
  if (!file.empty()) {
    util::refuse_special_file(file.string());
    owned = util::read_file(file.string());
  } else if (owned.empty()) {
    owned = std::string(bytes);
  }
  return std::make_unique<XlsWorkbook>(std::move(owned));
}

}  // namespace halcyra::tables
