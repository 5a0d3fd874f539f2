#include <gtest/gtest.h>

#include <map>

#include "features/cleanup/scan_tree.hpp"
#include "features/cleanup/treemap.hpp"

namespace halcyra::cleanup {
namespace {

using Rects = std::vector<LayoutRect>;

TEST(Treemap, SquarifyCases) {
  struct Case {
    std::vector<double> weights;
    LayoutRect area;
    Rects expected;
  } cases[] = {
      {{}, {0, 0, 4, 2}, {}},
      {{0, -1, 3}, {0, 0, 3, 1}, {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 3, 1}}},
      {{1, 1}, {0, 0, 0, 5}, {{0, 0, 0, 0}, {0, 0, 0, 0}}},
      {{4, 2, 2}, {0, 0, 4, 2}, {{0, 0, 2, 2}, {2, 0, 2, 1}, {2, 1, 2, 1}}},
      {{2, 6}, {0, 0, 2, 4}, {{0, 3, 2, 1}, {0, 0, 2, 3}}},
      {{1, 1, 1, 1},
       {0, 0, 1000, 640},
       {{0, 0, 500, 320}, {0, 320, 500, 320}, {500, 0, 500, 320}, {500, 320, 500, 320}}},
      {{7}, {1, 2, 3, 4}, {{1, 2, 3, 4}}},
  };
  for (const auto& c : cases) EXPECT_EQ(treemap_squarify(c.weights, c.area), c.expected);
}

ScanNode dir(std::string name, std::uint64_t own, std::vector<ScanNode> children) {
  ScanNode n = new_node(std::move(name), true, own, 0, false);
  n.children = std::move(children);
  roll_up(n);
  return n;
}

TEST(Tiles, EmptyFolderWithOwnBytesFillsTheCanvasLessTheInset) {
  ScanNode empty = dir("e", 4096, {});
  auto tiles = build_directory_tiles(empty, "/s/e", {}, {});
  ASSERT_EQ(tiles.size(), 1u);
  const CleanupTile& t = tiles[0];
  EXPECT_EQ(t.name, "其余文件");
  EXPECT_EQ(t.path, "/s/e");
  EXPECT_TRUE(t.synthetic);
  EXPECT_EQ(t.ageBucket, 4u);
  EXPECT_DOUBLE_EQ(t.x, 3.0 / 1000);
  EXPECT_DOUBLE_EQ(t.y, 3.0 / 640);
  EXPECT_DOUBLE_EQ(t.w, 994.0 / 1000);
  EXPECT_DOUBLE_EQ(t.h, 634.0 / 640);
  EXPECT_TRUE(build_directory_tiles(dir("z", 0, {}), "/s/z", {}, {}).empty());
}

TEST(Tiles, SixtyFourChildrenThenRemainderAndDepthCap) {
  std::vector<ScanNode> kids;
  for (int i = 0; i < 70; ++i) kids.push_back(new_node("f" + std::to_string(100 + i), false, 1000 - i, 0, false));
  ScanNode d = dir("d", 10, std::move(kids));
  auto tiles = build_directory_tiles(d, "/d", {}, {});
  std::size_t children = 0;
  const CleanupTile* rest = nullptr;
  for (const auto& t : tiles) {
    if (t.synthetic)
      rest = &t;
    else
      ++children;
  }
  EXPECT_EQ(children, 64u);
  ASSERT_NE(rest, nullptr);
  EXPECT_EQ(rest->files, 6u);
  EXPECT_EQ(rest->bytes, 10u + (1000 - 64) + (1000 - 65) + (1000 - 66) + (1000 - 67) + (1000 - 68) + (1000 - 69));
  EXPECT_FALSE(rest->isDir);
  for (const auto& t : tiles) EXPECT_EQ(t.depth, 0u);
}

TEST(Tiles, NeedleStatesMarksAndAge) {
  ScanNode cache = dir("Cache", 0, {new_node("blob", false, 500, 0, false)});
  ScanNode mid = dir("mid", 0, {std::move(cache), new_node("other", false, 400, 0, false)});
  ScanNode top = dir("top", 0, {std::move(mid), new_node("unrelated", false, 900, 0, false)});
  TileOptions options;
  options.needle = " CACHE ";
  options.depth = 5;
  auto tiles = build_directory_tiles(top, "/top", options, {"/top/mid"});
  std::map<std::string, const CleanupTile*> by_path;
  for (const auto& t : tiles) by_path[t.path] = &t;
  ASSERT_TRUE(by_path.count("/top/mid/Cache/blob"));
  EXPECT_EQ(by_path["/top/mid/Cache"]->filtered, "shown");
  EXPECT_EQ(by_path["/top/mid/Cache/blob"]->filtered, "shown");
  EXPECT_EQ(by_path["/top/mid"]->filtered, "holds");
  EXPECT_EQ(by_path["/top/unrelated"]->filtered, "out");
  EXPECT_TRUE(by_path["/top/mid/Cache/blob"]->marked);  // inside a marked folder
  EXPECT_FALSE(by_path["/top/unrelated"]->marked);

  options.isolate = true;
  auto isolated = build_directory_tiles(top, "/top", options, {});
  for (const auto& t : isolated) EXPECT_NE(t.path, "/top/unrelated");

  TileOptions ages;
  ages.now = 1000000000;
  struct Case { std::int64_t age_days; std::uint32_t bucket; } cases[] = {{1, 0}, {10, 1}, {100, 2}, {200, 3}, {400, 4}};
  for (const auto& c : cases) {
    ScanNode one = dir("a", 0, {new_node("x", false, 5, static_cast<std::uint64_t>(ages.now - c.age_days * 86400), false)});
    auto t = build_directory_tiles(one, "/a", ages, {});
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].ageBucket, c.bucket) << c.age_days;
  }
}

}  // namespace
}  // namespace halcyra::cleanup
