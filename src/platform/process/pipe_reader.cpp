#include "platform/process/pipe_reader.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "platform/process/child_process.hpp"
#include "platform/process/child_process_internal.hpp"

namespace halcyra::platform {

std::shared_ptr<ChildEndWatch> ChildEndWatch::of(pid_t pid) {
  auto watch = std::make_shared<ChildEndWatch>();
  watch->ended.reset(open_pidfd(pid));
  watch->stopped.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  return watch;
}

void ChildEndWatch::stop() {
  std::uint64_t one = 1;
  if (stopped.valid()) (void)!::write(stopped.get(), &one, sizeof one);
}

int write_to_child_input(int fd, std::string_view bytes, const ChildEndWatch& watch,
                         std::chrono::steady_clock::time_point deadline) {
  return write_to_child_input(fd, bytes,
                              ChildInputEnd{watch.ended.get(), watch.stopped.get(), deadline});
}

ChildPipeReader::ChildPipeReader(int fd, std::shared_ptr<ChildEndWatch> watch)
    : pipe_(fd), watch_(std::move(watch)) {
  // Read first, wait only when there is nothing: a stream that flows costs no poll per read.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

bool ChildPipeReader::watch(int timeout_ms, bool with_pipe) {
  pollfd fds[3] = {{with_pipe ? pipe_.get() : -1, POLLIN, 0},
                   {watch_ ? watch_->ended.get() : -1, POLLIN, 0},
                   {watch_ ? watch_->stopped.get() : -1, POLLIN, 0}};
  if (::poll(fds, 3, timeout_ms) < 0) return errno == EINTR;
  if (fds[1].revents != 0) {
    // The child has ended: what the pipe holds now is the rest of its output.
    int held = 0;
    if (::ioctl(pipe_.get(), FIONREAD, &held) != 0) held = 0;
    left_ = static_cast<std::size_t>(held);
    draining_ = true;
  } else if (fds[2].revents != 0) {
    stopped_ = true;
  }
  return true;
}

void ChildPipeReader::pause_until(std::chrono::steady_clock::time_point until) {
  while (!stopped_ && !draining_) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    if (!watch(static_cast<int>(std::min<long long>(ms, 60'000)), false)) return;
  }
}

ssize_t ChildPipeReader::read(char* buffer, std::size_t size) {
  for (;;) {
    if (stopped_) return 0;
    if (draining_) {
      if (left_ == 0) return 0;
      size = std::min(size, left_);
    } else if (++reads_since_look_ >= kReadsBetweenLooks) {
      // A holder that writes without a pause never lets the read wait: look now and then.
      reads_since_look_ = 0;
      if (!watch(0, false)) return -errno;
      continue;
    }
    ssize_t n = ::read(pipe_.get(), buffer, size);
    if (n >= 0) {
      if (draining_) left_ = n == 0 ? 0 : left_ - static_cast<std::size_t>(n);
      return n;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN || draining_) return -errno;
    if (!watch(-1, true)) return -errno;
  }
}

}  // namespace halcyra::platform
