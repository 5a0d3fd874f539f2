// A pull reader of XML documents on libxml2's streaming reader (loaded on first use,
// lazy_xml2.cpp), for large documents that must never be held as a tree (spreadsheet sheets).
// The bytes come from a callback, so a document can be read straight out of an archive.
// Entities are not substituted and nothing is fetched from the network.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace halcyra::platform {

class XmlStream {
 public:
  enum class Node { kElement, kEnd, kText, kOther };

  // `pull` fills up to n bytes and answers how many; 0 ends the document. With huge_nodes a
  // text node or attribute may pass libxml2's 10 MB bound (libxml2's huge-input option), for
  // documents whose source bounds them already (an archive entry by its limits); since that
  // option also lifts libxml2's bound on what entities expand to, such a document may declare
  // no entity (a document type declaration without any, as old manifests carry, is read).
  explicit XmlStream(std::function<std::size_t(char*, std::size_t)> pull, bool huge_nodes = false);
  XmlStream(const XmlStream&) = delete;
  XmlStream& operator=(const XmlStream&) = delete;
  ~XmlStream();

  // The next node; false at the end. Throws util::Error with libxml2's description (or the
  // pull callback's own failure) when the document is damaged.
  bool next();
  Node node() const { return node_; }
  // An element's or end tag's local name (no prefix).
  std::string_view name() const;
  // Its name as written, prefix included ("w:t").
  std::string_view qualified_name() const;
  // The namespace its name is in; empty for none.
  std::string_view namespace_uri() const;
  // Text, CDATA and white space: its text.
  std::string_view text() const;
  bool is_empty_element() const;  // <x/>: no end node follows
  int depth() const;
  // The attributes of the current element, by local name (prefixes dropped; namespace
  // declarations are left out).
  const std::vector<std::pair<std::string, std::string>>& attributes();
  // The attribute of that local name, or null.
  const std::string* attribute(std::string_view local_name);
  // The namespace declarations written on the current element: (prefix, namespace) pairs, the
  // prefix empty for a default namespace.
  std::vector<std::pair<std::string, std::string>> namespace_declarations();

  // For a copy of the document with some of it changed: the current node written back as XML
  // with the same meaning (an element's start tag with its attributes and namespace
  // declarations as named, "/>" when it is empty; an end tag; text, CDATA, a comment, a
  // processing instruction), characters escaped as the markup needs. Throws util::Error for a
  // document type declaration or an entity reference, which a copy cannot keep.
  void append_as_written(std::string& out);
  // The XML declaration a copy starts with, after the first node: version 1.0, UTF-8, and
  // standalone as the document said.
  std::string declaration() const;

 private:
  void* reader_;
  std::function<std::size_t(char*, std::size_t)> pull_;
  bool huge_nodes_ = false;
  std::string tail_;  // the last bytes pulled, for a declaration cut between two pulls
  std::string error_;
  std::exception_ptr failed_allocation_;
  Node node_ = Node::kOther;
  bool attributes_read_ = false;
  std::vector<std::pair<std::string, std::string>> attributes_;
  friend struct XmlStreamAccess;
};

// Skips the rest of the element just read (its end included); nothing for an empty one.
void xml_skip_element(XmlStream& xml);

// A small part (a relationships part, content types, a workbook) copied node by node with one
// change: `child(prefix)`, the markup made for the prefix the parent carries ("" or "pr:", so
// a new element lands in the parent's namespace however the part names it), added as the last
// child of the first element of local name `parent` at that depth (an empty one opened for
// it), and the elements `drop` answers true for left out with all they hold. A null child adds
// nothing. Throws util::Error("the part has no " + parent) when no such element is there,
// and as the stream does for a part that is no XML.
std::string xml_add_child(std::string_view text, std::string_view parent, int depth,
                          const std::function<std::string(const std::string& prefix)>& child,
                          const std::function<bool(XmlStream&)>& drop = {});

// A pull callback that reads the text given (which must outlive the stream).
std::function<std::size_t(char*, std::size_t)> xml_pull_from(std::string_view text);

// Text as XML character data: "&", "<" and ">" as entities, a carriage return as "&#13;".
std::string xml_escape_text(std::string_view text);
// Text as an attribute's value between double quotes: also '"' as an entity and a tab, a line
// feed and a carriage return as references, which a parser would otherwise read back as spaces.
std::string xml_escape_attribute(std::string_view text);

}  // namespace halcyra::platform
