// A back end killed while git works on a repository: git is asked to end (SIGTERM, its death
// signal) and removes its locks, and what a git killed outright left is removed by the next
// start, only where a run of ours was recorded, the lock is of that run's time and no git
// works there now. The repository then passes git fsck and the same command succeeds.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "features/zulk_git/suite/run_records.hpp"
#include "tests/features/zulk_git/suite/suite_fixture.hpp"
#include "tests/support/file_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/files.hpp"

namespace halcyra::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zulk_git::suite::GitRunRecord;
using zulk_git::suite::remove_locks_of_killed_git_runs;

// The git processes working in the folder (their folder inside it).
std::vector<pid_t> gits_in(const fs::path& root) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string comm;
    try {
      comm = util::read_file(it->path() / "comm", 256);
    } catch (const std::exception&) {
      continue;
    }
    std::error_code link_ec;
    const fs::path cwd = fs::read_symlink(it->path() / "cwd", link_ec);
    if (!link_ec && comm.starts_with("git") && cwd.string().starts_with(root.string()))
      found.push_back(std::stoi(name));
  }
  return found;
}

std::vector<std::string> locks_under(const fs::path& git) {
  std::vector<std::string> locks;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(git, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".lock") locks.push_back(it->path().string());
  return locks;
}

class KilledGitRuns : public SuiteGitTest {
 protected:
  void SetUp() override { util::set_older_copies_folder(records_.path()); }
  void TearDown() override { halcyra::testing::use_own_recovery_folder(); }

