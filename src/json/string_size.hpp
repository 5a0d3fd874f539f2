// The size of a JSON string's text, known before it is written.
#pragma once

#include <cstddef>
#include <string_view>

namespace halcyra::json {

// The length of what write_string writes for text (quotes, escapes, a control byte as \u00XX,
// U+FFFD for ill-formed bytes), without writing it: what a reader that will hold the text
// counts against its budget before the text grows.
std::size_t string_text_size(std::string_view text);

}  // namespace halcyra::json
