// Names the first fault of a document the way the front end's framework named it.
//
// The reader runs nlohmann's parser for speed; when that fails, this walks the text again with
// the framework reader's grammar to find the cause text and the exact position it reported.
// Only the failure path pays for it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "json/json.hpp"

namespace halcyra::json::detail {

struct SyntaxFault {
  std::string cause;
  std::size_t index;  // byte offset the position is computed from, see locate()
};

// The first fault of text under options (syntax, a member given twice unless kept, nesting
// deeper than max_depth), or nothing when the document is well formed.
std::optional<SyntaxFault> find_first_fault(std::string_view text, const ParseOptions& options);

// Line and column of a byte offset as the framework counts them: the line is one more than the
// line feeds before the offset, the column is the number of bytes between the last of those
// line feeds and the offset. A fault found on a byte already read points just past it (its
// 1-based column); one found by looking ahead points at the byte looked at.
std::pair<std::size_t, std::size_t> locate(std::string_view text, std::size_t index);

}  // namespace halcyra::json::detail
