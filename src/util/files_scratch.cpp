#include "util/files_scratch.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "util/files.hpp"
#include "util/files_older_copies.hpp"
#include "util/error_texts.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"

namespace halcyra::util {

std::string temporary_place_refusal(const std::filesystem::path& folder) {
  const std::string& text = folder.native();
  if (text.empty() || text.front() != '/') return "not an absolute path";
  if (!is_valid_utf8(text)) return "not valid UTF-8";
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return os_error_text(errno);
  if (!S_ISDIR(st.st_mode)) return "not a folder";
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    return "another user's (uid " + std::to_string(st.st_uid) + ")";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
    return "others may write into it and it is not sticky";
  // (Root may write into any folder; one whose owner took its own write away is read-only for
  // it too.)
  if (st.st_uid == ::geteuid() && (st.st_mode & S_IWUSR) == 0) return "not writable: read-only";
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    return "not writable: " + os_error_text(errno);
  return {};
}

std::filesystem::path system_temporary_folder(std::string& passed_over) {
  passed_over.clear();
  if (const char* tmpdir = ::secure_getenv("TMPDIR"); tmpdir && *tmpdir) {
    const std::filesystem::path folder(tmpdir);
    std::string refusal = temporary_place_refusal(folder);
    if (refusal.empty()) return folder;
    passed_over = "$TMPDIR " + to_valid_utf8(tmpdir) + " (" + refusal + ")";
  }
  return "/tmp";
}

std::filesystem::path system_temporary_folder() {
  std::string ignored;
  return system_temporary_folder(ignored);
}

namespace {

// The folder `name` in the folder `parent`, made 0700 when missing; taken only when it is this
// user's real folder that no one else may write into, then narrowed to 0700. Invalid (errno
// set) otherwise.
UniqueFd own_level(int parent, const std::string& name) {
  if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) return {};
  UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return {};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return {};
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) {
    errno = EPERM;
    return {};
  }
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) return {};
  return fd;
}

}  // namespace

OwnTemporaryFolder own_temporary_folder(std::string_view name) {
  return own_temporary_folder(name, system_temporary_folder());
}

OwnTemporaryFolder own_temporary_folder(std::string_view name, const std::filesystem::path& base) {
  std::vector<std::string> levels;
  for (std::size_t at = 0; at <= name.size();) {
    std::size_t slash = std::min(name.find('/', at), name.size());
    const std::string_view level = name.substr(at, slash - at);
    if (level == "." || level == "..") throw FileError(EINVAL);
    if (!level.empty()) levels.emplace_back(level);
    at = slash + 1;
  }
  if (levels.empty()) throw FileError(EINVAL);
  UniqueFd parent(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid()) throw FileError(errno, path_text(base) + ": ");
  OwnTemporaryFolder folder;
  // The Part's name, else this user's own beside it.
  for (const std::string& first : {levels[0], levels[0] + "-" + std::to_string(::geteuid())}) {
    UniqueFd fd = own_level(parent.get(), first);
    const int error = errno;
    if (fd.valid()) {
      folder.fd = std::move(fd);
      folder.path = base / first;
      break;
    }
    if (error != EPERM && error != EACCES && error != ELOOP && error != ENOTDIR)
      throw FileError(error, path_text(base / first) + ": ");
  }
  if (!folder.fd.valid())
    throw FileError(EPERM, path_text(base / levels[0]) + " and " +
                               path_text(base / (levels[0] + "-" + std::to_string(::geteuid()))) +
                               " are another user's: ");
  for (std::size_t i = 1; i < levels.size(); ++i) {
    folder.path /= levels[i];
    UniqueFd next = own_level(folder.fd.get(), levels[i]);
    const int error = errno;
    if (!next.valid()) throw FileError(error, path_text(folder.path) + ": ");
    folder.fd = std::move(next);
  }
  return folder;
}

UniqueFd unnamed_scratch_file() {
  std::vector<std::string> folders;
  // $TMPDIR only where the temporary places' rules take it, as for every other temporary.
  if (const std::filesystem::path temporary = system_temporary_folder(); temporary != "/tmp")
    folders.push_back(temporary.string());
  folders.emplace_back("/var/tmp");
  folders.emplace_back("/tmp");
  for (const std::string& folder : folders) {
    UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd.valid()) return fd;
    std::string path = folder + "/halcyra-answer-XXXXXX";
    fd.reset(::mkostemp(path.data(), O_CLOEXEC));
    if (fd.valid()) {
      ::unlink(path.c_str());
      return fd;
    }
  }
  return {};
}

ScratchFolder::ScratchFolder(const std::filesystem::path& parent, std::string_view prefix) {
  for (int attempt = 0;; ++attempt) {
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(random_u32()));
    path_ = parent / (std::string(prefix) + digits);
    // Recorded before it is made, so that a kill in the moment after leaves nothing unknown.
    record_temporary_to_come(path_.string());
    if (::mkdir(path_.c_str(), 0700) == 0) break;
    const int error = errno;
    forget_temporary(path_.string());
    if (error != EEXIST || attempt == 16) throw FileError(error);
  }
  fd_.reset(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (fd_.get() < 0 || ::fstat(fd_.get(), &st) != 0 || st.st_uid != ::geteuid()) {
    const int error = fd_.get() < 0 ? errno : EPERM;
    ::rmdir(path_.c_str());
    forget_temporary(path_.string());
    throw FileError(error);
  }
  // Held while the job runs: no sweep takes it meanwhile.
  ::flock(fd_.get(), LOCK_EX);
  record_temporary(path_.string(), fd_.get());
}

ScratchFolder::~ScratchFolder() {
  if (!kept_) remove_own_folder(path_);  // still locked, so no sweep meets it
  forget_temporary(path_.string());
}

void ScratchFolder::kept() { kept_ = true; }

}  // namespace halcyra::util
