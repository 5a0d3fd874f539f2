#include "features/crawler/sites.hpp"

#include <chrono>
#include <set>
#include <thread>

#include "app/out_of_memory.hpp"
#include "features/crawler/sources.hpp"
#include "features/crawler/text.hpp"
#include "json/integers.hpp"
#include "net/http/response_record.hpp"
#include "util/error.hpp"
#include "util/ids.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"

namespace halcyra::crawler {

namespace {

void pause_for(std::uint64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::vector<std::string> json_headers(const std::string& referer,
                                      const std::optional<std::string>& cookie) {
  std::vector<std::string> headers{"Accept: application/json, text/plain, */*",
                                   "Referer: " + referer};
  if (cookie) {
    std::string_view trimmed = util::trim_unicode(*cookie);
    if (!trimmed.empty()) headers.push_back("Cookie: " + std::string(trimmed));
  }
  return headers;
}

// The shared steps of both sites' GETs: send, status, JSON. site is "微博" or "B站".
json::Json get_site_json(SiteHttp& http, const std::string& url, const std::string& referer,
                         const std::optional<std::string>& cookie, const std::string& site) {
  SiteResponse response;
  try {
    response = http.get(url, json_headers(referer, cookie));
  } catch (const util::Error& e) {
    throw util::Error(site + "接口请求失败 " + url + "：" + e.what());
  }
  if (response.status < 200 || response.status > 299)
    throw util::Error(site + "接口请求失败 " + url + "，状态码 " +
                      net::http::status_with_reason(response.status) + "，响应：" +
                      first_chars(response.body, 200));
  try {
    return json::parse(response.body);
  } catch (const std::exception& e) {
    throw util::Error(site + "接口返回的不是 JSON：" + app::failure_text(e) + "，响应：" +
                      first_chars(response.body, 200));
  }
}

std::optional<std::uint64_t> non_negative_integer(const json::Json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  return std::nullopt;
}

const json::Json& member_or_null(const json::Json& value, std::string_view key) {
  static const json::Json kNull;
  if (!value.is_object()) return kNull;
  const json::Json* member = json::find_member(value, key);
  return member ? *member : kNull;
}

std::string weibo_mobile() { return site_origins("weibo").api; }

}  // namespace

// ---- Weibo ----------------------------------------------------------------------------

json::Json weibo_get_json(const std::optional<std::string>& cookie, const std::string& url,
                          SiteHttp& http) {
  json::Json answer = get_site_json(http, url, weibo_mobile() + "/", cookie, "微博");
  const json::Json* ok = answer.is_object() ? json::find_member(answer, "ok") : nullptr;
  if (ok && ok->is_number_integer() && ok->get<std::int64_t>() == 0) {
    std::optional<std::string> msg = json_text_field(answer, "msg");
    throw util::Error("微博接口返回错误：" + (msg ? *msg : json::dump(answer)));
  }
  return answer;
}

std::optional<CollectedContent> weibo_parse_post(const json::Json& post, std::string_view keyword,
                                                 std::string_view origin) {
  std::optional<std::string> id = json_text_field(post, "id");
  if (!id) id = json_text_field(post, "mid");
  if (!id) id = json_text_field(post, "idstr");
  if (!id) return std::nullopt;
  CollectedContent content;
  content.item_id = *id;
  content.source_id = "weibo";
  std::optional<std::string> text = json_text_field(post, "text");
  if (!text) text = json_text_field(post, "text_raw");
  std::string summary = text ? strip_html_tags(*text) : std::string();
  if (util::trim_unicode(summary).empty()) summary = *id;
  content.title = first_chars(summary, 80);
  content.summary = summary;
  content.url = weibo_mobile() + "/detail/" + *id;
  const json::Json& user = member_or_null(post, "user");
  content.author = json_text_field(user, "screen_name");
  if (!content.author) content.author = json_text_field(user, "id");
  content.published_at = json_text_field(post, "created_at");
  content.collected_at = crawler_now_rfc3339();
  content.raw = json::Json::object();
  content.raw["origin"] = origin;
  content.raw["keyword"] = keyword;
  content.raw["source"] = post;
  return content;
}

void weibo_collect_cards(const json::Json& value, std::vector<const json::Json*>& cards) {
  if (!value.is_object()) return;
  for (std::string_view key : {"cards", "card_group"}) {
    const json::Json* list = json::find_member(value, key);
    if (!list || !list->is_array()) continue;
    for (const json::Json& card : *list) {
      cards.push_back(&card);
      weibo_collect_cards(card, cards);
    }
  }
}

std::vector<CollectedContent> weibo_parse_search_cards(const json::Json& answer,
                                                       std::string_view keyword,
                                                       std::size_t limit) {
  std::vector<const json::Json*> cards;
  weibo_collect_cards(answer, cards);
  if (const json::Json* data = answer.is_object() ? json::find_member(answer, "data") : nullptr)
    weibo_collect_cards(*data, cards);
  std::vector<CollectedContent> out;
  for (const json::Json* card : cards) {
    if (!card->is_object()) continue;
    const json::Json* type = json::find_member(*card, "card_type");
    const json::Json* mblog = json::find_member(*card, "mblog");
    if (!type || json::integer_as_i64(*type) != 9 || !mblog) continue;
    if (auto post = weibo_parse_post(*mblog, keyword, "weibo-search-api")) {
      out.push_back(std::move(*post));
      // Tested after the append: a limit of 0 still gives the first status found.
      if (out.size() >= limit) break;
    }
  }
  return out;
}

std::vector<CollectedComment> weibo_fetch_comments(const std::optional<std::string>& cookie,
                                                   const std::string& item_id,
                                                   std::uint64_t pause_ms, SiteHttp& http,
                                                   std::stop_token stop, std::uint32_t limit) {
  std::vector<CollectedComment> list;
  std::uint64_t max_id = 0, max_id_type = 0;
  std::set<std::uint64_t> seen_cursors;
  for (std::size_t pages = 0; pages < kWeiboMaxCommentPages; ++pages) {
    if (list.size() >= limit || stop.stop_requested()) break;
    std::string url = weibo_mobile() + "/comments/hotflow?id=" + item_id + "&mid=" + item_id +
                      "&max_id_type=" + std::to_string(max_id_type);
    if (max_id != 0) url += "&max_id=" + std::to_string(max_id);
    json::Json answer = weibo_get_json(cookie, url, http);
    const json::Json* data = answer.is_object() ? json::find_member(answer, "data") : nullptr;
    const json::Json& page = data ? *data : answer;
    const json::Json& comments = member_or_null(page, "data");
    if (!comments.is_array() || comments.empty()) break;
    for (const json::Json& element : comments) {
      std::optional<std::string> id = json_text_field(element, "id");
      if (!id) id = json_text_field(element, "idstr");
      std::optional<std::string> text = json_text_field(element, "text");
      if (!text) continue;
      std::string stripped = strip_html_tags(*text);
      if (stripped.empty()) continue;
      const json::Json& user = member_or_null(element, "user");
      CollectedComment comment;
      comment.comment_id = id ? *id : util::new_uuid_v4();
      comment.item_id = item_id;
      comment.source_id = "weibo";
      comment.author = json_text_field(user, "screen_name");
      if (!comment.author) comment.author = json_text_field(user, "id");
      comment.content = std::move(stripped);
      comment.published_at = json_text_field(element, "created_at");
      comment.collected_at = crawler_now_rfc3339();
      comment.raw = json::Json::object();
      comment.raw["origin"] = "weibo-comment-api";
      comment.raw["source"] = element;
      list.push_back(std::move(comment));
      if (list.size() >= limit) break;
    }
    max_id = non_negative_integer(json::find_member(page, "max_id")).value_or(0);
    max_id_type = non_negative_integer(json::find_member(page, "max_id_type")).value_or(0);
    // A cursor the site gave before would only fetch the same pages again.
    if (max_id == 0 || !seen_cursors.insert(max_id).second) break;
    pause_for(pause_ms);
  }
  return list;
}

// ---- Bilibili -------------------------------------------------------------------------

json::Json bilibili_get_json(SiteHttp& http, const std::string& url,
                             const std::optional<std::string>& cookie) {
  json::Json answer = get_site_json(http, url, site_origins("bilibili").web + "/", cookie, "B站");
  const json::Json& code = member_or_null(answer, "code");
  std::int64_t value = code.is_number_integer() && !code.is_number_unsigned()
                           ? code.get<std::int64_t>()
                       : code.is_number_unsigned() &&
                               code.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)
                           ? static_cast<std::int64_t>(code.get<std::uint64_t>())
                           : 0;
  if (value != 0) {
    std::optional<std::string> message = json_text_field(answer, "message");
    throw util::Error("B站接口返回错误：" + (message ? *message : json::dump(answer)));
  }
  return member_or_null(answer, "data");
}

std::optional<std::string> bilibili_video_id(std::string_view text) {
  std::string_view trimmed = util::trim_unicode(text);
  auto strip_slashes = [](std::string_view id) {
    while (!id.empty() && id.back() == '/') id.remove_suffix(1);
    return std::string(id);
  };
  if (trimmed.size() >= 2 && (trimmed.substr(0, 2) == "BV" || trimmed.substr(0, 2) == "av"))
    return strip_slashes(trimmed);
  static const util::Regex pattern(R"(/(video/)?((BV|av)[A-Za-z0-9_\-]+))");
  if (auto group = pattern.find_group(trimmed, 2)) return strip_slashes(*group);
  return std::nullopt;
}

namespace {
std::string video_page(std::string_view id) {
  return site_origins("bilibili").web + "/video/" + std::string(id);
}
std::optional<std::uint64_t> parse_u64_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}
}  // namespace

