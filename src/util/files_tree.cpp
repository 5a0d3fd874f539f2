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

#include "util/ids.hpp"
#include "util/unique_fd.hpp"

namespace halcyra::util {

namespace fs = std::filesystem;

namespace {

// As set by the app; none until then.
std::atomic<std::shared_ptr<const fs::path>> records_folder;

// What the tests run at each step (none in the program).
std::atomic<void (*)(detail::TreeStep)> tree_hook{nullptr};
void at_step(detail::TreeStep step) {
  if (auto hook = tree_hook.load()) hook(step);
}

// The records' folder, made private where it is missing. A fallback in the shared temporary
// folder must be the process's own (another user may have made it first).
fs::path ready_records_folder() {
  const fs::path folder = unfinished_trees_folder();
  std::error_code ec;
  fs::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    throw FileError(errno, "the copy could not be recorded in " + path_text(folder) + ": ");
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    throw FileError(EPERM, "the folder of unfinished copies " + path_text(folder) +
                               " is not this program's own: ");
  return folder;
}

constexpr std::string_view kRecordExtension = ".tree";

// Whether the open file is still the one of that name (a record is unlinked under its lock,
// so one opened just before is no longer named once the lock is had).
bool still_named(int fd, const fs::path& path) {
  struct stat st {}, named {};
  return ::fstat(fd, &st) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         named.st_dev == st.st_dev && named.st_ino == st.st_ino;
}

// A running tree copy's record: a file of the records' folder naming its hidden tree (and,
// once made, the tree's device and inode), locked while the copy runs and removed when it ends.
class TreeRecord {
 public:
  explicit TreeRecord(const fs::path& hidden) {
    const fs::path folder = ready_records_folder();
    for (int attempt = 0; fd_.get() < 0; ++attempt) {
      char digits[17];
      std::snprintf(digits, sizeof digits, "%08x%08x", static_cast<unsigned>(random_u32()),
                    static_cast<unsigned>(random_u32()));
      path_ = folder / (std::string(digits) + std::string(kRecordExtension));
      fd_.reset(::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (fd_.get() < 0 && (errno != EEXIST || attempt == 16))
        throw FileError(errno, "the copy could not be recorded in " + path_text(folder) + ": ");
    }
    // Locked before it says anything: a sweep leaves an empty record of a moment ago alone.
    ::flock(fd_.get(), LOCK_EX);
    write_all(fd_.get(), fs::absolute(hidden).string() + "\n");
  }
  ~TreeRecord() { ::unlink(path_.c_str()); }  // while it is still locked
  TreeRecord(const TreeRecord&) = delete;
  TreeRecord& operator=(const TreeRecord&) = delete;

  // The hidden tree was made: what it is, so nothing else of its name is ever taken for it.
  void identify(const struct stat& st) {
    write_all(fd_.get(), std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + "\n");
  }

 private:
  fs::path path_;
  UniqueFd fd_;
};

// Removes a tree of the program's own, its folders made writable first where a copy had
// already given them a read-only source's bits. Links in it are removed, never followed.
void remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (!ec) return;
  ::chmod(path.c_str(), 0700);
  for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  fs::remove_all(path, ec);
}

// Takes over what one record names, if it is abandoned; answers whether a tree went.
bool take_over(const fs::path& record) {
  UniqueFd fd(::open(record.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0 || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || !still_named(fd.get(), record))
    return false;  // a copy still running (or done a moment ago)
  std::string text;
  try {
    text = read_all(fd.get(), 64 << 10);
  } catch (const FileError&) {
    return false;
  }
  struct stat own {};
  if (text.empty()) {
    // A copy that made its record and had not yet written it, or died right then.
    if (::fstat(fd.get(), &own) != 0 || std::chrono::system_clock::now() -
                                                std::chrono::system_clock::from_time_t(
                                                    own.st_mtim.tv_sec) <
                                            std::chrono::minutes(1))
      return false;
    ::unlink(record.c_str());
    return false;
  }
  const std::size_t line = text.find('\n');
  const fs::path hidden = text.substr(0, line);
  unsigned long long device = 0, inode = 0;
  const bool identified =
      line != std::string::npos &&
      std::sscanf(text.c_str() + line + 1, "%llu %llu", &device, &inode) == 2;
  bool removed = false;
  struct stat st {};
  // Only ever a name of the hidden form: a record naming anything else is no copy's.
  UniqueFd dir(is_replacement_temporary(hidden.filename().string())
                   ? ::open(hidden.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                   : -1);
  if (dir.get() >= 0 && ::flock(dir.get(), LOCK_EX | LOCK_NB) == 0 && ::fstat(dir.get(), &st) == 0 &&
      still_named(dir.get(), hidden)) {
    const bool same = identified && st.st_dev == device && st.st_ino == inode;
    if (same || is_replacement_temporary_file(hidden)) {
      remove_tree(hidden);
      removed = true;
    } else if (!identified && ::rmdir(hidden.c_str()) == 0) {
      removed = true;  // made and left before it was recorded: empty, or it stays
    }
  }
  ::unlink(record.c_str());  // under its lock: what it named is gone, or was never ours
  return removed;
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
  explicit HiddenTree(const fs::path& target) {
    fs::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    const std::string base = target.filename().string().substr(0, 255 - 1 - 5 - 8);
    for (int attempt = 0;; ++attempt) {
      char digits[9];
      std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(random_u32()));
      name_ = "." + base + ".tmp-" + digits;
      path_ = folder / name_;
      record_.emplace(path_);
      if (::mkdir(path_.c_str(), 0700) == 0) break;
      const int error = errno;
      record_.reset();
      if (error != EEXIST || attempt == 16) throw FileError(error);
    }
    made_ = true;
    dir_.reset(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (dir_.get() < 0 || ::fstat(dir_.get(), &st) != 0) throw FileError(errno);
    ::flock(dir_.get(), LOCK_EX);
    // The write facility's mark, where the file system takes attributes: listings leave the
    // tree out, and it is known for the program's even without its record.
    ::fsetxattr(dir_.get(), kReplacementMark, name_.data(), name_.size(), 0);
    record_->identify(st);
  }
  ~HiddenTree() {
    if (made_ && !published_) remove_tree(path_);  // still locked, so no sweep meets it
  }
  HiddenTree(const HiddenTree&) = delete;
  HiddenTree& operator=(const HiddenTree&) = delete;

  const fs::path& path() const { return path_; }

  void publish(const fs::path& target, bool flush) {
    rename_folder_without_replacing(path_, target);
    published_ = true;
    ::fremovexattr(dir_.get(), kReplacementMark);  // its moment under a hidden name is over
    if (flush) {
      fs::path folder = target.parent_path();
      flush_folder(folder.empty() ? "." : folder);
    }
  }

 private:
  std::string name_;
  fs::path path_;
  std::optional<TreeRecord> record_;
  UniqueFd dir_;
  bool made_ = false;
  bool published_ = false;
};

}  // namespace

void set_unfinished_trees_folder(const fs::path& folder) {
  records_folder = std::make_shared<const fs::path>(folder);
}

fs::path unfinished_trees_folder() {
  if (const auto folder = records_folder.load(); folder && !folder->empty()) return *folder;
  std::error_code ec;
  fs::path temporary = fs::temp_directory_path(ec);
  if (ec) temporary = "/tmp";
  return temporary / ("halcyra-trees-" + std::to_string(::geteuid()));
}

std::size_t remove_unfinished_trees() {
  const fs::path folder = unfinished_trees_folder();
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == kRecordExtension && take_over(it->path())) ++removed;
  return removed;
}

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
  remove_unfinished_trees();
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
