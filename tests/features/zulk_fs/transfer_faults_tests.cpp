// The explorer's copy and its move across file systems where they can go wrong: killed part-way
// through a large file, a source rewritten while it is read, a full disk. The target holds
// nothing or the whole file, and nothing else is left in its folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "features/zulk_fs/paths.hpp"
#include "tests/support/file_fixture.hpp"
#include "tests/support/full_disk.hpp"
#include "tests/support/temp_dir.hpp"

namespace halcyra::zulk_fs {
namespace {

namespace fs = std::filesystem;
using namespace halcyra::testing;
using namespace std::chrono_literals;

constexpr std::size_t kLarge = 64u << 20;

// A copy and a cut as the explorer's commands run them; each answers the error, or "" when
// it succeeded.
struct Transfer {
  const char* name;
  std::function<std::string(const fs::path&, const fs::path&)> run;
};

const std::vector<Transfer>& transfers() {
  static const std::vector<Transfer> all = {
      {"copy",
       [](const fs::path& from, const fs::path& to) {
         return copy_path(from.string(), to.string()).error.value_or("");
       }},
      {"cut",
       [](const fs::path& from, const fs::path& to) {
         return cut_path(from.string(), to.string(), 1, false).error.value_or("");
       }},
  };
  return all;
}

// A folder on a second file system (/dev/shm), so the copy goes through reads and writes a
// MiB at a time (the kernel copies nothing between file systems) and a cut must copy; removed
// at the end.
struct OtherFileSystem {
  fs::path path;
  bool usable = false;
  explicit OtherFileSystem(const fs::path& here) {
    struct stat a {}, b {};
    if (::stat(here.c_str(), &a) != 0 || ::stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev)
      return;
    path = fs::path("/dev/shm") / ("transfer-" + std::to_string(::getpid()) + "-" +
                                   here.filename().string());
    fs::create_directories(path);
    usable = true;
  }
  ~OtherFileSystem() {
    std::error_code ec;
    if (usable) fs::remove_all(path, ec);
  }
};

// How far a transfer into the folder has got: the size of its unnamed new file, or of the
// largest file under a name there (a writer straight into the target's name); -1 while there
// is neither.
long long written_into(const fs::path& folder, pid_t pid) {
  long long size = unnamed_file_size(folder, pid);
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code size_ec;
    const auto bytes = fs::file_size(it->path(), size_ec);
    if (!size_ec) size = std::max(size, static_cast<long long>(bytes));
  }
  return size;
}

// A transfer run in a child process, which the test stops (SIGSTOP) at short intervals to look
// at what it has written into the target's folder: what it sees is what the child holds until
// it goes on. `at_stop` decides on each look, from the bytes written so far (-1 while nothing
// is written yet), whether the child is killed (true) or goes on.
struct ChildTransfer {
  pid_t pid = -1;
  fs::path answer;  // where the child writes its error text

  ChildTransfer(const Transfer& transfer, const fs::path& from, const fs::path& to,
                const fs::path& answer_file)
      : answer(answer_file) {
    pid = ::fork();
    if (pid == 0) {
      write_file(answer, "ran: " + transfer.run(from, to));
      ::_exit(0);
    }
  }

  // Stops and looks until at_stop answers true (the child is killed: answers true) or the
  // child ends (false).
  bool watch(const fs::path& folder, const std::function<bool(long long)>& at_stop) {
    for (auto until = std::chrono::steady_clock::now() + 120s;
         std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(300us);
      ::kill(pid, SIGSTOP);
      int status = 0;
      if (::waitpid(pid, &status, WUNTRACED) != pid || !WIFSTOPPED(status)) return false;
      if (at_stop(written_into(folder, pid))) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return true;
      }
      ::kill(pid, SIGCONT);
    }
    ADD_FAILURE() << "the transfer neither ended nor got far enough";
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return true;
  }

  // What the child answered once it ended by itself.
  std::string result() {
    ::waitpid(pid, nullptr, 0);
    return fs::exists(answer) ? read_file(answer) : "no answer";
  }
};

