// The folders of fixed names the program keeps in the shared temporary folder: made this
// user's alone, and never one another user made first or a link another user put in its place
// (a name of its own beside it instead), so nothing of the user's goes to, or is deleted
// through, another's folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/file_fixture.hpp"
#include "tests/support/foreign_user.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/files.hpp"
#include "util/files_scratch.hpp"

namespace halcyra::util {
namespace {

namespace fs = std::filesystem;
using halcyra::testing::names_in;

// A shared temporary folder of the test's own (sticky and writable by all, as /tmp is).
class OwnTemporaryFolderTest : public ::testing::Test {
 protected:
  OwnTemporaryFolderTest() {
    ::setenv("TMPDIR", shared().c_str(), 1);
    fs::create_directory(shared());
    ::chmod(shared().c_str(), 01777);
    fs::create_directory(users_folder());
    halcyra::testing::write_file(users_folder() / "thesis.txt", "mine");
  }
  ~OwnTemporaryFolderTest() override { ::unsetenv("TMPDIR"); }
  fs::path shared() const { return dir_.path() / "tmp"; }
  fs::path users_folder() const { return dir_.path() / "documents"; }

  halcyra::testing::TempDir dir_;
};

struct Made {
  uid_t uid = 0;
  mode_t mode = 0;
  bool folder = false;
};
Made made(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {st.st_uid, static_cast<mode_t>(st.st_mode & 07777), S_ISDIR(st.st_mode)};
}

TEST_F(OwnTemporaryFolderTest, EachNamedFolderIsTheUsersOwnWhateverWasThereFirst) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user is played by root";
  const std::string uid = std::to_string(::geteuid());
  // The names the program keeps there, and what another user may have put in the place of
  // the first level: nothing, a folder open to all, a link to a folder of the user's.
  const char* names[] = {"quentaro/mermaid", "ferrowind-crawler-browser/xiaohongshu",
                         "ferrowind_export", "HalcyraProduct", "halcyra-recovery-0"};
  enum class Planted { kNothing, kOpenFolder, kLinkToUsersFolder };
  for (const char* name : names) {
    for (Planted planted : {Planted::kNothing, Planted::kOpenFolder, Planted::kLinkToUsersFolder}) {
      SCOPED_TRACE(std::string(name) + " planted " + std::to_string(static_cast<int>(planted)));
      const std::string first(std::string_view(name).substr(0, std::string_view(name).find('/')));
      const std::string rest = std::string(name).substr(first.size());
      if (planted == Planted::kOpenFolder) halcyra::testing::plant_foreign_folder(shared() / first);
      if (planted == Planted::kLinkToUsersFolder)
        halcyra::testing::plant_foreign_link(shared() / first, users_folder());

      OwnTemporaryFolder folder = own_temporary_folder(name);
      fs::path expected = shared() / (planted == Planted::kNothing ? first : first + "-" + uid);
      if (!rest.empty()) expected /= rest.substr(1);
      EXPECT_EQ(folder.path, expected);
      EXPECT_TRUE(folder.fd.valid());
      for (fs::path level = expected; level != shared(); level = level.parent_path()) {
        Made m = made(level);
        EXPECT_TRUE(m.folder) << level;
        EXPECT_EQ(m.uid, ::geteuid()) << level;
        EXPECT_EQ(m.mode, 0700u) << level;
      }
      // Asked again, the same folder.
      EXPECT_EQ(own_temporary_folder(name).path, folder.path);
      // Nothing went into the other user's folder or through the link into the user's.
      if (planted == Planted::kOpenFolder) {
        EXPECT_TRUE(names_in(shared() / first).empty());
      }
      EXPECT_EQ(names_in(users_folder()), std::vector<std::string>{"thesis.txt"});
      fs::remove_all(shared() / first);
      fs::remove_all(shared() / (first + "-" + uid));
    }
  }
}

TEST_F(OwnTemporaryFolderTest, AFolderFoundIsTakenOnlyWhenNoOneElseMayWriteIntoIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user is played by root";
  const std::string uid = std::to_string(::geteuid());
  // The user's own, readable by others (an earlier build's): taken, and narrowed.
  fs::create_directory(shared() / "quentaro");
  ::chmod((shared() / "quentaro").c_str(), 0755);
  halcyra::testing::write_file(shared() / "quentaro" / "kept.txt", "x");
  EXPECT_EQ(own_temporary_folder("quentaro").path, shared() / "quentaro");
  EXPECT_EQ(made(shared() / "quentaro").mode, 0700u);
  EXPECT_TRUE(fs::exists(shared() / "quentaro" / "kept.txt"));
  // The user's own that others may write into, and a file in the place: the name beside.
  fs::create_directory(shared() / "ferrowind_export");
  ::chmod((shared() / "ferrowind_export").c_str(), 0777);
  EXPECT_EQ(own_temporary_folder("ferrowind_export").path, shared() / ("ferrowind_export-" + uid));
  halcyra::testing::write_file(shared() / "HalcyraProduct", "");
  EXPECT_EQ(own_temporary_folder("HalcyraProduct").path, shared() / ("HalcyraProduct-" + uid));
  // Both names another's: refused, naming both; nothing made.
  halcyra::testing::plant_foreign_folder(shared() / "ferrowind-crawler-browser");
  halcyra::testing::plant_foreign_link(shared() / ("ferrowind-crawler-browser-" + uid), users_folder());
  try {
    own_temporary_folder("ferrowind-crawler-browser/douyin");
    ADD_FAILURE() << "taken";
  } catch (const FileError& e) {
    EXPECT_EQ(e.error_number(), EPERM);
    EXPECT_NE(std::string(e.what()).find("ferrowind-crawler-browser and "), std::string::npos) << e.what();
  }
  EXPECT_TRUE(names_in(shared() / "ferrowind-crawler-browser").empty());
  EXPECT_EQ(names_in(users_folder()), std::vector<std::string>{"thesis.txt"});
  // A link below a level of the user's own is not followed either; names that climb are refused.
  fs::create_directory_symlink(users_folder(), shared() / "quentaro" / "mermaid");
  try {
    own_temporary_folder("quentaro/mermaid");
    ADD_FAILURE() << "taken";
  } catch (const FileError& e) {
    EXPECT_TRUE(e.error_number() == ELOOP || e.error_number() == ENOTDIR) << e.what();
  }
  for (const char* climbing : {"quentaro/..", "../etc", ""}) {
    try {
      own_temporary_folder(climbing);
      ADD_FAILURE() << climbing;
    } catch (const FileError& e) {
      EXPECT_EQ(e.error_number(), EINVAL) << climbing;
    }
  }
}

}  // namespace
}  // namespace halcyra::util
