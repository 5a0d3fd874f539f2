#include "features/rpa/word_parts.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "features/rpa/word_namespaces.hpp"
#include "platform/system/xml_stream.hpp"
#include "util/error.hpp"
#include "util/text.hpp"
#include "util/text_parse.hpp"

namespace halcyra::rpa {

namespace {

using platform::XmlStream;

constexpr std::string_view kRelationsMain =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view kRelationsStrict = "http://purl.oclc.org/ooxml/officeDocument/relationships";

// What a run's own element other than w:t reads as in a cell's text. Only a run's children are
// text: the same names elsewhere are settings (a paragraph's tab stops, w:pPr/w:tabs/w:tab).
std::string run_text_of(XmlStream& xml) {
  std::string_view name = xml.name();
  if (name == "tab" || name == "ptab") return "\t";
  if (name == "noBreakHyphen") return "-";
  if (name == "cr") return "\n";
  if (name == "br") {  // a page or column break is no line of text
    const std::string* type = xml.attribute("type");
    return !type || *type == "textWrapping" ? "\n" : "";
  }
  if (name == "sym") {  // a symbol: the character its code names (in its font's own range)
    const std::string* code = xml.attribute("char");
    if (!code || code->empty() || code->size() > 6) return "";
    std::uint32_t value = 0;
    for (char c : *code) {
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit < 0) return "";
      value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    // Word writes symbols of a symbol font as F0xx or as their plain byte.
    if (value < 0x20 || (value >= 0xD800 && value < 0xE000) || value > 0x10FFFF) return "";
    std::string out;
    util::append_utf8(out, static_cast<char32_t>(value));
    return out;
  }
  return "";
}

// The cell being read: its paragraphs' texts, those inside a nested table among them.
struct CellText {
  std::vector<std::string> paragraphs;
  std::vector<std::size_t> open;  // the paragraphs not yet closed, innermost last

  void add(std::string_view text) {
    if (!open.empty()) paragraphs[open.back()] += text;
  }
  std::string joined() const {
    std::string out;
    for (std::size_t i = 0; i < paragraphs.size(); ++i) {
      if (i > 0) out.push_back('\n');
      out += paragraphs[i];
    }
    return out;
  }
};

}  // namespace

json::Json read_word_tables(std::string_view xml) {
  XmlStream stream(platform::xml_pull_from(xml));
  json::Json tables = json::Json::array();
  json::Json table, row;
  int nesting = 0;  // the tables open around the current node
  bool in_row = false;
  std::optional<CellText> cell;
  int text_depth = -1;      // the open w:t element's depth
  std::vector<int> runs;    // the depths of the open w:r elements, innermost last
  int fallback_depth = -1;  // an mc:Fallback being skipped: it repeats its mc:Choice
  while (stream.next()) {
    const XmlStream::Node node = stream.node();
    if (fallback_depth >= 0) {
      if (node == XmlStream::Node::kEnd && stream.depth() == fallback_depth) fallback_depth = -1;
      continue;
    }
    if (node == XmlStream::Node::kText) {
      if (cell && text_depth >= 0 && stream.depth() == text_depth + 1) cell->add(stream.text());
      continue;
    }
    if (node == XmlStream::Node::kOther) continue;
    if (node == XmlStream::Node::kElement && stream.name() == "Fallback" &&
        stream.namespace_uri() == kCompatibility) {
      if (!stream.is_empty_element()) fallback_depth = stream.depth();
      continue;
    }
    if (!in_word_namespace(stream)) continue;
    const std::string_view name = stream.name();
    const bool empty = stream.is_empty_element();
    if (node == XmlStream::Node::kElement) {
      if (name == "tbl") {
        if (nesting == 0) table = json::Json::array();
        if (!empty) ++nesting;
        else if (nesting == 0) tables.push_back(std::move(table));
      } else if (name == "tr" && nesting == 1) {
        row = json::Json::array();
        if (empty) table.push_back(std::move(row));
        else in_row = true;
      } else if (name == "tc" && nesting == 1 && in_row) {
        if (empty) row.push_back("");
        else cell.emplace();
      } else if (!cell) {
        continue;
      } else if (name == "p") {
        cell->paragraphs.emplace_back();
        if (!empty) cell->open.push_back(cell->paragraphs.size() - 1);
      } else if (name == "r") {
        if (!empty) runs.push_back(stream.depth());
      } else if (runs.empty() || stream.depth() != runs.back() + 1) {
        continue;  // not a run's own content: formatting, tab stops and the like
      } else if (name == "t") {
        if (!empty) text_depth = stream.depth();
      } else {
        cell->add(run_text_of(stream));
      }
      continue;
    }
    // An end tag.
    if (name == "r" && !runs.empty() && stream.depth() == runs.back()) {
      runs.pop_back();
    } else if (name == "t") {
      text_depth = -1;
    } else if (name == "p" && cell && !cell->open.empty()) {
      cell->open.pop_back();
    } else if (name == "tc" && nesting == 1 && cell) {
      row.push_back(cell->joined());
      cell.reset();
    } else if (name == "tr" && nesting == 1 && in_row) {
      table.push_back(std::move(row));
      in_row = false;
    } else if (name == "tbl" && nesting > 0) {
      if (--nesting == 0) tables.push_back(std::move(table));
    }
  }
  return tables;
}

namespace {

// The namespaces in scope at the body: the root's declarations, then the body's own.
class Scope {
 public:
  void declare(XmlStream& xml) {
    for (auto& [prefix, uri] : xml.namespace_declarations()) bound_[prefix] = uri;
  }
  // A prefix bound to the namespace, or a new one (`preferred`, else it numbered) that the
  // answer's `added` declares.
  std::string prefix_for(std::string_view uri, const std::string& preferred, std::string& added) {
    for (const auto& [prefix, bound] : bound_)
      if (bound == uri && !prefix.empty()) return prefix;
    std::string prefix = preferred;
    for (int n = 2; bound_.contains(prefix); ++n) prefix = preferred + std::to_string(n);
    bound_[prefix] = std::string(uri);
    added += " xmlns:" + prefix + "=\"" + std::string(uri) + "\"";
    return prefix;
  }

