#include "features/crawler/browser.hpp"

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <thread>

#include "app/out_of_memory.hpp"
#include "app/setup.hpp"
#include "features/browser_cdp/endpoint.hpp"
#include "features/browser_cdp/session.hpp"
#include "features/crawler/kuaishou.hpp"
#include "features/crawler/page_capture.hpp"
#include "features/crawler/sources.hpp"
#include "features/crawler/xhs.hpp"
#include "features/crawler/text.hpp"
#include "net/http/response_record.hpp"
#include "platform/process/child_folder.hpp"
#include "platform/process/child_process.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace halcyra::crawler {

namespace fs = std::filesystem;

namespace {

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Opens url as a new page of the browser on port.
void cdp_new_page(browser_cdp::DevtoolsHttp& http, const std::string& url, std::uint16_t port) {
  browser_cdp::DevtoolsHttp::Reply reply;
  try {
    reply =
        http.request("PUT", crawler_cdp_endpoint(port), "/json/new?" + crawler_percent_encode(url));
  } catch (const util::Error& e) {
    throw util::Error(std::string("无法通过 CDP 打开页面：") + e.what());
  }
  if (reply.status < 200 || reply.status > 299)
    throw util::Error("CDP 打开页面失败：HTTP " + net::http::status_with_reason(reply.status));
}

// Brings the browser's window forward the way a desktop launcher would; failures ignored.
void start_browser_without_args(const std::string& program) {
  try {
    platform::ChildOptions options;
    options.argv = {program};
    options.group = platform::ChildOptions::Group::NewSession;
    platform::spawn_detached(std::move(options));
  } catch (const std::exception&) {
  }
}

// The kept folder of a source's login browser: "cr-" and the source's name (its first 13
// letters; the sources' names differ well before that).
std::string kept_folder_name(std::string_view source_id) {
  std::string name = "cr-";
  for (char c : source_id.substr(0, platform::kKeptChildFolderNameLimit - 3))
    name += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') ? c : '_';
  return name;
}

// The login browser, visible and left open for the user (it outlives the back end), on the
// debugging port the user set. Its profile is kept between runs, and so are its settings
// (inside the profile, "home") and its temporary folder (a kept short folder of its own, so its
// sockets fit wherever the user's temporary folder lies).
void start_login_browser(const std::string& browser, const std::string& source_id,
                         const std::string& profile, std::uint16_t port, const std::string& page) {
  platform::ChildOptions options;
  options.argv = browser_cdp::browser_launch_argv(browser, profile, false, port, ::geteuid() == 0);
  options.argv.back() = page;  // in place of about:blank
  options.argv.insert(options.argv.begin() + 5, "--start-maximized");
  options.group = platform::ChildOptions::Group::NewSession;
  try {
    platform::KeptChildFolder kept(kept_folder_name(source_id));
    const fs::path home = fs::path(profile) / "home";
    kept.give_settings(options, home);
  } catch (const util::FileError& e) {
    throw util::Error(std::string("无法创建浏览器用户目录：") + e.what());
  }
  try {
    platform::spawn_detached(std::move(options));
  } catch (const std::system_error& e) {
    throw util::Error("启动浏览器失败：" + util::os_error_text(e.code()));
  }
}

constexpr browser_cdp::CdpTexts kCrawlerTexts{
    .send_failed = "CDP 发送失败：",
    .closed = "CDP 连接已关闭",
    .read_failed = "CDP 读取失败：",
    .not_json = "CDP 响应不是 JSON：",
    .call_failed = "CDP 调用 ",
    .call_failed_after = " 失败：",
    .connect_failed = "无法连接 CDP websocket：",
    .new_tab_failed = "无法创建 CDP 标签页：",
    .new_tab_not_json = "CDP 标签页响应不是 JSON：",
    .new_tab_without_socket = "CDP 标签页缺少 websocket 地址：",
    .new_tab_shows_answer = true,
    .list_help = "无法连接到浏览器 CDP（{base}）。请确认：\n1. 已点击「启动浏览器」按钮\n"
                 "2. 浏览器窗口正在运行\n3. CDP 端口与「调试端口」设置一致（默认 9222）",
    .list_not_json = "CDP 标签列表响应不是 JSON：",
};

constexpr browser_cdp::CdpTexts site_tab_texts() {
  browser_cdp::CdpTexts texts = kCrawlerTexts;
  texts.connect_failed = "无法连接小红书标签页 CDP websocket：";
  return texts;
}
constexpr browser_cdp::CdpTexts kSiteTabTexts = site_tab_texts();

// The first page tab whose URL holds the site's domain, connected.
browser_cdp::CdpSessionPtr attach_site_tab(const std::string& endpoint, const std::string& domain) {
  auto http = std::make_shared<browser_cdp::DevtoolsHttp>();
  const std::string base = normalize_endpoint(endpoint);
  for (const browser_cdp::BrowserTab& tab :
       browser_cdp::cdp_list_tabs(*http, base, kSiteTabTexts)) {
    if (tab.url.find(domain) == std::string::npos) continue;
    browser_cdp::CallBounds bounds;
    bounds.limit = std::chrono::milliseconds(8000);
    return browser_cdp::CdpSession::connect(base, tab, http, true, bounds, kSiteTabTexts);
  }
  throw util::Error("浏览器里还没有打开小红书页面，请先在浏览器窗口访问小红书并完成登录。");
}

std::string cookie_pairs(const json::Json& result) {
  std::string header;
  const json::Json* cookies = result.is_object() ? json::find_member(result, "cookies") : nullptr;
  if (!cookies || !cookies->is_array()) return header;
  for (const json::Json& cookie : *cookies) {
    if (!cookie.is_object()) continue;
    const json::Json* name = json::find_member(cookie, "name");
    const json::Json* value = json::find_member(cookie, "value");
    if (!name || !name->is_string() || !value || !value->is_string()) continue;
    if (!header.empty()) header += "; ";
    header += name->get<std::string>() + "=" + value->get<std::string>();
  }
  return header;
}

}  // namespace

