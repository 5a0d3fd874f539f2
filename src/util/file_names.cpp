#include "util/file_names.hpp"

#include "util/text.hpp"

namespace halcyra::util {

namespace {

// The longest extension of a name that is kept whole when the name is cut.
constexpr std::size_t kExtensionBytes = 16;

// The text with what no name holds replaced: NUL, "/" and the control characters by "_",
// invalid UTF-8 by U+FFFD.
std::string clean_name_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      out += (byte < 0x20 || byte == 0x7f || byte == '/') ? '_' : static_cast<char>(byte);
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    const char32_t c = decode_utf8(text, pos);
    if (c == 0xFFFD && pos - start == 1) {
      out += "\xEF\xBF\xBD";  // a byte that starts no character
    } else if (c >= 0x80 && c <= 0x9f) {
      out += '_';  // a control character of the second range
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  return out;
}

}  // namespace

std::string file_name_from_data(std::string_view name, std::string_view ending) {
  std::string stem = clean_name_text(name);
  std::string end = clean_name_text(ending);
  if (ending.empty()) {
    const std::size_t dot = stem.rfind('.');
    if (dot != std::string::npos && dot > 0 && stem.size() - dot <= 1 + kExtensionBytes) {
      end = stem.substr(dot);
      stem.resize(dot);
    }
  }
  if (end.size() > kFileNameBytes) end = std::string(utf8_prefix(end, kFileNameBytes));
  std::string out(utf8_prefix(stem, kFileNameBytes - end.size()));
  out += end;
  if (out.empty() || out == "." || out == "..") return "_";
  return out;
}

std::string name_as_given(std::string_view given) {
  return trim_unicode(given).empty() ? std::string() : std::string(given);
}

}  // namespace halcyra::util
