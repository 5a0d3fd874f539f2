// The writers on a FAT file system (mkfs.vfat, mounted through the FUSE driver fusefat): no
// unnamed files, hard links, rename that replaces nothing, permission bits or extended
// attributes. Copies, saves over an existing file, owner-only writes and backups succeed; a
// user's files named like the writers' temporaries survive every write and the start; nothing
// else is left. The same run over the simulated file system of that kind where none can be
// mounted.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/fat_mount.hpp"
#include "tests/support/file_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/util/simulated_file_systems.hpp"
#include "util/files.hpp"
#include "util/hash.hpp"

namespace halcyra::util {
namespace {

namespace fs = std::filesystem;
using halcyra::testing::FatMount;
using halcyra::testing::names_in;
using halcyra::testing::read_file;
using halcyra::testing::TempDir;

// The nth name the writers derive from the target's for its temporaries.
std::string derived(const std::string& name, std::uint32_t n) {
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(fnv1a(name) + n * 0x9e3779b9u));
  return "." + name + ".tmp-" + hex;
}

// Every writer into the folder, and what it holds afterwards; "ok" or what went wrong.
std::string write_everything(const fs::path& folder, const fs::path& elsewhere) {
  std::string out;
  // The user's own files of the temporaries' name forms, derived ones included.
  // (".report.txt.tmp-d8c2cd8d" is the first derived name of report.txt.)
  std::map<fs::path, std::string> users = {
      {folder / ".report.txt.tmp-d8c2cd8d", "my notes, not a temporary"}};
  for (std::uint32_t n = 0; n < 8; ++n) {
    users.emplace(folder / derived("report.txt", n), "mine " + std::to_string(n));
    users.emplace(folder / derived("halcyra-new", n), "new mine " + std::to_string(n));
  }
  for (const auto& [path, text] : users) halcyra::testing::write_file(path, text);
  const auto step = [&](const char* what, const auto& body) {
    try {
      body();
    } catch (const std::exception& e) {
      out += std::string(what) + " failed: " + e.what() + "\n";
    }
  };
  halcyra::testing::write_file(elsewhere, "copied");
  step("a new copy", [&] { copy_file_atomically(elsewhere, folder / "copy.bin"); });
  step("a copy over an existing file", [&] { copy_file_atomically(elsewhere, folder / "copy.bin"); });
  step("a new file", [&] { replace_file_atomically(folder / "report.txt", "first"); });
  step("a save over an existing file", [&] { replace_file_atomically(folder / "report.txt", "second"); });
  step("an owner-only write", [&] { replace_file_atomically(folder / "secret.key", "k", true); });
  step("an owner-only save over it", [&] { replace_file_atomically(folder / "secret.key", "k2", true); });
  const ReplaceOptions backup{.owner_only = true, .first_free_name = true};
  step("a backup", [&] { replace_file_atomically(folder / "bk.db", "backup 1", backup); });
  step("a second backup", [&] { replace_file_atomically(folder / "bk.db", "backup 2", backup); });
  step("a rename that replaces nothing", [&] {
    halcyra::testing::write_file(folder / "moved.tmp", "moved");
    rename_without_replacing(folder / "moved.tmp", folder / "moved.txt");
  });
  try {
    replace_file_atomically(folder / "report.txt", "third", ReplaceOptions{.create_only = true});
    out += "a create-only write replaced a file\n";
  } catch (const FileError& e) {
    if (e.error_number() != EEXIST) out += std::string("create-only: ") + e.what() + "\n";
  }
  try {
    rename_without_replacing(folder / "copy.bin", folder / "moved.txt");
    out += "a rename replaced a file\n";
  } catch (const FileError& e) {
    if (e.error_number() != EEXIST) out += std::string("rename: ") + e.what() + "\n";
  }
  step("a program's output", [&] {
    ProgramOutput output(folder / "frame.png");
    halcyra::testing::write_file(output.path(), "png");
    output.publish();
  });
  // What the start does removes nothing of the user's either.
  for (const std::string& removed : remove_recorded_temporaries()) out += "the start removed " + removed + "\n";

  const std::vector<std::pair<std::string, std::string>> expected = {
      {"copy.bin", "copied"}, {"report.txt", "second"}, {"secret.key", "k2"},
      {"bk.db", "backup 1"},  {"bk (1).db", "backup 2"}, {"moved.txt", "moved"},
      {"frame.png", "png"}};
  for (const auto& [name, text] : expected)
    if (!fs::exists(folder / name) || read_file(folder / name) != text) out += name + " is not " + text + "\n";
  for (const auto& [path, text] : users)
    if (!fs::exists(path) || read_file(path) != text) out += "the user's " + path.filename().string() + " is gone\n";
  if (names_in(folder).size() != expected.size() + users.size()) {
    out += "the folder holds:";
    for (const std::string& name : names_in(folder)) out += " " + name;
    out += "\n";
  }
  return out.empty() ? "ok" : out;
}

TEST(FatFileSystem, EveryWriterSucceedsAndTheUsersLookalikesSurvive) {
  TempDir dir;
  FatMount fat(dir.path());
  if (!fat.mounted()) GTEST_SKIP() << "no FAT file system can be mounted here (fusefat, mkfs.vfat, root)";
  set_older_copies_folder(dir.path() / "recovery");
  EXPECT_EQ(write_everything(fat.path(), dir.path() / "source.bin"), "ok");
  halcyra::testing::use_own_recovery_folder();
}

// The same where the file system is simulated: this process's writers take it to refuse all that
// FAT refuses.
TEST(FatFileSystem, TheSimulatedOneToo) {
  TempDir dir;
  const testing::FileSystem fat{"FAT",
                                {.unnamed_files = true,
                                 .extended_attributes = true,
                                 .hard_links = true,
                                 .exclusive_rename = true,
                                 .modes = true}};
  testing::Simulated simulated(fat);
  fs::create_directories(dir.path() / "fat");
  set_older_copies_folder(dir.path() / "recovery");
  EXPECT_EQ(write_everything(dir.path() / "fat", dir.path() / "source.bin"), "ok");
  halcyra::testing::use_own_recovery_folder();
}

}  // namespace
}  // namespace halcyra::util
