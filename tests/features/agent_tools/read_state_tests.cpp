#include <gtest/gtest.h>

#include "features/agent_tools/read_state.hpp"

namespace halcyra::agent_tools {
namespace {

TEST(ReadState, KeyRule) {
  struct Case {
    const char* path;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {"/work/a/./b/../c.txt", "/work/a/c.txt"},
      {"/work/a/c.txt/", "/work/a/c.txt"},
      {"\\work\\a\\c.txt", "/work/a/c.txt"},
      // The name as given: white space at either end is part of it.
      {"/work/a.txt ", "/work/a.txt "},
      {"/work/u.txt\n", "/work/u.txt\n"},
      {" /work/a.txt", " /work/a.txt"},
      {"../x", "../x"},
      {"a/../..", ".."},
      {" \t", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_state_path_key(c.path), c.key) << c.path;
}

TEST(ReadState, ReplacesWholeAndIsBounded) {
  ReadStateMap map(3, 10);
  map.record("/p/a", 5, std::nullopt, std::string("full"), ReadStateSource::Read);
  map.record("/p/./a", 6, std::nullopt, std::nullopt, ReadStateSource::Grep);
  auto a = map.lookup("/p/a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->source, ReadStateSource::Grep);
  EXPECT_FALSE(a->content);
  map.record("   ", 1, std::nullopt, std::nullopt, ReadStateSource::Read);
  EXPECT_EQ(map.size(), 1u);
  // Entries beyond the bound go least recently used first; a lookup counts as a use.
  map.record("/p/b", 1, std::nullopt, std::nullopt, ReadStateSource::Read);
  map.record("/p/c", 1, std::nullopt, std::nullopt, ReadStateSource::Read);
  map.lookup("/p/a");
  map.record("/p/d", 1, std::nullopt, std::nullopt, ReadStateSource::Read);
  EXPECT_TRUE(map.lookup("/p/a"));
  EXPECT_FALSE(map.lookup("/p/b"));
  // Snapshot bytes are bounded too.
  map.record("/p/e", 1, std::nullopt, std::string("123456"), ReadStateSource::Read);
  map.record("/p/f", 1, std::nullopt, std::string("123456"), ReadStateSource::Read);
  EXPECT_LE(map.content_bytes(), 10u);
  EXPECT_FALSE(map.lookup("/p/e"));
}

TEST(ReadState, KeepRecentReentersAsRead) {
  ReadStateMap map;
  map.record("/a", 1, std::nullopt, std::string("x"), ReadStateSource::Edit);
  map.record("/b", 3, std::nullopt, std::nullopt, ReadStateSource::Read);
  map.record("/c", 2, std::nullopt, std::nullopt, ReadStateSource::Read);
  map.keep_recent(2);
  EXPECT_FALSE(map.lookup("/a"));
  auto recent = map.recent();
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0].first, "/b");
  map.record("/a", 9, std::nullopt, std::string("x"), ReadStateSource::Edit);
  map.keep_recent(100);
  EXPECT_EQ(map.lookup("/a")->source, ReadStateSource::Read);
  EXPECT_EQ(*map.lookup("/a")->content, "x");
}

TEST(WriteLocks, LexicalKeys) {
  EXPECT_EQ(lock_key_for_path("/a/./b/../c"), "/a/c");
  EXPECT_EQ(lock_key_for_path("/../a"), "/a");
  EXPECT_EQ(lock_key_for_path("../a"), "../a");
  EXPECT_EQ(lock_key_for_path("a/.."), ".");
  FileWriteLocks locks;
  EXPECT_EQ(locks.lock_for("/x/./y"), locks.lock_for("/x/y"));
  EXPECT_NE(locks.lock_for("/x/y"), locks.lock_for("/x/z"));
}

}  // namespace
}  // namespace halcyra::agent_tools
