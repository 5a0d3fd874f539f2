// A note's folder swapped for a link to a folder outside while writes, appends, creations and
// copies run: every one lands inside the note folder or is refused, and the outside folder
// never changes; unraced, each still writes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "tests/support/folder_swapper.hpp"
#include "features/note_fs/paths.hpp"
#include "tests/features/note_fs/note_fs_fixture.hpp"

namespace halcyra::note_fs::testing {
namespace {

// Every entry under the folder with its content, links not followed.
std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    std::string line = entry.path().lexically_relative(folder).string();
    if (entry.is_regular_file()) line += " = " + NoteFsFixture::read(entry.path());
    entries.push_back(line);
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

class NoteWritesBeneath : public NoteFsFixture {};

TEST_F(NoteWritesBeneath, AFolderSwappedForALinkNeverLeadsAWriteOut) {
  const fs::path outside = sibling_;
  write(outside / "note.md", "outside");
  write(notes_ / "source.md", "copied");
  const std::vector<std::string> before = listing(outside);
  const fs::path d = notes_ / "d";
  const fs::path aside = notes_ / "d.real";
  fs::create_directories(d);

  struct Case {
    const char* command;
    Json args;
  };
  const std::vector<Case> cases = {
      {"zulkNoteFsWriteContent", {{"filePath", in("d/note.md")}, {"content", "inside"}}},
      {"zulkNoteFsAppendContent", {{"filePath", in("d/note.md")}, {"content", "+"}}},
      {"zulkNoteFsCopyProjectFile",
       {{"sourcePath", in("source.md")}, {"targetFolderPath", in("d")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    halcyra::testing::FolderSwapper swapper(d, outside);
    for (int i = 0; i < 200; ++i) app_.invoke(c.command, c.args);
    swapper.stop();
    EXPECT_EQ(listing(outside), before) << "a write or a temporary went outside";
    std::error_code ec;
    if (fs::is_symlink(d)) fs::remove(d, ec);
    if (!fs::exists(d)) fs::rename(aside, d, ec);
    ASSERT_TRUE(fs::is_directory(d) && !fs::is_symlink(d));
    // Unraced, the command still works.
    auto calm = app_.invoke(c.command, c.args);
    EXPECT_TRUE(calm.ok) << calm.error;
    EXPECT_EQ(calm.value["success"], true) << calm.dump();
  }
  // What the commands wrote is inside: in the folder, or in the real one the swapper left aside
  // when a command made the folder anew meanwhile (the swapper's moves race the commands').
  auto written = [&](const std::string& name) {
    std::vector<std::string> texts;
    for (const fs::path& folder : {d, aside})
      if (fs::is_regular_file(folder / name)) texts.push_back(read(folder / name));
    return texts;
  };
  const std::vector<std::string> notes = written("note.md");
  EXPECT_TRUE(std::any_of(notes.begin(), notes.end(),
                          [](const std::string& text) { return text.starts_with("inside"); }))
      << ::testing::PrintToString(notes);
  EXPECT_FALSE(written("source.md").empty());
}

// 100 new folders (each two deep, so a missing folder on the way is made too) while the folder
// they go in is swapped for a link to a folder outside: each is made inside or refused, and
// nothing is ever made outside; unraced, a new folder is made and one already there is no fault.
TEST_F(NoteWritesBeneath, NewFoldersAreNeverMadeThroughAFolderSwappedForALink) {
  const fs::path outside = sibling_;
  write(outside / "keep.md", "outside");
  const std::vector<std::string> before = listing(outside);
  const fs::path d = notes_ / "d";
  const fs::path aside = notes_ / "d.real";
  fs::create_directories(d);
  {
    halcyra::testing::FolderSwapper swapper(d, outside);
    for (int i = 0; i < 100; ++i)
      app_.invoke("zulkNoteFsCreateFolder",
                  {{"folderPath", in("d/n" + std::to_string(i) + "/inner")}});
  }
  EXPECT_EQ(listing(outside), before) << "a folder was made outside the note folder";
  std::error_code ec;
  if (fs::is_symlink(d)) fs::remove(d, ec);
  if (!fs::exists(d)) fs::rename(aside, d, ec);
  ASSERT_TRUE(fs::is_directory(d) && !fs::is_symlink(d));
  for (const char* folder : {"d/calm/inner", "d/calm/inner", "d"}) {
    SCOPED_TRACE(folder);
    Json made = ok("zulkNoteFsCreateFolder", {{"folderPath", in(folder)}});
    EXPECT_EQ(made["success"], true) << json::dump(made);
    EXPECT_TRUE(fs::is_directory(notes_ / folder));
  }
  // A named pipe or a device at the name is no folder, said as what it is, and stays.
  ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0600), 0);
  struct Special {
    const char* name;
    const char* said;
  };
  std::vector<Special> specials = {{"d/pipe", "不是普通文件（命名管道）"}};
  if (::mknod((d / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0)
    specials.push_back({"d/null", "不是普通文件（字符设备）"});
  for (const auto& s : specials) {
    SCOPED_TRACE(s.name);
    Json refused = ok("zulkNoteFsCreateFolder", {{"folderPath", in(s.name)}});
    EXPECT_EQ(refused["error"], s.said) << json::dump(refused);
    EXPECT_FALSE(fs::is_directory(notes_ / s.name));
  }
  EXPECT_TRUE(fs::is_fifo(d / "pipe"));
  // A link on the way to a folder outside is refused, as a write through it is.
  fs::create_directory_symlink(outside, notes_ / "out");
  Json refused = ok("zulkNoteFsCreateFolder", {{"folderPath", in("out/new")}});
  EXPECT_EQ(refused["error"], kOutsideNoteFolder);
  EXPECT_EQ(listing(outside), before);
}

TEST_F(NoteWritesBeneath, AFolderThatIsALinkOutsideIsRefusedAndALinkInsideIsWrittenThrough) {
  write(sibling_ / "note.md", "outside");
  fs::create_directory_symlink(sibling_, notes_ / "out");
  for (const char* command : {"zulkNoteFsWriteContent", "zulkNoteFsAppendContent"}) {
    SCOPED_TRACE(command);
    Json result = ok(command, {{"filePath", in("out/note.md")}, {"content", "x"}});
    EXPECT_EQ(result["error"], kOutsideNoteFolder);
  }
  EXPECT_EQ(read(sibling_ / "note.md"), "outside");
  // A note that is a link to another note of the folder is written through, as before.
  write(notes_ / "real.md", "old");
  fs::create_symlink("real.md", notes_ / "alias.md");
  Json written = ok("zulkNoteFsWriteContent", {{"filePath", in("alias.md")}, {"content", "new"}});
  EXPECT_EQ(written["success"], true) << json::dump(written);
  EXPECT_EQ(read(notes_ / "real.md"), "new");
  EXPECT_TRUE(fs::is_symlink(notes_ / "alias.md"));
}

}  // namespace
}  // namespace halcyra::note_fs::testing