std::string xhs_cookie_header_of_tab(browser_cdp::CdpSession& session) {
  SiteOrigins xhs = site_origins("xiaohongshu");
  json::Json urls = json::Json::array({xhs.web, xhs.api});
  json::Json result = session.call("Network.getCookies", json::Json{{"urls", urls}});
  // No cookie is an empty list; entries that are listed but none usable (no text name or
  // value) are cookies without "a1", told as such.
  const json::Json* listed = result.is_object() ? json::find_member(result, "cookies") : nullptr;
  if (!listed || !listed->is_array() || listed->empty())
    throw util::Error("浏览器里没有小红书 Cookie，请先在浏览器窗口扫码登录小红书，再开始采集。");
  std::string header = cookie_pairs(result);
  if (header.find("a1=") == std::string::npos)
    throw util::Error("浏览器 Cookie 里缺少 a1 字段，签名会失败。请确认已在浏览器里完成小红书扫码登录。");
  return header;
}

std::string cdp_fetch_cookies_after_login(const std::string& endpoint,
                                          const std::vector<std::string>& origins) {
  auto http = std::make_shared<browser_cdp::DevtoolsHttp>();
  const std::string base = normalize_endpoint(endpoint);
  browser_cdp::BrowserTab blank =
      browser_cdp::cdp_new_tab(*http, base, "about:blank", kCrawlerTexts);
  browser_cdp::CallBounds bounds;
  bounds.limit = std::chrono::milliseconds(8000);
  auto tab = browser_cdp::CdpSession::connect(base, blank, http, true, bounds, kCrawlerTexts);
  tab->call("Network.enable", json::Json::object());
  json::Json urls = json::Json::array();
  for (const std::string& origin : origins) urls.push_back(origin);
  std::string header = cookie_pairs(tab->call("Network.getCookies", json::Json{{"urls", urls}}));
  if (header.empty()) throw util::Error("浏览器里没有目标站点 Cookie，请先在浏览器窗口完成访问或登录。");
  return header;
}

browser_cdp::CdpSessionPtr xhs_open_tab(const std::string& endpoint) {
  if (normalize_endpoint(endpoint).empty())
    throw util::Error(
        "浏览器 CDP 地址为空。请先点击「启动浏览器」按钮，等浏览器打开后在浏览器窗口扫码登录小红书，"
        "然后再开始采集。");
  const SiteOrigins xhs = site_origins("xiaohongshu");
  try {
    return attach_site_tab(normalize_endpoint(endpoint), xhs.domain);
  } catch (const std::exception&) {
  }
  auto http = std::make_shared<browser_cdp::DevtoolsHttp>();
  const std::string base = normalize_endpoint(endpoint);
  browser_cdp::BrowserTab tab =
      browser_cdp::cdp_new_tab(*http, base, crawler_percent_encode(xhs.web), kCrawlerTexts);
  browser_cdp::CallBounds bounds;
  bounds.limit = std::chrono::milliseconds(8000);
  return browser_cdp::CdpSession::connect(base, tab, http, true, bounds, kCrawlerTexts);
}

const browser_cdp::CdpTexts& crawler_cdp_texts() { return kCrawlerTexts; }
const browser_cdp::CdpTexts& crawler_site_tab_texts() { return kSiteTabTexts; }

std::string crawler_cdp_endpoint(std::uint16_t port) { return browser_cdp::cdp_base_url(port); }

