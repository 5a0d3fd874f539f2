#include "features/crawler/text.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <iterator>
#include <vector>

#include "platform/system/html.hpp"
#include "util/error.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace halcyra::crawler {

std::optional<std::string> json_text_field(const json::Json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  const json::Json* member = json::find_member(value, key);
  if (!member) return std::nullopt;
  if (member->is_string()) {
    std::string_view trimmed = util::trim_unicode(member->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  }
  if (member->is_number()) return json::dump(*member);
  return std::nullopt;
}

std::string strip_html_tags(std::string_view html) {
  // Tags become one blank: "<" then one or more characters other than ">" then ">".
  std::string spaced;
  spaced.reserve(html.size());
  std::size_t i = 0;
  while (i < html.size()) {
    if (html[i] == '<') {
      std::size_t close = html.find('>', i + 1);
      if (close != std::string_view::npos && close > i + 1) {
        spaced.push_back(' ');
        i = close + 1;
        continue;
      }
    }
    spaced.push_back(html[i]);
    ++i;
  }
  return collapse_unicode_whitespace(spaced);
}

std::string collapse_unicode_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  bool pending_blank = false;
  while (pos < text.size()) {
    std::size_t start = pos;
    char32_t c = util::decode_utf8(text, pos);
    if (util::is_unicode_whitespace(c)) {
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out.push_back(' ');
    pending_blank = false;
    out.append(text, start, pos - start);
  }
  return out;
}

std::string html_node_text(const platform::HtmlNode& node) {
  static constexpr std::string_view kHidden[] = {"script", "style", "noscript", "template", "svg"};
  std::string joined;
  // Depth first, in document order, without recursion (pages nest deeply).
  std::vector<const platform::HtmlNode*> stack(node.children.rbegin(), node.children.rend());
  while (!stack.empty()) {
    const platform::HtmlNode* at = stack.back();
    stack.pop_back();
    if (at->is_text()) {
      joined += at->text;
      joined += ' ';
      continue;
    }
    if (!at->is_element()) continue;
    if (std::find(std::begin(kHidden), std::end(kHidden), at->tag) != std::end(kHidden)) continue;
    stack.insert(stack.end(), at->children.rbegin(), at->children.rend());
  }
  return collapse_unicode_whitespace(joined);
}

std::optional<std::string> html_select_attr(const platform::HtmlDocument& document,
                                            std::string_view selector, std::string_view attribute) {
  const platform::HtmlNode* found = nullptr;
  try {
    found = document.select_first(selector);
  } catch (const util::Error&) {
    return std::nullopt;
  }
  if (!found) return std::nullopt;
  const std::string* value = found->attribute(attribute);
  if (!value || value->empty()) return std::nullopt;
  return *value;
}

std::string crawler_now_rfc3339() {
  return util::format_rfc3339_utc_offset(std::chrono::system_clock::now());
}

namespace {
std::string utc_format(const char* format) {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buffer[32];
  std::size_t n = std::strftime(buffer, sizeof buffer, format, &tm);
  return std::string(buffer, n);
}
}  // namespace

std::string crawler_run_stamp() { return utc_format("%Y%m%d_%H%M%S"); }
std::string crawler_utc_date() { return utc_format("%Y%m%d"); }

std::string crawler_percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t count = 0; count < n && pos < text.size(); ++count) util::decode_utf8(text, pos);
  return std::string(text.substr(0, pos));
}

}  // namespace halcyra::crawler
