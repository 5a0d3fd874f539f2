// Replacements whose new content another writer opens by name (a program run for it, SQLite),
// and ones published under the first free numbered form of their name: what a kill or a
// failure leaves, what the next write takes over, and that nothing of a user's is replaced.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/file_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/util/simulated_file_systems.hpp"
#include "util/files.hpp"

namespace halcyra::util {
namespace {

namespace fs = std::filesystem;
using halcyra::testing::names_in;
using halcyra::testing::read_file;
using halcyra::testing::TempDir;
using testing::FileSystem;
using testing::kFileSystems;
using testing::Simulated;

// Writes the text into the file by its name from another process, as a program run for the
// replacement does (it truncates what is there).
void write_from_child(const fs::path& file, const std::string& text) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/sh", "sh", "-c", "printf %s \"$1\" > \"$2\"", "sh", text.c_str(), file.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Runs the body in a forked child, which it ends by SIGKILL; answers when it has gone.
void killed_in_child(const std::function<void()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    body();
    ::_exit(1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
}

TEST(NamedReplacement, AProgramWritesTheNewContentByNameAndOnlyACommitPublishesIt) {
  for (const FileSystem& system : kFileSystems) {
    SCOPED_TRACE(system.name);
    Simulated simulated(system);
    TempDir dir;
    const fs::path target = dir.path() / "clip.mp4";
    halcyra::testing::write_file(target, "older");
    ::chmod(target.c_str(), 0640);
    {
      AtomicReplacement file(target, ReplaceOptions{.named = true});
      const fs::path written = file.new_content_path();
      // Beside the target, its extension kept for a program that picks its format from it, and
      // left out of a listing.
      EXPECT_EQ(written.parent_path(), target.parent_path());
      EXPECT_EQ(written.extension(), ".mp4");
      EXPECT_TRUE(is_replacement_temporary(written.stem().string())) << written;
      EXPECT_TRUE(hide_replacement_temporary(written));
      write_from_child(written, "newer");
      EXPECT_EQ(read_file(target), "older");
      file.commit();
    }
    EXPECT_EQ(read_file(target), "newer");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_FALSE(hide_replacement_temporary(target));
    // A writer that failed: nothing published, nothing left.
    {
      AtomicReplacement file(target, ReplaceOptions{.named = true});
      write_from_child(file.new_content_path(), "torn");
    }
    EXPECT_EQ(read_file(target), "newer");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"clip.mp4"});
  }
}

TEST(NamedReplacement, WhatAKilledWriterLeftGoesWithTheNextWriteAndAUsersFileStays) {
  for (const FileSystem& system : kFileSystems) {
    for (bool new_target : {false, true}) {
      SCOPED_TRACE(std::string(system.name) + (new_target ? ", a new target" : ", an older one"));
      Simulated simulated(system);
      TempDir dir;
      const fs::path target = dir.path() / "clip.mkv";
      if (!new_target) halcyra::testing::write_file(target, "older");
      // A user's files of the temporaries' form, and of a fixed name a program might have used.
      halcyra::testing::write_file(dir.path() / ".clip.mkv.tmp-0000beef.mkv", "the user's");
      halcyra::testing::write_file(dir.path() / "clip.mkv.mux", "the user's too");
      killed_in_child([&] {
        AtomicReplacement file(target, ReplaceOptions{.named = true});
        write_from_child(file.new_content_path(), "half of it");
        ::kill(::getpid(), SIGKILL);
      });
      EXPECT_EQ(names_in(dir.path()).size(), new_target ? 3u : 4u) << "the killed write's";
      if (!new_target) {
        EXPECT_EQ(read_file(target), "older");
      }
      // The next write of the target (a new target's: of a new file of that kind in the folder).
      const fs::path next = new_target ? dir.path() / "other.mkv" : target;
      AtomicReplacement file(next, ReplaceOptions{.named = true});
      write_from_child(file.new_content_path(), "whole");
      file.commit();
      EXPECT_EQ(read_file(next), "whole");
      std::vector<std::string> left = {".clip.mkv.tmp-0000beef.mkv", "clip.mkv.mux",
                                       next.filename().string()};
      std::sort(left.begin(), left.end());
      EXPECT_EQ(names_in(dir.path()), left);
      EXPECT_EQ(read_file(dir.path() / ".clip.mkv.tmp-0000beef.mkv"), "the user's");
    }
  }
}

TEST(FirstFreeName, TheWholeFileTakesTheFirstFreeNumberedNameAndReplacesNothing) {
  for (const FileSystem& system : kFileSystems) {
    for (bool named : {false, true}) {
      SCOPED_TRACE(std::string(system.name) + (named ? ", written by name" : ""));
      Simulated simulated(system);
      TempDir dir;
      const fs::path target = dir.path() / "nightly.v2.sql";
      const ReplaceOptions options{.owner_only = true, .first_free_name = true, .named = named};
      auto write = [&](AtomicReplacement& file, const std::string& text) {
        if (named) write_from_child(file.new_content_path(), text);
        else file.write(text);
      };
      // Two at once: each gets a name of its own, in the order they commit.
      AtomicReplacement first(target, options), second(target, options);
      write(first, "first");
      write(second, "second");
      second.commit();
      first.commit();
      EXPECT_EQ(second.target(), target);
      EXPECT_EQ(first.target(), dir.path() / "nightly.v2 (1).sql");
      // A name taken meanwhile (a user's file, a link) is passed over, never replaced or
      // followed.
      halcyra::testing::write_file(dir.path() / "nightly.v2 (2).sql", "the user's");
      fs::create_symlink(dir.path() / "elsewhere", dir.path() / "nightly.v2 (3).sql");
      AtomicReplacement third(target, options);
      write(third, "third");
      third.commit();
      EXPECT_EQ(third.target(), dir.path() / "nightly.v2 (4).sql");
      EXPECT_EQ(read_file(target), "second");
      EXPECT_EQ(read_file(dir.path() / "nightly.v2 (1).sql"), "first");
      EXPECT_EQ(read_file(dir.path() / "nightly.v2 (2).sql"), "the user's");
      EXPECT_EQ(read_file(dir.path() / "nightly.v2 (4).sql"), "third");
      EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
      struct stat st {};
      ASSERT_EQ(::stat(third.target().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_EQ(names_in(dir.path()).size(), 5u);
    }
  }
}

}  // namespace
}  // namespace halcyra::util
