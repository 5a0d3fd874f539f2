#include "features/browser_cdp/endpoint.hpp"

#include <unistd.h>

#include <system_error>

#include <curl/curl.h>

#include "app/out_of_memory.hpp"
#include "features/browser_cdp/owner.hpp"
#include "net/http/curl_transfer.hpp"
#include "platform/process/child_process.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"


namespace halcyra::browser_cdp {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kHttpLimitMs = 8000;

const json::Json* text_member(const json::Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &*it;
}

json::Json parse_body(const std::string& body, const std::string& prefix) {
  try {
    return json::parse(body);
  } catch (const json::ParseError& e) {
    throw util::Error(prefix + e.what());
  }
}

bool is_executable_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// Whether a request may go to the endpoint it is connected to: anything but the version
// query goes only to a loopback endpoint whose socket is this user's (the connection made,
// or reused, and nothing sent yet).
struct PeerCheck {
  bool version_query = false;
  std::string refusal;
};

int check_peer(void* data, char* far_address, char*, int far_port, int near_port) {
  auto* check = static_cast<PeerCheck*>(data);
  if (check->version_query || !is_loopback_address(far_address)) return CURL_PREREQFUNC_OK;
  check->refusal = foreign_peer_refusal(static_cast<std::uint16_t>(near_port),
                                        static_cast<std::uint16_t>(far_port));
  return check->refusal.empty() ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

// One request on the endpoint's handle, its lock held by the caller.
DevtoolsHttp::Reply send_request(net::http::CurlHandle& handle, const std::string& method,
                                 const std::string& base_url, const std::string& target) {
  CURL* curl = handle.get();
  handle.set_url(base_url + "/");
  // The target goes out byte for byte: "/json/new?" + a URL with "#" or "&" in it.
  curl_easy_setopt(curl, CURLOPT_REQUEST_TARGET, target.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method == "GET" ? nullptr : method.c_str());
  PeerCheck check{.version_query = method == "GET" && target == "/json/version", .refusal = {}};
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, check_peer);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, &check);
  auto result = handle.perform();
  curl_easy_setopt(curl, CURLOPT_REQUEST_TARGET, nullptr);
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, nullptr);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, nullptr);
  if (!check.refusal.empty()) throw util::Error(check.refusal);
  if (result.code != CURLE_OK) throw util::Error(result.error);
  return DevtoolsHttp::Reply{result.status, std::move(result.body)};
}

}  // namespace

std::optional<BrowserTab> cdp_tab_from_json(const json::Json& value) {
  if (!value.is_object()) return std::nullopt;
  const json::Json* type = text_member(value, "type");
  if (type == nullptr || type->get_ref<const std::string&>() != "page") return std::nullopt;
  // The socket address is all a connection needs; an endpoint that leaves out the id (which
  // only closing or activating the tab by its id uses) still has a tab to connect to.
  const json::Json* socket = text_member(value, "webSocketDebuggerUrl");
  if (socket == nullptr) return std::nullopt;
  BrowserTab tab;
  if (const json::Json* id = text_member(value, "id")) tab.id = id->get<std::string>();
  if (const json::Json* url = text_member(value, "url")) tab.url = url->get<std::string>();
  if (const json::Json* title = text_member(value, "title")) tab.title = title->get<std::string>();
  tab.webSocketDebuggerUrl = socket->get<std::string>();
  return tab;
}

DevtoolsHttp::DevtoolsHttp() : handle_(std::make_unique<net::http::CurlHandle>()) {
  if (handle_->get() == nullptr) throw util::Error("libcurl could not create a handle");
  handle_->set_timeout_ms(kHttpLimitMs);
  handle_->bypass_proxy();
}

DevtoolsHttp::~DevtoolsHttp() = default;

DevtoolsHttp::Reply DevtoolsHttp::request(const std::string& method, const std::string& base_url,
                                          const std::string& target, std::uint32_t timeout_ms) {
  std::lock_guard lock(mutex_);
  handle_->set_timeout_ms(timeout_ms);
  struct Restore {
    net::http::CurlHandle& handle;
    ~Restore() { handle.set_timeout_ms(kHttpLimitMs); }
  } restore{*handle_};
  return send_request(*handle_, method, base_url, target);
}

DevtoolsHttp::Reply DevtoolsHttp::request(const std::string& method, const std::string& base_url,
                                          const std::string& target) {
  std::lock_guard lock(mutex_);
  return send_request(*handle_, method, base_url, target);
}

std::string cdp_base_url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

