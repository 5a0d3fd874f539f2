// Work beneath a held folder: a link at any component, ".." and an absolute way never lead out,
// a folder renamed or swapped for a link after it was opened keeps the work where it was
// opened, and the kernel's walk and the component-by-component one agree.
#include "util/files_beneath.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.hpp"
#include "util/files.hpp"
#include "util/files_open.hpp"

namespace halcyra::util {
namespace {

namespace fs = std::filesystem;
using halcyra::testing::TempDir;

// Runs each test once with openat2 and once with the walk a kernel without it takes.
class FilesBeneath : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    detail::force_walk_without_openat2_for_tests(GetParam());
    root_ = dir_.path() / "root";
    outside_ = dir_.path() / "outside";
    fs::create_directories(root_ / "a" / "b" / "c");
    fs::create_directories(outside_ / "b" / "c");
    write_file(outside_ / "f.txt", "outside");
    write_file(outside_ / "b" / "c" / "f.txt", "outside");
  }
  void TearDown() override { detail::force_walk_without_openat2_for_tests(false); }

  std::string outside_text(const fs::path& rel) { return read_file(outside_ / rel); }

  TempDir dir_;
  fs::path root_;
  fs::path outside_;
};

TEST_P(FilesBeneath, ALinkAtAnyComponentIsRefusedAndNothingOutsideChanges) {
  // Each component made a link to the outside folder that holds the rest of the way, so a
  // write that followed it would reach the outside "b/c/f.txt".
  struct Case {
    const char* link;
    const char* points_to;
  };
  const std::vector<Case> cases = {{"a", ""}, {"a/b", "b"}, {"a/b/c", "b/c"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    fs::remove_all(root_ / "a");
    fs::create_directories(root_ / "a" / "b" / "c");
    fs::remove_all(root_ / c.link);
    fs::create_directory_symlink(outside_ / c.points_to, root_ / c.link);
    UniqueFd root = open_folder(root_);
    for (bool create : {false, true}) {
      try {
        place_beneath(root.get(), root_, "a/b/c/f.txt", create);
        ADD_FAILURE() << "a link on the way was followed";
      } catch (const LeftFolderError& e) {
        EXPECT_EQ(e.error_number(), ELOOP);
      }
    }
    EXPECT_EQ(outside_text("b/c/f.txt"), "outside");
    EXPECT_EQ(outside_text("f.txt"), "outside");
  }
}

TEST_P(FilesBeneath, WaysOutAreRefused) {
  UniqueFd root = open_folder(root_);
  for (const char* way : {"../outside/f.txt", "a/../../outside/f.txt", "/etc/passwd", "..", ".",
                          "", "a/b/.."}) {
    SCOPED_TRACE(way);
    try {
      place_beneath(root.get(), root_, way, true);
      ADD_FAILURE() << "a way out was taken";
    } catch (const LeftFolderError& e) {
      EXPECT_EQ(e.error_number(), EXDEV);
    }
  }
  for (const char* way : {"..", "../outside", "/tmp"}) {
    SCOPED_TRACE(way);
    EXPECT_THROW(open_folder_beneath(root.get(), way, true), LeftFolderError);
  }
  for (const char* name : {"", ".", "..", "a/f.txt"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(write_file_beneath(root.get(), name, "x"), LeftFolderError);
    EXPECT_THROW(open_file_beneath(root.get(), name, O_RDONLY), LeftFolderError);
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "outside" / "x"));
}

TEST_P(FilesBeneath, MissingFoldersAreMadeOneAtATimeAndAFileOnTheWayIsNoFolder) {
  UniqueFd root = open_folder(root_);
  EXPECT_THROW(place_beneath(root.get(), root_, "n/m/f.txt", false), FileError);
  EXPECT_FALSE(fs::exists(root_ / "n"));
  PlaceBeneath place = place_beneath(root.get(), root_, "n/m/f.txt", true);
  EXPECT_EQ(place.name, "f.txt");
  EXPECT_EQ(place.path, root_ / "n" / "m" / "f.txt");
  write_file_beneath(place.folder.get(), place.name, "new");
  EXPECT_EQ(read_file(root_ / "n" / "m" / "f.txt"), "new");

  write_file(root_ / "plain", "x");
  EXPECT_THROW(place_beneath(root.get(), root_, "plain/f.txt", true), FolderNotMadeError);
  try {
    place_beneath(root.get(), root_, "plain/f.txt", false);
    ADD_FAILURE();
  } catch (const FileError& e) {
    EXPECT_EQ(e.error_number(), ENOTDIR);
  }
}

// A folder made beneath the root: made with every missing one on the way, a folder (or a link
// to one) already there is no failure, and what is no folder at the name is refused, said as
// what it is; a link on the way out of the root makes nothing.
TEST_P(FilesBeneath, AFolderIsMadeBeneathTheRootAndWhatIsAtItsNameIsSaid) {
  const fs::path root = fs::canonical(root_);
  make_folder_beneath_root(root, root / "new" / "deep");
  EXPECT_TRUE(fs::is_directory(root / "new" / "deep"));
  make_folder_beneath_root(root, root / "new" / "deep");
  fs::create_directory_symlink("a", root / "to-a");
  make_folder_beneath_root(root, root / "to-a");
  write_file(root / "plain", "x");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  struct Case {
    const char* name;
    int error;
    const char* said;  // or null for the system's text
  };
  const Case cases[] = {{"plain", ENOTDIR, nullptr},
                        {"pipe", EINVAL, "不是普通文件（命名管道）"},
                        {"plain/under", ENOTDIR, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      make_folder_beneath_root(root, root / c.name);
      ADD_FAILURE() << "made";
    } catch (const FileError& e) {
      EXPECT_EQ(e.error_number(), c.error);
      if (c.said) { EXPECT_STREQ(e.what(), c.said); }
    }
  }
  EXPECT_TRUE(fs::is_fifo(root / "pipe"));
  fs::create_directory_symlink(outside_, root / "out");
  EXPECT_THROW(make_folder_beneath_root(root, root / "out" / "made"), LeftFolderError);
  EXPECT_THROW(make_folder_beneath_root(root, outside_ / "made"), LeftFolderError);
  EXPECT_FALSE(fs::exists(outside_ / "made"));
}

TEST_P(FilesBeneath, AFolderRenamedOrSwappedAfterItWasOpenedKeepsTheWrite) {
  UniqueFd root = open_folder(root_);
  PlaceBeneath place = place_beneath(root.get(), root_, "a/b/f.txt");
  // Renamed away and a link to the outside put in its place: the write still lands in the
  // folder opened, now under its new name.
  fs::rename(root_ / "a", root_ / "moved");
  fs::create_directory_symlink(outside_, root_ / "a");
  write_file_beneath(place.folder.get(), place.name, "inside");
  EXPECT_EQ(read_file(root_ / "moved" / "b" / "f.txt"), "inside");
  EXPECT_EQ(outside_text("f.txt"), "outside");
  EXPECT_FALSE(fs::exists(outside_ / "b" / "f.txt"));
}

TEST_P(FilesBeneath, TheWriteReplacesTheNameAndNeverFollowsALinkThere) {
  UniqueFd root = open_folder(root_);
  PlaceBeneath place = place_beneath(root.get(), root_, "a/f.txt");
  write_file(root_ / "a" / "f.txt", "old");
  ::chmod((root_ / "a" / "f.txt").c_str(), 0640);
  UniqueFd written = write_file_beneath(place.folder.get(), place.name, "new");
  ASSERT_TRUE(written.valid());
  struct stat st {};
  ASSERT_EQ(::fstat(written.get(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u) << "the existing permission bits are kept";
  EXPECT_EQ(read_file(root_ / "a" / "f.txt"), "new");

  write_file_beneath(place.folder.get(), "secret", "s", ReplaceOptions{.owner_only = true});
  ASSERT_EQ(::stat((root_ / "a" / "secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  fs::create_symlink(outside_ / "f.txt", root_ / "a" / "link.txt");
  try {
    write_file_beneath(place.folder.get(), "link.txt", "through");
    ADD_FAILURE() << "a link at the name was written through";
  } catch (const LeftFolderError& e) {
    EXPECT_EQ(e.error_number(), ELOOP);
  }
  EXPECT_THROW(open_file_beneath(place.folder.get(), "link.txt", O_WRONLY | O_APPEND),
               LeftFolderError);
  ASSERT_EQ(::mkfifo((root_ / "a" / "pipe").c_str(), 0600), 0);
  EXPECT_THROW(write_file_beneath(place.folder.get(), "pipe", "x"), NotRegularFileError);
  EXPECT_THROW(open_file_beneath(place.folder.get(), "pipe", O_WRONLY | O_APPEND),
               NotRegularFileError);
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(root_ / "a" / "pipe")));
  fs::remove(root_ / "a" / "pipe");
  EXPECT_EQ(outside_text("f.txt"), "outside");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root_ / "a")) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"b", "f.txt", "link.txt", "secret"}))
      << "no temporary is left";
}

