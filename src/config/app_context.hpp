// The application context: the configuration, the package information, the icons, the
// command access table and the embedded front end, built once at start-up and read-only
// afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "config/access_table.hpp"
#include "config/app_config.hpp"
#include "config/assets.hpp"
#include "config/capability.hpp"

namespace halcyra::config {

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// An image in 8-bit red, green, blue, alpha order, rows from the top.
struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string rgba;
};

// The default icon of the application's windows: 16 × 16 pixels, 1,024 bytes.
const Icon& default_window_icon();

class AppContext {
 public:
  AppContext(AppConfig config, PackageInfo package, PermissionCatalogue catalogue,
             CommandAccessTable access_table, AssetProvider assets);

  const AppConfig& config() const { return config_; }
  const PackageInfo& package_info() const { return package_; }
  const std::optional<Icon>& app_icon() const { return app_icon_; }
  const Icon& default_window_icon() const { return config::default_window_icon(); }
  const PermissionCatalogue& permission_catalogue() const { return catalogue_; }
  const CommandAccessTable& access_table() const { return access_table_; }
  const AssetProvider& assets() const { return assets_; }

 private:
  AppConfig config_;
  PackageInfo package_;
  std::optional<Icon> app_icon_;  // none: the windows carry the default icon
  PermissionCatalogue catalogue_;
  CommandAccessTable access_table_;
  AssetProvider assets_;
};

// Builds a context over the given front-end table, in the order the framework did: the
// configuration, the asset provider, the package information, the permission catalogue and
// the access table. Throws ConfigError or PatternError for a value that does not parse.
AppContext build_app_context(const AssetTable& assets);

// Whether the process's access table checks the application's own commands from its own
// pages: never, the application capability grants plug-in commands only.
inline constexpr bool kAppCommandsChecked = false;

// decide_call over the process's access table; the context is built only for a call the table
// must decide, so a one-shot application command never builds it.
AccessVerdict decide_process_call(std::string_view command, const CallSite& site);

// The process's context over the embedded front end, built on first use (the start-up code
// builds it first, on a thread of its own).
const AppContext& app_context();

}  // namespace halcyra::config
