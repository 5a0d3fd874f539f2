#include "util/files_tree.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <linux/magic.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "util/files_older_copies.hpp"
#include "util/files_scratch.hpp"
#include "util/ids.hpp"
#include "util/unique_fd.hpp"

namespace halcyra::util {

namespace fs = std::filesystem;

namespace {

// What the tests run at each step (none in the program).
std::atomic<void (*)(detail::TreeStep)> tree_hook{nullptr};
void at_step(detail::TreeStep step) {
  if (auto hook = tree_hook.load()) hook(step);
}

// A version of what is at the path, links not followed, as the copy tells versions apart.
CopiedEntry entry_at(const fs::path& path, const fs::path& relative, bool follow = false) {
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0)
    throw FileError(errno);
  CopiedEntry entry;
  entry.relative = relative;
  entry.kind = S_ISDIR(st.st_mode)   ? CopiedEntry::Kind::folder
               : S_ISLNK(st.st_mode) ? CopiedEntry::Kind::link
                                     : CopiedEntry::Kind::file;
  if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode) && !S_ISREG(st.st_mode))
    throw FileError(ENOTSUP);  // a pipe, a device: nothing to copy
  entry.device = st.st_dev;
  entry.inode = st.st_ino;
  auto nanoseconds = [](const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
  };
  entry.version = {static_cast<std::int64_t>(st.st_size), nanoseconds(st.st_mtim),
                   nanoseconds(st.st_ctim)};
  return entry;
}

// The names in a folder, sorted, so a copy and its check walk the same order.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) throw FileError(ec.value());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw FileError(ec.value());
    names.push_back(it->path().filename().string());
  }
  if (ec) throw FileError(ec.value());
  std::sort(names.begin(), names.end());
  return names;
}

// Forces the folder's entries to the disk. A file system that has no flush of a folder (a FUSE
// driver of FAT: EINVAL, ENOSYS, EOPNOTSUPP) keeps its names as it writes them: no failure.
void flush_folder(const fs::path& folder) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) throw FileError(errno);
  if (::fsync(dir.get()) != 0 && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
    throw FileError(errno);
}

// Gives the copy of an entry the source's modification time (and a folder its permission bits),
// where the file system keeps them: one without permission bits (FAT) refuses them to the owner
// too, which is no failure (set_file_mode), and a time it cannot hold is left as it made it.
void keep_mode_and_time(const fs::path& from, const fs::path& to, bool folder) {
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) throw FileError(errno);
  if (folder) {
    UniqueFd fd(::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) throw FileError(errno);
    const timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
    ::futimens(fd.get(), times);
    if (!set_file_mode(fd.get(), st.st_mode & 07777)) throw FileError(errno);
    return;
  }
  const timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
  ::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Copies the source folder's entries into the (new, empty) target folder, adding what it
// copied to `copied`; the folder itself was added by the caller.
void copy_entries(const fs::path& source, const fs::path& target, const fs::path& relative,
                  const TreeCopyOptions& options, std::vector<CopiedEntry>& copied) {
  for (const std::string& name : names_in(source)) {
    const fs::path from = source / name, to = target / name;
    const CopiedEntry entry = entry_at(from, relative / name, options.follow_links);
    copied.push_back(entry);
    switch (entry.kind) {
      case CopiedEntry::Kind::folder:
        if (::mkdir(to.c_str(), 0700) != 0) throw FileError(errno);
        copy_entries(from, to, entry.relative, options, copied);
        break;
      case CopiedEntry::Kind::link: {
        std::error_code ec;
        fs::copy_symlink(from, to, ec);
        if (ec) throw FileError(ec.value());
        if (entry_at(from, entry.relative, options.follow_links) != entry)
          throw SourceChangedError();
        break;
      }
      case CopiedEntry::Kind::file:
        // The copy checks the version it read from open to end; this one, taken before it
        // opened the file, must still be the file's after, so the version copied is this one.
        copy_file_atomically(from, to,
                             ReplaceOptions{.flush = options.flush, .create_only = true});
        if (entry_at(from, entry.relative, options.follow_links) != entry)
          throw SourceChangedError();
        keep_mode_and_time(from, to, false);
        break;
    }
  }
  if (options.flush) flush_folder(target);
}

