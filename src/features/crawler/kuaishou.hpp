// Kuaishou: the site's GraphQL endpoint with the browser's cookies, and the records made of
// captured GraphQL and comment answers. Failures throw util::Error with the user's text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/crawler/page_capture.hpp"
#include "features/crawler/records.hpp"
#include "features/crawler/site_http.hpp"
#include "json/json.hpp"

namespace halcyra::crawler {

json::Json kuaishou_graphql(SiteHttp& http, const json::Json& body, const std::string& referer,
                            const std::string& cookie);

// For a value that is not an array, the value and its "data" member (of any kind, not looked
// into); for an array, the same for each element in order, nested arrays flattened at any depth.
std::vector<const json::Json*> json_data_items(const json::Json& value);

std::optional<CollectedContent> kuaishou_parse_photo(const json::Json& photo,
                                                     const json::Json* author,
                                                     std::string_view keyword,
                                                     std::string_view origin);
std::optional<CollectedContent> kuaishou_content_from_captures(
    const std::vector<CapturedApiResponse>& responses, std::string_view item_id);
std::vector<CollectedComment> kuaishou_comments_from_captures(
    const std::string& item_id, const std::vector<CapturedApiResponse>& responses,
    std::uint32_t limit);

// The detail request body for one short video.
json::Json kuaishou_detail_body(const std::string& item_id);

}  // namespace halcyra::crawler
