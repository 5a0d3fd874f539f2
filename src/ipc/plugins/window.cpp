// The window and webview plug-ins: they act on the back end's window records, and through them
// on the real windows when the desktop entry shows some.
#include <functional>

#include "app/app.hpp"
#include "app/errors.hpp"
#include "ipc/plugins/plugins.hpp"
#include "json/record.hpp"

namespace halcyra::ipc::plugins {

namespace {

using json::Json;

constexpr const char* kWindowNotFound = "window not found";

// A webview as get_all_webviews lists it.
struct WebviewRef {
  std::string window_label;
  std::string label;
};

std::string target_label(Call& call) {
  auto label = call.args.get<std::optional<std::string>>("label");
  return label ? *label : std::string(call.window_label);
}

app::WindowState window_of(Call& call) {
  std::string label = target_label(call);
  auto window = call.app.windows().get(label);
  if (!window) throw app::CommandError(kWindowNotFound);
  return *window;
}

// The operations that only a real window has: without one they answer why not.
template <Json (*Handler)(Call&)>
Json needs_window(Call& call) {
  if (!call.app.windows().shown()) throw app::CommandError(kNoNativeWindowText);
  return Handler(call);
}

// Answers nothing, or "window not found" when the operation found no window.
Json done(bool found) {
  if (!found) throw app::CommandError(kWindowNotFound);
  return nullptr;
}

app::WindowGeometry geometry_of(Call& call) {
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

// A size argument: {"Logical": {"width","height"}} or {"Physical": {...}} (divided by the
// window's scale), or a plain {"width","height"} in logical pixels.
std::pair<double, double> logical_size(Call& call) {
  auto value = call.args.get<Json>("value");
  double scale = 1;
  if (value.is_object() && value.contains("Physical")) {
    scale = geometry_of(call).scale;
    value = value["Physical"];
  } else if (value.is_object() && value.contains("Logical")) {
    value = value["Logical"];
  }
  if (!value.is_object() || !value.contains("width") || !value.contains("height") ||
      !value["width"].is_number() || !value["height"].is_number() ||
      value["width"].get<double>() <= 0 || value["height"].get<double>() <= 0)
    throw app::CommandError("invalid args `value` for command `set_size`: expected a size");
  return {value["width"].get<double>() / scale, value["height"].get<double>() / scale};
}

Json window_labels(Call& call) {
  return call.app.windows().labels();
}
Json window_title(Call& call) {
  return window_of(call).title;
}
Json window_is_visible(Call& call) {
  return window_of(call).visible;
}
Json window_is_minimized(Call& call) {
  return window_of(call).minimized;
}
Json window_is_focused(Call& call) {
  return window_of(call).focused;
}
Json window_is_decorated(Call& call) {
  return window_of(call).decorations;
}
Json window_false(Call& call) {
  return (void)window_of(call), false;
}
Json window_true(Call& call) {
  return (void)window_of(call), true;
}
Json window_theme(Call& call) {
  return (void)window_of(call), "light";
}

Json window_show(Call& call) {
  if (!call.app.windows().show(target_label(call))) throw app::CommandError(kWindowNotFound);
  return nullptr;
}
Json window_set_focus(Call& call) {
  if (!call.app.windows().set_focus(target_label(call))) throw app::CommandError(kWindowNotFound);
  return nullptr;
}
Json window_hide(Call& call) {
  return done(call.app.windows().hide(target_label(call)));
}
Json window_minimize(Call& call) {
  return done(call.app.windows().minimize(target_label(call)));
}
Json window_unminimize(Call& call) {
  return done(call.app.windows().unminimize(target_label(call)));
}
Json window_set_title(Call& call) {
  auto title = call.args.get<std::string>("value");
  return done(call.app.windows().set_title(target_label(call), title));
}
Json window_maximize(Call& call) {
  return done(call.app.windows().maximize(target_label(call)));
}
Json window_unmaximize(Call& call) {
  return done(call.app.windows().unmaximize(target_label(call)));
}
Json window_toggle_maximize(Call& call) {
  std::string label = target_label(call);
  auto maximized = call.app.windows().is_maximized(label);
  if (!maximized) throw app::CommandError(kWindowNotFound);
  return done(*maximized ? call.app.windows().unmaximize(label) : call.app.windows().maximize(label));
}
Json window_is_maximized(Call& call) {
  return window_of(call).maximized;
}
Json window_is_fullscreen(Call& call) {
  return window_of(call).fullscreen;
}
Json window_center(Call& call) {
  return done(call.app.windows().center(target_label(call)));
}
Json window_close(Call& call) {
  return done(call.app.windows().close(target_label(call)));
}
Json window_set_size(Call& call) {
  auto [width, height] = logical_size(call);
  return done(call.app.windows().set_size(target_label(call), width, height));
}
Json window_inner_size(Call& call) {
  auto g = geometry_of(call);
  return physical_size(g.width, g.height, g.scale);
}
Json window_outer_size(Call& call) {
  auto g = geometry_of(call);
  return physical_size(g.outer_width, g.outer_height, g.scale);
}
Json window_outer_position(Call& call) {
  auto g = geometry_of(call);
  return physical_position(g.x, g.y, g.scale);
}
Json window_inner_position(Call& call) {
  // The frame's left and top parts lie between the outer and the inner position.
  auto g = geometry_of(call);
  return physical_position(g.x + (g.outer_width - g.width) / 2, g.y + (g.outer_height - g.height) - (g.outer_width - g.width) / 2, g.scale);
}
Json window_scale_factor_real(Call& call) {
  return static_cast<double>(geometry_of(call).scale);
}

Json webview_create(Call& call) {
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

Json webview_all(Call& call) {
  std::vector<WebviewRef> webviews;
  for (const auto& label : call.app.windows().labels()) webviews.push_back({label, label});
  return json::encode(webviews);
}

}  // namespace

}  // namespace halcyra::ipc::plugins

HALCYRA_RECORD(halcyra::ipc::plugins::WebviewRef, "WebviewRef",
               field("windowLabel", &T::window_label), field("label", &T::label));

namespace halcyra::ipc::plugins {

void register_window_plugin(PluginTable& table) {
  table.bind("plugin:window|get_all_windows", window_labels);
  table.bind("plugin:window|title", window_title);
  table.bind("plugin:window|is_visible", window_is_visible);
  table.bind("plugin:window|is_minimized", window_is_minimized);
  table.bind("plugin:window|is_focused", window_is_focused);
  table.bind("plugin:window|is_decorated", window_is_decorated);
  table.bind("plugin:window|is_maximized", window_is_maximized);
  table.bind("plugin:window|is_fullscreen", window_is_fullscreen);
  table.bind("plugin:window|is_always_on_top", window_false);
  table.bind("plugin:window|is_resizable", window_true);
  table.bind("plugin:window|is_maximizable", window_true);
  table.bind("plugin:window|is_minimizable", window_true);
  table.bind("plugin:window|is_closable", window_true);
  table.bind("plugin:window|is_enabled", window_true);
  table.bind("plugin:window|scale_factor", window_scale_factor_real);
  table.bind("plugin:window|theme", window_theme);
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
  table.bind("plugin:window|inner_size", needs_window<window_inner_size>);
  table.bind("plugin:window|outer_size", needs_window<window_outer_size>);
  table.bind("plugin:window|inner_position", needs_window<window_inner_position>);
  table.bind("plugin:window|outer_position", needs_window<window_outer_position>);
  table.bind("plugin:webview|create_webview_window", webview_create);
  table.bind("plugin:webview|get_all_webviews", webview_all);
  table.bind("plugin:webview|webview_show", window_show);
}

}  // namespace halcyra::ipc::plugins
