#include "features/rpa/nodes_text.hpp"

#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "features/rpa/node_results.hpp"
#include "features/rpa/nodes_markdown.hpp"
#include "features/rpa/nodes_markup.hpp"
#include "features/rpa/nodes_pattern.hpp"
#include "features/rpa/params.hpp"
#include "features/rpa/regex.hpp"
#include "features/rpa/values.hpp"
#include "util/error.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace halcyra::rpa {

namespace {


std::u32string to_chars(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) out.push_back(util::decode_utf8(text, pos));
  return out;
}

std::string from_chars(std::u32string_view chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) util::append_utf8(out, c);
  return out;
}

using CaseFunction = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

std::string map_case(std::string_view text, CaseFunction function) {
  if (text.empty()) return {};
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 4))
    throw util::Error("文本过长");
  UErrorCode status = U_ZERO_ERROR;
  int32_t units = 0;
  std::u16string wide(text.size(), u'\0');
  u_strFromUTF8WithSub(wide.data(), static_cast<int32_t>(wide.size()), &units, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) throw util::Error("大小写转换不可用：无法读取 ICU");
  wide.resize(static_cast<std::size_t>(units));
  // Full mappings grow a text by at most three times.
  std::u16string mapped(wide.size() * 3 + 4, u'\0');
  int32_t length = function(mapped.data(), static_cast<int32_t>(mapped.size()), wide.data(),
                            static_cast<int32_t>(wide.size()), "", &status);
  if (U_FAILURE(status)) throw util::Error("大小写转换失败");
  std::string out(static_cast<std::size_t>(length) * 3 + 4, '\0');
  int32_t bytes = 0;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &bytes, mapped.data(), length,
                     0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) throw util::Error("大小写转换失败");
  out.resize(static_cast<std::size_t>(bytes));
  return out;
}

bool is_space(char32_t c) { return util::is_unicode_whitespace(c); }

std::string strip(std::string_view text, bool left, bool right) {
  std::u32string chars = to_chars(text);
  std::size_t begin = 0;
  std::size_t end = chars.size();
  if (left)
    while (begin < end && is_space(chars[begin])) ++begin;
  if (right)
    while (end > begin && is_space(chars[end - 1])) --end;
  return from_chars(std::u32string_view(chars).substr(begin, end - begin));
}

// The first character upper-cased, the rest lower-cased.
std::string capitalize(std::string_view word) {
  if (word.empty()) return {};
  std::size_t pos = 0;
  util::decode_utf8(word, pos);
  return rpa_unicode_upper(word.substr(0, pos)) + rpa_unicode_lower(word.substr(pos));
}

std::string change_case(std::string_view input, const std::string& mode) {
  if (mode == "upper") return rpa_unicode_upper(input);
  if (mode == "lower") return rpa_unicode_lower(input);
  if (mode == "capitalize") return capitalize(input);
  std::string out;
  bool first = true;
  for (std::string_view piece : util::split(input, ' ')) {
    if (!first) out += ' ';
    first = false;
    out += capitalize(piece);
  }
  return out;
}

json::Json split_text(std::string_view input, std::string_view separator) {
  json::Json list = json::Json::array();
  if (separator.empty()) {
    for (std::size_t pos = 0; pos < input.size();) {
      std::size_t start = pos;
      util::decode_utf8(input, pos);
      list.push_back(std::string(input.substr(start, pos - start)));
    }
    return list;
  }
  for (std::string_view piece : util::split(input, separator)) list.push_back(std::string(piece));
  return list;
}

std::string substring(std::string_view input, std::int64_t start, std::int64_t end) {
  std::u32string chars = to_chars(input);
  auto n = static_cast<std::int64_t>(chars.size());
  if (start < 0) start = start < std::numeric_limits<std::int64_t>::min() + n ? -1 : start + n;
  if (end < 0) end = end < std::numeric_limits<std::int64_t>::min() + n + 1 ? -1 : end + n + 1;
  std::int64_t e = std::clamp<std::int64_t>(end, 0, n);
  std::int64_t s = start < 0 ? 0 : std::min({start, n, e});
  return from_chars(std::u32string_view(chars).substr(static_cast<std::size_t>(s),
                                                      static_cast<std::size_t>(e - s)));
}

