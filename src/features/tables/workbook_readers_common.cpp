#include "features/tables/workbook_readers_common.hpp"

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

json::SeededStringMap<std::string> workbook_relationships(ZipReader& zip, const char* rels_name,
                                                          std::string& shared_path) {
  json::SeededStringMap<std::string> targets;
  if (auto rels = zip.open(rels_name)) {
    auto xml = xml_of(*rels);
    while (xml->next()) {
      if (xml->node() != XmlStream::Node::kElement || xml->name() != "Relationship") continue;
      const std::string* id = xml->attribute("Id");
      const std::string* target = xml->attribute("Target");
      const std::string* type = xml->attribute("Type");
      if (!id || !target) continue;
      targets[*id] = package_path(*target);
      if (type && type->size() >= 13 && type->compare(type->size() - 13, 13, "sharedStrings") == 0)
        shared_path = package_path(*target);
    }
  }
  return targets;
}

}  // namespace halcyra::tables