// What the source holds now, in the order a copy walks it.
void walk(const fs::path& source, const fs::path& relative, bool follow,
          std::vector<CopiedEntry>& found) {
  for (const std::string& name : names_in(source)) {
    const CopiedEntry entry = entry_at(source / name, relative / name, follow);
    found.push_back(entry);
    if (entry.kind == CopiedEntry::Kind::folder) walk(source / name, entry.relative, follow, found);
  }
}

// Whether a folder renamed on the file system holding `folder` keeps what it holds. Every
// kernel file system's does; a FUSE driver may not (fusefat gives a renamed folder no entries and
// loses what it held), so a FUSE file system is tried once per process with an empty probe.
bool folder_renames_keep_entries(const fs::path& folder) {
  struct statfs fsinfo {};
  struct stat st {};
  if (::statfs(folder.c_str(), &fsinfo) != 0 || fsinfo.f_type != FUSE_SUPER_MAGIC ||
      ::stat(folder.c_str(), &st) != 0)
    return true;
  // The last answer of each kind, by device (two copies at once may both probe: no harm).
  static std::atomic<std::uint64_t> keeping{0}, losing{0};
  const std::uint64_t device = static_cast<std::uint64_t>(st.st_dev) + 1;
  if (keeping.load() == device) return true;
  if (losing.load() == device) return false;
  char digits[9];
  std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(random_u32()));
  const fs::path probe = folder / (std::string(".halcyra-probe.tmp-") + digits);
  const fs::path renamed = probe.string() + "r";
  if (::mkdir(probe.c_str(), 0700) != 0) return true;  // nothing to learn from here
  bool keeps = true;
  if (UniqueFd made(::open((probe / "p").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      made.valid() && ::rename(probe.c_str(), renamed.c_str()) == 0) {
    // Listed, not looked up: the kernel's cache of names would still know the probe's entry.
    std::error_code ec;
    keeps = false;
    for (fs::directory_iterator it(renamed, ec), end; !ec && it != end; it.increment(ec))
      keeps = keeps || it->path().filename() == "p";
    ::unlink((renamed / "p").c_str());
    ::rmdir(renamed.c_str());
  }
  ::unlink((probe / "p").c_str());
  ::rmdir(probe.c_str());
  (keeps ? keeping : losing).store(device);
  return keeps;
}

// The folder a tree is built in, recorded, marked and locked, and removed again unless it was
// published: a hidden one beside the target, which takes the target's name at the end (removed
// where it stands should the target's folder be renamed meanwhile, found through the folder held
// open); or, on a file system whose folder renames lose what a folder holds, the target itself,
// made where its name is free and recorded as a temporary until it is whole, so that a kill leaves
// nothing there after the next start either.
class TreeUnderWay {
 public:
  explicit TreeUnderWay(const fs::path& target) {
    const fs::path parent = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    if (folder_renames_keep_entries(parent)) {
      hidden_.emplace(parent,
                      "." + target.filename().string().substr(0, 255 - 1 - 5 - 8) + ".tmp-");
      path_ = hidden_->path();
      fd_ = hidden_->fd();
    } else {
      record_temporary_to_come(target.string());  // a kill in the next moment leaves it known
      if (::mkdir(target.c_str(), 0700) != 0) {
        const int error = errno;
        forget_temporary(target.string());
        throw FileError(error);
      }
      own_.reset(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!own_.valid()) {
        const int error = errno;
        ::rmdir(target.c_str());
        forget_temporary(target.string());
        throw FileError(error);
      }
      ::flock(own_.get(), LOCK_EX);
      path_ = target;
      fd_ = own_.get();
    }
    // Its record must hold its identity, or a kill would leave a tree the next start cannot
    // prove the program's: refused at once (a full data disk) rather than built unrecorded.
    struct stat st {};
    if (::fstat(fd_, &st) != 0 ||
        (!is_recorded_temporary(path_.string(), st) && !record_temporary(path_.string(), fd_))) {
      const int error = errno;
      if (own_.valid()) {
        ::rmdir(target.c_str());
        forget_temporary(target.string());
      }
      throw FileError(error);
    }
    // The write facility's mark, where the file system takes attributes: listings leave the
    // tree out, and it is known for the program's even without its record.
    const std::string name = path_.filename().string();
    ::fsetxattr(fd_, kReplacementMark, name.data(), name.size(), 0);
  }
  TreeUnderWay(const TreeUnderWay&) = delete;
  TreeUnderWay& operator=(const TreeUnderWay&) = delete;
  ~TreeUnderWay() {
    if (published_) return;
    // Still at its name, a hidden one goes with its scratch folder; moved with the target's
    // folder, it is removed where the descriptor says it is, while it is still that folder.
    struct stat held {}, named {};
    if (::fstat(fd_, &held) != 0) return;
    const bool in_place = ::lstat(path_.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
                          named.st_ino == held.st_ino;
    if (in_place) {
      if (own_.valid()) {
        remove_own_folder(path_);
        forget_temporary(path_.string());
      }
      return;
    }
    std::error_code ec;
    const fs::path now = fs::read_symlink("/proc/self/fd/" + std::to_string(fd_), ec);
    if (!ec && now.is_absolute() && ::lstat(now.c_str(), &named) == 0 &&
        named.st_dev == held.st_dev && named.st_ino == held.st_ino)
      remove_own_folder(now);
    if (own_.valid()) forget_temporary(path_.string());
  }

  const fs::path& path() const { return path_; }

  void publish(const fs::path& target, bool flush) {
    if (hidden_) {
      rename_without_replacing(path_, target);
      hidden_->kept();
    } else {
      forget_temporary(path_.string());  // whole under its name: the user's now
    }
    published_ = true;
    ::fremovexattr(fd_, kReplacementMark);  // its moment as a temporary is over
    if (flush) {
      fs::path folder = target.parent_path();
      flush_folder(folder.empty() ? "." : folder);
    }
  }

 private:
  std::optional<ScratchFolder> hidden_;  // recorded, locked, and removed unless published
  UniqueFd own_;  // the target itself, where folder renames cannot be trusted
  fs::path path_;
  int fd_ = -1;
  bool published_ = false;
};

}  // namespace

std::vector<CopiedEntry> copy_tree_atomically(const fs::path& source, const fs::path& target,
                                              TreeCopyOptions options) {
  std::vector<CopiedEntry> copied{entry_at(source, "", options.follow_links)};
  if (copied[0].kind != CopiedEntry::Kind::folder) throw FileError(ENOTDIR);
  std::error_code ec;
  const fs::path top = fs::canonical(source, ec);
  if (ec) throw FileError(ec.value());
  if (starts_with_components(resolve_existing_prefix(fs::absolute(target).parent_path()), top))
    throw FileError(EINVAL);  // a copy into the tree itself would never end
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) throw FileError(EEXIST);
  remove_recorded_temporaries();
  TreeUnderWay tree(target);
  copy_entries(source, tree.path(), "", options, copied);
  at_step(detail::TreeStep::copied);
  // Nothing changed, added or removed in the source since it was read, folders included (an
  // entry added to a folder changes the folder's times).
  std::vector<CopiedEntry> now{entry_at(source, "", options.follow_links)};
  walk(source, "", options.follow_links, now);
  if (now != copied) throw SourceChangedError();
  // The folders get the source's times and permission bits last, deepest first (a read-only
  // one takes no entry once it has them, and each entry made changed its folder's time).
  for (auto it = copied.rbegin(); it != copied.rend(); ++it) {
    if (it->kind != CopiedEntry::Kind::folder) continue;
    keep_mode_and_time(it->relative.empty() ? source : source / it->relative,
                       tree.path() / it->relative, true);
  }
  tree.publish(target, options.flush);
  return copied;
}