bool cdp_browser_version(browser_cdp::DevtoolsHttp& http, const std::string& endpoint) {
  try {
    auto reply = http.request("GET", normalize_endpoint(endpoint), "/json/version", 800);
    if (reply.status < 200 || reply.status > 299) return false;
    json::Json body = json::parse(reply.body);
    const json::Json* browser = body.is_object() ? json::find_member(body, "Browser") : nullptr;
    return browser && browser->is_string();
  } catch (const std::exception& failure) {
    if (app::is_out_of_memory(failure)) throw;  // answered with the out-of-memory text
    return false;
  }
}

std::string find_chrome_or_edge() {
  try {
    return browser_cdp::find_browser().string();
  } catch (const util::Error&) {
    throw util::Error("没有找到 Chrome、Edge 或 Chromium，请先安装浏览器");
  }
}

void launch_crawler_browser(const std::string& source_id, const std::string& profile,
                            const std::optional<std::string>& start_url, std::uint16_t port) {
  // Owner-only: the profile holds the user's sign-ins.
  app::create_private_folder(profile);
  std::error_code ec;
  if (!fs::is_directory(profile, ec)) {
    fs::create_directories(profile, ec);
    if (ec || !fs::is_directory(profile))
      throw util::Error("无法创建浏览器用户目录：" + (ec ? ec.message() : std::string("File exists")));
  }
  std::string browser = find_chrome_or_edge();
  browser_cdp::DevtoolsHttp http;
  const std::string endpoint = crawler_cdp_endpoint(port);
  const std::string page = start_url.value_or("about:blank");
  if (cdp_browser_version(http, endpoint)) {
    cdp_new_page(http, page, port);
    start_browser_without_args(browser);
    sleep_ms(600);
    return;
  }
  start_login_browser(browser, source_id, profile, port, page);
  bool ready = false;
  for (int probe = 0; probe < 30 && !ready; ++probe) {
    ready = cdp_browser_version(http, endpoint);
    if (!ready) sleep_ms(500);
  }
  if (!ready)
    throw util::Error("浏览器 CDP 端口 " + std::to_string(port) + " 在 15 秒内未就绪");
  // Started once more without arguments, as a desktop launcher would: the running browser
  // brings its window forward.
  start_browser_without_args(browser);
  if (source_id == "xiaohongshu") {
    SiteOrigins xhs = site_origins("xiaohongshu");
    if (page.find(xhs.domain) == std::string::npos) {
      try {
        cdp_new_page(http, xhs.web, port);
      } catch (const util::Error&) {
      }
    }
  }
}

BrowserLaunchReply launch_browser_for(const BrowserLaunchRequest& request) {
  std::optional<SourceDescriptor> source = find_crawler_source(request.source_id);
  if (!source) throw util::Error("不支持的数据源");
  if (!source->requires_browser) throw util::Error("当前数据源不需要启动浏览器会话");
  const std::uint16_t port = request.debug_port.value_or(9222);
  std::optional<std::string> start = source->start_url;
  if (!start) start = crawler_source_urls(request.source_id);
  if (!start) throw util::Error("当前平台缺少入口地址");
  BrowserLaunchReply reply;
  reply.browser_path = find_chrome_or_edge();
  reply.user_data_dir =
      request.user_data_dir && !util::trim_unicode(*request.user_data_dir).empty()
          ? *request.user_data_dir
          : crawler_profile_dir(request.source_id);
  launch_crawler_browser(request.source_id, reply.user_data_dir, start, port);
  reply.endpoint = crawler_cdp_endpoint(port);
  reply.debug_port = port;
  reply.start_url = *start;
  reply.message = "采集浏览器窗口已打开，请在小红书页面扫码登录后点击「开始采集」或等待任务自动继续";
  return reply;
}

std::string xhs_cookie_header(const std::string& endpoint) {
  auto session = attach_site_tab(endpoint, site_origins("xiaohongshu").domain);
  return xhs_cookie_header_of_tab(*session);
}

BrowserStatusReply crawler_browser_status(const BrowserStatusRequest& request) {
  if (!find_crawler_source(request.source_id)) throw util::Error("不支持的数据源");
  const std::uint16_t port = request.debug_port.value_or(9222);
  const std::string endpoint = crawler_cdp_endpoint(port);
  BrowserStatusReply reply;
  reply.debug_port = crawler_endpoint_port(endpoint);
  reply.endpoint = normalize_endpoint(endpoint);
  browser_cdp::DevtoolsHttp http;
  if (!cdp_browser_version(http, reply.endpoint)) {
    reply.message = "浏览器 CDP 未连接，请先点击「启动浏览器」";
    return reply;
  }
  reply.cdp_ready = true;
  if (request.source_id != "xiaohongshu") {
    reply.logged_in = true;
    reply.message = "浏览器 CDP 已连接";
    return reply;
  }
  const std::string domain = site_origins("xiaohongshu").domain;
  browser_cdp::CdpSessionPtr session;
  try {
    session = attach_site_tab(reply.endpoint, domain);
  } catch (const std::exception&) {
    reply.message = "浏览器已连接，但还没打开小红书页面。启动浏览器后会自动打开，或手动访问 " + domain;
    return reply;
  }
  try {
    std::string header = xhs_cookie_header_of_tab(*session);
    reply.logged_in = has_web_session_cookie(header);
    reply.message = reply.logged_in ? "浏览器已连接，小红书已登录"
                                    : "浏览器已连接，请在浏览器窗口扫码登录小红书";
  } catch (const std::exception& e) {
    reply.message = app::failure_text(e);
  }
  return reply;
}

