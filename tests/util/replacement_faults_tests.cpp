// Writers that may replace a user's file, under the faults that cut a write short: a full
// disk (a private tmpfs), a kill of the writing process, a source that fails part-way. The
// older file stays byte for byte, nothing partial stands at its name, and a kill at any moment
// leaves nothing in the folder (the new content has no name until it is whole).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/file_fixture.hpp"
#include "tests/support/full_disk.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/chunk_writer.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

namespace halcyra::util {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using halcyra::testing::read_file;
using halcyra::testing::TempDir;

// The names in the folder other than the ones given.
std::vector<std::string> others_in(const fs::path& folder, const std::vector<std::string>& known) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (std::find(known.begin(), known.end(), name) == known.end()) out.push_back(name);
  }
  return out;
}

void age(const fs::path& file, std::chrono::minutes by) {
  fs::last_write_time(file, fs::file_time_type::clock::now() - by);
}

// Waits until the process holds an unnamed new file in the folder of at least `size` bytes;
// false when it never did.
bool unnamed_file_reached(pid_t pid, const fs::path& folder, std::uint64_t size) {
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    const long long now = halcyra::testing::unnamed_file_size(folder, pid);
    if (now >= 0 && static_cast<std::uint64_t>(now) >= size) return true;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid)
      return false;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// A writer of new content over target, fed by `more` piece by piece until it answers false;
// a source that fails throws from `more`.
struct Writer {
  const char* name;
  std::function<void(const fs::path& target, const std::function<bool(std::string&)>& more)> run;
};

std::vector<Writer> writers() {
  return {
      {"AtomicReplacement",
       [](const fs::path& target, const std::function<bool(std::string&)>& more) {
         AtomicReplacement file(target);
         std::string piece;
         while (more(piece)) file.write(piece);
         file.commit();
       }},
      {"ChunkWriter",
       [](const fs::path& target, const std::function<bool(std::string&)>& more) {
         AtomicReplacement file(target);
         ChunkWriter writer(file);
         std::string piece;
         std::uint64_t offset = 0;
         while (more(piece)) {
           std::vector<char> room = writer.room(piece.size());
           std::copy(piece.begin(), piece.end(), room.begin());
           writer.take(offset, std::move(room));
           offset += piece.size();
         }
         writer.commit();
       }},
      {"copy_file_atomically",
       [](const fs::path& target, const std::function<bool(std::string&)>& more) {
         // The source is made whole first, beside the target's folder.
         const fs::path source = target.parent_path().parent_path() / "source.bin";
         {
           AtomicReplacement staged(source);
           std::string piece;
           while (more(piece)) staged.write(piece);
           staged.commit();
         }
         copy_file_atomically(source, target);
       }},
  };
}

// Pieces of 64 KiB of 'n', `count` of them; a negative count never ends (for a kill).
std::function<bool(std::string&)> pieces(int count, std::chrono::milliseconds pause = 0ms) {
  auto left = std::make_shared<int>(count);
  return [left, pause](std::string& piece) {
    if (*left == 0) return false;
    if (*left > 0) --*left;
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
    piece.assign(64 * 1024, 'n');
    return true;
  };
}

TEST(ReplacementFaults, EachWriterKeepsTheOlderFileUnderEveryFault) {
  const std::string old_text = "the user's own version\n";
  for (const Writer& writer : writers()) {
    SCOPED_TRACE(writer.name);
    TempDir dir;
    const fs::path folder = dir.path() / "files";
    fs::create_directories(folder);
    const fs::path target = folder / "report.bin";

    // The source fails part-way.
    halcyra::testing::write_file(target, old_text);
    auto failing = [inner = pieces(3)](std::string& piece) {
      if (!inner(piece)) throw Error("the source was cut");
      return true;
    };
    EXPECT_THROW(writer.run(target, failing), Error);
    EXPECT_EQ(read_file(target), old_text);
    EXPECT_EQ(others_in(folder, {"report.bin"}), std::vector<std::string>{});

    // The writing process is killed or terminated at several moments of its write: as its new
    // file is made, part-way, and past the first start of the write-back. The file holds the
    // older version or the whole new one, and nothing else is left in the folder.
    for (int signal : {SIGKILL, SIGTERM}) {
      for (std::uint64_t moment : {std::uint64_t{0}, std::uint64_t{256} << 10, std::uint64_t{9} << 20}) {
        SCOPED_TRACE(std::string(signal == SIGKILL ? "SIGKILL" : "SIGTERM") + " at " +
                     std::to_string(moment));
        halcyra::testing::write_file(target, old_text);
        const pid_t child = ::fork();
        if (child == 0) {
          try {
            writer.run(target, pieces(400, 1ms));
          } catch (...) {
          }
          ::_exit(0);
        }
        const bool caught = unnamed_file_reached(child, folder, moment);
        ::kill(child, signal);
        ::waitpid(child, nullptr, 0);
        const std::string text = read_file(target);
        EXPECT_TRUE(text == old_text || text == std::string(400 * 64 * 1024, 'n'))
            << text.size() << " bytes";
        // Only a copy, which the kernel does at once, may end before the kill.
        EXPECT_TRUE(caught || std::string(writer.name) == "copy_file_atomically");
        EXPECT_EQ(others_in(folder, {"report.bin"}), std::vector<std::string>{});
      }
    }
    // The next write goes through as ever.
    writer.run(target, pieces(2));
    EXPECT_EQ(read_file(target), std::string(128 * 1024, 'n'));
    EXPECT_EQ(others_in(folder, {"report.bin"}), std::vector<std::string>{});

    // A full disk: the write fails with the system's own text, the older file whole.
    halcyra::testing::write_file(target, old_text);
    const std::string report = halcyra::testing::run_on_own_tmpfs(folder, "8m", [&] {
      halcyra::testing::write_file(target, old_text);
      halcyra::testing::fill_disk(folder);
      std::string out;
      try {
        writer.run(target, pieces(4));
        out += "the write succeeded on a full disk\n";
      } catch (const Error& e) {
        if (std::string(e.what()).find("No space left on device") == std::string::npos)
          out += std::string("answered: ") + e.what() + "\n";
      }
      if (read_file(target) != old_text) out += "the older file changed\n";
      for (const std::string& name : others_in(folder, {"report.bin", "filler"}))
        out += "left " + name + "\n";
      return out.empty() ? std::string("ok") : out;
    });
    if (report.starts_with(halcyra::testing::kNoPrivateMount)) GTEST_SKIP() << report;
    EXPECT_EQ(report, "ok");
  }
}

