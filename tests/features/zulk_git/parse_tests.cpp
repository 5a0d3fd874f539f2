// The quick status parsers.
#include <gtest/gtest.h>

#include "features/zulk_git/internal/parse.hpp"

namespace halcyra::zulk_git::internal {
namespace {

TEST(QuickStatus, CodesPathsAndIds) {
  std::string out =
      " M a.txt\nM  b.txt\r\nMM c.txt\nAM d.txt\n?? e.txt\nR  old -> dir/new.txt\n"
      "x\nab\n\n   \nD  \n?? node_modules/x.js\n D gone.txt\n";
  auto files = parse_short_status_lines(out, "/repo");
  std::string expected =
      R"([{"id":"0","path":"a.txt","fullPath":"/repo/a.txt","name":"a.txt","status":"modified","staged":false,"type":"file"},)"
      R"({"id":"1","path":"b.txt","fullPath":"/repo/b.txt","name":"b.txt","status":"modified","staged":true,"type":"file"},)"
      R"({"id":"2","path":"c.txt","fullPath":"/repo/c.txt","name":"c.txt","status":"modified","staged":true,"type":"file"},)"
      R"({"id":"3","path":"d.txt","fullPath":"/repo/d.txt","name":"d.txt","status":"modified","staged":true,"type":"file"},)"
      R"({"id":"4","path":"e.txt","fullPath":"/repo/e.txt","name":"e.txt","status":"untracked","staged":false,"type":"file"},)"
      R"({"id":"5","path":"old -> dir/new.txt","fullPath":"/repo/old -> dir/new.txt","name":"new.txt","status":"renamed","staged":true,"type":"file"},)"
      R"({"id":"6","path":"gone.txt","fullPath":"/repo/gone.txt","name":"gone.txt","status":"deleted","staged":false,"type":"file"}])";
  EXPECT_EQ(json::dump(json::encode(files)), expected);
}

TEST(QuickStatus, PathsKeepTheirBlanks) {
  auto files = parse_short_status_lines("?? f.txt \r\n M  g.txt  \n", "/r");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].path, "f.txt ");
  EXPECT_EQ(files[1].path, " g.txt  ");
}

TEST(QuickStatus, LimitOf2000) {
  std::string out;
  for (int i = 0; i < 2100; ++i) out += "?? f" + std::to_string(i) + "\n";
  auto files = parse_short_status_lines(out, "/r");
  ASSERT_EQ(files.size(), 2000u);
  EXPECT_EQ(files.back().path, "f1999");
}

TEST(QuickStatus, SkipList) {
  for (std::string skipped : {"node_modules/a", "a\\dist\\b", "build/x", ".next/y", ".git/z",
                              "out/o", "a/.DS_Store", "src/layout/page.tsx", "rebuild/x"})
    EXPECT_TRUE(git_ops_skip_list(skipped)) << skipped;
  for (std::string kept : {"src/main.rs", "distribution", "builder.txt"})
    EXPECT_FALSE(git_ops_skip_list(kept)) << kept;
}

TEST(QuickStatus, CommitOutput) {
  EXPECT_EQ(parse_commit_output("[main 1a2b3c4] message\n 1 file changed"), "1a2b3c4");
  EXPECT_EQ(parse_commit_output("[main (root-commit) 1a2b3c4] first"), "");
  EXPECT_EQ(parse_commit_output("no brackets"), "");
  EXPECT_EQ(parse_commit_output("] before [main 1a2b3c4]"), "");
  EXPECT_EQ(parse_commit_output("[main]"), "");
  EXPECT_EQ(parse_commit_output("[main 12345zz]"), "");
  EXPECT_EQ(parse_commit_output("[dev " + std::string(40, 'f') + "]"), std::string(40, 'f'));
}

}  // namespace
}  // namespace halcyra::zulk_git::internal
