#include "tests/support/full_disk.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tests/support/file_fixture.hpp"

namespace halcyra::testing {

std::string run_on_own_tmpfs(const std::filesystem::path& folder, const std::string& size,
                             const std::function<std::string()>& body) {
  return run_in_child([&]() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0)
      return std::string(kNoPrivateMount) + "unshare: " + std::strerror(errno);
    // Mounts made here stay in this namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string(kNoPrivateMount) + "private /: " + std::strerror(errno);
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0)
      return std::string(kNoPrivateMount) + "tmpfs: " + std::strerror(errno);
    return body();
  });
}

void fill_disk(const std::filesystem::path& folder) {
  const std::string filler = (folder / "filler").string();
  int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  static const std::string block(1 << 16, 'f');
  for (std::size_t size = block.size(); size > 0;) {
    ssize_t n = ::write(fd, block.data(), size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) size /= 2;  // the last pages are filled in smaller pieces
  }
  ::close(fd);
}

}  // namespace halcyra::testing
