#include "features/crawler/search.hpp"

#include <chrono>
#include <set>
#include <thread>

#include "app/out_of_memory.hpp"
#include "features/browser_cdp/session.hpp"
#include "features/crawler/browser.hpp"
#include "features/crawler/kuaishou.hpp"
#include "features/crawler/sources.hpp"
#include "features/crawler/text.hpp"
#include "platform/system/html.hpp"
#include "util/error.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace halcyra::crawler {

namespace {

const json::Json& member_or_null(const json::Json& value, std::string_view key) {
  static const json::Json kNull;
  if (!value.is_object()) return kNull;
  const json::Json* member = json::find_member(value, key);
  return member ? *member : kNull;
}

}  // namespace

std::vector<CollectedContent> douyin_search_results(
    const std::vector<CapturedApiResponse>& responses, const std::string& keyword,
    std::size_t max) {
  std::vector<CollectedContent> out;
  for (const CapturedApiResponse& response : responses) {
    if (response.url.find("/aweme/v1/web/general/search") == std::string::npos) continue;
    const json::Json& data = member_or_null(response.body, "data");
    if (!data.is_array()) continue;
    for (const json::Json& element : data) {
      const json::Json* chosen =
          element.is_object() ? json::find_member(element, "aweme_info") : nullptr;
      if (!chosen) {
        const json::Json& mix =
            member_or_null(member_or_null(element, "aweme_mix_info"), "mix_items");
        chosen = mix.is_array() && !mix.empty() ? &mix[0] : &element;
      }
      if (auto content = douyin_parse_aweme(*chosen, keyword, "douyin-search-api")) {
        out.push_back(std::move(*content));
        if (out.size() >= max) return out;
      }
    }
  }
  return out;
}

std::vector<CollectedContent> kuaishou_search_results(
    const std::vector<CapturedApiResponse>& responses, const std::string& keyword,
    std::size_t max) {
  std::vector<CollectedContent> out;
  for (const CapturedApiResponse& response : responses) {
    if (response.url.find("/graphql") == std::string::npos) continue;
    for (const json::Json* node : json_data_items(response.body)) {
      const json::Json* search =
          node->is_object() ? json::find_member(*node, "visionSearchPhoto") : nullptr;
      if (!search) continue;
      const json::Json& feeds = member_or_null(*search, "feeds");
      if (!feeds.is_array()) continue;
      for (const json::Json& feed : feeds) {
        const json::Json* photo = feed.is_object() ? json::find_member(feed, "photo") : nullptr;
        if (!photo) continue;
        if (auto content = kuaishou_parse_photo(*photo, json::find_member(feed, "author"), keyword,
                                                "kuaishou-search-api")) {
          out.push_back(std::move(*content));
          if (out.size() >= max) return out;
        }
      }
    }
  }
  return out;
}

std::vector<XhsNoteRef> xhs_note_refs(const json::Json& items, std::size_t max) {
  std::vector<XhsNoteRef> out;
  std::set<std::string> seen;
  if (!items.is_array()) return out;
  for (const json::Json& item : items) {
    auto model = json_text_field(item, "model_type");
    if (model && (*model == "rec_query" || *model == "hot_query")) continue;
    const json::Json& card = member_or_null(item, "note_card");
    auto id = json_text_field(item, "id");
    if (!id) id = json_text_field(card, "note_id");
    if (!id) id = json_text_field(card, "id");
    if (!id || !seen.insert(*id).second) continue;
    XhsNoteRef ref;
    ref.note_id = *id;
    auto token = json_text_field(item, "xsec_token");
    if (!token) token = json_text_field(card, "xsec_token");
    ref.xsec_token = token.value_or("");
    auto source = json_text_field(item, "xsec_source");
    if (!source) source = json_text_field(card, "xsec_source");
    ref.xsec_source = source.value_or("pc_search");
    out.push_back(std::move(ref));
    if (out.size() >= max) break;
  }
  return out;
}

std::optional<std::string> resolve_link(const std::string& base, const std::string& href) {
  auto parsed = util::try_parse_url(base);
  if (!parsed) return std::nullopt;
  auto resolved = util::try_parse_url(href, &*parsed);
  if (!resolved) return std::nullopt;
  return resolved->href();
}

