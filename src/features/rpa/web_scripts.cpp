#include "features/rpa/web_scripts.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <csignal>
#include <map>
#include <stop_token>
#include <mutex>
#include <thread>

#include "app/app.hpp"
#include "features/browser_cdp/endpoint.hpp"
#include "features/browser_cdp/pipe.hpp"
#include "features/browser_cdp/session.hpp"
#include "features/rpa/params.hpp"
#include "platform/process/child_process.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace halcyra::rpa {

namespace fs = std::filesystem;
using browser_cdp::CdpSession;
using browser_cdp::CdpSessionPtr;
using json::Json;
using Clock = std::chrono::steady_clock;

namespace {

void apply_bounds(RpaExecutionContext& context, CdpSession& session) {
  session.bounds.stop = context.node_stop_token();
  session.bounds.limit = std::chrono::milliseconds(context.browser_call_limit_ms);
}

std::optional<double> number_member(const Json& value, const char* key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// How long a workflow browser is given to end in order at the back end's end.
constexpr std::chrono::milliseconds kBrowserEndGrace{500};

// The browsers the application started for its workflows, one per profile, each its child over
// its DevTools pipe, kept for later runs; ended (their whole sessions) at shutdown: their pipes
// closed, asked with SIGTERM, killed when still there after kBrowserEndGrace (the exit stays
// within a second).
class RpaBrowsers {
 public:
  explicit RpaBrowsers(app::App& app) {
    app.on_shutdown([this] { end_all(); });
  }
  static RpaBrowsers& of(app::App& app) { return app.state_or_make<RpaBrowsers>(app); }

  // The profile's browser, started when none runs. One start at a time: a second run waits
  // for the first's browser instead of starting one of its own on the same profile.
  browser_cdp::BrowserEndpoint endpoint(const fs::path& profile, bool headless,
                                        std::stop_token stop) {
    // The start is stopped by the run's stop and by the application's end, so a shutdown
    // never waits here for a browser that is slow to answer.
    std::stop_source either;
    std::stop_callback run_stop(stop, [&] { either.request_stop(); });
    std::stop_callback app_end(ending_.get_token(), [&] { either.request_stop(); });
    std::lock_guard lock(mutex_);
    if (ended_) throw util::Error(kRpaStopped);
    return browser_cdp::ensure_browser(profile, headless, either.get_token(),
                                       kept_[profile.string()]);
  }

  std::vector<browser_cdp::BrowserTab> tabs(const fs::path& profile) {
    std::shared_ptr<browser_cdp::CdpPipe> pipe;
    {
      std::lock_guard lock(mutex_);
      auto kept = kept_.find(profile.string());
      if (kept == kept_.end() || !kept->second || kept->second->pipe->closed()) return {};
      pipe = kept->second->pipe;
    }
    return browser_cdp::pipe_list_tabs(*pipe,
                                       browser_cdp::CallBounds{{}, std::chrono::milliseconds(30000)});
  }

  void end_all() {
    std::map<std::string, std::optional<browser_cdp::PipedBrowser>> ending;
    ending_.request_stop();  // a start under way gives up, and lets the lock go
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
      ending.swap(kept_);
    }
    // A page that floods its console keeps the browser's pipe full: no one reads it from here
    // on, so our reader stops parsing the flood while the browser ends.
    for (auto& [profile, browser] : ending)
      if (browser && browser->pipe) browser->pipe->close();
    for (auto& [profile, browser] : ending)
      if (browser) browser->child.kill_group(SIGTERM);
    // A browser busy with such a page takes longer than the exit's bound to end in order; it is
    // killed with its tree after kBrowserEndGrace.
    auto deadline = Clock::now() + kBrowserEndGrace;
    for (auto& [profile, browser] : ending) {
      try {
        if (browser) browser->child.wait_until(deadline);
      } catch (const std::exception&) {
      }
    }
    // What is left is killed and reaped as the browsers go.
  }

 private:
  std::mutex mutex_;
  std::stop_source ending_;
  bool ended_ = false;
  std::map<std::string, std::optional<browser_cdp::PipedBrowser>> kept_;
};

// The tabs the run's sessions opened, closed when the run's context goes, each through the
// browser it belongs to (its HTTP endpoint or its pipe).
struct RpaOpenedTabs {
  struct Tab {
    std::shared_ptr<browser_cdp::DevtoolsHttp> http;
    std::string base_url;
    std::shared_ptr<browser_cdp::CdpPipe> pipe;
    std::string id;
  };
  std::vector<Tab> tabs;
  ~RpaOpenedTabs() {
    for (const Tab& tab : tabs) {
      try {
        if (tab.pipe)
          browser_cdp::pipe_close_tab(*tab.pipe, tab.id,
                                      browser_cdp::CallBounds{{}, std::chrono::milliseconds(5000)});
        else
          browser_cdp::cdp_close_tab(*tab.http, tab.base_url, tab.id);
      } catch (const std::exception&) {
        // The browser may be gone already.
      }
    }
  }
};

}  // namespace

