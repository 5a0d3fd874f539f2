// The two sites read over their public web JSON interfaces: Weibo (mobile web API) and
// Bilibili. Requests, envelope checks, record parsers and comment pagers. Failures throw
// util::Error with the user's text.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "features/crawler/records.hpp"
#include "features/crawler/site_http.hpp"
#include "json/json.hpp"

namespace halcyra::crawler {

// The Weibo comment pager's bound on pages, beside the limit and the cursor: a site that
// repeats a cursor or never ends it cannot hold the job.
inline constexpr std::size_t kWeiboMaxCommentPages = 200;

json::Json weibo_get_json(const std::optional<std::string>& cookie, const std::string& url,
                          SiteHttp& http);
std::optional<CollectedContent> weibo_parse_post(const json::Json& post, std::string_view keyword,
                                                 std::string_view origin);
// Appends every card under the value's "cards", then under its "card_group", depth first: each
// card before the cards it holds itself, at any depth.
void weibo_collect_cards(const json::Json& value, std::vector<const json::Json*>& cards);
// The statuses of the cards (card_type 9 with an "mblog") under the answer, then under its
// "data"; stops once `limit` are found, at least one when any is.
std::vector<CollectedContent> weibo_parse_search_cards(const json::Json& answer,
                                                       std::string_view keyword, std::size_t limit);
std::vector<CollectedComment> weibo_fetch_comments(const std::optional<std::string>& cookie,
                                                   const std::string& item_id,
                                                   std::uint64_t pause_ms, SiteHttp& http,
                                                   std::stop_token stop, std::uint32_t limit);

json::Json bilibili_get_json(SiteHttp& http, const std::string& url,
                             const std::optional<std::string>& cookie);
std::optional<std::string> bilibili_video_id(std::string_view text);
CollectedContent bilibili_parse_view(const std::string& fallback_id, const json::Json& view);
std::optional<CollectedContent> bilibili_parse_search(std::string_view keyword,
                                                      const json::Json& entry);
std::optional<CollectedComment> bilibili_parse_reply(const std::string& item_id,
                                                     const json::Json& reply);
std::optional<std::uint64_t> json_u64_field(const json::Json& value, std::string_view name);
std::optional<std::uint64_t> bilibili_item_aid(const CollectedContent& video);
std::vector<CollectedComment> bilibili_fetch_replies(SiteHttp& http,
                                                     const std::optional<std::string>& cookie,
                                                     const CollectedContent& video,
                                                     std::uint64_t pause_ms, std::uint32_t limit,
                                                     std::stop_token stop);

// The per-source operations of a crawl run on these two sites.
std::vector<CollectedContent> search_keyword_via_api(SiteHttp& http, const HarvestRequest& request,
                                                     const std::string& keyword,
                                                     std::size_t limit,
                                                     const std::optional<std::string>& cookie);
CollectedContent fetch_detail_via_api(SiteHttp& http, const HarvestRequest& request,
                                      const std::string& item_id,
                                      const std::optional<std::string>& cookie);
std::vector<CollectedComment> fetch_comments_via_api(SiteHttp& http, const HarvestRequest& request,
                                                     const CollectedContent& content,
                                                     const std::optional<std::string>& cookie,
                                                     std::stop_token stop);

}  // namespace halcyra::crawler
