// The one way the back end runs git.
//
// Every git run of the git commands goes through run_git_command or one of its wrappers:
// they pick the program (QUENTARO_GIT_PATH, else "git" on PATH), start it without a
// terminal (a session of its own, standard input a pipe or the null device), under a
// controlled environment, and collect both outputs whole. A git that ran and failed is not
// a runner failure: it gives a GitRunOutput with success false. Only a run that cannot be
// started, fed or waited for throws util::Error, whose what() is the text the front end gets.
//
// The environment of every run: the back end's own, then PATH and HOME passed on,
// GIT_TERMINAL_PROMPT=0, GIT_LITERAL_PATHSPECS=1 (every path given is a name, never a pattern
// or pathspec magic), LC_ALL=C.UTF-8 (LANGUAGE removed) so that the messages callers look
// for are git's English ones, GIT_SSH_COMMAND naming halcyra-git-ssh (ssh -o BatchMode=yes
// that dies with the git that started it; the plain "ssh -o BatchMode=yes" where the helper
// cannot be found) unless the user set GIT_SSH_COMMAND or GIT_SSH, then the caller's extra
// pairs (a later pair replaces an earlier value, so a caller can replace any of these), and
// last core.fsmonitor=false and log.showSignature=false on git's command-line level
// (GIT_CONFIG_COUNT): a repository's own configuration starts no program on a look at it.
//
// Network operations (clone, fetch, pull, push, ls-remote, submodule, remote update, subtree
// add/pull/push, lfs fetch/pull/push/migrate) get a time limit,
// HALCYRA_GIT_NETWORK_TIMEOUT_SECS seconds (default 600); when it strikes, git's process
// group is killed and the run fails with git_timeout_text.
//
// The back end's end stops the network runs of its commands: a network run made under a
// GitExitScope (run_git_blocking opens one, as the quick operations' frame does) is killed in
// its containment once the application's end begins, and fails with git_stopped_text.
//
// Every other run gets the local time limit, HALCYRA_GIT_LOCAL_TIMEOUT_SECS seconds (default
// 300), and a run made under a scope given its caller's leaving (the bridge's gone-caller watch,
// ipc::ReplyOutlet::caller_gone) is killed once the caller is gone, local or not, and fails with
// git_caller_gone_text: a repository file that waits (a named pipe at a sub-folder's
// .gitattributes) holds no git past either. A run so ended gets SIGTERM first and
// kGitTerminateGrace to end by itself, so git removes its lock files (a SIGKILL alone leaves
// .git/index.lock, and every later change fails), then its tree is killed (a run of
// run_git_lines, which only reads, is killed at once). Before any run, a
// .gitignore or .gitattributes at the top of its folder, or .git/info/exclude or
// .git/info/attributes, that is no regular file (a named pipe, a socket, a device) is refused, naming it: "读取 .gitignore 失败:
// 不是普通文件（命名管道）".
//
// All functions block: call them as blocking work only, inside run_git_blocking (the
// frame of a git command) or a quick operation's own blocking task.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "app/blocking.hpp"
#include "app/errors.hpp"
#include "ipc/command_table.hpp"
#include "util/error.hpp"

namespace halcyra::zulk_git::suite {

struct GitRunOutput {
  std::string stdout_text;  // UTF-8, invalid sequences replaced by U+FFFD, untrimmed
  std::string stderr_text;
  bool success = false;  // exit code 0
  int exit_code = -1;    // git's exit code; -1 when it ended by a signal
};

using GitArgs = std::vector<std::string>;
using GitEnv = std::vector<std::pair<std::string, std::string>>;

// The program runs would start now: trimmed QUENTARO_GIT_PATH when set and not blank, else "git".
std::string git_program();

// The network time limit a run of these arguments gets: set for network subcommands only.
std::optional<std::chrono::milliseconds> git_time_limit(const GitArgs& args);
// The limit a run of these arguments gets: the network limit, else the local one.
std::chrono::milliseconds git_run_limit(const GitArgs& args);
// "Git 网络操作超过 N 秒未完成，已终止" and what git said before (platform::time_limit_failure_text).
std::string git_timeout_text(std::chrono::milliseconds limit, std::string_view stderr_bytes,
                             std::string_view stdout_bytes);
// The failure of a network run the back end's end stopped.
inline constexpr const char* git_stopped_text = "程序正在退出，Git 网络操作已停止";
// The failure of a run ended because its caller left.
inline constexpr const char* git_caller_gone_text = "调用方已离开，Git 操作已停止";
// How long a run that is ended (its limit, its caller's leaving, the back end's end) is given
// after its SIGTERM to tidy up, removing its lock files, before its tree is killed.
inline constexpr std::chrono::milliseconds kGitTerminateGrace{1000};

// What ends the git runs of a call: the application's end (for its network runs) and the
// caller's leaving (for every run), as a value. Each thread of a call has its own, set by a
// GitExitScope; a hop of the call's work to another thread (git_async, run_git_together's
// threads, a pool) takes a copy along and enters it there, so no thread of a call runs git past
// its caller. A copy keeps the descriptors it names open.
struct GitCallStops {
  int exit_stop = -1;  // the application's end, an eventfd; -1 outside every scope
  int run_stop = -1;   // that end, or that end and the caller's leaving together
  std::stop_token caller_gone;
  std::shared_ptr<const void> keeps;  // what holds run_stop's descriptors

