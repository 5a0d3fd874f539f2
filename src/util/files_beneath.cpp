#include "util/files_beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>

#include "util/error_texts.hpp"
#include "util/files_open.hpp"

namespace halcyra::util {

namespace fs = std::filesystem;

namespace {

std::atomic<bool> walk_without_openat2{false};

std::string way_text(const fs::path& way) { return path_text(way); }

}  // namespace

LeftFolderError::LeftFolderError(int error_number, const fs::path& way)
    : FileError(FileError::with_text(
          error_number, error_number == ELOOP
                            ? "路径经过符号链接，已拒绝: " + way_text(way)
                            : "路径超出所在目录: " + way_text(way))) {}

FolderNotMadeError::FolderNotMadeError(int error_number)
    : FileError(error_number, "无法创建目录: ") {}

namespace detail {
void force_walk_without_openat2_for_tests(bool on) { walk_without_openat2 = on; }
}  // namespace detail

namespace {

// The component-by-component walk for kernels without openat2: each component opened with
// O_NOFOLLOW beneath the one before, ".." and an absolute way refused. Answers -1 with errno.
int walk_folders(int folder, const fs::path& relative) {
  if (relative.is_absolute()) {
    errno = EXDEV;
    return -1;
  }
  UniqueFd current(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (!current.valid()) return -1;
  for (const auto& part : relative) {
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
      const int error = errno;
      struct stat st {};
      if (error == ENOTDIR &&
          ::fstatat(current.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        errno = ELOOP;
      } else {
        errno = error;
      }
      return -1;
    }
    current.reset(next);
  }
  return current.release();
}

// Opens the way beneath the folder, answers -1 with errno: ELOOP a link met, EXDEV a way out.
int open_beneath(int folder, const fs::path& relative) {
  if (!walk_without_openat2) {
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    const char* way = relative.empty() ? "." : relative.c_str();
    long fd;
    // EAGAIN: a rename raced the look-up; a few more tries, then the place counts as unsafe.
    int tries = 0;
    do fd = ::syscall(SYS_openat2, folder, way, &how, sizeof how);
    while (fd < 0 && (errno == EINTR || errno == EAGAIN) && ++tries < 64);
    if (fd < 0 && errno == EAGAIN) errno = EXDEV;
    // ENOSYS: an older kernel; EPERM: a sandbox that filters system calls it does not know.
    // The walk answers the same refusal where the refusal was real.
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
  }
  return walk_folders(folder, relative);
}

[[noreturn]] void throw_walk_error(int error_number, const fs::path& way) {
  if (error_number == ELOOP || error_number == EXDEV) throw LeftFolderError(error_number, way);
  throw FileError(error_number, "无法访问目录: ");
}

// A single entry name: not empty, not "." or "..", no separator.
void check_entry_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos)
    throw LeftFolderError(EXDEV, fs::path(std::string(name)));
  if (name.find('\0') != std::string_view::npos)
    throw FileError::with_text(EINVAL, kNulInPathText);
}

}  // namespace

