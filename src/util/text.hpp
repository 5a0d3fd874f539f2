// Small text helpers shared by many features.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <vector>

namespace halcyra::util {

// True for the Unicode White_Space characters (space, tab, line breaks, no-break space,
// ideographic space, the en/em spaces and the rest of the property).
bool is_unicode_whitespace(char32_t c);

// Removes Unicode white space at both ends of UTF-8 text; invalid bytes are never trimmed.
std::string_view trim_unicode(std::string_view text);
// The same at the end only.
std::string_view trim_unicode_end(std::string_view text);

// Appends two lower-case hexadecimal digits per byte to out; nothing else is added.
void hex_encode_bytes(std::string_view bytes, std::string& out);

bool starts_with_ascii_case_insensitive(std::string_view text, std::string_view prefix);
std::string to_ascii_lower(std::string_view text);

// The words of text between runs of ASCII white space (space, tab, line breaks).
std::vector<std::string> split_ascii_whitespace(std::string_view text);

// The pieces of text between separators, empty ones included: "a,,b" gives "a", "", "b";
// "" gives one empty piece; split(text, '\n') gives the lines, with an empty last one when
// the text ends in a line feed. The pieces view text.
std::vector<std::string_view> split(std::string_view text, std::string_view separator);
inline std::vector<std::string_view> split(std::string_view text, char separator) {
  return split(text, std::string_view(&separator, 1));
}
// A text that ends with the call (a file just read) would leave the pieces viewing freed
// memory, also in a range-for over the pieces: it is held in a variable first.
template <typename Text, typename Separator>
  requires std::same_as<Text, std::string>
std::vector<std::string_view> split(Text&& text, Separator separator) = delete;

// Decodes one UTF-8 sequence at text[pos]; answers the code point and advances pos, or
// answers U+FFFD and advances one byte when the bytes are not valid UTF-8.
char32_t decode_utf8(std::string_view text, std::size_t& pos);
bool is_valid_utf8(std::string_view text);
// Replaces every invalid sequence by U+FFFD.
std::string to_valid_utf8(std::string_view text);
void append_utf8(std::string& out, char32_t c);
// The longest start of text within max_bytes that ends at a character boundary: a peer's text
// shown to the user (a refusal, an error) is cut to a sane length without splitting a character.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// Unicode lower-casing of UTF-8 text, one character to one (invalid bytes become U+FFFD).
std::string unicode_lower(std::string_view text);
char32_t unicode_lower_char(char32_t c);
bool is_unicode_upper(char32_t c);

}  // namespace halcyra::util
