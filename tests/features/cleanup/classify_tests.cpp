#include <gtest/gtest.h>

#include "features/cleanup/classify.hpp"

namespace halcyra::cleanup {
namespace {

ScanNode f(std::string name, std::uint64_t size = 1) { return new_node(std::move(name), false, size, 0, false); }
ScanNode d(std::string name, std::vector<ScanNode> children, std::uint64_t modified = 0) {
  ScanNode n = new_node(std::move(name), true, 0, modified, false);
  n.children = std::move(children);
  return n;
}

ScanTree classified(ScanNode root) {
  ScanTree tree{"/scan", std::move(root)};
  roll_up(tree.root);
  classify_tree(tree);
  return tree;
}

const ScanNode& at(const ScanTree& tree, const std::string& path) {
  auto found = find_node(tree, path);
  EXPECT_TRUE(found) << path;
  return *found->node;
}

TEST(Classify, ReclaimDependsOnSiblingsAndParent) {
  ScanTree tree = classified(d("node_modules", {
      d("app", {d("Node_Modules", {f("index.js")}), f("package.json")}),
      d("upper", {d("node_modules", {}), f("PACKAGE.JSON")}),
      d("rust", {d("target", {d("build", {f("o")}), d("cache", {f("c")})}), f("Cargo.toml")}),
      d("rust2", {d("target", {}), f("cargo.toml")}),
      d("mac", {d("Logs", {}), d("Application Support", {})}),
      d(".claude", {d("snapshots", {}), d("layers", {})}),
      d("projects", {d("snapshots", {})}),
      d("OneDrive - Team", {}), d("Dropbox (Personal)", {}), d("onedrive -", {}),
      d("repo.git", {f("HEAD"), d("objects", {}), d("refs", {})}),
      d("not.git", {f("head"), d("objects", {}), d("refs", {})}),
  }));
  struct Case {
    const char* path;
    const char* category;
    const char* reclaim;
  } cases[] = {
      {"/scan", "other", ""},
      {"/scan/app/Node_Modules", "cache", "reinstallable"},
      {"/scan/app/Node_Modules/index.js", "cache", "reinstallable"},
      {"/scan/upper/node_modules", "cache", ""},
      {"/scan/rust/target", "other", "build_output"},
      {"/scan/rust/target/build", "other", "build_output"},
      {"/scan/rust/target/cache", "cache", "regenerable"},
      {"/scan/rust/target/cache/c", "cache", "regenerable"},
      {"/scan/rust2/target", "other", ""},
      {"/scan/mac/Logs", "other", "temporary"},
      {"/scan/.claude/snapshots", "agent", "snapshots"},
      {"/scan/.claude/layers", "agent", "sandbox_layers"},
      {"/scan/projects/snapshots", "code", ""},
      {"/scan/OneDrive - Team", "synced", ""},
      {"/scan/Dropbox (Personal)", "synced", ""},
      {"/scan/onedrive -", "other", ""},
      {"/scan/repo.git", "git", ""},
      {"/scan/not.git", "other", ""},
  };
  for (const auto& c : cases) {
    const ScanNode& node = at(tree, c.path);
    EXPECT_STREQ(category_text(node.category), c.category) << c.path;
    EXPECT_STREQ(reclaim_text(node.reclaim), c.reclaim) << c.path;
  }
}

TEST(Classify, TopLevelFolderTakesItsLargestNamedChildFolder) {
  ScanNode inner = d("plain", {d("Downloads", {f("a", 200)}), d("models", {f("b", 100)}),
                               d("misc", {f("c", 900)})});
  ScanTree tree = classified(d("root", {inner, d("deeper", {inner})}));
  EXPECT_STREQ(category_text(at(tree, "/scan/plain").category), "documents");
  EXPECT_STREQ(category_text(at(tree, "/scan/deeper/plain").category), "other");
}

constexpr std::uint64_t kMiB = 1024 * 1024;

TEST(Insights, ThresholdsStaleExperimentsAndWorktrees) {
  std::int64_t now = 2000000000;
  auto old_time = static_cast<std::uint64_t>(now - 2592001);
  auto edge_time = static_cast<std::uint64_t>(now - 2592000);
  ScanTree tree = classified(d("root", {
      d("under", {d("cache", {f("x", 64 * kMiB - 1)})}),
      d("exact", {d("tmp", {f("x", 64 * kMiB)})}),
      d("experiments", {d("a", {f("x", 30 * kMiB)}, old_time), d("b", {f("x", 30 * kMiB)}, old_time),
                        d("c", {f("x", 30 * kMiB)}, old_time), d("fresh", {f("x", 30 * kMiB)}, edge_time)}),
      d(".codex", {d("worktrees", {d("w1", {f("x", 70 * kMiB)}, static_cast<std::uint64_t>(now - 5 * 86400))})}),
  }));
  auto items = collect_insights(tree, now);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].kind, "stale");
  EXPECT_EQ(items[0].bytes, 94371840u);
  EXPECT_EQ(items[0].detail, "3 个实验超过 30 天没有改过");
  EXPECT_EQ(items[1].kind, "worktrees");
  EXPECT_EQ(items[1].detail, "1 个工作树，最久 5 天");
  EXPECT_EQ(items[2].kind, "reclaimable");
  EXPECT_EQ(items[2].path, "/scan/exact/tmp");
  EXPECT_EQ(items[2].detail, "临时文件");
}

}  // namespace
}  // namespace halcyra::cleanup
