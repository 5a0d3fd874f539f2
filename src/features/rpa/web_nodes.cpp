// The "web" family: the entry shared by its 37 kinds, the page and tab kinds, the element
// actions and the element reads.
#include "features/rpa/web_nodes.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <thread>

#include "features/browser_cdp/screenshot.hpp"
#include "features/browser_cdp/session.hpp"
#include "features/rpa/node_results.hpp"
#include "features/rpa/params.hpp"
#include "features/rpa/paths.hpp"
#include "features/rpa/web_scripts.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace halcyra::rpa {

namespace fs = std::filesystem;
using browser_cdp::CdpSession;
using json::Json;
using Clock = std::chrono::steady_clock;

namespace {

const char* const kElementClipBody =
    "el.scrollIntoView({ block: 'center', inline: 'center' }); const rect = "
    "el.getBoundingClientRect(); "
    "return { ok: true, value: { x: rect.left + scrollX, y: rect.top + scrollY, width: Math.max(1, "
    "rect.width), "
    "height: Math.max(1, rect.height), scale: 1 } };";

const char* const kTableRowsBody =
    "const rows = Array.from(el.querySelectorAll('tr')).map((tr) => "
    "Array.from(tr.querySelectorAll('th, td'))"
    ".map((cell) => (cell.innerText || '').trim())); "
    "if (rows.length === 0) return { ok: true, value: [] }; "
    "const first = el.querySelector('tr'); "
    "if (!(first && first.querySelector('th'))) return { ok: true, value: rows }; "
    "const headers = rows[0].map((h, i) => (h === '' ? 'column' + (i + 1) : h)); "
    "return { ok: true, value: rows.slice(1).map((row) => { const item = {}; "
    "headers.forEach((h, i) => { item[h] = i < row.length ? row[i] : ''; }); return item; }) };";

const char* const kTextRule =
    "(el.innerText !== undefined && el.innerText !== null ? String(el.innerText) : "
    "(el.textContent !== undefined && el.textContent !== null ? String(el.textContent) : "
    "'')).trim()";

const char* const kPropOrAttribute =
    "((prop) => (prop !== undefined && prop !== null && typeof prop !== 'object' && typeof prop "
    "!== "
    "'function') ? prop : el.getAttribute(name))(el[name])";

const char* const kOptionEvents =
    "el.dispatchEvent(new Event('input', { bubbles: true })); el.dispatchEvent(new Event('change', "
    "{ "
    "bubbles: true })); return { ok: true };";

std::string read_element_script(const std::string& selector, std::string_view mode,
                                const std::string& name = "") {
  if (mode == "count")
    return "(() => { try { return { ok: true, value: document.querySelectorAll(" +
           js_string_literal(selector) +
           ").length }; } catch (error) { return { ok: false, error: 'CSS 选择器不合法' }; } })()";
  if (mode == "text")
    return element_script_frame(selector,
                                std::string("return { ok: true, value: ") + kTextRule + " };");
  if (mode == "outer")
    return element_script_frame(selector, "return { ok: true, value: el.outerHTML };");
  if (mode == "inner")
    return element_script_frame(selector, "return { ok: true, value: el.innerHTML };");
  return element_script_frame(
      selector, "const name = " + js_string_literal(name) +
                    "; const prop = el[name]; return { ok: true, value: (prop !== "
                    "undefined && prop !== null && typeof prop !== 'object' && typeof "
                    "prop !== 'function') ? prop : el.getAttribute(name) };");
}

std::string extract_list_script(const std::string& selector, std::string_view name) {
  std::string trimmed(util::trim_unicode(name));
  return "(() => { let list; try { list = Array.from(document.querySelectorAll(" +
         js_string_literal(selector) +
         ")); } catch (error) { return { ok: false, error: 'CSS 选择器不合法' }; } const name = " +
         js_string_literal(trimmed) + "; return { ok: true, value: list.map((el) => (name ? " +
         kPropOrAttribute + " : " + kTextRule + ")) }; })()";
}

std::string checkbox_script(const std::string& selector, bool checked) {
  std::string wanted = checked ? "true" : "false";
  return element_script_frame(
      selector,
      "if (!('checked' in el)) return { ok: false, error: '元素不是复选框：' + "
      "selector }; if (el.checked !== " +
          wanted + ") el.click(); return { ok: true };");
}

std::string select_option_script(const std::string& selector, const std::string& value) {
  return element_script_frame(
      selector,
      "if (el.tagName !== 'SELECT') return { ok: false, error: '元素不是下拉框：' + selector }; "
      "const wanted = " +
          js_string_literal(value) +
          "; const option = Array.from(el.options).find((o) => o.value === wanted || o.text.trim() "
          "=== "
          "wanted); if (!option) return { ok: false, error: '下拉框中没有选项：' + wanted }; "
          "el.value = option.value; " +
          kOptionEvents);
}

std::string select_index_script(const std::string& selector, std::int64_t index) {
  return element_script_frame(
      selector,
      "if (el.tagName !== 'SELECT') return { ok: false, error: '元素不是下拉框' }; "
      "if (el.options.length === 0) return { ok: false, error: '下拉框没有选项' }; const index = " +
          std::to_string(index) +
          "; if (index < 1 || index > el.options.length) return { ok: false, error: "
          "'序号超出选项范围' }; "
          "el.value = el.options[index - 1].value; " +
          kOptionEvents);
}

std::string select_contains_script(const std::string& selector, const std::string& text) {
  return element_script_frame(
      selector,
      "if (el.tagName !== 'SELECT') return { ok: false, error: '元素不是下拉框' }; const wanted "
      "= " +
          js_string_literal(text) +
          "; const option = Array.from(el.options).find((o) => o.text.includes(wanted)); if "
          "(!option) "
          "return { ok: false, error: '下拉框中没有包含该文字的选项' }; el.value = option.value; " +
          kOptionEvents);
}

std::string scroll_page_script(const std::string& selector, double delta) {
  if (selector.empty())
    return "(() => { window.scrollBy({ top: " + js_number(delta) +
           ", behavior: 'instant' }); return { ok: true }; })()";
  return element_script_frame(
      selector, "el.scrollBy({ top: " + js_number(delta) + " }); return { ok: true };");
}

std::string scroll_target_script(const std::string& selector, const std::string& statement) {
  if (selector.empty())
    return "(() => { const target = document.scrollingElement || document.documentElement; " +
           statement + " return { ok: true }; })()";
  return element_script_frame(selector,
                              "const target = el; " + statement + " return { ok: true };");
}

const char* edge_word(const std::string& direction) {
  if (direction == "top") return "顶部";
  if (direction == "left") return "最左";
  if (direction == "right") return "最右";
  if (direction == "bottom") return "底部";
  return nullptr;
}

std::string scroll_to_edge_script(const std::string& selector, const std::string& direction) {
  std::string statement;
  if (direction == "top") statement = "target.scrollTo({ top: 0, behavior: 'instant' });";
  else if (direction == "left") statement = "target.scrollTo({ left: 0, behavior: 'instant' });";
  else if (direction == "right")
    statement = "target.scrollTo({ left: target.scrollWidth, behavior: 'instant' });";
  else if (direction == "bottom")
    statement = "target.scrollTo({ top: target.scrollHeight, behavior: 'instant' });";
  else throw util::Error("滚动方向不合法");
  return scroll_target_script(selector, statement);
}

void rpa_coordinate_check(double value) {
  if (!std::isfinite(value) || value < 0 || value > 1000000) throw util::Error("坐标不合法");
}

// Page-readiness kinds: the action, 300 ms for a navigation to begin, then a complete document.
template <class Action>
RpaNodeOutput page_ready(RpaExecutionContext& context, std::uint64_t timeout, Action action) {
  std::stop_token stop = context.node_stop_token();
  CdpSession& session = rpa_browser_session(context);
  action(session);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  session.wait_ready_state(stop, timeout);
  return rpa_node_output_from_message("页面已就绪");
}

RpaNodeOutput open_new_tab(RpaExecutionContext& context, const std::string& url,
                           std::uint64_t timeout) {
  auto session = rpa_take_browser_session(context);
  std::stop_token stop = context.node_stop_token();
  auto opened = cdp_session_new_tab(std::move(session), "about:blank");
  try {
    opened->navigate(url, timeout, stop);
  } catch (...) {
    // The new tab failed its only purpose: close it rather than leave it behind.
    try {
      browser_cdp::session_close_tab(*opened, opened->tab_id);
    } catch (...) {
    }
    throw;
  }
  rpa_store_browser_session(context, std::move(opened));
  return rpa_node_output_from_message("已在新标签页打开 " + url);
}

RpaNodeOutput list_tabs(RpaExecutionContext& context, const RpaNode& node) {
  CdpSession& session = rpa_browser_session(context);
  std::string current = session.tab_id;
  auto tabs = browser_cdp::session_list_tabs(session);
  Json list = Json::array();
  for (std::size_t i = 0; i < tabs.size(); ++i) {
    Json item = Json::object();
    item["index"] = i;
    item["id"] = tabs[i].id;
    item["url"] = tabs[i].url;
    item["title"] = tabs[i].title;
    item["active"] = tabs[i].id == current;
    list.push_back(std::move(item));
  }
  return rpa_write_output(context, node, std::move(list));
}

RpaNodeOutput save_page_html(RpaExecutionContext& context, const RpaNode& node) {
  std::string path = rpa_expand_home_path(rpa_path_param(context, node, "filePath"));
  Json html = rpa_browser_session(context).evaluate("document.documentElement.outerHTML");
  rpa_ensure_parent_dir(path);
  try {
    util::replace_file_atomically(path, html.is_string() ? html.get_ref<const std::string&>() : std::string());
  } catch (const util::Error& e) {
    throw util::Error(std::string("保存网页失败：") + e.what());
  }
  return rpa_node_output_from_message("网页源码已保存到 " + path);
}

RpaNodeOutput take_screenshot(RpaExecutionContext& context, const RpaNode& node,
                              const std::string& selector, std::uint64_t timeout) {
  bool full_page = rpa_bool_param(context, node, "fullPage", false);
  std::optional<Json> clip;
  if (!selector.empty()) {
    wait_for_element(context, selector, "visible", timeout);
    clip = run_element_script(context, element_script_frame(selector, kElementClipBody));
  }
  fs::path folder = rpa_screenshot_path(context);
  CdpSession& session = rpa_browser_session(context);
  std::string path = browser_cdp::cdp_screenshot(session, clip, folder, node.id, full_page);
  return RpaNodeOutput{"截图已保存：" + path, std::nullopt, path};
}

RpaNodeOutput click_text(RpaExecutionContext& context, const RpaNode& node, std::uint64_t timeout) {
  std::string text = rpa_required_text_param(context, node, "text", "文字");
  bool exact = rpa_bool_param(context, node, "exact", false);
  std::uint64_t budget = timeout > 300 ? timeout - 300 : 0;
  if (budget <= 500) budget = 500;
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(budget);
  Json point;
  for (;;) {
    if (context.node_stop_token().stop_requested()) throw util::Error(kRpaStopped);
    std::string script = text_locator_script(text, exact);
    try {
      point = run_element_script(context, script);
      break;
    } catch (const util::Error&) {
      if (Clock::now() >= deadline) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }
  click_at_point(context, point, 1);
  return rpa_node_output_from_message("已点击文字「" + text + "」");
}

RpaNodeOutput press_key(RpaExecutionContext& context, const RpaNode& node) {
  std::string key = rpa_required_text_param(context, node, "key", "按键");
  KeyDefinition definition = key_definition(key);
  CdpSession& session = rpa_browser_session(context);
  Json down = Json::object();
  down["type"] = "keyDown";
  down["key"] = key == "Space" ? std::string(" ") : key;
  down["code"] = definition.name;
  down["windowsVirtualKeyCode"] = definition.code;
  if (definition.text) down["text"] = *definition.text;
  session.call("Input.dispatchKeyEvent", std::move(down));
  Json up = Json::object();
  up["type"] = "keyUp";
  up["key"] = key;
  up["code"] = definition.name;
  up["windowsVirtualKeyCode"] = definition.code;
  session.call("Input.dispatchKeyEvent", std::move(up));
  return rpa_node_output_from_message("已按下 " + key);
}

std::optional<Json> nonzero_node_id(const Json* value) {
  if (value == nullptr || (value->is_number() && value->get<double>() == 0)) return std::nullopt;
  return *value;
}

RpaNodeOutput upload_file(RpaExecutionContext& context, const RpaNode& node,
                          const std::string& selector, std::uint64_t timeout) {
  std::string path = rpa_expand_home_path(rpa_path_param(context, node, "filePath"));
  std::error_code ec;
  if (!fs::exists(path, ec)) throw util::Error("文件 " + path + " 不存在");
  wait_for_element(context, selector, "attached", timeout);
  CdpSession& session = rpa_browser_session(context);
  Json found = query_selector_in_document(context, selector);
  auto id =
      nonzero_node_id(found.is_object() && found.contains("nodeId") ? &found["nodeId"] : nullptr);
  if (!id) throw util::Error("没有找到上传控件");
  Json files = Json::object();
  files["files"] = Json::array({path});
  files["nodeId"] = *id;
  session.call("DOM.setFileInputFiles", std::move(files));
  return rpa_node_output_from_message("已选择文件 " + path);
}

const std::set<std::string_view>& kinds_without_selector() {
  static const std::set<std::string_view> kKinds = {
      "openPage",   "newTab",       "switchTab",  "closeTab",         "refreshPage",
      "goBack",     "goForward",    "waitPageLoad", "injectJavascript", "savePageHtml",
      "pageLoaded", "getPageInfo",  "getCookies", "listTabs",         "screenshot",
      "clickText",  "pressKey",     "scrollPage", "scrollToEdge",     "scrollToPosition"};
  return kKinds;
}

const std::set<std::string_view>& kinds_with_selector() {
  static const std::set<std::string_view> kKinds = {
      "click",          "doubleClick",   "hoverElement",  "typeText",         "selectDropdown",
      "selectByIndex",  "selectContains", "setCheckbox",  "uploadFile",       "getElementText",
      "getElementAttribute", "getElementHtml", "extractTableData", "extractList", "getElementCount",
      "elementExists",  "waitElement"};
  return kKinds;
}

RpaNodeOutput page_kind(RpaExecutionContext& context, const RpaNode& node,
                        const std::string& selector, std::uint64_t timeout) {
  const std::string& kind = node.kind;
  if (kind == "openPage") {
    std::string url = rpa_required_text_param(context, node, "url", "网址");
    std::stop_token stop = context.node_stop_token();
    rpa_browser_session(context).navigate(url, timeout, stop);
    return rpa_node_output_from_message("已打开 " + url);
  }
  if (kind == "newTab")
    return open_new_tab(context, rpa_required_text_param(context, node, "url", "网址"), timeout);
  if (kind == "switchTab") {
    std::int64_t index = std::max<std::int64_t>(0, rpa_int_param(context, node, "index", 0));
    auto session = rpa_take_browser_session(context);
    rpa_store_browser_session(
        context, cdp_session_switch_tab(std::move(session), static_cast<std::uint64_t>(index)));
    return rpa_node_output_from_message("已切换到第 " + std::to_string(index + 1) + " 个标签页");
  }
  if (kind == "closeTab") {
    auto session = rpa_take_browser_session(context);
    rpa_store_browser_session(context, cdp_session_close_tab(std::move(session)));
    return rpa_node_output_from_message("已关闭当前标签页");
  }
  if (kind == "listTabs") return list_tabs(context, node);
  if (kind == "refreshPage")
    return page_ready(context, timeout,
                      [](CdpSession& s) { s.call("Page.reload", Json::object()); });
  if (kind == "goBack")
    return page_ready(context, timeout, [](CdpSession& s) { s.evaluate("history.back()"); });
  if (kind == "goForward")
    return page_ready(context, timeout, [](CdpSession& s) { s.evaluate("history.forward()"); });
  if (kind == "waitPageLoad") return page_ready(context, timeout, [](CdpSession&) {});
  if (kind == "pageLoaded") {
    Json state = rpa_browser_session(context).evaluate("document.readyState");
    bool loaded = state.is_string() && state.get<std::string>() == "complete";
    return rpa_node_output_with_branch(loaded ? "页面已加载完成" : "页面尚未加载完成", loaded);
  }
  if (kind == "getPageInfo")
    return rpa_write_output(
        context, node,
        rpa_browser_session(context).evaluate("({ url: location.href, title: document.title })"));
  if (kind == "getCookies") {
    Json result = rpa_browser_session(context).call("Network.getCookies", Json::object());
    Json cookies =
        result.is_object() && result.contains("cookies") ? result["cookies"] : Json::array();
    return rpa_write_output(context, node, std::move(cookies));
  }
  if (kind == "injectJavascript") {
    std::string script = rpa_required_text_param(context, node, "script", "脚本代码");
    Json value = rpa_browser_session(context).evaluate("(async () => {\n" + script + "\n})()");
    return rpa_write_output(context, node, std::move(value));
  }
  if (kind == "savePageHtml") return save_page_html(context, node);
  if (kind == "screenshot") return take_screenshot(context, node, selector, timeout);
  if (kind == "clickText") return click_text(context, node, timeout);
  if (kind == "pressKey") return press_key(context, node);
  if (kind == "scrollPage") {
    double delta = rpa_number_param(context, node, "deltaY", 600);
    std::string script = scroll_page_script(selector, delta);
    if (!selector.empty()) wait_for_element(context, selector, "attached", timeout);
    run_element_script(context, script);
    return rpa_node_output_from_message("页面操作完成");
  }
  if (kind == "scrollToEdge") {
    std::string direction = rpa_text_param(context, node, "direction");
    if (direction.empty()) direction = "top";
    const char* word = edge_word(direction);
    if (word == nullptr) throw util::Error("滚动方向不合法");
    if (!selector.empty()) wait_for_element(context, selector, "attached", timeout);
    run_element_script(context, scroll_to_edge_script(selector, direction));
    return rpa_node_output_from_message(std::string("已滚到") + word);
  }
  // scrollToPosition
  double x = rpa_number_param(context, node, "x", 0);
  double y = rpa_number_param(context, node, "y", 0);
  rpa_coordinate_check(x);
  rpa_coordinate_check(y);
  if (!selector.empty()) wait_for_element(context, selector, "attached", timeout);
  run_element_script(
      context,
      scroll_target_script(selector, "target.scrollTo({ left: " + js_number(x) +
                                         ", top: " + js_number(y) + ", behavior: 'instant' });"));
  return rpa_node_output_from_message("已滚到 (" + js_number(x) + ", " + js_number(y) + ")");
}

RpaNodeOutput element_kind(RpaExecutionContext& context, const RpaNode& node,
                           const std::string& selector, std::uint64_t timeout) {
  const std::string& kind = node.kind;
  if (kind == "click" || kind == "doubleClick" || kind == "hoverElement") {
    std::uint8_t count = kind == "click" ? 1 : kind == "doubleClick" ? 2 : 0;
    wait_for_element(context, selector, "visible", timeout);
    Json point = run_element_script(context, element_script_frame(selector, kElementCenterBody));
    click_at_point(context, point, count);
    return rpa_node_output_from_message("已操作元素 " + selector);
  }
  if (kind == "typeText") {
    std::string text = rpa_text_param(context, node, "text");
    bool clear = rpa_bool_param(context, node, "clear", true);
    wait_for_element(context, selector, "visible", timeout);
    run_element_script(context, focus_element_script(selector, clear));
    rpa_browser_session(context).call("Input.insertText", Json{{"text", text}});
    return rpa_node_output_from_message("已输入到 " + selector);
  }
  if (kind == "selectDropdown") {
    std::string script = select_option_script(selector, rpa_text_param(context, node, "value"));
    wait_for_element(context, selector, "attached", timeout);
    run_element_script(context, script);
    return rpa_node_output_from_message("页面操作完成");
  }
  if (kind == "selectByIndex") {
    std::int64_t index = rpa_int_param(context, node, "index", 1);
    if (index < 1 || index > 10000) throw util::Error("序号不合法");
    wait_for_element(context, selector, "attached", timeout);
    run_element_script(context, select_index_script(selector, index));
    return rpa_node_output_from_message("已选中第 " + std::to_string(index) + " 项");
  }
  if (kind == "selectContains") {
    std::string text = rpa_required_text_param(context, node, "text", "文本内容");
    if (rpa_char_count(text) > 2000) throw util::Error("文本过长");
    wait_for_element(context, selector, "attached", timeout);
    run_element_script(context, select_contains_script(selector, text));
    return rpa_node_output_from_message("已选中包含 " + text + " 的选项");
  }
  if (kind == "setCheckbox") {
    std::string script = checkbox_script(selector, rpa_bool_param(context, node, "checked", true));
    wait_for_element(context, selector, "attached", timeout);
    run_element_script(context, script);
    return rpa_node_output_from_message("页面操作完成");
  }
  if (kind == "uploadFile") return upload_file(context, node, selector, timeout);
  if (kind == "getElementCount")
    return rpa_write_output(context, node,
                            run_element_script(context, read_element_script(selector, "count")));
  if (kind == "elementExists") {
    Json result = rpa_browser_session(context).evaluate(element_wait_script(selector, "attached"));
    bool exists = result.is_boolean() && result.get<bool>();
    return rpa_node_output_with_branch("元素 " + selector + " " + (exists ? "存在" : "不存在"), exists);
  }
  if (kind == "waitElement") {
    std::string state = rpa_text_param(context, node, "state");
    if (state.empty()) state = "visible";
    wait_for_element(context, selector, state, timeout);
    return rpa_node_output_from_message("元素 " + selector + " 已满足条件");
  }
  // Reads: the attribute name is checked before the element is waited for.
  std::string attribute;
  if (kind == "getElementAttribute")
    attribute = rpa_required_text_param(context, node, "attribute", "属性名");
  wait_for_element(context, selector, "attached", timeout);
  std::string script;
  if (kind == "getElementText") {
    script = read_element_script(selector, "text");
  } else if (kind == "getElementHtml") {
    script = read_element_script(selector,
                                 rpa_bool_param(context, node, "outer", true) ? "outer" : "inner");
  } else if (kind == "getElementAttribute") {
    script = read_element_script(selector, "attribute", attribute);
  } else if (kind == "extractTableData") {
    script = element_script_frame(selector, kTableRowsBody);
  } else {
    script = extract_list_script(selector, rpa_text_param(context, node, "attribute"));
  }
  return rpa_write_output(context, node, run_element_script(context, script));
}

}  // namespace

RpaNodeOutput rpa_web_nodes(RpaExecutionContext& context, const RpaNode& node) {
  std::uint64_t timeout = rpa_web_timeout_param(context, node);
  std::string selector(util::trim_unicode(rpa_text_param(context, node, "selector")));
  if (kinds_without_selector().count(node.kind)) return page_kind(context, node, selector, timeout);
  if (selector.empty()) throw util::Error("CSS 选择器不能为空");
  if (!kinds_with_selector().count(node.kind)) throw util::Error("不支持的网页节点：" + node.kind);
  return element_kind(context, node, selector, timeout);
}

}  // namespace halcyra::rpa
