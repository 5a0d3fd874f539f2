// The "web_extra" family: dialogs, frames and cookies, and the element tree kinds (relations,
// attributes, styles, rectangles, drags).
#include <cmath>
#include <set>

#include "features/browser_cdp/session.hpp"
#include "features/rpa/node_results.hpp"
#include "features/rpa/params.hpp"
#include "features/rpa/web_nodes.hpp"
#include "features/rpa/web_scripts.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace halcyra::rpa {

using browser_cdp::CdpSession;
using json::Json;

namespace {

const char* const kSummary =
    "((node) => ({ tag: node.tagName.toLowerCase(), id: node.id || '', text: String(node.innerText "
    "|| "
    "node.textContent || '').trim().slice(0, 2000) }))";

const char* const kElementRectBody =
    "const r = el.getBoundingClientRect(); return { ok: true, value: { x: r.left, y: r.top, width: "
    "r.width, "
    "height: r.height } };";

const char* const kAllAttributesBody =
    "const list = el.attributes; const out = {}; for (let i = 0; i < Math.min(list.length, 200); i "
    "+= 1) "
    "{ out[list[i].name] = String(list[i].value).slice(0, 2000); } return { ok: true, value: out "
    "};";

const char* const kSliderTrackBody =
    "const r = el.getBoundingClientRect(); if (r.width <= 0 || r.height <= 0) return { ok: false, "
    "error: "
    "'滑轨不可见' }; return { ok: true, value: { x: r.left, y: r.top, width: r.width, height: "
    "r.height } };";

std::string parent_element_body() {
  return std::string(
             "const parent = el.parentElement; if (!parent) return { ok: false, error: "
             "'没有父元素' }; "
             "return { ok: true, value: ") +
         kSummary + "(parent) };";
}

std::string child_at_body(std::int64_t index) {
  return "const children = Array.from(el.children); if (children.length === 0) return { ok: false, "
         "error: "
         "'没有子元素' }; const index = " +
         std::to_string(index) +
         "; const child = index === 0 ? children[children.length - 1] : children[index - 1]; if "
         "(!child) "
         "return { ok: false, error: '序号超出子元素范围' }; return { ok: true, value: " +
         kSummary + "(child) };";
}

std::string adjacent_body(bool next) {
  std::string property = next ? "nextElementSibling" : "previousElementSibling";
  std::string missing = next ? "没有下一个元素" : "没有上一个元素";
  return "const other = el." + property + "; if (!other) return { ok: false, error: '" + missing +
         "' }; return { ok: true, value: " + kSummary + "(other) };";
}

std::string element_list_body(bool children) {
  std::string list = children ? "[...el.children]"
                              : "(el.parentElement ? [...el.parentElement.children].filter((node) "
                                "=> node !== el) : [])";
  return "return { ok: true, value: " + list +
         ".map((node, index) => ({ index, tag: node.tagName.toLowerCase(), id: node.id || '', "
         "text: "
         "String(node.innerText || node.textContent || '').trim().slice(0, 80) })) };";
}

std::string computed_style_body(const std::string& name) {
  std::string css = name;
  if (name.find('-') == std::string::npos) {
    css.clear();
    for (char c : name) {
      if (c >= 'A' && c <= 'Z') {
        css += '-';
        css += static_cast<char>(c - 'A' + 'a');
      } else {
        css += c;
      }
    }
  }
  return "const cssName = " + js_string_literal(css) +
         "; return { ok: true, value: "
         "getComputedStyle(el).getPropertyValue(cssName).trim().slice(0, 2000) };";
}

const char* const kInputChange =
    " el.dispatchEvent(new Event('input', { bubbles: true })); el.dispatchEvent(new "
    "Event('change', { bubbles: "
    "true })); return { ok: true };";

std::string set_attribute_body(const std::string& name, const std::string& value) {
  return "const name = " + js_string_literal(name) + "; const value = " + js_string_literal(value) +
         "; el.setAttribute(name, value); if (name === 'value' && 'value' in el) el.value = "
         "value;" +
         kInputChange;
}

std::string remove_attribute_body(const std::string& name) {
  return "const name = " + js_string_literal(name) +
         "; el.removeAttribute(name); if (name === 'value' && 'value' in el) el.value = '';" +
         kInputChange;
}

bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string rpa_selector_param(RpaExecutionContext& context, const RpaNode& node) {
  return rpa_required_text_param(context, node, "selector", "元素");
}

RpaNodeOutput switch_iframe(RpaExecutionContext& context, const RpaNode& node,
                            std::uint64_t timeout) {
  std::string selector = rpa_selector_param(context, node);
  wait_for_element(context, selector, "attached", timeout);
  CdpSession& session = rpa_browser_session(context);
  Json found = query_selector_in_document(context, selector);
  if (!found.is_object() || !found.contains("nodeId") ||
      (found["nodeId"].is_number() && found["nodeId"].get<double>() == 0))
    throw util::Error("没有找到框架元素");
  Json described = session.call("DOM.describeNode", Json{{"nodeId", found["nodeId"]}});
  Json::json_pointer frame_at("/node/frameId");
  if (!described.is_object() || !described.contains(frame_at) ||
      !described.at(frame_at).is_string())
    throw util::Error("该元素不是 iframe 或 frame");
  Json world = Json::object();
  world["frameId"] = described.at(frame_at);
  world["worldName"] = "ferrowind-rpa";
  world["grantUniveralAccess"] = true;
  Json created = session.call("Page.createIsolatedWorld", std::move(world));
  auto id = created.is_object() ? created.find("executionContextId") : created.end();
  if (!created.is_object() || id == created.end() || !id->is_number_integer() ||
      (id->is_number_unsigned() &&
       id->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)))
    throw util::Error("浏览器没有返回框架上下文");
  session.frame_context_id = id->get<std::int64_t>();
  return rpa_node_output_from_message("已切换到框架 " + selector);
}

