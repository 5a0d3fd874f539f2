// The window and webview plug-ins: they act on the back end's window records, and through them
// on the real windows when the desktop entry shows some.
#include <algorithm>
#include <cmath>
#include <functional>

#include "app/app.hpp"
#include "app/errors.hpp"
#include "features/plugins/plugins.hpp"
#include "json/record.hpp"

namespace halcyra::plugins {

namespace {

using json::Json;

constexpr const char* kWindowNotFound = "window not found";

// A webview as get_all_webviews lists it.
struct WebviewRef {
  std::string window_label;
  std::string label;
};

std::string target_label(ipc::Call& call) {
  auto label = call.args.get<std::optional<std::string>>("label");
  return label ? *label : std::string(call.window_label);
}

app::WindowState window_of(ipc::Call& call) {
  std::string label = target_label(call);
  auto window = call.app.windows().get(label);
  if (!window) throw app::CommandError(kWindowNotFound);
  return *window;
}

// The operations that only a real window has: without one they answer why not.
template <Json (*Handler)(ipc::Call&)>
Json needs_window(ipc::Call& call) {
  if (!call.app.windows().shown()) throw app::CommandError(kNoNativeWindowText);
  return Handler(call);
}

// Answers nothing, or "window not found" when the operation found no window.
Json done(bool found) {
  if (!found) throw app::CommandError(kWindowNotFound);
  return nullptr;
}

app::WindowGeometry geometry_of(ipc::Call& call) {
  auto geometry = call.app.windows().geometry(target_label(call));
  if (!geometry) throw app::CommandError(kWindowNotFound);
  return *geometry;
}

// Sizes and positions go to the page in physical pixels.
Json physical_size(int width, int height, int scale) {
  return Json{{"width", width * scale}, {"height", height * scale}};
}
Json physical_position(int x, int y, int scale) {
  return Json{{"x", x * scale}, {"y", y * scale}};
}

// The "value" argument of a size or position setter with its unit unwrapped:
// {"Logical": {...}}, {"Physical": {...}} (with the window's scale to divide by), or a plain
// object in logical pixels.
std::pair<Json, double> unit_value(ipc::Call& call) {
  auto value = call.args.get<Json>("value");
  if (value.is_object() && value.contains("Physical"))
    return {value["Physical"], static_cast<double>(geometry_of(call).scale)};
  if (value.is_object() && value.contains("Logical")) return {value["Logical"], 1.0};
  return {value, 1.0};
}

// A size argument in logical pixels.
std::pair<double, double> logical_size(ipc::Call& call) {
  auto [value, scale] = unit_value(call);
  if (!value.is_object() || !value.contains("width") || !value.contains("height") ||
      !value["width"].is_number() || !value["height"].is_number() ||
      value["width"].get<double>() <= 0 || value["height"].get<double>() <= 0)
    throw app::CommandError("invalid args `value` for command `set_size`: expected a size");
  return {value["width"].get<double>() / scale, value["height"].get<double>() / scale};
}

// The window's state as the window system reports it; the record's flags when the desktop
// shows no real windows.
platform::WindowStatus status_of(ipc::Call& call) {
  if (call.app.windows().shown()) {
    auto status = call.app.windows().status(target_label(call));
    if (!status) throw app::CommandError(kWindowNotFound);
    return *status;
  }
  auto w = window_of(call);
  platform::WindowStatus s;
  s.visible = w.visible;
  s.focused = w.focused;
  s.maximized = w.maximized;
  s.minimized = w.minimized;
  s.fullscreen = w.fullscreen;
  s.decorated = w.decorations;
  return s;
}

template <bool platform::WindowStatus::*Flag>
Json window_flag(ipc::Call& call) {
  return status_of(call).*Flag;
}

Json window_labels(ipc::Call& call) {
  return call.app.windows().labels();
}
Json window_title(ipc::Call& call) {
  return window_of(call).title;
}
Json window_true(ipc::Call& call) {
  return (void)status_of(call), true;
}
Json window_theme(ipc::Call& call) {
  return status_of(call).dark_theme ? "dark" : "light";
}

// Names that only the mobile platforms answer.
Json window_activity_name(ipc::Call&) {
  throw app::CommandError("activity_name is only available on Android");
}
Json window_scene_identifier(ipc::Call&) {
  throw app::CommandError("scene_identifier is only available on iOS");
}

// A monitor as the page receives it: physical pixels and the scale between the two.
Json monitor_json(const platform::MonitorInfo& m) {
  Json name = m.name.empty() ? Json(nullptr) : Json(m.name);
  return Json{{"name", name},
              {"size", physical_size(m.width, m.height, m.scale)},
              {"position", physical_position(m.x, m.y, m.scale)},
              {"workArea",
               {{"position", physical_position(m.work_x, m.work_y, m.scale)},
                {"size", physical_size(m.work_width, m.work_height, m.scale)}}},
              {"scaleFactor", static_cast<double>(m.scale)}};
}

// The monitor of that index, or null.
Json monitor_or_null(const std::vector<platform::MonitorInfo>& monitors, std::optional<int> index) {
  if (!index || *index < 0 || *index >= static_cast<int>(monitors.size())) return nullptr;
  return monitor_json(monitors[*index]);
}

Json window_current_monitor(ipc::Call& call) {
  auto monitors = call.app.windows().monitors();
  auto index = call.app.windows().current_monitor(target_label(call));
  if (!index && !call.app.windows().exists(target_label(call)))
    throw app::CommandError(kWindowNotFound);
  return monitor_or_null(monitors, index);
}
Json window_primary_monitor(ipc::Call& call) {
  auto monitors = call.app.windows().monitors();
  for (std::size_t i = 0; i < monitors.size(); ++i)
    if (monitors[i].primary) return monitor_json(monitors[i]);
  return nullptr;
}
Json window_available_monitors(ipc::Call& call) {
  Json out = Json::array();
  for (const auto& m : call.app.windows().monitors()) out.push_back(monitor_json(m));
  return out;
}
// The desktop's logical pixels are the physical ones divided by the one scale GDK applies to
// every monitor.
int desktop_scale(ipc::Call& call) {
  auto monitors = call.app.windows().monitors();
  return monitors.empty() ? 1 : std::max(1, monitors.front().scale);
}
Json window_monitor_from_point(ipc::Call& call) {
  double x = call.args.get<double>("x");
  double y = call.args.get<double>("y");
  int scale = desktop_scale(call);
  auto monitors = call.app.windows().monitors();
  return monitor_or_null(monitors,
                         call.app.windows().monitor_at(static_cast<int>(std::floor(x / scale)),
                                                       static_cast<int>(std::floor(y / scale))));
}
Json window_cursor_position(ipc::Call& call) {
  auto at = call.app.windows().cursor_position();
  if (!at)
    throw app::CommandError("the cursor position is not available: the display has no pointer");
  int scale = desktop_scale(call);
  return Json{{"x", static_cast<double>(at->first * scale)},
              {"y", static_cast<double>(at->second * scale)}};
}

// A position argument in logical pixels.
std::pair<int, int> logical_position(ipc::Call& call) {
  auto [value, scale] = unit_value(call);
  if (!value.is_object() || !value.contains("x") || !value.contains("y") ||
      !value["x"].is_number() || !value["y"].is_number())
    throw app::CommandError("invalid args `value` for command `set_position`: expected a position");
  return {static_cast<int>(std::lround(value["x"].get<double>() / scale)),
          static_cast<int>(std::lround(value["y"].get<double>() / scale))};
}
Json window_set_position(ipc::Call& call) {
  auto [x, y] = logical_position(call);
  return done(call.app.windows().set_position(target_label(call), x, y));
}
Json window_start_dragging(ipc::Call& call) {
  return done(call.app.windows().start_dragging(target_label(call)));
}

Json webview_toggle_devtools(ipc::Call& call) {
  std::string label = target_label(call);
  auto open = call.app.windows().devtools(label, std::nullopt);
  if (!open) throw app::CommandError(kWindowNotFound);
  return done(call.app.windows().devtools(label, !*open).has_value());
}
// The web view fills its window below the menu bar, when the window has one.
Json webview_position(ipc::Call& call) {
  auto g = geometry_of(call);
  return physical_position(0, g.view_y, g.scale);
}
Json webview_size(ipc::Call& call) {
  auto g = geometry_of(call);
  return physical_size(g.width, g.height - g.view_y, g.scale);
}

Json window_show(ipc::Call& call) {
  if (!call.app.windows().show(target_label(call))) throw app::CommandError(kWindowNotFound);
  return nullptr;
}
Json window_set_focus(ipc::Call& call) {
  if (!call.app.windows().set_focus(target_label(call))) throw app::CommandError(kWindowNotFound);
  return nullptr;
}
Json window_hide(ipc::Call& call) {
  return done(call.app.windows().hide(target_label(call)));
}
Json window_minimize(ipc::Call& call) {
  return done(call.app.windows().minimize(target_label(call)));
}
Json window_unminimize(ipc::Call& call) {
  return done(call.app.windows().unminimize(target_label(call)));
}
Json window_set_title(ipc::Call& call) {
  auto title = call.args.get<std::string>("value");
  return done(call.app.windows().set_title(target_label(call), title));
}
Json window_maximize(ipc::Call& call) {
  return done(call.app.windows().maximize(target_label(call)));
}
Json window_unmaximize(ipc::Call& call) {
  return done(call.app.windows().unmaximize(target_label(call)));
}
Json window_toggle_maximize(ipc::Call& call) {
  std::string label = target_label(call);
  auto maximized = call.app.windows().is_maximized(label);
  if (!maximized) throw app::CommandError(kWindowNotFound);
  // The real window's state when there is one: a window the user maximised by hand counts too.
  if (call.app.windows().shown()) maximized = status_of(call).maximized;
  return done(*maximized ? call.app.windows().unmaximize(label)
                         : call.app.windows().maximize(label));
}
Json window_center(ipc::Call& call) {
  return done(call.app.windows().center(target_label(call)));
}
Json window_close(ipc::Call& call) {
  return done(call.app.windows().close(target_label(call)));
}
Json window_set_size(ipc::Call& call) {
  auto [width, height] = logical_size(call);
  return done(call.app.windows().set_size(target_label(call), width, height));
}
Json window_inner_size(ipc::Call& call) {
  auto g = geometry_of(call);
  return physical_size(g.width, g.height, g.scale);
}
Json window_outer_size(ipc::Call& call) {
  auto g = geometry_of(call);
  return physical_size(g.outer_width, g.outer_height, g.scale);
}
Json window_outer_position(ipc::Call& call) {
  auto g = geometry_of(call);
  return physical_position(g.x, g.y, g.scale);
}
Json window_inner_position(ipc::Call& call) {
  // The frame's left and top parts lie between the outer and the inner position.
  auto g = geometry_of(call);
  return physical_position(g.x + (g.outer_width - g.width) / 2,
                           g.y + (g.outer_height - g.height) - (g.outer_width - g.width) / 2,
                           g.scale);
}
Json window_scale_factor_real(ipc::Call& call) {
  return static_cast<double>(geometry_of(call).scale);
}

Json webview_create(ipc::Call& call) {
  auto options = call.args.get<Json>("options");
  if (!options.is_object() || !options.contains("label") || !options["label"].is_string())
    throw app::CommandError(
        "invalid args `options` for command `create_webview_window`: missing field `label`");
  app::WindowState window;
  window.label = options["label"].get<std::string>();
  window.url = options.value("url", std::string("index.html"));
  window.title = options.value("title", std::string());
  window.visible = options.value("visible", true);
  call.app.windows().create(std::move(window));
  return nullptr;
}

Json webview_all(ipc::Call& call) {
  std::vector<WebviewRef> webviews;
  for (const auto& label : call.app.windows().labels()) webviews.push_back({label, label});
  return json::encode(webviews);
}

}  // namespace

}  // namespace halcyra::plugins

