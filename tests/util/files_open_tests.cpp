// What a user's path can be, taken as hostile by the one file layer: a NUL inside its text, a
// named pipe nobody opens, a socket, a device, a name made from data, and a file another program
// saves between a read and the rename of its rewrite.
#include "util/files_open.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.hpp"
#include "util/file_names.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace halcyra::util {
namespace {

namespace fs = std::filesystem;
using halcyra::testing::TempDir;
using namespace std::chrono_literals;

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The text the step fails with; "(no failure)" when it succeeds. A step still waiting after 20
// seconds is released by opening the pipe's other end (an open for reading and writing never
// waits) and fails the test, so a fault shows as a failure rather than as a hung test.
std::string failure_of(const std::function<void()>& step, const fs::path& pipe = {}) {
  std::promise<std::string> done;
  std::future<std::string> text = done.get_future();
  std::thread runner([&] {
    try {
      step();
      done.set_value("(no failure)");
    } catch (const std::exception& e) {
      done.set_value(e.what());
    }
  });
  if (text.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "the step waited on what it was given";
    if (!pipe.empty()) {
      const int other_end = ::open(pipe.c_str(), O_RDWR | O_NONBLOCK);
      runner.join();
      ::close(other_end);
    } else {
      runner.join();
    }
    return "(waited)";
  }
  runner.join();
  return text.get();
}

TEST(FileNameFromData, CleansCutsAndKeepsTheEnd) {
  std::string cjk;
  for (int i = 0; i < 100; ++i) cjk += "需";  // 300 bytes
  struct Case {
    std::string name;
    std::string ending;
    std::string out;  // empty: only the general rules are checked
  };
  const Case cases[] = {
      {std::string("keep.txt\0x", 10), "_20250302T093107.md", "keep.txt_x_20250302T093107.md"},
      {"../a/b", "", ".._a_b"},
      {"T\tab\nname\x7f", "", "T_ab_name_"},
      {"c1\xc2\x85" "c2", "", "c1_c2"},  // U+0085, a control character of the second range
      {"bad\xff\xfe.md", "", "bad\xEF\xBF\xBD\xEF\xBF\xBD.md"},
      {"", "", "_"},
      {".", "", "_"},
      {"..", "", "_"},
      {"...", "", "..."},
      {"Sprint 3 / UI", "", "Sprint 3 _ UI"},
      {std::string(300, 'a') + ".md", "", std::string(252, 'a') + ".md"},
      // An "extension" of more than 16 bytes is no extension: the name is cut at its end.
      {std::string(250, 'a') + "." + std::string(20, 'e'), "", std::string(250, 'a') + "." + std::string(4, 'e')},
      // Cut on a character boundary, the program's ending whole.
      {cjk, "_20250302T093107.md", cjk.substr(0, 78 * 3) + "_20250302T093107.md"},
      {cjk + ".txt", "", cjk.substr(0, 83 * 3) + ".txt"},
  };
  for (const Case& c : cases) {
    const std::string out = file_name_from_data(c.name, c.ending);
    SCOPED_TRACE(c.name);
    if (!c.out.empty()) {
      EXPECT_EQ(out, c.out);
    }
    EXPECT_LE(out.size(), kFileNameBytes);
    EXPECT_TRUE(is_valid_utf8(out));
    EXPECT_EQ(out.find('\0'), std::string::npos);
    EXPECT_EQ(out.find('/'), std::string::npos);
  }
  // Every name it makes can be made: written into a folder, it is one file of that name.
  TempDir dir;
  for (const Case& c : cases) {
    const std::string name = file_name_from_data(c.name, c.ending);
    if (name == "...") continue;
    replace_file_atomically(dir.path() / name, "x");
    EXPECT_TRUE(fs::is_regular_file(dir.path() / name)) << name;
  }
}

TEST(UserPaths, ANulInAPathIsRefusedByEveryFunctionThatHandsItToTheSystem) {
  TempDir dir;
  const fs::path keep = dir.path() / "keep.txt";
  write_file(keep, "the user's");
  const fs::path nul = dir.path() / std::string("keep.txt\0x", 10);
  const fs::path other = dir.path() / "other.txt";
  write_file(other, "other");
  const std::pair<const char*, std::function<void()>> steps[] = {
      {"read_file", [&] { read_file(nul); }},
      {"write_file", [&] { write_file(nul, "x"); }},
      {"append_to_file", [&] { append_to_file(nul, "x"); }},
      {"replace_file_atomically", [&] { replace_file_atomically(nul, "x"); }},
      {"AtomicReplacement", [&] { AtomicReplacement(nul).commit("x"); }},
      {"rename_without_replacing from", [&] { rename_without_replacing(nul, dir.path() / "n"); }},
      {"rename_without_replacing to", [&] { rename_without_replacing(other, nul); }},
      {"move_file_without_replacing", [&] { move_file_without_replacing(other, nul); }},
      {"copy_file_atomically from", [&] { copy_file_atomically(nul, dir.path() / "copy"); }},
      {"copy_file_atomically to", [&] { copy_file_atomically(other, nul); }},
      {"open_regular_file", [&] { open_regular_file(nul, O_RDONLY); }},
      {"refuse_special_file", [&] { refuse_special_file(nul); }},
  };
  for (const auto& [what, step] : steps)
    EXPECT_EQ(failure_of(step), kNulInPathText) << what;
  EXPECT_FALSE(path_exists(nul));
  EXPECT_FALSE(names_folder(dir.path() / std::string("sub\0/", 5)));
  EXPECT_EQ(read_file(keep), "the user's");
  EXPECT_EQ(read_file(other), "other");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"keep.txt", "other.txt"}));
}

