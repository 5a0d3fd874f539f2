#include "config/app_context.hpp"

namespace halcyra::config {

namespace {

// A rounded square in the product's teal with a lighter ring, drawn once.
Icon draw_default_icon() {
  Icon icon{16, 16, std::string(16 * 16 * 4, '\0')};
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      double dx = x - 7.5, dy = y - 7.5;
      double distance_squared = dx * dx + dy * dy;
      bool corner = (x < 2 || x > 13) && (y < 2 || y > 13) && distance_squared > 72;
      auto* pixel = reinterpret_cast<unsigned char*>(&icon.rgba[(y * 16 + x) * 4]);
      if (corner) continue;  // transparent
      bool ring = distance_squared > 12 && distance_squared < 26;
      pixel[0] = ring ? 0xd8 : 0x1f;
      pixel[1] = ring ? 0xf3 : 0x8a;
      pixel[2] = ring ? 0xee : 0x8f;
      pixel[3] = 0xff;
    }
  }
  return icon;
}

}  // namespace

const Icon& default_window_icon() {
  static const Icon icon = draw_default_icon();
  return icon;
}

AppContext::AppContext(AppConfig config, PackageInfo package, PermissionCatalogue catalogue,
                       CommandAccessTable access_table, AssetProvider assets)
    : config_(std::move(config)),
      package_(std::move(package)),
      catalogue_(std::move(catalogue)),
      access_table_(std::move(access_table)),
      assets_(std::move(assets)) {}

AppContext build_app_context(const AssetTable& assets) {
  AppConfig config = build_app_config();
  AssetProvider provider(assets);
  PackageInfo package{
      .name = config.product_name,
      .version = parse_semver(config.version),
      .authors = "you",
      .description = config.product_name + " — a desktop workbench for development and office work",
      .package_name = config.product_name,
  };
  PermissionCatalogue catalogue = framework_permission_catalogue();
  CommandAccessTable table = resolve_access_table({application_capability()}, catalogue);
  table.app_commands_checked = kAppCommandsChecked;
  return AppContext(std::move(config), std::move(package), std::move(catalogue), std::move(table),
                    std::move(provider));
}

AccessVerdict decide_process_call(std::string_view command, const CallSite& site) {
  if (auto verdict = decide_without_table(kAppCommandsChecked, command, site)) return *verdict;
  return decide_call(app_context().access_table(), command, site);
}

const AppContext& app_context() {
  static const AppContext context = build_app_context(embedded_frontend_assets());
  return context;
}

}  // namespace halcyra::config
