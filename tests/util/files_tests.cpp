#include "util/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/file_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace halcyra::util {
namespace {

namespace fs = std::filesystem;
using namespace halcyra::testing;

TEST(Files, ReadWriteAndTheSystemsText) {
  TempDir dir;
  fs::path file = dir.path() / "a.bin";
  std::string bytes("x\0y\xff", 4);
  write_file(file, bytes);
  EXPECT_EQ(read_file(file), bytes);
  try {
    read_file(dir.path() / "missing");
    ADD_FAILURE() << "read a missing file";
  } catch (const FileError& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
    EXPECT_EQ(std::string(e.what()), "No such file or directory (os error 2)");
  }
  try {
    write_file(dir.path() / "no/such/folder/f", "x");
    ADD_FAILURE() << "wrote into a missing folder";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "No such file or directory (os error 2)");
  }
}

TEST(Files, AtomicReplaceKeepsPermissionsAndLeavesNoTemporary) {
  TempDir dir;
  fs::path file = dir.path() / "script.sh";
  write_file(file, "old");
  ::chmod(file.c_str(), 0750);
  replace_file_atomically(file, "new");
  EXPECT_EQ(read_file(file), "new");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(Files, PathHelpers) {
  struct Case {
    const char* path;
    const char* last;
  };
  const Case cases[] = {{"a/b.txt", "b.txt"},
                        {"a/b/", "b"},
                        {"a/./", "a"},
                        {"a/..", ""},
                        {"/", ""},
                        {"", ""},
                        {"x", "x"}};
  for (const auto& c : cases) EXPECT_EQ(last_component(c.path), c.last) << c.path;
  EXPECT_EQ(path_text(fs::path("a\xff")), "a\xEF\xBF\xBD");
  EXPECT_TRUE(path_exists("/"));
  EXPECT_FALSE(path_exists("/no/such/path"));
}


TEST(Files, AtomicReplaceWritesThroughLinksAndSurvivesAFailedWrite) {
  TempDir dir;
  const fs::path real = dir.path() / "real.txt", link = dir.path() / "link.txt";
  write_file(real, "old");
  fs::create_symlink("real.txt", link);
  replace_file_atomically(link, "new");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
  EXPECT_EQ(read_file(real), "new");
  // A link whose file is missing makes that file, as any write through it would.
  fs::create_symlink("later.txt", dir.path() / "ahead.txt");
  replace_file_atomically(dir.path() / "ahead.txt", "made");
  EXPECT_EQ(read_file(dir.path() / "later.txt"), "made");

  std::string failed = run_in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{1024, 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    try {
      replace_file_atomically(real, std::string(8192, 'x'));
      return std::string("written");
    } catch (const FileError& e) {
      return std::string(e.what());
    }
  });
  EXPECT_EQ(failed, "File too large (os error 27)");
  EXPECT_EQ(read_file(real), "new");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 4);
}

