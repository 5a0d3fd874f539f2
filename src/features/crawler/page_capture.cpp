#include "features/crawler/page_capture.hpp"

#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "features/browser_cdp/endpoint.hpp"
#include "features/browser_cdp/session.hpp"
#include "features/crawler/browser.hpp"
#include "features/crawler/sources.hpp"
#include "features/crawler/text.hpp"
#include "json/seeded_map.hpp"
#include "platform/system/html.hpp"
#include "util/error.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace halcyra::crawler {

namespace {

using Clock = std::chrono::steady_clock;

const json::Json& member_or_null(const json::Json& value, std::string_view key) {
  static const json::Json kNull;
  if (!value.is_object()) return kNull;
  const json::Json* member = json::find_member(value, key);
  return member ? *member : kNull;
}

json::Json evaluate_value(browser_cdp::CdpSession& tab, const std::string& expression) {
  json::Json params = json::Json::object();
  params["expression"] = expression;
  params["returnByValue"] = true;
  params["awaitPromise"] = true;
  json::Json result = tab.call("Runtime.evaluate", std::move(params));
  const json::Json& inner = member_or_null(result, "result");
  return member_or_null(inner, "value");
}

void process_event(browser_cdp::CdpSession& tab, std::string_view source_id,
                   const json::Json& event, json::SeededStringMap<std::string>& matching,
                   std::vector<CapturedApiResponse>& out) {
  const json::Json& method = member_or_null(event, "method");
  if (!method.is_string()) return;
  const json::Json& params = member_or_null(event, "params");
  std::optional<std::string> id = json_text_field(params, "requestId");
  if (!id) return;
  if (method == "Network.responseReceived") {
    std::string url = json_text_field(member_or_null(params, "response"), "url").value_or("");
    if (is_capture_api_url(source_id, url)) matching[*id] = url;
  } else if (method == "Network.loadingFinished") {
    auto it = matching.find(*id);
    if (it == matching.end()) return;
    std::string url = std::move(it->second);
    matching.erase(it);
    try {
      json::Json result = tab.call("Network.getResponseBody", json::Json{{"requestId", *id}});
      std::optional<std::string> body = json_text_field(result, "body");
      if (!body) return;
      out.push_back({std::move(url), json::parse(*body)});
    } catch (const std::exception&) {
    }
  }
}

// Goes through the kept events, then reads the socket until the window ends; the events
// queued meanwhile are always drained.
std::vector<CapturedApiResponse> capture_api_responses(browser_cdp::CdpSession& tab,
                                                       std::string_view source_id,
                                                       std::chrono::milliseconds window) {
  json::SeededStringMap<std::string> matching;
  std::vector<CapturedApiResponse> out;
  const auto deadline = Clock::now() + window;
  for (;;) {
    auto& queue = *tab.kept_events;
    if (!queue.empty()) {
      json::Json event = std::move(queue.front());
      queue.pop_front();
      process_event(tab, source_id, event, matching, out);
      continue;
    }
    auto now = Clock::now();
    if (now >= deadline) return out;
    try {
      tab.pump(deadline, nullptr);  // an event read goes to kept_events
    } catch (const std::exception&) {
      return out;  // the tab's socket failed: nothing more will come
    }
  }
}

constexpr const char* kInitialStateScript =
    "(() => {\n"
    "            const value = window.__INITIAL_STATE__;\n"
    "            if (!value) return null;\n"
    "            return JSON.parse(JSON.stringify(value).replace(/:undefined/g, ':null'));\n"
    "        })()";


}  // namespace

bool is_capture_api_url(std::string_view source_id, std::string_view url) {
  std::vector<std::string_view> paths;
  if (source_id == "xiaohongshu")
    paths = {"/api/sns/web/v1/search/notes", "/api/sns/web/v1/feed", "/api/sns/web/v2/comment/page",
             "/api/sns/web/v2/comment/sub/page"};
  else if (source_id == "kuaishou")
    paths = {"/graphql", "/rest/v/photo/comment/list", "/rest/v/photo/comment/sublist"};
  else if (source_id == "douyin")
    paths = {"/aweme/v1/web/general/search", "/aweme/v1/web/aweme/detail",
             "/aweme/v1/web/comment/list"};
  for (std::string_view path : paths)
    if (url.find(path) != std::string_view::npos) return true;
  return false;
}

