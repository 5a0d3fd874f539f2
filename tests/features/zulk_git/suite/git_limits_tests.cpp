// Git that would wait on a repository's own file: a named pipe at the top's .gitignore,
// .gitattributes or info/exclude is refused before git runs, naming it; one deeper (a
// sub-folder's .gitattributes) holds git only until the local limit or the caller's leaving,
// and nothing of git is left afterwards.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "features/zulk_git/suite/runner.hpp"
#include "ipc/invoke.hpp"
#include "util/files.hpp"
#include "tests/features/zulk_git/suite/suite_fixture.hpp"

namespace halcyra::zulk_git::suite {
namespace {

namespace fs = std::filesystem;
using json::Json;

// The caller's way out, whose leaving the test raises.
struct Outlet final : ipc::ReplyOutlet {
  std::stop_source gone;
  std::stop_token caller_gone() override { return gone.get_token(); }
  bool send(std::string_view) override { return !gone.stop_requested(); }
};

// The git processes working in the folder or below it.
int gits_in(const fs::path& folder) {
  int count = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    const fs::path cwd = fs::read_symlink(entry.path() / "cwd", link_ec);
    if (link_ec) continue;
    const std::string at = cwd.string();
    if (at != folder.string() && at.rfind(folder.string() + "/", 0) != 0) continue;
    std::string comm;
    try {
      comm = util::read_file(entry.path() / "comm");
    } catch (const std::exception&) {
      continue;
    }
    if (comm.rfind("git", 0) == 0) ++count;
  }
  return count;
}

// No git left in the folder within the bound (looked at every 20 ms).
bool no_git_within(const fs::path& folder, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (gits_in(folder) > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

struct Answer {
  bool answered = false;
  std::chrono::milliseconds took{};
  std::string text;  // the rejection, or the value's JSON text
};

class GitLimits : public testing::SuiteGitTest {
 protected:
  GitLimits() {
    repo_.commit_file("a.txt", "a\n", "first");
    repo_.commit_file("sub/f.txt", "f\n", "second");
    repo_.write("a.txt", "changed\n");
    repo_.write("sub/f.txt", "changed\n");
  }
  ~GitLimits() override {
    ::unsetenv("HALCYRA_GIT_LOCAL_TIMEOUT_SECS");
    for (const fs::path& pipe : pipes_) release(pipe);
  }
  void make_pipe(const std::string& relative) {
    const fs::path at = repo_.root() / relative;
    fs::create_directories(at.parent_path());
    fs::remove(at);
    ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
    pipes_.push_back(at);
  }
  // Lets each reader waiting at the pipe go, should one be left (the test then fails anyway).
  static void release(const fs::path& pipe) {
    for (int i = 0; i < 50; ++i) {
      const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) return;
      ::close(fd);
    }
  }
  // The command on a thread of its own, waited for at most `bound`; `leave` (when given) is
  // raised `leave_after` into the call.
  Answer invoke(const std::string& name, Json args, std::chrono::milliseconds bound,
                Outlet* leave = nullptr,
                std::chrono::milliseconds leave_after = std::chrono::milliseconds(0)) {
    args["repoPath"] = repo_.root_text();
    ipc::Request request;
    request.command = name;
    request.payload = ipc::Payload::from_json(args);
    request.outlet = leave;
    const auto start = std::chrono::steady_clock::now();
    auto call = std::async(std::launch::async, [this, request = std::move(request)]() mutable {
      return app_.invoker().invoke_and_wait(std::move(request));
    });
    if (leave) {
      call.wait_for(leave_after);
      leave->gone.request_stop();
    }
    Answer answer;
    answer.answered = call.wait_for(bound) == std::future_status::ready;
    answer.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    for (const fs::path& pipe : pipes_)
      while (!answer.answered && call.wait_for(std::chrono::milliseconds(50)) !=
                                     std::future_status::ready)
        release(pipe);
    ipc::Reply reply = call.get();
    answer.text = reply.ok ? reply.text() : json::parse(reply.text()).get<std::string>();
    return answer;
  }
  std::vector<fs::path> pipes_;
};

const std::vector<std::pair<std::string, Json>>& commands() {
  static const std::vector<std::pair<std::string, Json>> list = {
      {"zulkGitStatus", Json::object()},
      {"zulkGitRepoOverview", Json::object()},
      {"zulkGitStashSave", {{"options", Json::object()}}},
  };
  return list;
}

TEST_F(GitLimits, APipeAtTheTopsIgnoreOrAttributeFilesIsRefusedBeforeGitRuns) {
  for (const std::string name :
       {".gitignore", ".gitattributes", ".git/info/exclude", ".git/info/attributes"}) {
    SCOPED_TRACE(name);
    make_pipe(name);
    for (const auto& [command, args] : commands()) {
      SCOPED_TRACE(command);
      cache().remove(repo_.root_text());  // the quick status's answer of the round before
      Answer answer = invoke(command, args, std::chrono::seconds(10));
      EXPECT_TRUE(answer.answered) << "no answer within 10 s";
      EXPECT_NE(answer.text.find("读取 " + name + " 失败: 不是普通文件（命名管道）"),
                std::string::npos)
          << answer.text;
    }
    EXPECT_TRUE(no_git_within(repo_.root(), std::chrono::seconds(2)));
    fs::remove(repo_.root() / name);
    pipes_.clear();
  }
  // The stash saved nothing meanwhile; with the pipes gone it saves.
  EXPECT_EQ(repo_.git({"stash", "list"}), "");
  EXPECT_TRUE(call("zulkGitStashSave", {{"options", Json::object()}}).is_string());
}

TEST_F(GitLimits, APipeInASubFolderHoldsGitOnlyUntilTheLocalLimit) {
  ::setenv("HALCYRA_GIT_LOCAL_TIMEOUT_SECS", "2", 1);
  make_pipe("sub/.gitattributes");
  for (const auto& [command, args] : commands()) {
    SCOPED_TRACE(command);
    Answer answer = invoke(command, args, std::chrono::seconds(10));
    EXPECT_TRUE(answer.answered) << "no answer within 10 s";
    EXPECT_LT(answer.took, std::chrono::seconds(7)) << answer.text;
    if (command == "zulkGitStashSave") {
      EXPECT_NE(answer.text.find("Git 操作超过 2 秒未完成，已终止"), std::string::npos)
          << answer.text;
    }
    EXPECT_TRUE(no_git_within(repo_.root(), std::chrono::seconds(2)));
  }
}

// Whatever thread of the call runs git (the overview's status runs beside its small queries on
// a thread of its own), the caller's leaving reaches it.
TEST_F(GitLimits, ACallerThatLeavesEndsGitWithin5Seconds) {
  repo_.commit_file("sub/same.txt", "same\n", "third");
  make_pipe("sub/.gitattributes");  // the local limit is far off: 300 s
  int round = 0;
  for (const auto& [command, args] : commands()) {
    SCOPED_TRACE(command);
    cache().remove(repo_.root_text());
    // The same bytes at another time (a new one each round): every status reads the file
    // again, through its folder's attributes.
    const fs::path same = repo_.root() / "sub/same.txt";
    fs::last_write_time(same, fs::last_write_time(same) - std::chrono::hours(++round));
    Outlet outlet;
    Answer answer =
        invoke(command, args, std::chrono::seconds(5), &outlet, std::chrono::milliseconds(500));
    EXPECT_TRUE(answer.answered) << "no answer within 5 s of the caller's leaving";
    EXPECT_NE(answer.text.find(git_caller_gone_text), std::string::npos) << answer.text;
    EXPECT_TRUE(no_git_within(repo_.root(), std::chrono::seconds(2)));
  }
}

// A commit held mid-way (its index refresh waits on a sub-folder's .gitattributes that is a
// named pipe, with .git/index.lock taken) and ended by its caller's leaving or by the local
// limit is asked to end first: git removes its lock, and once the pipe is gone the next commit
// works, never "Another git process seems to be running".
TEST_F(GitLimits, ACommitEndedMidWayLeavesNoLockAndTheNextCommitWorks) {
  struct Case {
    std::string command;
    Json args;
    bool by_limit;  // ended at the local limit, else by the caller's leaving
  };
  const std::vector<Case> cases = {
      {"zulkGitCommit", {{"message", "held"}}, false},
      {"zulkGitCommitAdvanced", {{"options", {{"message", "held"}}}}, false},
      {"zulkGitCommitAdvanced", {{"options", {{"message", "held"}}}}, true},
  };
  repo_.commit_file("sub/same.txt", "same\n", "third");
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + (c.by_limit ? " at the local limit" : " whose caller leaves"));
    if (c.by_limit)
      ::setenv("HALCYRA_GIT_LOCAL_TIMEOUT_SECS", "2", 1);
    else
      ::unsetenv("HALCYRA_GIT_LOCAL_TIMEOUT_SECS");
    repo_.write("a.txt", "round " + std::to_string(++round) + "\n");
    repo_.git({"add", "a.txt"});
    // The same bytes at another time (hours back, a new one each round): git's refresh reads
    // the file again, through its folder's attributes.
    const fs::path same = repo_.root() / "sub/same.txt";
    fs::last_write_time(same, fs::last_write_time(same) - std::chrono::hours(round));
    make_pipe("sub/.gitattributes");
    Outlet outlet;
    Answer answer =
        c.by_limit ? invoke(c.command, c.args, std::chrono::seconds(10))
                   : invoke(c.command, c.args, std::chrono::seconds(5), &outlet,
                            std::chrono::milliseconds(500));
    EXPECT_TRUE(answer.answered) << "no answer in time";
    EXPECT_NE(answer.text.find(c.by_limit ? "Git 操作超过 2 秒未完成，已终止" : git_caller_gone_text),
              std::string::npos)
        << answer.text;
    EXPECT_TRUE(no_git_within(repo_.root(), std::chrono::seconds(2)));
    EXPECT_FALSE(fs::exists(repo_.root() / ".git/index.lock"));
    fs::remove(repo_.root() / "sub/.gitattributes");
    pipes_.clear();
    Json next = call(c.command, c.args);
    if (next.contains("success")) {
      EXPECT_EQ(next["success"], Json(true)) << json::dump(next);
    }
    EXPECT_EQ(trimmed(repo_.git({"log", "-1", "--format=%s"})), "held");
    EXPECT_EQ(repo_.git({"status", "--porcelain", "--", "a.txt"}), "");
  }
}

}  // namespace
}  // namespace halcyra::zulk_git::suite
