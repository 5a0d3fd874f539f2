#include "util/files_tree.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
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

void flush_folder(const fs::path& folder) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0 || ::fsync(dir.get()) != 0) throw FileError(errno);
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

// Gives the folder the name only while nothing is there. Where the file system has no such
// rename, the name is taken by an empty folder made there exclusively, which the tree then
// replaces in one rename (a folder replaces only an empty folder).
void rename_folder_without_replacing(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  if (errno != EINVAL && errno != ENOSYS) throw FileError(errno);
  if (::mkdir(to.c_str(), 0700) != 0) throw FileError(errno);
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const int error = errno;
    ::rmdir(to.c_str());
    throw FileError(error);
  }
}

// The hidden folder a tree is built in beside the target, recorded, marked and locked, and
// removed again unless it was published.
class HiddenTree {
 public:
  explicit HiddenTree(const fs::path& target)
      : name_prefix_("." + target.filename().string().substr(0, 255 - 1 - 5 - 8) + ".tmp-"),
        folder_(target.parent_path().empty() ? fs::path(".") : target.parent_path(),
                name_prefix_) {
    // The write facility's mark, where the file system takes attributes: listings leave the
    // tree out, and it is known for the program's even without its record.
    const std::string name = folder_.path().filename().string();
    ::fsetxattr(folder_.fd(), kReplacementMark, name.data(), name.size(), 0);
  }
  HiddenTree(const HiddenTree&) = delete;
  HiddenTree& operator=(const HiddenTree&) = delete;

  const fs::path& path() const { return folder_.path(); }

  void publish(const fs::path& target, bool flush) {
    rename_folder_without_replacing(folder_.path(), target);
    folder_.kept();
    ::fremovexattr(folder_.fd(), kReplacementMark);  // its moment under a hidden name is over
    if (flush) {
      fs::path folder = target.parent_path();
      flush_folder(folder.empty() ? "." : folder);
    }
  }

 private:
  std::string name_prefix_;
  ScratchFolder folder_;  // recorded, locked, and removed unless published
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
  HiddenTree tree(target);
  copy_entries(source, tree.path(), "", options, copied);
  at_step(detail::TreeStep::copied);
  // Nothing changed, added or removed in the source since it was read, folders included (an
  // entry added to a folder changes the folder's times).
  std::vector<CopiedEntry> now{entry_at(source, "", options.follow_links)};
  walk(source, "", options.follow_links, now);
  if (now != copied) throw SourceChangedError();
  // The folders get the source's permission bits last, deepest first (a read-only one takes
  // no entry once it has them).
  for (auto it = copied.rbegin(); it != copied.rend(); ++it) {
    if (it->kind != CopiedEntry::Kind::folder) continue;
    struct stat from {};
    if (::stat((source / it->relative).c_str(), &from) != 0 ||
        ::chmod((tree.path() / it->relative).c_str(), from.st_mode & 07777) != 0)
      throw FileError(errno);
  }
  tree.publish(target, options.flush);
  return copied;
}

void copy_tree_merging(const fs::path& source, const fs::path& target, TreeCopyOptions options) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno != ENOENT) throw FileError(errno);
    copy_tree_atomically(source, target, options);
    return;
  }
  if (::stat(target.c_str(), &st) != 0) throw FileError(errno);
  if (!S_ISDIR(st.st_mode)) throw FileError(ENOTDIR);
  for (const std::string& name : names_in(source)) {
    const CopiedEntry entry = entry_at(source / name, name, options.follow_links);
    if (entry.kind == CopiedEntry::Kind::folder) {
      copy_tree_merging(source / name, target / name, options);
    } else if (entry.kind == CopiedEntry::Kind::file) {
      copy_file_atomically(source / name, target / name, ReplaceOptions{.flush = options.flush});
    } else {
      std::error_code ec;  // a link only at a free name: nothing there is replaced by one
      fs::copy_symlink(source / name, target / name, ec);
      if (ec) throw FileError(ec.value());
    }
  }
}

MovePartlyDoneError::MovePartlyDoneError(std::size_t left, const fs::path& first_left)
    : Error("剪切只完成了一部分：" + std::to_string(left) + " 项留在原处（" +
            path_text(first_left) + "），其余已移到目标位置"),
      left_(left) {}

namespace {

enum class Removal { removed, changed, failed };

// Removes the source entry only while it is still the version that was copied: a file or link
// of the same identity and version is unlinked, a folder of the same identity removed once
// empty (one that still holds something stays, as changed). A failure leaves errno.
Removal remove_if_unchanged(const fs::path& path, const CopiedEntry& copied) {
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
  if (now.version != copied.version) return Removal::changed;
  return ::unlink(path.c_str()) == 0 ? Removal::removed : Removal::failed;
}

}  // namespace

void move_across_file_systems(const fs::path& source, const fs::path& target) {
  const CopiedEntry top = entry_at(source, "");
  if (top.kind == CopiedEntry::Kind::folder) {
    const std::vector<CopiedEntry> copied =
        copy_tree_atomically(source, target, TreeCopyOptions{.flush = true});
    at_step(detail::TreeStep::published);
    std::size_t left = 0;
    fs::path first_left;
    // The deepest first, so a folder is empty by the time it comes.
    for (auto it = copied.rbegin(); it != copied.rend(); ++it) {
      const fs::path path = it->relative.empty() ? source : source / it->relative;
      if (remove_if_unchanged(path, *it) == Removal::removed) continue;
      if (left++ == 0) first_left = path;
    }
    if (left > 0) throw MovePartlyDoneError(left, first_left);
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
  }
  struct stat made {};
  const bool have_made = ::lstat(target.c_str(), &made) == 0;
  switch (remove_if_unchanged(source, top)) {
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

void detail::set_tree_hook_for_tests(void (*hook)(TreeStep step)) { tree_hook = hook; }

}  // namespace halcyra::util
