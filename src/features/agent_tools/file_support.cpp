#include "features/agent_tools/file_support.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>

#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace halcyra::agent_tools {

namespace fs = std::filesystem;

std::optional<std::int64_t> file_mtime_ms(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

std::string format_byte_size(std::uint64_t bytes) {
  char buffer[64];
  if (bytes < 1024) {
    std::snprintf(buffer, sizeof buffer, "%lluB", static_cast<unsigned long long>(bytes));
  } else if (bytes < 1024 * 1024) {
    std::snprintf(buffer, sizeof buffer, "%.1fKB", static_cast<double>(bytes) / 1024.0);
  } else {
    std::snprintf(buffer, sizeof buffer, "%.1fMB", static_cast<double>(bytes) / 1048576.0);
  }
  return buffer;
}

std::optional<std::string> check_token_budget(std::string_view text) {
  std::size_t characters = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++characters;
  std::size_t estimate = (characters + 3) / 4;
  if (estimate <= kMaxReadTokens) return std::nullopt;
  return std::string(kQueryFailed) + "文件内容约 " + std::to_string(estimate) +
         " tokens，超过最大限制 " + std::to_string(kMaxReadTokens) +
         "。请改用 offset/limit 读取局部内容，或先用 Grep 缩小范围。";
}

bool is_absolute_path_text(std::string_view text) {
  return !text.empty() && text.front() == '/';
}

bool is_valid_utf8_fast(std::string_view text) { return util::is_valid_utf8(text); }

std::string to_valid_utf8_fast(std::string bytes, bool* lossy) {
  bool valid = is_valid_utf8_fast(bytes);
  if (lossy) *lossy = !valid;
  if (valid) return bytes;
  return util::to_valid_utf8(bytes);
}

std::string file_name_text(const fs::path& path) {
  std::string name = path.filename().string();
  if (!util::is_valid_utf8(name)) return "";
  return name;
}

namespace {

constexpr const char* kOutsideProject = "文件路径超出项目范围";

// One component (or a path of them) opened beneath dir_fd without following links. Kernels
// without openat2 get the same guarantee one component at a time with O_NOFOLLOW.
int open_folder_beneath(int dir_fd, const std::string& relative) {
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  long fd;
  // EAGAIN: a rename raced the look-up; a few more tries, then the place counts as unsafe.
  int tries = 0;
  do fd = ::syscall(SYS_openat2, dir_fd, relative.c_str(), &how, sizeof how);
  while (fd < 0 && (errno == EINTR || errno == EAGAIN) && ++tries < 64);
  if (fd < 0 && errno == EAGAIN) errno = EXDEV;
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  util::UniqueFd current(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  for (const auto& part : fs::path(relative)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      errno = EXDEV;
      return -1;
    }
    int next =
        ::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      // O_NOFOLLOW with O_DIRECTORY answers a link with ENOTDIR, as it answers a file: a link
      // is told apart so that it reads as a way out, and a file as the folder it cannot be.
      struct stat st {};
      if (errno == ENOTDIR &&
          ::fstatat(current.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode))
        errno = ELOOP;
      return -1;
    }
    current.reset(next);
  }
  return current.release();
}

[[noreturn]] void throw_place_error(int error_number, const char* prefix) {
  // A link or a way out met while resolving means the place is not inside the project; a file
  // where a folder should be (ENOTDIR) is an inside place that cannot be made or entered.
  if (error_number == ELOOP || error_number == EXDEV)
    throw util::Error(kOutsideProject);
  throw util::Error(prefix + util::os_error_text(error_number));
}

}  // namespace

