#include "platform/system/xml_stream.hpp"

#include <libxml/parser.h>
#include <libxml/xmlreader.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <mutex>

#include "util/error.hpp"

namespace halcyra::platform {

struct XmlStreamAccess {
  static int read(void* context, char* buffer, int len) {
    auto* self = static_cast<XmlStream*>(context);
    try {
      const std::size_t n = self->pull_(buffer, static_cast<std::size_t>(len));
      if (self->huge_nodes_ && n > 0) {
        constexpr std::string_view kEntity = "<!ENTITY";
        const std::string_view piece(buffer, n);
        const std::string across = self->tail_ + std::string(piece.substr(0, kEntity.size() - 1));
        if (across.find(kEntity) != std::string::npos ||
            piece.find(kEntity) != std::string_view::npos) {
          self->error_ = "XML error: an entity declaration, which this document may not have";
          return -1;
        }
        self->tail_ = (self->tail_ + std::string(piece.substr(
                                         piece.size() - std::min(piece.size(), kEntity.size() - 1))));
        self->tail_.erase(0, self->tail_.size() - std::min(self->tail_.size(), kEntity.size() - 1));
      }
      return static_cast<int>(n);
    } catch (const std::bad_alloc&) {
      return kept(self);
    } catch (const std::length_error&) {
      return kept(self);
    } catch (const std::exception& e) {
      if (self->error_.empty()) self->error_ = e.what();
      return -1;
    }
  }
  static void on_error(void* context, xmlErrorPtr error) {
    auto* self = static_cast<XmlStream*>(context);
    if (!self->error_.empty() || self->failed_allocation_ || !error || !error->message) return;
    try {
      std::string text = error->message;
      while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
      self->error_ = "XML error: " + text + " at line " + std::to_string(error->line);
    } catch (...) {
      kept(self);  // nothing may be thrown through libxml2's frames
    }
  }
  // A failed allocation is kept as itself, taking no memory, and thrown once the read is back
  // in our frames, so the caller tells it as such rather than by the library's name.
  static int kept(XmlStream* self) noexcept {
    if (!self->failed_allocation_) self->failed_allocation_ = std::current_exception();
    return -1;
  }
};

namespace {

xmlTextReaderPtr as_reader(void* r) { return static_cast<xmlTextReaderPtr>(r); }
const char* chars(const xmlChar* s) { return reinterpret_cast<const char*>(s); }
std::string_view view(const xmlChar* s) { return s ? chars(s) : ""; }

// A literal carriage return would be read back as a line feed: it is written as a reference.
void append_escaped_text(std::string_view text, std::string& out) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\r': out += "&#13;"; break;
      default: out.push_back(c);
    }
  }
}

// An attribute's value between double quotes: white space other than the space as references
// too, which a parser would otherwise read back as spaces.
void append_escaped_attribute(std::string_view text, std::string& out) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\t': out += "&#9;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      default: out.push_back(c);
    }
  }
}

}  // namespace

XmlStream::XmlStream(std::function<std::size_t(char*, std::size_t)> pull, bool huge_nodes)
    : reader_(nullptr), pull_(std::move(pull)), huge_nodes_(huge_nodes) {
  static std::once_flag init;
  std::call_once(init, [] { xmlInitParser(); });
  reader_ = xmlReaderForIO(&XmlStreamAccess::read, nullptr, this, nullptr, nullptr,
                           XML_PARSE_NONET | (huge_nodes ? XML_PARSE_HUGE : 0));
  if (!reader_) {
    if (failed_allocation_) std::rethrow_exception(failed_allocation_);
    throw util::Error(error_.empty() ? "XML error: libxml2 could not be loaded" : error_);
  }
  xmlTextReaderSetStructuredErrorHandler(as_reader(reader_), &XmlStreamAccess::on_error, this);
}

XmlStream::~XmlStream() {
  if (reader_) xmlFreeTextReader(as_reader(reader_));
}

