// A web page as light Markdown: an ordered table of pattern rewrites and nine entities, then
// the tidying of line ends and blanks. The rules are deliberately plain text rewrites; their
// order is part of the result (a bare tag-name prefix such as "<b" also takes "<body").
#include <array>
#include <utility>

#include "features/agent_tools/web_fetch.hpp"
#include "util/error.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"

namespace halcyra::agent_tools {

namespace {

struct Rule {
  util::Regex pattern;
  const char* replacement;
};

const std::vector<Rule>& html_rules() {
  static const std::vector<Rule> rules = [] {
    const std::pair<const char*, const char*> table[] = {
        {R"((?is)<script\b[^>]*>.*?</script>)", ""},
        {R"((?is)<style\b[^>]*>.*?</style>)", ""},
        {R"((?is)<noscript\b[^>]*>.*?</noscript>)", ""},
        {R"((?s)<!--[\s\S]*?-->)", ""},
        {R"((?is)<img[^>]*>)", ""},
        {R"((?is)<(video|audio|canvas|svg)[^>]*>[\s\S]*?</\1>)", ""},
        {R"((?is)<(video|audio|canvas|svg)[^>]*/>)", ""},
        {R"((?is)<(form|input|button|select|textarea|option)[^>]*>[\s\S]*?</\1>)", ""},
        {R"((?is)<(form|input|button|select|textarea|option)[^>]*/>)", ""},
        {R"((?is)<h1[^>]*>(.*?)</h1>)", "# $1\n\n"},
        {R"((?is)<h2[^>]*>(.*?)</h2>)", "## $1\n\n"},
        {R"((?is)<h3[^>]*>(.*?)</h3>)", "### $1\n\n"},
        {R"((?is)<h4[^>]*>(.*?)</h4>)", "#### $1\n\n"},
        {R"((?is)<h5[^>]*>(.*?)</h5>)", "##### $1\n\n"},
        {R"((?is)<h6[^>]*>(.*?)</h6>)", "###### $1\n\n"},
        {R"((?is)<p[^>]*>(.*?)</p>)", "$1\n\n"},
        {R"((?is)<br[^>]*>)", "\n"},
        {R"((?is)<hr[^>]*>)", "\n---\n\n"},
        {R"re((?is)<a[^>]*href="([^"]*)"[^>]*>(.*?)</a>)re", "$2 ($1)"},
        {R"((?is)<li[^>]*>(.*?)</li>)", "- $1\n"},
        {R"((?is)</tr>)", "\n"},
        {R"((?is)</t[hd]>)", " | "},
        {R"((?is)<tr[^>]*>)", "| "},
        {R"((?is)<t[hd][^>]*>)", ""},
        {R"((?is)<strong[^>]*>(.*?)</strong>)", "**$1**"},
        {R"((?is)<b[^>]*>(.*?)</b>)", "**$1**"},
        {R"((?is)<em[^>]*>(.*?)</em>)", "*$1*"},
        {R"((?is)<i[^>]*>(.*?)</i>)", "*$1*"},
        {R"((?is)<pre[^>]*><code[^>]*>(.*?)</code></pre>)", "```\n$1\n```\n"},
        {R"((?is)<pre[^>]*>(.*?)</pre>)", "```\n$1\n```\n"},
        {R"((?is)<code[^>]*>(.*?)</code>)", "`$1`"},
        {R"((?is)<blockquote[^>]*>(.*?)</blockquote>)", "> $1\n\n"},
        {R"((?is)<[^>]*>)", " "},
    };
    std::vector<Rule> out;
    for (const auto& [pattern, replacement] : table)
      out.push_back({util::Regex(pattern), replacement});
    return out;
  }();
  return rules;
}

// Every match replaced; a rule whose matching fails (a match limit on a pathological page)
// leaves the text as it was rather than losing it.
std::string replace_all_or_keep(std::string text, const Rule& rule) {
  try {
    return rule.pattern.replace_all(text, rule.replacement, true);
  } catch (const util::Error&) {
    return text;
  }
}

void replace_text(std::string& text, std::string_view from, std::string_view to) {
  if (text.find(from) == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (std::size_t next; (next = text.find(from, at)) != std::string::npos;
       at = next + from.size()) {
    out.append(text, at, next - at);
    out.append(to);
  }
  out.append(text, at);
  text = std::move(out);
}

}  // namespace

std::string convert_html_to_markdown(std::string_view content, std::string_view content_type) {
  if (util::to_ascii_lower(content_type).find("html") == std::string::npos)
    return std::string(content);
  std::string text(content);
  for (const Rule& rule : html_rules()) text = replace_all_or_keep(std::move(text), rule);
  static constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
      {"&nbsp;", " "},  {"&amp;", "&"},      {"&lt;", "<"},        {"&gt;", ">"},
      {"&quot;", "\""}, {"&#39;", "'"},      {"&hellip;", "..."},  {"&mdash;", "\u2014"},
      {"&ndash;", "\u2013"}};
  for (const auto& [entity, replacement] : kEntities) replace_text(text, entity, replacement);
  return text;
}

std::string normalize_whitespace(std::string_view input) {
  static const std::array<std::pair<util::Regex, const char*>, 4> kRules = {{
      {util::Regex("[ \t]+"), " "},
      {util::Regex("\n[ \t]+"), "\n"},
      {util::Regex("[ \t]+\n"), "\n"},
      {util::Regex("\n{3,}"), "\n\n"},
  }};
  std::string text(input);
  replace_text(text, "\r\n", "\n");
  replace_text(text, "\r", "\n");
  for (const auto& [pattern, replacement] : kRules)
    text = pattern.replace_all(text, replacement, false);
  return std::string(util::trim_unicode(text));
}

}  // namespace halcyra::agent_tools
