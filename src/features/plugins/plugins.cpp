#include "features/plugins/plugins.hpp"

#include <optional>
#include <string>

#include "app/app.hpp"
#include "app/out_of_memory.hpp"
#include "config/app_context.hpp"

namespace halcyra::plugins {

namespace {

// Every plug-in's commands, bound once for the process like the command table; the handlers
// keep their state in the app they are called with.
const PluginTable& plugin_table() {
  static const PluginTable table = [] {
    PluginTable t;
    register_app_plugin(t);
    register_event_plugin(t);
    register_window_plugin(t);
    register_path_plugin(t);
    register_opener_plugin(t);
    register_shell_plugin(t);
    register_fs_plugin(t);
    register_process_plugin(t);
    register_dialog_plugin(t);
    register_clipboard_manager_plugin(t);
    register_image_plugin(t);
    register_tray_plugin(t);
    register_menu_plugin(t);
    return t;
  }();
  return table;
}

// Plug-ins and commands whose native facility this back end does not have: why, per name.
std::optional<std::string> unavailable_reason(std::string_view plugin, std::string_view command) {
  // Closing, sizing and placing need the native window; the page closes its own tab.
  if (plugin == "window" || plugin == "webview") return kNoNativeWindowText;

  if (plugin == "process" && command == "restart")
    return "restarting is not available: start the back end again";
  return std::nullopt;
}

}  // namespace

ipc::Reply invoke_plugin(app::App& app, ipc::Request& request) {
  if (request.command == config::kChannelFetchCommand)
    return ipc::Reply::reject(
        "IPC channels are not available: streams arrive as events on /events");
  auto name = config::split_plugin_command(request.command);
  if (!name) return ipc::Reply::reject(ipc::command_not_found_text(request.command));
  const PluginEntry* entry = plugin_table().find(request.command);
  if (entry == nullptr) {
    // Granted names without a command behind them are the plug-in's own "not found".
    bool granted = config::app_context().access_table().allowed.count(request.command) != 0;
    if (granted)
      if (auto reason = unavailable_reason(name->plugin, name->command))
        return ipc::Reply::reject(std::string(request.command) + ": " + *reason);
    return ipc::Reply::reject(ipc::command_not_found_text(name->command));
  }
  try {
    ipc::Args args(name->command, request.payload);
    ipc::Call call{app, args, request.window_label};
    json::Json value = entry->handler(call);
    return ipc::Reply::resolve(json::dump(value));
  } catch (const std::exception& e) {
    return ipc::Reply::reject(app::failure_text(e));
  }
}

void register_plugin_commands(ipc::CommandTable& table) {
  table.route_plugins(invoke_plugin);
}

}  // namespace halcyra::plugins
