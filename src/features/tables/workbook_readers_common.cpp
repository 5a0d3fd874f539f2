#include "features/tables/workbook_readers_common.hpp"

#include <algorithm>

#include "json/seeded_map.hpp"
#include "util/text.hpp"
#include "util/text_parse.hpp"

namespace halcyra::tables {

using platform::XmlStream;
using platform::ZipReader;

Cell text_cell(std::string text) {
  if (util::trim_unicode(text).empty()) return std::nullopt;
  return text;
}
Cell text_cell(std::string_view text) {
  if (util::trim_unicode(text).empty()) return std::nullopt;
  return std::string(text);
}

std::string error_cell(std::string_view code) {
  static const std::pair<std::string_view, std::string_view> names[] = {
      {"#DIV/0!", "Div0"}, {"#N/A", "NA"},   {"#NAME?", "Name"},   {"#NULL!", "Null"},
      {"#NUM!", "Num"},    {"#REF!", "Ref"}, {"#VALUE!", "Value"}, {"#DATA!", "GettingData"},
      {"#GETTING_DATA", "GettingData"}};
  for (const auto& [stored, name] : names)
    if (code == stored) return "ERROR:" + std::string(name);
  return "ERROR:" + std::string(code);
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
  return std::make_unique<XmlStream>([&entry](char* b, std::size_t n) { return entry.read(b, n); });
}

std::string package_path(const std::string& target) {
  if (!target.empty() && target.front() == '/') return target.substr(1);
  std::string path = "xl/" + target;
  // "xl/../x" forms
  for (std::size_t at; (at = path.find("/../")) != std::string::npos;) {
    std::size_t start = path.rfind('/', at == 0 ? 0 : at - 1);
    path.erase(start == std::string::npos ? 0 : start + 1,
               at + 4 - (start == std::string::npos ? 0 : start + 1));
  }
  return path;
}

std::vector<PackageRelationship> package_relationships(ZipReader& zip, const char* rels_name) {
  std::vector<PackageRelationship> out;
  if (auto rels = zip.open(rels_name)) {
    auto xml = xml_of(*rels);
    while (xml->next()) {
      if (xml->node() != XmlStream::Node::kElement || xml->name() != "Relationship") continue;
      const std::string* id = xml->attribute("Id");
      const std::string* target = xml->attribute("Target");
      const std::string* type = xml->attribute("Type");
      if (!id || !target) continue;
      out.push_back({*id, type ? *type : std::string(), package_path(*target)});
    }
  }
  return out;
}

json::SeededStringMap<std::string> workbook_relationships(ZipReader& zip, const char* rels_name,
                                                          std::string& shared_path) {
  json::SeededStringMap<std::string> targets;
  for (PackageRelationship& rel : package_relationships(zip, rels_name)) {
    if (rel.type.ends_with("sharedStrings")) shared_path = rel.target;
    targets[rel.id] = std::move(rel.target);
  }
  return targets;
}

}  // namespace halcyra::tables
