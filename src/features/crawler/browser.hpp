// The crawler's own browser over the project's DevTools link: launch or reuse on a loopback
// port with a profile per source, the version probe, the site tab and its cookies, the
// Xiaohongshu login wait and the status reply. Failures throw util::Error with the user's text.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/browser_cdp/session_ptr.hpp"
#include "features/crawler/records.hpp"
#include "features/crawler/site_http.hpp"

namespace halcyra::browser_cdp {
class DevtoolsHttp;
struct CdpTexts;
}

namespace halcyra::crawler {

class XhsSigner;

struct BrowserLaunchRequest {
  std::string source_id;
  std::optional<std::uint16_t> debug_port;
  std::optional<std::string> user_data_dir;
};

struct BrowserLaunchReply {
  std::string endpoint;
  std::uint16_t debug_port = 9222;
  std::string browser_path;
  std::string start_url;
  std::string user_data_dir;
  std::string message;
};

// Progress lines of the browser steps of a run.
struct BrowserSteps {
  std::function<void(HarvestPhase, std::uint8_t, const std::string&, std::string_view)> report;
};

// The crawler's words for the failures of its browser link ("CDP 连接已关闭", …), and the same
// for the user's own Xiaohongshu tab ("无法连接小红书标签页 CDP websocket：").
const browser_cdp::CdpTexts& crawler_cdp_texts();
const browser_cdp::CdpTexts& crawler_site_tab_texts();

// "http://127.0.0.1:PORT"
std::string crawler_cdp_endpoint(std::uint16_t port);
// GET /json/version within 800 ms: a 2xx JSON answer with a string "Browser".
bool cdp_browser_version(browser_cdp::DevtoolsHttp& http, const std::string& endpoint);
// The first Chromium-family browser. "没有找到 Chrome、Edge 或 Chromium，请先安装浏览器".
std::string find_chrome_or_edge();

// Reuses the browser answering on the port (opening the start page in it) or starts one with
// the profile and waits up to 30 probes for it.
void launch_crawler_browser(const std::string& source_id, const std::string& profile,
                            const std::optional<std::string>& start_url, std::uint16_t port);

// The command's checks before the launch, then the launch and its reply.
BrowserLaunchReply launch_browser_for(const BrowserLaunchRequest& request);

// The site's cookies through its tab as one header; the Xiaohongshu texts for none or no a1.
std::string xhs_cookie_header(const std::string& endpoint);

// The browser's Xiaohongshu tab, connected: the open one, else a new one on the site.
browser_cdp::CdpSessionPtr xhs_open_tab(const std::string& endpoint);
// The site's cookies through a connected tab, with the texts for none or no a1.
std::string xhs_cookie_header_of_tab(browser_cdp::CdpSession& tab);

// The cookies of the origins as one header, read through a new blank tab.
std::string cdp_fetch_cookies_after_login(const std::string& endpoint,
                                          const std::vector<std::string>& origins);

BrowserStatusReply crawler_browser_status(const BrowserStatusRequest& request);

// Waits for a Xiaohongshu login in the crawler browser (the budget of the request).
void wait_for_xhs_login(const std::string& endpoint, std::optional<std::uint64_t> wait_ms,
                        const BrowserSteps& steps);

CollectedItem fetch_detail_via_browser(XhsSigner& signer, SiteHttp& http,
                                       const HarvestRequest& request, const std::string& item_id,
                                       const std::string& detail_url);

}  // namespace halcyra::crawler

HALCYRA_RECORD(halcyra::crawler::BrowserLaunchRequest, "BrowserLaunchRequest",
               field("sourceId", &T::source_id), field("debugPort", &T::debug_port),
               field("userDataDir", &T::user_data_dir));
HALCYRA_RECORD(halcyra::crawler::BrowserLaunchReply, "BrowserLaunchReply",
               field("endpoint", &T::endpoint), field("debugPort", &T::debug_port),
               field("browserPath", &T::browser_path), field("startUrl", &T::start_url),
               field("userDataDir", &T::user_data_dir), field("message", &T::message));
