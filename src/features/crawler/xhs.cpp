#include "features/crawler/xhs.hpp"

#include "app/app.hpp"
#include "app/out_of_memory.hpp"
#include "features/browser_cdp/endpoint.hpp"
#include "features/browser_cdp/session.hpp"
#include "features/crawler/browser.hpp"
#include "features/crawler/page_capture.hpp"
#include "features/crawler/sources.hpp"
#include "features/crawler/text.hpp"
#include "util/error.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace halcyra::crawler {

namespace {

class UnconfiguredSigner final : public XhsSigner {
 public:
  json::Json parse_cookies(const std::string& cookie_text) override { return cookie_text; }
  std::map<std::string, std::string> sign(const std::string&, const json::Json&, std::string_view,
                                          const json::Json&) override {
    throw util::Error(kSignerMissingText);
  }
  std::string render_body(const json::Json& body) override { return json::dump(body); }
  std::string new_search_id() override { throw util::Error(kSignerMissingText); }
};

const json::Json& member_or_null(const json::Json& value, std::string_view key) {
  static const json::Json kNull;
  if (!value.is_object()) return kNull;
  const json::Json* member = json::find_member(value, key);
  return member ? *member : kNull;
}

std::optional<std::string> text_or_text_member(const json::Json& value, std::string_view key) {
  if (auto text = json_text_field(value, key)) return text;
  const json::Json& text = member_or_null(member_or_null(value, key), "text");
  if (text.is_string()) return text.get<std::string>();
  return std::nullopt;
}

json::Json count_text(const json::Json& interact, std::string_view key) {
  auto text = json_text_field(interact, key);
  return text ? json::Json(*text) : json::Json(nullptr);
}

std::optional<json::Json> feed_note_card(const json::Json& answer) {
  for (const json::Json* holder : {&member_or_null(answer, "data"), &answer}) {
    const json::Json& items = member_or_null(*holder, "items");
    if (items.is_array() && !items.empty() && items[0].is_object() &&
        items[0].contains("note_card"))
      return items[0]["note_card"];
  }
  return std::nullopt;
}

std::optional<json::Json> state_note(const json::Json& state, const std::string& note_id) {
  const json::Json* root = state.is_object() && state.contains("note") ? &state["note"] : &state;
  const json::Json* map = json::find_member(*root, "noteDetailMap");
  if (!map) map = json::find_member(*root, "note_detail_map");
  if (!map) return std::nullopt;
  const json::Json* entry = json::find_member(*map, note_id);
  if (!entry) return std::nullopt;
  if (const json::Json* note = json::find_member(*entry, "note")) return *note;
  return *entry;
}

}  // namespace

XhsSignerSlot& XhsSignerSlot::of(app::App& app) { return app.state_or_make<XhsSignerSlot>(); }

std::shared_ptr<XhsSigner> XhsSignerSlot::get() {
  std::lock_guard lock(mutex_);
  if (!signer_) signer_ = std::make_shared<UnconfiguredSigner>();
  return signer_;
}

void XhsSignerSlot::install(std::shared_ptr<XhsSigner> signer) {
  std::lock_guard lock(mutex_);
  signer_ = std::move(signer);
}

XhsNoteRef xhs_parse_note_ref(std::string_view text) {
  std::string trimmed(util::trim_unicode(text));
  auto url = util::try_parse_url(trimmed);
  if (!url) return {trimmed, "", "pc_search"};
  XhsNoteRef ref;
  ref.note_id = url->opaque_path || url->path.empty() ? trimmed : url->path.back();
  ref.xsec_source = "pc_search";
  bool has_source = false;
  if (url->query) {
    for (auto& [name, value] : util::parse_query_pairs(*url->query)) {
      if (name == "xsec_token") ref.xsec_token = value;
      if (name == "xsec_source") {
        ref.xsec_source = value;
        has_source = true;
      }
    }
  }
  (void)has_source;
  return ref;
}

std::string xhs_note_page_url(const XhsNoteRef& ref) {
  std::string url = site_origins("xiaohongshu").web + "/explore/" + ref.note_id;
  if (!ref.xsec_token.empty())
    url += "?xsec_token=" + crawler_percent_encode(ref.xsec_token) +
           "&xsec_source=" + crawler_percent_encode(ref.xsec_source);
  return url;
}

json::Json xhs_feed_body(const std::string& note_id, const std::string& token,
                         const std::string& source) {
  json::Json body = json::Json::object();
  body["source_note_id"] = note_id;
  body["image_formats"] = json::Json::array({"jpg", "webp", "avif"});
  body["extra"] = json::Json{{"need_body_topic", 1}};
  body["xsec_source"] = source;
  body["xsec_token"] = token;
  return body;
}

std::map<std::string, std::string> xhs_sign_headers(XhsSigner& signer, const std::string& path,
                                                    const json::Json& body,
                                                    const std::string& cookie) {
  json::Json cookies = signer.parse_cookies(cookie);
  std::map<std::string, std::string> values = signer.sign(path, cookies, "xhs-pc-web", body);
  std::map<std::string, std::string> headers;
  for (const char* name : {"x-s", "x-t", "x-s-common", "x-b3-traceid"})
    headers[name] = values[name];
  return headers;
}

