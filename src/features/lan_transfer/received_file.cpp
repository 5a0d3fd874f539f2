#include "features/lan_transfer/received_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/error.hpp"
#include "util/files.hpp"
#include "util/ids.hpp"

namespace halcyra::lan_transfer {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
// More free names than anyone sends of one name; past them the upload fails.
constexpr int kNameTries = 10000;

}  // namespace

ReceivedFile::ReceivedFile(const std::filesystem::path& destination,
                           const std::filesystem::path& relative)
    : folder_(destination), name_(relative.filename().string()) {
  // The destination itself is the user's choice and may be a link.
  dir_ = util::UniqueFd(::open(destination.c_str(), kFolderFlags));
  if (!dir_.valid()) util::throw_os_error(errno);
  for (const auto& part : relative.parent_path()) {
    std::string component = part.string();
    if (::mkdirat(dir_.get(), component.c_str(), 0777) != 0 && errno != EEXIST)
      util::throw_os_error(errno);
    util::UniqueFd next(::openat(dir_.get(), component.c_str(), kFolderFlags | O_NOFOLLOW));
    if (!next.valid()) util::throw_os_error(errno);
    dir_ = std::move(next);
    folder_ /= component;
  }
}

ReceivedFile::~ReceivedFile() {
  file_ = util::UniqueFd();
  if (!temporary_.empty()) ::unlinkat(dir_.get(), temporary_.c_str(), 0);
}

void ReceivedFile::create() {
  for (int attempt = 0;; ++attempt) {
    std::string name = ".receiving-" + util::new_uuid_v4() + ".part";
    int fd = ::openat(dir_.get(), name.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      file_ = util::UniqueFd(fd);
      temporary_ = name;
      return;
    }
    if (errno != EEXIST || attempt >= 16) util::throw_os_error(errno);
  }
}

void ReceivedFile::write(const char* data, std::size_t size) {
  util::write_all(file_.get(), std::string_view(data, size));
}

std::filesystem::path ReceivedFile::keep() {
  // A full disk or a failing network file system may only tell at the close.
  if (!file_.close()) util::throw_os_error(errno);
  std::filesystem::path announced(name_);
  std::string stem = announced.stem().string(), extension = announced.extension().string();
  for (int n = 0; n < kNameTries; ++n) {
    std::string candidate =
        n == 0 ? name_ : stem + " (" + std::to_string(n) + ")" + extension;
    int moved = ::renameat2(dir_.get(), temporary_.c_str(), dir_.get(), candidate.c_str(),
                            RENAME_NOREPLACE);
    if (moved != 0 && errno == EINVAL) {
      // A file system without the no-replace move: a hard link fails the same way on a taken name.
      moved = ::linkat(dir_.get(), temporary_.c_str(), dir_.get(), candidate.c_str(), 0);
      if (moved == 0) ::unlinkat(dir_.get(), temporary_.c_str(), 0);
    }
    if (moved == 0) {
      temporary_.clear();
      return folder_ / candidate;
    }
    if (errno != EEXIST) util::throw_os_error(errno);
  }
  util::throw_os_error(EEXIST);
}

}  // namespace halcyra::lan_transfer
