// Reading one page in the crawler browser: a fresh tab, navigate, wait, scroll, wait, then the
// page's title, address, HTML and initial state with the JSON answers of the site's own API
// calls made meanwhile; and the records the crawl makes of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/crawler/records.hpp"
#include "json/json.hpp"

namespace halcyra::crawler {

struct CapturedApiResponse {
  std::string url;
  json::Json body;
};

struct BrowserPageCapture {
  std::string title;
  std::string url;
  std::string html;
  std::optional<json::Json> initial_state;
  std::vector<CapturedApiResponse> api_responses;
};

bool is_capture_api_url(std::string_view source_id, std::string_view url);

// Throws util::Error with the DevTools client's text.
BrowserPageCapture cdp_capture_page(const std::string& endpoint, const std::string& source_id,
                                    const std::string& url, std::uint64_t wait_ms);

std::optional<CollectedContent> douyin_parse_aweme(const json::Json& aweme,
                                                   std::string_view keyword,
                                                   std::string_view origin);
std::optional<CollectedContent> douyin_content_from_captures(
    const std::vector<CapturedApiResponse>& responses, std::string_view item_id);
std::vector<CollectedComment> douyin_comments_from_captures(
    const std::string& item_id, const std::vector<CapturedApiResponse>& responses,
    std::uint32_t limit);

// The visible comments of a page: the texts of elements whose class names a comment or reply
// (elements read by pattern), each text once, at most limit (at least one is taken).
std::vector<CollectedComment> comments_from_page_html(const std::string& source_id,
                                                      const std::string& item_id,
                                                      const std::string& html, std::uint32_t limit);

// The last path segment of a URL, else "browser-" + a fresh UUID.
std::string normalize_crawl_url(std::string_view url);

// A content from the page itself: its meta tags, title and visible text.
CollectedContent generic_page_detail(const std::string& source_id, const std::string& item_id,
                                     const std::string& detail_url, const BrowserPageCapture& page);

}  // namespace halcyra::crawler