CollectedContent bilibili_parse_view(const std::string& fallback_id, const json::Json& view) {
  CollectedContent content;
  content.item_id = json_text_field(view, "bvid").value_or(fallback_id);
  content.source_id = "bilibili";
  content.title = json_text_field(view, "title").value_or(content.item_id);
  content.url = video_page(content.item_id);
  content.author = json_text_field(member_or_null(view, "owner"), "name");
  content.summary = json_text_field(view, "desc");
  content.published_at = json_text_field(view, "pubdate");
  content.collected_at = crawler_now_rfc3339();
  content.raw = json::Json::object();
  content.raw["origin"] = "video-detail-api";
  content.raw["source"] = view;
  return content;
}

std::optional<CollectedContent> bilibili_parse_search(std::string_view keyword,
                                                      const json::Json& entry) {
  std::optional<std::string> given = json_text_field(entry, "bvid");
  if (!given) given = json_text_field(entry, "id");
  if (!given) return std::nullopt;
  std::optional<std::string> id = bilibili_video_id(*given);
  if (!id) return std::nullopt;
  CollectedContent content;
  content.item_id = *id;
  content.source_id = "bilibili";
  std::optional<std::string> title = json_text_field(entry, "title");
  std::string stripped = title ? strip_html_tags(*title) : std::string();
  content.title = !stripped.empty() ? stripped : std::string(keyword) + " 相关视频 " + *id;
  std::optional<std::string> url = json_text_field(entry, "arcurl");
  if (!url) url = json_text_field(entry, "url");
  content.url = url ? *url : video_page(*id);
  content.author = json_text_field(entry, "author");
  if (!content.author) content.author = json_text_field(entry, "mid");
  std::optional<std::string> description = json_text_field(entry, "description");
  if (!description) description = json_text_field(entry, "desc");
  if (description) content.summary = strip_html_tags(*description);
  content.published_at = json_text_field(entry, "pubdate");
  if (!content.published_at) content.published_at = json_text_field(entry, "senddate");
  content.collected_at = crawler_now_rfc3339();
  std::optional<std::uint64_t> aid = json_u64_field(entry, "aid");
  if (!aid) aid = json_u64_field(entry, "id");
  content.raw = json::Json::object();
  content.raw["keyword"] = keyword;
  content.raw["origin"] = "video-search-api";
  content.raw["aid"] = aid ? json::Json(*aid) : json::Json(nullptr);
  content.raw["source"] = entry;
  return content;
}

