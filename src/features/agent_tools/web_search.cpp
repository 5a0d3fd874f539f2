// The WebSearch command's search and its three sources.
#include "features/agent_tools/web_search.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "app/out_of_memory.hpp"
#include "features/agent_tools/web_search_hosts.hpp"
#include "net/http/charset.hpp"
#include "net/http/curl_transfer.hpp"
#include "util/error.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/url.hpp"

namespace halcyra::agent_tools {

namespace web_hosts {

namespace {
std::string base_from_env(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}
}  // namespace

std::string ddg_api_base() {
  return base_from_env("HALCYRA_DDG_API_URL", "https://api.duckduckgo.com");
}
std::string ddg_html_base() {
  return base_from_env("HALCYRA_DDG_HTML_URL", "https://html.duckduckgo.com");
}
std::string bing_base() { return base_from_env("HALCYRA_BING_URL", "https://www.bing.com"); }

}  // namespace web_hosts

namespace {

namespace hosts = web_hosts;

constexpr const char* kFailurePrefix = "查询失败，失败原因: ";
constexpr const char* kUserAgent = "RovodaVide/1.0 WebSearch Tool";
constexpr const char* kAcceptLanguage = "Accept-Language: zh-CN,zh;q=0.9,en;q=0.8";
constexpr std::uint32_t kRequestTimeoutMs = 10'000;

// One GET with the search client's settings; the body as text by its charset.
std::string search_get(const std::string& url, const std::vector<std::string>& headers) {
  net::http::CurlHandle handle;
  handle.set_url(url);
  handle.set_user_agent(kUserAgent);
  handle.follow_redirects(10);
  handle.set_timeout_ms(kRequestTimeoutMs);
  for (const std::string& line : headers) handle.add_header(line);
  net::http::TransferResult result = handle.perform();
  if (result.code != CURLE_OK) throw util::Error("request failed: " + result.error);
  std::string content_type;
  for (const auto& [name, value] : result.headers)
    if (name == "content-type") content_type = value;
  return net::http::decode_body_text(result.body, content_type);
}

std::string ddg_search_page(const std::string& query) {
  return std::string(hosts::kDuckDuckGoRoot) + "?q=" + util::form_urlencode(query);
}

const std::string* string_member(const json::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const json::Json* value = json::find_member(object, key);
  return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// The groups of the match of pattern that covers exactly [start, end) of text.
std::optional<std::string_view> group_of(const util::Regex& pattern, std::string_view text,
                                         std::pair<std::size_t, std::size_t> match,
                                         std::size_t group) {
  return pattern.find_group(text.substr(match.first, match.second - match.first), group);
}

double position_score(std::size_t i) { return std::max(0.9 - 0.05 * static_cast<double>(i), 0.3); }

bool usable_link(std::string_view url, std::string_view title) {
  return url.size() >= 4 && url.starts_with("http") && !title.empty();
}

}  // namespace

// ---- sources ---------------------------------------------------------------------------

std::vector<WebSearchResult> parse_ddg_instant_answer(std::string_view body,
                                                      const std::string& query) {
  json::Json answer;
  try {
    answer = json::parse(body);
  } catch (const std::exception& e) {
    throw util::Error(std::string("instant answer is not JSON: ") + app::failure_text(e));
  }
  auto text = [&](std::string_view key) {
    const std::string* value = string_member(answer, key);
    return value ? *value : std::string();
  };
  std::string heading = text("Heading");
  std::string abstract = text("AbstractText");
  std::string abstract_url = text("AbstractURL");
  const std::string* source_member = string_member(answer, "AbstractSource");
  std::string source = source_member ? *source_member : std::string(hosts::kDuckDuckGoHost);

  std::vector<WebSearchResult> results;
  if (!heading.empty() && (!abstract.empty() || !abstract_url.empty())) {
    WebSearchResult result;
    result.title = heading;
    result.url = abstract_url.empty() ? ddg_search_page(query) : abstract_url;
    result.snippet = abstract.empty() ? "关于 " + heading + " 的信息" : abstract;
    result.domain = source;
    result.relevanceScore = 0.95;
    results.push_back(std::move(result));
  }
  if (answer.is_object())
    if (const json::Json* topics = json::find_member(answer, "RelatedTopics");
        topics && topics->is_array())
      collect_related_topics(results, *topics);
  std::string direct = text("Answer");
  const std::string* type_member = string_member(answer, "AnswerType");
  std::string answer_type = type_member ? *type_member : "答案";
  if (!util::trim_unicode(direct).empty()) {
    WebSearchResult result;
    result.title = answer_type + ": " + query;
    result.url = ddg_search_page(query);
    result.snippet = direct;
    result.domain = std::string(hosts::kDuckDuckGoHost);
    result.relevanceScore = 0.9;
    results.push_back(std::move(result));
  }
  return results;
}

std::vector<WebSearchResult> search_ddg_instant_answer(const std::string& query) {
  std::string url = hosts::ddg_api_base() + "/?q=" + util::form_urlencode(query) +
                    "&format=json&no_html=1&skip_disambig=1";
  return parse_ddg_instant_answer(search_get(url, {"Accept: application/json", kAcceptLanguage}),
                                  query);
}

std::vector<WebSearchResult> parse_ddg_html(std::string_view page) {
  static const util::Regex link_pattern(
      R"re((?is)<a[^>]*class="result__a"[^>]*href="([^"]+)"[^>]*>(.*?)</a>)re");
  static const util::Regex snippet_pattern(
      R"re((?is)<a[^>]*class="result__snippet"[^>]*>(.*?)</a>|<div[^>]*class="result__snippet"[^>]*>(.*?)</div>)re");
  std::vector<WebSearchResult> results;
  std::size_t from = 0;
  for (std::size_t i = 0; i < 10 && from <= page.size(); ++i) {
    auto match = link_pattern.find(page, from);
    if (!match) break;
    from = match->second > match->first ? match->second : match->second + 1;
    std::string href(util::trim_unicode(group_of(link_pattern, page, *match, 1).value_or("")));
    if (href.empty()) continue;
    std::size_t window_end = std::min(page.size(), match->second + 4000);
    while (window_end > match->second && window_end < page.size() &&
           (static_cast<unsigned char>(page[window_end]) & 0xC0) == 0x80)
      --window_end;
    std::string_view window = page.substr(match->second, window_end - match->second);
    std::string snippet;
    if (auto snippet_match = snippet_pattern.find(window)) {
      auto inner = group_of(snippet_pattern, window, *snippet_match, 1);
      if (!inner) inner = group_of(snippet_pattern, window, *snippet_match, 2);
      snippet = strip_result_html(inner.value_or(""));
    }
    std::string url = decode_ddg_redirect_url(href);
    std::string title = strip_result_html(group_of(link_pattern, page, *match, 2).value_or(""));
    if (!usable_link(url, title)) continue;
    std::string domain = extract_domain(url);
    if (snippet.empty()) snippet = "来自 " + domain + " 的DuckDuckGo搜索结果";
    results.push_back({std::move(title), std::move(url), std::move(snippet), std::move(domain),
                       position_score(i), std::nullopt});
  }
  return results;
}

std::vector<WebSearchResult> search_ddg_html(const std::string& query) {
  std::string url = hosts::ddg_html_base() + "/html/?q=" + util::form_urlencode(query);
  return parse_ddg_html(search_get(url, {"Accept: text/html", kAcceptLanguage}));
}

std::vector<WebSearchResult> parse_bing(std::string_view page) {
  static const util::Regex heading_pattern(R"re(<h2><a[^>]*href="([^"]*)"[^>]*>(.*?)</a></h2>)re");
  static const util::Regex tag_pattern("<[^>]*>");
  std::vector<WebSearchResult> results;
  std::size_t from = 0;
  for (std::size_t i = 0; i < 10 && from <= page.size(); ++i) {
    auto match = heading_pattern.find(page, from);
    if (!match) break;
    from = match->second > match->first ? match->second : match->second + 1;
    std::string url(group_of(heading_pattern, page, *match, 1).value_or(""));
    std::string title(util::trim_unicode(tag_pattern.replace_all(
        group_of(heading_pattern, page, *match, 2).value_or(""), "", false)));
    if (!usable_link(url, title)) continue;
    std::string domain = extract_domain(url);
    std::string snippet = "来自 " + domain + " 的Bing搜索结果";
    results.push_back({std::move(title), std::move(url), std::move(snippet), std::move(domain),
                       position_score(i), std::nullopt});
  }
  return results;
}

std::vector<WebSearchResult> search_bing(const std::string& query) {
  std::string url = hosts::bing_base() + "/search?q=" + util::form_urlencode(query) + "&count=10";
  return parse_bing(search_get(
      url, {"User-Agent: Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 "
            "(KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36",
            "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8",
            kAcceptLanguage}));
}

std::string strip_result_html(std::string_view html) {
  static const util::Regex tags("(?is)<[^>]*>");
  return std::string(util::trim_unicode(tags.replace_all(html, "", false)));
}

std::string decode_ddg_redirect_url(std::string_view href) {
  auto at = href.find("uddg=");
  if (at == std::string_view::npos) return std::string(href);
  std::string_view encoded = href.substr(at + 5);
  encoded = encoded.substr(0, encoded.find('&'));
  std::string decoded = util::percent_decode(encoded);
  return util::is_valid_utf8(decoded) ? decoded : std::string(href);
}

// ---- the search ------------------------------------------------------------------------

std::optional<std::string> validate_search_query(std::string_view query) {
  if (util::trim_unicode(query).empty()) return "Search query is required and must be a string";
  std::size_t characters = 0;
  for (std::size_t pos = 0; pos < query.size();) {
    util::decode_utf8(query, pos);
    ++characters;
  }
  if (characters < 2) return "Search query must be at least 2 characters long";
  if (characters > 500) return "Search query is too long (maximum 500 characters)";
  return std::nullopt;
}

std::optional<std::string> validate_domain_list(const std::vector<std::string>& domains) {
  static const util::Regex pattern(
      R"re(^[a-zA-Z0-9][a-zA-Z0-9-]{0,61}[a-zA-Z0-9]?\.([a-zA-Z]{2,}\.)*[a-zA-Z]{2,}$)re");
  for (const std::string& entry : domains) {
    std::string_view trimmed = util::trim_unicode(entry);
    // The pattern must cover the whole entry: its anchors alone would let a final line
    // feed through.
    auto match = trimmed.empty() ? std::nullopt : pattern.find(trimmed);
    if (!match || match->first != 0 || match->second != trimmed.size())
      return "Invalid domain format: " + entry;
  }
  return std::nullopt;
}

std::vector<WebSearchResult> fallback_search_links(const std::string& query) {
  std::string encoded = util::form_urlencode(query);
  WebSearchResult ddg{"DuckDuckGo: " + query, ddg_search_page(query),
                      "搜索结果为空，提供 DuckDuckGo 搜索入口", "", 0.5, std::nullopt};
  ddg.domain = extract_domain(ddg.url);
  WebSearchResult google{"Google: " + query, std::string(hosts::kGoogleSearch) + "?q=" + encoded,
                         "搜索结果为空，提供 Google 搜索入口", "", 0.45, std::nullopt};
  google.domain = extract_domain(google.url);
  return {std::move(ddg), std::move(google)};
}

std::string format_search_results(const std::vector<WebSearchResult>& results,
                                  const std::string& query) {
  if (results.empty())
    return "No search results found for \"" + query +
           "\". Try a different search query or check your domain filters.";
  std::string out = "Search Results for: \"" + query + "\"\n\n";
  for (std::size_t i = 0; i < results.size(); ++i) {
    const WebSearchResult& r = results[i];
    out += std::to_string(i + 1) + ". " + r.title + "\n";
    out += "   URL: " + r.url + "\n";
    out += "   Description: " + r.snippet + "\n";
    if (r.finalScore) {
      char percent[64];
      std::snprintf(percent, sizeof percent, "%.1f", *r.finalScore * 100.0);
      out += std::string("   Relevance: ") + percent + "%\n";
    }
    out += "\n";
  }
  out += "Found " + std::to_string(results.size()) + " result" + (results.size() == 1 ? "" : "s");
  return out;
}

WebSearchResponse run_web_search(const AgentWebSearchRequest& request) {
  std::int64_t started = util::unix_millis();
  auto failure = [](const std::string& text) {
    return WebSearchResponse{false, std::nullopt, kFailurePrefix + text};
  };
  if (auto error = validate_search_query(request.query)) return failure(*error);
  std::vector<std::string> domains;
  if (request.allowedDomains) domains = *request.allowedDomains;
  if (request.blockedDomains)
    domains.insert(domains.end(), request.blockedDomains->begin(), request.blockedDomains->end());
  if (auto error = validate_domain_list(domains)) return failure(*error);

  std::string optimized = optimize_search_query(request.query);
  DomainFilter filter = build_domain_filter(request.allowedDomains, request.blockedDomains);

  std::vector<WebSearchResult> results;
  using Source = std::vector<WebSearchResult> (*)(const std::string&);
  for (Source source : {&search_ddg_instant_answer, &search_ddg_html, &search_bing}) {
    try {
      results = source(optimized);
    } catch (const std::exception&) {
      results.clear();  // a failed source counts as one that found nothing
    }
    if (!results.empty()) break;
  }
  if (results.empty()) results = fallback_search_links(optimized);

  results = apply_domain_filter(std::move(results), filter);
  results = rerank_results(std::move(results), optimized);
  if (results.size() > 10) results.resize(10);
  std::int64_t search_time = util::unix_millis() - started;
  std::string formatted = format_search_results(results, request.query);
  std::int64_t timestamp = util::unix_millis();

  auto count = static_cast<std::int64_t>(results.size());
  WebSearchMetadata metadata;
  metadata.searchTime = search_time;
  metadata.timestamp = timestamp;
  metadata.regionChecked = true;
  metadata.domainFiltering = {static_cast<std::int64_t>(filter.allowed_domains.size()),
                              static_cast<std::int64_t>(filter.blocked_domains.size()),
                              static_cast<std::int64_t>(filter.total_filtered)};
  metadata.queryOptimization = {static_cast<std::int64_t>(request.query.size()),
                                static_cast<std::int64_t>(optimized.size()),
                                optimized != request.query};
  WebSearchData data;
  data.query = request.query;
  data.optimizedQuery = optimized;
  data.resultsCount = count;
  data.searchTime = search_time;
  data.results = results;
  data.formattedResults = std::move(formatted);
  data.structuredResult = {request.query, optimized, count, std::move(results), metadata};
  std::string message =
      "Found " + std::to_string(count) + " search results for \"" + request.query + "\"";
  return {true, std::move(data), std::move(message)};
}

}  // namespace halcyra::agent_tools
