// The browser before any tab socket exists: finding a Chromium-family executable, starting one
// on a debugging port the user set, its DevTools HTTP endpoint, and the endpoints that create,
// list, bring forward and close tabs. (A browser the back end starts for its own work speaks
// over its pipe: pipe.hpp.) Failures throw util::Error with the user's text.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "platform/process/child_process.hpp"

namespace halcyra::net::http {
class CurlHandle;
}

namespace halcyra::browser_cdp {

inline constexpr const char* kStoppedText = "流程已停止";

// The texts a browser link's failures are told in. The defaults are this client's own; an area
// whose users are given other wording (the content crawler) passes a table of its own. A
// prefix is followed by the HTTP, WebSocket or JSON parser's text.
struct CdpTexts {
  const char* send_failed = "浏览器通信失败：";
  const char* closed = "浏览器连接已关闭";
  const char* read_failed = "浏览器响应读取失败：";
  const char* not_json = "浏览器响应不是 JSON：";
  // A call answered with an error: call_failed + method + call_failed_after + the error as JSON.
  const char* call_failed = "浏览器操作 ";
  const char* call_failed_after = " 失败：";
  const char* connect_failed = "无法连接浏览器调试通道：";
  const char* new_tab_failed = "无法创建浏览器标签页：";
  const char* new_tab_not_json = "浏览器标签页响应不是 JSON：";
  // A new-tab answer without a socket address; the answer as compact JSON follows when set.
  const char* new_tab_without_socket = "浏览器没有返回调试连接地址";
  bool new_tab_shows_answer = false;
  // The tab list could not be asked for: the prefix and the client's text, or, when `list_help`
  // is set, its text with "{base}" put in for the address, without the client's text.
  const char* list_failed = "无法连接浏览器：";
  const char* list_help = nullptr;
  const char* list_not_json = "浏览器标签列表不是 JSON：";
};
inline constexpr CdpTexts kCdpTexts{};

// One page tab as the DevTools server lists it.
struct BrowserTab {
  std::string id;
  std::string url;
  std::string title;
  std::string webSocketDebuggerUrl;
};

// A tab record from one element of "/json": type "page", text id and socket address.
std::optional<BrowserTab> cdp_tab_from_json(const json::Json& value);

// The HTTP client of a browser link: every request bounded to 8 s in all, no proxy (the
// browser listens on loopback). One request at a time; shared by the sessions of one link.
class DevtoolsHttp {
 public:
  DevtoolsHttp();
  ~DevtoolsHttp();
  DevtoolsHttp(const DevtoolsHttp&) = delete;
  DevtoolsHttp& operator=(const DevtoolsHttp&) = delete;

  struct Reply {
    unsigned status = 0;
    std::string body;
  };
  // base_url plus target sent as written (the target is not re-encoded). Throws util::Error
  // with the client's text when nothing usable came back.
  Reply request(const std::string& method, const std::string& base_url, const std::string& target);
  // The same with this request bounded to timeout_ms instead of the 8 s.
  Reply request(const std::string& method, const std::string& base_url, const std::string& target,
                std::uint32_t timeout_ms);

 private:
  std::mutex mutex_;
  std::unique_ptr<net::http::CurlHandle> handle_;
};

class CdpPipe;

// A browser's DevTools: its HTTP endpoint and tab sockets, or the pipe of a browser the back
// end started (then http is null and base_url empty).
struct BrowserEndpoint {
  std::shared_ptr<DevtoolsHttp> http;
  std::string base_url;  // "http://127.0.0.1:PORT"
  std::shared_ptr<CdpPipe> pipe;
};

std::string cdp_base_url(std::uint16_t port);

// The first Chromium-family browser: google-chrome, google-chrome-stable, microsoft-edge,
// chromium, chromium-browser on PATH, then their usual install paths.
// "没有找到 Chrome、Edge 或 Chromium" when there is none.
std::filesystem::path find_browser();
std::optional<std::filesystem::path> find_browser_in(
    const std::vector<std::string>& path_names,
    const std::vector<std::filesystem::path>& install_paths);

// The command line of a browser on a DevTools port the user set (argv[0] is the executable),
// for the user's own tools to connect to: the crawler's login browser. Any local user can reach
// such a port; a browser the back end starts for its own work speaks over its pipe instead
// (pipe.hpp). "--no-sandbox" is added only when running as root, where Chromium refuses to
// start without it.
std::vector<std::string> browser_launch_argv(const std::filesystem::path& executable,
                                             const std::filesystem::path& profile, bool headless,
                                             std::uint16_t port, bool as_root);

// GET /json/version answered with 2xx. Never throws.
bool cdp_endpoint_ready(DevtoolsHttp& http, const std::string& base_url);

// PUT /json/new?URL (the URL as given).
BrowserTab cdp_new_tab(DevtoolsHttp& http, const std::string& base_url, const std::string& url,
                       const CdpTexts& texts = kCdpTexts);
// GET /json: the page tabs in the browser's order.
std::vector<BrowserTab> cdp_list_tabs(DevtoolsHttp& http, const std::string& base_url,
                                      const CdpTexts& texts = kCdpTexts);
// GET /json/activate/ID; the outcome is not looked at.
void cdp_activate_tab(DevtoolsHttp& http, const std::string& base_url,
                      const std::string& id) noexcept;
// GET /json/close/ID. "关闭标签页失败：" + client text when it cannot be sent.
void cdp_close_tab(DevtoolsHttp& http, const std::string& base_url, const std::string& id);

}  // namespace halcyra::browser_cdp
