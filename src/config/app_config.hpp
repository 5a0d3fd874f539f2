// The built-in application configuration: the one source of the product's name, version,
// identifier, windows, security settings, front-end locations and plug-in settings. Fixed at
// build time; read, never written.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "json/json.hpp"

namespace halcyra::config {

// One window of the configuration, with the framework's window settings. Unset settings
// (maximum size, position, theme, colours, user agent, proxy...) are absent or left at the
// window system's defaults.
struct WindowConfig {
  std::string label;
  std::string title;
  std::string url;
  double width;
  double height;
  double min_width;
  double min_height;
  bool center;
  std::optional<double> max_width = std::nullopt;
  std::optional<double> max_height = std::nullopt;
  std::optional<double> x = std::nullopt;
  std::optional<double> y = std::nullopt;
  bool create = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool decorations = true;
  bool shadow = true;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool skip_taskbar = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  // Drops reach the page as ordinary HTML drag events.
  bool drag_drop_enabled = false;
  bool zoom_hotkeys_enabled = false;
  bool use_https_scheme = false;
  bool incognito = false;
  bool javascript_disabled = false;
  bool browser_extensions_enabled = false;
  bool allow_link_preview = true;
  bool general_autofill_enabled = true;
  bool hidden_title = true;
  std::string title_bar_style = "overlay";
  bool accept_first_mouse = false;
};

struct SecurityConfig {
  // No content security policy, for release and development alike.
  std::optional<std::string> csp{};
  std::optional<std::string> dev_csp{};
  // Added to every response of the application's own pages, in this order.
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string pattern = "brownfield";
  bool freeze_prototype = false;
  bool dangerous_disable_asset_csp_modification = false;
  std::vector<std::string> asset_protocol_scope{};
  // Empty: every capability of the application applies.
  std::vector<std::string> capabilities{};
};

struct BuildConfig {
  std::string dev_url{};
  std::string frontend_dist{};
  std::vector<std::string> additional_watch_folders{};
  bool remove_unused_commands = false;
};

// A semantic version: major.minor.patch with optional pre-release and build parts.
struct SemVer {
  unsigned long long major = 0;
  unsigned long long minor = 0;
  unsigned long long patch = 0;
  std::string pre_release;
  std::string build;
  bool operator==(const SemVer&) const = default;
};

// A value of the configuration that does not parse; fatal to the context creation.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws ConfigError for anything that is not a semantic version ("2.3.0", "1.0.0-rc.1+7").
SemVer parse_semver(const std::string& text);

// Throws ConfigError unless the text is an absolute URL with a scheme and a host.
void check_url(const std::string& text);

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::vector<std::string> deep_link_schemes;
  std::string main_binary_name;
  SecurityConfig security;
  BuildConfig build;
  std::vector<std::string> bundle_icons;
  bool tray_icon = false;
  bool with_global_script = false;
  // Plug-in name → the JSON value each plug-in reads when it is registered.
  json::Json plugins = json::Json::object();

  const WindowConfig& main_window() const { return windows.front(); }
  // The plug-in's settings; null when it has none.
  const json::Json& plugin_settings(const std::string& plugin) const;
};

// The configuration; parses its version and development URL when first built.
const AppConfig& app_config();

// Builds a fresh record (what app_config() holds); throws ConfigError when a value does not
// parse.
AppConfig build_app_config();

}  // namespace halcyra::config
