#include "features/rpa/nodes_markup.hpp"

#include <unicode/uchar.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "features/rpa/mysql_rows.hpp"
#include "features/rpa/node_results.hpp"
#include "features/rpa/nodes_text.hpp"
#include "features/rpa/params.hpp"
#include "json/json.hpp"
#include "json/seeded_map.hpp"
#include "platform/system/html.hpp"
#include "util/error.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace halcyra::rpa {

namespace {

platform::CssSelector css_or_fail(const std::string& css) {
  try {
    return platform::CssSelector::parse(css);
  } catch (const util::Error& e) {
    throw util::Error(std::string("CSS 选择器不合法：") + e.what());
  }
}

json::Json html_table(RpaExecutionContext& context, const RpaNode& node) {
  std::string input = rpa_limited_html(rpa_text_param(context, node, "input"));
  std::int64_t index = rpa_round_to_int(rpa_number_param(context, node, "index", 1));
  if (index < 1) throw util::Error("表格序号必须从 1 开始");
  auto doc = platform::HtmlDocument::parse(input);
  auto tables = doc.select("table");
  if (static_cast<std::uint64_t>(index) > tables.size()) throw util::Error("没有这个表格");
  static const auto kCells = platform::CssSelector::parse("th, td");
  json::Json rows = json::Json::array();
  std::size_t cells = 0;
  for (const platform::HtmlNode* row : tables[static_cast<std::size_t>(index - 1)]->select("tr")) {
    auto found = row->select(kCells);
    if (found.empty()) continue;
    if (cells + found.size() > 10000) throw util::Error("表格超过 10000 格");
    cells += found.size();
    json::Json values = json::Json::array();
    for (const platform::HtmlNode* cell : found) values.push_back(normalized_text(*cell));
    rows.push_back(std::move(values));
  }
  if (rows.empty()) throw util::Error("表格是空的");
  return rows;
}

json::Json html_texts(RpaExecutionContext& context, const RpaNode& node) {
  std::string input = rpa_limited_html(rpa_text_param(context, node, "input"));
  std::string css = rpa_required_text_param(context, node, "css", "CSS 选择器");
  auto selector = css_or_fail(css);
  auto doc = platform::HtmlDocument::parse(input);
  json::Json out = json::Json::array();
  for (const auto& each : doc.nodes()) {
    if (!selector.matches(each)) continue;
    std::string text = normalized_text(each);
    if (text.empty()) continue;
    out.push_back(std::move(text));
    if (out.size() >= 200) break;
  }
  return out;
}

std::string html_text(RpaExecutionContext& context, const RpaNode& node) {
  std::string input = rpa_limited_html(rpa_text_param(context, node, "input"));
  auto doc = platform::HtmlDocument::parse(input);
  std::string css(util::trim_unicode(rpa_text_param(context, node, "css")));
  if (css.empty()) {
    const platform::HtmlNode* root = doc.first("html");
    return root ? std::string(util::trim_unicode(root->text_content())) : std::string();
  }
  auto selector = css_or_fail(css);
  std::string out;
  bool first = true;
  for (const auto& each : doc.nodes()) {
    if (!selector.matches(each)) continue;
    if (!first) out += '\n';
    first = false;
    out += each.text_content();
  }
  return std::string(util::trim_unicode(out));
}

json::Json html_links(RpaExecutionContext& context, const RpaNode& node) {
  std::string input = rpa_limited_html(rpa_text_param(context, node, "input"));
  std::string base_text(util::trim_unicode(rpa_text_param(context, node, "baseUrl")));
  std::optional<util::Url> base;
  if (!base_text.empty()) {
    try {
      base = util::parse_url(base_text);
    } catch (const util::UrlError& e) {
      throw util::Error(std::string("基准网址不合法：") + e.what());
    }
  }
  std::string base_host = base && base->host ? *base->host : std::string();
  bool filter = rpa_bool_param(context, node, "sameDomain", false) && !base_host.empty();
  auto doc = platform::HtmlDocument::parse(input);
  static const auto kLinks = platform::CssSelector::parse("a[href]");
  json::Json out = json::Json::array();
  json::SeededStringSet seen;
  for (const auto& each : doc.nodes()) {
    if (out.size() >= 200) break;
    if (!kLinks.matches(each)) continue;
    std::string href(util::trim_unicode(*each.attribute("href")));
    if (href.empty()) continue;
    std::string address = href;
    if (base) {
      if (auto resolved = util::try_parse_url(href, &*base)) address = resolved->href();
    }
    if (filter) {
      auto parsed = util::try_parse_url(address);
      if (parsed && parsed->host && *parsed->host != base_host) continue;
    }
    if (!seen.insert(address).second) continue;
    json::Json record = json::Json::object();
    record["text"] = normalized_text(each);
    record["url"] = std::move(address);
    out.push_back(std::move(record));
  }
  return out;
}

// The shared attribute escape, with the apostrophe escaped too.
std::string html_escape(std::string_view text) {
  std::string out;
  for (char c : platform::html_escape_attribute(text)) {
    if (c == '\'') out += "&#39;";
    else out += c;
  }
  return out;
}

// A reference's character, when the name between "&" and ";" is one this node knows.
std::optional<char32_t> reference_char(std::string_view name) {
  if (name == "quot") return U'"';
  if (name == "apos") return U'\'';
  if (name == "amp") return U'&';
  if (name == "lt") return U'<';
  if (name == "gt") return U'>';
  if (name.empty() || name[0] != '#') return std::nullopt;
  name.remove_prefix(1);
  int base = 10;
  if (!name.empty() && (name[0] == 'x' || name[0] == 'X')) {
    base = 16;
    name.remove_prefix(1);
  }
  if (!name.empty() && name[0] == '+') name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : name) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return std::nullopt;
    value = value * base + static_cast<std::uint64_t>(digit);
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  if (value == 0 || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return std::nullopt;
  return static_cast<char32_t>(value);
}

std::string html_unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    if (text[pos] != '&') {
      out += text[pos++];
      continue;
    }
    // The ";" among the next twelve characters.
    std::size_t scan = pos + 1;
    std::optional<std::size_t> semicolon;
    for (int n = 0; n < 12 && scan < text.size(); ++n) {
      if (text[scan] == ';') {
        semicolon = scan;
        break;
      }
      util::decode_utf8(text, scan);
    }
    if (semicolon) {
      if (auto c = reference_char(text.substr(pos + 1, *semicolon - pos - 1))) {
        util::append_utf8(out, *c);
        pos = *semicolon + 1;
        continue;
      }
    }
    out += '&';
    ++pos;
  }
  return out;
}

