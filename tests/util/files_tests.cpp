#include "util/files.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <cerrno>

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
