#include "features/ssh_client/local_files.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "features/cleanup/removal.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/text.hpp"

namespace halcyra::ssh_client {

namespace {

const char kRootGuard[] = "不能操作系统根目录";

std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

std::string local_home() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    const char* value = std::getenv(name);
    if (value && util::to_valid_utf8(value) == value) return value;
  }
  return ".";
}

void local_path_guard(const std::string& path) {
  if (util::trim_unicode(path).empty() || path == "/") throw util::Error(kRootGuard);
  std::filesystem::path p(path);
  if (!p.has_relative_path()) throw util::Error(kRootGuard);  // "//" and other bare roots
}

void local_mkdir(const std::string& path) {
  local_path_guard(path);
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) throw util::Error(util::os_error_text(ec));
}

void local_remove(const std::string& path) {
  local_path_guard(path);
  // A slip of the front end must not take the whole home folder, nor a path that depends
  // on the process's current folder.
  if (path.front() != '/') throw util::Error(kRootGuard);
  std::string home = local_home();
  if (!home.empty() && home != "." &&
      without_trailing_slashes(path) == without_trailing_slashes(home))
    throw util::Error(kRootGuard);
  std::string clean = without_trailing_slashes(path);
  std::filesystem::path parent = std::filesystem::path(clean).parent_path();
  cleanup::remove_permanently(parent.empty() ? std::string(1, '/') : parent.string(), clean);
}

void local_rename(const std::string& from, const std::string& to) {
  local_path_guard(from);
  local_path_guard(to);
  if (std::rename(from.c_str(), to.c_str()) != 0) throw util::Error(util::os_error_text(errno));
}

}  // namespace halcyra::ssh_client
