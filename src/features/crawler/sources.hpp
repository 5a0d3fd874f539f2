// The five crawl sources, their site origins (settings), the plan builder and the small id,
// address and cookie helpers the run and the browser share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/crawler/records.hpp"

namespace halcyra::crawler {

// Origins of one site: the web pages, and the API host beside them where the site has one.
// Read from HALCYRA_CRAWLER_<SITE>_URL and HALCYRA_CRAWLER_<SITE>_API_URL; the defaults are
// the real sites. No trailing "/".
struct SiteOrigins {
  std::string web;
  std::string api;
  // The host the browser's tabs and cookies are matched by ("xiaohongshu.com").
  std::string domain;
};
SiteOrigins site_origins(std::string_view source_id);

std::vector<SourceDescriptor> crawler_source_catalog();
std::optional<SourceDescriptor> find_crawler_source(std::string_view id);
std::optional<std::string> crawler_source_urls(std::string_view id);
// The system temporary folder / "ferrowind-crawler-browser" / id, this user's own
// (util::own_temporary_folder: made 0700 when missing, never another's or a link). Throws
// util::Error "无法创建浏览器用户目录：" + the cause.
std::string crawler_profile_dir(std::string_view source_id);

// The port at the end of an endpoint text, 9222 when none can be read.
std::uint16_t crawler_endpoint_port(std::string_view endpoint);
// A "web_session=" cookie of at least 20 characters; the first such piece decides.
bool has_web_session_cookie(std::string_view cookie_header);
// Trimmed, trailing "/" removed.
std::string normalize_endpoint(std::string_view endpoint);

// The request checked into a plan, or util::Error with the refusal text.
HarvestPlan build_harvest_plan(const HarvestRequest& request);

// The page of an item in the crawler browser. util::Error for a source without one.
std::string browser_detail_url(std::string_view source_id, std::string_view item_id);

// The refusal of access modes the crawler cannot use.
inline constexpr std::string_view kCodeLoginRefusal =
    "暂不支持扫码登录或手机验证码登录，请改用公开访问、Cookie 或浏览器会话模式";

}  // namespace halcyra::crawler