namespace {

// A link at the name, replacing a file or a link there in one rename (never a folder): made
// under a hidden name beside it first.
void put_link_over(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  const fs::path text = fs::read_symlink(from, ec);
  if (ec) throw FileError(ec.value());
  if (::symlink(text.c_str(), to.c_str()) == 0) return;
  if (errno != EEXIST) throw FileError(errno);
  struct stat there {};
  if (::lstat(to.c_str(), &there) != 0) throw FileError(errno);
  if (S_ISDIR(there.st_mode)) throw FileError(EISDIR);
  char digits[9];
  std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(random_u32()));
  const fs::path hidden =
      to.parent_path() / ("." + to.filename().string().substr(0, 255 - 1 - 5 - 8) + ".tmp-" + digits);
  if (::symlink(text.c_str(), hidden.c_str()) != 0) throw FileError(errno);
  if (::rename(hidden.c_str(), to.c_str()) != 0) {
    const int error = errno;
    ::unlink(hidden.c_str());
    throw FileError(error);
  }
}

// The merge below a top, adding what it copied (relative to the top) to `copied`.
void merge_entries(const fs::path& source, const fs::path& target, const fs::path& relative,
                   const TreeCopyOptions& options, std::vector<CopiedEntry>& copied) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno != ENOENT) throw FileError(errno);
    std::vector<CopiedEntry> whole = copy_tree_atomically(source, target, options);
    for (CopiedEntry& entry : whole) {
      entry.relative = entry.relative.empty() ? relative : relative / entry.relative;
      copied.push_back(std::move(entry));
    }
    return;
  }
  if (::stat(target.c_str(), &st) != 0) throw FileError(errno);
  if (!S_ISDIR(st.st_mode)) throw FileError(ENOTDIR);
  copied.push_back(entry_at(source, relative, options.follow_links));
  for (const std::string& name : names_in(source)) {
    const fs::path from = source / name, to = target / name;
    const CopiedEntry entry = entry_at(from, relative / name, options.follow_links);
    if (entry.kind == CopiedEntry::Kind::folder) {
      merge_entries(from, to, entry.relative, options, copied);
      continue;
    }
    if (entry.kind == CopiedEntry::Kind::file) {
      copy_file_atomically(from, to, ReplaceOptions{.flush = options.flush});
      if (entry_at(from, entry.relative, options.follow_links) != entry)
        throw SourceChangedError();
      keep_mode_and_time(from, to, false);
    } else {
      put_link_over(from, to);
      if (entry_at(from, entry.relative) != entry) throw SourceChangedError();
    }
    copied.push_back(entry);
  }
  if (options.flush) flush_folder(target);
}

}  // namespace