fs::path rpa_browser_profile(const fs::path& rpa_folder, bool headless) {
  return rpa_folder / (headless ? "rpa-browser-profile-headless" : "rpa-browser-profile");
}

CdpSessionPtr rpa_open_browser_session(app::App& app, std::stop_token stop, bool headless) {
  if (stop.stop_requested()) throw util::Error(kRpaStopped);
  fs::path profile = rpa_browser_profile(rpa_data_dirs(app), headless);
  auto endpoint = RpaBrowsers::of(app).endpoint(profile, headless, stop);
  return browser_cdp::open_blank_session(
      endpoint, headless, browser_cdp::CallBounds{stop, std::chrono::milliseconds(30000)});
}

std::vector<browser_cdp::BrowserTab> rpa_browser_tabs(app::App& app, bool headless) {
  return RpaBrowsers::of(app).tabs(rpa_browser_profile(rpa_data_dirs(app), headless));
}

CdpSession& rpa_browser_session(RpaExecutionContext& context) {
  if (!context.browser_session) {
    try {
      context.browser_session =
          rpa_open_browser_session(context.app, context.node_stop_token(), context.headless);
    } catch (const browser_cdp::BrowserStartStopped& e) {
      context.stopped_browser_start = e.browser;
      throw;
    }
    if (!context.browser_session) throw util::Error("浏览器会话不可用");
    if (!context.browser_tabs) context.browser_tabs = std::make_shared<RpaOpenedTabs>();
    const CdpSession& opened = *context.browser_session;
    static_cast<RpaOpenedTabs*>(context.browser_tabs.get())
        ->tabs.push_back({opened.http, opened.base_url, opened.pipe, opened.tab_id});
  }
  apply_bounds(context, *context.browser_session);
  return *context.browser_session;
}

std::string rpa_end_stopped_browser_start(RpaExecutionContext& context, bool told) {
  std::shared_ptr<browser_cdp::PipedBrowser> browser = std::move(context.stopped_browser_start);
  context.stopped_browser_start.reset();
  if (!browser) return {};
  if (!told) {
    browser->child.kill_tree();
    return {};
  }
  return "，浏览器启动未完成，已被结束" +
         browser_cdp::hung_browser_output_text(browser->child, *browser->output);
}

CdpSessionPtr rpa_take_browser_session(RpaExecutionContext& context) {
  rpa_browser_session(context);
  CdpSessionPtr session = std::move(context.browser_session);
  context.browser_session.reset();
  if (!session) throw util::Error("浏览器会话不可用");
  return session;
}

void rpa_store_browser_session(RpaExecutionContext& context, CdpSessionPtr session) {
  context.browser_session = std::move(session);
}

CdpSessionPtr cdp_session_switch_tab(CdpSessionPtr session, std::uint64_t index) {
  auto tabs = browser_cdp::session_list_tabs(*session);
  if (index >= tabs.size())
    throw util::Error("标签页序号 " + std::to_string(index) + " 不存在，共 " +
                      std::to_string(tabs.size()) + " 个标签页");
  return browser_cdp::session_connect_tab(*session, std::move(tabs[index]));
}

CdpSessionPtr cdp_session_new_tab(CdpSessionPtr session, const std::string& url) {
  browser_cdp::BrowserTab tab = browser_cdp::session_new_tab(*session, url);
  std::string id = tab.id;
  try {
    return browser_cdp::session_connect_tab(*session, std::move(tab));
  } catch (...) {
    // A tab nobody can drive is of no use to the user: close it before failing.
    try {
      browser_cdp::session_close_tab(*session, id);
    } catch (...) {
    }
    throw;
  }
}

CdpSessionPtr cdp_session_close_tab(CdpSessionPtr session) {
  browser_cdp::session_close_tab(*session, session->tab_id);
  std::string closed = session->tab_id;
  auto tabs = browser_cdp::session_list_tabs(*session);
  for (auto& tab : tabs)
    if (tab.id != closed) return browser_cdp::session_connect_tab(*session, std::move(tab));
  return browser_cdp::session_connect_tab(*session,
                                          browser_cdp::session_new_tab(*session, "about:blank"));
}

