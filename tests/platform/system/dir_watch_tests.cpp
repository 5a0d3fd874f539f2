// The inotify folder watcher: a move inside the tree paired, a move out and in as halves, a
// renamed folder keeps being watched under its new name, and a non-recursive watch.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/system/dir_watch.hpp"
#include "tests/support/temp_dir.hpp"

namespace halcyra::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The changes a watcher handed over, as "kind:path[>path]" relative to the folder.
class Recorder {
 public:
  explicit Recorder(std::string root) : root_(std::move(root)) {}
  void operator()(const DirChange& change) {
    static const char* kinds[] = {"created", "modified", "renamed", "removed", "overflow"};
    std::string line = kinds[static_cast<int>(change.kind)];
    for (std::size_t i = 0; i < change.paths.size(); ++i)
      line += (i ? ">" : ":") + change.paths[i].substr(std::min(root_.size() + 1, change.paths[i].size()));
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
    changed_.notify_all();
  }
  // Waits until the line arrived; the lines so far either way.
  std::vector<std::string> wait_for(const std::string& line) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, 3s, [&] {
      return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    });
    return lines_;
  }

 private:
  std::string root_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(DirWatch, MovesArePairedAndRenamedFoldersStayWatched) {
  testing::TempDir dir;
  fs::path root = dir.path() / "w";
  fs::path outside = dir.path() / "out";
  fs::create_directories(root / "a");
  fs::create_directories(outside);
  Recorder recorder(root.string());
  DirWatcher watcher(root.string(), {}, [&](const DirChange& c) { recorder(c); });
  EXPECT_EQ(watcher.watch_count(), 2u);

  fs::rename(root / "a", root / "b");
  EXPECT_TRUE(has(recorder.wait_for("renamed:a>b"), "renamed:a>b"));
  std::ofstream(root / "b" / "f.md") << "";
  EXPECT_TRUE(has(recorder.wait_for("created:b/f.md"), "created:b/f.md"));

  std::ofstream(outside / "in.md") << "";
  fs::rename(outside / "in.md", root / "in.md");
  EXPECT_TRUE(has(recorder.wait_for("renamed:in.md"), "renamed:in.md"));
  fs::rename(root / "b", outside / "b");
  EXPECT_TRUE(has(recorder.wait_for("renamed:b"), "renamed:b"));
  EXPECT_EQ(watcher.watch_count(), 1u);  // the moved-out folder's watch went with it
}

TEST(DirWatch, ANonRecursiveWatchSeesOnlyTheFolderItself) {
  testing::TempDir dir;
  fs::path root = dir.path();
  fs::create_directories(root / "sub");
  Recorder recorder(root.string());
  DirWatchOptions options;
  options.recursive = false;
  DirWatcher watcher(root.string(), options, [&](const DirChange& c) { recorder(c); });
  EXPECT_EQ(watcher.watch_count(), 1u);
  std::ofstream(root / "sub" / "hidden.md") << "";
  std::ofstream(root / "top.md") << "x";
  auto lines = recorder.wait_for("modified:top.md");
  EXPECT_TRUE(has(lines, "created:top.md"));
  EXPECT_FALSE(has(lines, "created:sub/hidden.md"));
}

TEST(DirWatch, AFolderThatCannotBeWatchedIsAnError) {
  EXPECT_THROW(DirWatcher("/no/such/folder", {}, [](const DirChange&) {}), std::exception);
}

// A watch whose folder goes away ends by itself and says so once; one ended by its owner does
// not report.
TEST(DirWatch, TheFolderGoingAwayEndsTheWatch) {
  testing::TempDir dir;
  fs::path root = dir.path() / "w";
  fs::create_directories(root);
  std::mutex mutex;
  std::condition_variable ended;
  std::vector<std::string> ends;
  DirWatchOptions options;
  options.on_end = [&](const std::string& error) {
    std::lock_guard<std::mutex> lock(mutex);
    ends.push_back(error);
    ended.notify_all();
  };
  DirWatcher watcher(root.string(), options, [](const DirChange&) {});
  fs::remove(root);
  std::unique_lock<std::mutex> lock(mutex);
  ended.wait_for(lock, 3s, [&] { return !ends.empty(); });
  EXPECT_EQ(ends, std::vector<std::string>{""});
  lock.unlock();

  fs::create_directories(root);
  int calls = 0;
  DirWatchOptions counting;
  counting.on_end = [&](const std::string&) { ++calls; };
  { DirWatcher owned(root.string(), counting, [](const DirChange&) {}); }
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace halcyra::platform