TEST(UserPaths, WhatIsNoRegularFileIsRefusedAtOnce) {
  TempDir dir;
  const fs::path pipe = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const fs::path pipe_link = dir.path() / "to-pipe";
  fs::create_symlink("pipe", pipe_link);
  const fs::path socket_path = dir.path() / "socket";
  const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
  ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listening, 1), 0);
  const fs::path folder = dir.path() / "folder";
  fs::create_directory(folder);

  struct Target {
    fs::path path;
    std::string text;
  };
  const Target targets[] = {
      {pipe, "不是普通文件（命名管道）"},
      {pipe_link, "不是普通文件（命名管道）"},
      {socket_path, "不是普通文件（套接字）"},
      {"/dev/null", "不是普通文件（字符设备）"},
      {folder, "Is a directory (os error 21)"},
  };
  for (const Target& t : targets) {
    const std::pair<const char*, std::function<void()>> steps[] = {
        {"read_file", [&] { read_file(t.path); }},
        {"append_to_file", [&] { append_to_file(t.path, "x"); }},
        {"write_file", [&] { write_file(t.path, "x"); }},
        {"replace_file_atomically", [&] { replace_file_atomically(t.path, "x"); }},
        {"open_regular_file for reading", [&] { open_regular_file(t.path, O_RDONLY); }},
        {"open_regular_file for writing", [&] { open_regular_file(t.path, O_WRONLY | O_CREAT); }},
        {"refuse_special_file", [&] { refuse_special_file(t.path); }},
    };
    for (const auto& [what, step] : steps)
      EXPECT_EQ(failure_of(step, pipe), t.text) << what << " of " << t.path;
  }
  // A pipe a writer holds open is refused as well, and nothing was read from it.
  const int writer = ::open(pipe.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "kept", 4), 4);
  EXPECT_EQ(failure_of([&] { read_file(pipe); }, pipe), "不是普通文件（命名管道）");
  char left[8] = {};
  EXPECT_EQ(::read(writer, left, sizeof left), 4);
  ::close(writer);
  ::close(listening);
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(pipe)));
  EXPECT_TRUE(fs::is_socket(fs::symlink_status(socket_path)));
  // A regular file opens for blocking work as before.
  const fs::path file = dir.path() / "file.txt";
  write_file(file, "text");
  UniqueFd fd = open_regular_file(file, O_RDONLY);
  EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(read_all(fd.get()), "text");
}

TEST(UserPaths, ARewriteReplacesOnlyTheFileItRead) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> meanwhile;  // none: nobody touches the file
  };
  const Case cases[] = {
      {"untouched", nullptr},
      {"written in place, its size kept",
       [](const fs::path& f) {
         const int fd = ::open(f.c_str(), O_WRONLY);
         ASSERT_EQ(::pwrite(fd, "THEIR", 5, 0), 5);
         ::close(fd);
       }},
      {"appended to", [](const fs::path& f) { append_to_file(f, " and more"); }},
      {"saved by a rename", [](const fs::path& f) { replace_file_atomically(f, "their save"); }},
      {"removed", [](const fs::path& f) { fs::remove(f); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path file = dir.path() / "notes.txt";
    write_file(file, "first text");
    FileSeen seen;
    {
      UniqueFd fd = open_regular_file(file, O_RDONLY);
      seen = file_seen(fd.get());
      EXPECT_EQ(read_all(fd.get()), "first text");
    }
    std::string before;
    AtomicReplacement rewrite(file, ReplaceOptions{.only_over = seen});
    rewrite.write("our rewrite");
    if (!c.meanwhile) {
      rewrite.commit();
      EXPECT_EQ(read_file(file), "our rewrite");
      continue;
    }
    std::this_thread::sleep_for(30ms);  // a later change time even on a clock of 100 ticks a second
    c.meanwhile(file);
    if (fs::exists(file)) before = read_file(file);
    try {
      rewrite.commit();
      ADD_FAILURE() << "a changed file was replaced";
    } catch (const ChangedSinceReadError& e) {
      EXPECT_EQ(std::string(e.what()), "文件在读取后已被其他程序修改: " + file.string());
    }
    if (before.empty()) {
      EXPECT_FALSE(fs::exists(file));
    } else {
      EXPECT_EQ(read_file(file), before);
    }
    EXPECT_LE(names_in(dir.path()).size(), 1u);  // nothing of the rewrite left beside it
  }
}

}  // namespace
}  // namespace halcyra::util
