// A Word document's main part read and edited as XML: its tables as texts, and a hyperlink
// paragraph added where the format wants it.
#pragma once

#include <string>
#include <string_view>

#include "json/json.hpp"

namespace halcyra::rpa {

// The tables of the part (word/document.xml), in document order: each a list of rows, each a
// list of cell texts. A cell's text is its paragraphs' texts joined by a line feed, a tab read
// as a tab and a line break as a line feed; a table nested in a cell is part of that cell's
// text. Entity and character references are decoded. Throws util::Error when the part is no
// well-formed XML.
json::Json read_word_tables(std::string_view xml);

struct WordHyperlinkAdded {
  std::string xml;      // the part with the paragraph in it
  bool strict = false;  // the part is in the Strict vocabulary: its relationships are too
};

// The part with a paragraph holding one hyperlink (relationship `id`, text `text`) added as the
// body's last paragraph: before the body's section properties, which stay its last child. The
// prefixes it writes are the part's own for the two namespaces, or declared on the root element
// where the part has none. Throws util::Error("Word 正文结构无效") when the part has no body,
// util::Error when it is no well-formed XML.
WordHyperlinkAdded add_word_hyperlink(std::string_view xml, std::string_view id,
                                      std::string_view text);

// An id that no relationship of the relationships part has: "rId" and one past the largest
// such number. Throws util::Error when the part is no well-formed XML.
std::string free_word_relationship_id(std::string_view rels);

// The relationships part with an external relationship added (`id`, `type`, `target`), named
// as the part names its own elements (a prefix included), the target escaped as the markup
// needs. Throws util::Error when the part has no Relationships element or is no XML.
std::string add_word_relationship(std::string_view rels, std::string_view id, std::string_view type,
                                  std::string_view target);

}  // namespace halcyra::rpa
