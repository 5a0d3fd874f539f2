// The records of named temporaries made in the user's folders, kept in the recovery folder: what
// proves one the program's own where no mark can be set, and what the start removes after a kill.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "util/files.hpp"
#include "util/files_older_copies.hpp"
#include "util/hash.hpp"

namespace halcyra::util {

namespace {

constexpr std::string_view kPrefix = "temporary-", kSuffix = ".record";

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

}  // namespace

void record_temporary(const std::string& path, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  try {
    ready_older_copies_folder();
    const std::string recorded = recorded_form(path);
    write_file(record_of(recorded), record_text(recorded, st), true);
  } catch (const FileError&) {
    // Without a record the file is only not proved the program's (where no mark can be set).
  }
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
    const std::size_t line = text.find('\n');
    if (line == std::string::npos) {
      ::unlink(it->path().c_str());
      continue;
    }
    const std::string path = text.substr(line + 1);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        record_text(path, st) == text) {
      // Only once no writer holds it (each holds its lock while it runs), and still that file.
      const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      struct stat held {};
      if (fd < 0) continue;
      const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 &&
                        held.st_ino == st.st_ino && held.st_dev == st.st_dev;
      if (free && held.st_nlink > 1) ::fremovexattr(fd, kReplacementMark);  // a twin's other name
      if (free && ::unlink(path.c_str()) == 0) removed.push_back(path);
      ::close(fd);
      if (!free) continue;  // a write still running: its record stays
    }
    ::unlink(it->path().c_str());
  }
  return removed;
}

}  // namespace halcyra::util
