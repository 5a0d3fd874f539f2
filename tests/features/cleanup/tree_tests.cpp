#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <functional>
#include <limits>

#include "features/cleanup/export.hpp"
#include "features/cleanup/listing.hpp"
#include "features/cleanup/scan_tree.hpp"
#include "features/cleanup/walk.hpp"

namespace halcyra::cleanup {
namespace {

ScanNode file(std::string name, std::uint64_t size) { return new_node(std::move(name), false, size, 0, false); }
ScanNode folder(std::string name, std::uint64_t own, std::vector<ScanNode> children) {
  ScanNode n = new_node(std::move(name), true, own, 0, false);
  n.children = std::move(children);
  return n;
}

std::uint64_t peak_resident_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::uint64_t>(usage.ru_maxrss);
}

// The name search answers the 80 largest matches, ties in tree order, like a full sort would.
TEST(CleanupListing, NameSearchKeepsTheLargestMatchesInTreeOrder) {
  std::vector<ScanNode> files;
  for (int i = 0; i < 300; ++i) {
    std::uint64_t size = static_cast<std::uint64_t>((i * 37) % 23);  // many ties
    files.push_back(file((i % 3 ? "hit" : "other") + std::to_string(i), size));
  }
  ScanTree tree{"/r", folder("r", 0, std::move(files))};
  roll_up(tree.root);
  std::vector<std::pair<std::uint64_t, std::string>> expected;  // in tree order
  for (const ScanNode& child : tree.root.children)
    if (child.name.starts_with("hit")) expected.emplace_back(child.bytes, "/r/" + child.name);
  std::stable_sort(expected.begin(), expected.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  expected.resize(80);
  TileOptions options;
  options.needle = "HIT";
  auto listing = build_folder_listing(tree, "/r", options, {});
  ASSERT_EQ(listing.entries.size(), 80u);
  for (std::size_t i = 0; i < 80; ++i) EXPECT_EQ(listing.entries[i].path, expected[i].second) << i;
}

// On a chain of folders 20,000 deep every folder matches; only the answer's 80 paths are kept,
// not one path per match (which would take hundreds of megabytes).
TEST(CleanupListing, NameSearchOnADeepChainHoldsOnlyWhatItAnswers) {
  constexpr int kDepth = 20000;
  ScanNode chain = folder("d", 1, {});
  for (int i = 1; i < kDepth; ++i) {
    ScanNode up = folder("d", 1, {});
    up.children.push_back(std::move(chain));
    chain = std::move(up);
  }
  ScanTree tree{"/r", folder("r", 0, {})};
  tree.root.children.push_back(std::move(chain));
  roll_up(tree.root);
  TileOptions options;
  options.needle = "d";
  options.depth = 1;
  std::uint64_t before = peak_resident_kib();
  auto listing = build_folder_listing(tree, "/r", options, {});
  std::uint64_t grown_mib = (peak_resident_kib() - before) / 1024;
  ASSERT_EQ(listing.entries.size(), 80u);
  EXPECT_EQ(listing.entries[0].path, "/r/d");
  EXPECT_EQ(listing.entries[79].path.size(), std::string("/r").size() + 80 * 2);
  EXPECT_LT(grown_mib, 100u);
}

TEST(ScanTree, RollUpTotalsOrderAndSaturation) {
  ScanNode root = folder("r", 4096, {file("b", 10), folder("sub", 4096, {}), file("a", 10)});
  roll_up(root);
  EXPECT_EQ(root.bytes, 4096u + 4096 + 20);
  EXPECT_EQ(root.files, 2u);
  EXPECT_EQ(root.dirs, 1u);
  ASSERT_EQ(root.children.size(), 3u);
  EXPECT_EQ(root.children[0].name, "sub");  // largest first
  EXPECT_EQ(root.children[1].name, "a");    // equal bytes: name order
  EXPECT_EQ(root.children[2].name, "b");

  ScanNode empty = folder("e", 512, {});
  roll_up(empty);
  EXPECT_EQ(empty.bytes, 512u);
  EXPECT_EQ(empty.files, 0u);

  auto max = std::numeric_limits<std::uint64_t>::max();
  ScanNode huge = folder("h", 0, {file("x", max - 1), file("y", 5)});
  roll_up(huge);
  EXPECT_EQ(huge.bytes, max);
}

// A tree of uneven folders, five levels deep: shared among threads, the roll-up gives every
// folder the totals and the child order of the one-thread roll-up.
TEST(ScanTree, RollUpOnManyThreadsMatchesOneThread) {
  std::uint64_t seed = 7;
  auto next = [&] { return seed = seed * 6364136223846793005u + 1442695040888963407u; };
  std::function<ScanNode(std::string, int)> make = [&](std::string name, int depth) {
    std::vector<ScanNode> children;
    const int count = depth == 0 ? 40 : static_cast<int>(next() >> 60);
    for (int i = 0; i < count; ++i) {
      std::string child = name + "/" + std::to_string(i);
      if (depth < 4 && next() % 3 == 0)
        children.push_back(make(child, depth + 1));
      else
        children.push_back(file(child, next() % 4 == 0 ? 100 : next() % 5000));
    }
    return folder(name, 4096, std::move(children));
  };
  const ScanNode original = make("root", 0);
  auto flatten = [](const ScanNode& root) {
    std::vector<std::string> rows;
    std::function<void(const ScanNode&)> walk = [&](const ScanNode& n) {
      rows.push_back(n.name + " " + std::to_string(n.bytes) + " " + std::to_string(n.files) +
                     " " + std::to_string(n.dirs));
      for (const auto& c : n.children) walk(c);
    };
    walk(root);
    return rows;
  };
  ScanNode one = original;
  roll_up(one);
  for (unsigned workers : {0u, 1u, 2u, 8u, 64u}) {
    ScanNode many = original;
    roll_up(many, workers);
    EXPECT_EQ(flatten(many), flatten(one)) << workers << " workers";
  }
}

// The child order against a plain stable sort by the rule: names that share long beginnings,
// bytes above 0x7f (ordered as unsigned bytes), one name a beginning of another, equal names.
TEST(ScanTree, ChildOrderIsTheStableSortByBytesThenName) {
  const std::vector<std::string> names = {
      "longprefix-b", "longprefix-a", "longprefix", "longpref", "longpre", "\xc3\xa9t\xc3\xa9",
      "zeta", "Zeta", "\xef\xbf\xbd", "\xef\xbf\xbd", "a", "", "longprefix-a-2", "x\x7f", "x\x80"};
  ScanNode root = folder("r", 0, {});
  for (std::size_t i = 0; i < names.size() * 4; ++i) {
    ScanNode child = file(names[i % names.size()], (i * 7) % 3);
    child.modified = i;  // tells equal names apart
    root.children.push_back(std::move(child));
  }
  std::vector<ScanNode> expected = root.children;
  std::stable_sort(expected.begin(), expected.end(), [](const ScanNode& a, const ScanNode& b) {
    if (a.bytes != b.bytes) return a.bytes > b.bytes;
    return a.name < b.name;
  });
  roll_up(root);
  ASSERT_EQ(root.children.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(root.children[i].name, expected[i].name) << i;
    EXPECT_EQ(root.children[i].modified, expected[i].modified) << i;
  }
}

TEST(ScanTree, FindNodeComparesByComponents) {
  ScanTree tree{"/data/scan", folder("scan", 0, {folder("x", 0, {file("f", 1)})})};
  struct Case {
    const char* path;
    const char* found;  // nullptr: not found
  } cases[] = {
      {"/data/scan", "/data/scan"},
      {"/data/scan/x/", "/data/scan/x"},
      {"/data//scan/x/f", "/data/scan/x/f"},
      {"/data/scan/X", nullptr},
      {"/data/other", nullptr},
      {"data/scan/x", nullptr},
      {"/data/scan/x/f/g", nullptr},
  };
  for (const auto& c : cases) {
    auto found = find_node(tree, c.path);
    if (!c.found) {
      EXPECT_FALSE(found) << c.path;
    } else {
      ASSERT_TRUE(found) << c.path;
      EXPECT_EQ(found->path, c.found);
    }
  }
  EXPECT_TRUE(path_starts_with("/a/b", "/a/b"));
  EXPECT_FALSE(path_starts_with("/a/bc", "/a/b"));
  EXPECT_TRUE(path_inside("/a/b/c", "/a/b/"));
  EXPECT_EQ(parent_path("/a"), std::optional<std::string>("/"));
  EXPECT_EQ(parent_path("/"), std::nullopt);
}

TEST(ScanTree, DriveRootLetter) {
  for (const char* yes : {"C:", "c:\\", "C:/", "\\\\?\\C:\\"}) EXPECT_EQ(drive_root_letter(yes), 'C') << yes;
  for (const char* no : {"C:\\x", "\\\\?\\UNC\\server\\share", "", "/", "/mnt/c"})
    EXPECT_EQ(drive_root_letter(no), std::nullopt) << no;
}

TEST(Export, SortsByBytesAndDropsLineBreaks) {
  auto out = export_marks({"/m/b", "/m/a", "/m/B", "/m/bad\nname"});
  EXPECT_EQ(out.list, "/m/B\n/m/a\n/m/b");
  EXPECT_EQ(out.prompt.substr(out.prompt.size() - out.list.size() - 2), "\n\n" + out.list);
  EXPECT_EQ(export_marks({"/only"}).list, "/only");
  try {
    export_marks({});
    FAIL();
  } catch (const util::Error& e) {
    EXPECT_STREQ(e.what(), "没有可导出的标记");
  }
}

}  // namespace
}  // namespace halcyra::cleanup
