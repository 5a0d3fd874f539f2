// What every web node shares: the run's browser session (created at the first web node,
// replaced by the tab nodes, closed with the run), the page scripts that act on one element
// and answer {ok, error, value}, the element wait, and the real mouse and key events.
// Failures throw util::Error with the node's text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "features/browser_cdp/session_ptr.hpp"
#include "features/rpa/runner.hpp"

namespace halcyra::browser_cdp {
class CdpSession;
struct BrowserTab;
}

namespace halcyra::rpa {

// "rpa-browser-profile" or "rpa-browser-profile-headless" in the RPA folder.
std::filesystem::path rpa_browser_profile(const std::filesystem::path& rpa_folder, bool headless);

// A new session on a new blank tab of the browser for this headless choice: the application's
// child over its DevTools pipe (no port any other process could reach), started at the first
// use and kept for later runs; it ends when the application shuts down, or when the user closes
// a visible one (the next run then starts another). Stores nothing.
browser_cdp::CdpSessionPtr rpa_open_browser_session(app::App& app,
                                                                  std::stop_token stop,
                                                                  bool headless);
// The page tabs of the kept browser for this headless choice, in the browser's order; none when
// no such browser runs.
std::vector<browser_cdp::BrowserTab> rpa_browser_tabs(app::App& app, bool headless);
// The run's session, created when absent; its calls are bounded by the node's time limit
// and the run's stop signal. The blank tab a created session opened is closed when the run's
// context goes (the browser itself is reused by the next run).
browser_cdp::CdpSession& rpa_browser_session(RpaExecutionContext& context);
// For the node's end: the browser whose start the node's stop ended (see
// RpaExecutionContext::stopped_browser_start) is ended with its whole tree, and, when `told`,
// what it said answered as "，浏览器启动未完成，已被结束" and "。浏览器的输出：" with its words
// (browser_cdp::hung_browser_output_text); empty when no start was ended or it is not told.
std::string rpa_end_stopped_browser_start(RpaExecutionContext& context, bool told);
// Takes the session out of the run ("浏览器会话不可用" when none is left to take).
browser_cdp::CdpSessionPtr rpa_take_browser_session(RpaExecutionContext& context);
void rpa_store_browser_session(RpaExecutionContext& context,
                               browser_cdp::CdpSessionPtr session);

// Tab operations: each consumes the session and answers the one for the new current tab.
browser_cdp::CdpSessionPtr cdp_session_switch_tab(
    browser_cdp::CdpSessionPtr session, std::uint64_t index);
browser_cdp::CdpSessionPtr cdp_session_new_tab(
    browser_cdp::CdpSessionPtr session, const std::string& url);
browser_cdp::CdpSessionPtr cdp_session_close_tab(
    browser_cdp::CdpSessionPtr session);

// The run's screenshot folder: "screenshots/<executionId>" in the RPA folder.
std::filesystem::path rpa_screenshot_path(RpaExecutionContext& context);

// The node's `timeoutMs` (default 30000) clamped to 1000..600000 ms, fraction dropped.
std::uint64_t rpa_web_timeout_param(RpaExecutionContext& context, const RpaNode& node);

// Page scripts.
std::string js_string_literal(std::string_view text);
// A number as page scripts and log texts show it: 600, 12.5.
std::string js_number(double value);
std::string element_script_frame(std::string_view selector, std::string_view body);
extern const char* const kElementCenterBody;
json::Json run_element_script(RpaExecutionContext& context, const std::string& script);
std::string element_wait_script(std::string_view selector, std::string_view state);
void wait_for_element(RpaExecutionContext& context, std::string_view selector,
                      std::string_view state, std::uint64_t timeout_ms);
std::string focus_element_script(std::string_view selector, bool clear);
std::string text_locator_script(std::string_view text, bool exact);
struct PagePoint {
  double x = 0;
  double y = 0;
};
PagePoint element_center_point(RpaExecutionContext& context, std::string_view selector);
// A point object {x, y}; "无法计算元素坐标" unless both are numbers.
PagePoint point_of(const json::Json& value);

// Input events.
void click_at_point(RpaExecutionContext& context, const json::Json& point, std::uint8_t count,
                    const char* button = "left");
// DOM.querySelector from the page's document: the browser's answer ({"nodeId": 0} when nothing
// matches). Throws "无法读取页面文档" when the document cannot be read.
json::Json query_selector_in_document(RpaExecutionContext& context, const std::string& selector);
json::Json drag_mouse_event_params(std::string_view type, double x, double y, bool held);
void drag_between_points(RpaExecutionContext& context, double x1, double y1, double x2, double y2);
struct KeyDefinition {
  std::string name;
  int code = 0;
  std::optional<std::string> text;
};
// "不支持的按键：" + name.
KeyDefinition key_definition(std::string_view name);
json::Json key_event_params(std::string_view type, std::string_view key, std::string_view code,
                            int virtual_code, unsigned modifiers);
// The key events of a combination such as Ctrl+Shift+A, checked before any is sent.
std::vector<json::Json> hotkey_key_events(std::string_view combination);

}  // namespace halcyra::rpa
