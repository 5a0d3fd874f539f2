// Entries that are no regular file where the commands read a repository's own small files
// (.gitattributes, .gitmodules, .gitignore) or write a user's file (a resolved conflict, the
// .gitignore append): a named pipe nobody writes to, a link to a device that never ends, a
// file far larger than such a file is. Reads stay within the bounded reader and never wait;
// writes refuse with the file layer's text and leave the entry as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <future>
#include <unistd.h>

#include "platform/system/allocator.hpp"
#include "tests/features/zulk_git/suite/suite_fixture.hpp"

namespace halcyra::zulk_git::suite {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing::SuiteGitTest;

bool lfs_installed() {
  platform::ChildOptions options;
  options.argv = {"git", "lfs", "version"};
  return platform::run_child_to_end(options, std::nullopt).exit_code == 0;
}

// How an entry at a name is made, and what kind it must still be afterwards.
struct Special {
  std::string name;
  std::function<void(const fs::path&)> make;
  fs::file_type kind;  // of the entry itself, a link not followed
};

const std::vector<Special>& special_entries() {
  static const std::vector<Special> entries = {
      {"named pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       fs::file_type::fifo},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       fs::file_type::symlink},
      {"sparse file of 1 GiB",
       [](const fs::path& p) {
         std::ofstream(p).close();
         fs::resize_file(p, std::uintmax_t{1} << 30);
       },
       fs::file_type::regular},
  };
  return entries;
}

// A call made on a thread of its own, given at most 10 s to answer; meanwhile the heap's
// growth is sampled. Should it not answer, a pipe at `release` is opened for writing and
// closed, again and again, so each reader waiting there gets its end and the test can go on.
struct Bounded {
  bool answered = false;
  testing::InvokeResult result;
  std::size_t peak_growth = 0;
};
Bounded invoke_bounded(testing::TestApp& app, const std::string& name, const Json& args,
                       const fs::path& release) {
  const std::size_t start = platform::allocated_bytes();
  auto call = std::async(std::launch::async, [&] { return app.invoke(name, args); });
  Bounded bounded;
  for (int step = 0; step < 1000; ++step) {  // 1000 waits of 10 ms: 10 s at most
    const std::size_t now = platform::allocated_bytes();
    bounded.peak_growth = std::max(bounded.peak_growth, now > start ? now - start : 0);
    if (call.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) {
      bounded.answered = true;
      break;
    }
  }
  // Each reader that waits at the pipe (ours, then git's) is let go in turn, 300 times at most.
  struct stat info {};
  const bool pipe = ::lstat(release.c_str(), &info) == 0 && S_ISFIFO(info.st_mode);
  for (int step = 0; pipe && !bounded.answered && step < 300; ++step) {
    const int fd = ::open(release.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    if (call.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready) break;
  }
  bounded.result = call.get();
  return bounded;
}

class SpecialFiles : public SuiteGitTest {
 protected:
  SpecialFiles() { repo_.commit_file("a.txt", "a\n", "first"); }
  Json with_repo(Json args) const {
    args["repoPath"] = repo_.root_text();
    return args;
  }
};

TEST_F(SpecialFiles, TheLfsStateReadsGitattributesWithinTheBoundAndNeverWaits) {
  if (!lfs_installed()) GTEST_SKIP() << "git-lfs is not installed (scripts/install-deps)";
  const fs::path attributes = repo_.root() / ".gitattributes";
  for (const Special& entry : special_entries()) {
    SCOPED_TRACE(entry.name);
    fs::remove(attributes);
    entry.make(attributes);
    Bounded state = invoke_bounded(app_, "zulkGitLfsState", with_repo(Json::object()), attributes);
    EXPECT_TRUE(state.answered) << "no answer within 10 s";
    if (entry.kind == fs::file_type::fifo) {
      // A pipe at the top is refused before any git runs, naming it.
      EXPECT_EQ(state.result.error, "读取 .gitattributes 失败: 不是普通文件（命名管道）");
      EXPECT_EQ(fs::symlink_status(attributes).type(), entry.kind);
      continue;
    }
    ASSERT_TRUE(state.result.ok) << state.result.error;
    EXPECT_EQ(state.result.value["available"], true);
    EXPECT_EQ(state.result.value["patterns"], Json::array()) << state.result.dump();
    EXPECT_LT(state.peak_growth, std::size_t{256} << 20);
    EXPECT_EQ(fs::symlink_status(attributes).type(), entry.kind);
  }
  // A regular one is still read.
  fs::remove(attributes);
  repo_.write(".gitattributes", "*.bin filter=lfs diff=lfs merge=lfs -text\n");
  EXPECT_EQ(call("zulkGitLfsState", Json::object())["patterns"], Json::array({"*.bin"}));
}

TEST_F(SpecialFiles, TheSubmoduleListReadsGitmodulesWithinTheBoundAndNeverWaits) {
  const fs::path gitmodules = repo_.root() / ".gitmodules";
  for (const Special& entry : special_entries()) {
    SCOPED_TRACE(entry.name);
    fs::remove(gitmodules);
    entry.make(gitmodules);
    Bounded list =
        invoke_bounded(app_, "zulkGitSubmoduleList", with_repo(Json::object()), gitmodules);
    EXPECT_TRUE(list.answered) << "no answer within 10 s";
    ASSERT_TRUE(list.result.ok) << list.result.error;
    EXPECT_EQ(list.result.value, Json::array());
    EXPECT_LT(list.peak_growth, std::size_t{256} << 20);
    EXPECT_EQ(fs::symlink_status(gitmodules).type(), entry.kind);
  }
}

TEST_F(SpecialFiles, TheGitignoreAppendRefusesWhatIsNoRegularFileAndLeavesIt) {
  const fs::path gitignore = repo_.root() / ".gitignore";
  const std::vector<std::string> texts = {
      "写入 .gitignore 失败: 不是普通文件（命名管道）",
      "写入 .gitignore 失败: .gitignore 是符号链接",  // never followed, wherever it leads
      "写入 .gitignore 失败: File too large",
  };
  for (std::size_t i = 0; i < special_entries().size(); ++i) {
    const Special& entry = special_entries()[i];
    SCOPED_TRACE(entry.name);
    fs::remove(gitignore);
    entry.make(gitignore);
    Bounded added = invoke_bounded(app_, "zulkGitAddToGitignore",
                                   with_repo({{"pattern", "*.log"}}), gitignore);
    EXPECT_TRUE(added.answered) << "no answer within 10 s";
    EXPECT_FALSE(added.result.ok);
    EXPECT_EQ(added.result.error, texts[i]);
    EXPECT_EQ(fs::symlink_status(gitignore).type(), entry.kind);
    if (entry.kind == fs::file_type::regular) {
      EXPECT_EQ(fs::file_size(gitignore), std::uintmax_t{1} << 30);
    }
  }
}

TEST_F(SpecialFiles, AResolveWithContentRefusesWhatIsNoRegularFileAndLeavesIt) {
  struct Case {
    std::string name;
    std::function<bool(const fs::path&)> make;  // false: not to be made here
    fs::file_type kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"named pipe", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; },
       fs::file_type::fifo, "写入文件失败: 不是普通文件（命名管道）"},
      // A device node can be made by root alone.
      {"character device",
       [](const fs::path& p) { return ::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0; },
       fs::file_type::character, "写入文件失败: 不是普通文件（字符设备）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path entry = repo_.root() / "merged.txt";
    fs::remove(entry);
    if (!c.make(entry)) {
      std::cout << "skipped: " << c.name << " cannot be made here\n";
      continue;
    }
    EXPECT_EQ(reject("zulkGitResolveConflict", {{"path", "merged.txt"},
                                                {"strategy", "content"},
                                                {"content", "resolved\n"}}),
              c.text);
    EXPECT_EQ(fs::symlink_status(entry).type(), c.kind);
    EXPECT_EQ(repo_.git({"ls-files", "--", "merged.txt"}), "");  // nothing staged
  }
}

}  // namespace
}  // namespace halcyra::zulk_git::suite