// Marks the file as a replacement's temporary named `as`, the way a writer does.
void mark(const fs::path& file, const std::string& as) {
  ASSERT_EQ(::setxattr(file.c_str(), kReplacementMark, as.data(), as.size(), 0), 0) << file;
}

TEST(ReplacementFaults, OnlyTheProgramsMarkedTemporariesAreHiddenOrRemoved) {
  TempDir dir;
  const fs::path target = dir.path() / "report.pdf";
  halcyra::testing::write_file(target, "old");
  // The user's own files of the temporaries' name form, old enough to be litter.
  const fs::path budget = dir.path() / ".budget.tmp-0000beef";
  const fs::path x = dir.path() / ".x.tmp-12345678";
  const fs::path lookalike = dir.path() / ".report.pdf.tmp-0a1b2c3d";
  // The program's own: one left by a kill in the moment before its rename, a young one that
  // may belong to a write of another process, one whose mark names another file (copied).
  const fs::path stale = dir.path() / ".report.pdf.tmp-deadbeef";
  const fs::path young = dir.path() / ".report.pdf.tmp-12345678";
  const fs::path copied = dir.path() / ".notes.txt.tmp-00c0ffee";
  for (const fs::path& file : {budget, x, lookalike, stale, young, copied}) {
    halcyra::testing::write_file(file, "half");
    if (file != young) age(file, 5min);
  }
  mark(stale, stale.filename().string());
  mark(young, young.filename().string());
  mark(copied, stale.filename().string());
  // A marked one a writer still holds, old by its time stamp.
  const fs::path held = dir.path() / ".report.pdf.tmp-0badf00d";
  halcyra::testing::write_file(held, "slow");
  mark(held, held.filename().string());
  age(held, 5min);
  const int holder = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);

  // A write touches nothing beside its target.
  replace_file_atomically(target, "new");
  EXPECT_EQ(read_file(target), "new");
  // A listing hides only the marked ones and removes nothing.
  struct Case {
    fs::path entry;
    bool hidden;
    bool swept;  // by the start-up sweep
  };
  const Case cases[] = {
      {target, false, false}, {budget, false, false}, {x, false, false},
      {lookalike, false, false}, {stale, true, true}, {young, true, false},
      {copied, false, false},  {held, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hide_replacement_temporary(c.entry), c.hidden) << c.entry;
    EXPECT_TRUE(fs::exists(c.entry)) << c.entry;
  }
  for (const Case& c : cases) {
    EXPECT_EQ(remove_interrupted_temporary(c.entry, std::chrono::minutes(1)), c.swept) << c.entry;
    EXPECT_EQ(fs::exists(c.entry), !c.swept) << c.entry;
  }
  EXPECT_EQ(read_file(budget), "half");
  ::close(holder);
  // The target carries no mark once its replacement is done.
  EXPECT_LT(::getxattr(target.c_str(), kReplacementMark, nullptr, 0), 0);
}