std::vector<CopiedEntry> copy_tree_merging(const fs::path& source, const fs::path& target,
                                           TreeCopyOptions options) {
  std::vector<CopiedEntry> copied;
  merge_entries(source, target, "", options, copied);
  return copied;
}

MovePartlyDoneError::MovePartlyDoneError(std::size_t left, const fs::path& first_left)
    : Error("剪切只完成了一部分：" + std::to_string(left) + " 项留在原处（" +
            path_text(first_left) + "），其余已移到目标位置"),
      left_(left) {}

namespace {

enum class Removal { removed, changed, failed };

// The files of which the removal took a name: another name of one of them has a newer change
// time (its link count changed), which is the removal's own doing.
using Unlinked = std::vector<std::pair<dev_t, ino_t>>;

// Removes the source entry only while it is still the version that was copied: a file or link
// of the same identity and version is unlinked, a folder of the same identity removed once
// empty (one that still holds something stays, as changed). A failure leaves errno.
Removal remove_if_unchanged(const fs::path& path, const CopiedEntry& copied, Unlinked& unlinked) {
  CopiedEntry now;
  try {
    now = entry_at(path, copied.relative);
  } catch (const FileError& e) {
    if (e.error_number() == ENOENT) return Removal::removed;  // gone already: nothing stays
    return Removal::changed;  // a pipe or a device in its place
  }
  if (now.kind != copied.kind || now.device != copied.device || now.inode != copied.inode)
    return Removal::changed;
  if (copied.kind == CopiedEntry::Kind::folder) {
    // Its times changed as its entries went.
    if (::rmdir(path.c_str()) == 0) return Removal::removed;
    return errno == ENOTEMPTY || errno == EEXIST ? Removal::changed : Removal::failed;
  }
  const std::pair<dev_t, ino_t> identity{now.device, now.inode};
  const bool named_twice =
      std::find(unlinked.begin(), unlinked.end(), identity) != unlinked.end();
  if (now.version != copied.version &&
      !(named_twice && now.version.size == copied.version.size &&
        now.version.modified_ns == copied.version.modified_ns))
    return Removal::changed;
  if (::unlink(path.c_str()) != 0) return Removal::failed;
  unlinked.push_back(identity);
  return Removal::removed;
}

// Removes the copied entries of the source, the deepest first (so a folder is empty by the time
// it comes), each only as the version copied; throws MovePartlyDoneError naming what stayed.
void remove_copied(const fs::path& source, const std::vector<CopiedEntry>& copied) {
  std::size_t left = 0;
  fs::path first_left;
  Unlinked unlinked;
  for (auto it = copied.rbegin(); it != copied.rend(); ++it) {
    const fs::path path = it->relative.empty() ? source : source / it->relative;
    if (remove_if_unchanged(path, *it, unlinked) == Removal::removed) continue;
    if (left++ == 0) first_left = path;
  }
  if (left > 0) throw MovePartlyDoneError(left, first_left);
}

}  // namespace

