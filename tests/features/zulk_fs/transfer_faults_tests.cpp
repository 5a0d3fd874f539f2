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
#include <cstdlib>
#include <fstream>
#include <map>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "features/zulk_fs/paths.hpp"
#include "tests/support/file_fixture.hpp"
#include "tests/support/full_disk.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/files_tree.hpp"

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
  bool watch(const fs::path& folder, const std::function<bool(long long)>& at_stop,
             const std::function<long long(const fs::path&, pid_t)>& measure = written_into) {
    for (auto until = std::chrono::steady_clock::now() + 120s;
         std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(300us);
      ::kill(pid, SIGSTOP);
      int status = 0;
      if (::waitpid(pid, &status, WUNTRACED) != pid || !WIFSTOPPED(status)) return false;
      if (at_stop(measure(folder, pid))) {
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


// A folder of four files of their own bytes, copied one after another.
constexpr std::size_t kTreeFile = 8u << 20;
const std::vector<std::string> kTreeFiles = {"f1.bin", "f2.bin", "sub/f3.bin", "sub/f4.bin"};

std::map<std::string, std::string> tree_content() {
  std::map<std::string, std::string> out;
  char seed = 'a';
  for (const std::string& name : kTreeFiles) {
    std::string bytes(kTreeFile, seed++);
    bytes.replace(0, name.size(), name);
    out[name] = std::move(bytes);
  }
  return out;
}

// What a tree holds: each regular file below it by its relative name, with its bytes.
std::map<std::string, std::string> files_below(const fs::path& top) {
  std::map<std::string, std::string> out;
  for (fs::recursive_directory_iterator it(top), end; it != end; ++it)
    if (it->is_regular_file()) out[fs::relative(it->path(), top).string()] = read_file(it->path());
  return out;
}

// How far a tree copy into the folder has got: the bytes of every file below it, named or the
// unnamed new file of a replacement the process holds in any of its folders.
long long tree_written(const fs::path& folder, pid_t pid) {
  long long total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind_ec;
    if (it->is_regular_file(kind_ec)) {
      total += static_cast<long long>(fs::file_size(it->path(), kind_ec));
    } else if (it->is_directory(kind_ec)) {
      total += std::max(0LL, unnamed_file_size(it->path(), pid));
    }
  }
  return total;
}

// Each test of trees its own recovery folder for the records of unfinished copies, as the app's
// data folder holds them.
struct OwnRecords {
  fs::path folder;
  explicit OwnRecords(const fs::path& dir) : folder(dir / "records") {
    util::set_older_copies_folder(folder);
  }
  ~OwnRecords() { halcyra::testing::use_own_recovery_folder(); }
  std::vector<std::string> left() const {
    return fs::exists(folder) ? names_in(folder) : std::vector<std::string>{};
  }
};

TEST(TransferFaults, AFolderCopyOrCutKilledAtEachFileLeavesTheTargetAbsentOrWholeAndTheRetryWorks) {
  TempDir dir;
  OtherFileSystem away(dir.path());
  if (!away.usable) GTEST_SKIP() << "no second file system at /dev/shm";
  OwnRecords records(dir.path());
  const std::map<std::string, std::string> content = tree_content();
  const long long total = static_cast<long long>(kTreeFile * kTreeFiles.size());
  const fs::path source = dir.path() / "tree";
  const fs::path target_folder = away.path / "target";
  for (const Transfer& transfer : transfers()) {
    // Part-way through each file (the third is where a copy of its own left f1 and f3 under the
    // target's name), and once every byte is copied.
    for (int eighth : {1, 3, 5, 7, 8}) {
      SCOPED_TRACE(std::string(transfer.name) + " killed at " + std::to_string(eighth) + "/8");
      for (const auto& [name, bytes] : content) write_file(source / name, bytes);
      fs::create_directories(target_folder);
      ChildTransfer child(transfer, source, target_folder / "tree", dir.path() / "answer");
      const bool killed = child.watch(
          target_folder, [&](long long written) { return written >= total * eighth / 8; },
          tree_written);
      if (!killed) {
        EXPECT_EQ(child.result(), "ran: ");  // it ended before a look saw it there
      }
      // The target absent or whole; the source whole, or (a cut killed while it removed its
      // source) holding only what the target holds too.
      const bool published = fs::exists(target_folder / "tree");
      if (published) {
        EXPECT_TRUE(files_below(target_folder / "tree") == content);
      }
      const std::map<std::string, std::string> kept = files_below(source);
      if (!published || std::string(transfer.name) == "copy") {
        EXPECT_TRUE(kept == content) << kept.size() << " files left in the source";
      } else {
        for (const auto& [name, bytes] : kept) EXPECT_TRUE(content.at(name) == bytes) << name;
      }
      // Half the time the next start comes first; else the retry takes the hidden tree over.
      if (eighth % 4 == 1) {
        util::remove_recorded_temporaries();
        EXPECT_EQ(names_in(target_folder),
                  published ? std::vector<std::string>{"tree"} : std::vector<std::string>{});
      }
      if (!published) {
        EXPECT_EQ(transfer.run(source, target_folder / "tree"), "");
        EXPECT_TRUE(files_below(target_folder / "tree") == content);
      }
      EXPECT_EQ(names_in(target_folder), std::vector<std::string>{"tree"});
      EXPECT_EQ(records.left(), std::vector<std::string>{});
      // A cut killed after its publication and before its source went keeps (part of) the
      // source beside the whole target, as checked above; one that ran to its end keeps none.
      if (std::string(transfer.name) == "cut" && !(killed && published)) {
        EXPECT_FALSE(fs::exists(source));
      }
      fs::remove_all(target_folder);
      fs::remove_all(source);
    }
  }
}

// What another program does to a file of the source while a cut copies a later one.
struct EditDuringCut {
  const char* name;
  std::function<void(const fs::path& source)> make;
  const char* small_after;  // a.txt's text once it is done
};

TEST(TransferFaults, AFolderCutAcrossFileSystemsNeverRemovesASourceEditedOrAddedDuringIt) {
  TempDir dir;
  OtherFileSystem away(dir.path());
  if (!away.usable) GTEST_SKIP() << "no second file system at /dev/shm";
  OwnRecords records(dir.path());
  const std::vector<EditDuringCut> edits = {
      {"a.txt saved in place, the same size",
       [](const fs::path& s) {
         const int fd = ::open((s / "a.txt").c_str(), O_WRONLY | O_CLOEXEC);
         EXPECT_EQ(::pwrite(fd, "new text", 8, 0), 8);
         ::close(fd);
       },
       "new text"},
      {"a.txt saved through a new file renamed over it, the same size",
       [](const fs::path& s) {
         write_file(s / ".a.txt.swp", "new text");
         fs::rename(s / ".a.txt.swp", s / "a.txt");
       },
       "new text"},
      {"a file added", [](const fs::path& s) { write_file(s / "added.txt", "added"); }, "old text"},
  };
  const std::string big(64u << 20, 'b');
  // From this file system (ext4 here) onto the other (tmpfs).
  const fs::path source = dir.path() / "folder";
  for (const EditDuringCut& edit : edits) {
    SCOPED_TRACE(edit.name);
    write_file(source / "a.txt", "old text");
    write_file(source / "b.bin", big);
    ChildTransfer child(transfers()[1], source, away.path / "folder", dir.path() / "answer");
    bool edited = false;
    // a.txt is copied first (names in order), so the edit lands once it is already copied.
    child.watch(
        away.path,
        [&](long long written) {
          if (!edited && written >= static_cast<long long>(big.size()) / 2) {
            edit.make(source);
            edited = true;
          }
          return false;
        },
        tree_written);
    ASSERT_TRUE(edited);
    const std::string answer = child.result();
    // Never a success with the older text and the source gone: refused, everything kept.
    EXPECT_EQ(answer, "ran: 源文件在复制中被修改");
    EXPECT_EQ(read_file(source / "a.txt"), edit.small_after);
    EXPECT_EQ(fs::file_size(source / "b.bin"), big.size());
    EXPECT_EQ(names_in(away.path), std::vector<std::string>{});
    EXPECT_EQ(records.left(), std::vector<std::string>{});
    // The retry moves what is there now.
    EXPECT_EQ(transfers()[1].run(source, away.path / "folder"), "");
    EXPECT_EQ(read_file(away.path / "folder" / "a.txt"), edit.small_after);
    EXPECT_FALSE(fs::exists(source));
    fs::remove_all(away.path / "folder");
  }
}

// The calls the process makes, traced by strace from the moment the body starts.
std::vector<std::string> traced_calls(const std::string& calls, const std::function<void()>& body,
                                      const fs::path& log) {
  int go[2];
  if (::pipe(go) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(go[1]);
    char c;
    while (::read(go[0], &c, 1) < 0 && errno == EINTR) {
    }
    body();
    ::_exit(0);
  }
  ::close(go[0]);
  const pid_t tracer = ::fork();
  if (tracer == 0) {
    ::close(go[1]);
    const std::string pid = std::to_string(child);
    ::execlp("strace", "strace", "-qq", "-f", "-e", ("trace=" + calls).c_str(), "-o",
             log.c_str(), "-p", pid.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Once strace holds the child, the body may start.
  for (int i = 0; i < 1000; ++i) {
    std::ifstream status("/proc/" + std::to_string(child) + "/status");
    std::string line;
    bool traced = false;
    while (std::getline(status, line))
      if (line.starts_with("TracerPid:") && std::atoi(line.c_str() + 10) != 0) traced = true;
    if (traced) break;
    std::this_thread::sleep_for(10ms);
  }
  ::close(go[1]);
  ::waitpid(child, nullptr, 0);
  ::waitpid(tracer, nullptr, 0);
  std::vector<std::string> lines;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(TransferFaults, ACutAcrossFileSystemsFlushesTheCopyAndItsFoldersBeforeTheSourceGoes) {
  TempDir dir;
  OtherFileSystem away(dir.path());
  if (!away.usable) GTEST_SKIP() << "no second file system at /dev/shm";
  if (std::system("strace -V > /dev/null 2>&1") != 0) GTEST_SKIP() << "no strace";
  OwnRecords records(dir.path());
  struct Case {
    const char* name;
    std::vector<std::string> files;  // below the source
    std::size_t flushes;  // at least: each file and each folder of the copy
  };
  for (const Case& c : {Case{"a file", {""}, 2}, Case{"a folder", {"a.txt", "sub/b.txt"}, 4}}) {
    SCOPED_TRACE(c.name);
    const fs::path source = dir.path() / "source";
    for (const std::string& name : c.files)
      write_file(name.empty() ? source : source / name, "bytes of " + name);
    const fs::path log = dir.path() / "trace";
    const std::vector<std::string> calls = traced_calls(
        "fsync,fdatasync,unlink,unlinkat,rmdir",
        [&] { cut_path(source.string(), (away.path / "moved").string(), 1, c.files.size() > 1); },
        log);
    ASSERT_FALSE(calls.empty()) << "strace could not follow the cut";
    std::size_t flushes = 0;
    bool source_touched = false;
    for (const std::string& line : calls) {
      if (line.find("fsync(") != std::string::npos || line.find("fdatasync(") != std::string::npos)
        ++flushes;
      if (line.find("\"" + source.string()) != std::string::npos &&
          line.find("(\"" + away.path.string()) == std::string::npos) {
        source_touched = true;
        break;
      }
    }
    EXPECT_TRUE(source_touched) << "the source was never removed";
    EXPECT_GE(flushes, c.flushes) << "flushes before the source's first removal";
    EXPECT_FALSE(fs::exists(source));
    fs::remove_all(away.path / "moved");
  }
}
}  // namespace
}  // namespace halcyra::zulk_fs
