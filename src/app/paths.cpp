#include "app/paths.hpp"

#include <cstdlib>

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

std::filesystem::path home_dir() {
  const char* value = std::getenv("HOME");
  if (!value) value = std::getenv("USERPROFILE");
  if (!value || !*value) return "/";
  return value;
}

}  // namespace halcyra::app
