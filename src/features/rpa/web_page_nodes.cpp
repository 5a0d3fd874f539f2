// The "web_page" family: right click, hover over a text, hot keys, drop-down and check-box
// states, visibility and table tests, similar elements and multi-page scraping, element images,
// stopping a load, network capture and downloads.
#include <algorithm>
#include <cmath>
#include <thread>

#include "features/browser_cdp/network.hpp"
#include "features/browser_cdp/session.hpp"
#include "features/rpa/node_results.hpp"
#include "features/rpa/params.hpp"
#include "features/rpa/paths.hpp"
#include "features/rpa/web_nodes.hpp"
#include "features/rpa/web_scripts.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace halcyra::rpa {

namespace fs = std::filesystem;
using browser_cdp::CdpSession;
using json::Json;
using Clock = std::chrono::steady_clock;

namespace {

const char* const kSelectOptionsBody =
    "if (el.tagName !== 'SELECT') return { ok: false, error: '元素不是下拉框' }; "
    "return { ok: true, value: Array.from(el.options).map((o) => ({ value: o.value, text: o.text, "
    "selected: "
    "o.selected })) };";

const char* const kSelectedOptionsBody =
    "if (el.tagName !== 'SELECT') return { ok: false, error: '元素不是下拉框' }; "
    "return { ok: true, value: Array.from(el.selectedOptions).slice(0, 200).map((o) => ({ value: "
    "String(o.value).slice(0, 2000), text: String(o.text).slice(0, 2000) })) };";

const char* const kCheckedBody =
    "if (!('checked' in el)) return { ok: false, error: '元素不是勾选框' }; return { ok: true, value: "
    "!!el.checked };";

const char* const kScrollIntoViewBody =
    "el.scrollIntoView({ block: 'center', inline: 'nearest' }); return { ok: true };";

const char* const kSimilarTextsBody =
    "const signature = (node) => node.tagName + '>' + Array.from(node.children).slice(0, "
    "6).map((c) => "
    "c.tagName).join(','); let current = el; let group = null; let steps = 0; "
    "while (steps < 8 && current.parentElement && current !== document.body) { steps += 1; "
    "const parent = current.parentElement; const mine = signature(current); "
    "const same = Array.from(parent.children).filter((c) => signature(c) === mine); "
    "if (same.length >= 2) { group = same; break; } current = parent; } "
    "if (!group) return { ok: false, error: '没有找到相似元素' }; const texts = []; "
    "for (const member of group) { const text = String(member.innerText || member.textContent || "
    "'').trim()"
    ".slice(0, 2000); if (text) texts.push(text); if (texts.length >= 200) break; } "
    "if (texts.length === 0) return { ok: false, error: '相似元素没有文本' }; return { ok: true, "
    "value: texts };";

std::string table_check_script(const std::string& selector) {
  return "(() => { let el; try { el = document.querySelector(" + js_string_literal(selector) +
         "); } catch (error) { return false; } if (!el) return false; return el.tagName === "
         "'TABLE' || "
         "!!el.closest('table'); })()";
}

std::string page_image_script(const std::string& selector) {
  return "(async () => { const selector = " + js_string_literal(selector) +
         "; let el; try { el = document.querySelector(selector); } catch (error) { return { ok: "
         "false, error: "
         "'CSS 选择器不合法：' + selector }; } if (!el) return { ok: false, error: "
         "'没有找到元素：' + selector }; "
         "const img = el.tagName === 'IMG' ? el : (el.querySelector('img') || el); "
         "const src = img.currentSrc || img.src || ''; if (!src) return { ok: false, error: "
         "'元素没有图片地址' }; "
         "let response; try { response = await fetch(src); } catch (error) { return { ok: false, "
         "error: '图片无法读取' }; } "
         "if (!response.ok) return { ok: false, error: '下载图片失败：' + response.status }; "
         "const blob = await response.blob(); if (blob.size > 8 * 1024 * 1024) return { ok: false, "
         "error: '图片超过 8MB' }; "
         "if (blob.size === 0) return { ok: false, error: '图片是空的' }; "
         "const bytes = new Uint8Array(await blob.arrayBuffer()); let binary = ''; "
         "for (let i = 0; i < bytes.length; i += 4096) binary += String.fromCharCode.apply(null, "
         "bytes.subarray(i, i + 4096)); "
         "return { ok: true, value: { base64: btoa(binary), mime: blob.type || '' } }; })()";
}

bool evaluates_true(RpaExecutionContext& context, const std::string& script) {
  Json result = rpa_browser_session(context).evaluate(script);
  return result.is_boolean() && result.get<bool>();
}

Json element_read(RpaExecutionContext& context, const std::string& selector, const char* body,
                  std::uint64_t timeout) {
  wait_for_element(context, selector, "attached", timeout);
  return run_element_script(context, element_script_frame(selector, body));
}

RpaNodeOutput right_click(RpaExecutionContext& context, const std::string& selector,
                          std::uint64_t timeout) {
  wait_for_element(context, selector, "visible", timeout);
  click_at_point(context,
                 run_element_script(context, element_script_frame(selector, kElementCenterBody)), 1,
                 "right");
  return rpa_node_output_from_message("已右键点击 " + selector);
}

RpaNodeOutput hover_text(RpaExecutionContext& context, const RpaNode& node, std::uint64_t timeout) {
  std::string text = rpa_required_text_param(context, node, "text", "文字");
  bool exact = rpa_bool_param(context, node, "exact", false);
  Clock::time_point end =
      Clock::now() + std::max(std::chrono::milliseconds(timeout) - std::chrono::milliseconds(300),
                              std::chrono::milliseconds(500));
  Json point;
  for (;;) {
    if (context.node_stop_token().stop_requested()) throw util::Error(kRpaStopped);
    try {
      point = run_element_script(context, text_locator_script(text, exact));
      break;
    } catch (const util::Error&) {
      if (Clock::now() >= end) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }
  click_at_point(context, point, 0);
  return rpa_node_output_from_message("已悬停文字「" + text + "」");
}

RpaNodeOutput press_hotkey(RpaExecutionContext& context, const RpaNode& node,
                           std::uint64_t timeout) {
  std::string keys = rpa_required_text_param(context, node, "keys", "组合键");
  std::string selector(util::trim_unicode(rpa_text_param(context, node, "selector")));
  // The combination is checked before anything reaches the page.
  std::vector<Json> events = hotkey_key_events(keys);
  if (!selector.empty()) {
    wait_for_element(context, selector, "visible", timeout);
    run_element_script(context, focus_element_script(selector, false));
  }
  CdpSession& session = rpa_browser_session(context);
  for (Json& event : events) session.call("Input.dispatchKeyEvent", std::move(event));
  return rpa_node_output_from_message("已按下 " + keys);
}

RpaNodeOutput save_element_image(RpaExecutionContext& context, const RpaNode& node,
                                 std::uint64_t timeout) {
  std::string selector = rpa_css_selector_param(context, node);
  std::string path = rpa_expand_home_path(rpa_required_path_param(context, node, "path", "路径"));
  std::error_code ec;
  if (fs::is_directory(path, ec)) throw util::Error("保存位置必须是文件");
  wait_for_element(context, selector, "visible", timeout);
  Json value = run_element_script(context, page_image_script(selector));
  auto base64 = value.is_object() ? value.find("base64") : value.end();
  if (!value.is_object() || base64 == value.end() || !base64->is_string())
    throw util::Error("图片没有内容");
  std::string bytes;
  try {
    bytes = util::base64_decode(base64->get_ref<const std::string&>());
  } catch (const util::Error& e) {
    throw util::Error(std::string("图片数据无法解码：") + e.what());
  }
  if (bytes.size() > 8388608) throw util::Error("图片超过 8MB");
  rpa_ensure_parent_dir(path);
  try {
    util::replace_file_atomically(path, bytes);
  } catch (const util::Error& e) {
    throw util::Error(std::string("保存图片失败：") + e.what());
  }
  return rpa_write_output(context, node, Json(path));
}

RpaNodeOutput scrape_pages(RpaExecutionContext& context, const RpaNode& node,
                           std::uint64_t timeout) {
  std::string selector = rpa_css_selector_param(context, node);
  std::string next(util::trim_unicode(rpa_text_param(context, node, "nextSelector")));
  std::int64_t n = rpa_int_param(context, node, "count", 1);
  if (n >= 2 && next.empty()) throw util::Error("请填写下一页");
  std::int64_t pages = std::clamp<std::int64_t>(n, 1, 20);
  Json texts = Json::array();
  for (std::int64_t page = 1;; ++page) {
    Json found = element_read(context, selector, kSimilarTextsBody, timeout);
    if (found.is_array())
      for (Json& text : found) texts.push_back(std::move(text));
    if (texts.size() > 500) {
      texts.erase(texts.begin() + 500, texts.end());
      break;
    }
    if (page >= pages) break;
    wait_for_element(context, next, "visible", timeout);
    click_at_point(context,
                   run_element_script(context, element_script_frame(next, kElementCenterBody)), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
  return rpa_write_output(context, node, std::move(texts));
}

RpaNodeOutput network_kind(RpaExecutionContext& context, const RpaNode& node,
                           std::uint64_t timeout) {
  const std::string& kind = node.kind;
  if (kind == "networkStart") {
    std::string url = rpa_text_param(context, node, "url");
    if (rpa_char_count(url) > 500) throw util::Error("网址过长");
    CdpSession& session = rpa_browser_session(context);
    browser_cdp::network_start(session, std::string(util::trim_unicode(url)));
    return rpa_node_output_from_message("已开始监听网络");
  }
  if (kind == "networkWait") {
    std::string url = rpa_text_param(context, node, "url");
    std::string method = rpa_text_param(context, node, "method");
    if (rpa_char_count(url) > 500 || rpa_char_count(method) > 16) throw util::Error("网址或请求方法过长");
    CdpSession& session = rpa_browser_session(context);
    std::string pattern(util::trim_unicode(url));
    if (pattern.empty()) pattern = session.network.filter;
    if (pattern.empty()) throw util::Error("请填写要等待的网址");
    if (!session.network.on) throw util::Error("还没有开始监听网络");
    Json entry =
        browser_cdp::network_wait_request(session, pattern, std::string(util::trim_unicode(method)),
                                          timeout, context.node_stop_token());
    return rpa_write_output(context, node, std::move(entry));
  }
  if (kind == "networkStop") {
    browser_cdp::network_stop(rpa_browser_session(context));
    return rpa_node_output_from_message("已停止监听网络");
  }
  browser_cdp::network_wait_idle(rpa_browser_session(context), timeout, context.node_stop_token());
  return rpa_node_output_from_message("网络已空闲");
}

}  // namespace

std::string rpa_css_selector_param(RpaExecutionContext& context, const RpaNode& node) {
  std::string selector(util::trim_unicode(rpa_text_param(context, node, "selector")));
  if (selector.empty()) throw util::Error("CSS 选择器不能为空");
  return selector;
}

RpaNodeOutput rpa_web_page_nodes(RpaExecutionContext& context, const RpaNode& node) {
  std::uint64_t timeout = rpa_web_timeout_param(context, node);
  const std::string& kind = node.kind;
  if (kind == "elementVisible" || kind == "elementIsTable") {
    std::string selector = rpa_css_selector_param(context, node);
    bool visible = kind == "elementVisible";
    bool yes = evaluates_true(context, visible ? element_wait_script(selector, "visible")
                                               : table_check_script(selector));
    std::string word = visible ? (yes ? "可见" : "不可见") : (yes ? "是表格" : "不是表格");
    return rpa_node_output_with_branch("元素 " + selector + " " + word, yes);
  }
  if (kind == "getSelectOptions" || kind == "getSelected" || kind == "getChecked" ||
      kind == "similarElements") {
    std::string selector = rpa_css_selector_param(context, node);
    const char* body = kind == "getSelectOptions" ? kSelectOptionsBody
                       : kind == "getSelected"    ? kSelectedOptionsBody
                       : kind == "getChecked"     ? kCheckedBody
                                                  : kSimilarTextsBody;
    return rpa_write_output(context, node, element_read(context, selector, body, timeout));
  }
  if (kind == "rightClick")
    return right_click(context, rpa_css_selector_param(context, node), timeout);
  if (kind == "hoverText") return hover_text(context, node, timeout);
  if (kind == "scrollIntoView") {
    std::string selector = rpa_css_selector_param(context, node);
    element_read(context, selector, kScrollIntoViewBody, timeout);
    return rpa_node_output_from_message("已将 " + selector + " 滚入可视区域");
  }
  if (kind == "pressHotkey") return press_hotkey(context, node, timeout);
  if (kind == "saveElementImage") return save_element_image(context, node, timeout);
  if (kind == "stopPageLoad") {
    rpa_browser_session(context).call("Page.stopLoading", Json::object());
    return rpa_node_output_from_message("已停止加载网页");
  }
  if (kind == "scrapePages") return scrape_pages(context, node, timeout);
  if (kind == "networkStart" || kind == "networkWait" || kind == "networkStop" ||
      kind == "waitNetworkIdle")
    return network_kind(context, node, timeout);
  if (kind == "browserDownload") return rpa_browser_download(context, node, timeout);
  throw util::Error("不支持的网页节点：" + kind);
}

}  // namespace halcyra::rpa
