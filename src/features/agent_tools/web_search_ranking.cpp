// Query optimisation, the domain filter, related-topic results and the ranking of WebSearch.
#include <algorithm>
#include <cstdlib>
#include <utility>

#include "features/agent_tools/web_search.hpp"
#include "features/agent_tools/web_search_hosts.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace halcyra::agent_tools {

namespace {

namespace hosts = web_hosts;

// Words split at runs of Unicode white space.
std::vector<std::string> unicode_words(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    char32_t c = util::decode_utf8(text, pos);
    if (util::is_unicode_whitespace(c)) {
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
    } else {
      current.append(text.substr(start, pos - start));
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool domain_matches(std::string_view domain, std::string_view entry) {
  return contains(domain, entry) || contains(entry, domain);
}

// The first bytes of text, at most limit, cut on a character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string_view before(std::string_view text, std::string_view separator) {
  auto at = text.find(separator);
  return at == std::string_view::npos ? text : text.substr(0, at);
}

std::string replace_all_text(std::string text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  std::string out;
  while (true) {
    std::size_t next = text.find(from, at);
    if (next == std::string::npos) break;
    out.append(text, at, next - at);
    out.append(to);
    at = next + from.size();
  }
  out.append(text, at);
  return out;
}

// The topic link table: DuckDuckGo topic paths with an address of their own.
std::optional<std::string> topic_link(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kLinks[] = {
      {"React_(software)", "https://react.dev/"},
      {"React_Native", "https://reactnative.dev/"},
      {"ReactOS", "https://reactos.org/"},
      {"JavaScript", "https://developer.mozilla.org/en-US/docs/Web/JavaScript"},
      {"Python", "https://www.python.org/"},
      {"Node.js", "https://nodejs.org/"},
      {"TypeScript", "https://typescriptlang.org/"},
      {"Vue.js", "https://vuejs.org/"},
      {"Angular", "https://angular.dev/"},
  };
  for (const auto& [key, address] : kLinks)
    if (key == path) return std::string(address);
  return std::nullopt;
}

}  // namespace

std::string optimize_search_query(std::string_view query) {
  std::string normalised;
  for (const std::string& word : unicode_words(query)) {
    if (!normalised.empty()) normalised += ' ';
    normalised += word;
  }
  if (normalised.size() > 9) return normalised;
  std::string lower = util::unicode_lower(normalised);
  auto any_of = [&](std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view w) { return contains(lower, w); });
  };
  if (any_of({"error", "bug", "issue", "problem"}))
    normalised += " solution fix";
  else if (any_of({"how", "what", "when", "where", "why"}))
    normalised += " guide tutorial";
  return normalised;
}

DomainFilter build_domain_filter(const std::optional<std::vector<std::string>>& allowed,
                                 const std::optional<std::vector<std::string>>& blocked) {
  DomainFilter filter;
  if (blocked) filter.blocked_domains = *blocked;
  for (std::string_view domain : hosts::kBlockedDomains)
    filter.blocked_domains.emplace_back(domain);
  if (allowed) {
    for (const std::string& entry : *allowed) {
      bool is_blocked = std::find(filter.blocked_domains.begin(), filter.blocked_domains.end(),
                                  entry) != filter.blocked_domains.end();
      if (!is_blocked) filter.allowed_domains.push_back(entry);
    }
  }
  if (filter.allowed_domains.empty())
    for (std::string_view domain : hosts::kPreferredDomains)
      filter.preferred_domains.emplace_back(domain);
  filter.total_filtered = 0;
  return filter;
}

std::vector<WebSearchResult> apply_domain_filter(std::vector<WebSearchResult> results,
                                                 DomainFilter& filter) {
  std::vector<std::pair<WebSearchResult, std::string>> kept;  // result and its domain
  std::size_t removed = 0;
  for (WebSearchResult& result : results) {
    std::string domain = extract_domain(result.url);
    bool blocked =
        std::any_of(filter.blocked_domains.begin(), filter.blocked_domains.end(),
                    [&](const std::string& entry) { return domain_matches(domain, entry); });
    if (blocked) {
      ++removed;
      continue;
    }
    if (!filter.allowed_domains.empty() &&
        std::none_of(filter.allowed_domains.begin(), filter.allowed_domains.end(),
                     [&](const std::string& entry) { return domain_matches(domain, entry); }))
      continue;
    kept.emplace_back(std::move(result), std::move(domain));
  }
  if (!filter.preferred_domains.empty() && kept.size() > 1) {
    auto preferred = [&](const std::string& domain) {
      return std::any_of(filter.preferred_domains.begin(), filter.preferred_domains.end(),
                         [&](const std::string& entry) { return domain_matches(domain, entry); });
    };
    std::stable_partition(kept.begin(), kept.end(),
                          [&](const auto& entry) { return preferred(entry.second); });
  }
  filter.total_filtered = removed;
  std::vector<WebSearchResult> out;
  out.reserve(kept.size());
  for (auto& entry : kept) out.push_back(std::move(entry.first));
  return out;
}

