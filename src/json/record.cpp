#include "json/record.hpp"

#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "json/text_position.hpp"

namespace halcyra::json {

namespace {

// Code points the framework's error texts show escaped besides the ASCII controls: the other
// control characters, spaces other than the ASCII blank, line and paragraph separators, format
// characters, private use, common combining marks and variation selectors (Rust's Debug form
// escapes what is not printable and what extends a grapheme). Unassigned code points and the
// rarer combining marks of other scripts are not listed; they are written as they are.
constexpr std::pair<char32_t, char32_t> kEscapedRanges[] = {
    {0x7F, 0xA0},       {0xAD, 0xAD},        {0x300, 0x36F},   {0x600, 0x605},   {0x61C, 0x61C},
    {0x6DD, 0x6DD},     {0x70F, 0x70F},      {0x1680, 0x1680}, {0x180E, 0x180E}, {0x1AB0, 0x1AFF},
    {0x1DC0, 0x1DFF},   {0x2000, 0x200F},    {0x2028, 0x202F}, {0x205F, 0x2064}, {0x2066, 0x206F},
    {0x20D0, 0x20FF},   {0x3000, 0x3000},    {0x302A, 0x302F}, {0x3099, 0x309A}, {0xE000, 0xF8FF},
    {0xFE00, 0xFE0F},   {0xFE20, 0xFE2F},    {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0xFFFE, 0xFFFF},
    {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
};

bool shown_escaped(char32_t c) {
  if (c < 0x20) return true;
  for (auto [first, last] : kEscapedRanges)
    if (c >= first && c <= last) return true;
  return false;
}

constexpr char32_t kNotACodePoint = 0xFFFFFFFF;

// The code point starting at text[i] and its length in bytes. A byte that starts no valid
// sequence (only values built in code can hold one) is kNotACodePoint of length 1, and is
// copied as it is.
std::pair<char32_t, std::size_t> next_code_point(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  if (lead < 0x80) return {lead, 1};
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || i + length > text.size()) return {kNotACodePoint, 1};
  char32_t c = lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) return {kNotACodePoint, 1};
    c = (c << 6) | (next & 0x3F);
  }
  return {c, length};
}

}  // namespace

// Strings in messages are shown the way the framework's error texts show them: Rust's Debug
// form, quoted, with \" \\ \n \r \t \0 and \u{hex} for the code points above.
std::string debug_quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    auto [c, length] = next_code_point(text, i);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (shown_escaped(c)) {
          out += "\\u{";
          int shift = 20;
          while (shift > 0 && ((c >> shift) & 0xF) == 0) shift -= 4;
          for (; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
          out += '}';
        } else {
          out.append(text.substr(i, length));
        }
    }
    i += length;
  }
  out += '"';
  return out;
}

std::string describe_unexpected(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + format_f64(value.get<double>()) + "`";
    case Json::value_t::string:
      return "string " + debug_quoted(value.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return is_packed_bytes(value) ? "sequence" : "byte array";
    case Json::value_t::discarded:
      return "null";
  }
  return "null";
}

namespace {

[[noreturn]] void fail_at(const Json& value, std::string text, bool key = false) {
  DecodeError error(text);
  error.add_place(value, key);
  throw error;
}

}  // namespace

void fail_invalid_type(const Json& value, std::string_view expected) {
  fail_at(value, "invalid type: " + describe_unexpected(value) + ", expected " +
                     std::string(expected));
}

void fail_integer_out_of_range(const Json& value, std::string_view expected) {
  fail_at(value, "invalid value: " + describe_unexpected(value) + ", expected " +
                     std::string(expected));
}

void fail_missing_field(std::string_view key) {
  throw DecodeError("missing field `" + std::string(key) + "`");
}

void fail_duplicate_field(std::string_view key) {
  throw DecodeError("duplicate field `" + std::string(key) + "`");
}

void fail_duplicate_field(std::string_view key, const Json& member) {
  fail_at(member, "duplicate field `" + std::string(key) + "`", true);
}

void fail_invalid_length(std::size_t length, std::string_view expected) {
  throw DecodeError("invalid length " + std::to_string(length) + ", expected " +
                    std::string(expected));
}

void fail_invalid_value(const Json& value, std::string_view expected) {
  fail_at(value, "invalid value: " + describe_unexpected(value) + ", expected " +
                     std::string(expected));
}

void fail_unknown_variant(std::string_view found, const std::vector<std::string_view>& variants,
                          const Json& value) {
  try {
    fail_unknown_variant(found, variants);
  } catch (DecodeError& error) {
    error.add_place(value);
    throw;
  }
}

