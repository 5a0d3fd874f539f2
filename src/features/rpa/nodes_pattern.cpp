#include "features/rpa/nodes_pattern.hpp"

#include <re2/re2.h>

#include <map>
#include <string>
#include <vector>

#include "features/rpa/node_results.hpp"
#include "features/rpa/nodes_list.hpp"
#include "features/rpa/nodes_text.hpp"
#include "features/rpa/params.hpp"
#include "features/rpa/regex.hpp"
#include "json/json.hpp"
#include "util/error.hpp"
#include "util/text.hpp"
#include "util/text_parse.hpp"

namespace halcyra::rpa {

namespace {

constexpr std::size_t kMatchesListed = 50;
constexpr std::size_t kExtractLimit = 10000;

// Characters (scalar values) in UTF-8 bytes: every byte that does not continue a sequence.
std::size_t chars_in(std::string_view bytes) {
  std::size_t n = 0;
  for (unsigned char c : bytes) n += (c & 0xC0) != 0x80;
  return n;
}

json::Json group_json(std::string_view group) {
  return group.data() ? json::Json(std::string(group)) : json::Json(nullptr);
}

// Group 1 when the pattern has one and it took part, else the whole match.
json::Json match_value(const re2::RE2& re, const std::string_view* groups) {
  if (re.NumberOfCapturingGroups() >= 1 && groups[1].data()) return std::string(groups[1]);
  return std::string(groups[0]);
}

json::Json regex_matches(RpaExecutionContext& context, const RpaNode& node) {
  std::string input = rpa_limited_long_text(rpa_text_param(context, node, "input"));
  std::string pattern = rpa_required_text_param(context, node, "pattern", "正则表达式");
  if (rpa_char_count(pattern) > 1000) throw util::Error("正则表达式超过 1000 个字符");
  std::string flags = rpa_unicode_lower(rpa_text_param(context, node, "flags"));
  std::string prefix;
  for (std::size_t pos = 0; pos < flags.size();) {
    std::size_t start = pos;
    char32_t c = util::decode_utf8(flags, pos);
    if (c != U'i' && c != U'm' && c != U's')
      throw util::Error("不支持的正则标记：" + flags.substr(start, pos - start));
    if (prefix.find(static_cast<char>(c)) == std::string::npos) prefix += static_cast<char>(c);
  }
  std::shared_ptr<const re2::RE2> re;
  try {
    re = compile_rpa_regex(prefix.empty() ? pattern : "(?" + prefix + ")" + pattern);
  } catch (const util::Error& e) {
    throw util::Error(std::string("正则表达式不合法：") + e.what());
  }
  json::Json out = json::Json::array();
  const int group_count = re->NumberOfCapturingGroups();
  std::string_view text(input);
  std::size_t counted_bytes = 0;
  std::size_t counted_chars = 0;
  auto char_index = [&](std::size_t byte) {
    counted_chars += chars_in(text.substr(counted_bytes, byte - counted_bytes));
    counted_bytes = byte;
    return counted_chars;
  };
  rpa_for_each_match(*re, text, [&](const std::string_view* groups) {
    std::size_t begin = static_cast<std::size_t>(groups[0].data() - text.data());
    std::size_t start = char_index(begin);
    std::size_t end = char_index(begin + groups[0].size());
    json::Json captured = json::Json::array();
    for (int g = 1; g <= group_count; ++g) captured.push_back(group_json(groups[g]));
    json::Json match = json::Json::object();
    match["match"] = std::string(groups[0]);
    match["start"] = static_cast<std::int64_t>(start);
    match["end"] = static_cast<std::int64_t>(end);
    match["groups"] = std::move(captured);
    out.push_back(std::move(match));
    return out.size() < kMatchesListed;
  });
  return out;
}

// Every regex special character escaped, then "*" and "?" as their wildcard meaning.
std::string wildcard_regex(std::string_view pattern) {
  std::string out = "^";
  for (std::size_t pos = 0; pos < pattern.size();) {
    std::size_t start = pos;
    char32_t c = util::decode_utf8(pattern, pos);
    if (c == U'*') {
      out += ".*";
    } else if (c == U'?') {
      out += '.';
    } else if (c < 0x80 && !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || c == '_')) {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      out.append(pattern.substr(start, pos - start));
    }
  }
  out += '$';
  return out;
}

// $1, ${1}, $name, ${name} and $$ in the replacement; a group that took no part, or none of
// that name or number, inserts nothing; a "$" that starts no reference stays.
void append_expanded(std::string& out, std::string_view replacement, const re2::RE2& re,
                     const std::string_view* groups) {
  const auto& names = re.NamedCapturingGroups();
  auto group_text = [&](std::string_view ref) -> std::string_view {
    bool digits = !ref.empty();
    for (char c : ref) digits = digits && c >= '0' && c <= '9';
    int index = -1;
    if (digits) {
      if (ref.size() > 6) return {};
      auto number = util::parse_decimal_uint64(ref, 999999);
      if (!number) return {};
      index = static_cast<int>(*number);
    } else {
      auto it = names.find(std::string(ref));
      if (it != names.end()) index = it->second;
    }
    if (index < 0 || index > re.NumberOfCapturingGroups() || !groups[index].data()) return {};
    return groups[index];
  };
  append_replacement(out, replacement, group_text);
}

std::string replace_text(RpaExecutionContext& context, const RpaNode& node) {
  std::string input = rpa_text_param(context, node, "input");
  std::string search = rpa_text_param(context, node, "search");
  std::string replacement = rpa_text_param(context, node, "replacement");
  if (search.empty()) throw util::Error("查找内容不能为空");
  bool use_regex = rpa_bool_param(context, node, "useRegex", false);
  if (!use_regex) return rpa_replace_all(input, search, replacement);
  std::string out;
  auto re = rpa_compile_pattern(search, false);
  std::string_view text(input);
  std::size_t copied = 0;
  rpa_for_each_match(*re, text, [&](const std::string_view* groups) {
    std::size_t begin = static_cast<std::size_t>(groups[0].data() - text.data());
    out.append(text.substr(copied, begin - copied));
    append_expanded(out, replacement, *re, groups);
    copied = begin + groups[0].size();
    return true;
  });
  out.append(text.substr(copied));
  return out;
}

std::string preset_pattern(RpaExecutionContext& context, const RpaNode& node,
                           const std::string& mode) {
  if (mode == "email") return R"([A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,})";
  if (mode == "phone") return R"(1[3-9]\d{9})";
  if (mode == "url") return R"(https?://[^\s<>]+)";
  if (mode == "idNumber") return R"(\d{17}[\dXx])";
  if (mode == "regex") return rpa_required_text_param(context, node, "pattern", "正则表达式");
  return R"(\d+)";
}

}  // namespace