TEST(TransferFaults, KilledAtAQuarterHalfAndThreeQuartersTheTargetIsAbsentOrWhole) {
  TempDir dir;
  OtherFileSystem away(dir.path());
  if (!away.usable) GTEST_SKIP() << "no second file system at /dev/shm";
  std::string content(kLarge, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 / 4096);
  const fs::path target_folder = dir.path() / "target";
  for (const Transfer& transfer : transfers()) {
    for (int quarter : {1, 2, 3}) {
      SCOPED_TRACE(std::string(transfer.name) + " killed at " + std::to_string(quarter) + "/4");
      const fs::path source = away.path / "big.bin";
      write_file(source, content);
      fs::create_directories(target_folder);
      ChildTransfer child(transfer, source, target_folder / "big.bin", dir.path() / "answer");
      long long killed_at = -1;
      const bool killed = child.watch(target_folder, [&](long long written) {
        killed_at = written;
        return written >= static_cast<long long>(kLarge) * quarter / 4;
      });
      EXPECT_TRUE(killed) << child.result();
      // The kill landed while the copy was still going.
      EXPECT_LT(killed_at, static_cast<long long>(kLarge));
      // The next start finds the target folder as it was (nothing to sweep there: the new
      // file never had a name), and the source whole.
      EXPECT_EQ(names_in(target_folder), std::vector<std::string>{});
      EXPECT_TRUE(read_file(source) == content);
      // A retry completes the transfer.
      EXPECT_EQ(transfer.run(source, target_folder / "big.bin"), "");
      EXPECT_TRUE(read_file(target_folder / "big.bin") == content);
      EXPECT_EQ(names_in(target_folder), std::vector<std::string>{"big.bin"});
      fs::remove_all(target_folder);
      fs::remove(source);
    }
  }
}

TEST(TransferFaults, ASourceRewrittenDuringTheCopyFailsAndPublishesNothing) {
  TempDir dir;
  OtherFileSystem away(dir.path());
  if (!away.usable) GTEST_SKIP() << "no second file system at /dev/shm";
  const std::string content(kLarge, 'a');
  const fs::path target_folder = dir.path() / "target";
  for (const Transfer& transfer : transfers()) {
    SCOPED_TRACE(transfer.name);
    const fs::path source = away.path / "big.bin";
    write_file(source, content);
    fs::create_directories(target_folder);
    ChildTransfer child(transfer, source, target_folder / "big.bin", dir.path() / "answer");
    bool rewritten = false;
    const bool killed = child.watch(target_folder, [&](long long written) {
      if (!rewritten && written >= static_cast<long long>(kLarge) / 2) {
        // Rewritten in place, at its start (already copied) and at its end (not yet).
        int fd = ::open(source.c_str(), O_WRONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::pwrite(fd, "bbbb", 4, 0), 4);
        EXPECT_EQ(::pwrite(fd, "bbbb", 4, static_cast<off_t>(kLarge - 4)), 4);
        ::close(fd);
        rewritten = true;
      }
      return false;
    });
    EXPECT_FALSE(killed);
    EXPECT_TRUE(rewritten);
    EXPECT_EQ(child.result(), "ran: 源文件在复制中被修改");
    EXPECT_EQ(names_in(target_folder), std::vector<std::string>{});
    // A cut keeps its source, as rewritten.
    EXPECT_EQ(fs::file_size(source), kLarge);
    EXPECT_EQ(read_file(source).substr(0, 4), "bbbb");
    fs::remove_all(target_folder);
    fs::remove(source);
  }
}

TEST(TransferFaults, AFullDiskSaysSoAndLeavesNothing) {
  TempDir dir;
  const fs::path full = dir.path() / "full";
  fs::create_directories(full);
  const std::string content(16u << 20, 'c');
  std::string report = run_on_own_tmpfs(full, "8m", [&] {
    std::string out;
    for (const Transfer& transfer : transfers()) {
      // A file, and a tree holding one.
      for (const char* what : {"file", "tree"}) {
        const std::string name = std::string(transfer.name) + " of a " + what;
        const fs::path source = dir.path() / (std::string("source-") + what);
        const fs::path file = std::string(what) == "file" ? source : source / "inner.bin";
        if (file != source) write_file(source / "small-first", "s");
        write_file(file, content);
        const std::string error = transfer.run(source, full / "copy");
        if (error != "No space left on device (os error 28)")
          out += name + " answered: " + error + "\n";
        if (!names_in(full).empty()) out += name + " left " + names_in(full)[0] + "\n";
        if (read_file(file) != content) out += name + " changed its source\n";
        fs::remove_all(source);
      }
    }
    return out.empty() ? std::string("ok") : out;
  });
  if (report.starts_with(kNoPrivateMount)) GTEST_SKIP() << report;
  EXPECT_EQ(report, "ok");
}

}  // namespace
}  // namespace halcyra::zulk_fs