bool XmlStream::next() {
  attributes_read_ = false;
  int status = xmlTextReaderRead(as_reader(reader_));
  if (failed_allocation_) std::rethrow_exception(failed_allocation_);
  if (status < 0 || !error_.empty())
    throw util::Error(error_.empty() ? "XML error: the document is damaged" : error_);
  if (status == 0) return false;
  switch (xmlTextReaderNodeType(as_reader(reader_))) {
    case XML_READER_TYPE_ELEMENT:
      node_ = Node::kElement;
      break;
    case XML_READER_TYPE_END_ELEMENT:
      node_ = Node::kEnd;
      break;
    case XML_READER_TYPE_TEXT:
    case XML_READER_TYPE_CDATA:
    case XML_READER_TYPE_WHITESPACE:
    case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
      node_ = Node::kText;
      break;
    default:
      node_ = Node::kOther;
  }
  return true;
}

std::string_view XmlStream::name() const {
  const xmlChar* n = xmlTextReaderConstLocalName(as_reader(reader_));
  return n ? chars(n) : "";
}

std::string_view XmlStream::qualified_name() const {
  return view(xmlTextReaderConstName(as_reader(reader_)));
}

std::string_view XmlStream::namespace_uri() const {
  return view(xmlTextReaderConstNamespaceUri(as_reader(reader_)));
}

std::string_view XmlStream::text() const {
  const xmlChar* v = xmlTextReaderConstValue(as_reader(reader_));
  return v ? chars(v) : "";
}

bool XmlStream::is_empty_element() const {
  return xmlTextReaderIsEmptyElement(as_reader(reader_)) == 1;
}

int XmlStream::depth() const { return xmlTextReaderDepth(as_reader(reader_)); }

const std::vector<std::pair<std::string, std::string>>& XmlStream::attributes() {
  if (attributes_read_) return attributes_;
  attributes_read_ = true;
  attributes_.clear();
  xmlTextReaderPtr r = as_reader(reader_);
  if (xmlTextReaderMoveToFirstAttribute(r) == 1) {
    do {
      if (xmlTextReaderIsNamespaceDecl(r) == 1) continue;  // xmlns="..." is no attribute
      const xmlChar* n = xmlTextReaderConstLocalName(r);
      const xmlChar* v = xmlTextReaderConstValue(r);
      attributes_.emplace_back(n ? chars(n) : "", v ? chars(v) : "");
    } while (xmlTextReaderMoveToNextAttribute(r) == 1);
    xmlTextReaderMoveToElement(r);
  }
  return attributes_;
}

const std::string* XmlStream::attribute(std::string_view local_name) {
  for (const auto& [key, value] : attributes())
    if (key == local_name) return &value;
  return nullptr;
}

std::vector<std::pair<std::string, std::string>> XmlStream::namespace_declarations() {
  std::vector<std::pair<std::string, std::string>> declared;
  xmlTextReaderPtr r = as_reader(reader_);
  if (xmlTextReaderMoveToFirstAttribute(r) == 1) {
    do {
      if (xmlTextReaderIsNamespaceDecl(r) != 1) continue;
      std::string_view name = view(xmlTextReaderConstName(r));  // "xmlns" or "xmlns:prefix"
      std::size_t colon = name.find(':');
      declared.emplace_back(colon == std::string_view::npos ? "" : name.substr(colon + 1),
                            view(xmlTextReaderConstValue(r)));
    } while (xmlTextReaderMoveToNextAttribute(r) == 1);
    xmlTextReaderMoveToElement(r);
  }
  return declared;
}

std::function<std::size_t(char*, std::size_t)> xml_pull_from(std::string_view text) {
  return [text, read = std::size_t{0}](char* buffer, std::size_t n) mutable {
    std::size_t take = std::min(n, text.size() - read);
    std::memcpy(buffer, text.data() + read, take);
    read += take;
    return take;
  };
}

void xml_skip_element(XmlStream& xml) {
  if (xml.node() != XmlStream::Node::kElement || xml.is_empty_element()) return;
  const int depth = xml.depth();
  while (xml.next())
    if (xml.node() == XmlStream::Node::kEnd && xml.depth() == depth) return;
}

