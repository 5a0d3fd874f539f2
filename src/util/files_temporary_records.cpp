// The records of the temporaries the program makes where a kill would leave them (named
// temporaries in the user's folders, the hidden trees of folder copies, a job's scratch files and
// folders), kept in the recovery folder: what proves one the program's where no mark can be
// set, and what the start removes after a kill.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "util/files.hpp"
#include "util/files_older_copies.hpp"
#include "util/hash.hpp"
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

std::string record_text(const std::string& recorded, const struct stat& st) {
  return std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + "\n" + recorded;
}

void write_record(const std::string& recorded, const std::string& text) {
  try {
    ready_older_copies_folder();
    write_file(record_of(recorded), text, true);
  } catch (const FileError&) {
    // Without a record the temporary is only not proved the program's (where no mark can be set).
  }
}

// Whether the folder's mark names it (the write facility's, set where attributes are taken).
bool marked_as(int fd, const std::filesystem::path& path) {
  char value[256];
  const ssize_t length = ::fgetxattr(fd, kReplacementMark, value, sizeof value);
  return length > 0 && std::string_view(value, static_cast<std::size_t>(length)) ==
                           path.filename().string();
}

// What one record names, removed when it is abandoned: held by no one, still the file or folder
// recorded (or, for a folder, marked as itself), never through a link. A record of a temporary
// to come names one that may have been made before the kill: only empty, it goes. Answers
// whether the record goes too (not while its temporary is held, or while one to come is young).
bool settle(const std::filesystem::path& record, const std::string& text, std::string& removed) {
  const std::size_t line = text.find('\n');
  if (line == std::string::npos) return true;
  const std::string path = text.substr(line + 1);
  const bool to_come = std::string_view(text).substr(0, line) == kToCome;
  if (to_come) {
    struct stat own {};
    if (::stat(record.c_str(), &own) != 0 ||
        std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(own.st_mtim.tv_sec) <
            kToComeGrace)
      return false;
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return true;  // gone, or a link now: nothing of ours
  struct stat st {}, named {};
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;  // held: still being written
  if (::fstat(fd.get(), &st) != 0 || ::lstat(path.c_str(), &named) != 0 ||
      named.st_dev != st.st_dev || named.st_ino != st.st_ino)
    return true;
  const bool folder = S_ISDIR(st.st_mode);
  if (!folder && !S_ISREG(st.st_mode)) return true;
  const bool same = !to_come && record_text(path, st) == text;
  if (folder && (same || marked_as(fd.get(), path))) {
    remove_own_folder(path);
    removed = path;
  } else if (folder && to_come) {
    if (::rmdir(path.c_str()) == 0) removed = path;  // made and left before it was recorded
  } else if (!folder && (same || (to_come && st.st_size == 0))) {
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

void record_temporary(const std::string& path, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  const std::string recorded = recorded_form(path);
  write_record(recorded, record_text(recorded, st));
}

void record_temporary_to_come(const std::string& path) {
  const std::string recorded = recorded_form(path);
  write_record(recorded, std::string(kToCome) + "\n" + recorded);
}

void forget_temporary(const std::string& path) {
  ::unlink(record_of(recorded_form(path)).c_str());
}

bool is_recorded_temporary(const std::string& path, const struct stat& st) {
  const std::string recorded = recorded_form(path);
  try {
    return read_file(record_of(recorded), 4096) == record_text(recorded, st);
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
