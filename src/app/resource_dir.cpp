#include "app/resource_dir.hpp"

#include <cstdlib>
#include <filesystem>

#include "platform/process/child_process.hpp"
#include "util/text.hpp"

namespace halcyra::app {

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

}  // namespace halcyra::app