RpaNodeOutput set_cookie(RpaExecutionContext& context, const RpaNode& node) {
  std::string name = rpa_required_text_param(context, node, "name", "Cookie 名");
  std::string value = rpa_text_param(context, node, "value");
  std::string url = rpa_text_param(context, node, "url");
  if (util::trim_unicode(url).empty()) {
    Json href = rpa_browser_session(context).evaluate("location.href");
    url = href.is_string() ? href.get<std::string>() : std::string();
  }
  Json params = Json::object();
  params["name"] = name;
  params["value"] = value;
  params["url"] = url;
  rpa_browser_session(context).call("Network.setCookie", std::move(params));
  return rpa_node_output_from_message("已写入 Cookie " + name);
}

RpaNodeOutput drag_kind(RpaExecutionContext& context, const RpaNode& node, std::uint64_t timeout) {
  std::string source = rpa_required_text_param(context, node, "sourceSelector", "起点元素");
  std::string target = rpa_required_text_param(context, node, "targetSelector", "终点元素");
  if (node.kind == "dragElement") {
    wait_for_element(context, source, "visible", timeout);
    PagePoint from = element_center_point(context, source);
    wait_for_element(context, target, "visible", timeout);
    PagePoint to = element_center_point(context, target);
    drag_between_points(context, from.x, from.y, to.x, to.y);
    return rpa_node_output_from_message("已把 " + source + " 拖到 " + target);
  }
  double percent = rpa_number_param(context, node, "percent", 100);
  if (std::isnan(percent) || percent < 0 || percent > 100) throw util::Error("百分比必须在 0 到 100 之间");
  wait_for_element(context, source, "visible", timeout);
  wait_for_element(context, target, "visible", timeout);
  PagePoint handle = element_center_point(context, source);
  Json track = run_element_script(context, element_script_frame(target, kSliderTrackBody));
  auto number = [&](const char* key) -> double {
    auto it = track.is_object() ? track.find(key) : track.end();
    if (!track.is_object() || it == track.end() || !it->is_number()) throw util::Error("无法计算滑轨位置");
    return it->get<double>();
  };
  double x = number("x"), y = number("y"), width = number("width"), height = number("height");
  double end_x = handle.x, end_y = handle.y;
  if (width >= height) end_x = x + width * percent / 100;
  else end_y = y + height * percent / 100;
  drag_between_points(context, handle.x, handle.y, end_x, end_y);
  return rpa_node_output_from_message("已把滑块拖到 " + js_number(percent) + "%");
}

