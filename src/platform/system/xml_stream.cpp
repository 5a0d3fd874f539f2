#include "platform/system/xml_stream.hpp"

#include <libxml/parser.h>
#include <libxml/xmlreader.h>

#include <exception>
#include <mutex>

#include "util/error.hpp"

namespace halcyra::platform {

struct XmlStreamAccess {
  static int read(void* context, char* buffer, int len) {
    auto* self = static_cast<XmlStream*>(context);
    try {
      return static_cast<int>(self->pull_(buffer, static_cast<std::size_t>(len)));
    } catch (const std::exception& e) {
      if (self->error_.empty()) self->error_ = e.what();
      return -1;
    }
  }
  static void on_error(void* context, xmlErrorPtr error) {
    auto* self = static_cast<XmlStream*>(context);
    if (!self->error_.empty() || !error || !error->message) return;
    std::string text = error->message;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    self->error_ = "XML error: " + text + " at line " + std::to_string(error->line);
  }
};

namespace {

xmlTextReaderPtr as_reader(void* r) { return static_cast<xmlTextReaderPtr>(r); }
const char* chars(const xmlChar* s) { return reinterpret_cast<const char*>(s); }

}  // namespace

XmlStream::XmlStream(std::function<std::size_t(char*, std::size_t)> pull)
    : reader_(nullptr), pull_(std::move(pull)) {
  static std::once_flag init;
  std::call_once(init, [] { xmlInitParser(); });
  reader_ = xmlReaderForIO(&XmlStreamAccess::read, nullptr, this, nullptr, nullptr,
                           XML_PARSE_NONET);
  if (!reader_)
    throw util::Error(error_.empty() ? "XML error: libxml2 could not be loaded" : error_);
  xmlTextReaderSetStructuredErrorHandler(as_reader(reader_), &XmlStreamAccess::on_error, this);
}

XmlStream::~XmlStream() {
  if (reader_) xmlFreeTextReader(as_reader(reader_));
}

bool XmlStream::next() {
  attributes_read_ = false;
  int status = xmlTextReaderRead(as_reader(reader_));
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

}  // namespace halcyra::platform
