#include "features/rpa_triggers/browser_picker.hpp"

#include <chrono>
#include <thread>

#include "app/app.hpp"
#include "app/out_of_memory.hpp"
#include "features/browser_cdp/session.hpp"
#include "features/rpa/web_scripts.hpp"
#include "features/rpa_triggers/page_scripts.hpp"
#include "util/error.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace halcyra::rpa_triggers {

using json::Json;

namespace {

void activate(browser_cdp::CdpSession& s) {
  browser_cdp::session_activate_tab(s);
}

bool has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

}  // namespace

bool is_http_page_url(const std::string& text) {
  auto url = util::try_parse_url(text);
  return url && (url->scheme == "http" || url->scheme == "https") && url->host &&
         !url->host->empty();
}

std::string page_url_key(const std::string& text) {
  std::string key(util::trim_unicode(text));
  while (!key.empty() && key.back() == '/') key.pop_back();
  return key.substr(0, key.find('#'));
}

std::optional<RpaPickedElement> read_picked_element(const Json& answer) {
  const Json* picked = answer.is_object() ? json::find_member(answer, "picked") : nullptr;
  if (!picked || !picked->is_object()) return std::nullopt;
  auto text_of = [&](const char* key) {
    const Json* v = json::find_member(*picked, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
  };
  RpaPickedElement element;
  element.selector = std::string(util::trim_unicode(text_of("selector")));
  if (element.selector.empty()) return std::nullopt;
  element.tag = text_of("tag");
  element.text = text_of("text");
  return element;
}

BrowserPicker& BrowserPicker::of(app::App& app) { return app.state_or_make<BrowserPicker>(); }

BrowserPicker::~BrowserPicker() = default;

void BrowserPicker::open_if_empty(app::App& app) {
  if (!session_) session_ = rpa::rpa_open_browser_session(app, std::stop_token(), false);
}

void BrowserPicker::prepare_page(const std::string& url) {
  Json here = session_->evaluate("location.href");
  const std::string current = here.is_string() ? here.get<std::string>() : "";
  if (page_url_key(current) != page_url_key(url)) session_->navigate(url, 30000, std::stop_token());
  session_->evaluate(picker_script());
}

void BrowserPicker::start_picker(app::App& app, const std::string& url) {
  const std::string address(util::trim_unicode(url));
  if (!is_http_page_url(address)) throw util::Error("拾取元素只接受 http 或 https 网址");
  std::lock_guard slot(slot_mutex_);
  for (int attempt = 0;; ++attempt) {
    open_if_empty(app);
    activate(*session_);
    try {
      prepare_page(address);
    } catch (const std::exception&) {
      if (attempt > 0) throw;
      session_.reset();  // a dead tab: the next attempt opens a new one
      continue;
    }
    activate(*session_);
    return;
  }
}

std::optional<RpaPickedElement> BrowserPicker::poll_picker() {
  std::lock_guard slot(slot_mutex_);
  if (!session_) return std::nullopt;
  Json answer;
  try {
    answer = session_->evaluate(picker_read_script());
  } catch (const std::exception& e) {
    const std::string text = app::failure_text(e);
    if (has(text, "连接") || has(text, "关闭")) {
      session_.reset();
      throw util::Error(text);
    }
    return std::nullopt;
  }
  const Json* active = answer.is_object() ? json::find_member(answer, "active") : nullptr;
  if (active && active->is_boolean() && active->get<bool>()) return read_picked_element(answer);
  try {
    session_->evaluate(picker_script());  // the document lost the picker: put it back
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

void BrowserPicker::stop_picker() {
  std::lock_guard slot(slot_mutex_);
  if (!session_) return;
  try {
    session_->evaluate("window.__ferrowindPickerStop && window.__ferrowindPickerStop()");
  } catch (const std::exception&) {
    session_.reset();
  }
}

namespace {

void remove_script(browser_cdp::CdpSession& s, const std::string& id) {
  if (id.empty()) return;
  try {
    s.call("Page.removeScriptToEvaluateOnNewDocument", Json{{"identifier", id}});
  } catch (const std::exception&) {
  }
}

std::optional<RpaRecordedStep> page_step(const Json& item) {
  if (!item.is_object()) return std::nullopt;
  return read_page_recorded_step(item);
}

}  // namespace

void BrowserPicker::start_recorder(app::App& app) {
  std::lock_guard slot(slot_mutex_);
  open_if_empty(app);
  activate(*session_);
  session_->frame_context_id.reset();
  {
    std::lock_guard script(script_mutex_);
    remove_script(*session_, std::exchange(script_id_, {}));
    Json added = session_->call("Page.addScriptToEvaluateOnNewDocument",
                                Json{{"source", recorder_script()}});
    const Json* id = added.is_object() ? json::find_member(added, "identifier") : nullptr;
    script_id_ = id && id->is_string() ? id->get<std::string>() : "";
    browser_cdp::cdp_eval_all_tabs(*session_, recorder_script(), session_->bounds);
  }
  try {
    session_->call("Page.bringToFront", Json::object());
  } catch (const std::exception&) {
  }
}

std::vector<RpaRecordedStep> BrowserPicker::poll_recorder() {
  std::lock_guard slot(slot_mutex_);
  std::vector<RpaRecordedStep> steps;
  if (!session_) return steps;
  try {
    browser_cdp::cdp_eval_all_tabs(*session_, recorder_script(), session_->bounds);
  } catch (const std::exception& e) {
    throw util::Error(std::string("安装录制脚本失败：") + app::failure_text(e));
  }
  std::vector<Json> answers;
  try {
    answers = browser_cdp::cdp_eval_all_tabs(*session_, recorder_read_script(), session_->bounds);
  } catch (const std::exception& e) {
    throw util::Error(std::string("读取录制动作失败：") + app::failure_text(e));
  }
  for (const Json& answer : answers) {
    if (!answer.is_object()) continue;
    const Json* active = json::find_member(answer, "active");
    const Json* items = json::find_member(answer, "items");
    if (!active || !active->is_boolean() || !active->get<bool>() || !items || !items->is_array())
      continue;
    for (const Json& item : *items)
      if (auto step = page_step(item)) steps.push_back(std::move(*step));
  }
  return steps;
}

void BrowserPicker::set_recorder_paused(bool paused) {
  std::lock_guard slot(slot_mutex_);
  if (!session_) throw util::Error("录制还没有开始");
  browser_cdp::cdp_eval_all_tabs(*session_,
                                 paused ? "window.__ferrowindRecordPaused = true"
                                        : "window.__ferrowindRecordPaused = false",
                                 session_->bounds);
}

void BrowserPicker::stop_recorder() {
  std::lock_guard slot(slot_mutex_);
  if (!session_) return;
  session_->frame_context_id.reset();
  try {
    browser_cdp::cdp_eval_all_tabs(*session_,
                                   "window.__ferrowindRecordStop && window.__ferrowindRecordStop()",
                                   session_->bounds);
  } catch (const std::exception&) {
  }
  std::lock_guard script(script_mutex_);
  remove_script(*session_, std::exchange(script_id_, {}));
}

}  // namespace halcyra::rpa_triggers
