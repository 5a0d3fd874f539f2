// A note's rename and move raced by another program that saves a file at the destination and
// takes it back as fast as it can (a sync client, an editor): that program's file is never
// replaced, and a command that found the name taken says so and keeps the note where it was.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>

#include "platform/process/child_process.hpp"
#include "tests/features/note_fs/note_fs_fixture.hpp"

namespace halcyra::note_fs::testing {
namespace {

// Reads the saver's first line ("ready", once it has saved and taken back its file), at most
// until the bound.
std::string first_line(int fd, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::string line;
  char c = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 1000) <= 0) continue;
    if (::read(fd, &c, 1) != 1 || c == '\n') break;
    line.push_back(c);
  }
  return line;
}

class NoteRenameRace : public NoteFsFixture {
 protected:
  struct Outcome {
    int moved = 0;      // the command answered success
    int refused = 0;    // it answered that the name is taken
    long saves = 0;     // the saver's saves at the destination
    long replaced = 0;  // of them, replaced by the command
  };

  // Runs `rounds` of the command (made by `args` for the note at `source`) against the saver
  // (destination_saver.cpp) at `destination`, each round with a new note at the source.
  Outcome race(const std::string& command, const std::function<Json()>& args,
               const fs::path& source, const fs::path& destination, int rounds) {
    const fs::path mine = scratch_.path() / "saver-file";
    const fs::path stop = scratch_.path() / "saver-stop";
    write(mine, "the saver's own text");
    fs::remove(stop);
    platform::ChildOptions options;
    options.argv = {NOTE_FS_DESTINATION_SAVER, destination.string(), mine.string(), stop.string()};
    platform::ChildProcess saver = platform::ChildProcess::spawn(options);
    auto [out, err] = saver.release_output_fds();
    EXPECT_EQ(first_line(out, std::chrono::seconds(30)), "ready");
    platform::OutputDrain drain(out, err);
    Outcome outcome;
    for (int round = 0; round < rounds; ++round) {
      const std::string text = "note " + std::to_string(round);
      write(source, text);
      Json reply = ok(command, args());
      if (reply["success"] == true) {
        ++outcome.moved;
        // The note took the name: it is there whole, and the saver leaves it alone.
        EXPECT_EQ(read(destination), text) << "round " << round;
        fs::remove(destination);
      } else {
        ++outcome.refused;
        EXPECT_EQ(reply["error"],
                  command == "zulkNoteFsMoveFile" ? "目标位置已存在同名文件" : "目标文件已存在")
            << json::dump(reply);
        EXPECT_EQ(read(source), text) << "round " << round;  // the note stays where it was
      }
    }
    write(stop, "");
    const auto code = saver.wait_for(std::chrono::seconds(30));
    if (!code) saver.kill_tree();
    drain.wait();
    EXPECT_EQ(code, 0);
    std::istringstream said(drain.take().first);
    said >> outcome.saves >> outcome.replaced;
    EXPECT_EQ(read(mine), "the saver's own text");
    return outcome;
  }
};

TEST_F(NoteRenameRace, TheSaversFileIsNeverReplaced) {
  fs::create_directories(notes_ / "dir");
  struct Case {
    const char* command;
    fs::path source;
    fs::path destination;
    std::function<Json()> args;
  };
  const Case cases[] = {
      {"zulkNoteFsRenameFile", notes_ / "a.md", notes_ / "b.md",
       [&] {
         return Json{{"oldPath", in("a.md")}, {"newPath", in("b.md")}};
       }},
      {"zulkNoteFsMoveFile", notes_ / "a.md", notes_ / "dir" / "a.md",
       [&] {
         return Json{{"sourcePath", in("a.md")}, {"targetFolderPath", in("dir")}};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    Outcome outcome = race(c.command, c.args, c.source, c.destination, 100);
    EXPECT_EQ(outcome.moved + outcome.refused, 100);
    EXPECT_GT(outcome.saves, 0);  // the saver did save at the name meanwhile
    EXPECT_EQ(outcome.replaced, 0) << outcome.moved << " moved, " << outcome.refused << " refused, "
                                   << outcome.saves << " saves";
    std::printf("%s: %d moved, %d found the name taken, %ld saves, %ld replaced\n", c.command,
                outcome.moved, outcome.refused, outcome.saves, outcome.replaced);
    fs::remove(c.source);
    // Unraced, the same command moves the note as before.
    write(c.source, "alone");
    Json reply = ok(c.command, c.args());
    EXPECT_EQ(reply["success"], true) << json::dump(reply);
    EXPECT_EQ(read(c.destination), "alone");
    EXPECT_FALSE(fs::exists(c.source));
    fs::remove(c.destination);
  }
}

}  // namespace
}  // namespace halcyra::note_fs::testing
