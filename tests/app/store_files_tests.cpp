// Damaged stores set aside under names of their own, and the sweep of temporaries that
// interrupted atomic replacements left in the data folder.
#include "app/store_files.hpp"

#include <gtest/gtest.h>

#include <sys/xattr.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "app/log.hpp"
#include "tests/support/file_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/files.hpp"

namespace halcyra::app {
namespace {

namespace fs = std::filesystem;
using halcyra::testing::names_in;
using halcyra::testing::TempDir;


TEST(DamagedStore, EveryDamagedVersionIsKeptUnderANameOfItsOwnAndLogged) {
  TempDir dir;
  const fs::path log_file = dir.path() / "log.txt";
  log::install_file_logger(log_file, true);
  const fs::path store = dir.path() / "settings.json";
  std::vector<fs::path> copies;
  // Within one millisecond too: a later copy never replaces an earlier one.
  for (const char* damaged : {"{bad", "[1,", "\xff"}) {
    util::write_file(store, damaged);
    copies.push_back(set_aside_damaged_store(store));
  }
  log::uninstall_logger();
  EXPECT_FALSE(fs::exists(store));
  ASSERT_EQ(names_in(dir.path()).size(), 4u);  // three copies and the log
  EXPECT_EQ(util::read_file(copies[0]), "{bad");
  EXPECT_EQ(util::read_file(copies[1]), "[1,");
  EXPECT_EQ(util::read_file(copies[2]), "\xff");
  const std::string log_text = util::read_file(log_file);
  for (const fs::path& copy : copies) {
    EXPECT_TRUE(copy.filename().string().starts_with("settings.json.damaged-")) << copy;
    EXPECT_EQ(copy.filename().string().find(':'), std::string::npos) << copy;
    EXPECT_NE(log_text.find("[WARN] a store that could not be read is kept as " + copy.string()),
              std::string::npos)
        << log_text;
  }
  // A store that is not there cannot be set aside: the caller must not write over it.
  EXPECT_THROW(set_aside_damaged_store(store), util::FileError);
}

TEST(DamagedStore, TheSweepRemovesOnlyOldTemporariesOfOurOwn) {
  TempDir dir;
  const fs::path deep = dir.path() / "rpa" / "revisions" / "wf-1";
  fs::create_directories(deep);
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::minutes(5);
  const std::vector<fs::path> old_ours = {dir.path() / ".settings.json.tmp-0a1b2c3d",
                                          deep / ".20260101.json.tmp-deadbeef"};
  const std::vector<fs::path> kept = {
      dir.path() / "settings.json",          dir.path() / "settings.json.tmp-0a1b2c3d",
      dir.path() / ".notes.tmp-ZZZZZZZZ",    dir.path() / ".cache.tmp-0a1b2c3d.part",
      deep / ".young.json.tmp-12345678",
  };
  for (const fs::path& file : old_ours) util::write_file(file, "half");
  for (const fs::path& file : kept) util::write_file(file, "keep");
  // What the program made carries its mark; a user's file of the same name form does not.
  const fs::path users = dir.path() / ".budget.tmp-0000beef";
  util::write_file(users, "the user's");
  fs::last_write_time(users, old_time);
  for (const fs::path& file : old_ours) {
    const std::string name = file.filename().string();
    ASSERT_EQ(::setxattr(file.c_str(), util::kReplacementMark, name.data(), name.size(), 0), 0);
  }
  {
    const std::string name = ".young.json.tmp-12345678";
    ::setxattr((deep / name).c_str(), util::kReplacementMark, name.data(), name.size(), 0);
  }
  for (const fs::path& file : old_ours) fs::last_write_time(file, old_time);
  for (const fs::path& file : kept)
    if (file.filename() != ".young.json.tmp-12345678") fs::last_write_time(file, old_time);
  // A link to a temporary elsewhere is not followed.
  TempDir elsewhere;
  const fs::path outside = elsewhere.path() / ".x.tmp-00000000";
  util::write_file(outside, "outside");
  fs::last_write_time(outside, old_time);
  ASSERT_EQ(::setxattr(outside.c_str(), util::kReplacementMark, ".x.tmp-00000000", 15, 0), 0);
  fs::create_directory_symlink(elsewhere.path(), dir.path() / "linked");

  EXPECT_EQ(sweep_interrupted_replacements(dir.path()), 2u);
  for (const fs::path& file : old_ours) EXPECT_FALSE(fs::exists(file)) << file;
  for (const fs::path& file : kept) EXPECT_TRUE(fs::exists(file)) << file;
  EXPECT_EQ(util::read_file(users), "the user's");
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_EQ(sweep_interrupted_replacements(dir.path() / "missing"), 0u);
}

}  // namespace
}  // namespace halcyra::app