TEST_P(FilesBeneath, OpenRemoveAndRenameActOnTheEntryItself) {
  UniqueFd root = open_folder(root_);
  UniqueFd a = open_folder_beneath(root.get(), "a");
  {
    UniqueFd appended = open_file_beneath(a.get(), "log", O_WRONLY | O_CREAT | O_APPEND);
    write_all(appended.get(), "one");
  }
  {
    UniqueFd appended = open_file_beneath(a.get(), "log", O_WRONLY | O_APPEND);
    write_all(appended.get(), "two");
  }
  EXPECT_EQ(read_file(root_ / "a" / "log"), "onetwo");
  EXPECT_EQ(entry_kind_beneath(a.get(), "log"), EntryKind::file);
  EXPECT_EQ(entry_kind_beneath(a.get(), "b"), EntryKind::folder);
  EXPECT_EQ(entry_kind_beneath(a.get(), "none"), EntryKind::none);
  EXPECT_THROW(open_file_beneath(a.get(), "b", O_RDONLY), FileError);

  write_file(root_ / "a" / "taken", "keep");
  try {
    rename_beneath(a.get(), "log", a.get(), "taken");
    ADD_FAILURE();
  } catch (const FileError& e) {
    EXPECT_EQ(e.error_number(), EEXIST);
  }
  EXPECT_EQ(read_file(root_ / "a" / "taken"), "keep");
  UniqueFd b = open_folder_beneath(a.get(), "b");
  rename_beneath(a.get(), "log", b.get(), "log2");
  EXPECT_EQ(read_file(root_ / "a" / "b" / "log2"), "onetwo");
  rename_beneath(b.get(), "log2", a.get(), "taken", true);
  EXPECT_EQ(read_file(root_ / "a" / "taken"), "onetwo");

  fs::create_symlink(outside_, root_ / "a" / "out");
  EXPECT_EQ(entry_kind_beneath(a.get(), "out"), EntryKind::link);
  remove_beneath(a.get(), "out", true);
  EXPECT_FALSE(fs::is_symlink(root_ / "a" / "out"));
  EXPECT_TRUE(fs::exists(outside_ / "f.txt"));
  EXPECT_THROW(remove_beneath(a.get(), "b"), FileError);
  fs::remove_all(root_ / "a" / "b" / "c");
  remove_beneath(a.get(), "b", true);
  EXPECT_FALSE(fs::exists(root_ / "a" / "b"));
}