json::Json url_parts(RpaExecutionContext& context, const RpaNode& node) {
  std::string text = rpa_required_text_param(context, node, "url", "网址");
  util::Url url;
  try {
    url = util::parse_url(text);
  } catch (const util::UrlError& e) {
    throw util::Error(std::string("网址不合法：") + e.what());
  }
  json::Json out = json::Json::object();
  out["scheme"] = url.scheme;
  out["host"] = url.host.value_or("");
  std::optional<std::uint16_t> port = url.port;
  if (!port) {
    if (url.scheme == "http" || url.scheme == "ws") port = 80;
    else if (url.scheme == "https" || url.scheme == "wss") port = 443;
    else if (url.scheme == "ftp") port = 21;
  }
  out["port"] = port ? json::Json(*port) : json::Json(nullptr);
  out["path"] = url.path_text();
  out["query"] = url.query.value_or("");
  return out;
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  int8_t type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string text_slug(RpaExecutionContext& context, const RpaNode& node) {
  std::string input = rpa_limited_text(rpa_text_param(context, node, "input"));
  std::string separator = rpa_text_param(context, node, "separator");
  if (separator.empty()) separator.push_back('-');
  if (rpa_char_count(separator) > 8) throw util::Error("分隔符超过 8 个字符");
  std::string_view trimmed = util::trim_unicode(input);
  // Runs of white space become one separator.
  std::string spaced;
  for (std::size_t pos = 0; pos < trimmed.size();) {
    std::size_t start = pos;
    char32_t c = util::decode_utf8(trimmed, pos);
    if (util::is_unicode_whitespace(c)) {
      while (pos < trimmed.size()) {
        std::size_t next = pos;
        if (!util::is_unicode_whitespace(util::decode_utf8(trimmed, next))) break;
        pos = next;
      }
      spaced += separator;
    } else {
      spaced.append(trimmed.substr(start, pos - start));
    }
  }
  std::string out;
  for (std::size_t pos = 0; pos < spaced.size();) {
    if (std::string_view(spaced).substr(pos).starts_with(separator)) {
      out += separator;
      pos += separator.size();
      continue;
    }
    std::size_t start = pos;
    char32_t c = util::decode_utf8(spaced, pos);
    if (c == U'_' || is_alphanumeric(c)) out.append(spaced, start, pos - start);
  }
  if (rpa_bool_param(context, node, "lowercase", true)) out = rpa_unicode_lower(out);
  // The first 200 characters.
  std::size_t pos = 0;
  for (int n = 0; n < 200 && pos < out.size(); ++n) util::decode_utf8(out, pos);
  out.resize(pos);
  return out;
}

// ---- similarity ----

std::u32string to_scalars(std::string_view text) {
  std::u32string out;
  for (std::size_t pos = 0; pos < text.size();) out.push_back(util::decode_utf8(text, pos));
  return out;
}

double fuzzy_score(std::string_view first, std::string_view second) {
  std::string a = rpa_unicode_lower(util::trim_unicode(first));
  std::string b = rpa_unicode_lower(util::trim_unicode(second));
  if (a.empty() || b.empty()) return 0;
  if (a == b) return 1;
  if (a.find(b) != std::string::npos || b.find(a) != std::string::npos) return 0.85;
  std::u32string ca = to_scalars(a);
  std::u32string cb = to_scalars(b);
  std::unordered_set<char32_t> sa(ca.begin(), ca.end());
  std::unordered_set<char32_t> sb(cb.begin(), cb.end());
  std::size_t common = 0;
  for (char32_t c : sa) common += sb.count(c);
  std::size_t all = sa.size() + sb.size() - common;
  double la = static_cast<double>(ca.size());
  double lb = static_cast<double>(cb.size());
  return 0.4 * std::min(la, lb) / std::max(la, lb) +
         0.6 * static_cast<double>(common) / static_cast<double>(all);
}

std::vector<std::string> lexical_tokens(std::string_view text) {
  std::string lower = rpa_unicode_lower(text);
  std::vector<std::string> tokens;
  std::string word;
  for (std::size_t pos = 0; pos < lower.size();) {
    std::size_t start = pos;
    char32_t c = util::decode_utf8(lower, pos);
    if ((c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z')) {
      word += static_cast<char>(c);
      continue;
    }
    if (!word.empty()) tokens.push_back(std::exchange(word, {}));
    if (c >= 0x4E00 && c <= 0x9FA5) tokens.emplace_back(lower, start, pos - start);
  }
  if (!word.empty()) tokens.push_back(std::move(word));
  return tokens;
}

double lexical_score(std::string_view first, std::string_view second) {
  auto a = lexical_tokens(first);
  auto b = lexical_tokens(second);
  if (a.empty() || b.empty()) return 0;
  json::SeededStringMap<std::size_t> tf;
  for (const auto& token : b) ++tf[token];
  json::SeededStringSet seen;
  double sum = 0;
  for (const auto& token : a) {
    if (!seen.insert(token).second) continue;
    auto found = tf.find(token);
    if (found != tf.end()) sum += 1 + std::log(1 + static_cast<double>(found->second));
  }
  return sum / (1 + std::log(1 + static_cast<double>(b.size())));
}

}  // namespace

std::string rpa_limited_html(std::string_view text) {
  if (text.size() > 2'000'000 && rpa_char_count(text) > 2'000'000)
    throw util::Error("HTML 超过 200 万字符");
  return std::string(text);
}

std::string normalized_text(const platform::HtmlNode& node) {
  std::string text = node.text_content();
  std::string out;
  bool pending_space = false;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t start = pos;
    char32_t c = util::decode_utf8(text, pos);
    if (util::is_unicode_whitespace(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out.append(text, start, pos - start);
  }
  return out;
}

std::optional<RpaNodeOutput> rpa_markup_nodes(RpaExecutionContext& context, const RpaNode& node) {
  const std::string& kind = node.kind;
  auto output = [&](json::Json value) { return rpa_write_output(context, node, std::move(value)); };
  if (kind == "htmlTable") return output(html_table(context, node));
  if (kind == "htmlTexts") return output(html_texts(context, node));
  if (kind == "htmlText") return output(html_text(context, node));
  if (kind == "htmlLinks") return output(html_links(context, node));
  if (kind == "htmlEscape")
    return output(html_escape(rpa_limited_long_text(rpa_text_param(context, node, "input"))));
  if (kind == "htmlUnescape")
    return output(html_unescape(rpa_limited_long_text(rpa_text_param(context, node, "input"))));
  if (kind == "urlParts") return output(url_parts(context, node));
  if (kind == "textSlug") return output(text_slug(context, node));
  if (kind == "textFuzzy" || kind == "textLexical") {
    std::string a = rpa_limited_text(rpa_text_param(context, node, "input"));
    std::string b = rpa_limited_text(rpa_text_param(context, node, "text2"));
    double score = kind == "textFuzzy" ? fuzzy_score(a, b) : lexical_score(a, b);
    return output(rpa_float_to_json(score));
  }
  return std::nullopt;
}

}  // namespace halcyra::rpa
