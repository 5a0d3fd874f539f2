// A descriptor readable once a std::stop_token is raised: the stop a run of a child takes
// (run_child_to_end's stop_fd, ChildProcess::wait_until's wake_fd, write_to_child_input's stop)
// for work that a token stops (a workflow node's limit, the run's stop).
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <system_error>

#include "util/unique_fd.hpp"

namespace halcyra::platform {

class StopFd {
 public:
  // Throws std::system_error when no eventfd can be had.
  explicit StopFd(std::stop_token stop) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!fd_.valid()) throw std::system_error(errno, std::generic_category(), "eventfd");
    on_stop_.emplace(std::move(stop), std::function<void()>([fd = fd_.get()] {
                       const std::uint64_t one = 1;
                       (void)!::write(fd, &one, sizeof one);
                     }));
  }
  StopFd(const StopFd&) = delete;
  StopFd& operator=(const StopFd&) = delete;
  // Unregistered before the descriptor goes (members go in reverse order).
  ~StopFd() = default;

  int get() const { return fd_.get(); }

 private:
  util::UniqueFd fd_;
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
};

}  // namespace halcyra::platform
