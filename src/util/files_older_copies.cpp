#include "util/files_older_copies.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string_view>
#include <system_error>

#include "util/files.hpp"
#include "util/ids.hpp"
#include "util/time.hpp"
#include "util/unique_fd.hpp"

namespace halcyra::util {

namespace {

// As set by the app; none until then.
std::atomic<std::shared_ptr<const std::filesystem::path>> older_copies;

}  // namespace

// The folder for older copies, made private where it is missing. A fallback in the shared
// temporary folder must be the process's own (another user may have made it first).
std::filesystem::path ready_older_copies_folder() {
  const std::filesystem::path folder = older_copies_folder();
  std::error_code ec;
  std::filesystem::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    throw FileError(errno, "the older content could not be kept in " + path_text(folder) + ": ");
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    throw FileError(EPERM, "the folder for older copies " + path_text(folder) +
                               " is not this program's own: ");
  return folder;
}

// Copies the open file's whole content into a new file of the older copies' folder and flushes
// it there; answers its path. Throws FileError, having written nothing over the target.
std::string keep_older_copy(int from, const std::filesystem::path& target) {
  const std::filesystem::path folder = ready_older_copies_folder();
  std::string stamp = format_rfc3339_millis_z(std::chrono::system_clock::now());
  for (char& c : stamp)
    if (c == ':') c = '-';
  const std::string base = target.filename().string().substr(0, 200);
  UniqueFd out;
  std::string path;
  for (int attempt = 0; out.get() < 0; ++attempt) {
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(random_u32()));
    path = (folder / (base + ".older-" + stamp + "-" + digits)).string();
    out.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (out.get() < 0 && (errno != EEXIST || attempt == 16))
      throw FileError(errno, "the older content could not be kept in " + path_text(folder) + ": ");
  }
  try {
    char buffer[65536];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(from, buffer, sizeof buffer, at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw FileError(errno);
      if (n == 0) break;
      write_all(out.get(), std::string_view(buffer, static_cast<std::size_t>(n)));
      at += n;
    }
    if (::fsync(out.get()) != 0 || !out.close()) throw FileError(errno);
  } catch (const FileError& e) {
    ::unlink(path.c_str());
    throw FileError(e.error_number(), "the older content could not be kept in " + path + ": ");
  }
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return path;
}

void set_older_copies_folder(const std::filesystem::path& folder) {
  older_copies = std::make_shared<const std::filesystem::path>(folder);
}

std::filesystem::path older_copies_folder() {
  if (const auto folder = older_copies.load(); folder && !folder->empty()) return *folder;
  std::error_code ec;
  std::filesystem::path temporary = std::filesystem::temp_directory_path(ec);
  if (ec) temporary = "/tmp";
  return temporary / ("halcyra-recovery-" + std::to_string(::geteuid()));
}

}  // namespace halcyra::util
