#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <unistd.h>

#include "features/cleanup/classify.hpp"
#include "features/cleanup/scan.hpp"
#include "features/cleanup/walk.hpp"
#include "tests/features/cleanup/disk_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace halcyra::cleanup {
namespace {

namespace fs = std::filesystem;
using testing::canonical_text;
using testing::write_bytes;

ScanTree walk(const std::string& root, WalkOptions options, ScanProgress& progress) {
  std::atomic<bool> cancel{false};
  ScanTree tree = walk_tree(root, std::nullopt, options, progress, cancel);
  roll_up(tree.root);
  return tree;
}

const ScanNode* child(const ScanTree& tree, const std::string& path) {
  auto found = find_node(tree, path);
  return found ? found->node : nullptr;
}

TEST(Walk, SizesHardLinksAndHiddenEntries) {
  halcyra::testing::TempDir dir;
  std::string root = canonical_text(dir.path());
  write_bytes(dir.path() / "a/one", 1);
  write_bytes(dir.path() / "b/big", 10000);
  fs::create_hard_link(dir.path() / "b/big", dir.path() / "a/link");
  write_bytes(dir.path() / ".hidden/x", 5);
  write_bytes(dir.path() / ".env", 5);

  for (unsigned workers : {1u, 4u}) {
    ScanProgress progress;
    ScanTree apparent = walk(root, {workers, true, false, false, false}, progress);
    EXPECT_EQ(child(apparent, root + "/a/one")->bytes, 1u);
    // Each multiply linked file counts once, at the first name met.
    std::uint64_t big = child(apparent, root + "/b/big")->bytes;
    std::uint64_t link = child(apparent, root + "/a/link")->bytes;
    EXPECT_EQ(big + link, 10000u);
    EXPECT_TRUE(big == 0 || link == 0);
    EXPECT_EQ(apparent.root.files, 3u);
    EXPECT_EQ(child(apparent, root + "/.env"), nullptr);
    EXPECT_EQ(progress.files.load(), 3u);
  }

  ScanProgress progress;
  ScanTree allocated = walk(root, {2, false, true, false, false}, progress);
  struct stat info {};
  ::lstat((root + "/a/one").c_str(), &info);
  EXPECT_EQ(child(allocated, root + "/a/one")->bytes, static_cast<std::uint64_t>(info.st_blocks) * 512);
  const ScanNode* env = child(allocated, root + "/.env");
  ASSERT_NE(env, nullptr);
  EXPECT_TRUE(env->hidden);
  EXPECT_EQ(allocated.root.files, 5u);
  EXPECT_EQ(allocated.root.dirs, 3u);
}

TEST(Walk, LinksAreLeavesUnlessFollowedAndLoopsEndInBareFolders) {
  // The link named before and after the real folder, so that either may be listed first.
  for (const char* link_name : {"alink", "zlink"}) {
    for (unsigned workers : {1u, 4u}) {
      SCOPED_TRACE(std::string(link_name) + ", workers " + std::to_string(workers));
      halcyra::testing::TempDir dir;
      std::string root = canonical_text(dir.path());
      std::string link = root + "/" + link_name;
      write_bytes(dir.path() / "real/f", 3);
      fs::create_directory_symlink(dir.path() / "real", link);
      fs::create_directory_symlink(dir.path(), dir.path() / "real/up");  // points at an ancestor

      ScanProgress progress;
      ScanTree plain = walk(root, {workers, true, true, false, false}, progress);
      const ScanNode* leaf = child(plain, link);
      ASSERT_NE(leaf, nullptr);
      EXPECT_FALSE(leaf->is_dir);

      // A link is visited as itself: the real folder keeps its files and bytes, the link lists
      // the target's contents, and the loop through "up" ends in bare folders.
      ScanProgress followed_progress;
      ScanTree followed = walk(root, {workers, true, true, true, false}, followed_progress);
      const ScanNode* r = child(followed, root + "/real");
      const ScanNode* l = child(followed, link);
      ASSERT_TRUE(r && l);
      EXPECT_TRUE(r->is_dir && l->is_dir);
      EXPECT_EQ(r->files, 1u);
      EXPECT_EQ(child(followed, root + "/real/f")->bytes, 3u);
      EXPECT_EQ(l->files, 1u);
      ASSERT_NE(child(followed, link + "/f"), nullptr);
      EXPECT_EQ(child(followed, link + "/f")->bytes, 3u);
      EXPECT_EQ(followed.root.files, 2u);
      // "up" is one entry reached by two names: entered once, bare under the other name; what
      // it lists (the root's folders) was all met before.
      const ScanNode* up_real = child(followed, root + "/real/up");
      const ScanNode* up_link = child(followed, link + "/up");
      ASSERT_TRUE(up_real && up_link);
      EXPECT_EQ(up_real->children.empty() + up_link->children.empty(), 1);
      const ScanNode* entered = up_real->children.empty() ? up_link : up_real;
      EXPECT_EQ(entered->files, 0u);
      for (const ScanNode& again : entered->children) EXPECT_TRUE(again.children.empty()) << again.name;
    }
  }
}

TEST(Walk, BrokenLinksAreFilesWithoutErrors) {
  halcyra::testing::TempDir dir;
  std::string root = canonical_text(dir.path());
  write_bytes(dir.path() / "sub/real", 2);
  // Two in one folder (a stale errno of the first must not count for the folder), one at the
  // top, and a link into a folder that is gone.
  fs::create_symlink(dir.path() / "missing-a", dir.path() / "sub/a");
  fs::create_symlink(dir.path() / "missing-b", dir.path() / "sub/b");
  fs::create_symlink("nowhere", dir.path() / "top");
  fs::create_directory_symlink(dir.path() / "gone/deeper", dir.path() / "sub/dir");
  for (bool follow : {false, true}) {
    for (unsigned workers : {1u, 4u}) {
      SCOPED_TRACE(std::string(follow ? "followed" : "not followed") + ", workers " +
                   std::to_string(workers));
      ScanProgress progress;
      ScanTree tree = walk(root, {workers, true, true, follow, false}, progress);
      EXPECT_EQ(progress.errors.load(), 0u) << first_scan_error(progress);
      for (const char* link : {"/sub/a", "/sub/b", "/top", "/sub/dir"}) {
        const ScanNode* node = child(tree, root + link);
        ASSERT_NE(node, nullptr) << link;
        EXPECT_FALSE(node->is_dir) << link;
      }
      EXPECT_EQ(tree.root.files, 5u);
    }
  }
}

TEST(Walk, OtherVolumesBehindFollowedLinks) {
  halcyra::testing::TempDir dir;
  std::string root = canonical_text(dir.path());
  struct stat here {}, shm {};
  if (::stat(root.c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev)
    GTEST_SKIP() << "no second volume at /dev/shm";
  char pattern[] = "/dev/shm/halcyra-cleanup-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  fs::path other = pattern;
  write_bytes(other / "file", 4);
  write_bytes(other / "deeper/x", 4);
  fs::create_directory_symlink(other, dir.path() / "elsewhere");

  ScanProgress p1, p2, p3;
  ScanTree same_volume = walk(root, {2, true, true, true, false}, p1);
  EXPECT_NE(child(same_volume, root + "/elsewhere/file"), nullptr);  // the link is entered
  EXPECT_EQ(child(same_volume, root + "/elsewhere/deeper"), nullptr);  // its folders are not
  ScanTree crossing = walk(root, {2, true, true, true, true}, p2);
  EXPECT_NE(child(crossing, root + "/elsewhere/deeper/x"), nullptr);
  ScanTree unfollowed = walk(root, {2, true, true, false, true}, p3);
  EXPECT_FALSE(child(unfollowed, root + "/elsewhere")->is_dir);
  fs::remove_all(other);
}

TEST(Walk, CancelEndsTheWalk) {
  halcyra::testing::TempDir dir;
  write_bytes(dir.path() / "a/b", 1);
  ScanProgress progress;
  std::atomic<bool> cancel{true};
  try {
    walk_tree(canonical_text(dir.path()), std::nullopt, {2}, progress, cancel);
    FAIL();
  } catch (const util::Error& e) {
    EXPECT_STREQ(e.what(), "已取消扫描");
  }
  EXPECT_TRUE(progress.cancelled.load());
}

TEST(Walk, UnreadableFolderStaysWithAnError) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not stop the superuser";
  halcyra::testing::TempDir dir;
  write_bytes(dir.path() / "locked/x", 1);
  fs::permissions(dir.path() / "locked", fs::perms::none);
  ScanProgress progress;
  std::string root = canonical_text(dir.path());
  ScanTree tree = walk(root, {1, true, false, false, false}, progress);
  fs::permissions(dir.path() / "locked", fs::perms::owner_all);
  EXPECT_EQ(child(tree, root + "/locked")->files, 0u);
  EXPECT_EQ(progress.errors.load(), 1u);
  EXPECT_EQ(first_scan_error(progress).rfind(root + "/locked: ", 0), 0u);
}

TEST(Walk, ReusesThePreviousTreeForItsFolder) {
  halcyra::testing::TempDir dir;
  write_bytes(dir.path() / "sub/x", 7);
  write_bytes(dir.path() / "top", 2);
  std::string root = canonical_text(dir.path());
  ScanProgress first;
  std::atomic<bool> cancel{false};
  ScanTree previous = run_scan(root + "/sub", std::nullopt, {1, true, false, false, false}, first, cancel);
  write_bytes(dir.path() / "sub/new", 100);  // not seen: the folder is not read again
  ScanProgress second;
  ScanTree tree = run_scan(root, std::move(previous), {1, true, false, false, false}, second, cancel);
  EXPECT_EQ(tree.root.bytes > 0, true);
  EXPECT_EQ(child(tree, root + "/sub/new"), nullptr);
  EXPECT_NE(child(tree, root + "/sub/x"), nullptr);
  EXPECT_EQ(second.files.load(), 1u);  // only "top" counted live
  EXPECT_EQ(tree.root.files, 2u);
}

// Every field and the children's order, node by node.
void expect_same_tree(const ScanNode& a, const ScanNode& b, const std::string& path) {
  EXPECT_EQ(a.name, b.name) << path;
  EXPECT_EQ(a.bytes, b.bytes) << path;
  EXPECT_EQ(a.own_bytes, b.own_bytes) << path;
  EXPECT_EQ(a.files, b.files) << path;
  EXPECT_EQ(a.dirs, b.dirs) << path;
  EXPECT_EQ(a.modified, b.modified) << path;
  EXPECT_EQ(a.category, b.category) << path;
  EXPECT_EQ(a.reclaim, b.reclaim) << path;
  EXPECT_EQ(a.is_dir, b.is_dir) << path;
  EXPECT_EQ(a.hidden, b.hidden) << path;
  ASSERT_EQ(a.children.size(), b.children.size()) << path;
  for (std::size_t i = 0; i < a.children.size(); ++i)
    expect_same_tree(a.children[i], b.children[i], path + "/" + a.children[i].name);
}

TEST(Walk, FinishedOnTheWorkersAsRolledUpAndClassifiedAfterwards) {
  halcyra::testing::TempDir dir;
  std::string root = canonical_text(dir.path());
  // Equal sizes (order by name), names that become the same text (order as listed), files and
  // folders of equal totals, the classes' name rules, a loop through a followed link.
  for (const char* name : {"b", "a", "c", "\xff", "\xfe"}) write_bytes(dir.path() / "ties" / name, 3);
  write_bytes(dir.path() / "ties/sub/x", 3);
  write_bytes(dir.path() / "plain/Downloads/d", 200);
  write_bytes(dir.path() / "plain/models/m", 100);
  write_bytes(dir.path() / "plain/misc/c", 900);
  write_bytes(dir.path() / "app/node_modules/lib/index.js", 10);
  write_bytes(dir.path() / "app/package.json", 2);
  write_bytes(dir.path() / "rust/target/cache/c", 5);
  write_bytes(dir.path() / "rust/Cargo.toml", 1);
  write_bytes(dir.path() / "bare.git/HEAD", 1);
  write_bytes(dir.path() / "bare.git/objects/o", 1);
  write_bytes(dir.path() / "bare.git/refs/r", 1);
  fs::create_directories(dir.path() / "empty/inner");
  fs::create_directory_symlink(dir.path(), dir.path() / "ties/up");
  // Scanned alone, "outer" makes "kind" a media folder (its largest named child), and "plain"
  // in it with it; under the whole root neither is.
  write_bytes(dir.path() / "outer/kind/models/m", 100);
  write_bytes(dir.path() / "outer/kind/plain/f", 1);
  for (bool follow : {false, true}) {
    for (unsigned workers : {1u, 4u}) {
      SCOPED_TRACE(std::string(follow ? "followed" : "not followed") + ", workers " +
                   std::to_string(workers));
      std::atomic<bool> cancel{false};
      ScanProgress p1, p2;
      WalkOptions options{workers, true, true, follow, false};
      ScanTree expected = walk_tree(root, std::nullopt, options, p1, cancel);
      roll_up(expected.root);
      classify_tree(expected);
      options.finish = true;
      ScanTree finished = walk_tree(root, std::nullopt, options, p2, cancel);
      expect_same_tree(finished.root, expected.root, root);
    }
  }
  // A tree taken over from the previous scan is classified again as part of the new one, and
  // a class the previous scan gave a folder with nothing named in it is taken away again.
  auto scanned_alone = [&](const std::string& folder) {
    ScanProgress progress;
    std::atomic<bool> cancel{false};
    return run_scan(root + folder, std::nullopt, {2, true, true, false, false}, progress, cancel);
  };
  ASSERT_EQ(child(scanned_alone("/outer"), root + "/outer/kind/plain/f")->category, Category::Media);
  struct Reuse {
    const char* previous_root;
    const char* file;
    Category category;
    Reclaim reclaim;
  };
  for (const Reuse& r : {Reuse{"/app/node_modules", "/app/node_modules/lib/index.js",
                               Category::Cache, Reclaim::Reinstallable},
                         Reuse{"/outer", "/outer/kind/plain/f", Category::Other, Reclaim::None}}) {
    SCOPED_TRACE(r.previous_root);
    std::atomic<bool> cancel{false};
    ScanProgress p1, p2;
    ScanTree expected = walk_tree(root, scanned_alone(r.previous_root),
                                  {2, true, true, false, false}, p1, cancel);
    roll_up(expected.root);
    classify_tree(expected);
    ScanTree finished = run_scan(root, scanned_alone(r.previous_root),
                                 {2, true, true, false, false}, p2, cancel);
    expect_same_tree(finished.root, expected.root, root);
    const ScanNode* reused = child(finished, root + r.file);
    ASSERT_NE(reused, nullptr);
    EXPECT_EQ(reused->category, r.category);
    EXPECT_EQ(reused->reclaim, r.reclaim);
  }
}

TEST(Walk, ScanWorkers) {
  EXPECT_EQ(scan_workers(100), 100u);  // the walk caps it at 64
  // The default follows the machine: one walker per processor, at most 8.
  const unsigned processors = std::thread::hardware_concurrency();
  EXPECT_EQ(scan_workers(0), processors == 0 ? 4u : std::min(processors, 8u));
}

}  // namespace
}  // namespace halcyra::cleanup