 private:
  std::map<std::string, std::string> bound_;
};

bool edge_space(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  return !text.empty() && (space(text.front()) || space(text.back()));
}

}  // namespace

WordHyperlinkAdded add_word_hyperlink(std::string_view xml, std::string_view id,
                                      std::string_view text) {
  XmlStream stream(platform::xml_pull_from(xml));
  WordHyperlinkAdded added;
  std::string& out = added.xml;
  Scope scope;
  std::size_t root_tag_end = std::string::npos;  // just past the root's start tag in out
  std::string paragraph;
  int body_depth = -1;
  bool placed = false;
  while (stream.next()) {
    if (out.empty()) out = stream.declaration();
    const XmlStream::Node node = stream.node();
    if (node == XmlStream::Node::kElement && stream.depth() == 0) {
      stream.append_as_written(out);
      root_tag_end = out.size();
      scope.declare(stream);
      continue;
    }
    if (node == XmlStream::Node::kElement && stream.depth() == 1 && body_depth < 0 &&
        !placed && stream.name() == "body" && in_word_namespace(stream)) {
      scope.declare(stream);
      added.strict = stream.namespace_uri() == kWordStrict;
      std::string declared;
      const std::string w = scope.prefix_for(stream.namespace_uri(), "w", declared);
      const std::string r =
          scope.prefix_for(added.strict ? kRelationsStrict : kRelationsMain, "r", declared);
      if (!declared.empty() && root_tag_end != std::string::npos)
        out.insert(root_tag_end - 1, declared);  // before the root tag's ">"
      paragraph = "<" + w + ":p><" + w + ":hyperlink " + r + ":id=\"" + std::string(id) +
                  "\"><" + w + ":r><" + w + ":rPr><" + w + ":color " + w + ":val=\"0563C1\"/><" +
                  w + ":u " + w + ":val=\"single\"/></" + w + ":rPr><" + w + ":t" +
                  (edge_space(text) ? " xml:space=\"preserve\"" : "") + ">" +
                  platform::xml_escape_text(text) + "</" + w + ":t></" + w + ":r></" + w +
                  ":hyperlink></" + w + ":p>";
      if (stream.is_empty_element()) {  // <w:body/>: opened, the paragraph, closed
        std::string tag;
        stream.append_as_written(tag);
        tag.erase(tag.size() - 2);
        out += tag + ">" + paragraph + "</" + std::string(stream.qualified_name()) + ">";
        placed = true;
      } else {
        stream.append_as_written(out);
        body_depth = stream.depth();
      }
      continue;
    }
    if (body_depth >= 0 && !placed) {
      // The section properties end the body: the paragraph goes before them.
      const bool section = node == XmlStream::Node::kElement &&
                           stream.depth() == body_depth + 1 && stream.name() == "sectPr" &&
                           in_word_namespace(stream);
      const bool body_end = node == XmlStream::Node::kEnd && stream.depth() == body_depth;
      if (section || body_end) {
        out += paragraph;
        placed = true;
      }
    }
    stream.append_as_written(out);
  }
  if (!placed) throw util::Error("Word 正文结构无效");
  return added;
}

std::string free_word_relationship_id(std::string_view rels) {
  XmlStream stream(platform::xml_pull_from(rels));
  std::uint64_t largest = 0;
  while (stream.next()) {
    if (stream.node() != XmlStream::Node::kElement || stream.name() != "Relationship") continue;
    const std::string* id = stream.attribute("Id");
    if (!id || !id->starts_with("rId")) continue;
    if (auto n = util::parse_decimal_digits(std::string_view(*id).substr(3), UINT32_MAX))
      largest = std::max(largest, *n);
  }
  return "rId" + std::to_string(largest + 1);
}

std::string add_word_relationship(std::string_view rels, std::string_view id, std::string_view type,
                                  std::string_view target) {
  return platform::xml_add_child(rels, "Relationships", 0, [&](const std::string& p) {
    return "<" + p + "Relationship Id=\"" + platform::xml_escape_attribute(id) + "\" Type=\"" +
           platform::xml_escape_attribute(type) + "\" Target=\"" +
           platform::xml_escape_attribute(target) + "\" TargetMode=\"External\"/>";
  });
}

}  // namespace halcyra::rpa
