// A copy publishes only the version its source had: a source cut short or grown while the copy
// reads it fails the copy and leaves the older target; an unchanged one is copied whole. The
// change is made when the copy first reads the source, held there by a fanotify permission
// event (so no timing decides whether it lands mid-copy).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/file_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/files.hpp"

namespace halcyra::util {
namespace {

namespace fs = std::filesystem;
using halcyra::testing::read_file;
using halcyra::testing::TempDir;

// Holds every read of the file until change has run once (at the first read), then lets them
// all through. Invalid where the system gives no permission events (no privilege).
class ChangeAtFirstRead {
 public:
  ChangeAtFirstRead(const fs::path& file, std::function<void()> change)
      : change_(std::move(change)) {
    fan_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
    if (fan_ < 0) return;
    if (::fanotify_mark(fan_, FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD, file.c_str()) != 0) {
      ::close(fan_);
      fan_ = -1;
      return;
    }
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
  }
  ~ChangeAtFirstRead() {
    if (fan_ < 0) return;
    std::uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(stop_);
    ::close(fan_);
  }
  bool valid() const { return fan_ >= 0; }
  bool changed() const { return changed_; }

 private:
  void serve() {
    alignas(fanotify_event_metadata) char buffer[4096];
    for (;;) {
      pollfd fds[2] = {{fan_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      ssize_t n = ::read(fan_, buffer, sizeof buffer);
      if (n <= 0) continue;
      auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
      for (; FAN_EVENT_OK(event, n); event = FAN_EVENT_NEXT(event, n)) {
        if (!changed_) {
          change_();
          changed_ = true;
        }
        fanotify_response answer{event->fd, FAN_ALLOW};
        (void)!::write(fan_, &answer, sizeof answer);
        if (event->fd >= 0) ::close(event->fd);
      }
    }
  }

  std::function<void()> change_;
  int fan_ = -1;
  int stop_ = -1;
  std::atomic<bool> changed_ = false;
  std::thread thread_;
};

TEST(CopySource, ACopyPublishesOnlyTheVersionItsSourceHad) {
  TempDir dir;
  const fs::path source = dir.path() / "source.bin";
  const fs::path target = dir.path() / "target.bin";
  const std::string bytes(16u << 20, 's');
  struct Case {
    const char* what;
    std::function<void()> change;  // none: the source stays as it is
  };
  const Case cases[] = {
      {"cut short", [&] { fs::resize_file(source, 1u << 20); }},
      {"grown", [&] { std::ofstream(source, std::ios::binary | std::ios::app) << "tail"; }},
      {"written in place, its size kept",
       [&] { std::fstream(source, std::ios::binary | std::ios::in | std::ios::out) << "new"; }},
      {"unchanged", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(source, std::ios::binary | std::ios::trunc) << bytes;
    std::ofstream(target, std::ios::binary | std::ios::trunc) << "the older copy";
    ChangeAtFirstRead watch(source, c.change ? c.change : [] {});
    if (!watch.valid()) GTEST_SKIP() << "no fanotify permission events: " << std::strerror(errno);
    if (!c.change) {
      copy_file_atomically(source, target);
      EXPECT_TRUE(watch.changed());  // the copy read through the watch
      EXPECT_TRUE(read_file(target) == bytes);
      continue;
    }
    try {
      copy_file_atomically(source, target);
      ADD_FAILURE() << "the copy succeeded";
    } catch (const SourceChangedError& e) {
      EXPECT_STREQ(e.what(), "源文件在复制中被修改");
    }
    EXPECT_TRUE(watch.changed());
    EXPECT_EQ(read_file(target), "the older copy");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path()))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"source.bin", "target.bin"}));
  }
}

}  // namespace
}  // namespace halcyra::util
