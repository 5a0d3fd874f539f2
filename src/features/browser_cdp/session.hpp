// The link to one tab: its DevTools channel (a tab socket on a port, or a session of the
// browser's pipe), call counter, selected frame and network capture state; id-matched calls
// with the events that arrive meanwhile handed to the network recorder; page evaluation,
// navigation and the wait for a loaded document; the same exchange on a channel of no session
// (the browser's own, or a short-lived tab connection); the tab operations of the session's
// browser either way; and a script run in every page tab.
//
// Every exchange is bounded: a reply that does not come within the session's call limit fails
// the call, and a set stop signal ends the wait ("流程已停止").
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "features/browser_cdp/endpoint.hpp"
#include "features/browser_cdp/session_ptr.hpp"
#include "features/browser_cdp/socket.hpp"
#include "json/json.hpp"
#include "json/seeded_map.hpp"
#include "util/error.hpp"

namespace halcyra::browser_cdp {

class CdpPipe;

// How long one DevTools exchange may wait for its reply, and the signal that ends it early.
struct CallBounds {
  std::stop_token stop;
  std::chrono::milliseconds limit{30000};
};

// A call whose reply did not come within its bound ("浏览器操作 M 没有在 N 毫秒内响应"): the
// browser may still be running, and its own words tell why.
class CdpCallTimeout : public util::Error {
 public:
  using util::Error::Error;
};

// Responses recorded while capture is on: (method, URL) by request id, at most 400 ids; the
// log of {"url", "method", "status", "mimeType"}, at most 200 entries, oldest first.
struct NetworkCapture {
  bool on = false;
  std::string filter;
  json::SeededStringMap<std::pair<std::string, std::string>> requests;
  std::deque<json::Json> entries;
};

class CdpSession {
 public:
  // Opens the tab's socket, enables "Page" and "Runtime" (ids 1 and 2) and, for a headed
  // browser, brings the tab to the front. "无法连接浏览器调试通道：" + client text.
  static CdpSessionPtr connect(std::string base_url, BrowserTab tab,
                               std::shared_ptr<DevtoolsHttp> http, bool headless,
                               CallBounds bounds = {}, const CdpTexts& texts = kCdpTexts);

  // A session on the tab of this target id of a browser over its pipe ("Target.attachToTarget",
  // flattened: the tab's messages carry the session's id), then as connect.
  // "无法连接浏览器调试通道：" + the call's text.
  static CdpSessionPtr attach(std::shared_ptr<CdpPipe> pipe, BrowserTab tab, bool headless,
                              CallBounds bounds = {}, const CdpTexts& texts = kCdpTexts);

  // One command; the reply's "result" (null when absent). An "Input." command whose event
  // opens a page dialog ends with null when the dialog opens.
  json::Json call(std::string_view method, json::Json params);
  // One command whose reply is not waited for (it is dropped as it comes): an answer to an
  // event, sent from an event handler while a call waits.
  void send(std::string_view method, json::Json params);
  // "Runtime.evaluate" by value, promises awaited, as a user gesture, in the selected frame.
  json::Json evaluate(std::string_view expression);
  // Clears the frame, checks the scheme (http, https, file), "Page.navigate", 150 ms, then
  // the wait for a complete document.
  void navigate(const std::string& url, std::uint64_t timeout_ms, std::stop_token stop);
  // Polls document.readyState every 200 ms until "complete" (limit clamped to 1 s..10 min).
  void wait_ready_state(std::stop_token stop, std::uint64_t timeout_ms);
  // Reads one message by `until`: an event goes to the recorder and then to on_event, a reply
  // nobody waits for is dropped. False when the time ran out or the stop came first. Throws on
  // a read failure or the end of the stream.
  bool pump(Clock::time_point until, const std::function<void(const json::Json&)>& on_event,
            std::stop_token stop = {});

  std::optional<std::int64_t> frame_context_id;
  std::string base_url;
  std::string tab_id;
  std::shared_ptr<DevtoolsHttp> http;
  // The browser's pipe, for a session attached over one (base_url and http are then empty).
  std::shared_ptr<CdpPipe> pipe;
  bool headless = false;
  std::uint64_t next_call_id = 0;
  NetworkCapture network;
  CallBounds bounds;
  CdpTexts texts;
  // When set, every event read (during calls and pumps) is also kept here, in arrival order,
  // for readers that go through them after a navigation.
  std::optional<std::deque<json::Json>> kept_events;
  // When set, every event read (during calls and pumps) is also handed to it, for a session
  // that answers events as they come (paused requests).
  std::function<void(CdpSession&, const json::Json&)> on_event;

 private:
  CdpSession() = default;
  std::unique_ptr<CdpChannel> socket_;
};

// The tabs of the browser a session belongs to, over its HTTP endpoint or its pipe.
std::vector<BrowserTab> session_list_tabs(const CdpSession& link);
// A new page tab on the URL of the session's browser.
BrowserTab session_new_tab(const CdpSession& link, const std::string& url);
void session_close_tab(const CdpSession& link, const std::string& id);
// A session of the same browser, headless choice and bounds on another of its tabs.
CdpSessionPtr session_connect_tab(const CdpSession& link, BrowserTab tab);
// Brings the session's tab to the front; the outcome is not looked at.
void session_activate_tab(const CdpSession& link) noexcept;
// A link to the session's browser itself (no tab), for its own calls and events (downloads):
// its pipe's, or a socket to the address its endpoint names, opened within the limit.
// "无法读取浏览器信息：", "浏览器没有调试地址", "无法连接浏览器：" + the cause.
std::unique_ptr<CdpChannel> open_browser_channel(const CdpSession& link,
                                                 std::chrono::milliseconds limit);
// A session on a new blank tab of the endpoint's browser.
CdpSessionPtr open_blank_session(const BrowserEndpoint& endpoint, bool headless,
                                 CallBounds bounds, const CdpTexts& texts = kCdpTexts);

// The network event recorder: does nothing while capture is off.
void cdp_network_capture(CdpSession& session, const json::Json& event);

// One exchange on a socket of no session, with the caller's id; every other message is dropped.
json::Json cdp_browser_call(CdpChannel& socket, std::uint64_t id, std::string_view method,
                            json::Json params, const CallBounds& bounds);

// The value of "Runtime.evaluate" or "页面脚本执行失败：" + the exception's description.
json::Json cdp_evaluation_value(const json::Json& result);

// Runs the script in every page tab, one short-lived connection at a time. The values of the
// tabs that gave one; when none did, "所有浏览器标签页均无法执行录制脚本：" + "url：error"
// lines joined by "；".
std::vector<json::Json> cdp_eval_all_tabs(const CdpSession& link, const std::string& script,
                                          const CallBounds& bounds);

// The message of a failed call: "浏览器操作 METHOD 失败：" (or the table's words) + the error as
// compact JSON.
std::string cdp_call_error_text(std::string_view method, const json::Json& error,
                                const CdpTexts& texts = kCdpTexts);

}  // namespace halcyra::browser_cdp
