#include "app/paths.hpp"

#include <cstdlib>

#include "platform/child_process.hpp"
#include "util/text.hpp"

namespace halcyra::app {

std::optional<std::filesystem::path> default_data_dir(const std::string& identifier) {
  if (const char* dir = std::getenv("HALCYRA_DATA_DIR"); dir && *dir)
    return std::filesystem::path(dir);
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg)
    return std::filesystem::path(xdg) / identifier;
  if (const char* home = std::getenv("HOME"); home && *home)
    return std::filesystem::path(home) / ".local" / "share" / identifier;
  return std::nullopt;
}

namespace {
bool holds_resources(const std::filesystem::path& folder) {
  std::error_code ec;
  return std::filesystem::is_directory(folder / "resources", ec);
}
}  // namespace

std::optional<std::string> resolve_resource_dir(App&) {
  if (const char* env = std::getenv("HALCYRA_RESOURCE_DIR"); env && *env) return std::string(env);
  std::filesystem::path exe_dir = platform::current_executable().parent_path();
  if (holds_resources(exe_dir)) return util::to_valid_utf8(exe_dir.native());
#ifdef HALCYRA_BUILD_RESOURCE_DIR
  if (holds_resources(HALCYRA_BUILD_RESOURCE_DIR)) return std::string(HALCYRA_BUILD_RESOURCE_DIR);
#endif
  if (exe_dir.empty()) return std::nullopt;
  return util::to_valid_utf8(exe_dir.native());
}

std::filesystem::path home_dir() {
  const char* value = std::getenv("HOME");
  if (!value) value = std::getenv("USERPROFILE");
  if (!value || !*value) return "/";
  return value;
}

}  // namespace halcyra::app