fs::path rpa_screenshot_path(RpaExecutionContext& context) {
  fs::path folder = rpa_data_dirs(context.app) / "screenshots" / context.execution_id;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) util::throw_os_error(ec, "无法创建运行目录：");
  return folder;
}

std::uint64_t rpa_web_timeout_param(RpaExecutionContext& context, const RpaNode& node) {
  double value = rpa_number_param(context, node, "timeoutMs", 30000);
  if (std::isnan(value)) value = 1000;
  std::uint64_t ms = static_cast<std::uint64_t>(std::clamp(value, 1000.0, 600000.0));
  context.browser_call_limit_ms = ms;
  return ms;
}

std::string js_string_literal(std::string_view text) {
  std::string out;
  json::write_string(out, text);
  return out;
}

std::string js_number(double value) {
  if (!std::isfinite(value)) return "0";
  if (value == std::floor(value) && std::fabs(value) < 1e15)
    return std::to_string(static_cast<std::int64_t>(value));
  std::string text = json::format_f64(value);
  if (text.find('e') == std::string::npos) return text;
  char buffer[400];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return std::string(buffer, result.ptr);
}

std::string element_script_frame(std::string_view selector, std::string_view body) {
  std::string literal = js_string_literal(selector);
  std::string out = "(() => {\n";
  out += "  const selector = " + literal + ";\n";
  out += "  let el;\n";
  out +=
      "  try { el = document.querySelector(selector); } catch (error) { return { ok: false, error: "
      "'CSS 选择器不合法：' + selector }; }\n";
  out += "  if (!el) return { ok: false, error: '没有找到元素：' + selector };\n";
  out += "  ";
  out += body;
  out += "\n})()";
  return out;
}

const char* const kElementCenterBody =
    "el.scrollIntoView({ block: 'center', inline: 'center' }); const rect = "
    "el.getBoundingClientRect(); "
    "if (rect.width <= 0 || rect.height <= 0) return { ok: false, error: '元素不可见：' + selector "
    "}; "
    "return { ok: true, value: { x: rect.left + rect.width / 2, y: rect.top + rect.height / 2 } };";

Json run_element_script(RpaExecutionContext& context, const std::string& script) {
  CdpSession& session = rpa_browser_session(context);
  Json result = session.evaluate(script);
  if (result.is_object()) {
    auto ok = result.find("ok");
    if (ok != result.end() && ok->is_boolean() && !ok->get<bool>()) {
      auto error = result.find("error");
      if (error != result.end() && error->is_string()) throw util::Error(error->get<std::string>());
      throw util::Error("页面操作失败");
    }
    auto value = result.find("value");
    return value == result.end() ? Json() : *value;
  }
  return Json();
}

std::string element_wait_script(std::string_view selector, std::string_view state) {
  std::string out = "(() => { let el; try { el = document.querySelector(" +
                    js_string_literal(selector) + "); } catch (error) { return false; } ";
  if (state == "attached") {
    out += "return !!el;";
  } else if (state == "hidden") {
    out +=
        "if (!el) return true; const r = el.getBoundingClientRect(); const s = "
        "getComputedStyle(el); "
        "return r.width === 0 || r.height === 0 || s.visibility === 'hidden' || s.display === "
        "'none';";
  } else {
    out +=
        "if (!el) return false; const r = el.getBoundingClientRect(); const s = "
        "getComputedStyle(el); "
        "return r.width > 0 && r.height > 0 && s.visibility !== 'hidden' && s.display !== 'none';";
  }
  out += " })()";
  return out;
}