HALCYRA_RECORD(halcyra::plugins::WebviewRef, "WebviewRef",
               field("windowLabel", &T::window_label), field("label", &T::label));

namespace halcyra::plugins {

void register_window_plugin(PluginTable& table) {
  using S = platform::WindowStatus;
  table.bind("plugin:window|get_all_windows", window_labels);
  table.bind("plugin:window|title", window_title);
  table.bind("plugin:window|is_visible", window_flag<&S::visible>);
  table.bind("plugin:window|is_minimized", window_flag<&S::minimized>);
  table.bind("plugin:window|is_focused", window_flag<&S::focused>);
  table.bind("plugin:window|is_decorated", window_flag<&S::decorated>);
  table.bind("plugin:window|is_maximized", window_flag<&S::maximized>);
  table.bind("plugin:window|is_fullscreen", window_flag<&S::fullscreen>);
  table.bind("plugin:window|is_always_on_top", window_flag<&S::always_on_top>);
  table.bind("plugin:window|is_resizable", window_flag<&S::resizable>);
  table.bind("plugin:window|is_maximizable", window_flag<&S::resizable>);
  table.bind("plugin:window|is_minimizable", window_true);
  table.bind("plugin:window|is_closable", window_flag<&S::closable>);
  table.bind("plugin:window|is_enabled", window_flag<&S::enabled>);
  table.bind("plugin:window|scale_factor", window_scale_factor_real);
  table.bind("plugin:window|theme", window_theme);
  table.bind("plugin:window|activity_name", window_activity_name);
  table.bind("plugin:window|scene_identifier", window_scene_identifier);
  table.bind("plugin:window|show", window_show);
  table.bind("plugin:window|hide", window_hide);
  table.bind("plugin:window|set_focus", window_set_focus);
  table.bind("plugin:window|minimize", window_minimize);
  table.bind("plugin:window|unminimize", window_unminimize);
  table.bind("plugin:window|set_title", window_set_title);
  table.bind("plugin:window|maximize", needs_window<window_maximize>);
  table.bind("plugin:window|unmaximize", needs_window<window_unmaximize>);
  table.bind("plugin:window|internal_toggle_maximize", needs_window<window_toggle_maximize>);
  table.bind("plugin:window|center", needs_window<window_center>);
  table.bind("plugin:window|close", needs_window<window_close>);
  table.bind("plugin:window|destroy", needs_window<window_close>);
  table.bind("plugin:window|set_size", needs_window<window_set_size>);
  table.bind("plugin:window|set_position", needs_window<window_set_position>);
  table.bind("plugin:window|start_dragging", needs_window<window_start_dragging>);
  table.bind("plugin:window|inner_size", needs_window<window_inner_size>);
  table.bind("plugin:window|outer_size", needs_window<window_outer_size>);
  table.bind("plugin:window|inner_position", needs_window<window_inner_position>);
  table.bind("plugin:window|outer_position", needs_window<window_outer_position>);
  table.bind("plugin:window|current_monitor", needs_window<window_current_monitor>);
  table.bind("plugin:window|primary_monitor", needs_window<window_primary_monitor>);
  table.bind("plugin:window|available_monitors", needs_window<window_available_monitors>);
  table.bind("plugin:window|monitor_from_point", needs_window<window_monitor_from_point>);
  table.bind("plugin:window|cursor_position", needs_window<window_cursor_position>);
  table.bind("plugin:webview|create_webview_window", webview_create);
  table.bind("plugin:webview|get_all_webviews", webview_all);
  table.bind("plugin:webview|webview_show", window_show);
  table.bind("plugin:webview|webview_close", needs_window<window_close>);
  table.bind("plugin:webview|webview_position", needs_window<webview_position>);
  table.bind("plugin:webview|webview_size", needs_window<webview_size>);
  table.bind("plugin:webview|internal_toggle_devtools", needs_window<webview_toggle_devtools>);
}

}  // namespace halcyra::plugins