PlaceBeneath open_place_beneath(const fs::path& canonical_root, const fs::path& target,
                                bool create_folders, const char* create_failure) {
  fs::path lexical = fs::absolute(target).lexically_normal();
  fs::path location = resolve_existing_prefix(lexical.parent_path()) / lexical.filename();
  if (!starts_with_components(location, canonical_root)) throw util::Error(kOutsideProject);
  fs::path relative = location.lexically_relative(canonical_root);
  if (relative.empty() || relative == "." || *relative.begin() == ".." || !location.has_filename())
    throw util::Error(kOutsideProject);
  PlaceBeneath place;
  place.name = location.filename().string();
  place.path = location;
  place.folder.reset(::open(canonical_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!place.folder.valid()) throw_place_error(errno, "无法访问目录: ");
  fs::path folder = relative.parent_path();
  if (folder.empty()) return place;
  int fd = open_folder_beneath(place.folder.get(), folder.string());
  if (fd >= 0) {
    place.folder.reset(fd);
    return place;
  }
  if (errno == ENOTDIR && create_folders) throw_place_error(errno, create_failure);
  if (errno != ENOENT || !create_folders) throw_place_error(errno, "无法访问目录: ");
  // Missing folders: made and entered one at a time, each beneath the one before.
  for (const auto& part : folder) {
    std::string name = part.string();
    if (name.empty() || name == ".") continue;
    if (::mkdirat(place.folder.get(), name.c_str(), 0777) != 0 && errno != EEXIST)
      throw_place_error(errno, create_failure);
    int next = open_folder_beneath(place.folder.get(), name);
    if (next < 0) throw_place_error(errno, create_failure);
    place.folder.reset(next);
  }
  return place;
}

int folder_write_refusal(int folder) {
  int fd = ::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return 0;
  }
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
  return ::faccessat(folder, ".", W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
}

namespace {

// Commits the new content and keeps a descriptor of the file written, so that what was
// written can be checked even after another writer has put a file of its own at the name.
util::UniqueFd commit_keeping_written(util::AtomicReplacement& file, std::string_view text) {
  util::UniqueFd written(file.fd() >= 0 ? ::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0) : -1);
  try {
    file.commit(text);
  } catch (const util::FileError& e) {
    throw util::Error(std::string("临时文件写入失败: ") + e.what());
  }
  return written;
}

// The write through the replacement facility, at the name in the held folder (reached through
// /proc/self/fd, so the folder cannot be swapped): an unnamed file there, flushed and renamed
// over the name, a link that appears at the name replaced rather than followed; a kill at any
// moment leaves nothing the next write of the name does not take over.
util::UniqueFd write_into_place(const PlaceBeneath& place, std::string_view text) {
  const fs::path path =
      fs::path("/proc/self/fd") / std::to_string(place.folder.get()) / place.name;
  std::optional<util::AtomicReplacement> file;
  try {
    file.emplace(path, util::ReplaceOptions{.at_name = true});
  } catch (const util::FileError& e) {
    throw util::Error(std::string("临时文件创建失败: ") + e.what());
  }
  return commit_keeping_written(*file, text);
}

bool is_link_in(const PlaceBeneath& place) {
  struct stat st {};
  return ::fstatat(place.folder.get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISLNK(st.st_mode);
}

}  // namespace

util::UniqueFd write_file_atomic_beneath(const fs::path& canonical_root, const fs::path& path,
                                         std::string_view text) {
  PlaceBeneath place = open_place_beneath(canonical_root, path, true);
  if (is_link_in(place)) {
    // Writing through a link keeps the link and changes the file it names, which must lie in
    // the project too and is reached the same way.
    fs::path destination = link_destination(place.path);
    if (!starts_with_components(destination, canonical_root)) throw util::Error(kOutsideProject);
    place = open_place_beneath(canonical_root, destination, true);
    if (is_link_in(place)) throw util::Error(kOutsideProject);
  }
  return write_into_place(place, text);
}

util::UniqueFd write_file_atomic(const fs::path& requested, std::string_view text) {
  // Writing through a link keeps the link and changes the file it names, whose folder is made
  // when missing.
  fs::path path = requested;
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(requested, ec))) path = link_destination(requested);
  fs::path folder = path.parent_path();
  if (!folder.empty()) {
    fs::create_directories(folder, ec);
    if (ec) throw util::Error("无法创建目录: " + util::os_error_text(ec));
  }
  std::optional<util::AtomicReplacement> file;
  try {
    file.emplace(path);
  } catch (const util::FileError& e) {
    throw util::Error(std::string("临时文件创建失败: ") + e.what());
  }
  return commit_keeping_written(*file, text);
}

}  // namespace halcyra::agent_tools
