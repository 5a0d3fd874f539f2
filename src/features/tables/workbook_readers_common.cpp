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
