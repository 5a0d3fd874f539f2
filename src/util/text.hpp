// Small text helpers shared by many features.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace halcyra::util {

// True for the Unicode White_Space characters (space, tab, line breaks, no-break space,
// ideographic space, the en/em spaces and the rest of the property).
bool is_unicode_whitespace(char32_t c);

// Removes Unicode white space at both ends of UTF-8 text; invalid bytes are never trimmed.
std::string_view trim_unicode(std::string_view text);

// Appends two lower-case hexadecimal digits per byte to out; nothing else is added.
void hex_encode_bytes(std::string_view bytes, std::string& out);

bool starts_with_ascii_case_insensitive(std::string_view text, std::string_view prefix);
std::string to_ascii_lower(std::string_view text);

// The words of text between runs of ASCII white space (space, tab, line breaks).
std::vector<std::string> split_ascii_whitespace(std::string_view text);

// The pieces of text between separators, empty pieces included: "a++b" gives "a", "", "b";
// an empty text gives one empty piece. The pieces point into text.
std::vector<std::string_view> split(std::string_view text, char separator);

// Decodes one UTF-8 sequence at text[pos]; answers the code point and advances pos, or
// answers U+FFFD and advances one byte when the bytes are not valid UTF-8.
char32_t decode_utf8(std::string_view text, std::size_t& pos);
bool is_valid_utf8(std::string_view text);
// Replaces every invalid sequence by U+FFFD.
std::string to_valid_utf8(std::string_view text);

}  // namespace halcyra::util
