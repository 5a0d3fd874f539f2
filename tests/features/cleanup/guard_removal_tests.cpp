#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "features/cleanup/guard.hpp"
#include "features/cleanup/marks.hpp"
#include "features/cleanup/removal.hpp"
#include "features/cleanup/scan.hpp"
#include "tests/features/cleanup/disk_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/files.hpp"
#include "util/unique_fd.hpp"

namespace halcyra::cleanup {
namespace {

namespace fs = std::filesystem;
using testing::canonical_text;
using testing::write_bytes;

TEST(Guard, RefusalTexts) {
  halcyra::testing::TempDir dir;
  std::string root = canonical_text(dir.path());
  write_bytes(dir.path() / "work/me/home/file", 1);
  write_bytes(dir.path() / "work/data/x", 1);
  fs::create_directory_symlink("/usr", dir.path() / "work/data/usr-link");
  std::string home = root + "/work/me/home";
  struct Case {
    std::string target;
    std::string scan_root;
    std::optional<std::string> refusal;
  } cases[] = {
      {root + "/work", root + "/work", "不能删除本次扫描的根目录"},
      {"/etc", root, "不在本次扫描范围内"},
      {home, root, "不能删除用户主目录"},
      {root + "/work/me", root, "这个目录里面放着用户主目录"},
      {"/usr/local", "/", "系统目录不能在这里删除"},
      {"/proc/self", "/", "系统目录不能在这里删除"},
      {"/lib64", "/", "系统目录不能在这里删除"},
      {"/home/someone", "/", "系统目录不能在这里删除"},
      {"/", "/", "不能删除本次扫描的根目录"},
      {root + "/work/data/gone", root, "读不到这个路径: No such file or directory (os error 2)"},
      {root + "/work/data/x", root, std::nullopt},
      {root + "/work/data", root, std::nullopt},
      // A link is judged by its own place, never by what it points to.
      {root + "/work/data/usr-link", root, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(guard_system_paths(c.target, c.scan_root, home), c.refusal) << c.target;
  // The name list does not refuse /usr2: what stops it is that it does not exist.
  EXPECT_EQ(guard_system_paths("/usr2", "/", std::nullopt),
            "读不到这个路径: No such file or directory (os error 2)");
}

TEST(Plan, TargetsCoveredBlockedAndSums) {
  halcyra::testing::TempDir dir;
  std::string root = canonical_text(dir.path());
  write_bytes(dir.path() / "a/b/f", 10);
  write_bytes(dir.path() / "c", 10);
  std::vector<MarkedEntry> marks = {{root + "/c", "c", 5, false},
                                    {root + "/a/b", "b", 7, true},
                                    {root + "/a", "a", 11, true},
                                    {root, "root", 99, true}};
  RemovalPlan plan = build_removal_plan(root, marks);
  ASSERT_EQ(plan.targets.size(), 2u);
  EXPECT_EQ(plan.targets[0].path, root + "/a");
  EXPECT_EQ(plan.targets[1].path, root + "/c");
  ASSERT_EQ(plan.covered.size(), 1u);
  EXPECT_EQ(plan.covered[0].path, root + "/a/b");
  ASSERT_EQ(plan.blocked.size(), 1u);
  EXPECT_EQ(plan.blocked[0].reason, "不能删除本次扫描的根目录");
  EXPECT_EQ(plan.reclaim, 16u);
  EXPECT_EQ(plan.foreign, 0u);
  SpaceSummary space = space_summary({100, std::numeric_limits<std::uint64_t>::max() - 3}, plan);
  EXPECT_EQ(space.projectedFree, 100u);
}

// Hard links: the scan measures a file with several links once, so the plan adds the targets'
// bytes as they are, whichever way the scan measured: reclaim is what removing them frees.
TEST(Plan, ReclaimIsWhatRemovalFreesWithHardLinks) {
  halcyra::testing::TempDir dir;
  std::string root = canonical_text(dir.path());
  write_bytes(dir.path() / "a/f", 50000);
  write_bytes(dir.path() / "b/g", 10000);
  fs::create_hard_link(dir.path() / "a/f", dir.path() / "a/f2");
  fs::create_hard_link(dir.path() / "a/f", dir.path() / "b/h");
  write_bytes(dir.path() / "a/own", 100);
  write_bytes(dir.path() / "c/f", 30000);
  fs::create_hard_link(dir.path() / "c/f", dir.path() / "c/link");
  struct Case {
    const char* name;
    std::vector<std::string> marks;
  } cases[] = {
      {"across two folders", {"a", "b"}},
      {"inside one folder", {"c"}},
      {"two links marked one by one", {"c/f", "c/link"}},
  };
  for (bool apparent : {true, false}) {
    ScanProgress progress;
    std::atomic<bool> cancel{false};
    ScanTree tree = run_scan(root, std::nullopt, {1, apparent, true, false, false}, progress, cancel);
    for (const auto& c : cases) {
      std::vector<MarkedEntry> marks;
      std::vector<std::string> paths;
      for (const auto& relative : c.marks) {
        std::string path = root + "/" + relative;
        auto found = find_node(tree, path);
        ASSERT_TRUE(found) << path;
        marks.push_back({path, found->node->name, found->node->bytes, found->node->is_dir});
        paths.push_back(path);
      }
      EXPECT_EQ(build_removal_plan(root, marks).reclaim, testing::freed_bytes(paths, apparent))
          << c.name << (apparent ? " (lengths)" : " (blocks)");
    }
  }
}

TEST(Removal, ModeTexts) {
  EXPECT_EQ(parse_removal_mode("trash", false), RemovalMode::Trash);
  EXPECT_EQ(parse_removal_mode("permanent", true), RemovalMode::Permanent);
  struct Case { const char* mode; bool confirmed; const char* text; } cases[] = {
      {"permanent", false, "永久删除需要先确认"}, {"Trash", true, "未知的清理方式"}, {"", true, "未知的清理方式"}};
  for (const auto& c : cases) {
    try {
      parse_removal_mode(c.mode, c.confirmed);
      ADD_FAILURE() << c.mode;
    } catch (const util::Error& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

TEST(Removal, PermanentRemovalNeverFollowsLinks) {
  halcyra::testing::TempDir dir;
  halcyra::testing::TempDir outside;
  std::string root = canonical_text(dir.path());
  write_bytes(outside.path() / "keep/precious", 4);
  write_bytes(dir.path() / "junk/ro/file", 4);
  fs::create_directory_symlink(outside.path() / "keep", dir.path() / "junk/link");
  fs::permissions(dir.path() / "junk/ro/file", fs::perms::owner_read);
  fs::permissions(dir.path() / "junk/ro", fs::perms::owner_read | fs::perms::owner_exec);
  remove_permanently(root, root + "/junk");
  EXPECT_FALSE(fs::exists(dir.path() / "junk"));
  EXPECT_TRUE(fs::exists(outside.path() / "keep/precious"));

  // A folder on the way swapped for a link after planning is not entered.
  write_bytes(dir.path() / "victim/precious", 4);
  fs::create_directory_symlink(outside.path() / "keep", dir.path() / "swapped");
  try {
    remove_permanently(root, root + "/swapped/precious");
    FAIL();
  } catch (const util::Error& e) {
    EXPECT_STREQ(e.what(), "Not a directory (os error 20)");
  }
  EXPECT_TRUE(fs::exists(outside.path() / "keep/precious"));
}

// A chain of folders far deeper than a path may be long, built one level at a time.
void make_chain(const std::string& top, int depth) {
  ASSERT_EQ(::mkdir(top.c_str(), 0700), 0);
  util::UniqueFd fd(::open(top.c_str(), O_RDONLY | O_DIRECTORY));
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(fd.get(), "d", 0700), 0);
    if (i % 100 == 0) util::UniqueFd(::openat(fd.get(), "f", O_CREAT | O_WRONLY, 0600));
    fd = util::UniqueFd(::openat(fd.get(), "d", O_RDONLY | O_DIRECTORY));
    ASSERT_GE(fd.get(), 0);
  }
}

TEST(Removal, DeepTreesNeedNeitherStackNorDescriptorsPerLevel) {
  halcyra::testing::TempDir dir;
  std::string root = canonical_text(dir.path());
  make_chain(root + "/deep", 6000);
  write_bytes(dir.path() / "deep/side/a/b", 3);  // branches beside the chain go too
  write_bytes(dir.path() / "keep", 1);
  // Few descriptors and a small stack: one per level of either would run out long before.
  rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit few = old;
  few.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 256 * 1024);
  struct Work {
    std::string root;
    std::string failure;
  } work{root, {}};
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attributes,
                [](void* arg) -> void* {
                  auto* w = static_cast<Work*>(arg);
                  try {
                    remove_permanently(w->root, w->root + "/deep");
                  } catch (const std::exception& e) {
                    w->failure = e.what();
                  }
                  return nullptr;
                },
                &work),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
  ::setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_EQ(work.failure, "");
  EXPECT_FALSE(fs::exists(dir.path() / "deep"));
  EXPECT_TRUE(fs::exists(dir.path() / "keep"));
}

TEST(Removal, TrashFollowsTheFreedesktopLayout) {
  halcyra::testing::TempDir dir;
  std::string root = canonical_text(dir.path());
  ::setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
  write_bytes(dir.path() / "scan/old stuff/a", 3);
  write_bytes(dir.path() / "scan/again/old stuff/b", 3);
  move_to_trash(root + "/scan", root + "/scan/old stuff");
  move_to_trash(root + "/scan", root + "/scan/again/old stuff");
  std::string trash = root + "/data/Trash";
  EXPECT_TRUE(fs::exists(trash + "/files/old stuff/a"));
  EXPECT_TRUE(fs::exists(trash + "/files/old stuff.2/b"));
  std::string info = util::read_file(trash + "/info/old stuff.trashinfo");
  EXPECT_EQ(info.rfind("[Trash Info]\nPath=" + root + "/scan/old%20stuff\nDeletionDate=", 0), 0u) << info;
  EXPECT_TRUE(fs::exists(trash + "/info/old stuff.2.trashinfo"));
  EXPECT_FALSE(fs::exists(dir.path() / "scan/old stuff"));
  ::unsetenv("XDG_DATA_HOME");
}

TEST(Removal, TrashTakesTheNextNameWhenFilesHoldsTheNameAlready) {
  halcyra::testing::TempDir dir;
  std::string root = canonical_text(dir.path());
  ::setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
  const std::string trash = root + "/data/Trash";
  // Entries of files/ whose info went (another program's, or an earlier interrupted move).
  write_bytes(dir.path() / "data/Trash/files/report.txt", 1);
  write_bytes(dir.path() / "data/Trash/files/report.txt.2/x", 1);
  fs::create_directories(trash + "/info");
  write_bytes(dir.path() / "scan/report.txt", 5);
  write_bytes(dir.path() / "scan/sub/report.txt", 7);
  move_to_trash(root + "/scan", root + "/scan/report.txt");
  move_to_trash(root + "/scan", root + "/scan/sub/report.txt");
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(fs::file_size(trash + "/files/report.txt"), 1u);  // not replaced
  EXPECT_EQ(fs::file_size(trash + "/files/report.txt.3"), 5u);
  EXPECT_EQ(fs::file_size(trash + "/files/report.txt.4"), 7u);
  // Each info file names its own entry; none is made for a name that was taken.
  EXPECT_FALSE(fs::exists(trash + "/info/report.txt.trashinfo"));
  EXPECT_FALSE(fs::exists(trash + "/info/report.txt.2.trashinfo"));
  EXPECT_NE(util::read_file(trash + "/info/report.txt.3.trashinfo")
                .find("Path=" + root + "/scan/report.txt\n"),
            std::string::npos);
  EXPECT_NE(util::read_file(trash + "/info/report.txt.4.trashinfo")
                .find("Path=" + root + "/scan/sub/report.txt\n"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(dir.path() / "scan/report.txt"));
}

TEST(Removal, TheHomeTrashIsMadeWithItsMissingParents) {
  halcyra::testing::TempDir dir;
  std::string root = canonical_text(dir.path());
  const std::string data_home = root + "/home/not-yet/share";  // no parent exists yet
  ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
  write_bytes(dir.path() / "scan/old.log", 3);
  move_to_trash(root + "/scan", root + "/scan/old.log");
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_TRUE(fs::exists(data_home + "/Trash/files/old.log"));
  EXPECT_TRUE(fs::exists(data_home + "/Trash/info/old.log.trashinfo"));
  for (const std::string& folder : {root + "/home", root + "/home/not-yet", data_home,
                                    data_home + "/Trash"})
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all) << folder;
}

TEST(Removal, ResultListsBlockedFirstAndRemovedTargets) {
  halcyra::testing::TempDir dir;
  std::string root = canonical_text(dir.path());
  write_bytes(dir.path() / "x/f", 3);
  RemovalPlan plan;
  plan.blocked.push_back({root, "不能删除本次扫描的根目录"});
  plan.targets.push_back({root + "/missing", "missing", 0, false});
  plan.targets.push_back({root + "/x", "x", 3, true});
  RemovalResult result = remove_targets(root, plan, RemovalMode::Permanent);
  EXPECT_EQ(result.removed, std::vector<std::string>{root + "/x"});
  ASSERT_EQ(result.failed.size(), 2u);
  EXPECT_EQ(result.failed[0].reason, "不能删除本次扫描的根目录");
  EXPECT_EQ(result.failed[1].reason, "No such file or directory (os error 2)");
  EXPECT_GT(result.afterFree, 0u);
  EXPECT_EQ(result.spaceError, "");
}

}  // namespace
}  // namespace halcyra::cleanup
