// Commands of the framework's plug-ins and core areas, named "plugin:" + plug-in + "|" +
// command, that pages call directly once the access table granted them. One file per
// plug-in binds its commands into the plug-in table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ipc/invoke.hpp"
#include "features/plugins/plugin_table.hpp"
#include "platform/desktop/window_host.hpp"

namespace halcyra::plugins {

void register_app_plugin(PluginTable& table);
void register_event_plugin(PluginTable& table);
void register_window_plugin(PluginTable& table);  // window and webview
void register_path_plugin(PluginTable& table);
void register_opener_plugin(PluginTable& table);
void register_shell_plugin(PluginTable& table);
void register_fs_plugin(PluginTable& table);
void register_process_plugin(PluginTable& table);
void register_dialog_plugin(PluginTable& table);
void register_clipboard_manager_plugin(PluginTable& table);
void register_image_plugin(PluginTable& table);  // image and resources
void register_tray_plugin(PluginTable& table);
void register_menu_plugin(PluginTable& table);

// The event a chosen menu item sends to its window's page, with the item's id as payload.
inline constexpr const char* kMenuEvent = "ferrowind://menu";
// The windows' host reports a chosen menu entry (its item's resource id) of a window.
void menu_entry_chosen(app::App& app, const std::string& label, std::uint32_t handle);
// A tray icon's menu from the page's [rid, kind] (null: none), as the host shows it; throws
// app::CommandError for what is no menu. The icon's menu follows later changes of the menu.
std::vector<platform::MenuEntry> tray_menu(app::App& app, const std::string& tray_id,
                                           const json::Json& menu);
// The application menu as a new window shows it; none when no menu is set.
std::optional<std::vector<platform::MenuEntry>> app_menu_entries(app::App& app);

// Makes invoke_plugin the table's router for plug-in names.
void register_plugin_commands(ipc::CommandTable& table);

// Answers a granted plug-in command. A plug-in without the command rejects with "Command
// CMD not found"; dialogs run through zenity; commands that need a native facility this back
// end has not (menus, trays, images, clipboard, window geometry) act on the window records or
// answer a text saying so.
ipc::Reply invoke_plugin(app::App& app, ipc::Request& request);

// Why the window and webview commands that need a real window answer nothing without one.
inline constexpr const char* kNoNativeWindowText =
    "closing, sizing and placing a window, monitors and developer tools are not "
    "available: the page runs in the connected browser, not in a native window";

}  // namespace halcyra::plugins