  // A process of its own that records a run in the folder (the repository's top by default),
  // makes the lock files (under its .git unless given whole), and dies by SIGKILL, as a back end
  // killed with its git does.
  void killed_run_leaving(const std::vector<std::string>& locks, fs::path cwd = {}) {
    if (cwd.empty()) cwd = repo_.root();
    const pid_t child = ::fork();
    if (child == 0) {
      GitRunRecord record(cwd);
      for (const std::string& lock : locks)
        util::write_file(fs::path(lock).is_absolute() ? fs::path(lock)
                                                      : repo_.root() / ".git" / lock,
                         "");
      ::kill(::getpid(), SIGKILL);
      ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
  }

  TempDir records_;
};

TEST_F(KilledGitRuns, TheStartRemovesOnlyTheLocksOfARecordedRunWhereNoGitWorks) {
  repo_.commit_file("a.txt", "a\n", "first");
  const fs::path git = repo_.root() / ".git";
  fs::create_directories(git / "refs/heads/topic");

  // Locks a killed run left: the index's, HEAD's, a branch's and the stash's.
  killed_run_leaving({"index.lock", "HEAD.lock", "refs/heads/topic/x.lock", "refs/stash.lock"});
  // One older than the run (a user's git that crashed before): not ours to take.
  util::write_file(git / "config.lock", "");
  const auto hour_ago = fs::file_time_type::clock::now() - 1h;
  fs::last_write_time(git / "config.lock", hour_ago);
  // The folder record names the repository; a git is at work there now: nothing goes.
  util::write_file(repo_.root() / "waits", "");
  int input[2];
  ASSERT_EQ(::pipe(input), 0);
  const pid_t waiting = ::fork();
  if (waiting == 0) {
    ::dup2(input[0], 0);
    if (::chdir(repo_.root().c_str()) != 0) ::_exit(126);
    ::execlp("git", "git", "hash-object", "--stdin", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_TRUE([&] {
    for (int i = 0; i < 500; ++i, std::this_thread::sleep_for(10ms))
      if (!gits_in(repo_.root()).empty()) return true;
    return false;
  }());
  EXPECT_EQ(remove_locks_of_killed_git_runs(), std::vector<std::string>{});
  EXPECT_EQ(locks_under(git).size(), 5u);
  ::close(input[0]);
  ::close(input[1]);
  ::kill(waiting, SIGKILL);
  ::waitpid(waiting, nullptr, 0);

  // A run of this process, under way: its record is held, so a start elsewhere leaves it.
  {
    GitRunRecord live(repo_.root());
    EXPECT_EQ(testing::names_in(records_.path()).size(), 2u);
  }
  EXPECT_EQ(testing::names_in(records_.path()).size(), 1u) << "the live run's record";

  // No git works there now: the killed run's locks go, the older one stays, and so does the
  // record no more.
  std::vector<std::string> removed = remove_locks_of_killed_git_runs();
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{(git / "HEAD.lock").string(),
                                                (git / "index.lock").string(),
                                                (git / "refs/heads/topic/x.lock").string(),
                                                (git / "refs/stash.lock").string()}));
  EXPECT_EQ(locks_under(git), std::vector<std::string>{(git / "config.lock").string()});
  EXPECT_EQ(testing::names_in(records_.path()), std::vector<std::string>{});
}

// Staging a large file and checking out a branch that changes it, killed at random moments in
// a back end of its own (and, in half the rounds, its git killed with it, as the kill after the
// grace does): after the next start there is no lock, git fsck passes and the command succeeds.
TEST_F(KilledGitRuns, AKilledStageOrCheckoutLeavesNoLockAfterTheNextStart) {
  std::string big(160u << 20, '\0');
  std::mt19937_64 random(158);
  for (std::size_t i = 0; i < big.size(); i += 8) {
    const std::uint64_t word = random();
    std::memcpy(&big[i], &word, 8);
  }
  repo_.commit_file("small.txt", "s\n", "first");
  repo_.git({"branch", "other"});
  repo_.write("big.bin", big);
  repo_.git({"add", "big.bin"});
  repo_.git({"commit", "-q", "-m", "big"});
  const fs::path git = repo_.root() / ".git";
  big[0] ^= 1;
  struct Case {
    const char* command;
    json::Json args;
  };
  const std::vector<Case> cases = {
      {"zulkGitStagePaths", {{"paths", {"big.bin"}}}},
      {"zulkGitCheckoutRef", {{"target", "other"}, {"detach", false}, {"trackAs", nullptr}}},
  };
  // The killed back ends' data folders, which go with the test.
  halcyra::testing::TempDir killed_data;
  int round = 0;
  for (const Case& c : cases) {
    for (bool with_git : {false, true}) {
      SCOPED_TRACE(std::string(c.command) + (with_git ? ", git killed too" : ", back end killed"));
      ++round;
      if (std::string(c.command) == "zulkGitStagePaths") {
        repo_.write("big.bin", big + std::to_string(round));
      } else {
        repo_.git({"checkout", "-q", "-f", "main"});
      }
      const pid_t back_end = ::fork();
      if (back_end == 0) {
        halcyra::testing::keep_temporaries_in(killed_data.path());
        TestApp killed;
        json::Json args = c.args;
        args["repoPath"] = repo_.root_text();
        killed.invoke(c.command, args);
        ::_exit(0);
      }
      // Killed once its git has begun, a random moment later.
      bool began = false;
      for (int i = 0; i < 3000 && !began; ++i) {
        if (!gits_in(repo_.root()).empty() && fs::exists(git / "index.lock")) began = true;
        else std::this_thread::sleep_for(1ms);
      }
      EXPECT_TRUE(began) << "git never got to work";
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 150));
      std::vector<pid_t> gits = gits_in(repo_.root());
      ::kill(back_end, SIGKILL);
      if (with_git)
        for (pid_t pid : gits) ::kill(pid, SIGKILL);
      ::waitpid(back_end, nullptr, 0);
      for (int i = 0; i < 500 && !gits_in(repo_.root()).empty(); ++i)
        std::this_thread::sleep_for(10ms);
      ASSERT_TRUE(gits_in(repo_.root()).empty()) << "git outlived its back end";

      // The next start, then the same command.
      remove_locks_of_killed_git_runs();
      EXPECT_EQ(locks_under(git), std::vector<std::string>{});
      EXPECT_EQ(GitRepo::run_in(repo_.root(), {"fsck", "--no-progress"}).find("error"),
                std::string::npos);
      call(c.command, c.args);
      EXPECT_EQ(locks_under(git), std::vector<std::string>{});
    }
  }
}

