#include "ipc/plugins.hpp"

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>

#include "app/app.hpp"
#include "app/errors.hpp"
#include "config/app_context.hpp"
#include "platform/process.hpp"
#include "util/text.hpp"

namespace halcyra::ipc {

namespace {

namespace fs = std::filesystem;
using json::Json;

struct PluginCall {
  app::App& app;
  const Request& request;
  const Args& args;
  std::string_view command;
};

using PluginHandler = Json (*)(PluginCall&);

[[noreturn]] void fail(std::string text) { throw app::CommandError(text); }

// --- app -----------------------------------------------------------------------------------

const config::AppContext& context() { return config::app_context(); }

Json app_version(PluginCall&) { return context().config().version; }
Json app_name(PluginCall&) { return context().package_info().name; }
Json app_identifier(PluginCall&) { return context().config().identifier; }
// The framework layer is part of this back end, so it reports the back end's version.
Json framework_version(PluginCall&) { return context().config().version; }
Json null_result(PluginCall&) { return nullptr; }
Json true_result(PluginCall&) { return true; }

// --- event ---------------------------------------------------------------------------------

std::atomic<long long> next_listener_id{1};

// Listening happens on the page's event stream; the id lets the page unlisten as before.
Json event_listen(PluginCall& call) {
  (void)call.args.get<std::string>("event");
  return next_listener_id++;
}

Json event_emit(PluginCall& call) {
  auto event = call.args.get<std::string>("event");
  auto payload = call.args.get<std::optional<Json>>("payload").value_or(Json(nullptr));
  if (!call.app.emit(event, payload))
    fail("only alphanumeric, '-', '/', ':', '_' permitted for event names");
  return nullptr;
}

Json event_emit_to(PluginCall& call) {
  auto target = call.args.get<Json>("target");
  auto event = call.args.get<std::string>("event");
  auto payload = call.args.get<std::optional<Json>>("payload").value_or(Json(nullptr));
  std::string label;
  if (target.is_string()) label = target.get<std::string>();
  else if (target.is_object() && target.contains("label") && target["label"].is_string())
    label = target["label"].get<std::string>();
  bool sent = label.empty() ? call.app.emit(event, payload) : call.app.emit_to(label, event, payload);
  if (!sent) fail("only alphanumeric, '-', '/', ':', '_' permitted for event names");
  return nullptr;
}

// --- window and webview: the back end's window records --------------------------------------

std::string target_label(PluginCall& call) {
  auto label = call.args.get<std::optional<std::string>>("label");
  return label ? *label : call.request.window_label;
}

app::WindowState window_of(PluginCall& call) {
  std::string label = target_label(call);
  auto window = call.app.windows().get(label);
  if (!window) fail("window not found");
  return *window;
}

// The records offer setters for a few flags only; the others are changed by replacing the
// record under the same label.
Json replace_window(PluginCall& call, const std::function<void(app::WindowState&)>& change) {
  app::WindowState window = window_of(call);
  change(window);
  call.app.windows().close(window.label);
  call.app.windows().create(std::move(window));
  return nullptr;
}

Json window_labels(PluginCall& call) { return call.app.windows().labels(); }
Json window_title(PluginCall& call) { return window_of(call).title; }
Json window_is_visible(PluginCall& call) { return window_of(call).visible; }
Json window_is_minimized(PluginCall& call) { return window_of(call).minimized; }
Json window_is_focused(PluginCall& call) { return window_of(call).focused; }
Json window_is_decorated(PluginCall& call) { return window_of(call).decorations; }
Json window_false(PluginCall& call) { return (void)window_of(call), false; }
Json window_true(PluginCall& call) { return (void)window_of(call), true; }
Json window_scale_factor(PluginCall& call) { return (void)window_of(call), 1.0; }
Json window_theme(PluginCall& call) { return (void)window_of(call), "light"; }

Json window_show(PluginCall& call) {
  if (!call.app.windows().show(target_label(call))) fail("window not found");
  return nullptr;
}
Json window_set_focus(PluginCall& call) {
  if (!call.app.windows().set_focus(target_label(call))) fail("window not found");
  return nullptr;
}
Json window_hide(PluginCall& call) {
  return replace_window(call, [](app::WindowState& w) { w.visible = false; });
}
Json window_minimize(PluginCall& call) {
  return replace_window(call, [](app::WindowState& w) { w.minimized = true; });
}
Json window_unminimize(PluginCall& call) {
  if (!call.app.windows().unminimize(target_label(call))) fail("window not found");
  return nullptr;
}
Json window_set_title(PluginCall& call) {
  auto title = call.args.get<std::string>("value");
  return replace_window(call, [&](app::WindowState& w) { w.title = title; });
}

Json webview_create(PluginCall& call) {
  auto options = call.args.get<Json>("options");
  if (!options.is_object() || !options.contains("label") || !options["label"].is_string())
    fail("invalid args `options` for command `create_webview_window`: missing field `label`");
  app::WindowState window;
  window.label = options["label"].get<std::string>();
  window.url = options.value("url", std::string("index.html"));
  window.title = options.value("title", std::string());
  window.visible = options.value("visible", true);
  call.app.windows().create(std::move(window));
  return nullptr;
}

Json webview_all(PluginCall& call) {
  Json out = Json::array();
  for (const auto& label : call.app.windows().labels())
    out.push_back(Json{{"windowLabel", label}, {"label", label}});
  return out;
}

// --- path ----------------------------------------------------------------------------------

fs::path path_arg(PluginCall& call) { return fs::path(call.args.get<std::string>("path")); }

Json path_basename(PluginCall& call) {
  fs::path path = path_arg(call);
  std::string name = path.filename().string();
  if (name.empty() || name == "..") name = path.parent_path().filename().string();
  if (name.empty()) fail("Could not get path basename");
  if (auto ext = call.args.get<std::optional<std::string>>("ext"); ext && name.ends_with(*ext))
    name.resize(name.size() - ext->size());
  return name;
}
Json path_dirname(PluginCall& call) {
  fs::path path = path_arg(call);
  if (!path.has_parent_path() || path.parent_path() == path) fail("Could not get path parent");
  return path.parent_path().string();
}
Json path_extname(PluginCall& call) {
  std::string ext = path_arg(call).extension().string();
  if (ext.size() < 2) fail("Could not get path extension");
  return ext.substr(1);
}
Json path_is_absolute(PluginCall& call) { return path_arg(call).is_absolute(); }
Json path_normalize(PluginCall& call) {
  std::string text = call.args.get<std::string>("path");
  if (text.empty()) return ".";
  std::string out = fs::path(text).lexically_normal().string();
  if (out.size() > 1 && out.back() == '/' && text.back() != '/') out.pop_back();
  return out;
}
Json path_join(PluginCall& call) {
  fs::path out;
  for (const auto& part : call.args.get<std::vector<std::string>>("paths")) out /= part;
  return fs::path(out).lexically_normal().string();
}
Json path_resolve(PluginCall& call) {
  fs::path out = fs::current_path();
  for (const auto& part : call.args.get<std::vector<std::string>>("paths")) out /= part;
  return out.lexically_normal().string();
}

fs::path env_dir(const char* variable, const fs::path& fallback) {
  const char* value = std::getenv(variable);
  return value && *value && fs::path(value).is_absolute() ? fs::path(value) : fallback;
}

// A base directory by the framework's number; none for a number it does not know.
std::optional<fs::path> base_directory(app::App& app, int directory) {
  fs::path home = app::home_dir();
  const std::string& identifier = context().config().identifier;
  fs::path cache = env_dir("XDG_CACHE_HOME", home / ".cache");
  fs::path config_home = env_dir("XDG_CONFIG_HOME", home / ".config");
  fs::path data = env_dir("XDG_DATA_HOME", home / ".local" / "share");
  switch (directory) {
    case 1: return home / "Music";
    case 2: return cache;
    case 3: return config_home;
    case 4: case 5: return data;
    case 6: return home / "Documents";
    case 7: return home / "Downloads";
    case 8: return home / "Pictures";
    case 9: return home / "Public";
    case 10: return home / "Videos";
    case 11: return platform::current_executable().parent_path();
    case 12: return fs::temp_directory_path();
    case 13: return config_home / identifier;
    case 14: case 15: return app.paths().data_dir();
    case 16: return cache / identifier;
    case 17: return app.paths().log_dir();
    case 18: return home / "Desktop";
    case 19: return home / ".local" / "bin";
    case 20: return data / "fonts";
    case 21: return home;
    case 22: {
      fs::path runtime = env_dir("XDG_RUNTIME_DIR", fs::path());
      if (runtime.empty()) return std::nullopt;
      return runtime;
    }
    case 23: return home / "Templates";
    default: return std::nullopt;
  }
}

Json path_resolve_directory(PluginCall& call) {
  auto base = base_directory(call.app, call.args.get<int>("directory"));
  if (!base) fail("unknown path");
  auto sub = call.args.get<std::optional<std::string>>("path");
  if (sub && !sub->empty()) *base /= *sub;
  return base->string();
}

// --- opener and shell ----------------------------------------------------------------------

void open_with_desktop(const std::string& target) {
  auto opener = platform::find_on_path("xdg-open");
  if (!opener) fail("Failed to open " + target + ": xdg-open was not found on PATH");
  auto result = platform::run_capture({opener->string(), target});
  if (result.exit_code != 0)
    fail("Failed to open " + target + ": xdg-open exited with code " +
         std::to_string(result.exit_code));
}

Json opener_open_url(PluginCall& call) {
  auto url = call.args.get<std::string>("url");
  auto with = call.args.get<std::optional<std::string>>("with");
  const auto& scope = context().access_table().plugin_scope("opener");
  if (!config::opener_url_allowed(scope, url, with)) fail("Not allowed to open url " + url);
  open_with_desktop(url);
  return nullptr;
}

Json opener_reveal(PluginCall& call) {
  fs::path path = call.args.get<std::string>("path");
  if (!fs::exists(path)) fail("path not found: " + path.string());
  open_with_desktop(path.parent_path().empty() ? "." : path.parent_path().string());
  return nullptr;
}

Json shell_open(PluginCall& call) {
  auto target = call.args.get<std::string>("path");
  if (call.args.get<std::optional<std::string>>("with"))
    fail("Scoped shell open: opening with a named program is not allowed");
  if (!config::shell_open_allowed(context().config().plugin_settings("shell").value("open", Json(false)), target))
    fail("Scoped shell open: " + target + " does not match the allowed pattern");
  open_with_desktop(target);
  return nullptr;
}

// --- dialog: zenity stands in for the native dialogs ----------------------------------------

// Runs zenity; none when the user cancelled (exit code 1 without output).
std::optional<std::string> run_zenity(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{"zenity"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  auto result = platform::run_capture(argv);
  std::string out = result.stdout_text;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  if (result.exit_code == 0) return out;
  if (result.exit_code == 1) return std::nullopt;
  if (!platform::find_on_path("zenity"))
    fail("native dialogs are not available: zenity was not found on PATH");
  fail("the dialog failed: " + std::string(util::trim_unicode(result.stderr_text)));
}

std::vector<std::string> file_dialog_arguments(const Json& options) {
  std::vector<std::string> arguments{"--file-selection"};
  if (!options.is_object()) return arguments;
  if (options.contains("title") && options["title"].is_string())
    arguments.push_back("--title=" + options["title"].get<std::string>());
  if (options.contains("defaultPath") && options["defaultPath"].is_string())
    arguments.push_back("--filename=" + options["defaultPath"].get<std::string>());
  if (options.contains("filters") && options["filters"].is_array()) {
    for (const auto& filter : options["filters"]) {
      if (!filter.is_object()) continue;
      std::string text = filter.value("name", std::string()) + " |";
      for (const auto& extension : filter.value("extensions", Json::array()))
        if (extension.is_string()) text += " *." + extension.get<std::string>();
      arguments.push_back("--file-filter=" + text);
    }
  }
  return arguments;
}

Json dialog_open(PluginCall& call) {
  auto options = call.args.get<std::optional<Json>>("options").value_or(Json::object());
  std::vector<std::string> arguments = file_dialog_arguments(options);
  bool multiple = options.is_object() && options.value("multiple", false);
  if (options.is_object() && options.value("directory", false)) arguments.push_back("--directory");
  if (multiple) {
    arguments.push_back("--multiple");
    arguments.push_back("--separator=\n");
  }
  auto chosen = run_zenity(arguments);
  if (!chosen || chosen->empty()) return nullptr;
  if (!multiple) return *chosen;
  Json paths = Json::array();
  std::size_t start = 0;
  while (start <= chosen->size()) {
    std::size_t end = chosen->find('\n', start);
    if (end == std::string::npos) end = chosen->size();
    if (end > start) paths.push_back(chosen->substr(start, end - start));
    start = end + 1;
  }
  return paths;
}

Json dialog_save(PluginCall& call) {
  auto options = call.args.get<std::optional<Json>>("options").value_or(Json::object());
  std::vector<std::string> arguments = file_dialog_arguments(options);
  arguments.push_back("--save");
  auto chosen = run_zenity(arguments);
  if (!chosen || chosen->empty()) return nullptr;
  return *chosen;
}

// A message with its buttons; answers the label of the button chosen.
Json dialog_message(PluginCall& call) {
  auto message = call.args.get<std::string>("message");
  auto title = call.args.get<std::optional<std::string>>("title");
  auto kind = call.args.get<std::optional<std::string>>("kind").value_or("info");
  auto buttons = call.args.get<std::optional<Json>>("buttons").value_or(Json("Ok"));
  std::string ok = "Ok", cancel;
  if (buttons == "OkCancel") cancel = "Cancel";
  else if (buttons == "YesNo") ok = "Yes", cancel = "No";
  else if (buttons.is_object() && buttons.contains("OkCustom")) ok = buttons["OkCustom"].get<std::string>();
  else if (buttons.is_object() && buttons.contains("OkCancelCustom") &&
           buttons["OkCancelCustom"].size() == 2) {
    ok = buttons["OkCancelCustom"][0].get<std::string>();
    cancel = buttons["OkCancelCustom"][1].get<std::string>();
  }
  if (auto label = call.args.get<std::optional<std::string>>("okButtonLabel")) ok = *label;
  if (auto label = call.args.get<std::optional<std::string>>("cancelButtonLabel"); label && !cancel.empty())
    cancel = *label;
  std::vector<std::string> arguments;
  if (cancel.empty()) {
    arguments.push_back(kind == "error" ? "--error" : kind == "warning" ? "--warning" : "--info");
  } else {
    arguments = {"--question", "--cancel-label=" + cancel};
  }
  arguments.push_back("--ok-label=" + ok);
  arguments.push_back("--text=" + message);
  if (title) arguments.push_back("--title=" + *title);
  return run_zenity(arguments) ? ok : (cancel.empty() ? ok : cancel);
}

// --- fs: the capability grants the commands but no path ------------------------------------

Json fs_forbidden(PluginCall& call) {
  std::string key = call.command == "rename" ? "oldPath" : "path";
  fs::path path = call.args.get<std::string>(key);
  auto options = call.args.get<std::optional<Json>>("options");
  if (options && options->is_object() && options->contains("baseDir") && !path.is_absolute()) {
    // A base directory only changes where the path points, not whether the scope admits it.
    const Json& base_dir = (*options)["baseDir"];
    if (base_dir.is_number_integer())
      if (auto base = base_directory(call.app, base_dir.get<int>())) path = *base / path;
  }
  fail("forbidden path: " + path.string());
}

Json fs_resource(PluginCall& call) {
  auto rid = call.args.get<long long>("rid");
  fail("resource id " + std::to_string(rid) + " is invalid");
}

// --- process -------------------------------------------------------------------------------

// The process ends the way a termination request ends it: windows close, services stop.
Json process_exit(PluginCall&) {
  ::raise(SIGTERM);
  return nullptr;
}

const std::map<std::string_view, PluginHandler, std::less<>>& handlers() {
  static const std::map<std::string_view, PluginHandler, std::less<>> table = {
      {"app|version", app_version},
      {"app|name", app_name},
      {"app|identifier", app_identifier},
      {"app|tauri_version", framework_version},
      {"app|bundle_type", null_result},
      {"app|register_listener", null_result},
      {"app|remove_listener", null_result},
      {"app|supports_multiple_windows", true_result},
      {"event|listen", event_listen},
      {"event|unlisten", null_result},
      {"event|emit", event_emit},
      {"event|emit_to", event_emit_to},
      {"window|get_all_windows", window_labels},
      {"window|title", window_title},
      {"window|is_visible", window_is_visible},
      {"window|is_minimized", window_is_minimized},
      {"window|is_focused", window_is_focused},
      {"window|is_decorated", window_is_decorated},
      {"window|is_maximized", window_false},
      {"window|is_fullscreen", window_false},
      {"window|is_always_on_top", window_false},
      {"window|is_resizable", window_true},
      {"window|is_maximizable", window_true},
      {"window|is_minimizable", window_true},
      {"window|is_closable", window_true},
      {"window|is_enabled", window_true},
      {"window|scale_factor", window_scale_factor},
      {"window|theme", window_theme},
      {"window|show", window_show},
      {"window|hide", window_hide},
      {"window|set_focus", window_set_focus},
      {"window|minimize", window_minimize},
      {"window|unminimize", window_unminimize},
      {"window|set_title", window_set_title},
      {"webview|create_webview_window", webview_create},
      {"webview|get_all_webviews", webview_all},
      {"webview|webview_show", window_show},
      {"path|basename", path_basename},
      {"path|dirname", path_dirname},
      {"path|extname", path_extname},
      {"path|is_absolute", path_is_absolute},
      {"path|join", path_join},
      {"path|normalize", path_normalize},
      {"path|resolve", path_resolve},
      {"path|resolve_directory", path_resolve_directory},
      {"opener|open_url", opener_open_url},
      {"opener|reveal_item_in_dir", opener_reveal},
      {"shell|open", shell_open},
      {"fs|exists", fs_forbidden},
      {"fs|mkdir", fs_forbidden},
      {"fs|read_dir", fs_forbidden},
      {"fs|read_file", fs_forbidden},
      {"fs|read_text_file", fs_forbidden},
      {"fs|read_text_file_lines", fs_forbidden},
      {"fs|remove", fs_forbidden},
      {"fs|rename", fs_forbidden},
      {"fs|stat", fs_forbidden},
      {"fs|read", fs_resource},
      {"fs|write", fs_resource},
      {"fs|read_text_file_lines_next", fs_resource},
      {"process|exit", process_exit},
      {"dialog|open", dialog_open},
      {"dialog|save", dialog_save},
      {"dialog|message", dialog_message},
  };
  return table;
}

// Plug-ins and commands whose native facility this back end does not have: why, per name.
std::optional<std::string> unavailable_reason(std::string_view plugin, std::string_view command) {
  // Closing, sizing and placing need the native window; the page closes its own tab.
  if (plugin == "window" || plugin == "webview")
    return "closing, sizing and placing a window, monitors and developer tools are not "
           "available: the page runs in the connected browser, not in a native window";
  if (plugin == "menu") return "native menus are not available in this back end";
  if (plugin == "tray") return "a tray icon is not available in this back end";
  if (plugin == "image") return "native images are not available in this back end";
  if (plugin == "resources") return "native resources are not available in this back end";
  if (plugin == "clipboard-manager") return "the clipboard is not available in this build";
  if (plugin == "process" && command == "restart")
    return "restarting is not available: start the back end again";
  return std::nullopt;
}

}  // namespace

Reply invoke_plugin(app::App& app, const Request& request) {
  if (request.command == config::kChannelFetchCommand)
    return Reply::reject("IPC channels are not available: streams arrive as events on /events");
  auto name = config::split_plugin_command(request.command);
  if (!name) return Reply::reject(command_not_found_text(request.command));
  std::string key = std::string(name->plugin) + "|" + std::string(name->command);
  auto it = handlers().find(key);
  if (it == handlers().end()) {
    // Granted names without a command behind them are the plug-in's own "not found".
    bool granted = config::app_context().access_table().allowed.count(request.command) != 0;
    if (granted)
      if (auto reason = unavailable_reason(name->plugin, name->command))
        return Reply::reject(std::string(request.command) + ": " + *reason);
    return Reply::reject(command_not_found_text(name->command));
  }
  try {
    Args args(name->command, request.payload);
    PluginCall call{app, request, args, name->command};
    Json value = it->second(call);
    return Reply::resolve(json::dump(value));
  } catch (const std::exception& e) {
    return Reply::reject(e.what());
  }
}

}  // namespace halcyra::ipc
