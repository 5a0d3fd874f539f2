// JSON text read the way a browser's JSON.parse reads it: a member given twice keeps its first
// place and its last value, at every level (a command's arguments, stored metadata, canvas
// documents, a server's rows as JSON text).
#pragma once

#include <string_view>

#include "json/json.hpp"

namespace halcyra::json {

// Reads like parse with the rule above. Throws ParseError.
Json parse_last_value_wins(std::string_view text);
// The same with the parse's options (its bound on held memory, say); duplicates never kept.
Json parse_last_value_wins(std::string_view text, const ParseOptions& options);

}  // namespace halcyra::json
