// Copies published through an AtomicReplacement, and moves that never replace what is at the
// target's name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>

#include "util/files.hpp"
#include "util/files_open.hpp"
#include "util/files_tree.hpp"
#include "util/unique_fd.hpp"

namespace halcyra::util {

using Descriptor = UniqueFd;

FileVersion file_version(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw FileError(errno);
  auto nanoseconds = [](const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
  };
  return {static_cast<std::int64_t>(st.st_size), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

SourceChangedError::SourceChangedError() : Error("源文件在复制中被修改") {}

std::filesystem::path copy_file_atomically(const std::filesystem::path& source,
                                           const std::filesystem::path& target,
                                           ReplaceOptions options, std::stop_token stop) {
  Descriptor in(::open(system_path(source), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) throw FileError(errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) throw FileError(errno);
  if (S_ISDIR(st.st_mode)) throw FileError(EISDIR);
  struct stat old {};
  const bool existed = ::stat(target.c_str(), &old) == 0;
  AtomicReplacement file(target, options);
  if (!existed && !options.owner_only) set_file_mode(file.fd(), st.st_mode & 0777);
  // A regular file is copied as the version it was when opened: no byte past its size then,
  // and only when it is still that version at the end (a source cut short, grown or written
  // while it is read would otherwise publish bytes of neither version). An end before that
  // size with the version unchanged is a file system's own (a pseudo-file); a pipe, a device
  // or a file of no size is read to its end.
  const bool regular = S_ISREG(st.st_mode);
  const FileVersion opened = file_version(in.get());
  std::uint64_t left = regular && opened.size > 0 ? static_cast<std::uint64_t>(opened.size)
                                                  : ~std::uint64_t{0};
  // The kernel copies where it can (and shares blocks where the file system does); a pair
  // of file systems it cannot copy between gets reads and writes.
  bool kernel_copy = true;
  std::string buffer;
  std::uint64_t copied = 0;
  // A copy that can be stopped goes in pieces small enough for a stop to end it at once.
  const std::uint64_t piece = stop.stop_possible() ? std::uint64_t{64} << 20 : std::uint64_t{1} << 30;
  while (left > 0) {
    if (stop.stop_requested()) throw FileError(ECANCELED);
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece));
    ssize_t n;
    if (kernel_copy) {
      n = ::copy_file_range(in.get(), nullptr, file.fd(), nullptr, want, 0);
      if (n < 0 && errno != EINTR) {
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP &&
            errno != EPERM)
          throw FileError(errno);
        kernel_copy = false;
        continue;
      }
      // Bytes the kernel placed start their write-back as the copy goes, as written ones do.
      if (n > 0) file.wrote(copied, static_cast<std::uint64_t>(n));
    } else {
      if (buffer.empty()) buffer.resize(1u << 20);
      n = ::read(in.get(), buffer.data(), std::min(buffer.size(), want));
      if (n < 0 && errno != EINTR) throw FileError(errno);
      if (n > 0) file.write(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    if (n < 0) continue;  // interrupted
    if (n == 0) break;
    copied += static_cast<std::uint64_t>(n);
    left -= std::min(left, static_cast<std::uint64_t>(n));
  }
  if (regular && file_version(in.get()) != opened) throw SourceChangedError();
  file.commit();
  return file.target();
}

std::filesystem::path move_file_without_replacing(const std::filesystem::path& from,
                                                  const std::filesystem::path& to,
                                                  bool first_free_name) {
  system_path(from);
  system_path(to);
  const int names = first_free_name ? 10000 : 1;
  int error = EEXIST;
  for (int n = 0; n < names && error == EEXIST; ++n) {
    const std::filesystem::path name = numbered_file_name(to, n);
    try {
      rename_without_replacing(from, name);
      return name;
    } catch (const FileError& e) {
      error = e.error_number();
    }
  }
  if (error != EXDEV) throw FileError(error);
  // Across file systems: the move of the tree facility, which takes only a free name and removes
  // the source only once the copy is on the disk and the source still the version copied.
  for (int n = 0; n < names; ++n) {
    const std::filesystem::path name = numbered_file_name(to, n);
    try {
      move_across_file_systems(from, name);
      return name;
    } catch (const FileError& e) {
      if (e.error_number() != EEXIST) throw;
    }
  }
  throw FileError(EEXIST);
}

}  // namespace halcyra::util
