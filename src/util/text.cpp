#include "util/text.hpp"
#include "util/shown_name.hpp"
#include "util/quoted_head.hpp"
#include "util/text_parse.hpp"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <locale.h>
#include <wctype.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace halcyra::util {

bool is_unicode_whitespace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

char32_t decode_utf8(std::string_view text, std::size_t& pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int length = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    length = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    ++pos;
    return 0xFFFD;
  }
  if (pos + length > text.size()) {
    ++pos;
    return 0xFFFD;
  }
  for (int i = 1; i < length; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return 0xFFFD;
  }
  pos += length;
  return cp;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Runs of ASCII, 32 bytes and then eight at a time: most text is mostly ASCII.
#if defined(__SSE2__)
    while (pos + 32 <= text.size()) {
      const auto* at = reinterpret_cast<const __m128i*>(text.data() + pos);
      const __m128i both = _mm_or_si128(_mm_loadu_si128(at), _mm_loadu_si128(at + 1));
      if (_mm_movemask_epi8(both) != 0) break;
      pos += 32;
    }
#endif
    while (pos + 8 <= text.size()) {
      std::uint64_t chunk;
      std::memcpy(&chunk, text.data() + pos, 8);
      if (chunk & 0x8080808080808080ull) break;
      pos += 8;
    }
    if (pos >= text.size()) break;
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    std::size_t before = pos;
    char32_t cp = decode_utf8(text, pos);
    if (cp == 0xFFFD && pos - before == 1 && static_cast<unsigned char>(text[before]) >= 0x80)
      return false;
  }
  return true;
}

std::vector<std::string_view> split_text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::optional<std::uint64_t> parse_decimal_uint64(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return parse_decimal_digits(text, max);
}

std::optional<std::uint64_t> parse_decimal_digits(std::string_view text, std::uint64_t max) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (digit > max || value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::int64_t> parse_decimal_int64(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return std::nullopt;
  // Accumulated negatively so that the most negative value fits.
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    int digit = text[i] - '0';
    if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    value = -value;
  }
  return value;
}

std::optional<std::uint64_t> parse_hex_uint64(std::string_view text, std::uint64_t max) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    std::uint64_t digit = 0;
    if (c >= '0' && c <= '9')
      digit = static_cast<std::uint64_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<std::uint64_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      digit = static_cast<std::uint64_t>(c - 'A' + 10);
    else
      return std::nullopt;
    if (digit > max || value > (max - digit) / 16) return std::nullopt;
    value = value * 16 + digit;
  }
  return value;
}

std::optional<std::uint16_t> parse_port(std::string_view text, bool allow_zero) {
  if (text.size() > 5) return std::nullopt;
  auto value = parse_decimal_digits(text, 65535);
  if (!value || (*value == 0 && !allow_zero)) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

std::optional<double> parse_double(std::string_view text, BeyondRange beyond) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  double value = 0;
  if (text.front() != '.' && (text.front() < '0' || text.front() > '9')) {
    // Only the words remain; from_chars would also take "nan(...)".
    if (text.size() > 8) return std::nullopt;
    std::string word = to_ascii_lower(text);
    if (word == "inf" || word == "infinity")
      value = std::numeric_limits<double>::infinity();
    else if (word == "nan")
      value = std::numeric_limits<double>::quiet_NaN();
    else
      return std::nullopt;
    return negative ? -value : value;
  }
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (end != text.data() + text.size()) return std::nullopt;
  if (error == std::errc::result_out_of_range) {
    if (beyond == BeyondRange::refuse) return std::nullopt;
    // from_chars does not tell overflow from underflow; strtod in the C locale rounds both.
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
    std::string copy(text);
    value = ::strtod_l(copy.c_str(), nullptr, c_locale);
  } else if (error != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::optional<std::int64_t> parse_integer_setting(std::string_view text, std::int64_t min,
                                                  std::int64_t max) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
  auto value = parse_decimal_int64(text);
  if (!value || *value < min || *value > max) return std::nullopt;
  return value;
}

std::optional<std::int64_t> integer_setting_from_env(const char* name, std::int64_t min,
                                                     std::int64_t max) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return parse_integer_setting(value, min, max);
}

