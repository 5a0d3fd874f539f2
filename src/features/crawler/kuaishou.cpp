#include "features/crawler/kuaishou.hpp"

#include "app/out_of_memory.hpp"
#include "features/crawler/sources.hpp"
#include "features/crawler/text.hpp"
#include "net/http/response_record.hpp"
#include "util/error.hpp"

namespace halcyra::crawler {

namespace {

const json::Json& member_or_null(const json::Json& value, std::string_view key) {
  static const json::Json kNull;
  if (!value.is_object()) return kNull;
  const json::Json* member = json::find_member(value, key);
  return member ? *member : kNull;
}

std::optional<std::string> first_text(const json::Json& value,
                                      std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys)
    if (auto text = json_text_field(value, key)) return text;
  return std::nullopt;
}

}  // namespace

json::Json kuaishou_graphql(SiteHttp& http, const json::Json& body, const std::string& referer,
                            const std::string& cookie) {
  const std::string origin = site_origins("kuaishou").web;
  std::vector<std::string> headers = {"content-type: application/json", "origin: " + origin,
                                      "referer: " + referer, "cookie: " + cookie};
  SiteResponse response;
  try {
    response = http.post(origin + "/graphql", headers, json::dump(body));
  } catch (const util::Error& e) {
    throw util::Error(std::string("快手 GraphQL 请求失败：") + e.what());
  }
  json::Json answer;
  try {
    answer = json::parse(response.body);
  } catch (const std::exception& e) {
    throw util::Error(std::string("快手 GraphQL 响应不是 JSON：") + app::failure_text(e));
  }
  bool has_errors = answer.is_object() && json::find_member(answer, "errors") != nullptr;
  if (response.status < 200 || response.status > 299 || has_errors)
    throw util::Error("快手 GraphQL 返回异常：HTTP " +
                      net::http::status_with_reason(response.status) + " " + json::dump(answer));
  return answer;
}

namespace {

void add_data_items(const json::Json& value, std::vector<const json::Json*>& out) {
  if (value.is_array()) {
    for (const json::Json& element : value) add_data_items(element, out);
    return;
  }
  out.push_back(&value);
  if (const json::Json* data = value.is_object() ? json::find_member(value, "data") : nullptr)
    out.push_back(data);
}

}  // namespace

std::vector<const json::Json*> json_data_items(const json::Json& value) {
  std::vector<const json::Json*> out;
  add_data_items(value, out);
  return out;
}

std::optional<CollectedContent> kuaishou_parse_photo(const json::Json& photo,
                                                     const json::Json* author,
                                                     std::string_view keyword,
                                                     std::string_view origin) {
  std::optional<std::string> id = first_text(photo, {"id", "photoId", "photo_id"});
  if (!id) return std::nullopt;
  std::optional<std::string> text = first_text(photo, {"caption", "originCaption"});
  CollectedContent content;
  content.item_id = *id;
  content.source_id = "kuaishou";
  content.title = text.value_or(*id);
  content.url = site_origins("kuaishou").web + "/short-video/" + *id;
  if (author) content.author = first_text(*author, {"name", "user_name", "id"});
  content.summary = text;
  content.published_at = json_text_field(photo, "timestamp");
  content.collected_at = crawler_now_rfc3339();
  content.raw = json::Json::object();
  content.raw["origin"] = origin;
  content.raw["keyword"] = keyword;
  content.raw["author"] = author ? *author : json::Json(nullptr);
  content.raw["source"] = photo;
  return content;
}

std::optional<CollectedContent> kuaishou_content_from_captures(
    const std::vector<CapturedApiResponse>& responses, std::string_view item_id) {
  for (const CapturedApiResponse& response : responses) {
    if (response.url.find("/graphql") == std::string::npos) continue;
    for (const json::Json* node : json_data_items(response.body)) {
      const json::Json& detail = member_or_null(*node, "visionVideoDetail");
      const json::Json& photo = member_or_null(detail, "photo");
      if (!photo.is_null()) {
        const json::Json* author = json::find_member(detail, "author");
        if (auto content = kuaishou_parse_photo(photo, author, item_id, "kuaishou-detail-api"))
          return content;
      }
      const json::Json& search = member_or_null(*node, "visionSearchPhoto");
      if (!search.is_null()) {
        const json::Json& feeds = member_or_null(search, "feeds");
        if (!feeds.is_array()) continue;
        for (const json::Json& feed : feeds) {
          const json::Json* feed_photo =
              feed.is_object() ? json::find_member(feed, "photo") : nullptr;
          if (!feed_photo) continue;
          if (auto content = kuaishou_parse_photo(*feed_photo, json::find_member(feed, "author"),
                                                  item_id, "kuaishou-search-api"))
            return content;
        }
      }
    }
  }
  return std::nullopt;
}

std::vector<CollectedComment> kuaishou_comments_from_captures(
    const std::string& item_id, const std::vector<CapturedApiResponse>& responses,
    std::uint32_t limit) {
  std::vector<CollectedComment> list;
  for (const CapturedApiResponse& response : responses) {
    if (response.url.find("/rest/v/photo/comment/list") == std::string::npos &&
        response.url.find("/rest/v/photo/comment/sublist") == std::string::npos)
      continue;
    for (const json::Json* node : json_data_items(response.body)) {
      for (const char* name : {"rootCommentsV2", "subCommentsV2"}) {
        const json::Json& comments = member_or_null(*node, name);
        if (!comments.is_array()) continue;
        for (const json::Json& c : comments) {
          if (list.size() >= limit) return list;
          auto id = first_text(c, {"comment_id", "commentId", "id"});
          auto text = first_text(c, {"content", "text"});
          if (!id || !text) continue;
          CollectedComment comment;
          comment.comment_id = *id;
          comment.item_id = item_id;
          comment.source_id = "kuaishou";
          comment.content = *text;
          comment.author = first_text(c, {"author_name", "authorName", "userName"});
          comment.published_at = first_text(c, {"timestamp", "create_time"});
          comment.collected_at = crawler_now_rfc3339();
          comment.raw = json::Json::object();
          comment.raw["origin"] = "kuaishou-api-comment";
          comment.raw["source"] = c;
          list.push_back(std::move(comment));
        }
      }
    }
  }
  return list;
}

json::Json kuaishou_detail_body(const std::string& item_id) {
  json::Json body = json::Json::object();
  body["operationName"] = "visionVideoDetail";
  body["variables"] = json::Json::object();
  body["variables"]["photoId"] = item_id;
  body["variables"]["page"] = "search";
  body["query"] =
      "query visionVideoDetail($photoId: String, $type: String, $page: String, $webPageArea: "
      "String) "
      "{ visionVideoDetail(photoId: $photoId, type: $type, page: $page, webPageArea: $webPageArea) "
      "{ status type author { id name headerUrl } photo { id caption timestamp realLikeCount "
      "viewCount coverUrl photoUrl } } }";
  return body;
}

}  // namespace halcyra::crawler
