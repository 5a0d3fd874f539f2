// Writers that may replace a user's file, under the faults that cut a write short: a full
// disk (a private tmpfs), a kill of the writing process, a source that fails part-way. The
// older file stays byte for byte, nothing partial stands at its name, and the litter a kill
// leaves is swept by the next write of the file and by a listing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

    // The writing process is killed or terminated mid-write: the temporary it leaves is litter
    // that the next write sweeps once it is a minute old, and the older file is whole meanwhile.
    for (int signal : {SIGKILL, SIGTERM}) {
      SCOPED_TRACE(signal == SIGKILL ? "SIGKILL" : "SIGTERM");
      halcyra::testing::write_file(target, old_text);
      const pid_t child = ::fork();
      if (child == 0) {
        try {
          writer.run(target, pieces(-1, 2ms));
        } catch (...) {
        }
        ::_exit(0);
      }
      // Waits until the new content is under way, then ends the writer.
      bool under_way = false;
      for (auto until = std::chrono::steady_clock::now() + 20s;
           !under_way && std::chrono::steady_clock::now() < until;) {
        std::error_code ec;
        for (const auto& entry : fs::recursive_directory_iterator(dir.path(), ec))
          if (is_replacement_temporary(entry.path().filename().native()) &&
              fs::file_size(entry.path(), ec) > (256u << 10))
            under_way = true;
        if (!under_way) std::this_thread::sleep_for(5ms);
      }
      ::kill(child, signal);
      ::waitpid(child, nullptr, 0);
      EXPECT_TRUE(under_way);
      EXPECT_EQ(read_file(target), old_text);
      for (const auto& entry : fs::recursive_directory_iterator(dir.path())) age(entry.path(), 5min);
      writer.run(target, pieces(2));
      EXPECT_EQ(read_file(target), std::string(128 * 1024, 'n'));
      EXPECT_EQ(others_in(folder, {"report.bin"}), std::vector<std::string>{});
    }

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

TEST(ReplacementFaults, LitterIsSweptByTheNextWriteAndHiddenFromListings) {
  TempDir dir;
  const fs::path target = dir.path() / "report.pdf";
  halcyra::testing::write_file(target, "old");
  const fs::path stale = dir.path() / ".report.pdf.tmp-0a1b2c3d";
  const fs::path young = dir.path() / ".report.pdf.tmp-12345678";
  const fs::path other = dir.path() / ".notes.txt.tmp-deadbeef";
  const fs::path lookalike = dir.path() / ".report.pdf.tmp-NOTHEX00";
  for (const fs::path& file : {stale, young, other, lookalike}) {
    halcyra::testing::write_file(file, "half");
    if (file != young) age(file, 5min);
  }
  // A write in progress whose temporary is old by its time stamp is held, so nothing takes it.
  auto held = std::make_unique<AtomicReplacement>(target);
  held->write("slow");
  fs::path held_temporary;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    if (entry.path() != stale && entry.path() != young &&
        is_replacement_temporary_of(entry.path().filename().native(), "report.pdf"))
      held_temporary = entry.path();
  ASSERT_FALSE(held_temporary.empty());
  age(held_temporary, 5min);

  replace_file_atomically(target, "new");
  EXPECT_EQ(read_file(target), "new");
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(young));  // may belong to a write of another process
  EXPECT_TRUE(fs::exists(other));  // another file's: left to its own writes and the listings
  EXPECT_TRUE(fs::exists(lookalike));
  EXPECT_TRUE(fs::exists(held_temporary));

  // A listing hides every temporary of ours and removes the stale unheld ones.
  struct Case {
    fs::path entry;
    bool hidden;
    bool stays;
  };
  const Case cases[] = {
      {target, false, true},  {young, true, true},          {other, true, false},
      {lookalike, false, true}, {held_temporary, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hide_replacement_temporary(c.entry), c.hidden) << c.entry;
    EXPECT_EQ(fs::exists(c.entry), c.stays) << c.entry;
  }
  held->commit(" and whole");
  EXPECT_EQ(read_file(target), "slow and whole");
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

}  // namespace
}  // namespace halcyra::util