void move_across_file_systems(const fs::path& source, const fs::path& target) {
  const CopiedEntry top = entry_at(source, "");
  if (top.kind == CopiedEntry::Kind::folder) {
    const std::vector<CopiedEntry> copied =
        copy_tree_atomically(source, target, TreeCopyOptions{.flush = true});
    at_step(detail::TreeStep::published);
    remove_copied(source, copied);
    return;
  }
  // One file or link: copied and flushed with its folder, the source removed only as the
  // version copied; one changed meanwhile keeps its source, and the copy goes again.
  if (top.kind == CopiedEntry::Kind::link) {
    std::error_code ec;
    fs::copy_symlink(source, target, ec);
    if (ec) throw FileError(ec.value());
  } else {
    copy_file_atomically(source, target, ReplaceOptions{.create_only = true});
    keep_mode_and_time(source, target, false);
  }
  struct stat made {};
  const bool have_made = ::lstat(target.c_str(), &made) == 0;
  Unlinked unlinked;
  switch (remove_if_unchanged(source, top, unlinked)) {
    case Removal::removed:
      return;
    case Removal::failed:
      throw FileError(errno);  // the copy stays, and so does the source
    case Removal::changed:
      break;
  }
  struct stat now {};
  if (have_made && ::lstat(target.c_str(), &now) == 0 && now.st_dev == made.st_dev &&
      now.st_ino == made.st_ino)
    ::unlink(target.c_str());
  throw SourceChangedError();
}

void move_merging(const fs::path& source, const fs::path& target) {
  const CopiedEntry top = entry_at(source, "");
  struct stat st {};
  const bool free = ::lstat(target.c_str(), &st) != 0 && errno == ENOENT;
  if (free || top.kind != CopiedEntry::Kind::folder) {
    if (free) return move_across_file_systems(source, target);
    // A file or a link over what is at the target (never a folder), the source then removed
    // only as the version copied.
    if (top.kind == CopiedEntry::Kind::link) {
      put_link_over(source, target);
    } else {
      copy_file_atomically(source, target);
      keep_mode_and_time(source, target, false);
    }
    at_step(detail::TreeStep::published);
    remove_copied(source, {top});
    return;
  }
  const std::vector<CopiedEntry> copied =
      copy_tree_merging(source, target, TreeCopyOptions{.flush = true});
  at_step(detail::TreeStep::published);
  remove_copied(source, copied);
}

MadeParents::MadeParents(const fs::path& target) {
  std::vector<fs::path> missing;
  struct stat st {};
  for (fs::path folder = target.parent_path(); !folder.empty() && folder != folder.root_path();
       folder = folder.parent_path()) {
    if (::lstat(folder.c_str(), &st) == 0 || errno != ENOENT) break;
    missing.push_back(folder);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) != 0) {
      if (errno == EEXIST) continue;  // made by someone else meanwhile: not ours to remove
      return;
    }
    made_.push_back(*it);
  }
}

MadeParents::~MadeParents() {
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) ::rmdir(it->c_str());
}

void detail::set_tree_hook_for_tests(void (*hook)(TreeStep step)) { tree_hook = hook; }

}  // namespace halcyra::util
