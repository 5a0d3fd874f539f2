#include "config/capability.hpp"

#include <set>

#include "config/app_config.hpp"
#include "util/error.hpp"
#include "util/regex.hpp"

namespace halcyra::config {

void PermissionCatalogue::add(std::string identifier, Permission permission) {
  permissions_[std::move(identifier)] = std::move(permission);
}

const Permission& PermissionCatalogue::get(const std::string& identifier) const {
  auto it = permissions_.find(identifier);
  if (it == permissions_.end()) throw ConfigError("Permission " + identifier + " not found");
  return it->second;
}

namespace {

std::string hyphenated(std::string command) {
  for (char& c : command)
    if (c == '_') c = '-';
  return command;
}

// "allow-NAME" and "deny-NAME" for each command of a manifest whose permissions come in pairs.
void add_pairs(PermissionCatalogue& catalogue, const std::string& manifest,
               const std::vector<std::string>& commands) {
  for (const auto& command : commands) {
    catalogue.add(manifest + ":allow-" + hyphenated(command),
                  Permission{.allow_commands = {command}});
    catalogue.add(manifest + ":deny-" + hyphenated(command),
                  Permission{.deny_commands = {command}});
  }
}

Permission set_of(std::vector<std::string> members) {
  return Permission{.members = std::move(members), .is_set = true};
}

// A core area: its command pairs and a default set granting the listed commands in order.
void add_core_area(PermissionCatalogue& catalogue, const std::string& area,
                   const std::vector<std::string>& default_commands,
                   const std::vector<std::string>& other_commands) {
  std::string manifest = "core:" + area;
  add_pairs(catalogue, manifest, default_commands);
  add_pairs(catalogue, manifest, other_commands);
  std::vector<std::string> members;
  for (const auto& command : default_commands) members.push_back("allow-" + hyphenated(command));
  catalogue.add(manifest + ":default", set_of(std::move(members)));
}

// The name the front end's client library sends for the framework's own version.
constexpr const char* kFrameworkVersionCommand = "tauri_version";

}  // namespace

PermissionCatalogue framework_permission_catalogue() {
  PermissionCatalogue c;
  add_core_area(c, "app",
                {"version", "name", kFrameworkVersionCommand, "identifier", "bundle_type",
                 "register_listener", "remove_listener", "supports_multiple_windows"},
                {"app_show", "app_hide", "default_window_icon", "set_app_theme"});
  add_core_area(c, "event", {"listen", "unlisten", "emit", "emit_to"}, {});
  add_core_area(c, "image", {"new", "from_bytes", "from_path", "rgba", "size"}, {});
  add_core_area(c, "menu",
                {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get",
                 "popup", "create_default", "set_as_app_menu", "set_as_window_menu", "text",
                 "set_text", "is_enabled", "set_enabled", "set_accelerator",
                 "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked",
                 "set_checked", "set_icon"},
                {});
  add_core_area(c, "path",
                {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname",
                 "basename", "is_absolute"},
                {});
  add_core_area(c, "resources", {"close"}, {});
  add_core_area(c, "tray",
                {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip",
                 "set_title", "set_visible", "set_temp_dir_path", "set_icon_as_template",
                 "set_icon_with_as_template", "set_show_menu_on_left_click"},
                {});
  add_core_area(c, "webview",
                {"get_all_webviews", "webview_position", "webview_size",
                 "internal_toggle_devtools"},
                {"create_webview_window", "create_webview", "webview_close", "webview_show",
                 "webview_hide", "set_webview_size", "set_webview_position", "set_webview_focus",
                 "set_webview_zoom", "print", "reparent"});
  add_core_area(c, "window",
                {"get_all_windows", "scale_factor", "inner_position", "outer_position",
                 "inner_size", "outer_size", "is_fullscreen", "is_minimized", "is_maximized",
                 "is_focused", "is_decorated", "is_resizable", "is_maximizable",
                 "is_minimizable", "is_closable", "is_visible", "is_enabled", "title",
                 "current_monitor", "primary_monitor", "monitor_from_point",
                 "available_monitors", "cursor_position", "theme", "is_always_on_top",
                 "activity_name", "scene_identifier", "internal_toggle_maximize"},
                {"center", "close", "destroy", "hide", "maximize", "minimize", "unmaximize",
                 "unminimize", "set_focus", "set_position", "set_size", "set_title", "show",
                 "start_dragging", "set_fullscreen", "set_always_on_top", "set_decorations",
                 "set_min_size", "set_max_size", "set_resizable", "set_icon", "toggle_maximize"});
  c.add("core:default", set_of({"core:path:default", "core:event:default", "core:window:default",
                                "core:webview:default", "core:app:default", "core:image:default",
                                "core:resources:default", "core:menu:default",
                                "core:tray:default"}));

  add_pairs(c, "clipboard-manager",
            {"read_text", "write_text", "write_html", "read_image", "write_image", "clear"});
  c.add("clipboard-manager:default", set_of({}));

  add_pairs(c, "deep-link", {"get_current", "register", "unregister", "is_registered"});
  add_pairs(c, "global-shortcut",
            {"register", "register_all", "unregister", "unregister_all", "is_registered"});
  c.add("global-shortcut:default", set_of({}));

  add_pairs(c, "dialog", {"message", "open", "save"});
  // Asking and confirming are messages with buttons; the plug-in has one command for all.
  c.add("dialog:allow-ask", Permission{.allow_commands = {"message"}});
  c.add("dialog:deny-ask", Permission{.deny_commands = {"message"}});
  c.add("dialog:allow-confirm", Permission{.allow_commands = {"message"}});
  c.add("dialog:deny-confirm", Permission{.deny_commands = {"message"}});
  c.add("dialog:default", set_of({"allow-message", "allow-save", "allow-open"}));

  add_pairs(c, "fs",
            {"exists", "mkdir", "read", "remove", "rename", "stat", "write", "read_dir",
             "read_file", "read_text_file", "read_text_file_lines", "read_text_file_lines_next",
             "write_file", "write_text_file", "copy_file", "truncate", "open", "lstat"});
  // The app-directory sets name scope permissions among their commands; those names grant
  // no path and match no command.
  c.add("fs:create-app-specific-dirs", Permission{.allow_commands = {"mkdir", "scope-app-index"}});
  c.add("fs:read-app-specific-dirs-recursive",
        Permission{.allow_commands = {"read_dir", "read_file", "read_text_file",
                                      "read_text_file_lines", "read_text_file_lines_next",
                                      "exists", "scope-app-recursive"}});
  c.add("fs:deny-webview-data-linux", Permission{});
  c.add("fs:deny-webview-data-windows", Permission{});
  c.add("fs:deny-default", set_of({"deny-webview-data-linux", "deny-webview-data-windows"}));
  c.add("fs:default", set_of({"create-app-specific-dirs", "read-app-specific-dirs-recursive",
                              "deny-default"}));

  add_pairs(c, "opener", {"open_url", "open_path", "reveal_item_in_dir"});
  c.add("opener:allow-default-urls",
        Permission{.scope_allow = {json::Json{{"url", "mailto:*"}}, json::Json{{"url", "tel:*"}},
                                   json::Json{{"url", "http://*"}},
                                   json::Json{{"url", "https://*"}}}});
  c.add("opener:default",
        set_of({"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}));

  add_pairs(c, "process", {"exit", "restart"});
  c.add("process:default", set_of({"allow-exit", "allow-restart"}));

  add_pairs(c, "shell", {"open", "execute", "spawn", "kill", "stdin_write"});
  c.add("shell:default", set_of({"allow-open"}));
  return c;
}

Capability application_capability() {
  return Capability{
      .identifier = "application",
      .description = "The application's windows and their plug-in permissions",
      .windows = {"main", "main-*", "office-*"},
      .permissions =
          {"core:default",
           "core:window:allow-center", "core:window:allow-close", "core:window:allow-hide",
           "core:window:allow-maximize", "core:window:allow-minimize",
           "core:window:allow-unmaximize", "core:window:allow-set-focus",
           "core:window:allow-set-position", "core:window:allow-set-size",
           "core:window:allow-set-title", "core:window:allow-show",
           "core:window:allow-start-dragging",
           "core:window:allow-current-monitor", "core:window:allow-inner-position",
           "core:window:allow-is-maximized", "core:window:allow-is-minimized",
           "core:webview:allow-create-webview-window", "core:webview:allow-webview-close",
           "core:webview:allow-webview-show", "core:webview:allow-get-all-webviews",
           "clipboard-manager:allow-read-text", "clipboard-manager:allow-write-text",
           "clipboard-manager:allow-write-html",
           "dialog:default", "dialog:allow-open", "dialog:allow-save", "dialog:allow-message",
           "dialog:allow-ask", "dialog:allow-confirm",
           "fs:default", "fs:allow-exists", "fs:allow-mkdir", "fs:allow-read", "fs:allow-remove",
           "fs:allow-rename", "fs:allow-stat", "fs:allow-write",
           "opener:default", "process:default", "shell:default", "shell:allow-open"},
  };
}

namespace {

std::string manifest_of(const std::string& identifier) {
  auto colon = identifier.rfind(':');
  return colon == std::string::npos ? std::string() : identifier.substr(0, colon);
}

// "core:window" → "window"; plug-ins keep their name.
std::string plugin_name(const std::string& manifest) {
  return manifest.rfind("core:", 0) == 0 ? manifest.substr(5) : manifest;
}

struct Grant {
  std::string manifest;
  const Permission* permission;
};

void expand(const PermissionCatalogue& catalogue, const std::string& identifier,
            std::vector<Grant>& out, int depth) {
  if (depth > 16) throw ConfigError("permission set nesting too deep at " + identifier);
  const Permission& permission = catalogue.get(identifier);
  std::string manifest = manifest_of(identifier);
  if (!permission.is_set) {
    out.push_back({manifest, &permission});
    return;
  }
  for (const auto& member : permission.members) {
    // A member without a manifest prefix belongs to the set's manifest.
    std::string full = member.find(':') == std::string::npos ? manifest + ":" + member : member;
    expand(catalogue, full, out, depth + 1);
  }
}

}  // namespace

CommandAccessTable resolve_access_table(const std::vector<Capability>& capabilities,
                                        const PermissionCatalogue& catalogue) {
  CommandAccessTable table;
  for (const auto& capability : capabilities) {
    CommandAccessRecord record;
    for (const auto& pattern : capability.windows) record.windows.emplace_back(pattern);
    for (const auto& pattern : capability.webviews) record.webviews.emplace_back(pattern);
    std::vector<CommandAccessRecord> records;
    if (capability.local) records.push_back(record);
    for (const auto& url : capability.remote_urls) {
      CommandAccessRecord remote = record;
      remote.remote = true;
      remote.remote_url.emplace(url);
      records.push_back(std::move(remote));
    }
    std::vector<Grant> grants;
    for (const auto& identifier : capability.permissions) expand(catalogue, identifier, grants, 0);
    for (const auto& grant : grants) {
      std::string plugin = plugin_name(grant.manifest);
      const Permission& p = *grant.permission;
      for (const auto& command : p.allow_commands) {
        auto& list = table.allowed["plugin:" + plugin + "|" + command];
        list.insert(list.end(), records.begin(), records.end());
      }
      for (const auto& command : p.deny_commands) {
        auto& list = table.denied["plugin:" + plugin + "|" + command];
        list.insert(list.end(), records.begin(), records.end());
      }
      if (p.allow_commands.empty() && p.deny_commands.empty()) {
        AccessScope& scope = table.plugin_scopes[plugin];
        scope.allow.insert(scope.allow.end(), p.scope_allow.begin(), p.scope_allow.end());
        scope.deny.insert(scope.deny.end(), p.scope_deny.begin(), p.scope_deny.end());
      }
    }
  }
  return table;
}

bool opener_url_allowed(const AccessScope& scope, std::string_view url,
                        const std::optional<std::string>& with_app) {
  auto admits = [&](const json::Json& entry) {
    if (!entry.is_object()) return false;
    auto pattern = entry.find("url");
    if (pattern == entry.end() || !pattern->is_string()) return false;
    auto app = entry.find("app");
    if (with_app) {
      if (app == entry.end() || !app->is_string() || app->get<std::string>() != *with_app)
        return false;
    }
    try {
      return GlobPattern(pattern->get<std::string>()).matches(url);
    } catch (const PatternError&) {
      return false;
    }
  };
  for (const auto& entry : scope.deny)
    if (admits(entry)) return false;
  for (const auto& entry : scope.allow)
    if (admits(entry)) return true;
  return false;
}

namespace {

// ASCII word characters; any other non-ASCII character counts as a letter.
bool word_byte(unsigned char c) { return c >= 0x80 || std::isalnum(c) || c == '_'; }

}  // namespace

bool shell_open_allowed(const json::Json& open_setting, std::string_view target) {
  if (open_setting.is_string()) {
    // The whole target must match: \z, since $ would also match before a last line feed.
    // A pattern that does not compile, or a match that gives up, admits nothing.
    try {
      const util::Regex pattern("^(?:" + open_setting.get<std::string>() + ")\\z");
      return pattern.find(target).has_value();
    } catch (const util::Error&) {
      return false;
    }
  }
  if (!open_setting.is_boolean() || !open_setting.get<bool>()) return false;
  // ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+
  for (std::string_view scheme : {"mailto:", "tel:", "http://", "https://"}) {
    if (target.substr(0, scheme.size()) != scheme) continue;
    std::string_view rest = target.substr(scheme.size());
    if (rest.size() >= 2 && word_byte(rest[0]) && rest[1] != '\n') return true;
  }
  return false;
}

}  // namespace halcyra::config