// Replacing the name itself (a folder held open, reached through /proc/self/fd): a link at the
// name is refused, never written through, and anything else there is replaced by a file.
TEST(Files, AtomicReplaceAtTheNameNeverFollowsALink) {
  TempDir dir;
  write_file(dir.path() / "outside.txt", "theirs");
  fs::create_directory(dir.path() / "held");
  fs::create_symlink(dir.path() / "outside.txt", dir.path() / "held" / "link.txt");
  ::mkfifo((dir.path() / "held" / "fifo").c_str(), 0600);
  const int folder = ::open((dir.path() / "held").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  const fs::path held = fs::path("/proc/self/fd") / std::to_string(folder);
  try {
    AtomicReplacement(held / "link.txt", ReplaceOptions{.at_name = true}).commit("mine");
    ADD_FAILURE() << "a link at the name was written through";
  } catch (const FileError& e) {
    EXPECT_EQ(e.error_number(), ELOOP);
  }
  EXPECT_EQ(read_file(dir.path() / "outside.txt"), "theirs");
  AtomicReplacement(held / "fifo", ReplaceOptions{.at_name = true}).commit("a file now");
  AtomicReplacement(held / "new.txt", ReplaceOptions{.at_name = true}).commit("new");
  ::close(folder);
  EXPECT_EQ(read_file(dir.path() / "held" / "fifo"), "a file now");
  EXPECT_EQ(read_file(dir.path() / "held" / "new.txt"), "new");
  EXPECT_EQ(names_in(dir.path() / "held"), (std::vector<std::string>{"fifo", "link.txt", "new.txt"}));
}

TEST(Files, AtomicReplaceRefusesAFolderBeforeMakingAnything) {
  TempDir dir;
  fs::create_directory(dir.path() / "folder");
  fs::create_symlink("folder", dir.path() / "to-folder");
  for (const fs::path& path : {dir.path() / "new/", dir.path() / "folder", dir.path() / "to-folder",
                               dir.path() / "folder/.", dir.path() / "folder/.."}) {
    try {
      replace_file_atomically(path, "x");
      ADD_FAILURE() << "wrote " << path;
    } catch (const FileError& e) {
      EXPECT_EQ(e.error_number(), EISDIR) << path;
    }
    EXPECT_TRUE(names_folder(path)) << path;
  }
  EXPECT_FALSE(names_folder(dir.path() / "folder/file"));
  try {
    replace_file_atomically("", "x");
    ADD_FAILURE() << "wrote an empty path";
  } catch (const FileError& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
  }
  EXPECT_FALSE(fs::exists(dir.path() / "new"));
  EXPECT_TRUE(fs::is_empty(dir.path() / "folder"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(Files, AReplacementNotCommittedLeavesTheFileAndNoTemporary) {
  TempDir dir;
  const fs::path file = dir.path() / "notes.md";
  write_file(file, "old");
  {
    // The new content has no name while it is written: nothing beside the file, hidden or not.
    AtomicReplacement replacement(file);
    replacement.write(std::string(1u << 20, 'x'));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path()))
      names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"notes.md"});
  }
  EXPECT_EQ(read_file(file), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  // Written in pieces, the file keeps its old content until the commit.
  {
    AtomicReplacement replacement(file);
    replacement.write("ne");
    replacement.write("w ");
    EXPECT_EQ(read_file(file), "old");
    replacement.commit("text");
    EXPECT_THROW(replacement.write("more"), FileError);
  }
  EXPECT_EQ(read_file(file), "new text");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // A name at the system's limit still gets a temporary of its own.
  const fs::path longest = dir.path() / std::string(255, 'n');
  replace_file_atomically(longest, "long");
  EXPECT_EQ(read_file(longest), "long");
  // What is no regular file (a pipe, a device) is refused at once, never written through nor
  // renamed over (files_open_tests.cpp has every kind).
  const fs::path pipe = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_THROW(replace_file_atomically(pipe, "through"), FileError);
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(pipe)));
}

TEST(Files, ReplacementTemporaryNames) {
  const std::pair<const char*, bool> cases[] = {
      {".settings.json.tmp-0a1b2c3d", true}, {".a.tmp-ffffffff", true},
      {"settings.json.tmp-0a1b2c3d", false},  {"..tmp-0a1b2c3d", false},
      {".a.tmp-0A1B2C3D", false},             {".a.tmp-0a1b2c3", false},
      {".a.tmp-0a1b2c3d4", false},            {".a.tmp-0a1b2c3g", false},
      {".a.temp-0a1b2c3d", false},            {"", false},
      // The form of one a program writes by name keeps the target's extension after the digits.
      {".clip.mp4.tmp-0a1b2c3d.mp4", true},   {".clip.mp4.tmp-0a1b2c3d.", false},
      {".clip.mp4.tmp-0a1b2c3g.mp4", false},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(is_replacement_temporary(name), expected) << name;
}

TEST(PathDotExtension, Cases) {
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\docs\\Report.DOCX", ".docx"}, {"archive.tar.GZ", ".gz"}, {"notes", ""},
      {"C:\\dir.d\\notes", ""},           {"/a/dir.d/notes", ""},     {".gitignore", ""},
      {"file.", "."},                     {"Über.ÄBC", ".Äbc"},       {"/x/y.txt/", ".txt"},
      {"..", ""},                          {"", ""},
  };
  for (const auto& [path, extension] : cases) EXPECT_EQ(path_dot_extension(path), extension) << path;
}

}  // namespace
}  // namespace halcyra::util
