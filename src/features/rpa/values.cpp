#include "features/rpa/values.hpp"

#include <re2/re2.h>

#include <cmath>
#include <optional>

#include "app/out_of_memory.hpp"
#include "features/rpa/node_kinds.hpp"
#include "util/error.hpp"
#include "util/text.hpp"
#include "util/text_parse.hpp"

namespace halcyra::rpa {

using json::Json;

namespace {

// \p{Nd} keeps the index class of the placeholder as wide as every decimal digit; the lookup
// then accepts ASCII digits only.
const re2::RE2& variable_pattern() {
  static const re2::RE2 kPattern(
      R"(\$\{([A-Za-z_][A-Za-z0-9_]*(?:\.[A-Za-z0-9_]+|\[\p{Nd}+\])*)\})");
  return kPattern;
}

const re2::RE2& credential_pattern() {
  static const re2::RE2 kPattern(R"(\{\{credential:([A-Za-z0-9_-]{1,80})\}\})");
  return kPattern;
}

// An ASCII decimal index with an optional "+", fitting 64 bits.
std::optional<std::uint64_t> parse_index(std::string_view text) {
  return util::parse_decimal_uint64(text, UINT64_MAX);
}

}  // namespace

Json rpa_lookup_variable_path(std::string_view path, const RpaVariables& variables) {
  std::size_t root_end = path.find_first_of(".[");
  std::string root(path.substr(0, root_end));
  auto found = variables.find(root);
  if (found == variables.end()) throw util::Error("变量 " + root + " 不存在");
  const Json* current = &found->second;
  std::size_t pos = root_end == std::string_view::npos ? path.size() : root_end;
  const std::string whole(path);
  while (pos < path.size()) {
    char c = path[pos];
    if (c == '.') {
      std::size_t end = path.find_first_of(".[", pos + 1);
      if (end == std::string_view::npos) end = path.size();
      std::string_view field = path.substr(pos + 1, end - pos - 1);
      const Json* next = nullptr;
      if (current->is_array()) {
        auto index = parse_index(field);
        if (index && *index < current->size()) next = &(*current)[*index];
      } else if (current->is_object() && !field.empty()) {
        next = json::find_member(*current, field);
      }
      if (next == nullptr)
        throw util::Error("变量路径 " + whole + " 中的 " + std::string(field) + " 不存在");
      current = next;
      pos = end;
    } else if (c == '[') {
      std::size_t close = path.find(']', pos + 1);
      if (close == std::string_view::npos) throw util::Error("变量路径缺少 ]");
      auto index = parse_index(path.substr(pos + 1, close - pos - 1));
      if (!index) throw util::Error("变量路径 " + whole + " 的下标不合法");
      if (!current->is_array() || *index >= current->size())
        throw util::Error("变量路径 " + whole + " 的下标 " + std::to_string(*index) + " 不存在");
      current = &(*current)[*index];
      pos = close + 1;
    } else {
      throw util::Error("变量路径 " + whole + " 不合法");
    }
  }
  return *current;
}

std::string resolve_value_placeholders(std::string_view text, const RpaVariables& variables,
                                       RpaInsertedRanges* inserted) {
  std::string out;
  out.reserve(text.size());
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match[2];
  std::size_t pos = 0;
  while (pos <= text.size() &&
         variable_pattern().Match(input, pos, text.size(), re2::RE2::UNANCHORED, match, 2)) {
    std::size_t start = match[0].data() - text.data();
    out.append(text.substr(pos, start - pos));
    std::size_t begin = out.size();
    append_value_text(out, rpa_lookup_variable_path(
                               std::string_view(match[1].data(), match[1].size()), variables));
    if (inserted && out.size() > begin) inserted->emplace_back(begin, out.size());
    pos = start + match[0].size();
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

Json rpa_resolve_placeholders(std::string_view text, const RpaVariables& variables) {
  std::string_view trimmed = util::trim_unicode(text);
  re2::StringPiece match[2];
  if (variable_pattern().Match(re2::StringPiece(trimmed.data(), trimmed.size()), 0, trimmed.size(),
                               re2::RE2::UNANCHORED, match, 2) &&
      match[0].size() == trimmed.size())
    return rpa_lookup_variable_path(std::string_view(match[1].data(), match[1].size()), variables);
  return Json(resolve_value_placeholders(text, variables));
}

std::string substitute_credentials(
    std::string_view text, const std::function<std::string(const std::string&)>& read_secret,
    const RpaInsertedRanges* inserted) {
  auto inside_inserted = [&](std::size_t offset) {
    if (!inserted) return false;
    for (const auto& [begin, end] : *inserted)
      if (offset >= begin && offset < end) return true;
    return false;
  };
  std::string out;
  out.reserve(text.size());
  std::optional<std::string> failure;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match[2];
  std::size_t copied = 0;
  std::size_t search = 0;
  while (search < text.size() &&
         credential_pattern().Match(input, search, text.size(), re2::RE2::UNANCHORED, match, 2)) {
    std::size_t start = match[0].data() - text.data();
    if (inside_inserted(start)) {
      search = start + 1;
      continue;
    }
    out.append(text.substr(copied, start - copied));
    try {
      out += read_secret(std::string(match[1].data(), match[1].size()));
    } catch (const std::exception& e) {
      failure = app::failure_text(e);
    }
    copied = search = start + match[0].size();
  }
  if (failure) throw util::Error(*failure);
  if (copied < text.size()) out.append(text.substr(copied));
  return out;
}

bool rpa_holds_credential_placeholder(std::string_view text) {
  return credential_pattern().Match(re2::StringPiece(text.data(), text.size()), 0, text.size(),
                                    re2::RE2::UNANCHORED, nullptr, 0);
}

RpaInsertedRanges rpa_credential_placeholder_ranges(std::string_view text) {
  RpaInsertedRanges out;
  if (text.find("{{credential:") == std::string_view::npos) return out;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match[1];
  std::size_t pos = 0;
  while (pos < text.size() &&
         credential_pattern().Match(input, pos, text.size(), re2::RE2::UNANCHORED, match, 1)) {
    std::size_t start = match[0].data() - text.data();
    out.emplace_back(start, start + match[0].size());
    pos = start + match[0].size();
  }
  return out;
}

void append_value_text(std::string& out, const Json& value) {
  if (value.is_null()) return;
  if (value.is_string()) {
    out += value.get_ref<const std::string&>();
    return;
  }
  json::dump_to(out, value);
}

std::string json_value_to_text(const Json& value) {
  std::string out;
  append_value_text(out, value);
  return out;
}

Json rpa_describe_value(const Json& value) {
  const char* type = "null";
  std::string text = "null";
  if (value.is_boolean()) {
    type = "boolean";
    text = value.get<bool>() ? "true" : "false";
  } else if (value.is_number()) {
    type = "number";
    text = json::dump(value);
  } else if (value.is_string()) {
    type = "string";
    text = value.get<std::string>();
  } else if (value.is_array()) {
    type = "array";
    text = json::dump(value);
  } else if (value.is_object()) {
    type = "object";
    text = json::dump(value);
  }
  Json out = Json::object();
  out["type"] = type;
  out["value"] = std::move(text);
  return out;
}

void rpa_set_variable(RpaVariables& variables, const std::string& name, Json value) {
  if (!rpa_is_identifier(name)) throw util::Error("变量名「" + name + "」不合法");
  variables.insert_or_assign(name, std::move(value));
}

std::optional<double> rpa_number_of(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  return util::parse_double(util::trim_unicode(value.get_ref<const std::string&>()),
                           util::BeyondRange::round);
}

double rpa_value_as_number(const Json& value) {
  if (auto number = rpa_number_of(value)) return *number;
  if (value.is_string()) throw util::Error("「" + value.get<std::string>() + "」不是数字");
  throw util::Error(json::dump(value) + " 不是数字");
}

bool rpa_values_equal(const Json& a, const Json& b) {
  auto x = rpa_number_of(a);
  auto y = x ? rpa_number_of(b) : std::nullopt;
  if (x && y) return std::fabs(*x - *y) < 2.220446049250313e-16;
  return json_value_to_text(a) == json_value_to_text(b);
}

Json rpa_value_as_list(Json value) {
  if (value.is_null()) return Json::array();
  if (value.is_array()) return value;
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (util::trim_unicode(text).empty()) return Json::array();
    try {
      Json parsed = json::parse(text);
      if (parsed.is_array()) return parsed;
    } catch (const std::exception&) {
    }
    throw util::Error("「" + text + "」不是列表");
  }
  throw util::Error(json::dump(value) + " 不是列表");
}

Json text_to_json_value(std::string_view text) {
  std::string_view trimmed = util::trim_unicode(text);
  if (trimmed.empty()) return Json("");
  try {
    return json::parse(trimmed);
  } catch (const json::ParseError&) {
    return Json(std::string(text));
  }
}

}  // namespace halcyra::rpa
