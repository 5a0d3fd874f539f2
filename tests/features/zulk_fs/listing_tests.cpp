#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <chrono>

#include "tests/support/file_fixture.hpp"
#include "tests/support/test_support.hpp"
#include "features/zulk_fs/listing.hpp"
#include "util/files.hpp"

namespace halcyra::zulk_fs {
namespace {

namespace fs = std::filesystem;
using namespace halcyra::testing;

// b/ (folder), A.txt, a.txt, Z/ (folder), .git/, .env, link -> other folder, empty/.
fs::path make_tree(const fs::path& base) {
  fs::path root = base / "root";
  write_file(root / "b" / "inner.txt", "");
  write_file(root / "A.txt", "");
  write_file(root / "a.txt", "");
  fs::create_directories(root / "Z");
  write_file(root / ".git" / "HEAD", "");
  write_file(root / ".env", "");
  write_file(base / "target" / "t.txt", "");
  fs::create_directory_symlink(base / "target", root / "link");
  return root;
}

TEST(Listing, SortedTreePutsFoldersFirstThenBytewiseNames) {
  TestApp t(false);
  fs::path root = make_tree(t.data_dir());
  auto r = t.invoke("zulkFsFilesRecursive", {{"dirPath", root.string()}});
  ASSERT_EQ(r.value["success"], true);
  std::vector<std::string> names;
  for (const auto& node : r.value["files"]) names.push_back(node["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Z", "b", "A.txt", "a.txt", "link"}));
  const auto& z = r.value["files"][0];
  EXPECT_EQ(z["children"], json::Json::array());
  EXPECT_EQ(z["isDirectory"], true);
  const auto& link = r.value["files"][4];
  EXPECT_EQ(link["type"], "file");
  EXPECT_EQ(link["children"], nullptr);
  std::regex id_form("[0-9a-z]{7}");
  EXPECT_TRUE(std::regex_match(z["id"].get<std::string>(), id_form));
  auto again = t.invoke("zulkFsFilesRecursive", {{"dirPath", root.string()}});
  EXPECT_NE(again.value["files"][0]["id"], z["id"]);
}

TEST(Listing, TreeKeepsListingOrderAndUsesPathsAsIds) {
  TempDir dir;
  fs::path root = make_tree(dir.path());
  auto nodes = build_directory_tree(root.string() + "/");
  ASSERT_EQ(nodes.size(), 5u);  // hidden entries left out
  for (const auto& n : nodes) {
    EXPECT_EQ(n.id, n.path);
    EXPECT_EQ(n.path, root.string() + "/" + n.name);  // no second separator
    if (n.name == "link") {
      EXPECT_FALSE(n.children);
    }
    if (n.name == "b") {
      EXPECT_EQ(n.children->at(0).name, "inner.txt");
    }
  }
}

TEST(Listing, OneLevelEntriesKeepHiddenNamesAndDescribeLinks) {
  TempDir dir;
  fs::path root = make_tree(dir.path());
  auto entries = list_directory_entries(root.string());
  ASSERT_EQ(entries.size(), 7u);
  for (const auto& e : entries) {
    if (e.name == "link") {
      EXPECT_FALSE(e.is_directory);
      EXPECT_FALSE(e.is_file);
      EXPECT_EQ(e.type, "file");
    }
    if (e.name == ".git") {
      EXPECT_EQ(e.children, json::Json::array());
    }
    if (e.name == "a.txt") {
      EXPECT_EQ(e.children, nullptr);
    }
    EXPECT_TRUE(std::regex_match(
        e.modified_time,
        std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
        << e.modified_time;
  }
  // A whole-second time has no fraction; a millisecond one has three digits.
  timespec whole[2] = {{1700000000, 0}, {1700000000, 0}};
  ::utimensat(AT_FDCWD, (root / "a.txt").c_str(), whole, 0);
  timespec millis[2] = {{1700000000, 123000000}, {1700000000, 123000000}};
  ::utimensat(AT_FDCWD, (root / "A.txt").c_str(), millis, 0);
  for (const auto& e : list_directory_entries(root.string())) {
    if (e.name == "a.txt") {
      EXPECT_EQ(e.modified_time, "2023-11-14T22:13:20+00:00");
    }
    if (e.name == "A.txt") {
      EXPECT_EQ(e.modified_time, "2023-11-14T22:13:20.123+00:00");
    }
  }
  EXPECT_TRUE(list_directory_entries((root / "a.txt").string()).empty());
  EXPECT_TRUE(list_directory_entries("").empty());
}

TEST(Listing, FilePathsSkipLinksAndHiddenAndWalkTheStack) {
  TempDir dir;
  fs::path root = make_tree(dir.path());
  auto paths = list_file_paths(root.string());
  std::vector<std::string> sorted = paths;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{root.string() + "/A.txt", root.string() + "/a.txt",
                                              root.string() + "/b/inner.txt"}));
  // The root's own files come before any subfolder's.
  EXPECT_EQ(paths.back(), root.string() + "/b/inner.txt");
  std::string file = (root / "a.txt").string();
  EXPECT_EQ(list_file_paths(file), std::vector<std::string>{file});
  EXPECT_TRUE(list_file_paths("").empty());
  EXPECT_TRUE(list_file_paths((root / "missing").string()).empty());
}

TEST(Listing, MissingRootsGiveEmptySuccesses) {
  TestApp t(false);
  for (const char* missing : {"", "/no/such/folder"}) {
    EXPECT_EQ(t.invoke("zulkFsDirectoryStructure", {{"dirPath", missing}}).dump(),
              R"({"success":true,"structure":[],"error":null})");
    EXPECT_EQ(t.invoke("zulkFsFilesRecursive", {{"dirPath", missing}}).dump(),
              R"({"success":true,"files":[],"error":null})");
    EXPECT_EQ(t.invoke("zulkFsGetFiles", {{"dirPath", missing}}).dump(), "[]");
    EXPECT_EQ(t.invoke("zulkFsListFilePaths", {{"path", missing}}).dump(), "[]");
  }
}

// The user's own files that look like a replacement's temporaries, two minutes old with no file
// of their name beside them, are listed and kept; only one carrying the program's mark is left
// out, and the listing removes nothing.
TEST(Listing, FilesThatOnlyLookLikeTemporariesAreShownAndKept) {
  TestApp t(false);
  const fs::path root = t.data_dir() / "user";
  const fs::path marked = root / ".report.pdf.tmp-0badf00d";
  for (const char* name : {".budget.tmp-0000beef", ".x.tmp-12345678", ".report.pdf.tmp-0badf00d"}) {
    write_file(root / name, "the user's");
    fs::last_write_time(root / name, fs::file_time_type::clock::now() - std::chrono::minutes(2));
  }
  const std::string own = marked.filename().string();
  ASSERT_EQ(::setxattr(marked.c_str(), util::kReplacementMark, own.data(), own.size(), 0), 0);
  std::vector<std::string> names;
  for (const auto& entry : t.invoke("zulkFsGetFiles", {{"dirPath", root.string()}}).value)
    names.push_back(entry["name"]);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".budget.tmp-0000beef", ".x.tmp-12345678"}));
  for (const char* name : {".budget.tmp-0000beef", ".x.tmp-12345678", ".report.pdf.tmp-0badf00d"})
    EXPECT_EQ(read_file(root / name), "the user's") << name;
}

