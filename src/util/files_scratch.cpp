#include "util/files_scratch.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "util/files.hpp"
#include "util/files_older_copies.hpp"
#include "util/ids.hpp"

namespace halcyra::util {

std::filesystem::path system_temporary_folder() {
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
  return ec || folder.empty() ? std::filesystem::path("/tmp") : folder;
}

UniqueFd unnamed_scratch_file() {
  std::vector<std::string> folders;
  if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir && *tmpdir) folders.emplace_back(tmpdir);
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
