// Reading lines and whole numbers out of text.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace halcyra::util {

// The lines of a text: split at line feeds, a carriage return before one dropped, no empty
// last line after a final line feed.
std::vector<std::string_view> split_text_lines(std::string_view text);
// A whole text of decimal digits with an optional sign ("+7", "-12"), as a 64-bit integer;
// none for anything else, an empty text or a value out of range.
std::optional<std::int64_t> parse_decimal_int64(std::string_view text);
// A whole text of decimal digits after an optional "+", no larger than max; none for anything
// else, an empty text or a larger value.
std::optional<std::uint64_t> parse_decimal_uint64(std::string_view text, std::uint64_t max);

}  // namespace halcyra::util
