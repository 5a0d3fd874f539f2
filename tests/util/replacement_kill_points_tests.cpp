// The atomic writer ended at each step of its commit (mark, link, rename) and where no new name
// can be made beside the target: whatever a killed write left is gone once the next write of
// that target (or of a new file into that folder, or the start-up sweep) runs; a write past the
// process's file-size limit is an error the process outlives; a file in a folder that takes no
// new file, or bind-mounted onto its name, is saved in place with its older content kept until
// the new content is on the disk.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/store_files.hpp"
#include "features/system_utils/system.hpp"
#include "tests/support/file_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/util/simulated_file_systems.hpp"
#include "util/chunk_writer.hpp"
#include "util/files.hpp"

namespace halcyra::util {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using halcyra::testing::names_in;
using halcyra::testing::read_file;
using halcyra::testing::TempDir;

using testing::FileSystem;
using testing::kFileSystems;
using testing::Simulated;

// The step a forked writer dies at; the hook kills the process there.
detail::CommitStep kill_at = detail::CommitStep::rename;
void kill_at_step(detail::CommitStep step) {
  if (step == kill_at) ::kill(::getpid(), SIGKILL);
}
void fail_at_step(detail::CommitStep step) {
  if (step == kill_at) throw FileError(EIO);
}

// Runs the body in a forked child with the hook set; answers whether it was killed.
bool killed_in_child(detail::CommitStep step, const std::function<void()>& body) {
  return halcyra::testing::killed_in_child([&] {
    kill_at = step;
    detail::set_commit_hook_for_tests(kill_at_step);
    body();
  });
}

// The body's answer, or what it threw: a body run in a forked child must never throw into the
// test runner there.
std::function<std::string()> guarded(std::function<std::string()> body) {
  return [body = std::move(body)]() -> std::string {
    try {
      return body();
    } catch (const std::exception& e) {
      return std::string("threw: ") + e.what();
    }
  };
}

// A writer of the target's whole new content.
struct Writer {
  const char* name;
  std::function<void(const fs::path& target, const std::string& bytes)> run;
};

std::vector<Writer> writers() {
  return {
      {"write_text_file",
       [](const fs::path& target, const std::string& bytes) {
         system_utils::write_text_file(target.string(), bytes);
       }},
      {"copy_file_atomically",
       [](const fs::path& target, const std::string& bytes) {
         const fs::path source = target.parent_path().parent_path() / "source.bin";
         halcyra::testing::write_file(source, bytes);
         copy_file_atomically(source, target);
       }},
      // As a dump streams: pieces handed to a ChunkWriter over the replacement's descriptor.
      {"streaming",
       [](const fs::path& target, const std::string& bytes) {
         AtomicReplacement file(target, ReplaceOptions{.owner_only = true});
         ChunkWriter writer(file);
         for (std::size_t at = 0; at < bytes.size(); at += 64 * 1024) {
           const std::size_t n = std::min<std::size_t>(64 * 1024, bytes.size() - at);
           std::vector<char> room = writer.room(n);
           std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), n, room.begin());
           writer.take(at, std::move(room));
         }
         writer.commit();
       }},
  };
}

const char* step_name(detail::CommitStep step) {
  switch (step) {
    case detail::CommitStep::mark:
      return "mark";
    case detail::CommitStep::link:
      return "link";
    case detail::CommitStep::rename:
      return "rename";
    case detail::CommitStep::in_place:
      return "in place";
    case detail::CommitStep::keep:
      return "keep";
    case detail::CommitStep::first_name_removal:
      return "first name removal";
  }
  return "?";
}

TEST(ReplacementKillPoints, AKillAtEachStepOfTheCommitLeavesNothingAfterTheNextWriteOrStart) {
  const std::string old_text = "the user's own version\n", new_text(1u << 20, 'n');
  for (const FileSystem& system : kFileSystems) {
    for (const Writer& writer : writers()) {
      for (detail::CommitStep step :
           {detail::CommitStep::mark, detail::CommitStep::link, detail::CommitStep::rename}) {
        for (bool by_start : {false, true}) {
          SCOPED_TRACE(std::string(system.name) + ", " + writer.name + ", killed at " +
                       step_name(step) + (by_start ? ", then a start" : ", then a write"));
          Simulated simulated(system);
          TempDir dir;
          const fs::path folder = dir.path() / "files";
          const fs::path target = folder / "t.txt";
          halcyra::testing::write_file(target, old_text);
          const bool killed = killed_in_child(step, [&] { writer.run(target, new_text); });
          // A file system without unnamed files has no link step: that write went through.
          const bool reaches = step != detail::CommitStep::link || !system.refused.unnamed_files;
          EXPECT_EQ(killed, reaches);
          const std::string text = read_file(target);
          EXPECT_TRUE(text == old_text || text == new_text) << text.size() << " bytes";
          if (by_start) {
            app::sweep_interrupted_replacements(dir.path(), 0s);
          } else {
            writer.run(target, "the next write\n");
            EXPECT_EQ(read_file(target), "the next write\n");
          }
          EXPECT_EQ(names_in(folder), std::vector<std::string>{"t.txt"});
        }
      }
    }
  }
}

