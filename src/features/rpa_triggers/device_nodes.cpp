#include "features/rpa_triggers/device_nodes.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "features/adb/adb.hpp"
#include "features/rpa/node_families.hpp"
#include "features/rpa/node_kinds.hpp"
#include "features/rpa/node_offload.hpp"
#include "features/rpa/node_results.hpp"
#include "features/rpa/params.hpp"
#include "features/rpa/paths.hpp"
#include "features/rpa/web_scripts.hpp"
#include "features/rpa_triggers/mobile.hpp"
#include "features/rpa_triggers/screen_match.hpp"
#include "json/json.hpp"
#include "util/error.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"

namespace halcyra::rpa_triggers {

namespace {

namespace fs = std::filesystem;
using rpa::RpaExecutionContext;
using rpa::RpaNode;
using rpa::RpaNodeOutput;

constexpr const char* kTemplateWaitTimeout = "等待图像超时：屏幕上未找到模板";

void check_stop(const RpaExecutionContext& context) {
  if (context.node_stop_token().stop_requested()) throw util::Error(rpa::kRpaStopped);
}

std::int32_t int32_param(const RpaExecutionContext& context, const RpaNode& node,
                         std::string_view key, std::int64_t fallback) {
  const std::int64_t value = rpa::rpa_int_param(context, node, key, fallback);
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

json::Json point_json(std::int32_t x, std::int32_t y) {
  json::Json out = json::Json::object();
  out["x"] = x;
  out["y"] = y;
  return out;
}

// ---- desktop ----

struct TemplateParams {
  fs::path path;
  float confidence = 0.85F;
};

TemplateParams template_params(const RpaExecutionContext& context, const RpaNode& node) {
  TemplateParams params;
  params.path = rpa::rpa_expand_home_path(
      rpa::rpa_required_path_param(context, node, "path", "模板图片路径"));
  double confidence = rpa::rpa_number_param(context, node, "confidence", 0.85);
  if (std::isnan(confidence)) confidence = 0.85;
  params.confidence = static_cast<float>(std::clamp(confidence, 0.5, 1.0));
  return params;
}

std::string button_param(const RpaExecutionContext& context, const RpaNode& node) {
  const std::string text = rpa::rpa_text_param(context, node, "button");
  const std::string_view button = util::trim_unicode(text);
  return button.empty() ? std::string("left") : std::string(button);
}

std::uint32_t count_param(const RpaExecutionContext& context, const RpaNode& node) {
  return static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(rpa::rpa_int_param(context, node, "count", 1), 1, 5));
}

// Waits in slices of about a second so that a stop request ends the wait between searches.
ScreenTemplateMatch wait_for_template_or_stop(RpaExecutionContext& context,
                                              const TemplateParams& params,
                                              std::uint64_t timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    check_stop(context);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const std::uint64_t slice =
        static_cast<std::uint64_t>(std::clamp<std::int64_t>(left.count(), 0, 1000));
    try {
      return rpa::rpa_run_blocking(context, [path = params.path, confidence = params.confidence,
                                             slice] {
        return wait_for_template(path, confidence, slice, 300);
      });
    } catch (const util::Error& e) {
      if (std::string_view(e.what()) != kTemplateWaitTimeout || Clock::now() >= deadline) throw;
    }
  }
}

RpaNodeOutput run_template_node(RpaExecutionContext& context, const RpaNode& node) {
  const TemplateParams params = template_params(context, node);
  const std::string& kind = node.kind;
  if (kind == "screenImageExists") {
    check_stop(context);
    const ScreenTemplateMatch match = rpa::rpa_run_blocking(
        context, [params] { return screen_template_search(params.path, params.confidence); });
    return rpa::rpa_node_output_with_branch(
        std::string("屏幕图像") + (match.found ? "存在" : "不存在"), match.found);
  }
  if (kind == "screenImageWait") {
    double timeout = rpa::rpa_number_param(context, node, "timeoutMs", 10000);
    if (std::isnan(timeout)) timeout = 100;
    const auto timeout_ms = static_cast<std::uint64_t>(std::clamp(timeout, 100.0, 600000.0));
    const ScreenTemplateMatch match = wait_for_template_or_stop(context, params, timeout_ms);
    json::Json out = point_json(match.x, match.y);
    out["width"] = match.width;
    out["height"] = match.height;
    return rpa::rpa_write_output(context, node, std::move(out));
  }
  ScreenPoint centre;
  if (kind == "screenImageClick") {
    std::string button = button_param(context, node);
    const std::uint32_t count = count_param(context, node);
    check_stop(context);
    centre = rpa::rpa_run_blocking(context, [params, button = std::move(button), count] {
      return mouse_on_template(params.path, params.confidence, button, count);
    });
  } else if (kind == "screenImageHover") {
    check_stop(context);
    centre = rpa::rpa_run_blocking(
        context, [params] { return hover_template(params.path, params.confidence); });
  } else {
    const std::int32_t x = int32_param(context, node, "x", 0);
    const std::int32_t y = int32_param(context, node, "y", 0);
    check_stop(context);
    centre = rpa::rpa_run_blocking(
        context, [params, x, y] { return drag_template(params.path, params.confidence, x, y); });
  }
  return rpa::rpa_write_output(context, node, point_json(centre.x, centre.y));
}

RpaNodeOutput run_mouse_node(RpaExecutionContext& context, const RpaNode& node) {
  const std::string& kind = node.kind;
  if (kind == "realMouseScroll") {
    const std::int64_t delta = rpa::rpa_int_param(context, node, "delta", -3);
    if (delta < -100 || delta > 100) throw util::Error("滚轮 delta 必须在 -100 到 100");
    const bool horizontal = rpa::rpa_bool_param(context, node, "horizontal", false);
    check_stop(context);
    rpa::rpa_run_blocking(context, [delta, horizontal] {
      mouse_wheel(static_cast<std::int32_t>(delta), horizontal);
      return 0;
    });
    return rpa::rpa_node_output_from_message("鼠标滚轮已滚动 " + std::to_string(delta));
  }
  const std::int32_t x = int32_param(context, node, "x", 0);
  const std::int32_t y = int32_param(context, node, "y", 0);
  const std::string at = "(" + std::to_string(x) + ", " + std::to_string(y) + ")";
  if (kind == "realMouseMove") {
    check_stop(context);
    rpa::rpa_run_blocking(context, [x, y] {
      move_cursor(x, y);
      return 0;
    });
    return rpa::rpa_node_output_from_message("鼠标已移动到 " + at);
  }
  if (kind == "realMouseClick") {
    std::string button = button_param(context, node);
    const std::uint32_t count = count_param(context, node);
    check_stop(context);
    rpa::rpa_run_blocking(context, [x, y, button, count] {
      mouse_click(x, y, button, count);
      return 0;
    });
    return rpa::rpa_node_output_from_message("已在 " + at + " 点击鼠标");
  }
  const std::int32_t end_x = int32_param(context, node, "endX", 0);
  const std::int32_t end_y = int32_param(context, node, "endY", 0);
  check_stop(context);
  rpa::rpa_run_blocking(context, [x, y, end_x, end_y] {
    mouse_drag(x, y, end_x, end_y);
    return 0;
  });
  return rpa::rpa_node_output_from_message("已从 " + at + " 拖动到 (" + std::to_string(end_x) +
                                           ", " + std::to_string(end_y) + ")");
}

// ---- Android ----

std::string serial_param(const RpaExecutionContext& context, const RpaNode& node) {
  return rpa::rpa_text_param(context, node, "deviceSerial");
}

// A package name: letters, digits, "_" and "." only.
std::string package_param(const RpaExecutionContext& context, const RpaNode& node) {
  std::string name = rpa::rpa_required_text_param(context, node, "packageName", "包名");
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.'))
      throw util::Error("包名不合法：" + name);
  return name;
}

std::string run_adb(RpaExecutionContext& context, const std::string& serial,
                    std::vector<std::string> args) {
  check_stop(context);
  MobileAdbJob job{serial, std::move(args), context.node_stop_token()};
  return rpa::rpa_run_blocking(context, [&app = context.app, job = std::move(job)] {
    return rpa_mobile_adb_task(app, job);
  });
}

std::optional<RpaNodeOutput> run_mobile(RpaExecutionContext& context, const RpaNode& node) {
  const std::string& kind = node.kind;
  if (kind == "mobileTap" || kind == "mobileLongPress") {
    const std::string gesture = kind == "mobileTap" ? "tap" : "longPress";
    rpa_mobile_point_action(context, node, gesture);
    return rpa::rpa_node_output_from_message(
        (kind == "mobileTap" ? "已点击 (" : "已长按 (") +
        std::to_string(int32_param(context, node, "x", 0)) + ", " +
        std::to_string(int32_param(context, node, "y", 0)) + ")");
  }
  const std::string serial = serial_param(context, node);
  if (kind == "mobileSwipe") {
    const std::int32_t x1 = int32_param(context, node, "x1", 0);
    const std::int32_t y1 = int32_param(context, node, "y1", 0);
    const std::int32_t x2 = int32_param(context, node, "x2", 0);
    const std::int32_t y2 = int32_param(context, node, "y2", 0);
    const std::int64_t duration =
        std::clamp<std::int64_t>(rpa::rpa_int_param(context, node, "durationMs", 300), 0, 10000);
    check_stop(context);
    rpa::rpa_run_blocking(context, [&app = context.app, serial, x1, y1, x2, y2, duration,
                                    stop = context.node_stop_token()] {
      rpa_mobile_swipe(app, serial, x1, y1, x2, y2, static_cast<std::uint64_t>(duration), stop);
      return 0;
    });
    return rpa::rpa_node_output_from_message("已滑动");
  }
  if (kind == "mobileInputText") {
    // "input text" reads "%s" as a blank; a blank itself would split the text.
    std::string text = rpa::rpa_text_param(context, node, "text");
    if (text.empty()) throw util::Error("输入文本不能为空");
    std::string encoded;
    for (char c : text) encoded += c == ' ' ? std::string("%s") : std::string(1, c);
    // adb's arguments after "shell" are joined into one command line for the device's shell,
    // so a value from a workflow goes in single-quoted.
    run_adb(context, serial, {"shell", "input", "text", adb::device_quote(encoded)});
    return rpa::rpa_node_output_from_message("已输入文本");
  }
  if (kind == "mobileKeyEvent") {
    std::string key = rpa::rpa_required_text_param(context, node, "keyCode", "按键");
    if (!rpa::rpa_is_identifier(key) &&
        !std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; }))
      throw util::Error("按键不合法：" + key);
    run_adb(context, serial, {"shell", "input", "keyevent", key});
    return rpa::rpa_node_output_from_message("已发送按键 " + key);
  }
  if (kind == "mobileLaunchApp") {
    const std::string package = package_param(context, node);
    run_adb(context, serial,
            {"shell", "monkey", "-p", package, "-c", "android.intent.category.LAUNCHER", "1"});
    return rpa::rpa_node_output_from_message("已启动应用 " + package);
  }
  if (kind == "mobileStopApp") {
    const std::string package = package_param(context, node);
    run_adb(context, serial, {"shell", "am", "force-stop", package});
    return rpa::rpa_node_output_from_message("已停止应用 " + package);
  }
  if (kind == "mobileOpenUrl") {
    const std::string url = rpa::rpa_required_text_param(context, node, "url", "网址");
    run_adb(context, serial,
            {"shell", "am", "start", "-a", "android.intent.action.VIEW", "-d",
             adb::device_quote(url)});
    return rpa::rpa_node_output_from_message("已打开 " + url);
  }
  if (kind == "mobileShell") {
    // The user's own device command, run as written.
    const std::string command = rpa::rpa_required_text_param(context, node, "command", "命令");
    return rpa::rpa_write_output(context, node, run_adb(context, serial, {"shell", command}));
  }
  if (kind == "mobileCurrentApp") {
    // The window that has the focus, as the window manager's dump names it.
    const std::string out = run_adb(context, serial, {"shell", "dumpsys", "window"});
    std::string focus;
    for (std::string_view line : util::split(out, '\n'))
      if (line.find("mCurrentFocus") != std::string_view::npos) {
        focus = std::string(util::trim_unicode(line));
        break;
      }
    return rpa::rpa_write_output(context, node, std::move(focus));
  }
  if (kind == "mobileScreenshot") {
    check_stop(context);
    const fs::path file = rpa::rpa_screenshot_path(context) / (util::new_uuid_v4() + "-screen.png");
    std::string saved = rpa::rpa_run_blocking(
        context,
        [&app = context.app, serial, path = file.string(), stop = context.node_stop_token()] {
          return rpa_mobile_screenshot_to_file(app, serial, path, stop);
        });
    return rpa::rpa_write_output(context, node, std::move(saved));
  }
  return std::nullopt;
}

}  // namespace