std::string pad_text(RpaExecutionContext& context, const RpaNode& node) {
  std::string input = rpa_text_param(context, node, "input");
  auto n = static_cast<std::int64_t>(rpa_char_count(input));
  std::int64_t length = rpa_int_param(context, node, "length", n);
  std::string pad = rpa_text_param(context, node, "pad");
  std::string side = rpa_text_param(context, node, "side");
  if (length <= n) return input;
  std::u32string pad_chars = pad.empty() ? std::u32string(U" ") : to_chars(pad);
  auto missing = static_cast<std::uint64_t>(length - n);
  if (missing > 10'000'000) throw util::Error("填充长度过大");
  std::u32string run;
  run.reserve(static_cast<std::size_t>(missing));
  while (run.size() < missing) run.push_back(pad_chars[run.size() % pad_chars.size()]);
  return side == "padLeft" ? from_chars(run) + input : input + from_chars(run);
}

std::string cut_text(RpaExecutionContext& context, const RpaNode& node) {
  std::string input = rpa_required_text_param(context, node, "input", "文本");
  std::u32string chars = to_chars(input);
  auto n = static_cast<std::int64_t>(chars.size());
  if (n == 0) throw util::Error("文本不能为空");
  std::int64_t length = std::max<std::int64_t>(0, rpa_int_param(context, node, "length", n));
  std::string mode = rpa_text_param(context, node, "mode");
  std::int64_t start = 0;
  if (mode == "cutIndex") {
    start = rpa_int_param(context, node, "index", 0);
    if (start < 0 || start > n) throw util::Error("起点超出文本范围");
  } else if (mode == "cutSearch") {
    std::u32string search = to_chars(rpa_required_text_param(context, node, "search", "查找内容"));
    std::size_t found = chars.find(search);
    if (found == std::u32string::npos) throw util::Error("未找到指定文本");
    start = static_cast<std::int64_t>(found);
  }
  std::int64_t end = length > n - start ? n : start + length;
  return from_chars(std::u32string_view(chars).substr(static_cast<std::size_t>(start),
                                                      static_cast<std::size_t>(end - start)));
}

std::int64_t count_text(RpaExecutionContext& context, const RpaNode& node) {
  std::string input = rpa_limited_long_text(rpa_text_param(context, node, "input"));
  std::string search = rpa_required_text_param(context, node, "search", "查找内容");
  bool use_regex = rpa_bool_param(context, node, "useRegex", false);
  std::int64_t count = 0;
  if (!use_regex) {
    for (std::size_t pos = input.find(search); pos != std::string::npos;
         pos = input.find(search, pos + search.size()))
      ++count;
    return count;
  }
  bool ignore_case = rpa_bool_param(context, node, "ignoreCase", false);
  std::shared_ptr<const re2::RE2> re;
  try {
    re = compile_rpa_regex(ignore_case ? "(?i)" + search : search);
  } catch (const util::Error& error) {
    throw util::Error(std::string("正则表达式不合法：") + error.what());
  }
  std::string_view text(input);
  std::size_t pos = 0;
  re2::StringPiece match;
  while (pos <= text.size() &&
         re->Match(text, pos, text.size(), re2::RE2::UNANCHORED, &match, 1)) {
    ++count;
    auto match_end = static_cast<std::size_t>(match.data() - text.data()) + match.size();
    if (match.empty()) {
      // An empty match moves on by one whole character.
      if (match_end >= text.size()) break;
      util::decode_utf8(text, match_end);
    }
    pos = match_end;
  }
  return count;
}

}  // namespace