void wait_for_element(RpaExecutionContext& context, std::string_view selector,
                      std::string_view state, std::uint64_t timeout_ms) {
  std::uint64_t budget = timeout_ms > 300 ? timeout_ms - 300 : 0;
  if (budget <= 500) budget = 500;
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(budget);
  std::string script = element_wait_script(selector, state);
  for (;;) {
    if (context.node_stop_token().stop_requested()) throw util::Error(kRpaStopped);
    CdpSession& session = rpa_browser_session(context);
    Json result = session.evaluate(script);
    if (result.is_boolean() && result.get<bool>()) return;
    if (Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    throw util::Error("等待元素 " + std::string(selector) + " 超时（状态：" + std::string(state) + "）");
  }
}

std::string focus_element_script(std::string_view selector, bool clear) {
  std::string body = "el.scrollIntoView({ block: 'center' }); el.focus(); if (";
  body += clear ? "true" : "false";
  body +=
      ") { if ('value' in el) { el.value = ''; el.dispatchEvent(new Event('input', { bubbles: true "
      "})); } "
      "else if (el.isContentEditable) { el.textContent = ''; } } return { ok: true };";
  return element_script_frame(selector, body);
}

std::string text_locator_script(std::string_view text, bool exact) {
  std::string out = "(() => { const target = " + js_string_literal(text) + "; const exact = ";
  out += exact ? "true" : "false";
  out +=
      "; const visible = (el) => { const r = el.getBoundingClientRect(); const s = "
      "getComputedStyle(el); "
      "return r.width > 0 && r.height > 0 && s.visibility !== 'hidden' && s.display !== 'none'; }; "
      "const content = (el) => ((el.innerText ? el.innerText : (el.value ? String(el.value) : '')) "
      "|| '').trim(); "
      "const found = Array.from(document.querySelectorAll('body *')).filter((el) => { const c = "
      "content(el); "
      "if (!c) return false; if (exact ? c !== target : !c.includes(target)) return false; return "
      "visible(el); }); "
      "found.sort((a, b) => (a.innerText || '').length - (b.innerText || '').length); "
      "const el = found[0]; if (!el) return { ok: false, error: '页面上没有找到文字：' + target }; "
      "el.scrollIntoView({ block: 'center', inline: 'center' }); const rect = "
      "el.getBoundingClientRect(); "
      "return { ok: true, value: { x: rect.left + rect.width / 2, y: rect.top + rect.height / 2 } "
      "}; })()";
  return out;
}

PagePoint point_of(const Json& value) {
  auto x = number_member(value, "x");
  auto y = number_member(value, "y");
  if (!x || !y) throw util::Error("无法计算元素坐标");
  return PagePoint{*x, *y};
}

PagePoint element_center_point(RpaExecutionContext& context, std::string_view selector) {
  return point_of(run_element_script(context, element_script_frame(selector, kElementCenterBody)));
}

Json query_selector_in_document(RpaExecutionContext& context, const std::string& selector) {
  CdpSession& session = rpa_browser_session(context);
  Json document = session.call("DOM.getDocument", Json{{"depth", 0}});
  Json::json_pointer root("/root/nodeId");
  if (!document.is_object() || !document.contains(root)) throw util::Error("无法读取页面文档");
  Json query = Json::object();
  query["nodeId"] = document.at(root);
  query["selector"] = selector;
  return session.call("DOM.querySelector", std::move(query));
}

void click_at_point(RpaExecutionContext& context, const Json& point, std::uint8_t count,
                    const char* button) {
  PagePoint at = point_of(point);
  CdpSession& session = rpa_browser_session(context);
  Json moved = Json::object();
  moved["type"] = "mouseMoved";
  moved["x"] = at.x;
  moved["y"] = at.y;
  session.call("Input.dispatchMouseEvent", std::move(moved));
  for (int i = 1; i <= count; ++i) {
    for (const char* type : {"mousePressed", "mouseReleased"}) {
      Json event = Json::object();
      event["type"] = type;
      event["x"] = at.x;
      event["y"] = at.y;
      event["button"] = button;
      event["clickCount"] = i;
      session.call("Input.dispatchMouseEvent", std::move(event));
    }
  }
}

Json drag_mouse_event_params(std::string_view type, double x, double y, bool held) {
  Json event = Json::object();
  event["type"] = std::string(type);
  event["x"] = x;
  event["y"] = y;
  event["button"] = "left";
  event["buttons"] = held ? 1 : 0;
  event["clickCount"] = 1;
  return event;
}

void drag_between_points(RpaExecutionContext& context, double x1, double y1, double x2, double y2) {
  CdpSession& session = rpa_browser_session(context);
  session.call("Input.dispatchMouseEvent", drag_mouse_event_params("mouseMoved", x1, y1, false));
  session.call("Input.dispatchMouseEvent", drag_mouse_event_params("mousePressed", x1, y1, true));
  for (int k = 1; k <= 8; ++k) {
    double t = k * 0.125;
    session.call(
        "Input.dispatchMouseEvent",
        drag_mouse_event_params("mouseMoved", x1 + (x2 - x1) * t, y1 + (y2 - y1) * t, true));
  }
  session.call("Input.dispatchMouseEvent", drag_mouse_event_params("mouseReleased", x2, y2, false));
}

KeyDefinition key_definition(std::string_view name) {
  struct Entry {
    const char* name;
    int code;
    const char* text;
  };
  static constexpr Entry kKeys[] = {
      {"Enter", 13, "\r"},    {"Tab", 9, nullptr},       {"Escape", 27, nullptr},
      {"Backspace", 8, nullptr}, {"Delete", 46, nullptr}, {"ArrowUp", 38, nullptr},
      {"ArrowDown", 40, nullptr}, {"ArrowLeft", 37, nullptr}, {"ArrowRight", 39, nullptr},
      {"PageUp", 33, nullptr}, {"PageDown", 34, nullptr}, {"Home", 36, nullptr},
      {"End", 35, nullptr},   {"Space", 32, " "}};
  for (const Entry& entry : kKeys)
    if (name == entry.name)
      return KeyDefinition{entry.name, entry.code,
                           entry.text ? std::optional<std::string>(entry.text) : std::nullopt};
  throw util::Error("不支持的按键：" + std::string(name));
}

Json key_event_params(std::string_view type, std::string_view key, std::string_view code,
                      int virtual_code, unsigned modifiers) {
  Json event = Json::object();
  event["type"] = std::string(type);
  event["key"] = std::string(key);
  event["code"] = std::string(code);
  event["windowsVirtualKeyCode"] = virtual_code;
  event["modifiers"] = modifiers;
  return event;
}

std::vector<Json> hotkey_key_events(std::string_view combination) {
  if (rpa_char_count(combination) >= 41) throw util::Error("组合键过长");
  std::vector<std::string> parts;
  for (std::string_view piece : util::split(combination, '+')) {
    std::string_view trimmed = util::trim_unicode(piece);
    if (!trimmed.empty()) parts.emplace_back(trimmed);
  }
  if (parts.size() < 2 || parts.size() > 4) throw util::Error("组合键格式应为 Ctrl+A");
  struct Modifier {
    const char* key;
    const char* code;
    int virtual_code;
    unsigned bit;
  };
  std::vector<Modifier> held;
  unsigned mask = 0;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string lower = util::to_ascii_lower(parts[i]);
    Modifier modifier{};
    if (lower == "ctrl" || lower == "control") modifier = {"Control", "ControlLeft", 17, 2};
    else if (lower == "meta" || lower == "command" || lower == "cmd")
      modifier = {"Meta", "MetaLeft", 91, 4};
    else if (lower == "shift") modifier = {"Shift", "ShiftLeft", 16, 8};
    else if (lower == "alt" || lower == "option") modifier = {"Alt", "AltLeft", 18, 1};
    else throw util::Error("不认识的修饰键：" + lower);
    if (mask & modifier.bit) throw util::Error("修饰键重复：" + parts[i]);
    mask |= modifier.bit;
    held.push_back(modifier);
  }
  const std::string& main = parts.back();
  std::string key, code;
  int virtual_code = 0;
  if (main.size() == 1 && std::isalpha(static_cast<unsigned char>(main[0]))) {
    char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(main[0])));
    key = std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(main[0]))));
    code = std::string("Key") + upper;
    virtual_code = upper;
  } else if (main.size() == 1 && main[0] >= '0' && main[0] <= '9') {
    key = main;
    code = "Digit" + main;
    virtual_code = main[0];
  } else {
    static const std::pair<const char*, const char*> kAliases[] = {
        {"up", "ArrowUp"},         {"arrowup", "ArrowUp"},       {"down", "ArrowDown"},
        {"arrowdown", "ArrowDown"}, {"left", "ArrowLeft"},        {"arrowleft", "ArrowLeft"},
        {"right", "ArrowRight"},   {"arrowright", "ArrowRight"}, {"esc", "Escape"},
        {"escape", "Escape"},      {"tab", "Tab"},               {"end", "End"},
        {"home", "Home"},          {"enter", "Enter"},           {"space", "Space"},
        {"delete", "Delete"},      {"pageup", "PageUp"},         {"pagedown", "PageDown"},
        {"backspace", "Backspace"}};
    std::string name = main;
    std::string lower = util::to_ascii_lower(main);
    for (const auto& [alias, target] : kAliases)
      if (lower == alias) name = target;
    KeyDefinition definition = key_definition(name);
    key = code = definition.name;
    virtual_code = definition.code;
  }
  std::vector<Json> events;
  for (const Modifier& m : held)
    events.push_back(key_event_params("keyDown", m.key, m.code, m.virtual_code, mask));
  events.push_back(key_event_params("keyDown", key, code, virtual_code, mask));
  events.push_back(key_event_params("keyUp", key, code, virtual_code, mask));
  for (auto it = held.rbegin(); it != held.rend(); ++it)
    events.push_back(key_event_params("keyUp", it->key, it->code, it->virtual_code, 0));
  return events;
}

}  // namespace halcyra::rpa