// Writers that give each file a new name (a dump's time stamp in it), killed part-way on file
// systems without unnamed files: the next such write into the folder removes what they left,
// and only what is the program's and no longer written.
TEST(ReplacementKillPoints, DumpsKilledWithoutUnnamedFilesLeaveOnlyFinishedOnes) {
  for (const FileSystem& system : kFileSystems) {
    if (!system.refused.unnamed_files) continue;
    SCOPED_TRACE(system.name);
    Simulated simulated(system);
    TempDir dir;
    const fs::path folder = dir.path() / "dumps";
    fs::create_directories(folder);
    halcyra::testing::write_file(folder / ".budget.tmp-0000beef", "the user's");
    // A dump of another process still running: held, so nothing takes it.
    AtomicReplacement running(folder / "dump-running.sql", ReplaceOptions{.owner_only = true});
    running.write("running");
    for (int n = 1; n <= 3; ++n) {
      const fs::path dump = folder / ("dump-" + std::to_string(n) + ".sql");
      const pid_t child = ::fork();
      if (child == 0) {
        AtomicReplacement file(dump, ReplaceOptions{.owner_only = true});
        file.write(std::string(4u << 20, 'd'));
        ::kill(::getpid(), SIGKILL);
        ::_exit(1);
      }
      int status = 0;
      ::waitpid(child, &status, 0);
      ASSERT_TRUE(WIFSIGNALED(status)) << n;
    }
    replace_file_atomically(folder / "dump-4.sql", "finished", ReplaceOptions{.owner_only = true});
    running.commit();
    EXPECT_EQ(names_in(folder),
              (std::vector<std::string>{".budget.tmp-0000beef", "dump-4.sql", "dump-running.sql"}));
    EXPECT_EQ(read_file(folder / "dump-running.sql"), "running");
    EXPECT_EQ(read_file(folder / ".budget.tmp-0000beef"), "the user's");
  }
}

// Under a file-size limit, as `ulimit -f` or a container sets it: a write and an append that
// cross it fail with EFBIG, the older file and the log as they were, and the process goes on.
TEST(ReplacementKillPoints, AWritePastTheFileSizeLimitIsAnErrorTheProcessOutlives) {
  TempDir dir;
  const fs::path target = dir.path() / "report.txt", log = dir.path() / "log.txt";
  halcyra::testing::write_file(target, "older");
  halcyra::testing::write_file(log, std::string(100, 'a'));
  const fs::path big = dir.path() / "big.bin";  // past the limit, made before it
  halcyra::testing::write_file(big, "");
  ::truncate(big.c_str(), 3 << 20);
  const std::string report = halcyra::testing::run_in_child(guarded([&] {
    ::signal(SIGXFSZ, SIG_IGN);  // as the program's main does
    const rlimit limit{1u << 20, RLIM_INFINITY};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    std::string out;
    const std::function<void()> writes[] = {
        [&] { replace_file_atomically(target, std::string(2u << 20, 'w')); },
        [&] { append_to_file(log, std::string(2u << 20, 'b')); },
        [&] { copy_file_atomically(big, target); },
    };
    for (const auto& write : writes) {
      try {
        write();
        out += "a write past the limit went through\n";
      } catch (const FileError& e) {
        if (e.error_number() != EFBIG ||
            std::string(e.what()).find("File too large") == std::string::npos)
          out += std::string("answered ") + e.what() + "\n";
      }
    }
    if (read_file(target) != "older") out += "the older file changed\n";
    if (read_file(log) != std::string(100, 'a')) out += "the append was not cut back\n";
    // Still answering: a write within the limit goes through.
    replace_file_atomically(target, "within the limit");
    if (read_file(target) != "within the limit") out += "the next write failed\n";
    return out.empty() ? std::string("ok") : out;
  }));
  EXPECT_EQ(report, "ok");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"big.bin", "log.txt", "report.txt"}));
}

// What an ordinary user's save of a writable file in a read-only folder does, on each kind of
// file system: saved in place, its mode kept, nothing left beside it or among the older copies.
TEST(ReplacementKillPoints, AWritableFileInAReadOnlyFolderIsSavedInPlace) {
  for (const FileSystem& system : kFileSystems) {
    SCOPED_TRACE(system.name);
    Simulated simulated(system);
    TempDir dir;
    const fs::path folder = dir.path() / "shared", target = folder / "notes.txt";
    halcyra::testing::write_file(target, std::string(3u << 20, 'o'));
    halcyra::testing::write_file(dir.path() / "source.txt", "copied over");
    halcyra::testing::open_up(dir.path());
    ::chmod(target.c_str(), 0666);
    ::chmod(folder.c_str(), 0555);
    const fs::path copies = dir.path() / "recovery";
    const std::string report = halcyra::testing::run_unprivileged(guarded([&] {
      set_older_copies_folder(copies);
      std::string out;
      if (::access(folder.c_str(), W_OK) == 0) return std::string("the folder takes new files");
      try {
        replace_file_atomically(target, "saved in place");
        if (read_file(target) != "saved in place") out += "the save did not land\n";
        copy_file_atomically(dir.path() / "source.txt", target);
        if (read_file(target) != "copied over") out += "the copy did not land\n";
      } catch (const std::exception& e) {
        out += std::string("failed: ") + e.what() + "\n";
      }
      for (const std::string& name : names_in(copies)) out += "kept " + name + "\n";
      return out.empty() ? std::string("ok") : out;
    }));
    ::chmod(folder.c_str(), 0755);
    EXPECT_EQ(report, "ok");
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"notes.txt"});
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
  }
}