// A folder on the way swapped for a link to the outside while writes run: every write lands
// inside or is refused, the outside folder never changes and holds no temporary.
TEST_P(FilesBeneath, AFolderSwappedForALinkMeanwhileNeverLeadsAWriteOut) {
  fs::create_directories(root_ / "d");
  const fs::path d = root_ / "d";
  const fs::path aside = root_ / "d.real";
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    for (int i = 0; !stop; ++i) {
      std::error_code ec;
      fs::rename(d, aside, ec);
      fs::create_directory_symlink(outside_, d, ec);
      std::this_thread::yield();
      fs::remove(d, ec);
      fs::rename(aside, d, ec);
    }
  });
  UniqueFd root = open_folder(root_);
  int written = 0;
  for (int i = 0; i < 200; ++i) {
    try {
      PlaceBeneath place = place_beneath(root.get(), root_, "d/f.txt");
      write_file_beneath(place.folder.get(), place.name, "run " + std::to_string(i));
      ++written;
    } catch (const FileError&) {
    }
  }
  stop = true;
  swapper.join();
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(outside_)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"b", "f.txt"}));
  EXPECT_EQ(outside_text("f.txt"), "outside");
  // Unraced, the write lands.
  std::error_code ec;
  if (fs::is_symlink(d)) fs::remove(d, ec);
  if (!fs::exists(d)) fs::rename(aside, d, ec);
  PlaceBeneath place = place_beneath(root.get(), root_, "d/f.txt");
  write_file_beneath(place.folder.get(), place.name, "calm");
  EXPECT_EQ(read_file(root_ / "d" / "f.txt"), "calm");
}

TEST(FilesBeneathRoot, ThePlaceIsCheckedAgainstTheRootAndReachedBeneathIt) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path()) / "project";
  fs::create_directories(root / "src");
  fs::create_directories(dir.path() / "elsewhere");
  PlaceBeneath place = place_beneath_root(root, root / "src" / "x.txt", true);
  EXPECT_EQ(place.name, "x.txt");
  EXPECT_EQ(place.path, root / "src" / "x.txt");
  EXPECT_THROW(place_beneath_root(root, dir.path() / "elsewhere" / "x.txt"), LeftFolderError);
  EXPECT_THROW(place_beneath_root(root, root), LeftFolderError);
  fs::create_directory_symlink(dir.path() / "elsewhere", root / "out");
  EXPECT_THROW(place_beneath_root(root, root / "out" / "x.txt", true), LeftFolderError);
}

INSTANTIATE_TEST_SUITE_P(Walks, FilesBeneath, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "walk" : "openat2"; });

}  // namespace
}  // namespace halcyra::util
