// The window and webview plug-ins: they act on the back end's window records.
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

// The records offer setters for a few flags only; the others are changed by replacing the
// record under the same label.
Json replace_window(Call& call, const std::function<void(app::WindowState&)>& change) {
  app::WindowState window = window_of(call);
  change(window);
  call.app.windows().close(window.label);
  call.app.windows().create(std::move(window));
  return nullptr;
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
Json window_scale_factor(Call& call) {
  return (void)window_of(call), 1.0;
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
  return replace_window(call, [](app::WindowState& w) { w.visible = false; });
}
Json window_minimize(Call& call) {
  return replace_window(call, [](app::WindowState& w) { w.minimized = true; });
}
Json window_unminimize(Call& call) {
  if (!call.app.windows().unminimize(target_label(call))) throw app::CommandError(kWindowNotFound);
  return nullptr;
}
Json window_set_title(Call& call) {
  auto title = call.args.get<std::string>("value");
  return replace_window(call, [&](app::WindowState& w) { w.title = title; });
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
  table.bind("plugin:window|is_maximized", window_false);
  table.bind("plugin:window|is_fullscreen", window_false);
  table.bind("plugin:window|is_always_on_top", window_false);
  table.bind("plugin:window|is_resizable", window_true);
  table.bind("plugin:window|is_maximizable", window_true);
  table.bind("plugin:window|is_minimizable", window_true);
  table.bind("plugin:window|is_closable", window_true);
  table.bind("plugin:window|is_enabled", window_true);
  table.bind("plugin:window|scale_factor", window_scale_factor);
  table.bind("plugin:window|theme", window_theme);
  table.bind("plugin:window|show", window_show);
  table.bind("plugin:window|hide", window_hide);
  table.bind("plugin:window|set_focus", window_set_focus);
  table.bind("plugin:window|minimize", window_minimize);
  table.bind("plugin:window|unminimize", window_unminimize);
  table.bind("plugin:window|set_title", window_set_title);
  table.bind("plugin:webview|create_webview_window", webview_create);
  table.bind("plugin:webview|get_all_webviews", webview_all);
  table.bind("plugin:webview|webview_show", window_show);
}

}  // namespace halcyra::ipc::plugins