json::Json xhs_signed_post(XhsSigner& signer, SiteHttp& http, const std::string& path,
                           const std::string& cookie, const json::Json& body) {
  std::map<std::string, std::string> signature = xhs_sign_headers(signer, path, body, cookie);
  std::string text;
  try {
    text = signer.render_body(body);
  } catch (const std::exception& e) {
    throw util::Error(std::string("序列化请求体失败：") + app::failure_text(e));
  }
  SiteOrigins xhs = site_origins("xiaohongshu");
  std::vector<std::string> headers = {"Content-Type: application/json;charset=UTF-8",
                                      "Accept: application/json, text/plain, */*",
                                      "Origin: " + xhs.web, "Referer: " + xhs.web + "/",
                                      "Cookie: " + cookie};
  for (const auto& [name, value] : signature) headers.push_back(name + ": " + value);
  SiteResponse response;
  try {
    response = http.post(xhs.api + path, headers, text);
  } catch (const util::Error& e) {
    throw util::Error(std::string("请求失败：") + e.what());
  }
  try {
    return json::parse(response.body);
  } catch (const std::exception&) {
    throw util::Error("小红书 API 响应不是 JSON：前 300 字：" + first_chars(response.body, 300));
  }
}

CollectedContent xhs_parse_note(std::string_view keyword, const XhsNoteRef& ref,
                                const json::Json& card, std::string_view origin) {
  CollectedContent content;
  content.item_id = ref.note_id;
  content.source_id = "xiaohongshu";
  std::optional<std::string> title = text_or_text_member(card, "title");
  if (!title) title = text_or_text_member(card, "display_title");
  if (!title) title = text_or_text_member(card, "desc");
  content.title = title && !util::trim_unicode(*title).empty() ? *title : ref.note_id;
  content.url = xhs_note_page_url(ref);
  const json::Json& user = member_or_null(card, "user");
  content.author = json_text_field(user, "nickname");
  if (!content.author) content.author = json_text_field(user, "nick_name");
  if (!content.author) content.author = json_text_field(user, "user_id");
  content.summary = text_or_text_member(card, "desc");
  content.published_at = json_text_field(card, "time");
  if (!content.published_at) content.published_at = json_text_field(card, "last_update_time");
  content.collected_at = crawler_now_rfc3339();
  const json::Json& interact = member_or_null(card, "interact_info");
  content.raw = json::Json::object();
  content.raw["origin"] = origin;
  content.raw["keyword"] = keyword;
  content.raw["xsecToken"] = ref.xsec_token;
  content.raw["xsecSource"] = ref.xsec_source;
  content.raw["likedCount"] = count_text(interact, "liked_count");
  content.raw["collectedCount"] = count_text(interact, "collected_count");
  content.raw["commentCount"] = count_text(interact, "comment_count");
  content.raw["shareCount"] = count_text(interact, "share_count");
  content.raw["source"] = card;
  return content;
}

CollectedItem xhs_fetch_note_detail(XhsSigner& signer, SiteHttp& http,
                                    const HarvestRequest& request, const std::string& keyword,
                                    const XhsNoteRef& ref) {
  const std::string endpoint(util::trim_unicode(request.browser_endpoint.value_or("")));
  const std::uint64_t wait = request.browser_wait_ms.value_or(5000);
  std::string cookie;
  {
    auto tab = xhs_open_tab(endpoint);
    tab->call("Network.enable", json::Json::object());
    cookie = xhs_cookie_header_of_tab(*tab);
  }
  json::Json answer =
      xhs_signed_post(signer, http, "/api/sns/web/v1/feed", cookie,
                      xhs_feed_body(ref.note_id, ref.xsec_token, ref.xsec_source));
  const json::Json& code = member_or_null(answer, "code");
  if (code.is_number_integer() &&
      (code.get<std::int64_t>() == -10001 || code.get<std::int64_t>() == -101))
    throw util::Error("小红书 API 返回未登录错误，请在浏览器里扫码登录后重新采集。");
  CollectedItem item;
  if (auto card = feed_note_card(answer)) {
    item.content = xhs_parse_note(keyword, ref, *card, "xhs-detail-api");
    return item;
  }
  BrowserPageCapture page = cdp_capture_page(endpoint, "xiaohongshu", xhs_note_page_url(ref), wait);
  if (!page.initial_state) throw util::Error("详情页 HTML 未包含 __INITIAL_STATE__");
  auto note = state_note(*page.initial_state, ref.note_id);
  if (!note) throw util::Error("HTML 降级未找到 note_card（note_id=" + ref.note_id + "）");
  item.content = xhs_parse_note(keyword, ref, *note, "xhs-detail-html-fallback");
  return item;
}

}  // namespace halcyra::crawler