std::shared_ptr<const re2::RE2> rpa_compile_pattern(std::string_view pattern, bool ignore_case) {
  try {
    return compile_rpa_regex(ignore_case ? "(?i)" + std::string(pattern) : std::string(pattern));
  } catch (const util::Error& e) {
    throw util::Error(std::string("正则表达式不合法：") + e.what());
  }
}

void rpa_for_each_match(const re2::RE2& re, std::string_view text,
                        const std::function<bool(const std::string_view* groups)>& visit) {
  const int count = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> pieces(static_cast<std::size_t>(count));
  std::vector<std::string_view> groups(static_cast<std::size_t>(count));
  std::size_t pos = 0;
  while (pos <= text.size() &&
         re.Match(text, pos, text.size(), re2::RE2::UNANCHORED, pieces.data(), count)) {
    for (int g = 0; g < count; ++g)
      groups[g] = pieces[g].data() ? std::string_view(pieces[g].data(), pieces[g].size())
                                   : std::string_view();
    if (!visit(groups.data())) return;
    std::size_t end = static_cast<std::size_t>(pieces[0].data() - text.data()) + pieces[0].size();
    if (pieces[0].empty()) {
      if (end >= text.size()) return;
      util::decode_utf8(text, end);  // one whole character on
    }
    pos = end;
  }
}

std::optional<RpaNodeOutput> rpa_pattern_nodes(RpaExecutionContext& context, const RpaNode& node) {
  const std::string& kind = node.kind;
  if (kind == "regexMatches") return rpa_write_output(context, node, regex_matches(context, node));
  if (kind == "regexTest") {
    std::string pattern = rpa_required_text_param(context, node, "pattern", "正则表达式");
    auto re = rpa_compile_pattern(pattern, rpa_bool_param(context, node, "ignoreCase", false));
    std::string input = rpa_text_param(context, node, "input");
    bool hit = re2::RE2::PartialMatch(input, *re);
    return rpa_node_output_with_branch(hit ? "正则命中" : "正则未命中", hit);
  }
  if (kind == "textWildcard") {
    std::string input = rpa_limited_text(rpa_text_param(context, node, "input"));
    std::string pattern = rpa_required_text_param(context, node, "pattern", "通配符");
    if (rpa_char_count(pattern) > 1000) throw util::Error("通配符超过 1000 个字符");
    bool ignore_case = rpa_bool_param(context, node, "ignoreCase", true);
    std::shared_ptr<const re2::RE2> re;
    try {
      re = compile_rpa_regex((ignore_case ? "(?i)" : "") + wildcard_regex(pattern));
    } catch (const util::Error& e) {
      throw util::Error(std::string("通配符不合法：") + e.what());
    }
    bool hit = re2::RE2::PartialMatch(input, *re);
    return rpa_node_output_with_branch(hit ? "通配符命中" : "通配符未命中", hit);
  }
  if (kind == "regexExtract") {
    std::string input = rpa_text_param(context, node, "input");
    std::string pattern = rpa_required_text_param(context, node, "pattern", "正则表达式");
    auto re = rpa_compile_pattern(pattern, false);
    bool all = rpa_bool_param(context, node, "all", false);
    json::Json out = all ? json::Json::array() : json::Json(nullptr);
    rpa_for_each_match(*re, input, [&](const std::string_view* groups) {
      if (!all) {
        out = match_value(*re, groups);
        return false;
      }
      out.push_back(match_value(*re, groups));
      return true;
    });
    return rpa_write_output(context, node, std::move(out));
  }
  if (kind == "stringReplace") return rpa_write_output(context, node, replace_text(context, node));
  if (kind == "stringExtract") {
    std::string input = rpa_limited_long_text(rpa_text_param(context, node, "input"));
    std::string mode = rpa_text_param(context, node, "mode");
    std::string pattern = preset_pattern(context, node, mode);
    auto re = rpa_compile_pattern(pattern, rpa_bool_param(context, node, "ignoreCase", false));
    std::vector<std::string> found;
    rpa_for_each_match(*re, input, [&](const std::string_view* groups) {
      found.emplace_back(groups[0]);
      return found.size() < kExtractLimit;
    });
    bool all = rpa_bool_param(context, node, "all", false);
    if (!all)
      return rpa_write_output(context, node,
                              found.empty() ? json::Json(nullptr) : json::Json(found.front()));
    json::Json out = json::Json::array();
    for (auto& text : found) out.push_back(std::move(text));
    return rpa_write_output(context, node, std::move(out));
  }
  return std::nullopt;
}

}  // namespace halcyra::rpa