  // Those of the calling thread (nothing outside every scope).
  static GitCallStops of_this_thread();
};

// For the thread that makes it and as long as it lives, the git network runs made there end
// with the application's end, and every run made there once caller_gone is raised. A scope
// given no caller inside one that was keeps the outer caller's.
class GitExitScope {
 public:
  explicit GitExitScope(app::App& app, std::stop_token caller_gone = {});
  // On another thread of the call: its runs end as those of the thread the stops were taken on.
  explicit GitExitScope(GitCallStops taken);
  ~GitExitScope();
  GitExitScope(const GitExitScope&) = delete;
  GitExitScope& operator=(const GitExitScope&) = delete;
  struct CallerWatch;

 private:
  GitCallStops outer_;
};

// std::async for work of a call that runs git: the thread it starts runs under the calling
// thread's stops, taken by value.
template <class F>
auto git_async(F&& work) -> std::future<decltype(work())> {
  return std::async(std::launch::async,
                    [stops = GitCallStops::of_this_thread(), work = std::forward<F>(work)]() mutable {
                      GitExitScope scope(std::move(stops));
                      return work();
                    });
}

// The caller's leaving of a command (its outlet's caller_gone); never raised without one.
std::stop_token caller_gone_of(const ipc::Call& call);

// One git run in cwd. input: git's standard input (none: the null device). Throws util::Error:
// "Git执行失败: <cause> (git=<program>, cwd=<cwd>, PATH=<PATH>)" when git cannot be started,
// "等待 Git 进程失败: <cause>", "写入 Git 标准输入失败: <cause>" (only when git still exited 0).
GitRunOutput run_git_command(const std::filesystem::path& cwd, const GitArgs& args,
                             const std::optional<std::string>& input = std::nullopt,
                             const GitEnv& extra_env = {});

// Runs in cwd that do not wait on each other, all at once (the first on the calling thread,
// each other on a thread of its own), so that together they take as long as the longest. Their
// outputs in order, once all have ended; a run that cannot be started throws as
// run_git_command does (the earliest such run's failure).
std::vector<GitRunOutput> run_git_together(const std::filesystem::path& cwd,
                                           const std::vector<GitArgs>& runs);

// A run whose standard output is read line by line as it comes (line feeds removed);
// on_line answers false once it has enough, and git is then killed and reaped. Same program,
// environment, refusals and start failures as run_git_command; no standard input. The run's
// limit (git_run_limit) ends it ("Git 操作超过 N 秒未完成，已终止"), and so does its caller's
// leaving, seen at the next line (git_caller_gone_text).
struct GitLinesOutput {
  std::string stderr_text;
  bool success = false;  // exit code 0 (false when stopped early)
  bool stopped = false;
};
GitLinesOutput run_git_lines(const std::filesystem::path& cwd, const GitArgs& args,
                             const std::function<bool(std::string_view line)>& on_line);

// The output whatever the exit code.
GitRunOutput run_git_raw(const std::filesystem::path& cwd, const GitArgs& args);
// Standard output (untrimmed) on success; throws util::Error(git_failure_text) otherwise.
std::string run_git_checked(const std::filesystem::path& cwd, const GitArgs& args);
inline std::string run_git_checked_owned(const std::filesystem::path& cwd, GitArgs args) {
  return run_git_checked(cwd, args);
}
// With GIT_EDITOR=true and GIT_SEQUENCE_EDITOR=true, then extra_env: git_combined_output on
// success.
std::string run_git_text(const std::filesystem::path& cwd, const GitArgs& args,
                         const GitEnv& extra_env = {});
// The same editors, input on standard input: standard output on success.
std::string run_git_noninteractive_with_input(const std::filesystem::path& cwd, const GitArgs& args,
                                              std::string input);

// Trimmed stderr, else trimmed stdout, else "Git 命令执行失败".
std::string git_failure_text(const GitRunOutput& output);
// Trimmed stdout and trimmed stderr joined by a line feed when both are non-empty.
std::string git_combined_output(const GitRunOutput& output);

// The one way a run matches paths by pattern: its extra pairs turn literal pathspecs off, and
// its pathspecs say their magic (":(glob)**/.DS_Store"). Never for a name the user gave.
const GitEnv& pathspec_patterns_env();
// A name said literally in a run with pathspec_patterns_env: ":(literal)" and the name.
std::string literal_pathspec(const std::string& name);

// The editor variables of runs that must never open an editor.
const GitEnv& non_interactive_editor_env();

// The frame of a git command: runs work as blocking work and waits. A util::Error thrown
// by work rejects with its text; any other abnormal end rejects with "Git 任务执行异常: " and
// the description of the failed task (app::failed_task_text).
template <class F>
auto run_git_blocking(app::App& app, F&& work, std::stop_token caller_gone = {})
    -> decltype(work()) {
  try {
    GitExitScope scope(app, std::move(caller_gone));
    return app::run_blocking(app, std::forward<F>(work));
  } catch (const app::CommandError&) {
    throw;
  } catch (const util::Error& e) {
    throw app::CommandError(e.what());
  } catch (...) {
    throw app::CommandError("Git 任务执行异常: " +
                            app::failed_task_text(app, std::current_exception()));
  }
}
// The same for a command's call: its git runs end once the caller is gone.
template <class F>
auto run_git_blocking(ipc::Call& call, F&& work) -> decltype(work()) {
  return run_git_blocking(call.app, std::forward<F>(work), caller_gone_of(call));
}

}  // namespace halcyra::zulk_git::suite
