#include "json/record.hpp"

namespace halcyra::json {

namespace {

// Strings in messages are shown the way the framework's error texts show them: quoted, with
// quotes, backslashes and control characters escaped.
std::string debug_quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static const char* hex = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out += hex[c >> 4];
          out += hex[c & 15];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string describe_unexpected(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + format_f64(value.get<double>()) + "`";
    case Json::value_t::string: return "string " + debug_quoted(value.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: return "null";
  }
  return "null";
}

void fail_invalid_type(const Json& value, std::string_view expected) {
  throw DecodeError("invalid type: " + describe_unexpected(value) + ", expected " +
                    std::string(expected));
}

void fail_integer_out_of_range(const Json& value, std::string_view expected) {
  throw DecodeError("invalid value: " + describe_unexpected(value) + ", expected " +
                    std::string(expected));
}

void fail_missing_field(std::string_view key) {
  throw DecodeError("missing field `" + std::string(key) + "`");
}

void fail_duplicate_field(std::string_view key) {
  throw DecodeError("duplicate field `" + std::string(key) + "`");
}

void fail_invalid_length(std::size_t length, std::string_view expected) {
  throw DecodeError("invalid length " + std::to_string(length) + ", expected " +
                    std::string(expected));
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

}  // namespace halcyra::json
