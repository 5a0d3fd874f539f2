#include "features/cleanup/guard.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "features/cleanup/scan_tree.hpp"
#include "util/error_texts.hpp"
#include "util/text.hpp"

namespace halcyra::cleanup {

namespace {

struct Memo {
  std::string path;
  PathIdentity identity;
  bool filled = false;
};
thread_local Memo identity_memo;

std::optional<std::string> canonical(const std::string& path) {
  char buffer[PATH_MAX];
  if (!::realpath(path.c_str(), buffer)) return std::nullopt;
  return std::string(buffer);
}

// System locations of the POSIX systems, then the kernel's own trees and the libraries.
constexpr std::array<const char*, 18> kPosixSystem = {
    "/System", "/usr",  "/bin",          "/sbin",        "/etc",      "/private/etc",
    "/var",    "/private/var", "/Library", "/Applications", "/opt/homebrew", "/nix/store",
    "/gnu/store", "/boot", "/proc",    "/sys",         "/dev",      "/run"};

bool under_ascii_case(const std::string& lowered, std::string_view entry) {
  std::string e = util::to_ascii_lower(entry);
  return lowered == e || (lowered.size() > e.size() && lowered.compare(0, e.size(), e) == 0 &&
                          lowered[e.size()] == '/');
}

// /lib, /lib32, /lib64, /libx32 and the like: a top-level folder whose name begins "lib".
bool under_library_root(const std::string& lowered) {
  return lowered.rfind("/lib", 0) == 0 && lowered.rfind("/library", 0) != 0;
}

// Home folders of the accounts of this machine (other users' homes included).
bool is_account_home(const std::string& path) {
  static std::once_flag once;
  static std::vector<std::string> homes;
  std::call_once(once, [] {
    ::setpwent();
    while (struct passwd* entry = ::getpwent()) {
      if (!entry->pw_dir) continue;
      std::string dir = entry->pw_dir;
      if (dir.empty() || dir == "/" || dir == "/nonexistent") continue;
      homes.push_back(dir);
    }
    ::endpwent();
  });
  for (const auto& home : homes)
    if (path_equals(path, home)) return true;
  return false;
}

// Walks everything below a folder without following links; a plain folder on another
// device refuses. Answers the refusal or none.
std::optional<std::string> walk_for_mounts(int dir_fd, dev_t device) {
  DIR* dir = ::fdopendir(dir_fd);
  if (!dir) {
    int error = errno;
    ::close(dir_fd);
    return "无法确认目录里有没有别的磁盘: " + util::os_error_text(error);
  }
  std::optional<std::string> refusal;
  errno = 0;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
    struct stat info {};
    if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      refusal = "无法确认目录里有没有别的磁盘: " + util::os_error_text(errno);
      break;
    }
    if (!S_ISDIR(info.st_mode)) continue;
    if (info.st_dev != device) {
      refusal = "目录里面挂了别的磁盘";
      break;
    }
    int child =
        ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) {
      refusal = "无法确认目录里有没有别的磁盘: " + util::os_error_text(errno);
      break;
    }
    refusal = walk_for_mounts(child, device);
    if (refusal) break;
    errno = 0;
  }
  if (!refusal && errno != 0) refusal = "无法确认目录里有没有别的磁盘: " + util::os_error_text(errno);
  ::closedir(dir);
  return refusal;
}

}  // namespace

std::optional<PathIdentity> path_file_identity(const std::string& path) {
  if (identity_memo.filled && identity_memo.path == path) return identity_memo.identity;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  PathIdentity identity{static_cast<std::uint64_t>(info.st_blocks) * 512,
                        static_cast<std::uint64_t>(info.st_dev),
                        static_cast<std::uint64_t>(info.st_nlink),
                        static_cast<std::uint64_t>(info.st_ino)};
  identity_memo = {path, identity, true};
  return identity;
}

std::string normalise_guard_path(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
    auto parent = parent_path(path);
    ParsedPath parsed = parse_path(path);
    if (parent && !parsed.components.empty()) {
      if (auto canonical_parent = canonical(*parent))
        return join_path(*canonical_parent, parsed.components.back());
    }
  }
  return canonical(path).value_or(path);
}

bool is_profile_folder_or_profile(const std::string& normalised,
                                  const std::optional<std::string>& home) {
  std::vector<std::string> profile_folders = {"/home"};
  if (home)
    if (auto parent = parent_path(normalise_guard_path(*home))) profile_folders.push_back(*parent);
  for (const auto& folder : profile_folders) {
    if (folder == "/") continue;
    if (path_equals(normalised, folder)) return true;
    ParsedPath t = parse_path(normalised), p = parse_path(folder);
    if (t.components.size() == p.components.size() + 1 && path_starts_with(normalised, folder))
      return true;
  }
  return is_account_home(normalised);
}

std::optional<std::string> guard_system_paths(const std::string& target_in,
                                              const std::string& root_in,
                                              const std::optional<std::string>& home_in) {
  std::string target = normalise_guard_path(target_in);
  std::string root = normalise_guard_path(root_in);
  if (!path_starts_with(target, root)) return "不在本次扫描范围内";
  if (path_equals(target, root)) return "不能删除本次扫描的根目录";
  if (!parent_path(target)) return "不能删除磁盘根目录";
  if (home_in) {
    std::string home = normalise_guard_path(*home_in);
    if (path_equals(target, home)) return "不能删除用户主目录";
    if (path_inside(home, target)) return "这个目录里面放着用户主目录";
  }
  std::string lowered = util::to_ascii_lower(target);
  for (const char* entry : kPosixSystem)
    if (under_ascii_case(lowered, entry)) return "系统目录不能在这里删除";
  if (under_library_root(lowered)) return "系统目录不能在这里删除";
  if (is_profile_folder_or_profile(target, home_in)) return "系统目录不能在这里删除";

  struct stat target_info {}, root_info {};
  bool target_read = ::lstat(target.c_str(), &target_info) == 0;
  int target_errno = errno;
  if (target_read && ::lstat(root.c_str(), &root_info) == 0 &&
      target_info.st_dev != root_info.st_dev)
    return "不在扫描所在的磁盘上";
  if (!target_read) return "读不到这个路径: " + util::os_error_text(target_errno);
  if (!S_ISDIR(target_info.st_mode)) return std::nullopt;  // files and links pass
  int fd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "无法确认目录里有没有别的磁盘: " + util::os_error_text(errno);
  return walk_for_mounts(fd, target_info.st_dev);
}

}  // namespace halcyra::cleanup
