#include "platform/pipe_reader.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

namespace halcyra::platform {

std::shared_ptr<ChildEndWatch> ChildEndWatch::of(pid_t pid) {
  auto watch = std::make_shared<ChildEndWatch>();
  watch->ended.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  watch->stopped.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  return watch;
}

void ChildEndWatch::stop() {
  std::uint64_t one = 1;
  if (stopped.valid()) (void)!::write(stopped.get(), &one, sizeof one);
}

ChildPipeReader::ChildPipeReader(int fd, std::shared_ptr<ChildEndWatch> watch)
    : pipe_(fd), watch_(std::move(watch)) {}

ssize_t ChildPipeReader::read(char* buffer, std::size_t size) {
  for (;;) {
    if (!draining_) {
      pollfd fds[3] = {{pipe_.get(), POLLIN, 0},
                       {watch_ ? watch_->ended.get() : -1, POLLIN, 0},
                       {watch_ ? watch_->stopped.get() : -1, POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return -errno;
      }
      if (fds[1].revents != 0) {
        // The child has ended: what the pipe holds now is the rest of its output.
        int held = 0;
        if (::ioctl(pipe_.get(), FIONREAD, &held) != 0) held = 0;
        left_ = static_cast<std::size_t>(held);
        draining_ = true;
      } else if (fds[2].revents != 0) {
        return 0;
      } else if (fds[0].revents == 0) {
        continue;
      }
    }
    if (draining_) {
      if (left_ == 0) return 0;
      size = std::min(size, left_);
    }
    ssize_t n = ::read(pipe_.get(), buffer, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    if (draining_) left_ = n == 0 ? 0 : left_ - static_cast<std::size_t>(n);
    return n;
  }
}

}  // namespace halcyra::platform
