#include "util/files_open.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "util/error_texts.hpp"

namespace halcyra::util {

namespace {

std::string special_text(mode_t mode) {
  const char* kind = S_ISFIFO(mode)   ? "命名管道"
                     : S_ISSOCK(mode) ? "套接字"
                     : S_ISCHR(mode)  ? "字符设备"
                     : S_ISBLK(mode)  ? "块设备"
                                      : "未知类型";
  return std::string("不是普通文件（") + kind + "）";
}

}  // namespace

const char* system_path(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (std::memchr(text.data(), '\0', text.size()) != nullptr)
    throw FileError::with_text(EINVAL, kNulInPathText);
  return text.c_str();
}

NotRegularFileError::NotRegularFileError(mode_t mode)
    : FileError(WholeText{}, EINVAL, special_text(mode)) {}

bool is_special_file(mode_t mode) {
  return S_ISFIFO(mode) || S_ISSOCK(mode) || S_ISCHR(mode) || S_ISBLK(mode);
}

UniqueFd open_regular_file(const std::filesystem::path& path, int flags, unsigned mode) {
  const char* name = system_path(path);
  UniqueFd fd(::open(name, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
  if (!fd.valid()) {
    const int error = errno;
    // A named pipe without a reader refuses a writer (ENXIO), as a socket refuses any open:
    // said as what it is rather than as the system's "No such device or address".
    struct stat st {};
    if (::stat(name, &st) == 0 && is_special_file(st.st_mode)) throw NotRegularFileError(st.st_mode);
    throw FileError(error);
  }
  return regular_file_opened(std::move(fd));
}

UniqueFd regular_file_opened(UniqueFd fd) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw FileError(errno);
  if (S_ISDIR(st.st_mode)) throw FileError(EISDIR);
  if (!S_ISREG(st.st_mode)) throw NotRegularFileError(st.st_mode);
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status >= 0) ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK);
  return fd;
}

FileSeen file_seen(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw FileError(errno);
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          file_version(fd)};
}

ChangedSinceReadError::ChangedSinceReadError(const std::string& path_text)
    : Error("文件在读取后已被其他程序修改: " + path_text) {}

namespace {

std::int64_t nanoseconds(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace

void check_still_the_file_read(const std::filesystem::path& target, const FileSeen& seen) {
  struct stat st {};
  if (::lstat(system_path(target), &st) != 0) throw ChangedSinceReadError(path_text(target));
  const FileSeen now{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     {static_cast<std::int64_t>(st.st_size), nanoseconds(st.st_mtim),
                      nanoseconds(st.st_ctim)}};
  if (now != seen) throw ChangedSinceReadError(path_text(target));
}

void refuse_special_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(system_path(path), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) throw FileError(EISDIR);
  if (!S_ISREG(st.st_mode)) throw NotRegularFileError(st.st_mode);
}

}  // namespace halcyra::util