std::optional<CollectedComment> bilibili_parse_reply(const std::string& item_id,
                                                     const json::Json& reply) {
  std::optional<std::string> rpid = json_text_field(reply, "rpid");
  std::optional<std::string> message = json_text_field(member_or_null(reply, "content"), "message");
  if (!rpid || !message) return std::nullopt;
  CollectedComment comment;
  comment.comment_id = *rpid;
  comment.item_id = item_id;
  comment.source_id = "bilibili";
  comment.author = json_text_field(member_or_null(reply, "member"), "uname");
  comment.content = *message;
  comment.published_at = json_text_field(reply, "ctime");
  comment.collected_at = crawler_now_rfc3339();
  comment.raw = json::Json::object();
  comment.raw["origin"] = "video-comment-api";
  comment.raw["source"] = reply;
  return comment;
}

std::optional<std::uint64_t> json_u64_field(const json::Json& value, std::string_view name) {
  const json::Json& member = member_or_null(value, name);
  if (member.is_string()) return parse_u64_text(member.get_ref<const std::string&>());
  return non_negative_integer(&member);
}

std::optional<std::uint64_t> bilibili_item_aid(const CollectedContent& video) {
  const json::Json& source = member_or_null(video.raw, "source");
  if (auto aid = non_negative_integer(&member_or_null(source, "aid"))) return aid;
  if (auto aid = non_negative_integer(&member_or_null(video.raw, "aid"))) return aid;
  if (video.item_id.size() > 2 && video.item_id.rfind("av", 0) == 0)
    return parse_u64_text(std::string_view(video.item_id).substr(2));
  return std::nullopt;
}