TEST(IgnorePatterns, KeepsTrimmedNonCommentLines) {
  TempDir dir;
  fs::path root = dir.path();
  write_file(root / ".gitignore",
             "  node_modules/  \r\n# comment\r\n\r\ndist\r\n!keep.me\r\n   # indented\r\na # b\r\n"
             "\xE3\x80\x80wide\xC2\xA0");
  auto r = read_ignore_patterns(root.string() + "//");
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.patterns,
            (std::vector<std::string>{"node_modules/", "dist", "!keep.me", "a # b", "wide"}));

  fs::path bom = root / "bom";
  write_file(bom / ".gitignore", "\xEF\xBB\xBF# first\n");
  EXPECT_EQ(read_ignore_patterns(bom.string()).patterns,
            std::vector<std::string>{"\xEF\xBB\xBF# first"});

  EXPECT_EQ(json::dump(json::encode(read_ignore_patterns((root / "none").string()))),
            R"({"success":true,"patterns":[],"error":null})");
  write_file(root / "latin" / ".gitignore", "caf\xE9\n");
  auto latin = read_ignore_patterns((root / "latin").string());
  EXPECT_FALSE(latin.success);
  EXPECT_TRUE(latin.patterns.empty());
  fs::create_directories(root / "dirignore" / ".gitignore");
  EXPECT_FALSE(read_ignore_patterns((root / "dirignore").string()).success);
}

}  // namespace
}  // namespace halcyra::zulk_fs
