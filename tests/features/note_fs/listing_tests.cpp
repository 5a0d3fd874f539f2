// The custom folder listing: order, filters, sizes and a link cycle that ends.
#include "features/note_fs/paths.hpp"
#include "tests/features/note_fs/note_fs_fixture.hpp"

namespace halcyra::note_fs::testing {
namespace {

using NoteListing = NoteFsFixture;

std::string names(const Json& entries) {
  std::string out;
  for (const Json& e : entries) out += (out.empty() ? "" : ",") + e["name"].get<std::string>();
  return out;
}

TEST_F(NoteListing, FoldersFirstInCaseInsensitiveOrderWithoutHiddenAndToolEntries) {
  for (const char* folder : {"b", "C", "C/inner", ".git/objects", "node_modules/x", "Node_Modules"})
    fs::create_directories(notes_ / folder);
  for (const char* file : {"a.md", "Z.txt", ".env", "Thumbs.db", "thumbs.db", "C/inner/deep.md",
                           "C/.hidden", "b/node_modules"})
    write(notes_ / file, "12345");
  write(notes_ / "empty.md", "");

  Json listed = ok("zulkNoteFsListCustomFolders", {{"notePath", " " + notes_.string() + " "}});
  EXPECT_EQ(listed["success"], true);
  EXPECT_EQ(names(listed["tree"]), "b,C,Node_Modules,a.md,empty.md,thumbs.db,Z.txt");
  EXPECT_EQ(names(listed["folders"]), "b,C,Node_Modules");
  EXPECT_EQ(names(listed["files"]), "a.md,empty.md,thumbs.db,Z.txt");
  EXPECT_TRUE(listed["error"].is_null());

  const Json& c = listed["folders"][1];
  EXPECT_TRUE(c["size"].is_null());
  EXPECT_EQ(c["path"], (notes_ / "C").string());
  EXPECT_EQ(names(c["children"]), "inner");
  EXPECT_EQ(names(c["children"][0]["children"]), "deep.md");
  EXPECT_EQ(c["children"][0]["children"][0]["size"], 5);
  EXPECT_TRUE(c["children"][0]["children"][0]["children"].is_null());
  EXPECT_EQ(listed["tree"][0]["children"], Json::array());  // "b" holds only a skipped name
  EXPECT_EQ(listed["files"][1]["size"], 0);

  // A whole second has no fraction.
  fs::last_write_time(notes_ / "a.md",
                      fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(
                          std::chrono::sys_days{std::chrono::year{2024} / 3 / 1} +
                          std::chrono::hours(8))));
  EXPECT_EQ(ok("zulkNoteFsListCustomFolders", {{"notePath", notes_.string()}})["files"][0]
               ["lastModified"],
            "2024-03-01T08:00:00+00:00");
}

TEST_F(NoteListing, MissingPathsFilesAndBadTextsAnswerAsTheyShould) {
  write(notes_ / "f.md", "x");
  const std::string empty = R"({"success":true,"tree":[],"folders":[],"files":[],"error":null})";
  EXPECT_EQ(json::dump(ok("zulkNoteFsListCustomFolders", {{"notePath", (notes_ / "none").string()}})),
            empty);
  EXPECT_EQ(ok("zulkNoteFsListCustomFolders", {{"notePath", (notes_ / "f.md").string()}})["error"],
            kNotAFolder);
  EXPECT_EQ(ok("zulkNoteFsListCustomFolders", {{"notePath", "   "}})["error"], kEmptyPath);
  EXPECT_EQ(ok("zulkNoteFsListCustomFolders", {{"notePath", notes_.string() + "/x/.."}})["error"],
            kParentReference);
  // A dangling link fails the whole listing.
  fs::create_symlink(notes_ / "gone", notes_ / "dangling");
  Json failed = ok("zulkNoteFsListCustomFolders", {{"notePath", notes_.string()}});
  EXPECT_EQ(failed["success"], false);
  EXPECT_EQ(failed["tree"], Json::array());
  EXPECT_EQ(failed["error"], "No such file or directory (os error 2)");
}

TEST_F(NoteListing, ALinkBackToAnAncestorIsListedWithoutChildren) {
  write(notes_ / "a" / "b" / "f.md", "x");
  fs::create_directory_symlink(notes_ / "a", notes_ / "a" / "b" / "up");
  Json listed = ok("zulkNoteFsListCustomFolders", {{"notePath", notes_.string()}});
  ASSERT_EQ(listed["success"], true) << json::dump(listed);
  const Json& b = listed["tree"][0]["children"][0];
  EXPECT_EQ(names(b["children"]), "up,f.md");
  EXPECT_EQ(b["children"][0]["isDirectory"], true);
  EXPECT_EQ(b["children"][0]["children"], Json::array());
}

// A folder is listed whole wherever it stands: through a link walked before it (the link
// "alias" sorts first) and in its own place, each with its entries; a link back to an
// ancestor is listed without children, so the walk ends.
TEST_F(NoteListing, ARealFolderIsListedWholeWhereverItStands) {
  write(notes_ / "real" / "x.md", "x");
  fs::create_directory_symlink(notes_ / "real", notes_ / "alias");
  fs::create_directory_symlink(notes_, notes_ / "real" / "up");
  Json listed = ok("zulkNoteFsListCustomFolders", {{"notePath", notes_.string()}});
  ASSERT_EQ(listed["success"], true) << json::dump(listed);
  EXPECT_EQ(names(listed["tree"]), "alias,real");
  for (const Json& folder : listed["tree"]) {
    SCOPED_TRACE(folder["name"].get<std::string>());
    EXPECT_EQ(names(folder["children"]), "up,x.md");
    EXPECT_EQ(folder["children"][0]["isDirectory"], true);
    EXPECT_EQ(folder["children"][0]["children"], Json::array());
  }
  EXPECT_EQ(listed["folders"], listed["tree"]);
}

}  // namespace
}  // namespace halcyra::note_fs::testing
