// The records of the temporaries the program makes where a kill would leave them (named
// temporaries in the user's folders, the hidden trees of folder copies, a job's scratch files and
// folders), kept in the recovery folder: what proves one the program's where no mark can be
// set, and what the start removes after a kill.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "util/files.hpp"
#include "util/files_older_copies.hpp"
#include "util/hash.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace halcyra::util {

namespace {

constexpr std::string_view kPrefix = "temporary-", kSuffix = ".record";
// The identity line of a record made before its temporary exists.
constexpr std::string_view kToCome = "to come";
// How long a record of a temporary to come is left alone, so that a sweep while the program
// runs never meets one made a moment ago.
constexpr auto kToComeGrace = std::chrono::minutes(1);

// The path as the records hold it: absolute, "." and ".." taken out.
std::string recorded_form(const std::string& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  return (ec ? std::filesystem::path(path) : absolute).lexically_normal().string();
}

// The record's file for the path: named by a hash of it.
std::filesystem::path record_of(const std::string& recorded) {
  char name[17];
  std::snprintf(name, sizeof name, "%016llx",
                static_cast<unsigned long long>(fnv1a_64(recorded)));
  return older_copies_folder() / (std::string(kPrefix) + name + std::string(kSuffix));
}

// What a record says: the temporary's identity (none for one to come), that of the folder it
// was made in (none in records of earlier builds), and its path.
struct Record {
  bool to_come = false;
  dev_t device = 0;
  ino_t inode = 0;
  bool has_parent = false;
  dev_t parent_device = 0;
  ino_t parent_inode = 0;
  std::string path;
};

// The first line: "DEV INO PDEV PINO" or "to come PDEV PINO" (the parent's part absent in
// records of earlier builds); the second, the path.
std::string record_text(const std::string& recorded, const struct stat* st) {
  std::string head = st ? std::to_string(st->st_dev) + " " + std::to_string(st->st_ino)
                        : std::string(kToCome);
  struct stat parent {};
  const std::filesystem::path folder = std::filesystem::path(recorded).parent_path();
  if (!folder.empty() && ::stat(folder.c_str(), &parent) == 0)
    head += " " + std::to_string(parent.st_dev) + " " + std::to_string(parent.st_ino);
  return head + "\n" + recorded;
}

std::optional<Record> parse_record(const std::string& text) {
  const std::size_t line = text.find('\n');
  if (line == std::string::npos) return std::nullopt;
  Record record;
  record.path = text.substr(line + 1);
  std::string_view head = std::string_view(text).substr(0, line);
  std::vector<unsigned long long> numbers;
  if (head.starts_with(kToCome)) {
    record.to_come = true;
    head.remove_prefix(kToCome.size());
  }
  for (std::string_view piece : split(head, ' ')) {
    if (piece.empty()) continue;
    unsigned long long value = 0;
    if (std::from_chars(piece.data(), piece.data() + piece.size(), value).ec != std::errc())
      return std::nullopt;
    numbers.push_back(value);
  }
  std::size_t at = 0;
  if (!record.to_come) {
    if (numbers.size() < 2) return std::nullopt;
    record.device = static_cast<dev_t>(numbers[0]);
    record.inode = static_cast<ino_t>(numbers[1]);
    at = 2;
  }
  if (numbers.size() == at + 2) {
    record.has_parent = true;
    record.parent_device = static_cast<dev_t>(numbers[at]);
    record.parent_inode = static_cast<ino_t>(numbers[at + 1]);
  } else if (numbers.size() != at) {
    return std::nullopt;
  }
  return record;
}

// Guards the record's own write: a recovery folder on a file system without unnamed files
// writes through a named temporary, whose record is not asked for again.
thread_local bool writing_record = false;

// The record, whole or not at all: written through an atomic replacement (an unnamed file
// linked over the name), so a full disk or a kill leaves the earlier record or none, never an
// empty or cut one. False with errno when it could not be written.
bool write_record(const std::string& recorded, const std::string& text) {
  if (writing_record) return true;
  writing_record = true;
  CommitHookPause no_test_steps;
  int error = 0;
  try {
    ready_older_copies_folder();
    replace_file_atomically(record_of(recorded), text,
                            ReplaceOptions{.owner_only = true, .flush = false});
  } catch (const FileError& e) {
    error = e.error_number();
  }
  writing_record = false;
  return error == 0 || (errno = error, false);
}

// Whether the folder's mark names it (the write facility's, set where attributes are taken).
bool marked_as(int fd, const std::filesystem::path& path) {
  char value[256];
  const ssize_t length = ::fgetxattr(fd, kReplacementMark, value, sizeof value);
  return length > 0 && std::string_view(value, static_cast<std::size_t>(length)) ==
                           path.filename().string();
}

bool same_identity(const struct stat& st, dev_t device, ino_t inode) {
  return st.st_dev == device && st.st_ino == inode;
}

// Where the temporary stands now when the folder it was made in was renamed since (a target's
// folder renamed away mid-copy and made again): that folder is looked for by its identity among
// the entries of the folder above it, and the temporary's name in it. None when the folder is
// still at its path, or is not found there.
std::optional<std::string> moved_path(const Record& record) {
  if (!record.has_parent) return std::nullopt;
  const std::filesystem::path recorded(record.path);
  const std::filesystem::path parent = recorded.parent_path(), above = parent.parent_path();
  struct stat st {};
  if (::stat(parent.c_str(), &st) == 0 &&
      same_identity(st, record.parent_device, record.parent_inode))
    return std::nullopt;
  UniqueFd above_fd(::open(above.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!above_fd.valid()) return std::nullopt;
  UniqueFd listing(::dup(above_fd.get()));
  DIR* dir = listing.valid() ? ::fdopendir(listing.get()) : nullptr;
  if (!dir) return std::nullopt;
  listing.release();
  std::optional<std::string> found;
  constexpr int kMostLooked = 100000;  // a folder above of any size costs a bounded look
  int looked = 0;
  while (dirent* entry = ::readdir(dir)) {
    if (++looked > kMostLooked) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (::fstatat(above_fd.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode) && same_identity(st, record.parent_device, record.parent_inode)) {
      found = (above / entry->d_name / recorded.filename()).string();
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// What one record names, removed when it is abandoned: held by no one, still the file or folder
// recorded (or, for a folder, marked as itself), never through a link; where the folder it was
// made in was renamed, found in it where it is now. A record of a temporary to come names one
// that may have been made before the kill: only empty, it goes. Answers whether the record goes
// too (not while its temporary is held, or while one to come is young).
bool settle(const std::filesystem::path& record_file, const std::string& text,
            std::string& removed) {
  const std::optional<Record> record = parse_record(text);
  if (!record) return true;
  if (record->to_come) {
    struct stat own {};
    if (::stat(record_file.c_str(), &own) != 0 ||
        std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(own.st_mtim.tv_sec) <
            kToComeGrace)
      return false;
  }
  std::string path = record->path;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {}, named {};
  if (!fd.valid() && errno == ENXIO && record->to_come) {
    // A socket a child makes under a name known before it starts (LibreOffice's pipe): it
    // cannot be opened or locked, so only one of this user's, recorded to come, goes.
    if (::lstat(path.c_str(), &named) == 0 && S_ISSOCK(named.st_mode) &&
        named.st_uid == ::geteuid() && ::unlink(path.c_str()) == 0)
      removed = path;
    return true;
  }
  const bool here = fd.valid() && ::fstat(fd.get(), &st) == 0 &&
                    (record->to_come || same_identity(st, record->device, record->inode));
  if (!here) {
    if (std::optional<std::string> moved = moved_path(*record)) {
      UniqueFd there(::open(moved->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (there.valid()) {
        fd = std::move(there);
        path = *moved;
      }
    }
  }
  if (!fd.valid()) return true;  // gone, or a link now: nothing of ours
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;  // held: still being written
  if (::fstat(fd.get(), &st) != 0 || ::lstat(path.c_str(), &named) != 0 ||
      !same_identity(named, st.st_dev, st.st_ino))
    return true;
  const bool folder = S_ISDIR(st.st_mode);
  if (!folder && !S_ISREG(st.st_mode)) return true;
  const bool same = !record->to_come && same_identity(st, record->device, record->inode);
  if (folder && (same || marked_as(fd.get(), path))) {
    remove_own_folder(path);
    removed = path;
  } else if (folder && record->to_come) {
    if (::rmdir(path.c_str()) == 0) removed = path;  // made and left before it was recorded
  } else if (!folder && (same || (record->to_come && st.st_size == 0))) {
    if (st.st_nlink > 1) ::fremovexattr(fd.get(), kReplacementMark);  // a twin's other name
    if (::unlink(path.c_str()) == 0) removed = path;
  }
  return true;
}

}  // namespace

void remove_own_folder(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (!ec) return;
  ::chmod(path.c_str(), 0700);
  for (std::filesystem::recursive_directory_iterator it(path, ec), end; !ec && it != end;
       it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  std::filesystem::remove_all(path, ec);
}

bool record_temporary(const std::string& path, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  const std::string recorded = recorded_form(path);
  return write_record(recorded, record_text(recorded, &st));
}

void record_temporary_to_come(const std::string& path) {
  const std::string recorded = recorded_form(path);
  if (!write_record(recorded, record_text(recorded, nullptr))) throw FileError(errno);
}

void forget_temporary(const std::string& path) {
  ::unlink(record_of(recorded_form(path)).c_str());
}

bool is_recorded_temporary(const std::string& path, const struct stat& st) {
  const std::string recorded = recorded_form(path);
  try {
    const std::optional<Record> record = parse_record(read_file(record_of(recorded), 4096));
    return record && !record->to_come && record->path == recorded &&
           same_identity(st, record->device, record->inode);
  } catch (const FileError&) {
    return false;
  }
}

std::vector<std::string> remove_recorded_temporaries() {
  std::vector<std::string> removed;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(older_copies_folder(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) continue;
    std::string text;
    try {
      text = read_file(it->path(), 8192);
    } catch (const FileError&) {
      continue;
    }
    std::string gone;
    const bool settled = settle(it->path(), text, gone);
    if (!gone.empty()) removed.push_back(gone);
    // Only while it still says what was read: a writer may have recorded that name again since.
    if (settled) {
      try {
        if (read_file(it->path(), 8192) == text) ::unlink(it->path().c_str());
      } catch (const FileError&) {
      }
    }
  }
  return removed;
}

}  // namespace halcyra::util
