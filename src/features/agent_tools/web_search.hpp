// WebSearch: public search pages asked one after the other (DuckDuckGo's instant-answer API,
// its HTML-only page, Bing), without account or key, then two ready-made links when none
// found anything; results filtered by domain, ranked, cut to ten and rendered as text.
//
// The three addresses may be replaced for tests through HALCYRA_DDG_API_URL,
// HALCYRA_DDG_HTML_URL and HALCYRA_BING_URL (scheme, host and port).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "json/record.hpp"

namespace halcyra::agent_tools {

struct AgentWebSearchRequest {
  std::string query;
  std::optional<std::vector<std::string>> allowedDomains;
  std::optional<std::vector<std::string>> blockedDomains;
};

struct WebSearchResult {
  std::string title;
  std::string url;
  std::string snippet;
  std::string domain;
  double relevanceScore = 0;
  std::optional<double> finalScore;
};

struct DomainFilter {
  std::vector<std::string> allowed_domains;
  std::vector<std::string> blocked_domains;
  std::vector<std::string> preferred_domains;
  std::size_t total_filtered = 0;
};

struct DomainFilteringInfo {
  std::int64_t allowedCount = 0;
  std::int64_t blockedCount = 0;
  std::int64_t totalFiltered = 0;
};

struct QueryOptimizationInfo {
  std::int64_t originalLength = 0;
  std::int64_t optimizedLength = 0;
  bool keywordsAdded = false;
};

struct WebSearchMetadata {
  std::int64_t searchTime = 0;
  std::int64_t timestamp = 0;
  bool regionChecked = true;
  DomainFilteringInfo domainFiltering;
  QueryOptimizationInfo queryOptimization;
};

struct WebSearchStructuredResult {
  std::string query;
  std::string optimizedQuery;
  std::int64_t resultsCount = 0;
  std::vector<WebSearchResult> results;
  WebSearchMetadata metadata;
};

struct WebSearchData {
  std::string query;
  std::string optimizedQuery;
  std::int64_t resultsCount = 0;
  std::int64_t searchTime = 0;
  std::vector<WebSearchResult> results;
  std::string formattedResults;
  WebSearchStructuredResult structuredResult;
};

struct WebSearchResponse {
  bool success = false;
  std::optional<WebSearchData> data;
  std::string message;
};

// The search; never throws for a failed source (the next one is asked).
WebSearchResponse run_web_search(const AgentWebSearchRequest& request);

std::optional<std::string> validate_search_query(std::string_view query);
std::optional<std::string> validate_domain_list(const std::vector<std::string>& domains);
std::vector<WebSearchResult> fallback_search_links(const std::string& query);
std::string format_search_results(const std::vector<WebSearchResult>& results,
                                  const std::string& query);

// Post-processing.
std::string optimize_search_query(std::string_view query);
DomainFilter build_domain_filter(const std::optional<std::vector<std::string>>& allowed,
                                 const std::optional<std::vector<std::string>>& blocked);
std::vector<WebSearchResult> apply_domain_filter(std::vector<WebSearchResult> results,
                                                 DomainFilter& filter);
std::vector<WebSearchResult> rerank_results(std::vector<WebSearchResult> results,
                                            std::string_view query);
std::string extract_domain(std::string_view url);
void collect_related_topics(std::vector<WebSearchResult>& results, const json::Json& topics);
void push_topic_result(std::vector<WebSearchResult>& results, std::string_view text,
                       std::string_view first_url, std::size_t index, double base_score);

// The sources and their text helpers. Each source throws util::Error when its request or
// answer fails.
std::vector<WebSearchResult> parse_ddg_instant_answer(std::string_view body,
                                                      const std::string& query);
std::vector<WebSearchResult> parse_ddg_html(std::string_view page);
std::vector<WebSearchResult> parse_bing(std::string_view page);
std::vector<WebSearchResult> search_ddg_instant_answer(const std::string& query);
std::vector<WebSearchResult> search_ddg_html(const std::string& query);
std::vector<WebSearchResult> search_bing(const std::string& query);
std::string strip_result_html(std::string_view html);
std::string decode_ddg_redirect_url(std::string_view href);

}  // namespace halcyra::agent_tools

HALCYRA_RECORD(halcyra::agent_tools::AgentWebSearchRequest, "AgentWebSearchRequest",
               field("query", &T::query), field("allowedDomains", &T::allowedDomains),
               field("blockedDomains", &T::blockedDomains));
HALCYRA_RECORD(halcyra::agent_tools::WebSearchResult, "WebSearchResult", field("title", &T::title),
               field("url", &T::url), field("snippet", &T::snippet), field("domain", &T::domain),
               field("relevanceScore", &T::relevanceScore), field("finalScore", &T::finalScore));
HALCYRA_RECORD(halcyra::agent_tools::DomainFilteringInfo, "DomainFilteringInfo",
               field("allowedCount", &T::allowedCount), field("blockedCount", &T::blockedCount),
               field("totalFiltered", &T::totalFiltered));
HALCYRA_RECORD(halcyra::agent_tools::QueryOptimizationInfo, "QueryOptimizationInfo",
               field("originalLength", &T::originalLength),
               field("optimizedLength", &T::optimizedLength),
               field("keywordsAdded", &T::keywordsAdded));
HALCYRA_RECORD(halcyra::agent_tools::WebSearchMetadata, "WebSearchMetadata",
               field("searchTime", &T::searchTime), field("timestamp", &T::timestamp),
               field("regionChecked", &T::regionChecked),
               field("domainFiltering", &T::domainFiltering),
               field("queryOptimization", &T::queryOptimization));
HALCYRA_RECORD(halcyra::agent_tools::WebSearchStructuredResult, "WebSearchStructuredResult",
               field("query", &T::query), field("optimizedQuery", &T::optimizedQuery),
               field("resultsCount", &T::resultsCount), field("results", &T::results),
               field("metadata", &T::metadata));
HALCYRA_RECORD(halcyra::agent_tools::WebSearchData, "WebSearchData", field("query", &T::query),
               field("optimizedQuery", &T::optimizedQuery),
               field("resultsCount", &T::resultsCount), field("searchTime", &T::searchTime),
               field("results", &T::results), field("formattedResults", &T::formattedResults),
               field("structuredResult", &T::structuredResult));
HALCYRA_RECORD(halcyra::agent_tools::WebSearchResponse, "WebSearchResponse",
               field("success", &T::success), field("data", &T::data),
               field("message", &T::message));