std::string xml_add_child(std::string_view text, std::string_view parent, int depth,
                          const std::function<std::string(const std::string& prefix)>& child,
                          const std::function<bool(XmlStream&)>& drop) {
  XmlStream xml(xml_pull_from(text));
  std::string out;
  bool started = false, added = !child;
  while (xml.next()) {
    if (!started) {
      out = xml.declaration();
      started = true;
    }
    if (xml.node() == XmlStream::Node::kElement && drop && drop(xml)) {
      xml_skip_element(xml);
      continue;
    }
    if (!added && xml.depth() == depth && xml.name() == parent &&
        (xml.node() == XmlStream::Node::kElement || xml.node() == XmlStream::Node::kEnd)) {
      const std::string_view qualified = xml.qualified_name();
      const std::size_t colon = qualified.find(':');
      const std::string prefix(colon == std::string_view::npos ? "" : qualified.substr(0, colon + 1));
      if (xml.node() == XmlStream::Node::kElement && xml.is_empty_element()) {
        std::string tag;
        xml.append_as_written(tag);
        tag.erase(tag.size() - 2);  // "/>"
        out += tag + ">" + child(prefix) + "</" + std::string(qualified) + ">";
        added = true;
        continue;
      }
      if (xml.node() == XmlStream::Node::kEnd) {
        out += child(prefix);
        added = true;
      }
    }
    xml.append_as_written(out);
  }
  if (!added) throw util::Error("the part has no " + std::string(parent));
  return out;
}

std::string xml_escape_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped_text(text, out);
  return out;
}

std::string xml_escape_attribute(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped_attribute(text, out);
  return out;
}

void XmlStream::append_as_written(std::string& out) {
  xmlTextReaderPtr r = as_reader(reader_);
  switch (xmlTextReaderNodeType(r)) {
    case XML_READER_TYPE_ELEMENT: {
      out.push_back('<');
      out += qualified_name();
      if (xmlTextReaderMoveToFirstAttribute(r) == 1) {
        do {  // namespace declarations included, as named
          out.push_back(' ');
          out += view(xmlTextReaderConstName(r));
          out += "=\"";
          append_escaped_attribute(view(xmlTextReaderConstValue(r)), out);
          out.push_back('"');
        } while (xmlTextReaderMoveToNextAttribute(r) == 1);
        xmlTextReaderMoveToElement(r);
      }
      out += is_empty_element() ? "/>" : ">";
      return;
    }
    case XML_READER_TYPE_END_ELEMENT:
      out += "</";
      out += qualified_name();
      out.push_back('>');
      return;
    case XML_READER_TYPE_TEXT:
    case XML_READER_TYPE_WHITESPACE:
    case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
      append_escaped_text(text(), out);
      return;
    case XML_READER_TYPE_CDATA:  // never holds "]]>"
      out += "<![CDATA[";
      out += text();
      out += "]]>";
      return;
    case XML_READER_TYPE_COMMENT:
      out += "<!--";
      out += text();
      out += "-->";
      return;
    case XML_READER_TYPE_PROCESSING_INSTRUCTION:
      out += "<?";
      out += qualified_name();
      if (!text().empty()) {
        out.push_back(' ');
        out += text();
      }
      out += "?>";
      return;
    case XML_READER_TYPE_DOCUMENT_TYPE:
      throw util::Error("XML error: a document type declaration cannot be copied");
    case XML_READER_TYPE_ENTITY_REFERENCE:
      throw util::Error("XML error: an entity reference cannot be copied");
    default:
      return;  // the end of an entity and the like: nothing written
  }
}

std::string XmlStream::declaration() const {
  const int standalone = xmlTextReaderStandalone(as_reader(reader_));
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"") +
         (standalone == 1 ? " standalone=\"yes\"" : standalone == 0 ? " standalone=\"no\"" : "") +
         "?>";
}

}  // namespace halcyra::platform