// The save in place killed after its first piece went over the target, or failing there: the
// older content is whole in the kept copy, which the sweep leaves (the next start restores from
// it); a failure puts it back at once.
TEST(ReplacementKillPoints, TheOlderContentIsKeptWhenASaveInPlaceIsCutShort) {
  TempDir dir;
  const fs::path folder = dir.path() / "shared", target = folder / "notes.txt";
  const std::string old_text(2u << 20, 'o'), new_text(3u << 20, 'n');
  halcyra::testing::write_file(target, old_text);
  halcyra::testing::open_up(dir.path());
  ::chmod(folder.c_str(), 0555);
  const fs::path copies = dir.path() / "recovery";
  const std::string report = halcyra::testing::run_unprivileged(guarded([&] {
    if (::access(folder.c_str(), W_OK) == 0) return std::string("the folder takes new files");
    set_older_copies_folder(copies);
    std::string out;
    if (!killed_in_child(detail::CommitStep::in_place,
                         [&] { replace_file_atomically(target, new_text); }))
      out += "the save was not killed\n";
    std::vector<std::string> kept = names_in(copies);
    // The copy, and the record of the save beside it ("….save") that the next start reads.
    if (kept.size() != 2 || !kept[0].starts_with("notes.txt.older-") || kept[1] != kept[0] + ".save") {
      out += "kept:";
      for (const auto& name : kept) out += " " + name;
      return out;
    }
    if (read_file(copies / kept[0]) != old_text) out += "the kept copy is not the older content\n";
    if (app::sweep_interrupted_replacements(copies, 0s) != 0)
      out += "the sweep removed something\n";
    fs::remove(copies / kept[0]);
    fs::remove(copies / kept[1]);
    // A failure there: its text says so, and the older content is put back from the copy, which
    // then goes.
    halcyra::testing::write_file(target, old_text);
    kill_at = detail::CommitStep::in_place;
    detail::set_commit_hook_for_tests(fail_at_step);
    try {
      replace_file_atomically(target, new_text);
      out += "the save went through\n";
    } catch (const FileError& e) {
      const std::string text = e.what();
      if (text.find("failed part-way; its older content was put back") == std::string::npos)
        out += "answered " + text + "\n";
      if (!names_in(copies).empty() || read_file(target) != old_text) out += "not put back\n";
    }
    detail::set_commit_hook_for_tests(nullptr);
    return out.empty() ? std::string("ok") : out;
  }));
  ::chmod(folder.c_str(), 0755);
  if (report == "the folder takes new files") GTEST_SKIP() << "cannot drop to an ordinary user";
  EXPECT_EQ(report, "ok");
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"notes.txt"});
}

// A single file bind-mounted onto the target's name (a container's configuration, a mounted
// secret), which no rename can replace: saved in place, through to the mounted file.
TEST(ReplacementKillPoints, ABindMountedFileIsSavedInPlace) {
  TempDir dir;
  const fs::path folder = dir.path() / "etc", target = folder / "app.conf";
  const fs::path mounted = dir.path() / "secret.conf";
  halcyra::testing::write_file(target, "");
  halcyra::testing::write_file(mounted, "older setting\n");
  const fs::path copies = dir.path() / "recovery";
  const std::string report = halcyra::testing::run_in_child(guarded([&]() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("skip: unshare: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(mounted.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
      return std::string("skip: mount: ") + std::strerror(errno);
    set_older_copies_folder(copies);
    std::string out;
    for (const FileSystem& system : kFileSystems) {
      Simulated simulated(system);
      const std::string text = std::string("new setting of ") + system.name + "\n";
      try {
        replace_file_atomically(target, text);
      } catch (const std::exception& e) {
        out += std::string(system.name) + " failed: " + e.what() + "\n";
      }
      if (read_file(mounted) != text) out += std::string(system.name) + ": not saved\n";
      for (const std::string& name : names_in(folder))
        if (name != "app.conf") out += "left " + name + "\n";
    }
    for (const std::string& name : names_in(copies)) out += "kept " + name + "\n";
    return out.empty() ? std::string("ok") : out;
  }));
  if (report.starts_with("skip: ")) GTEST_SKIP() << report;
  EXPECT_EQ(report, "ok");
}

}  // namespace
}  // namespace halcyra::util