std::vector<CollectedContent> search_links_from_html(const std::string& source_id,
                                                     const std::string& keyword,
                                                     const BrowserPageCapture& page,
                                                     std::size_t max) {
  std::vector<CollectedContent> out;
  std::vector<std::string> markers;
  const std::string domain = site_origins(source_id).domain;
  if (source_id == "kuaishou") markers = {domain + "/short-video/", domain + "/photo/"};
  else if (source_id == "douyin") markers = {domain + "/video/", domain + "/note/"};
  else return out;
  const platform::HtmlDocument document = platform::HtmlDocument::parse(page.html);
  std::set<std::string> seen;
  for (const platform::HtmlNode* anchor : document.select("a[href]")) {
    if (out.size() >= max) break;
    auto url = resolve_link(page.url, *anchor->attribute("href"));
    if (!url) continue;
    bool item = false;
    for (const std::string& marker : markers) item = item || url->find(marker) != std::string::npos;
    if (!item || !seen.insert(*url).second) continue;
    std::string title = html_node_text(*anchor);
    CollectedContent content;
    content.item_id = normalize_crawl_url(*url);
    content.source_id = source_id;
    content.title = title.empty() ? keyword + " 相关内容" : title;
    content.url = *url;
    content.collected_at = crawler_now_rfc3339();
    content.raw = json::Json::object();
    content.raw["origin"] = "browser-cdp-search-item";
    content.raw["keyword"] = keyword;
    content.raw["searchUrl"] = page.url;
    out.push_back(std::move(content));
  }
  return out;
}

std::string search_page_url(const std::string& source_id, const std::string& keyword) {
  const std::string encoded = crawler_percent_encode(keyword);
  if (source_id == "kuaishou")
    return site_origins("kuaishou").web + "/search/video?searchKey=" + encoded;
  if (source_id == "douyin")
    return site_origins("douyin").web + "/search/" + encoded + "?type=general";
  throw util::Error("当前数据源不需要浏览器辅助搜索");
}

namespace {

json::Json xhs_search_body(const std::string& keyword, std::uint32_t page, std::uint32_t size,
                           const std::string& search_id) {
  json::Json body = json::Json::object();
  body["keyword"] = keyword;
  body["page"] = page;
  body["page_size"] = size;
  body["search_id"] = search_id;
  body["sort"] = "general";
  body["note_type"] = 0;
  body["image_formats"] = json::Json::array({"jpg", "webp", "avif"});
  return body;
}

std::vector<CollectedItem> xhs_search_notes(XhsSigner& signer, SiteHttp& http,
                                            const std::string& keyword, std::size_t remaining,
                                            const HarvestRequest& request) {
  const std::string endpoint(util::trim_unicode(request.browser_endpoint.value_or("")));
  std::string cookie;
  std::string search_id;
  {
    auto tab = xhs_open_tab(endpoint);
    tab->call("Network.enable", json::Json::object());
    search_id = signer.new_search_id();
    cookie = xhs_cookie_header_of_tab(*tab);
  }
  const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(remaining, 20));
  json::Json answer = xhs_signed_post(signer, http, "/api/sns/web/v1/search/notes", cookie,
                                      xhs_search_body(keyword, 1, size, search_id));
  const json::Json& code_value = member_or_null(answer, "code");
  std::int64_t code =
      code_value.is_number_integer() && !code_value.is_number_unsigned()
          ? code_value.get<std::int64_t>()
      : code_value.is_number_unsigned() && code_value.get<std::uint64_t>() <= INT64_MAX
          ? static_cast<std::int64_t>(code_value.get<std::uint64_t>())
          : 0;
  if (code == -10001 || code == -101)
    throw util::Error("小红书 API 返回未登录错误，请在浏览器里扫码登录后重新采集。");
  if (code != 0) {
    const json::Json& msg = member_or_null(answer, "msg");
    throw util::Error("小红书搜索 API 返回错误 code=" + std::to_string(code) + " msg=" +
                      (msg.is_string() ? msg.get<std::string>() : std::string("未知错误")));
  }
  const json::Json* data_member = answer.is_object() ? json::find_member(answer, "data") : nullptr;
  const json::Json& data = data_member ? *data_member : answer;
  const json::Json& items = member_or_null(data, "items");
  const json::Json& has_more = member_or_null(data, "has_more");
  if (!(items.is_array() && !items.empty()) && has_more.is_boolean() && !has_more.get<bool>())
    throw util::Error("小红书搜索返回空结果（未登录态）。请先在浏览器里扫码登录小红书，再开始采集。");
  std::vector<XhsNoteRef> refs = xhs_note_refs(items, remaining);
  if (refs.empty())
    throw util::Error("小红书搜索 API 没有返回任何笔记（关键词：" + keyword + "）。原始响应前 300 字：" +
                      first_chars(json::dump(answer), 300));
  std::vector<CollectedItem> out;
  for (const XhsNoteRef& ref : refs) {
    try {
      out.push_back(xhs_fetch_note_detail(signer, http, request, keyword, ref));
    } catch (const std::exception& e) {
      CollectedItem failed;
      failed.content.item_id = ref.note_id;
      failed.content.source_id = "xiaohongshu";
      failed.content.title = "[详情获取失败] " + ref.note_id;
      failed.content.url = xhs_note_page_url(ref);
      failed.content.collected_at = crawler_now_rfc3339();
      failed.content.raw = json::Json::object();
      failed.content.raw["origin"] = "xhs-detail-error";
      failed.content.raw["error"] = app::failure_text(e);
      out.push_back(std::move(failed));
    }
    if (request.throttle_ms > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(request.throttle_ms));
  }
  return out;
}