RpaNodeOutput element_tree_kind(RpaExecutionContext& context, const RpaNode& node,
                                std::uint64_t timeout) {
  const std::string& kind = node.kind;
  std::string selector = rpa_selector_param(context, node);
  std::string body;
  std::string log;
  if (kind == "getElementRect") {
    body = kElementRectBody;
  } else if (kind == "getAllAttributes") {
    body = kAllAttributesBody;
  } else if (kind == "getStyle") {
    std::string name = rpa_required_text_param(context, node, "attribute", "样式名");
    if (!valid_style_name(name)) throw util::Error("样式名不合法");
    body = computed_style_body(name);
  } else if (kind == "parentElement") {
    body = parent_element_body();
  } else if (kind == "childAt") {
    std::int64_t index = rpa_int_param(context, node, "index", 1);
    if (index < 0 || index > 10000) throw util::Error("序号不合法");
    body = child_at_body(index);
  } else if (kind == "adjacentElement") {
    std::string relation = rpa_text_param(context, node, "relation");
    if (!relation.empty() && relation != "next" && relation != "previous")
      throw util::Error("相邻关系不合法");
    body = adjacent_body(relation != "previous");
  } else if (kind == "getChildElements" || kind == "getSiblingElements") {
    body = element_list_body(kind == "getChildElements");
  } else if (kind == "setAttribute") {
    std::string name = rpa_required_text_param(context, node, "attribute", "属性名");
    if (!valid_attribute_name(name)) throw util::Error("属性名不合法");
    std::string value = rpa_text_param(context, node, "value");
    if (rpa_char_count(value) > 8000) throw util::Error("属性值过长");
    body = set_attribute_body(name, value);
    log = "已设置 " + name;
  } else {
    std::string name = rpa_required_text_param(context, node, "attribute", "属性名");
    if (!valid_attribute_name(name)) throw util::Error("属性名不合法");
    body = remove_attribute_body(name);
    log = "已删除 " + name;
  }
  wait_for_element(context, selector, "attached", timeout);
  Json value = run_element_script(context, element_script_frame(selector, body));
  if (!log.empty()) return rpa_node_output_from_message(std::move(log));
  return rpa_write_output(context, node, std::move(value));
}

}  // namespace

bool valid_attribute_name(std::string_view name) {
  if (name.empty() || name.size() > 80) return false;
  if (!(ascii_letter(name[0]) || name[0] == '_' || name[0] == ':')) return false;
  for (char c : name.substr(1))
    if (!(ascii_letter(c) || ascii_digit(c) || c == '-' || c == '_' || c == ':')) return false;
  return true;
}

bool valid_style_name(std::string_view name) {
  if (name.size() > 80) return false;
  std::size_t i = 0;
  while (i < name.size() && i < 2 && name[i] == '-') ++i;
  if (i >= name.size() || !ascii_letter(name[i])) return false;
  for (char c : name.substr(i + 1))
    if (!(ascii_letter(c) || ascii_digit(c) || c == '-')) return false;
  return true;
}

RpaNodeOutput rpa_web_extra_nodes(RpaExecutionContext& context, const RpaNode& node) {
  std::uint64_t timeout = rpa_web_timeout_param(context, node);
  const std::string& kind = node.kind;
  if (kind == "handleDialog") {
    bool accept = rpa_bool_param(context, node, "accept", true);
    std::string text = rpa_text_param(context, node, "text");
    Json params = Json::object();
    params["accept"] = accept;
    params["promptText"] = text;
    rpa_browser_session(context).call("Page.handleJavaScriptDialog", std::move(params));
    return rpa_node_output_from_message(accept ? "已确认页面弹窗" : "已取消页面弹窗");
  }
  if (kind == "switchIframe") return switch_iframe(context, node, timeout);
  if (kind == "switchToMain") {
    rpa_browser_session(context).frame_context_id.reset();
    return rpa_node_output_from_message("已回到主页面");
  }
  if (kind == "setCookie") return set_cookie(context, node);
  if (kind == "clearCookies") {
    rpa_browser_session(context).call("Network.clearBrowserCookies", Json::object());
    return rpa_node_output_from_message("已清除浏览器 Cookie");
  }
  if (kind == "dragElement" || kind == "dragSlider") return drag_kind(context, node, timeout);
  static const std::set<std::string_view> kTreeKinds = {
      "getChildElements", "childAt",  "parentElement",  "adjacentElement",  "setAttribute",
      "removeAttribute",  "getStyle", "getElementRect", "getAllAttributes", "getSiblingElements"};
  if (kTreeKinds.count(kind)) return element_tree_kind(context, node, timeout);
  throw util::Error("不支持的网页节点：" + kind);
}

}  // namespace halcyra::rpa