BrowserPageCapture cdp_capture_page(const std::string& endpoint, const std::string& source_id,
                                    const std::string& url, std::uint64_t wait_ms) {
  auto http = std::make_shared<browser_cdp::DevtoolsHttp>();
  const std::string base = normalize_endpoint(endpoint);
  browser_cdp::BrowserTab blank =
      browser_cdp::cdp_new_tab(*http, base, "about:blank", crawler_cdp_texts());
  browser_cdp::CallBounds bounds;
  bounds.limit = std::chrono::milliseconds(30000);
  browser_cdp::CdpSessionPtr tab =
      browser_cdp::CdpSession::connect(base, blank, http, true, bounds, crawler_cdp_texts());
  tab->kept_events.emplace();
  tab->call("Network.enable", json::Json::object());
  tab->call("Page.navigate", json::Json{{"url", url}});
  const std::uint64_t total = std::clamp<std::uint64_t>(wait_ms, 1000, 60000);
  const std::uint64_t first = std::max<std::uint64_t>(total / 2, 1000);
  std::this_thread::sleep_for(std::chrono::milliseconds(first));
  try {
    evaluate_value(*tab,
                   "new Promise(resolve => { window.scrollTo(0, document.body.scrollHeight); "
                   "setTimeout(resolve, 800); })");
  } catch (const std::exception&) {
  }
  if (total > first) std::this_thread::sleep_for(std::chrono::milliseconds(total - first));
  BrowserPageCapture page;
  std::vector<CapturedApiResponse> captured =
      capture_api_responses(*tab, source_id, std::chrono::milliseconds(5000));
  json::Json title = evaluate_value(*tab, "document.title");
  page.title = title.is_string() ? title.get<std::string>() : std::string();
  json::Json href = evaluate_value(*tab, "location.href");
  page.url = href.is_string() ? href.get<std::string>() : url;
  json::Json html = evaluate_value(*tab, "document.documentElement.outerHTML");
  page.html = html.is_string() ? html.get<std::string>() : std::string();
  try {
    json::Json state = evaluate_value(*tab, kInitialStateScript);
    if (!state.is_null()) page.initial_state = std::move(state);
  } catch (const std::exception&) {
  }
  for (auto& response : capture_api_responses(*tab, source_id, std::chrono::milliseconds(500)))
    captured.push_back(std::move(response));
  page.api_responses = std::move(captured);
  return page;
}

std::optional<CollectedContent> douyin_parse_aweme(const json::Json& aweme,
                                                   std::string_view keyword,
                                                   std::string_view origin) {
  std::optional<std::string> id = json_text_field(aweme, "aweme_id");
  if (!id) id = json_text_field(aweme, "group_id");
  if (!id) id = json_text_field(aweme, "item_id");
  if (!id) return std::nullopt;
  std::optional<std::string> text = json_text_field(aweme, "desc");
  if (!text) text = json_text_field(aweme, "caption");
  if (!text) text = json_text_field(aweme, "share_title");
  CollectedContent content;
  content.item_id = *id;
  content.source_id = "douyin";
  content.title = text.value_or(*id);
  content.url = site_origins("douyin").web + "/video/" + *id;
  const json::Json& author = member_or_null(aweme, "author");
  if (!author.is_null()) {
    content.author = json_text_field(author, "nickname");
    if (!content.author) content.author = json_text_field(author, "short_id");
    if (!content.author) content.author = json_text_field(author, "unique_id");
  }
  content.summary = json_text_field(aweme, "desc");
  content.published_at = json_text_field(aweme, "create_time");
  content.collected_at = crawler_now_rfc3339();
  content.raw = json::Json::object();
  content.raw["origin"] = origin;
  content.raw["keyword"] = keyword;
  content.raw["source"] = aweme;
  return content;
}

std::optional<CollectedContent> douyin_content_from_captures(
    const std::vector<CapturedApiResponse>& responses, std::string_view item_id) {
  for (const CapturedApiResponse& response : responses) {
    if (response.url.find("/aweme/v1/web/aweme/detail") != std::string::npos) {
      const json::Json& detail = member_or_null(response.body, "aweme_detail");
      if (!detail.is_null())
        if (auto content = douyin_parse_aweme(detail, item_id, "douyin-detail-api")) return content;
    }
    if (response.url.find("/aweme/v1/web/general/search") != std::string::npos) {
      const json::Json& data = member_or_null(response.body, "data");
      if (!data.is_array()) continue;
      for (const json::Json& element : data) {
        const json::Json* candidate = &member_or_null(element, "aweme_info");
        if (candidate->is_null()) {
          const json::Json& mix =
              member_or_null(member_or_null(element, "aweme_mix_info"), "mix_items");
          candidate = mix.is_array() && !mix.empty() ? &mix[0] : &element;
        }
        if (auto content = douyin_parse_aweme(*candidate, item_id, "douyin-search-api"))
          return content;
      }
    }
  }
  return std::nullopt;
}