void wait_for_xhs_login(const std::string& endpoint, std::optional<std::uint64_t> wait_ms,
                        const BrowserSteps& steps) {
  std::uint64_t budget = wait_ms ? std::max<std::uint64_t>(*wait_ms, 30000) : 120000;
  budget = std::clamp<std::uint64_t>(budget, 30000, 300000);
  try {
    browser_cdp::DevtoolsHttp http;
    std::vector<browser_cdp::BrowserTab> tabs = browser_cdp::cdp_list_tabs(http, endpoint);
    bool open = false;
    for (const auto& tab : tabs)
      open = open || tab.url.find(site_origins("xiaohongshu").domain) != std::string::npos;
    if (!open)
      browser_cdp::cdp_new_tab(http, endpoint,
                               crawler_percent_encode(site_origins("xiaohongshu").web));
  } catch (const std::exception&) {
  }
  try {
    start_browser_without_args(find_chrome_or_edge());
  } catch (const std::exception&) {
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(budget);
  for (std::uint64_t check = 1;; ++check) {
    if (std::chrono::steady_clock::now() >= deadline)
      throw util::Error("等待小红书登录超时。请在弹出的浏览器窗口扫码登录后，再次点击「开始采集」。");
    if (check % 4 == 1)
      steps.report(HarvestPhase::kAuthenticating, 25,
                   "请在浏览器窗口扫码登录小红书，登录成功后任务会自动继续……", "info");
    try {
      if (has_web_session_cookie(xhs_cookie_header(endpoint))) {
        steps.report(HarvestPhase::kAuthenticating, 28, "小红书登录成功，开始采集……", "success");
        return;
      }
    } catch (const std::exception&) {
    }
    sleep_ms(2000);
  }
}

CollectedItem fetch_detail_via_browser(XhsSigner& signer, SiteHttp& http,
                                       const HarvestRequest& request, const std::string& item_id,
                                       const std::string& detail_url) {
  if (request.source_id == "xiaohongshu") {
    XhsNoteRef ref = xhs_parse_note_ref(detail_url);
    if (ref.note_id == detail_url) ref = xhs_parse_note_ref(item_id);
    return xhs_fetch_note_detail(signer, http, request, item_id, ref);
  }
  const std::string endpoint(util::trim_unicode(request.browser_endpoint.value_or("")));
  BrowserPageCapture page = cdp_capture_page(endpoint, request.source_id, detail_url,
                                             request.browser_wait_ms.value_or(5000));
  CollectedItem item;
  std::optional<CollectedContent> content;
  if (request.source_id == "douyin")
    content = douyin_content_from_captures(page.api_responses, item_id);
  if (request.source_id == "kuaishou") {
    content = kuaishou_content_from_captures(page.api_responses, item_id);
    if (!content) {
      // The site's own GraphQL with the browser's cookies; every failure falls back to the page.
      try {
        const std::string origin = site_origins("kuaishou").web;
        std::string cookie = cdp_fetch_cookies_after_login(endpoint, {origin});
        json::Json answer = kuaishou_graphql(http, kuaishou_detail_body(item_id),
                                             origin + "/short-video/" + item_id, cookie);
        content =
            kuaishou_content_from_captures({{origin + "/graphql", std::move(answer)}}, item_id);
      } catch (const std::exception&) {
      }
    }
  }
  item.content = content ? std::move(*content)
                         : generic_page_detail(request.source_id, item_id, detail_url, page);
  if (request.include_comments) {
    if (request.source_id == "douyin")
      item.comments = douyin_comments_from_captures(item.content.item_id, page.api_responses,
                                                    request.max_comments_per_item);
    if (request.source_id == "kuaishou")
      item.comments = kuaishou_comments_from_captures(item.content.item_id, page.api_responses,
                                                      request.max_comments_per_item);
    if (item.comments.empty())
      item.comments = comments_from_page_html(request.source_id, item.content.item_id, page.html,
                                              request.max_comments_per_item);
  }
  return item;
}

}  // namespace halcyra::crawler
