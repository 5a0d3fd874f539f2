#include <charconv>
#include <cmath>
#include <cstring>

#include "json/json.hpp"

namespace halcyra::json {

namespace {

// Which bytes need an escape: quote, backslash and the control characters below 0x20.
constexpr bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

void write_value(std::string& out, const Json& value);
void write_pretty(std::string& out, const Json& value, int depth);

void write_integer(std::string& out, std::int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void write_unsigned(std::string& out, std::uint64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void write_value(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: out += "null"; return;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer:
      write_integer(out, value.get_ref<const Json::number_integer_t&>());
      return;
    case Json::value_t::number_unsigned:
      write_unsigned(out, value.get_ref<const Json::number_unsigned_t&>());
      return;
    case Json::value_t::number_float:
      write_f64(out, value.get_ref<const Json::number_float_t&>());
      return;
    case Json::value_t::string: write_string(out, value.get_ref<const std::string&>()); return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value.get_ref<const Json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        write_value(out, element);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        write_string(out, key);
        out += ':';
        write_value(out, member);
      }
      out += '}';
      return;
    }
    case Json::value_t::binary: {
      // Bytes are written as an array of numbers, the way the framework serialises them.
      out += '[';
      bool first = true;
      for (auto byte : value.get_binary()) {
        if (!first) out += ',';
        first = false;
        write_unsigned(out, byte);
      }
      out += ']';
      return;
    }
  }
}

void indent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth) * 2, ' '); }

void write_pretty(std::string& out, const Json& value, int depth) {
  if (value.is_array() && !value.empty()) {
    out += "[\n";
    bool first = true;
    for (const auto& element : value.get_ref<const Json::array_t&>()) {
      if (!first) out += ",\n";
      first = false;
      indent(out, depth + 1);
      write_pretty(out, element, depth + 1);
    }
    out += '\n';
    indent(out, depth);
    out += ']';
    return;
  }
  if (value.is_object() && !value.empty()) {
    out += "{\n";
    bool first = true;
    for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
      if (!first) out += ",\n";
      first = false;
      indent(out, depth + 1);
      write_string(out, key);
      out += ": ";
      write_pretty(out, member, depth + 1);
    }
    out += '\n';
    indent(out, depth);
    out += '}';
    return;
  }
  write_value(out, value);
}

}  // namespace

void write_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const char* run = p;
    while (p < end && !needs_escape(static_cast<unsigned char>(*p))) ++p;
    out.append(run, p);
    if (p == end) break;
    unsigned char c = static_cast<unsigned char>(*p++);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
        out.append(esc, 6);
      }
    }
  }
  out += '"';
}

void write_f64(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // Shortest round-trip digits and decimal exponent, then laid out: plain notation while
  // the decimal point falls within 16 digits of the number, scientific with a bare exponent
  // otherwise.
  char sci[32];
  auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  std::string_view s(sci, static_cast<std::size_t>(res.ptr - sci));
  bool negative = false;
  if (!s.empty() && s[0] == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  auto e_pos = s.find('e');
  std::string_view mantissa = s.substr(0, e_pos);
  int exponent = 0;
  std::from_chars(s.data() + e_pos + 1 + (s[e_pos + 1] == '+' ? 1 : 0), s.data() + s.size(),
                  exponent);
  char digits[20];
  int length = 0;
  for (char c : mantissa)
    if (c != '.') digits[length++] = c;
  // value = 0.digits * 10^kk
  int kk = exponent + 1;
  if (negative) out += '-';
  if (length == 1 && digits[0] == '0') {
    out += "0.0";
    return;
  }
  if (kk >= length && kk <= 16) {
    out.append(digits, static_cast<std::size_t>(length));
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits + kk, static_cast<std::size_t>(length - kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits, static_cast<std::size_t>(length));
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits + 1, static_cast<std::size_t>(length - 1));
    }
    out += 'e';
    char buf[8];
    auto r = std::to_chars(buf, buf + sizeof buf, kk - 1);
    out.append(buf, r.ptr);
  }
}

std::string format_f64(double value) {
  std::string out;
  write_f64(out, value);
  return out;
}

void dump_to(std::string& out, const Json& value) { write_value(out, value); }

std::string dump(const Json& value) {
  std::string out;
  out.reserve(128);
  write_value(out, value);
  return out;
}

std::string dump_pretty(const Json& value) {
  std::string out;
  write_pretty(out, value, 0);
  return out;
}

const Json* find_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  for (const auto& [k, v] : object.get_ref<const Json::object_t&>())
    if (k == key) return &v;
  return nullptr;
}

}  // namespace halcyra::json
