#include "app/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "app/data_dir.hpp"
#include "app/setup.hpp"
#include "util/error_texts.hpp"

namespace halcyra::app {

std::optional<std::filesystem::path> default_data_dir(const std::string& identifier) {
  if (const char* dir = std::getenv("HALCYRA_DATA_DIR"); dir && *dir)
    return std::filesystem::path(dir);
  // A relative XDG_DATA_HOME is ignored, as the XDG rules say.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/')
    return std::filesystem::path(xdg) / identifier;
  if (const char* home = std::getenv("HOME"); home && *home)
    return std::filesystem::path(home) / ".local" / "share" / identifier;
  return std::nullopt;
}

namespace {

[[noreturn]] void refuse(const std::filesystem::path& path, const std::string& reason) {
  throw DataDirError("cannot use the data folder \"" + path.string() + "\": " + reason);
}

}  // namespace

std::filesystem::path prepare_data_dir(const std::filesystem::path& given) {
  if (given.empty()) refuse(given, "the path is empty");
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(given, error);
  if (error) refuse(given, util::os_error_text(error));
  std::filesystem::path folder = std::filesystem::weakly_canonical(absolute, error);
  if (error) refuse(absolute, util::os_error_text(error));
  create_private_folder(folder);
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) refuse(folder, util::os_error_text(errno));
  if (!S_ISDIR(info.st_mode)) refuse(folder, "not a folder");
  if (::access(folder.c_str(), R_OK | W_OK | X_OK) != 0)
    refuse(folder, "not writable: " + util::os_error_text(errno));
  return folder;
}

std::filesystem::path home_dir() {
  const char* value = std::getenv("HOME");
  if (!value) value = std::getenv("USERPROFILE");
  if (!value || !*value) return "/";
  return value;
}

}  // namespace halcyra::app
