// Reading lines and numbers out of text: the one way the back end turns text into an integer
// (decimal, hexadecimal, a port, an integer setting) or a floating-point number.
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
// A whole text of decimal digits only (no sign), no larger than max; none for anything else,
// an empty text or a larger value.
std::optional<std::uint64_t> parse_decimal_digits(std::string_view text, std::uint64_t max);
// A whole text of hexadecimal digits in either case (no sign, no "0x"), no larger than max;
// none for anything else, an empty text or a larger value.
std::optional<std::uint64_t> parse_hex_uint64(std::string_view text, std::uint64_t max);

// A port number: one to five decimal digits, nothing else (no sign, no spaces), naming
// 1..65535, or 0..65535 with allow_zero for a caller that lets the system pick (a listener)
// or passes 0 on; none for anything else.
std::optional<std::uint16_t> parse_port(std::string_view text, bool allow_zero = false);

// What parse_double does with a number beyond the range of a double ("1e400", "1e-400").
enum class BeyondRange {
  refuse,  // none
  round,   // infinity or zero (or the nearest subnormal), as C's strtod reads it
};
// A whole text as a decimal floating-point number: an optional sign ("+" or "-"), digits with
// an optional fraction (".5" and "5." too) and an optional exponent ("1e5", "2.5E-3"), or inf,
// infinity, nan in any case; nothing else (no blanks, no hexadecimal form, no second sign),
// read the same in every locale. None for anything else or an empty text.
std::optional<double> parse_double(std::string_view text,
                                   BeyondRange beyond = BeyondRange::refuse);

// An integer setting as a person writes it (an environment variable, a value in a settings
// text): ASCII white space around it is ignored, then an optional sign and decimal digits,
// within [min, max]; none for anything else (empty, not a number, out of range), so that the
// caller keeps its default.
std::optional<std::int64_t> parse_integer_setting(std::string_view text, std::int64_t min,
                                                  std::int64_t max);
// The environment variable `name` read as an integer setting; none when it is unset too.
std::optional<std::int64_t> integer_setting_from_env(const char* name, std::int64_t min,
                                                     std::int64_t max);

}  // namespace halcyra::util