UniqueFd open_folder(const fs::path& folder) {
  UniqueFd fd(::open(system_path(folder), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) throw FileError(errno, "无法访问目录: ");
  return fd;
}

UniqueFd open_folder_beneath(int folder, const fs::path& relative, bool create_missing) {
  system_path(relative);
  int fd = open_beneath(folder, relative);
  if (fd >= 0) return UniqueFd(fd);
  const int error = errno;
  if (error == ENOTDIR && create_missing) throw FolderNotMadeError(error);
  if (error != ENOENT || !create_missing) throw_walk_error(error, relative);
  if (relative.is_absolute()) throw LeftFolderError(EXDEV, relative);
  // Missing folders: made and entered one at a time, each beneath the one before.
  UniqueFd current(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (!current.valid()) throw FileError(errno, "无法访问目录: ");
  for (const auto& part : relative) {
    std::string name = part.string();
    if (name.empty() || name == ".") continue;
    if (name == "..") throw LeftFolderError(EXDEV, relative);
    if (::mkdirat(current.get(), name.c_str(), 0777) != 0 && errno != EEXIST)
      throw FolderNotMadeError(errno);
    int next = open_beneath(current.get(), name);
    if (next < 0) {
      const int refusal = errno;
      if (refusal == ELOOP || refusal == EXDEV) throw LeftFolderError(refusal, relative);
      throw FolderNotMadeError(refusal);
    }
    current.reset(next);
  }
  return current;
}

PlaceBeneath place_beneath(int root, const fs::path& root_path, const fs::path& relative,
                           bool create_folders) {
  system_path(relative);
  fs::path way = relative.lexically_normal();
  if (way.empty() || way.is_absolute() || !way.has_filename() || way == "." ||
      *way.begin() == "..")
    throw LeftFolderError(EXDEV, relative);
  for (const auto& part : relative)
    if (part == "..") throw LeftFolderError(EXDEV, relative);
  PlaceBeneath place;
  place.name = way.filename().string();
  place.path = root_path / way;
  fs::path folder = way.parent_path();
  place.folder = open_folder_beneath(root, folder, create_folders);
  return place;
}

PlaceBeneath place_beneath_root(const fs::path& canonical_root, const fs::path& target,
                                bool create_folders) {
  fs::path lexical = fs::absolute(target).lexically_normal();
  fs::path location = resolve_existing_prefix(lexical.parent_path()) / lexical.filename();
  if (!starts_with_components(location, canonical_root)) throw LeftFolderError(EXDEV, target);
  fs::path relative = location.lexically_relative(canonical_root);
  if (relative.empty() || relative == "." || *relative.begin() == ".." || !location.has_filename())
    throw LeftFolderError(EXDEV, target);
  UniqueFd root = open_folder(canonical_root);
  PlaceBeneath place = place_beneath(root.get(), canonical_root, relative, create_folders);
  place.path = location;
  return place;
}

PlaceBeneath file_place_beneath_root(const fs::path& canonical_root, const fs::path& target,
                                     bool create_folders) {
  PlaceBeneath place = place_beneath_root(canonical_root, target, create_folders);
  if (entry_kind_beneath(place.folder.get(), place.name) != EntryKind::link) return place;
  const fs::path destination = link_destination(place.path);
  if (!starts_with_components(destination, canonical_root)) throw LeftFolderError(ELOOP, target);
  place = place_beneath_root(canonical_root, destination, create_folders);
  if (entry_kind_beneath(place.folder.get(), place.name) == EntryKind::link)
    throw LeftFolderError(ELOOP, target);
  return place;
}

void make_folder_beneath_root(const fs::path& canonical_root, const fs::path& target) {
  PlaceBeneath place = place_beneath_root(canonical_root, target, true);
  if (::mkdirat(place.folder.get(), place.name.c_str(), 0777) == 0) return;
  const int error = errno;
  struct stat st {};
  if (error != EEXIST) throw FolderNotMadeError(error);
  if (::fstatat(place.folder.get(), place.name.c_str(), &st, 0) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    if (is_special_file(st.st_mode)) throw NotRegularFileError(st.st_mode);
  }
  throw FolderNotMadeError(ENOTDIR);
}

fs::path path_in_folder(int folder, std::string_view name) {
  check_entry_name(name);
  return fs::path("/proc/self/fd") / std::to_string(folder) / std::string(name);
}

UniqueFd write_file_beneath(int folder, std::string_view name, std::string_view bytes,
                            ReplaceOptions options) {
  const fs::path path = path_in_folder(folder, name);
  // A named pipe, a socket or a device at the name is refused, as a write by path refuses it
  // (the name itself would otherwise be replaced).
  struct stat st {};
  if (::fstatat(folder, path.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      is_special_file(st.st_mode))
    throw NotRegularFileError(st.st_mode);
  options.at_name = true;
  std::optional<AtomicReplacement> file;
  try {
    file.emplace(path, options);
  } catch (const FileError& e) {
    if (e.error_number() == ELOOP) throw LeftFolderError(ELOOP, fs::path(std::string(name)));
    throw;
  }
  // Kept before the commit, so that what was written can be checked even after another
  // writer has put a file of its own at the name.
  UniqueFd written(file->fd() >= 0 ? ::fcntl(file->fd(), F_DUPFD_CLOEXEC, 0) : -1);
  file->commit(bytes);
  return written;
}

UniqueFd open_file_beneath(int folder, std::string_view name, int flags, unsigned mode) {
  check_entry_name(name);
  const std::string entry(name);
  UniqueFd fd(::openat(folder, entry.c_str(),
                       flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
  if (!fd.valid()) {
    const int error = errno;
    struct stat st {};
    if (::fstatat(folder, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) throw LeftFolderError(ELOOP, fs::path(entry));
      if (is_special_file(st.st_mode)) throw NotRegularFileError(st.st_mode);
    }
    throw FileError(error);
  }
  return regular_file_opened(std::move(fd));
}

void append_beneath(int folder, std::string_view name, std::string_view bytes, unsigned mode) {
  append_to_open_file(open_file_beneath(folder, name, O_WRONLY | O_CREAT | O_APPEND, mode), bytes);
}

EntryKind entry_kind_beneath(int folder, std::string_view name) {
  check_entry_name(name);
  struct stat st {};
  if (::fstatat(folder, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return EntryKind::none;
    throw FileError(errno);
  }
  if (S_ISREG(st.st_mode)) return EntryKind::file;
  if (S_ISDIR(st.st_mode)) return EntryKind::folder;
  if (S_ISLNK(st.st_mode)) return EntryKind::link;
  return EntryKind::other;
}

void remove_beneath(int folder, std::string_view name, bool remove_folder) {
  check_entry_name(name);
  const std::string entry(name);
  if (::unlinkat(folder, entry.c_str(), 0) == 0) return;
  if (errno != EISDIR || !remove_folder) throw FileError(errno);
  if (::unlinkat(folder, entry.c_str(), AT_REMOVEDIR) != 0) throw FileError(errno);
}

void rename_beneath(int from_folder, std::string_view from_name, int to_folder,
                    std::string_view to_name, bool replace) {
  check_entry_name(from_name);
  check_entry_name(to_name);
  if (!replace) {
    rename_without_replacing(path_in_folder(from_folder, from_name),
                             path_in_folder(to_folder, to_name));
    return;
  }
  if (::renameat(from_folder, std::string(from_name).c_str(), to_folder,
                 std::string(to_name).c_str()) != 0)
    throw FileError(errno);
}

}  // namespace halcyra::util
