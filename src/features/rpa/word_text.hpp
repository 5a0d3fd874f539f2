// Find and replace in a Word document's text: the text of its runs (w:t), never its markup.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace halcyra::rpa {

struct WordTextReplaced {
  std::string xml;  // the part written back; empty when nothing was found
  std::uint64_t count = 0;
};

// Replaces every occurrence of `search` (plain text, not empty) in the text of the part
// (word/document.xml and the like). Text is matched along each stretch of a paragraph that
// reads as one: across its runs, up to a tab, a break, a drawing, a field mark, a simple
// field's bounds, a nested paragraph or a choice of alternate content's bounds (an mc:Fallback
// repeats its mc:Choice for older readers: replaced too, not counted); the replacement goes
// into the run where the occurrence starts, keeping that run's formatting, and what the
// occurrence took from the runs after it is removed from them. Element names, attributes,
// comments and the like are copied as they mean. Throws util::Error when the part is no
// well-formed XML.
WordTextReplaced replace_word_text(std::string_view xml, std::string_view search,
                                   std::string_view replace);

}  // namespace halcyra::rpa