std::vector<CollectedComment> bilibili_fetch_replies(SiteHttp& http,
                                                     const std::optional<std::string>& cookie,
                                                     const CollectedContent& video,
                                                     std::uint64_t pause_ms, std::uint32_t limit,
                                                     std::stop_token stop) {
  std::vector<CollectedComment> list;
  std::optional<std::uint64_t> aid = bilibili_item_aid(video);
  if (!aid) return list;
  std::uint64_t next = 0;
  while (list.size() < limit && !stop.stop_requested()) {
    std::size_t size = std::min<std::size_t>(20, limit - list.size());
    std::string url = site_origins("bilibili").api + "/x/v2/reply/main?type=1&oid=" +
                      std::to_string(*aid) + "&mode=3&ps=" + std::to_string(size) +
                      "&next=" + std::to_string(next);
    json::Json data = bilibili_get_json(http, url, cookie);
    const json::Json& replies = member_or_null(data, "replies");
    if (!replies.is_array() || replies.empty()) break;
    for (const json::Json& reply : replies) {
      if (auto comment = bilibili_parse_reply(video.item_id, reply))
        list.push_back(std::move(*comment));
      if (list.size() >= limit) break;
    }
    next = json_u64_field(member_or_null(data, "cursor"), "next").value_or(next + 1);
    if (next == 0) break;
    pause_for(pause_ms);
  }
  return list;
}

// ---- per-source operations --------------------------------------------------------------