std::vector<WebSearchResult> rerank_results(std::vector<WebSearchResult> results,
                                            std::string_view query) {
  std::vector<std::string> words = unicode_words(util::unicode_lower(query));
  for (WebSearchResult& result : results) {
    double score = result.relevanceScore;
    std::string title = util::unicode_lower(result.title);
    std::string snippet = util::unicode_lower(result.snippet);
    for (const std::string& word : words) {
      if (contains(title, word)) score += 0.1;
      if (contains(snippet, word)) score += 0.05;
    }
    std::string domain = extract_domain(result.url);
    if (std::find(hosts::kPreferredDomains.begin(), hosts::kPreferredDomains.end(), domain) !=
        hosts::kPreferredDomains.end())
      score += 0.15;
    result.finalScore = score;
  }
  if (results.size() > 1)
    std::stable_sort(results.begin(), results.end(), [](const auto& a, const auto& b) {
      return *a.finalScore > *b.finalScore;
    });
  return results;
}

std::string extract_domain(std::string_view url) {
  if (auto parsed = util::try_parse_url(url); parsed && parsed->host && !parsed->host->empty())
    return util::to_ascii_lower(*parsed->host);
  return util::unicode_lower(util::trim_unicode(url));
}

void collect_related_topics(std::vector<WebSearchResult>& results, const json::Json& topics) {
  if (!topics.is_array()) return;
  auto string_member = [](const json::Json& element, std::string_view key) -> const json::Json* {
    if (!element.is_object()) return nullptr;
    const json::Json* value = json::find_member(element, key);
    return value && value->is_string() ? value : nullptr;
  };
  for (std::size_t index = 0; index < topics.size(); ++index) {
    const json::Json& element = topics[index];
    const json::Json* text = string_member(element, "Text");
    const json::Json* first_url = string_member(element, "FirstURL");
    if (text && first_url)
      push_topic_result(results, text->get_ref<const std::string&>(),
                        first_url->get_ref<const std::string&>(), index, 0.9);
    if (!element.is_object()) continue;
    const json::Json* inner = json::find_member(element, "Topics");
    if (!inner || !inner->is_array()) continue;
    std::size_t inner_index = index;
    for (const json::Json& topic : *inner) {
      const json::Json* inner_text = string_member(topic, "Text");
      const json::Json* inner_url = string_member(topic, "FirstURL");
      if (inner_text && inner_url)
        push_topic_result(results, inner_text->get_ref<const std::string&>(),
                          inner_url->get_ref<const std::string&>(), inner_index, 0.8);
      ++inner_index;
    }
  }
}

void push_topic_result(std::vector<WebSearchResult>& results, std::string_view text,
                       std::string_view first_url, std::size_t index, double base_score) {
  std::string title(util::trim_unicode(before(before(text, " A "), " An ")));
  if (title.size() > 100) title = std::string(utf8_prefix(title, 100)) + "...";

  std::string address;
  std::string host_slash = std::string(hosts::kDuckDuckGoHost) + "/";
  if (!contains(first_url, host_slash)) {
    address = std::string(first_url);
  } else {
    std::string path = replace_all_text(std::string(first_url), hosts::kDuckDuckGoRoot, "");
    if (auto link = topic_link(path)) {
      address = *link;
    } else if (!path.empty() && !contains(path, "d/")) {
      address = std::string(hosts::kWikipediaArticle) + util::form_urlencode(path);
    } else {
      std::string term =
          util::trim_unicode(title).empty() ? replace_all_text(path, "_", " ") : title;
      address = std::string(hosts::kGoogleSearch) + "?q=" + util::form_urlencode(term);
    }
  }
  WebSearchResult result;
  result.title = std::move(title);
  result.url = std::move(address);
  result.snippet = std::string(text);
  result.domain = extract_domain(result.url);
  result.relevanceScore = std::max(base_score - 0.05 * static_cast<double>(index), 0.3);
  results.push_back(std::move(result));
}

}  // namespace halcyra::agent_tools