std::optional<RpaNodeOutput> rpa_desktop_nodes(RpaExecutionContext& context, const RpaNode& node) {
  const std::string& kind = node.kind;
  if (kind.starts_with("screenImage"))
    return run_template_node(context, node);
  if (kind == "realMouseMove" || kind == "realMouseClick" || kind == "realMouseDrag" ||
      kind == "realMouseScroll")
    return run_mouse_node(context, node);
  return std::nullopt;
}

std::optional<RpaNodeOutput> rpa_mobile_nodes(RpaExecutionContext& context, const RpaNode& node) {
  return run_mobile(context, node);
}

void rpa_mobile_point_action(RpaExecutionContext& context, const RpaNode& node,
                             const std::string& gesture) {
  if (gesture != "tap" && gesture != "longPress") throw util::Error("手势不支持：" + gesture);
  const std::string serial = serial_param(context, node);
  const std::int32_t x = int32_param(context, node, "x", 0);
  const std::int32_t y = int32_param(context, node, "y", 0);
  check_stop(context);
  rpa::rpa_run_blocking(context, [&app = context.app, serial, x, y, gesture,
                                  stop = context.node_stop_token()] {
    if (gesture == "tap") rpa_mobile_tap(app, serial, x, y, stop);
    else rpa_mobile_long_press(app, serial, x, y, stop);
    return 0;
  });
}

void install_device_node_families(app::App& app) {
  auto& families = rpa::RpaNodeFamilies::of(app);
  families.install(36, rpa_desktop_nodes);
  families.install(5, rpa_mobile_nodes);
}

}  // namespace halcyra::rpa_triggers