// A linked worktree beside the main one: a killed run's lock there is removed by the next start;
// a user's git at work there (a commit whose editor is open, holding the worktree's
// index.lock) keeps its lock through the start and its commit succeeds; a lock another live
// program holds open (no git) stays while it holds it.
TEST_F(KilledGitRuns, LinkedWorktreesLocksAreMendedOnlyWhenNobodyHoldsThem) {
  repo_.commit_file("a.txt", "a\n", "first");
  TempDir trees;
  const fs::path linked = fs::canonical(trees.path()) / "linked";
  repo_.git({"worktree", "add", "-q", "-b", "side", linked.string()});
  const fs::path own = repo_.root() / ".git" / "worktrees" / "linked";
  const fs::path index_lock = own / "index.lock";

  {
    SCOPED_TRACE("a killed run's lock in the linked worktree");
    killed_run_leaving({index_lock.string(), (own / "HEAD.lock").string()}, linked);
    std::vector<std::string> removed = remove_locks_of_killed_git_runs();
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, (std::vector<std::string>{(own / "HEAD.lock").string(),
                                                  index_lock.string()}));
    EXPECT_EQ(locks_under(repo_.root() / ".git"), std::vector<std::string>{});
    EXPECT_EQ(testing::names_in(records_.path()), std::vector<std::string>{});
    call("zulkGitStagePaths", {{"repoPath", linked.string()}, {"paths", {"a.txt"}}});
  }
  {
    SCOPED_TRACE("a user's commit in the linked worktree, its editor open");
    write_text(linked / "a.txt", "edited\n");
    const fs::path go = trees.path() / "go";
    const std::string editor = "sh -c 'while [ ! -e \"" + go.string() +
                               "\" ]; do sleep 0.02; done; echo message > \"$1\"' editor";
    const pid_t user = ::fork();
    if (user == 0) {
      if (::chdir(linked.c_str()) != 0) ::_exit(126);
      ::setenv("GIT_EDITOR", editor.c_str(), 1);
      ::execlp("git", "git", "commit", "-a", "-q", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_TRUE([&] {
      for (int i = 0; i < 500; ++i, std::this_thread::sleep_for(10ms))
        if (fs::exists(index_lock)) return true;
      return false;
    }());
    // Killed runs in both worktrees meanwhile; the start finds a git at work in the repository.
    killed_run_leaving({"index.lock"});
    killed_run_leaving({(own / "ORIG_HEAD.lock").string()}, linked);
    EXPECT_EQ(remove_locks_of_killed_git_runs(), std::vector<std::string>{});
    EXPECT_TRUE(fs::exists(index_lock));
    util::write_file(go, "");
    int status = 0;
    ASSERT_EQ(::waitpid(user, &status, 0), user);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the user's commit failed";
    EXPECT_EQ(GitRepo::run_in(linked, {"log", "-1", "--format=%s"}), "message\n");
    EXPECT_EQ(GitRepo::run_in(linked, {"status", "--porcelain"}), "");
    // Once the user's git has ended, the next start takes the killed runs' locks.
    std::vector<std::string> removed = remove_locks_of_killed_git_runs();
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, (std::vector<std::string>{(repo_.root() / ".git" / "index.lock").string(),
                                                  (own / "ORIG_HEAD.lock").string()}));
  }
  {
    SCOPED_TRACE("a lock a live program holds open");
    killed_run_leaving({}, linked);
    util::write_file(index_lock, "");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
      const int fd = ::open(index_lock.c_str(), O_RDONLY);
      (void)!::write(ready[1], fd >= 0 ? "y" : "n", 1);
      ::pause();
      ::_exit(0);
    }
    char answer = 0;
    ASSERT_EQ(::read(ready[0], &answer, 1), 1);
    ASSERT_EQ(answer, 'y');
    EXPECT_EQ(remove_locks_of_killed_git_runs(), std::vector<std::string>{});
    EXPECT_TRUE(fs::exists(index_lock));
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    // Its holder gone, the record kept for a later start lets it go.
    EXPECT_EQ(remove_locks_of_killed_git_runs(), std::vector<std::string>{index_lock.string()});
  }
  repo_.git({"worktree", "remove", "--force", linked.string()});
}

// A checkout refused for an untracked file in its way, where another untracked file equals the
// target's copy: the retry sets that copy aside and puts it back, so every untracked file stays
// as it was; with only the copy in the way the checkout goes through and keeps its bytes.
TEST_F(KilledGitRuns, ARefusedCheckoutLeavesEveryUntrackedFileInPlace) {
  auto set_aside_folders = [&] {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(repo_.root() / ".git"))
      count += entry.path().filename().string().starts_with("halcyra-checkout-aside-");
    return count;
  };
  repo_.commit_file("base.txt", "b\n", "first");
  repo_.git({"checkout", "-q", "-b", "other"});
  repo_.write("same.txt", "same\n");
  repo_.write("other.txt", "theirs\n");
  repo_.git({"add", "-A"});
  repo_.git({"commit", "-q", "-m", "other"});
  repo_.git({"checkout", "-q", "main"});
  repo_.write("same.txt", "same\n");
  repo_.write("other.txt", "mine\n");
  const json::Json args = {{"target", "other"}, {"detach", false}, {"trackAs", nullptr}};
  const std::string text = reject("zulkGitCheckoutRef", args);
  EXPECT_NE(text.find("other.txt"), std::string::npos) << text;
  EXPECT_EQ(read_text(repo_.root() / "same.txt"), "same\n");
  EXPECT_EQ(read_text(repo_.root() / "other.txt"), "mine\n");
  EXPECT_EQ(trimmed(repo_.git({"branch", "--show-current"})), "main");
  EXPECT_EQ(set_aside_folders(), 0u);

  fs::remove(repo_.root() / "other.txt");
  call("zulkGitCheckoutRef", args);
  EXPECT_EQ(trimmed(repo_.git({"branch", "--show-current"})), "other");
  EXPECT_EQ(read_text(repo_.root() / "same.txt"), "same\n");
  EXPECT_EQ(repo_.git({"status", "--porcelain", "-uall"}), "");
  EXPECT_EQ(set_aside_folders(), 0u);
}

}  // namespace
}  // namespace halcyra::testing
