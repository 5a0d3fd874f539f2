#include "features/tables/workbook_readers_common.hpp"

#include <algorithm>

#include "json/seeded_map.hpp"
#include "util/text.hpp"
#include "util/text_parse.hpp"
#include "util/time.hpp"

namespace halcyra::tables {

using platform::XmlStream;
using platform::ZipReader;

Cell text_cell(std::string text, bool keep_blank) {
  if (keep_blank ? text.empty() : util::trim_unicode(text).empty()) return std::nullopt;
  return text;
}
Cell text_cell(std::string_view text, bool keep_blank) {
  if (keep_blank ? text.empty() : util::trim_unicode(text).empty()) return std::nullopt;
  return std::string(text);
}

namespace {
// The error codes a workbook holds and their names in a cell's text; the first of a name is
// the code it is written back as.
constexpr std::pair<std::string_view, std::string_view> kErrorNames[] = {
    {"#DIV/0!", "Div0"}, {"#N/A", "NA"},   {"#NAME?", "Name"},         {"#NULL!", "Null"},
    {"#NUM!", "Num"},    {"#REF!", "Ref"}, {"#VALUE!", "Value"},       {"#GETTING_DATA", "GettingData"},
    {"#DATA!", "GettingData"}};
}  // namespace

std::string error_cell(std::string_view code) {
  for (const auto& [stored, name] : kErrorNames)
    if (code == stored) return "ERROR:" + std::string(name);
  return "ERROR:" + std::string(code);
}

std::optional<std::string> error_code_of_cell(std::string_view text) {
  if (!text.starts_with("ERROR:")) return std::nullopt;
  text.remove_prefix(6);
  for (const auto& [stored, name] : kErrorNames)
    if (text == name) return std::string(stored);
  return std::nullopt;
}

std::optional<double> iso_serial_number(std::string_view text) {
  // A whole number of exactly `digits` digits (any count when 0) at the front of t.
  auto whole = [](std::string_view& t, std::size_t digits) -> std::optional<std::int64_t> {
    std::size_t n = 0;
    while (n < t.size() && n < 18 && t[n] >= '0' && t[n] <= '9') ++n;
    if (n == 0 || (digits != 0 && n != digits)) return std::nullopt;
    auto value = util::parse_decimal_int64(t.substr(0, n));
    t.remove_prefix(n);
    return value;
  };
  // A number with an optional fraction at the front of t.
  auto number = [](std::string_view& t) -> std::optional<double> {
    std::size_t n = 0;
    while (n < t.size() && ((t[n] >= '0' && t[n] <= '9') || t[n] == '.')) ++n;
    if (n == 0) return std::nullopt;
    auto value = util::parse_double(t.substr(0, n));
    t.remove_prefix(n);
    return value;
  };
  std::string_view t = util::trim_unicode(text);
  if (t.empty()) return std::nullopt;
  if (t.front() == 'P' || (t.size() > 1 && t[0] == '-' && t[1] == 'P')) {
    const bool negative = t.front() == '-';
    t.remove_prefix(negative ? 2 : 1);
    double seconds = 0;
    bool in_time = false, any = false;
    while (!t.empty()) {
      if (t.front() == 'T') {
        if (in_time) return std::nullopt;
        in_time = true;
        t.remove_prefix(1);
        continue;
      }
      auto value = number(t);
      if (!value || t.empty()) return std::nullopt;
      const char unit = t.front();
      t.remove_prefix(1);
      if (!in_time && unit == 'D') seconds += *value * 86400;
      else if (!in_time && unit == 'W') seconds += *value * 7 * 86400;
      else if (in_time && unit == 'H') seconds += *value * 3600;
      else if (in_time && unit == 'M') seconds += *value * 60;
      else if (in_time && unit == 'S') seconds += *value;
      else return std::nullopt;  // years and months, or a unit out of place
      any = true;
    }
    if (!any) return std::nullopt;
    return (negative ? -seconds : seconds) / 86400.0;
  }
  auto year = whole(t, 4);
  if (!year || t.empty() || t.front() != '-') return std::nullopt;
  t.remove_prefix(1);
  auto month = whole(t, 2);
  if (!month || t.empty() || t.front() != '-') return std::nullopt;
  t.remove_prefix(1);
  auto day = whole(t, 2);
  if (!day || *month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;
  std::int64_t days = util::days_from_civil(*year, static_cast<unsigned>(*month),
                                            static_cast<unsigned>(*day)) -
                      util::days_from_civil(1899, 12, 30);
  if (days < 61) days -= 1;  // before March 1900 the 1900 system lacks its phantom leap day
  double serial = static_cast<double>(days);
  if (t.empty()) return serial;
  if (t.front() != 'T') return std::nullopt;
  t.remove_prefix(1);
  auto hours = whole(t, 2);
  if (!hours || t.empty() || t.front() != ':') return std::nullopt;
  t.remove_prefix(1);
  auto minutes = whole(t, 2);
  if (!minutes) return std::nullopt;
  double seconds = 0;
  if (!t.empty() && t.front() == ':') {
    t.remove_prefix(1);
    auto s = number(t);
    if (!s) return std::nullopt;
    seconds = *s;
  }
  // A zone or "Z" after the time is left out: the sheet's dates have none.
  if (!t.empty() && t.front() != 'Z' && t.front() != '+' && t.front() != '-') return std::nullopt;
  return serial + (static_cast<double>(*hours * 3600 + *minutes * 60) + seconds) / 86400.0;
}

bool parse_reference(std::string_view ref, std::uint64_t& column, std::uint64_t& row) {
  constexpr std::uint64_t kHeld = 1ull << 40;
  std::size_t i = 0;
  std::uint64_t col = 0, r = 0;
  while (i < ref.size() && ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z'))) {
    col = std::min(kHeld, col * 26 + static_cast<std::uint64_t>((ref[i] | 0x20) - 'a' + 1));
    ++i;
  }
  if (i == 0 || i == ref.size()) return false;
  for (; i < ref.size(); ++i) {
    if (ref[i] < '0' || ref[i] > '9') return false;
    r = std::min(kHeld, r * 10 + static_cast<std::uint64_t>(ref[i] - '0'));
  }
  if (r == 0) return false;
  column = col - 1;
  row = r - 1;
  return true;
}

std::pair<Cell, CellKind> number_or_text(std::string_view stored) {
  auto value = util::parse_double(util::trim_unicode(stored));
  if (!value) return {text_cell(std::string(stored)), CellKind::kText};
  return {spreadsheet_number_text(*value), CellKind::kNumber};
}

ZipReader zip_of(const std::filesystem::path& file, const std::string& owned,
                 std::string_view bytes) {
  if (!file.empty()) return ZipReader::from_file(file);
  return ZipReader::from_memory(owned.empty() ? bytes : std::string_view(owned));
}

std::unique_ptr<XmlStream> xml_of(ZipReader::EntryStream& entry) {
  // A part's size is bounded by the archive's limits, so a text or attribute past libxml2's
  // 10 MB is read (an image held in a cell's attribute).
  return std::make_unique<XmlStream>([&entry](char* b, std::size_t n) { return entry.read(b, n); },
                                     true);
}

ZipReader::Part open_listed_part(ZipReader& zip, const std::string& name) {
  // A link, a folder or a device of that name is refused by the archive itself, by name.
  ZipReader::Part entry = zip.open(name);
  if (!entry) throw util::Error("Zip error: " + name + " is not in the package");
  return entry;
}

bool refuses_a_part(std::string_view text) {
  return text.find(" is not a regular file in the package") != std::string_view::npos;
}

PartNames::PartNames(ZipReader& zip) {
  for (const platform::ArchiveEntry& entry : zip.list()) {
    exact_.insert(entry.name);
    folded_.emplace(util::to_ascii_lower(entry.name), entry.name);
  }
}

std::string PartNames::actual(std::string_view name) const {
  if (exact_.count(std::string(name))) return std::string(name);
  if (auto it = folded_.find(util::to_ascii_lower(name)); it != folded_.end()) return it->second;
  return std::string(name);
}

bool PartNames::contains(std::string_view name) const {
  return exact_.count(std::string(name)) || folded_.count(util::to_ascii_lower(name));
}

std::string part_folder(std::string_view part) {
  const std::size_t slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
}

std::string relationships_part(std::string_view part) {
  const std::string folder = part_folder(part);
  return folder + "_rels/" + std::string(part.substr(folder.size())) + ".rels";
}

std::string package_path(std::string_view base, std::string_view target) {
  std::string joined = !target.empty() && target.front() == '/'
                           ? std::string(target.substr(1))
                           : std::string(base) + std::string(target);
  std::vector<std::string_view> steps;
  std::string_view rest(joined);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    std::string_view step = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (step.empty() || step == ".") continue;
    if (step == "..") {
      if (!steps.empty()) steps.pop_back();
      continue;
    }
    steps.push_back(step);
  }
  std::string path;
  for (std::string_view step : steps) {
    if (!path.empty()) path.push_back('/');
    path.append(step);
  }
  return path;
}

std::vector<PackageRelationship> package_relationships(ZipReader& zip, const PartNames& parts,
                                                       const std::string& rels_name) {
  std::vector<PackageRelationship> out;
  // "xl/_rels/workbook.xml.rels" belongs to a part in "xl/".
  const std::size_t rels_at = rels_name.rfind("_rels/");
  const std::string base = rels_at == std::string::npos ? std::string() : rels_name.substr(0, rels_at);
  if (auto rels = zip.open(parts.actual(rels_name))) {
    auto xml = xml_of(*rels);
    while (xml->next()) {
      if (xml->node() != XmlStream::Node::kElement || xml->name() != "Relationship") continue;
      const std::string* id = xml->attribute("Id");
      const std::string* target = xml->attribute("Target");
      const std::string* type = xml->attribute("Type");
      if (!id || !target) continue;
      const std::string* mode = xml->attribute("TargetMode");
      out.push_back({*id, type ? *type : std::string(),
                     mode && *mode == "External" ? *target
                                                 : parts.actual(package_path(base, *target))});
    }
  }
  return out;
}

std::string office_document_part(ZipReader& zip, const PartNames& parts,
                                 std::initializer_list<std::string_view> usual) {
  for (const PackageRelationship& rel : package_relationships(zip, parts, "_rels/.rels"))
    if (rel.type.ends_with("/officeDocument") && parts.contains(rel.target)) return rel.target;
  for (std::string_view name : usual)
    if (parts.contains(name)) return parts.actual(name);
  return {};
}

json::SeededStringMap<std::string> workbook_relationships(ZipReader& zip, const PartNames& parts,
                                                          const std::string& workbook_part,
                                                          std::string& shared_path) {
  json::SeededStringMap<std::string> targets;
  for (PackageRelationship& rel : package_relationships(zip, parts, relationships_part(workbook_part))) {
    if (rel.type.ends_with("sharedStrings")) shared_path = rel.target;
    targets[rel.id] = std::move(rel.target);
  }
  return targets;
}

}  // namespace halcyra::tables
