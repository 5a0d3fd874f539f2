#include "features/cleanup/removal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <ctime>

#include "app/log.hpp"
#include "app/setup.hpp"
#include "features/cleanup/scan_tree.hpp"
#include "features/cleanup/state.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/files.hpp"
#include "util/ids.hpp"
#include "util/unique_fd.hpp"
#include "util/url.hpp"

namespace halcyra::cleanup {

namespace {

using Fd = util::UniqueFd;

[[noreturn]] void fail_errno(int error) { throw util::Error(util::os_error_text(error)); }

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The folder that holds path, reached from the root one component at a time without
// following links, and the entry's own name in it.
struct Parent {
  Fd fd;
  std::string name;
};

Parent open_parent(const std::string& root, const std::string& path) {
  if (!path_inside(path, root)) throw util::Error("不在本次扫描范围内");
  Fd fd(::open(root.c_str(), kDirFlags));
  if (fd.get() < 0) fail_errno(errno);
  ParsedPath full = parse_path(path);
  std::size_t skip = parse_path(root).components.size();
  for (std::size_t i = skip; i + 1 < full.components.size(); ++i) {
    std::string component(full.components[i]);
    Fd next(::openat(fd.get(), component.c_str(), kDirFlags));
    if (next.get() < 0) fail_errno(errno);
    fd = std::move(next);
  }
  return {std::move(fd), std::string(full.components.back())};
}

// Removes one entry; a folder that refuses (no write permission) gets it and is asked again.
void unlink_entry(int dir_fd, const char* name, int flags) {
  if (::unlinkat(dir_fd, name, flags) == 0) return;
  int error = errno;
  struct stat info {};
  if ((error == EACCES || error == EPERM) && ::fstat(dir_fd, &info) == 0 &&
      ::fchmod(dir_fd, info.st_mode | S_IWUSR | S_IXUSR) == 0 &&
      ::unlinkat(dir_fd, name, flags) == 0)
    return;
  fail_errno(error);
}

// Removes the folder `name` of parent_fd and everything below it, without following links and
// without leaving the device. It walks down and back up with one open folder at a time, so
// neither the stack nor the descriptors grow with the depth: the way back up is "..", checked
// against the folder recorded on the way down, so a folder moved meanwhile stops the removal
// instead of leading it elsewhere.
void remove_tree_at(int parent_fd, const std::string& name, dev_t device,
                    const std::string& display) {
  struct Level {
    std::string name;
    ino_t inode = 0;
    std::vector<std::string> folders;  // still to be removed
  };
  std::vector<Level> levels;
  Fd current;
  // The path of the folder being worked on, for texts only: built when needed, not kept per
  // level (that would grow with the square of the depth).
  auto shown = [&](const std::string& child) {
    std::string path = display;
    for (std::size_t i = 1; i < levels.size(); ++i) path = join_path(path, levels[i].name);
    return child.empty() ? path : join_path(path, child);
  };
  auto enter = [&](int from, std::string folder) {
    Fd fd(::openat(from, folder.c_str(), kDirFlags));
    if (fd.get() < 0) fail_errno(errno);
    struct stat own {};
    if (::fstat(fd.get(), &own) != 0) fail_errno(errno);
    DIR* dir = ::fdopendir(::dup(fd.get()));
    if (!dir) fail_errno(errno);
    Level level{std::move(folder), own.st_ino, {}};
    levels.push_back(std::move(level));
    std::vector<std::string> files;
    errno = 0;
    while (struct dirent* entry = ::readdir(dir)) {
      std::string_view n = entry->d_name;
      if (n == "." || n == "..") continue;
      struct stat info {};
      if (::fstatat(fd.get(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        int error = errno;
        ::closedir(dir);
        fail_errno(error);
      }
      if (S_ISDIR(info.st_mode) && info.st_dev != device) {
        ::closedir(dir);
        throw util::Error("停在挂载点 " + shown(std::string(n)));
      }
      (S_ISDIR(info.st_mode) ? levels.back().folders : files).emplace_back(n);
      errno = 0;
    }
    int read_error = errno;
    ::closedir(dir);
    if (read_error != 0) fail_errno(read_error);
    for (const auto& file : files) unlink_entry(fd.get(), file.c_str(), 0);
    current = std::move(fd);
  };

  enter(parent_fd, name);
  while (!levels.empty()) {
    if (!levels.back().folders.empty()) {
      std::string child = std::move(levels.back().folders.back());
      levels.back().folders.pop_back();
      enter(current.get(), std::move(child));
      continue;
    }
    if (levels.size() == 1) {
      current = Fd();
      unlink_entry(parent_fd, name.c_str(), AT_REMOVEDIR);
      return;
    }
    Fd up(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (up.get() < 0) fail_errno(errno);
    struct stat info {};
    if (::fstat(up.get(), &info) != 0) fail_errno(errno);
    if (info.st_dev != device || info.st_ino != levels[levels.size() - 2].inode)
      throw util::Error("删除时文件夹被移动: " + shown(""));
    const std::string folder = std::move(levels.back().name);
    levels.pop_back();
    current = std::move(up);
    unlink_entry(current.get(), folder.c_str(), AT_REMOVEDIR);
  }
}

// ---- freedesktop Trash ---------------------------------------------------------------

std::string local_deletion_date() {
  std::time_t now = std::time(nullptr);
  std::tm local {};
  ::localtime_r(&now, &local);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &local);
  return buffer;
}

bool make_dir(const std::string& path, mode_t mode) {
  return ::mkdir(path.c_str(), mode) == 0 || errno == EEXIST;
}

// The home trash ($XDG_DATA_HOME/Trash), created with its missing parents (0700 each), so a
// file of the home volume always goes to the trash the desktop shows.
std::optional<std::string> home_trash() {
  std::string data_home;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && xdg[0] == '/') {
    data_home = xdg;
  } else if (auto home = home_folder()) {
    data_home = join_path(*home, ".local/share");
  } else {
    return std::nullopt;
  }
  app::create_private_folder(data_home);
  std::string trash = join_path(data_home, "Trash");
  if (!make_dir(trash, 0700)) return std::nullopt;
  make_dir(join_path(trash, "files"), 0700);
  make_dir(join_path(trash, "info"), 0700);
  return trash;
}

// The mount point that holds path: the last ancestor on the same device.
std::string mount_top(const std::string& path, dev_t device) {
  std::string top = path;
  for (auto parent = parent_path(path); parent; parent = parent_path(*parent)) {
    struct stat info {};
    if (::stat(parent->c_str(), &info) != 0 || info.st_dev != device) break;
    top = *parent;
  }
  return top;
}

// The trash of a volume's top folder: $top/.Trash/$uid when the administrator made a sticky,
// non-link .Trash, else $top/.Trash-$uid.
std::optional<std::string> top_trash(const std::string& top) {
  std::string uid = std::to_string(::getuid());
  std::string shared = join_path(top, ".Trash");
  struct stat info {};
  if (::lstat(shared.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX)) {
    std::string own = join_path(shared, uid);
    if (make_dir(own, 0700)) {
      make_dir(join_path(own, "files"), 0700);
      make_dir(join_path(own, "info"), 0700);
      return own;
    }
  }
  std::string own = join_path(top, ".Trash-" + uid);
  if (!make_dir(own, 0700)) return std::nullopt;
  if (::lstat(own.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  make_dir(join_path(own, "files"), 0700);
  make_dir(join_path(own, "info"), 0700);
  return own;
}

// A move into a trash under way, recorded in the recovery folder before its info file is made
// and forgotten once the entry is in files/ (or the info file is gone again), held locked
// meanwhile: a kill between the two leaves the record, and the next start removes the info file
// of an entry that never arrived (remove_info_of_interrupted_trash_moves).
constexpr std::string_view kMovePrefix = "trash-move-", kMoveSuffix = ".record";

class TrashMoveRecord {
 public:
  // The record's lines: the info file, then the entry's place in files/.
  TrashMoveRecord(const std::string& info, const std::string& entry) {
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(util::random_u32()));
    const std::filesystem::path folder = util::older_copies_folder();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    path_ = (folder / (std::string(kMovePrefix) + digits + std::string(kMoveSuffix))).string();
    // Where no record can be made (a full data disk) the move goes on unrecorded, as it did.
    fd_ = Fd(::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd_.get() < 0) return;
    ::flock(fd_.get(), LOCK_EX | LOCK_NB);
    try {
      util::write_all(fd_.get(), info + "\n" + entry);
    } catch (const util::FileError&) {
      ::unlink(path_.c_str());
    }
  }
  ~TrashMoveRecord() { ::unlink(path_.c_str()); }
  TrashMoveRecord(const TrashMoveRecord&) = delete;
  TrashMoveRecord& operator=(const TrashMoveRecord&) = delete;

 private:
  std::string path_;
  Fd fd_;
};

}  // namespace

std::vector<std::string> remove_info_of_interrupted_trash_moves() {
  std::vector<std::string> removed;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(util::older_copies_folder(), ec), end;
       !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kMovePrefix) || !name.ends_with(kMoveSuffix)) continue;
    Fd fd(::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0 || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a move running
    std::string text;
    try {
      text = util::read_all(fd.get(), 1 << 16);
    } catch (const util::FileError&) {
      continue;
    }
    const std::size_t line = text.find('\n');
    if (line != std::string::npos) {
      const std::string info = text.substr(0, line), entry = text.substr(line + 1);
      struct stat st {};
      if (::lstat(entry.c_str(), &st) != 0 && errno == ENOENT &&
          ::lstat(info.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(info.c_str()) == 0)
        removed.push_back(info);
    }
    ::unlink(it->path().c_str());
  }
  return removed;
}

void register_cleanup_startup(app::StartupSteps& steps) {
  steps.add({"interrupted trash moves", app::StartupPhase::Data, 50, [](app::App&) {
               for (const std::string& info : remove_info_of_interrupted_trash_moves())
                 app::log::info("removed " + util::path_text(info) +
                                ", the trash record of a move a kill interrupted");
             }});
}

RemovalMode parse_removal_mode(const std::string& mode, bool confirmed) {
  if (mode == "trash") return RemovalMode::Trash;
  if (mode == "permanent") {
    if (!confirmed) throw util::Error("永久删除需要先确认");
    return RemovalMode::Permanent;
  }
  throw util::Error("未知的清理方式");
}

void remove_permanently(const std::string& root, const std::string& path) {
  Parent parent = open_parent(root, path);
  struct stat info {};
  if (::fstatat(parent.fd.get(), parent.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
    fail_errno(errno);
  if (!S_ISDIR(info.st_mode)) {  // a file or a link: the entry itself
    unlink_entry(parent.fd.get(), parent.name.c_str(), 0);
    return;
  }
  remove_tree_at(parent.fd.get(), parent.name, info.st_dev, path);
}

void move_to_trash(const std::string& root, const std::string& path) {
  Parent parent = open_parent(root, path);
  struct stat info {};
  if (::fstatat(parent.fd.get(), parent.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
    fail_errno(errno);
  std::optional<std::string> trash = home_trash();
  struct stat trash_info {};
  if (!trash || ::stat(trash->c_str(), &trash_info) != 0 || trash_info.st_dev != info.st_dev) {
    trash = top_trash(mount_top(path, info.st_dev));
    if (!trash) throw util::Error("找不到可用的回收站");
  }
  // The info file is made first, with a name no other entry has in either "info" or "files"
  // (an entry of files/ whose info went, or one another program put there, takes its name
  // too), then the entry moves: "name", else "name.2", "name.3"…, info and entry always
  // under the same name.
  Fd files(::open(join_path(*trash, "files").c_str(), kDirFlags));
  if (files.get() < 0) fail_errno(errno);
  const std::string& base = parent.name;
  for (int attempt = 1;; ++attempt) {
    if (attempt > 10000) fail_errno(EEXIST);
    const std::string chosen = attempt == 1 ? base : base + "." + std::to_string(attempt);
    struct stat taken {};
    if (::fstatat(files.get(), chosen.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0) continue;
    const std::string info_path = join_path(join_path(*trash, "info"), chosen + ".trashinfo");
    TrashMoveRecord record(info_path, join_path(join_path(*trash, "files"), chosen));
    int fd = ::open(info_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      fail_errno(errno);
    }
    std::string text = "[Trash Info]\nPath=" + util::percent_encode(path, /*keep_slash=*/true) +
                       "\nDeletionDate=" + local_deletion_date() + "\n";
    int error = 0;
    try {
      util::write_all(fd, text);
    } catch (const util::FileError& e) {
      error = e.error_number();
    }
    ::close(fd);
    if (error == 0 && ::renameat2(parent.fd.get(), parent.name.c_str(), files.get(),
                                  chosen.c_str(), RENAME_NOREPLACE) == 0)
      return;
    if (error == 0) error = errno;
    ::unlink(info_path.c_str());
    if (error != EEXIST) fail_errno(error);  // taken meanwhile: the next name
  }
}

RemovalResult remove_targets(const std::string& root, const RemovalPlan& plan, RemovalMode mode) {
  RemovalResult result;
  std::optional<VolumeSpace> before, after;
  try {
    before = disk_free_space(root);
  } catch (const util::Error& e) {
    result.spaceError = e.what();
  }
  result.failed = plan.blocked;
  for (const auto& target : plan.targets) {
    try {
      if (mode == RemovalMode::Trash)
        move_to_trash(root, target.path);
      else
        remove_permanently(root, target.path);
      result.removed.push_back(target.path);
    } catch (const util::Error& e) {
      result.failed.push_back({target.path, e.what()});
    }
  }
  // The volume's buffers, so that the free space after is the true one.
  if (Fd volume(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); volume.get() >= 0)
    ::syncfs(volume.get());
  try {
    after = disk_free_space(root);
  } catch (const util::Error& e) {
    if (result.spaceError.empty()) result.spaceError = e.what();
  }
  result.beforeFree = before ? before->free : 0;
  result.afterFree = after ? after->free : 0;
  return result;
}

}  // namespace halcyra::cleanup