void fail_unknown_variant(std::string_view found, const std::vector<std::string_view>& variants) {
  std::string text = "unknown variant `" + std::string(found) + "`, expected ";
  if (variants.empty()) {
    text += "no variants";
  } else if (variants.size() == 1) {
    text += "`" + std::string(variants[0]) + "`";
  } else if (variants.size() == 2) {
    text += "`" + std::string(variants[0]) + "` or `" + std::string(variants[1]) + "`";
  } else {
    text += "one of ";
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (i) text += ", ";
      text += "`" + std::string(variants[i]) + "`";
    }
  }
  throw DecodeError(text);
}

namespace {

// The member or element indexes that lead from node to target, when target lies inside it.
bool path_to(const Json& node, const Json* target, std::vector<std::size_t>& path) {
  if (&node == target) return true;
  if (!node.is_structured()) return false;
  std::size_t index = 0;
  for (auto it = node.begin(); it != node.end(); ++it, ++index) {
    path.push_back(index);
    if (path_to(it.value(), target, path)) return true;
    path.pop_back();
  }
  return false;
}

// Walks a text that parse() has read, so it need not check what it passes over.
class TextWalk {
 public:
  explicit TextWalk(std::string_view text) : text_(text) {}

  // The offset just past the place the path leads to from the document: the end of that value,
  // or with `key` the end of the key of the member the last step names.
  std::size_t end_of(const std::vector<std::size_t>& path, bool key) {
    blanks();
    for (std::size_t step = 0; step < path.size(); ++step) {
      const bool object = text_[at_] == '{';
      ++at_;
      for (std::size_t index = 0;; ++index) {
        blanks();
        if (index > 0) {
          ++at_;  // the comma
          blanks();
        }
        if (object) {
          skip_string();
          if (index == path[step] && key && step + 1 == path.size()) return at_;
          blanks();
          ++at_;  // the colon
          blanks();
        }
        if (index == path[step]) break;
        skip_value();
      }
    }
    skip_value();
    return at_;
  }

 private:
  char at() const { return at_ < text_.size() ? text_[at_] : '\0'; }

  void blanks() {
    while (at() == ' ' || at() == '\n' || at() == '\t' || at() == '\r') ++at_;
  }

  void skip_string() {
    ++at_;
    while (at_ < text_.size() && text_[at_] != '"') at_ += text_[at_] == '\\' ? 2 : 1;
    ++at_;
  }

  void skip_value() {
    const char first = at();
    if (first == '"') return skip_string();
    if (first != '{' && first != '[') {
      while (at_ < text_.size() && std::string_view(" \t\n\r,]}").find(text_[at_]) ==
                                       std::string_view::npos)
        ++at_;
      return;
    }
    std::size_t depth = 0;
    do {
      const char c = at();
      if (c == '"') {
        skip_string();
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') --depth;
      ++at_;
    } while (depth > 0 && at_ < text_.size());
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

void fail_in_text(const DecodeError& error, const Json& document, std::string_view text) {
  std::vector<std::size_t> path;
  bool key = false;
  for (const DecodeError::Place& place : error.places()) {
    path.clear();
    if (path_to(document, place.value, path)) {
      key = place.key;
      break;
    }
    path.clear();  // not in the document (a value a decoder made itself): the next one out
  }
  auto [line, column] = text_line_column(text, TextWalk(text).end_of(path, key));
  throw DecodeError(std::string(error.what()) + position_suffix(line, column));
}

std::vector<std::string> fault_key_chain(const DecodeError& error, const Json& document) {
  std::vector<std::size_t> path;
  bool key = false;
  bool found = false;
  for (const DecodeError::Place& place : error.places()) {
    path.clear();
    if (path_to(document, place.value, path)) {
      key = place.key;
      found = true;
      break;
    }
  }
  std::vector<std::string> chain;
  if (!found) return chain;
  if (key && !path.empty()) path.pop_back();  // the key's fault is its object's
  const Json* node = &document;
  for (std::size_t index : path) {
    auto it = node->begin();
    std::advance(it, static_cast<std::ptrdiff_t>(index));
    chain.push_back(node->is_object() ? std::string(it.key()) : std::to_string(index));
    node = &it.value();
  }
  return chain;
}

void fail_naming_keys(const DecodeError& error, const Json& document) {
  std::string chain;
  for (const std::string& key : fault_key_chain(error, document))
    chain += (chain.empty() ? "" : ".") + key;
  if (chain.empty()) throw DecodeError(error.what());
  throw DecodeError(chain + ": " + error.what());
}

}  // namespace halcyra::json