TEST(ReplacementFaults, AFailedAppendIsCutBackAndACopySaysTheDiskIsFull) {
  TempDir dir;
  const fs::path folder = dir.path() / "files";
  fs::create_directories(folder);
  // The copy's source lives outside the small volume.
  const fs::path source = dir.path() / "source.bin";
  halcyra::testing::write_file(source, std::string(1u << 20, 's'));
  const std::string report = halcyra::testing::run_on_own_tmpfs(folder, "8m", [&] {
    std::string out;
    const fs::path log = folder / "log.txt", copy = folder / "copy.bin";
    halcyra::testing::write_file(log, std::string(900, 'a'));
    halcyra::testing::write_file(copy, "older copy");
    halcyra::testing::fill_disk(folder);
    // Room for part of it is freed, so the append fails part-way.
    ::truncate((folder / "filler").c_str(),
               static_cast<off_t>(fs::file_size(folder / "filler") - (64u << 10)));
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        append_to_file(log, std::string(1u << 20, 'b'));
        out += "the append succeeded\n";
      } catch (const FileError& e) {
        if (e.error_number() != ENOSPC) out += std::string("append answered ") + e.what() + "\n";
      }
      if (fs::file_size(log) != 900) out += "the log is " + std::to_string(fs::file_size(log)) + " bytes\n";
    }
    try {
      copy_file_atomically(source, copy);
      out += "the copy succeeded\n";
    } catch (const FileError& e) {
      if (std::string(e.what()) != "No space left on device (os error 28)")
        out += std::string("copy answered ") + e.what() + "\n";
    }
    if (read_file(copy) != "older copy") out += "the older copy changed\n";
    for (const std::string& name : others_in(folder, {"log.txt", "copy.bin", "filler"}))
      out += "left " + name + "\n";
    return out.empty() ? std::string("ok") : out;
  });
  if (report.starts_with(halcyra::testing::kNoPrivateMount)) GTEST_SKIP() << report;
  EXPECT_EQ(report, "ok");
}

// An append that fails part-way (a file size limit reached mid-write) while another program
// appends to the same file with O_APPEND: none of the other program's lines is cut, and an
// append that fails with no one else writing goes back to where it began.
TEST(ReplacementFaults, AFailedAppendCutsBackOnlyItsOwnBytes) {
  TempDir dir;
  const fs::path log = dir.path() / "log.txt";
  halcyra::testing::write_file(log, "");
  const fs::path stop = dir.path() / "stop";
  int counted[2];
  ASSERT_EQ(::pipe(counted), 0);
  const pid_t other = ::fork();
  if (other == 0) {
    // Lines of its own, each one write, until told to stop; then says how many.
    const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    int lines = 0;
    for (; lines < 2000000 && (lines % 64 != 0 || !fs::exists(stop)); ++lines) {
      char line[32];
      const int n = std::snprintf(line, sizeof line, "other %07d\n", lines);
      if (::write(fd, line, static_cast<std::size_t>(n)) != n) break;
    }
    const std::string count = std::to_string(lines);
    (void)!::write(counted[1], count.data(), count.size());
    ::_exit(0);
  }
  ::close(counted[1]);
  const std::string report = halcyra::testing::run_in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    std::string out;
    int part_way = 0;
    for (int round = 0; round < 100; ++round) {
      // Room for a few KiB of the 64 KiB: the write takes those, the next part fails.
      const off_t size = static_cast<off_t>(fs::file_size(log));
      rlimit limit{static_cast<rlim_t>(size + 4096), RLIM_INFINITY};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      try {
        append_to_file(log, std::string(64 * 1024, 'A'));
        out += "an append went through\n";
      } catch (const FileError& e) {
        if (e.error_number() != EFBIG) out += std::string("answered ") + e.what() + "\n";
        if (std::string(e.what()).starts_with("the append failed part-way")) ++part_way;
      }
      limit.rlim_cur = RLIM_INFINITY;
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    return out.empty() ? "ok" : out;
  });
  halcyra::testing::write_file(stop, "");
  ::waitpid(other, nullptr, 0);
  char buffer[32] = {};
  ASSERT_GT(::read(counted[0], buffer, sizeof buffer - 1), 0);
  ::close(counted[0]);
  EXPECT_EQ(report, "ok");
  // Every line of the other program, in order, each whole.
  const std::string text = read_file(log);
  const int lines = std::stoi(buffer);
  int next = 0;
  for (std::size_t at = text.find("other "); at != std::string::npos; at = text.find("other ", at + 1)) {
    char expected[32];
    std::snprintf(expected, sizeof expected, "other %07d\n", next);
    if (text.compare(at, std::strlen(expected), expected) != 0) break;
    ++next;
  }
  EXPECT_EQ(next, lines) << "of the other program's lines, the first " << next << " are there";

  // Alone, a failed append goes back to the file's earlier length.
  halcyra::testing::write_file(log, std::string(900, 'a'));
  const std::string alone = halcyra::testing::run_in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{900 + 4096, RLIM_INFINITY};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    try {
      append_to_file(log, std::string(64 * 1024, 'b'));
      return std::string("the append went through");
    } catch (const FileError& e) {
      return std::string(e.what());
    }
  });
  EXPECT_EQ(alone, "File too large (os error 27)");
  EXPECT_EQ(read_file(log), std::string(900, 'a'));
}

}  // namespace
}  // namespace halcyra::util
