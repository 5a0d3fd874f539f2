// What is made in a folder while a job runs, told by the kernel (inotify) rather than looked at
// now and then: every name created or moved into the folder from the object's start until
// names() is asked, even one that was gone again by then.
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>

namespace halcyra::testing {

class FolderCreations {
 public:
  explicit FolderCreations(const std::filesystem::path& folder)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0 || ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MOVED_TO) < 0)
      throw std::runtime_error("inotify on " + folder.string() + " failed");
  }
  ~FolderCreations() { ::close(fd_); }
  FolderCreations(const FolderCreations&) = delete;
  FolderCreations& operator=(const FolderCreations&) = delete;

  // The names made so far.
  std::set<std::string> names() {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0) names_.insert(event->name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return names_;
  }

 private:
  int fd_;
  std::set<std::string> names_;
};

}  // namespace halcyra::testing