std::vector<CollectedComment> douyin_comments_from_captures(
    const std::string& item_id, const std::vector<CapturedApiResponse>& responses,
    std::uint32_t limit) {
  std::vector<CollectedComment> list;
  for (const CapturedApiResponse& response : responses) {
    if (response.url.find("/aweme/v1/web/comment/list") == std::string::npos) continue;
    const json::Json& comments = member_or_null(response.body, "comments");
    if (!comments.is_array()) continue;
    for (const json::Json& c : comments) {
      if (list.size() >= limit) return list;
      std::optional<std::string> id = json_text_field(c, "cid");
      if (!id) id = json_text_field(c, "comment_id");
      if (!id) id = json_text_field(c, "id");
      if (!id) continue;
      std::optional<std::string> text = json_text_field(c, "text");
      if (!text) text = json_text_field(c, "content");
      if (!text) continue;
      CollectedComment comment;
      comment.comment_id = *id;
      comment.item_id = item_id;
      comment.source_id = "douyin";
      comment.content = *text;
      const json::Json& user = member_or_null(c, "user");
      if (!user.is_null()) {
        comment.author = json_text_field(user, "nickname");
        if (!comment.author) comment.author = json_text_field(user, "short_id");
        if (!comment.author) comment.author = json_text_field(user, "unique_id");
      }
      comment.published_at = json_text_field(c, "create_time");
      comment.collected_at = crawler_now_rfc3339();
      comment.raw = json::Json::object();
      comment.raw["origin"] = "douyin-api-comment";
      comment.raw["source"] = c;
      list.push_back(std::move(comment));
    }
  }
  return list;
}

std::string normalize_crawl_url(std::string_view url) {
  if (auto parsed = util::try_parse_url(url);
      parsed && !parsed->opaque_path && !parsed->path.empty() && !parsed->path.back().empty())
    return parsed->path.back();
  return "browser-" + util::new_uuid_v4();
}

CollectedContent generic_page_detail(const std::string& source_id, const std::string& item_id,
                                     const std::string& detail_url,
                                     const BrowserPageCapture& page) {
  CollectedContent content;
  content.item_id = normalize_crawl_url(page.url);
  content.source_id = source_id;
  const platform::HtmlDocument document = platform::HtmlDocument::parse(page.html);
  auto meta = [&document](std::string_view selector) {
    return html_select_attr(document, selector, "content").value_or("");
  };
  std::string title = meta("meta[property='og:title']");
  if (title.empty()) title = meta("meta[name='title']");
  if (title.empty()) title = page.title;
  content.title = title.empty() ? detail_url : title;
  content.url = page.url;
  std::string author = meta("meta[name='author']");
  if (!author.empty()) content.author = author;
  std::string description = meta("meta[name='description']");
  if (description.empty()) {
    std::string text = html_node_text(document.root());
    std::string cut = first_chars(text, 500);
    if (!text.empty()) content.summary = cut.size() < text.size() ? cut + "…" : cut;
  } else {
    content.summary = description;
  }
  std::string published = meta("meta[property='article:published_time']");
  if (!published.empty()) content.published_at = published;
  content.collected_at = crawler_now_rfc3339();
  content.raw = json::Json::object();
  content.raw["origin"] = "browser-cdp-detail";
  content.raw["seed"] = item_id;
  content.raw["targetUrl"] = detail_url;
  content.raw["htmlSize"] = page.html.size();
  return content;
}

std::vector<CollectedComment> comments_from_page_html(const std::string& source_id,
                                                      const std::string& item_id,
                                                      const std::string& html,
                                                      std::uint32_t limit) {
  // The comment-like elements, selector by selector, each in document order.
  static constexpr std::string_view kSelectors[] = {
      ".comment-item",    ".comment",       "[class*=comment]",
      "[class*=Comment]", "[class*=reply]", "[class*=Reply]"};
  const platform::HtmlDocument document = platform::HtmlDocument::parse(html);
  std::vector<CollectedComment> out;
  std::set<std::string> seen;
  for (std::string_view selector : kSelectors) {
    for (const platform::HtmlNode* element : document.select(selector)) {
      std::string text = html_node_text(*element);
      if (text.size() < 3 || !seen.insert(text).second) continue;
      CollectedComment comment;
      comment.comment_id = "browser-comment-" + util::new_uuid_v4();
      comment.item_id = item_id;
      comment.source_id = source_id;
      comment.content = std::move(text);
      comment.collected_at = crawler_now_rfc3339();
      comment.raw = json::Json::object();
      comment.raw["origin"] = "browser-visible-comment";
      out.push_back(std::move(comment));
      if (out.size() >= limit) return out;
    }
  }
  return out;
}

}  // namespace halcyra::crawler