std::string rpa_limited_text(std::string_view text) {
  if (rpa_char_count(text) > 100'000) throw util::Error("文本超过 10 万字符");
  return std::string(text);
}

std::string rpa_limited_long_text(std::string_view text) {
  if (text.size() > 2'000'000 && rpa_char_count(text) > 2'000'000)
    throw util::Error("文本超过 200 万字符");
  return std::string(text);
}

bool text_has_control_chars(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t c = util::decode_utf8(text, pos);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

std::string rpa_unicode_upper(std::string_view text) { return map_case(text, &u_strToUpper); }
std::string rpa_unicode_lower(std::string_view text) { return map_case(text, &u_strToLower); }

std::string encode_query_pair(std::string_view name, const json::Json& value) {
  std::string text = json_value_to_text(value);
  if (rpa_char_count(text) > 10'000) throw util::Error("参数值超过 1 万字符");
  auto encode = [](std::string_view raw) {
    std::string encoded = util::percent_encode(raw);
    std::string out;
    out.reserve(encoded.size());
    for (std::size_t i = 0; i < encoded.size(); ++i) {
      if (encoded.compare(i, 3, "%20") == 0) {
        out += '+';
        i += 2;
      } else {
        out += encoded[i];
      }
    }
    return out;
  };
  return encode(name) + "=" + encode(text);
}

json::Json rpa_query_parse(std::string_view input) {
  if (rpa_char_count(input) > 100'000) throw util::Error("查询参数超过 10 万字符");
  std::string address;
  if (input.find("://") != std::string_view::npos) {
    address = std::string(input);
  } else {
    std::size_t first = input.find_first_not_of('?');
    address =
        "http://local/?" + std::string(first == std::string_view::npos ? "" : input.substr(first));
  }
  util::Url url;
  try {
    url = util::parse_url(address);
  } catch (const util::UrlError& error) {
    throw util::Error(std::string("网址不合法：") + error.what());
  }
  json::Json object = json::Json::object();
  if (!url.query) return object;
  for (auto& [name, value] : util::parse_query_pairs(*url.query)) {
    auto found = object.find(name);
    if (found != object.end()) {
      *found = std::move(value);
      continue;
    }
    if (object.size() >= 200) break;
    object[name] = std::move(value);
  }
  return object;
}

std::string rpa_query_build(const json::Json& input) {
  json::Json parsed;
  const json::Json* value = &input;
  if (input.is_string()) {
    try {
      parsed = json::parse(input.get_ref<const std::string&>());
    } catch (const json::ParseError&) {
      throw util::Error("查询参数必须是对象");
    }
    value = &parsed;
  }
  if (!value->is_object()) throw util::Error("查询参数必须是对象");
  std::vector<std::string> pairs;
  auto add = [&pairs](const std::string& name, const json::Json& item) {
    if (pairs.size() >= 200) throw util::Error("查询参数超过 200 个");
    pairs.push_back(encode_query_pair(name, item));
  };
  for (const auto& [name, item] : value->items()) {
    if (rpa_char_count(name) > 200) throw util::Error("参数名超过 200 个字符");
    if (item.is_null()) continue;
    if (item.is_array()) {
      for (const json::Json& each : item) add(name, each);
    } else {
      add(name, item);
    }
  }
  if (pairs.empty()) throw util::Error("查询参数不能为空");
  std::string out;
  for (const std::string& pair : pairs) {
    if (!out.empty()) out += '&';
    out += pair;
  }
  if (rpa_char_count(out) > 100'000) throw util::Error("查询参数超过 10 万字符");
  return out;
}

RpaNodeOutput rpa_text_nodes(RpaExecutionContext& context, const RpaNode& node) {
  const std::string& kind = node.kind;
  auto output = [&](json::Json value) { return rpa_write_output(context, node, std::move(value)); };
  if (kind == "stringConcat") {
    std::string input = rpa_text_param(context, node, "input");
    return output(input + rpa_text_param(context, node, "text2"));
  }
  if (kind == "stringSplit") {
    std::string input = rpa_text_param(context, node, "input");
    return output(split_text(input, rpa_text_param(context, node, "separator")));
  }
  if (kind == "stringJoin") {
    json::Json list = rpa_value_as_list(rpa_raw_param(context, node, "list"));
    std::string separator = rpa_text_param(context, node, "separator");
    std::string out;
    bool first = true;
    for (const json::Json& item : list) {
      if (!first) out += separator;
      first = false;
      append_value_text(out, item);
    }
    return output(std::move(out));
  }
  if (kind == "stringTrim")
    return output(strip(rpa_text_param(context, node, "input"), true, true));
  if (kind == "stringStrip") {
    std::string input = rpa_text_param(context, node, "input");
    std::string mode = rpa_text_param(context, node, "mode");
    return output(strip(input, mode != "trimRight", mode != "trimLeft"));
  }
  if (kind == "stringCase") {
    std::string input = rpa_text_param(context, node, "input");
    return output(change_case(input, rpa_text_param(context, node, "mode")));
  }
  if (kind == "stringSubstring") {
    std::string input = rpa_text_param(context, node, "input");
    std::int64_t start = rpa_int_param(context, node, "start", 0);
    std::int64_t end = rpa_int_param(context, node, "end", -1);
    return output(substring(input, start, end));
  }
  if (kind == "stringLength")
    return output(
        static_cast<std::int64_t>(rpa_char_count(rpa_text_param(context, node, "input"))));
  if (kind == "stringPad") return output(pad_text(context, node));
  if (kind == "stringCut") return output(cut_text(context, node));
  if (kind == "stringCount") return output(count_text(context, node));
  if (kind == "queryParse")
    return output(rpa_query_parse(rpa_required_text_param(context, node, "input", "网址")));
  if (kind == "queryBuild") return output(rpa_query_build(rpa_raw_param(context, node, "input")));
  if (auto done = rpa_pattern_nodes(context, node)) return std::move(*done);
  if (auto done = rpa_markup_nodes(context, node)) return std::move(*done);
  if (auto done = rpa_markdown_nodes(context, node)) return std::move(*done);
  throw util::Error("不支持的文本节点：" + kind);
}

}  // namespace halcyra::rpa