std::vector<CollectedContent> kuaishou_graphql_search(SiteHttp& http, const std::string& keyword,
                                                      std::size_t remaining,
                                                      const std::string& endpoint,
                                                      std::uint32_t start_page) {
  const std::string origin = site_origins("kuaishou").web;
  std::string cookie = cdp_fetch_cookies_after_login(endpoint, {origin});
  json::Json body = json::Json::object();
  body["operationName"] = "visionSearchPhoto";
  body["variables"] = json::Json::object();
  body["variables"]["keyword"] = keyword;
  body["variables"]["pcursor"] = std::to_string(start_page);
  body["variables"]["page"] = "search";
  body["variables"]["searchSessionId"] = "";
  body["query"] =
      "fragment photoContent on PhotoEntity { id caption originCaption timestamp realLikeCount "
      "viewCount "
      "coverUrl photoUrl } fragment recoPhotoFragment on recoPhotoEntity { id caption "
      "originCaption "
      "timestamp realLikeCount viewCount coverUrl photoUrl } query visionSearchPhoto($keyword: "
      "String, "
      "$pcursor: String, $searchSessionId: String, $page: String, $webPageArea: String) { "
      "visionSearchPhoto(keyword: $keyword, pcursor: $pcursor, searchSessionId: $searchSessionId, "
      "page: "
      "$page, webPageArea: $webPageArea) { result llsid webPageArea searchSessionId pcursor feeds "
      "{ type "
      "author { id name headerUrl } photo { ...photoContent ...recoPhotoFragment __typename } } } "
      "}";
  json::Json answer = kuaishou_graphql(http, body, search_page_url("kuaishou", keyword), cookie);
  return kuaishou_search_results({{origin + "/graphql", std::move(answer)}}, keyword, remaining);
}

}  // namespace

std::vector<CollectedItem> browser_keyword_search(XhsSigner& signer, SiteHttp& http,
                                                  const std::string& keyword, std::size_t remaining,
                                                  const HarvestRequest& request) {
  if (request.source_id == "xiaohongshu")
    return xhs_search_notes(signer, http, keyword, remaining, request);
  const std::string url = search_page_url(request.source_id, keyword);
  const std::string endpoint(util::trim_unicode(request.browser_endpoint.value_or("")));
  BrowserPageCapture page =
      cdp_capture_page(endpoint, request.source_id, url, request.browser_wait_ms.value_or(5000));
  std::vector<CollectedContent> records =
      request.source_id == "kuaishou"
          ? kuaishou_search_results(page.api_responses, keyword, remaining)
          : douyin_search_results(page.api_responses, keyword, remaining);
  if (records.empty())
    records = search_links_from_html(request.source_id, keyword, page, remaining);
  if (records.empty() && request.source_id == "kuaishou")
    records = kuaishou_graphql_search(http, keyword, remaining, endpoint, request.start_page);
  if (records.empty())
    throw util::Error("没有从搜索页提取到具体内容，请确认浏览器已登录、页面已加载完成，或把页面等待时间调大。搜索页：" +
                      page.url);
  std::vector<CollectedItem> items;
  for (CollectedContent& content : records) items.push_back({std::move(content), {}});
  return items;
}

}  // namespace halcyra::crawler