std::string to_valid_utf8(std::string_view text) {
  // Text that is valid already (nearly all: paths, program output) is copied as it stands, after
  // the check's ASCII runs of eight bytes instead of a decode of every character.
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t before = pos;
    char32_t cp = decode_utf8(text, pos);
    if (cp == 0xFFFD && pos - before == 1 && static_cast<unsigned char>(text[before]) >= 0x80) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(before, pos - before));
    }
  }
  return out;
}

std::string_view trim_unicode(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t pos = start;
    char32_t cp = decode_utf8(text, pos);
    if (!is_unicode_whitespace(cp)) break;
    start = pos;
  }
  return trim_unicode_end(text.substr(start));
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // Back from the cut to the first byte of the character it falls in (at most four bytes);
  // the cut moves there when that character would not end within max_bytes. Bytes that are
  // not UTF-8 are cut where they stand.
  std::size_t lead = max_bytes;
  while (lead > 0 && max_bytes - lead < 3 && (byte(lead) & 0xC0) == 0x80) --lead;
  const unsigned char b = byte(lead);
  const std::size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  return text.substr(0, length > max_bytes - lead && lead < max_bytes ? lead : max_bytes);
}

std::string quoted_head(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  return std::string(utf8_prefix(text, max_bytes)) + "… (" + std::to_string(text.size()) +
         " bytes)";
}

std::string_view trim_unicode_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // Step back to the first byte of the last sequence.
    std::size_t begin = end - 1;
    while (begin > 0 && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80 &&
           end - begin < 4)
      --begin;
    std::size_t pos = begin;
    char32_t cp = decode_utf8(text, pos);
    if (pos != end || !is_unicode_whitespace(cp)) break;
    end = begin;
  }
  return text.substr(0, end);
}

void hex_encode_bytes(std::string_view bytes, std::string& out) {
  static constexpr char hex[] = "0123456789abcdef";
  out.reserve(out.size() + bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
}

bool starts_with_ascii_case_insensitive(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

std::string to_ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::vector<std::string> split_ascii_whitespace(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    std::size_t begin = i;
    while (i < text.size() && !space(text[i])) ++i;
    if (i > begin) words.emplace_back(text.substr(begin, i - begin));
  }
  return words;
}

std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + separator.size();
  }
}

namespace {
locale_t utf8_locale() {
  static locale_t locale = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l ? l : ::newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  }();
  return locale;
}
}  // namespace

char32_t unicode_lower_char(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), utf8_locale()));
}

bool is_unicode_upper(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return ::iswupper_l(static_cast<wint_t>(c), utf8_locale()) != 0;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    unsigned char b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      out += static_cast<char>((b >= 'A' && b <= 'Z') ? b + 32 : b);
      ++pos;
      continue;
    }
    append_utf8(out, unicode_lower_char(decode_utf8(text, pos)));
  }
  return out;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte "\xHH" stands for at text[at], or -1: only the bytes the display form escapes
// (0x80 and up, and the backslash itself) are read so.
int escaped_byte(std::string_view text, std::size_t at) {
  if (at + 4 > text.size() || text[at] != '\\' || text[at + 1] != 'x') return -1;
  const int high = hex_value(text[at + 2]), low = hex_value(text[at + 3]);
  if (high < 0 || low < 0) return -1;
  const int value = high * 16 + low;
  return value >= 0x80 || value == '\\' ? value : -1;
}

}  // namespace

std::string shown_name(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size());
  auto escape = [&](unsigned char b) {
    out += "\\x";
    out += digits[b >> 4];
    out += digits[b & 15];
  };
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t from = pos;
    const char32_t c = decode_utf8(bytes, pos);
    const bool replacement_written = pos - from == 3 && bytes.substr(from, 3) == "\xEF\xBF\xBD";
    if (c == 0xFFFD && !replacement_written) {
      escape(static_cast<unsigned char>(bytes[from]));
      pos = from + 1;
    } else if (escaped_byte(bytes, from) >= 0) {
      // A valid name's own "\xHH" keeps its backslash apart from an escape.
      escape('\\');
    } else {
      out.append(bytes.substr(from, pos - from));
    }
  }
  return out;
}

std::string name_from_shown(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const int byte = escaped_byte(text, i);
    if (byte >= 0) {
      out += static_cast<char>(byte);
      i += 4;
    } else {
      out += text[i++];
    }
  }
  return out;
}

}  // namespace halcyra::util