std::optional<fs::path> find_browser_in(const std::vector<std::string>& path_names,
                                        const std::vector<fs::path>& install_paths) {
  for (const std::string& name : path_names)
    if (auto found = platform::find_on_path(name); found && is_executable_file(*found))
      return found;
  for (const fs::path& path : install_paths)
    if (is_executable_file(path)) return path;
  return std::nullopt;
}

fs::path find_browser() {
  static const std::vector<std::string> kNames = {"google-chrome", "google-chrome-stable",
                                                  "microsoft-edge", "chromium", "chromium-browser"};
  static const std::vector<fs::path> kPaths = {
      "/opt/google/chrome/chrome",     "/opt/google/chrome/google-chrome",
      "/opt/microsoft/msedge/msedge",  "/opt/microsoft/msedge/microsoft-edge",
      "/usr/bin/google-chrome",        "/usr/bin/google-chrome-stable",
      "/usr/bin/microsoft-edge",       "/usr/bin/microsoft-edge-stable",
      "/usr/bin/chromium",             "/usr/bin/chromium-browser",
      "/usr/lib/chromium/chromium"};
  if (auto found = find_browser_in(kNames, kPaths)) return *found;
  throw util::Error("没有找到 Chrome、Edge 或 Chromium");
}

std::vector<std::string> browser_launch_argv(const fs::path& executable, const fs::path& profile,
                                             bool headless, std::uint16_t port, bool as_root) {
  std::vector<std::string> argv = {executable.string(),
                                   "--remote-debugging-port=" + std::to_string(port),
                                   "--remote-debugging-address=127.0.0.1",
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--user-data-dir=" + profile.string()};
  if (headless) argv.emplace_back("--headless=new");
  if (as_root) argv.emplace_back("--no-sandbox");
  argv.emplace_back("about:blank");
  return argv;
}

bool cdp_endpoint_ready(DevtoolsHttp& http, const std::string& base_url) {
  try {
    auto reply = http.request("GET", base_url, "/json/version");
    return reply.status >= 200 && reply.status <= 299;
  } catch (const std::exception& failure) {
    if (app::is_out_of_memory(failure)) throw;  // answered with the out-of-memory text
    return false;
  }
}

BrowserTab cdp_new_tab(DevtoolsHttp& http, const std::string& base_url, const std::string& url,
                       const CdpTexts& texts) {
  DevtoolsHttp::Reply reply;
  try {
    reply = http.request("PUT", base_url, "/json/new?" + url);
  } catch (const util::Error& e) {
    throw util::Error(std::string(texts.new_tab_failed) + e.what());
  }
  json::Json body = parse_body(reply.body, texts.new_tab_not_json);
  auto tab = cdp_tab_from_json(body);
  if (!tab)
    throw util::Error(std::string(texts.new_tab_without_socket) +
                      (texts.new_tab_shows_answer ? json::dump(body) : std::string()));
  return *tab;
}

std::vector<BrowserTab> cdp_list_tabs(DevtoolsHttp& http, const std::string& base_url,
                                      const CdpTexts& texts) {
  DevtoolsHttp::Reply reply;
  try {
    reply = http.request("GET", base_url, "/json");
  } catch (const util::Error& e) {
    if (!texts.list_help) throw util::Error(std::string(texts.list_failed) + e.what());
    std::string help = texts.list_help;
    if (auto at = help.find("{base}"); at != std::string::npos) help.replace(at, 6, base_url);
    throw util::Error(help);
  }
  json::Json body = parse_body(reply.body, texts.list_not_json);
  std::vector<BrowserTab> tabs;
  if (!body.is_array()) return tabs;
  for (const json::Json& entry : body)
    if (auto tab = cdp_tab_from_json(entry)) tabs.push_back(std::move(*tab));
  return tabs;
}

void cdp_activate_tab(DevtoolsHttp& http, const std::string& base_url,
                      const std::string& id) noexcept {
  if (id.empty()) return;  // a tab its endpoint listed without an id cannot be named
  try {
    http.request("GET", base_url, "/json/activate/" + id);
  } catch (const std::exception&) {
  }
}

void cdp_close_tab(DevtoolsHttp& http, const std::string& base_url, const std::string& id) {
  if (id.empty()) return;  // a tab its endpoint listed without an id cannot be named
  try {
    http.request("GET", base_url, "/json/close/" + id);
  } catch (const util::Error& e) {
    throw util::Error(std::string("关闭标签页失败：") + e.what());
  }
}

}  // namespace halcyra::browser_cdp
