// Keyword searches on the three browser sources: Xiaohongshu through its signed search API and
// one note detail per result; Douyin and Kuaishou from the search page's captured API answers,
// else its item links, else (Kuaishou) a GraphQL search. Failures throw util::Error.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "features/crawler/page_capture.hpp"
#include "features/crawler/records.hpp"
#include "features/crawler/site_http.hpp"
#include "features/crawler/xhs.hpp"

namespace halcyra::crawler {

std::vector<CollectedContent> douyin_search_results(
    const std::vector<CapturedApiResponse>& responses, const std::string& keyword, std::size_t max);
std::vector<CollectedContent> kuaishou_search_results(
    const std::vector<CapturedApiResponse>& responses, const std::string& keyword, std::size_t max);
std::vector<XhsNoteRef> xhs_note_refs(const json::Json& items, std::size_t max);
// The item links of a search page (anchors read by pattern, in document order).
std::vector<CollectedContent> search_links_from_html(const std::string& source_id,
                                                     const std::string& keyword,
                                                     const BrowserPageCapture& page,
                                                     std::size_t max);
std::optional<std::string> resolve_link(const std::string& base, const std::string& href);
std::string search_page_url(const std::string& source_id, const std::string& keyword);

std::vector<CollectedItem> browser_keyword_search(XhsSigner& signer, SiteHttp& http,
                                                  const std::string& keyword, std::size_t remaining,
                                                  const HarvestRequest& request);

}  // namespace halcyra::crawler
