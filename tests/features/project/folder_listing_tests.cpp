// A folder listing that meets an entry the system cannot read. No file system here fails one
// entry on demand, so this program puts its own readdir() in front of the C library's: it
// passes every call through and, when a test asks, turns one entry into a read error (the
// entry consumed, EIO answered), as a damaged directory block does.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <string>

#include "features/project/folders.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

// Only the test's own thread is touched: the entry to fail, counted from the next read.
thread_local int fail_read_at = -1;
// Reads that fail for good (no entry consumed), counted from the next read.
thread_local int fail_forever_from = -1;

}  // namespace

extern "C" struct dirent* readdir(DIR* dir) {
  using Readdir = struct dirent* (*)(DIR*);
  static const Readdir real = reinterpret_cast<Readdir>(::dlsym(RTLD_NEXT, "readdir"));
  if (fail_forever_from >= 0 && fail_forever_from-- == 0) {
    fail_forever_from = 0;
    errno = EIO;
    return nullptr;
  }
  if (fail_read_at >= 0 && fail_read_at-- == 0) {
    real(dir);
    errno = EIO;
    return nullptr;
  }
  return real(dir);
}

namespace halcyra::project {
namespace {

std::set<std::string> names_of(const std::vector<FolderEntry>& entries) {
  std::set<std::string> names;
  for (const FolderEntry& entry : entries) names.insert(entry.name);
  return names;
}

TEST(FolderListing, AnUnreadableEntryIsSkippedAndTheRestListed) {
  testing::TempDir dir;
  for (int i = 0; i < 6; ++i) std::ofstream(dir.path() / ("f" + std::to_string(i))) << "x";
  std::set<std::string> all = names_of(list_folder(dir.path().string()));
  ASSERT_EQ(all.size(), 6u);

  // The fourth read fails (an entry among ".", ".." and the files): at most one file is
  // lost, every other one is listed.
  fail_read_at = 3;
  std::vector<FolderEntry> listed = list_folder(dir.path().string());
  fail_read_at = -1;
  std::set<std::string> names = names_of(listed);
  EXPECT_GE(names.size(), 5u);
  for (const std::string& name : names) EXPECT_TRUE(all.count(name)) << name;

  // Reads that keep failing end the listing instead of looping.
  fail_forever_from = 2;
  listed = list_folder(dir.path().string());
  fail_forever_from = -1;
  EXPECT_LE(listed.size(), 2u);
}

}  // namespace
}  // namespace halcyra::project
