#include "json/syntax_check.hpp"

#include <algorithm>
#include <charconv>
#include <unordered_set>
#include <vector>

namespace halcyra::json::detail {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Well-formed UTF-8 as Unicode defines it: no overlong forms, no surrogates, nothing above
// U+10FFFF.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (s.size() - i < length) return false;
    auto second = static_cast<unsigned char>(s[i + 1]);
    if (second < low || second > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      auto next = static_cast<unsigned char>(s[i + k]);
      if (next < 0x80 || next > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

// A number the reader turns into a float is refused when it is too large for a double; one too
// small reads as zero. from_chars says "out of range" for both, so the side is told by the
// decimal exponent of the first significant digit.
bool overflows_double(std::string_view token) {
  double value = 0;
  auto result = std::from_chars(token.data(), token.data() + token.size(), value);
  if (result.ec != std::errc::result_out_of_range) return false;
  std::size_t i = token.front() == '-' ? 1 : 0;
  long integer_digits = 0;
  long first_significant = -1;  // position among all mantissa digits
  long position = 0;
  bool in_fraction = false;
  for (; i < token.size() && token[i] != 'e' && token[i] != 'E'; ++i) {
    if (token[i] == '.') {
      in_fraction = true;
      continue;
    }
    if (!in_fraction) ++integer_digits;
    if (first_significant < 0 && token[i] != '0') first_significant = position;
    ++position;
  }
  if (first_significant < 0) return false;
  long exponent = 0;
  if (i < token.size()) {
    ++i;
    bool negative = token[i] == '-';
    if (token[i] == '+' || token[i] == '-') ++i;
    for (; i < token.size() && exponent < 100000; ++i) exponent = exponent * 10 + (token[i] - '0');
    if (negative) exponent = -exponent;
  }
  return integer_digits - 1 - first_significant + exponent > 0;
}

struct Fault {
  SyntaxFault fault;
};

// A walk over the text that mirrors the framework reader's grammar and its checks, in the
// same order, so that the first fault it meets is the one the framework reported.
class Checker {
 public:
  Checker(std::string_view text, const ParseOptions& options) : s_(text), options_(options) {}

  void run() {
    value();
    while (!frames_.empty()) step();
    if (skip_whitespace()) fail_ahead("trailing characters");
  }

 private:
  struct Frame {
    bool object;
    bool first = true;
    std::unordered_set<std::string> keys;
  };

  // Where the framework points: just past a byte it consumed, or at the byte it peeked
  // (which, at the end of the text, is the end).
  [[noreturn]] void fail_here(std::string cause) { throw Fault{{std::move(cause), i_}}; }
  [[noreturn]] void fail_ahead(std::string cause) {
    throw Fault{{std::move(cause), std::min(s_.size(), i_ + 1)}};
  }

  bool at_end() const { return i_ >= s_.size(); }

  // True when a byte follows the blanks.
  bool skip_whitespace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r'))
      ++i_;
    return i_ < s_.size();
  }

  void value() {
    if (!skip_whitespace()) fail_ahead("EOF while parsing a value");
    switch (s_[i_]) {
      case 'n':
        ++i_;
        return ident("ull");
      case 't':
        ++i_;
        return ident("rue");
      case 'f':
        ++i_;
        return ident("alse");
      case '-':
        return number();
      case '"':
        ++i_;
        return string(false);
      case '[':
        return open(false);
      case '{':
        return open(true);
      default:
        if (is_digit(s_[i_])) return number();
        fail_ahead("expected value");
    }
  }

  void open(bool object) {
    if (frames_.size() >= options_.max_depth) fail_ahead("recursion limit exceeded");
    ++i_;
    frames_.emplace_back().object = object;
  }

  // One step inside the innermost open container: its end, or its next element or member.
  void step() {
    Frame& frame = frames_.back();
    const bool object = frame.object;
    const char close = object ? '}' : ']';
    if (!skip_whitespace())
      fail_ahead(object ? "EOF while parsing an object" : "EOF while parsing a list");
    char c = s_[i_];
    if (c == close) {
      ++i_;
      frames_.pop_back();
      return;
    }
    if (frame.first) {
      frame.first = false;
      if (object && c != '"') fail_ahead("key must be a string");
    } else if (c == ',') {
      ++i_;
      if (!skip_whitespace()) fail_ahead("EOF while parsing a value");
      c = s_[i_];
      if (c == close) fail_ahead("trailing comma");
      if (object && c != '"') fail_ahead("key must be a string");
    } else {
      fail_ahead(object ? "expected `,` or `}`" : "expected `,` or `]`");
    }
    if (!object) return value();
    ++i_;  // the key's opening quote
    string(!options_.keep_duplicates);
    // The frame is looked up again: nothing has been pushed since, but keep it obvious.
    if (!options_.keep_duplicates && !frames_.back().keys.insert(key_).second)
      fail_here("duplicate field `" + key_ + "`");
    if (!skip_whitespace()) fail_ahead("EOF while parsing an object");
    if (s_[i_] != ':') fail_ahead("expected `:`");
    ++i_;
    value();
  }

  void ident(std::string_view rest) {
    for (char expected : rest) {
      if (at_end()) fail_here("EOF while parsing a value");
      if (s_[i_++] != expected) fail_here("expected ident");
    }
  }

  void number() {
    const std::size_t start = i_;
    if (s_[i_] == '-') ++i_;
    if (at_end()) fail_here("EOF while parsing a value");
    char c = s_[i_++];
    if (c == '0') {
      if (!at_end() && is_digit(s_[i_])) fail_ahead("invalid number");
    } else if (is_digit(c)) {
      while (!at_end() && is_digit(s_[i_])) ++i_;
    } else {
      fail_here("invalid number");
    }
    if (!at_end() && s_[i_] == '.') {
      ++i_;
      const std::size_t digits_start = i_;
      while (!at_end() && is_digit(s_[i_])) ++i_;
      if (i_ == digits_start) fail_ahead(at_end() ? "EOF while parsing a value" : "invalid number");
    }
    if (!at_end() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (!at_end() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (at_end()) fail_here("EOF while parsing a value");
      if (!is_digit(s_[i_++])) fail_here("invalid number");
      while (!at_end() && is_digit(s_[i_])) ++i_;
    }
    if (overflows_double(s_.substr(start, i_ - start))) fail_here("number out of range");
  }

  // A string after its opening quote. Keys are decoded into key_ for the duplicate check.
  void string(bool decode) {
    key_.clear();
    bool well_formed = true;
    std::size_t run = i_;
    for (;;) {
      while (!at_end()) {
        auto c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++i_;
      }
      std::string_view raw = s_.substr(run, i_ - run);
      well_formed = well_formed && valid_utf8(raw);
      if (decode) key_.append(raw);
      if (at_end()) fail_here("EOF while parsing a string");
      const char c = s_[i_++];
      if (c == '"') break;
      if (c != '\\') fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      escape(decode);
      run = i_;
    }
    // The framework checks the text of a string once it has read all of it.
    if (!well_formed) fail_here("invalid unicode code point");
  }

  void escape(bool decode) {
    if (at_end()) fail_here("EOF while parsing a string");
    const char c = s_[i_++];
    char plain;
    switch (c) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u': {
        unsigned code = hex4();
        if (code >= 0xDC00 && code <= 0xDFFF) fail_here("lone leading surrogate in hex escape");
        if (code >= 0xD800 && code <= 0xDBFF) {
          for (char expected : {'\\', 'u'}) {
            if (at_end()) fail_here("EOF while parsing a string");
            if (s_[i_++] != expected) fail_here("unexpected end of hex escape");
          }
          unsigned low = hex4();
          if (low < 0xDC00 || low > 0xDFFF) fail_here("lone leading surrogate in hex escape");
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        if (decode) append_utf8(key_, code);
        return;
      }
      default:
        fail_here("invalid escape");
    }
    if (decode) key_ += plain;
  }

  // Four hex digits, read as a block: too few left is an unfinished string.
  unsigned hex4() {
    if (s_.size() - i_ < 4) {
      i_ = s_.size();
      fail_here("EOF while parsing a string");
    }
    unsigned code = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
      int digit = hex_value(s_[i_ + k]);
      ok = ok && digit >= 0;
      code = code * 16 + static_cast<unsigned>(std::max(digit, 0));
    }
    i_ += 4;
    if (!ok) fail_here("invalid escape");
    return code;
  }

  std::string_view s_;
  const ParseOptions& options_;
  std::size_t i_ = 0;
  std::vector<Frame> frames_;
  std::string key_;
};

}  // namespace

std::optional<SyntaxFault> find_first_fault(std::string_view text, const ParseOptions& options) {
  try {
    Checker(text, options).run();
  } catch (Fault& fault) {
    return std::move(fault.fault);
  }
  return std::nullopt;
}

std::pair<std::size_t, std::size_t> locate(std::string_view text, std::size_t index) {
  index = std::min(index, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, index - line_start};
}

}  // namespace halcyra::json::detail