std::vector<CollectedContent> search_keyword_via_api(SiteHttp& http, const HarvestRequest& request,
                                                     const std::string& keyword,
                                                     std::size_t limit,
                                                     const std::optional<std::string>& cookie) {
  std::vector<CollectedContent> collected;
  const std::uint32_t first = std::max<std::uint32_t>(request.start_page, 1);
  const std::uint64_t last = std::uint64_t(first) + 20;
  if (request.source_id == "weibo") {
    if (limit == 0) return collected;
    const std::string containerid = crawler_percent_encode("100103type=1&q=" + keyword);
    for (std::uint64_t page = first; page <= last && collected.size() < limit; ++page) {
      std::string url = weibo_mobile() + "/api/container/getIndex?containerid=" + containerid +
                        "&page_type=searchall&page=" + std::to_string(page);
      json::Json answer = weibo_get_json(cookie, url, http);
      auto found = weibo_parse_search_cards(answer, keyword, limit - collected.size());
      if (found.empty()) break;
      for (auto& content : found) collected.push_back(std::move(content));
    }
    return collected;
  }
  if (request.source_id == "bilibili") {
    if (limit == 0) return collected;
    for (std::uint64_t page = first; page <= last && collected.size() < limit; ++page) {
      std::size_t size = std::min<std::size_t>(limit - collected.size(), 20);
      std::string url = site_origins("bilibili").api +
                        "/x/web-interface/search/type?search_type=video&keyword=" +
                        crawler_percent_encode(keyword) + "&page=" + std::to_string(page) +
                        "&page_size=" + std::to_string(size);
      json::Json data = bilibili_get_json(http, url, cookie);
      const json::Json& result = member_or_null(data, "result");
      if (!result.is_array() || result.empty()) break;
      for (const json::Json& element : result) {
        if (auto content = bilibili_parse_search(keyword, element))
          collected.push_back(std::move(*content));
        if (collected.size() >= limit) break;
      }
    }
    return collected;
  }
  throw util::Error(request.source_id + " 暂未接入真实公开采集适配器");
}

CollectedContent fetch_detail_via_api(SiteHttp& http, const HarvestRequest& request,
                                      const std::string& item_id,
                                      const std::optional<std::string>& cookie) {
  if (request.source_id == "weibo") {
    std::string_view id = util::trim_unicode(item_id);
    const std::string mobile_prefix = weibo_mobile() + "/detail/";
    const std::string desktop_prefix = site_origins("weibo").web + "/";
    while (id.substr(0, mobile_prefix.size()) == mobile_prefix)
      id.remove_prefix(mobile_prefix.size());
    while (id.substr(0, desktop_prefix.size()) == desktop_prefix)
      id.remove_prefix(desktop_prefix.size());
    if (std::size_t slash = id.rfind('/'); slash != std::string_view::npos)
      id = id.substr(slash + 1);
    id = id.substr(0, id.find('?'));
    std::string post_id(id);
    json::Json answer =
        weibo_get_json(cookie, weibo_mobile() + "/statuses/show?id=" + post_id, http);
    const json::Json* data = answer.is_object() ? json::find_member(answer, "data") : nullptr;
    auto content = weibo_parse_post(data ? *data : answer, post_id, "weibo-detail-api");
    if (!content) throw util::Error("微博详情接口未返回可解析的内容");
    return std::move(*content);
  }
  if (request.source_id == "bilibili") {
    std::optional<std::string> id = bilibili_video_id(item_id);
    if (!id) throw util::Error("无法识别视频 ID 或 URL：" + item_id);
    std::string query;
    if (id->rfind("BV", 0) == 0) query = "bvid=" + *id;
    else if (id->rfind("av", 0) == 0) query = "aid=" + id->substr(2);
    else throw util::Error("无法识别视频 ID：" + *id);
    json::Json data = bilibili_get_json(
        http, site_origins("bilibili").api + "/x/web-interface/view?" + query, cookie);
    return bilibili_parse_view(*id, data);
  }
  throw util::Error(request.source_id + " 暂未接入详情采集适配器");
}

std::vector<CollectedComment> fetch_comments_via_api(SiteHttp& http, const HarvestRequest& request,
                                                     const CollectedContent& content,
                                                     const std::optional<std::string>& cookie,
                                                     std::stop_token stop) {
  if (request.source_id == "weibo")
    return weibo_fetch_comments(cookie, content.item_id, request.throttle_ms, http, stop,
                                request.max_comments_per_item);
  if (request.source_id == "bilibili")
    return bilibili_fetch_replies(http, cookie, content, request.throttle_ms,
                                  request.max_comments_per_item, stop);
  return {};
}

}  // namespace halcyra::crawler
