// One-shot command lines for the agent's Bash tool: `/bin/sh -c` in a process group of its
// own, contained with everything it starts, watched until it ends, reaches its time limit or
// runs past its block-until point (then it goes on in the background), woken by each of these
// itself, and cancellable by id. Its time limit and its cancel end it and all it started, also
// what left its group or session; the back end's end ends every command still running (their
// watches answer at once, so the end waits for none of them), and what they left running goes
// with the back end.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "app/poison_mutex.hpp"
#include "json/record.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::platform {
class ChildProcess;
}

namespace halcyra::shell {

struct ShellExecuteParams {
  std::string command;
  std::optional<std::string> cwd;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::uint64_t> block_until_ms;
  std::optional<std::string> client_request_id;
};

struct ShellExecuteResult {
  bool success = false;
  std::string stdout_text;
  std::string stderr_text;
  std::string output;
  std::optional<std::int32_t> exit_code;
  bool timed_out = false;
  bool backgrounded = false;
  bool running = false;
  bool cancelled = false;
  json::Json task_id;      // always null
  json::Json output_path;  // always null
  std::optional<std::string> client_request_id;
  std::optional<std::string> error;  // left out when none
};

inline constexpr std::uint64_t kDefaultTimeoutMs = 300000;
inline constexpr std::uint64_t kDefaultBlockUntilMs = 30000;

// The answer of shell_cancel_command: {"success": true, "clientRequestId", "pid"} or
// {"success": false, "error"}.
struct CancelReply {
  bool success = false;
  std::optional<std::string> client_request_id;
  std::optional<std::int64_t> pid;
  std::optional<std::string> error;

  static CancelReply fail(std::string error) { return {false, std::nullopt, std::nullopt, error}; }
};

// The commands of the app that run under a client request id: the process group of each, and
// the ids a cancel was issued for that the owning run has not seen yet. Each table is left
// alone once a failure broke its lock.
class ShellRuns : public std::enable_shared_from_this<ShellRuns> {
 public:
  // Ends every command at the app's shutdown.
  explicit ShellRuns(app::App& app);
  ~ShellRuns();
  ShellRuns(const ShellRuns&) = delete;
  ShellRuns& operator=(const ShellRuns&) = delete;
  // The app's table, made on first use.
  static ShellRuns& of(app::App& app);
  // Every command from its start until its shell has ended (watched or in the background);
  // one started once the end has begun is killed at once.
  void watch(const std::shared_ptr<platform::ChildProcess>& child);
  void unwatch(const std::shared_ptr<platform::ChildProcess>& child);
  // Readable once the end has begun: a watch wakes on it as on its command's end.
  int stop_fd() const { return stop_fd_; }
  bool stopping() const;
  // The app's end: kills every command's whole tree (without waiting for its end) and wakes
  // their watches.
  void stop_all();

  void add(const std::optional<std::string>& client_request_id,
           std::shared_ptr<platform::ChildProcess> child);
  void remove(const std::optional<std::string>& client_request_id);
  // The command's shell has ended and been reaped. While programs it left (anywhere: its
  // group, a session of their own) live on, the entry stays so that a cancel can still end
  // them; otherwise it goes.
  // Only an entry that still names this process is touched, so a later run under the same id
  // keeps its own; the id's cancel mark is dropped.
  void leader_ended(const std::string& client_request_id, pid_t pid);
  // True (and the mark gone) when a cancel was issued for the id.
  bool take_cancel_mark(const std::optional<std::string>& client_request_id);

  // Kills the command registered under the id and everything it started, also after its shell
  // ended while anything it left lives. Throws util::Error with "获取运行进程表失败", "更新取消状态失败"
  // or "取消命令失败: <cause>".
  CancelReply cancel(const std::string& client_request_id);

 private:
  struct Entry {
    std::shared_ptr<platform::ChildProcess> child;
    pid_t group = 0;            // the shell's process id, which is its group's id
    bool leader_ended = false;  // only what the shell left behind remains
  };
  // Drops the entries whose shell ended and that have nothing left.
  static void prune(std::map<std::string, Entry>& table);

  app::PoisonMutex<std::map<std::string, Entry>> running_;
  app::PoisonMutex<std::set<std::string>> cancelled_;
  mutable std::mutex live_mutex_;
  std::set<std::shared_ptr<platform::ChildProcess>> live_;
  bool stopping_ = false;  // under live_mutex_
  int stop_fd_ = -1;       // an eventfd stop_all raises
};

// A failed reply of one outcome: empty texts, no exit code, all flags false.
ShellExecuteResult failed_result(std::string error, std::optional<std::string> client_request_id);

// The whole run (blocking for up to min(time limit, block-until)).
ShellExecuteResult execute_shell_command(ShellRuns& runs, const ShellExecuteParams& params);
ShellExecuteResult run_shell_command(ShellRuns& runs, const std::string& command,
                                     const std::optional<std::string>& cwd,
                                     std::uint64_t block_until_ms, std::uint64_t timeout_ms,
                                     const std::optional<std::string>& client_request_id);

}  // namespace halcyra::shell

HALCYRA_RECORD(halcyra::shell::ShellExecuteParams, "ShellExecuteParams",
               field("command", &T::command), field("cwd", &T::cwd),
               field("timeoutMs", &T::timeout_ms), field("blockUntilMs", &T::block_until_ms),
               field("clientRequestId", &T::client_request_id));

HALCYRA_RECORD(halcyra::shell::ShellExecuteResult, "ShellExecuteResult",
               field("success", &T::success), field("stdout", &T::stdout_text),
               field("stderr", &T::stderr_text), field("output", &T::output),
               field("exitCode", &T::exit_code), field("timedOut", &T::timed_out),
               field("backgrounded", &T::backgrounded), field("running", &T::running),
               field("cancelled", &T::cancelled), field("taskId", &T::task_id),
               field("outputPath", &T::output_path),
               field("clientRequestId", &T::client_request_id),
               field("error", &T::error, kSkipNone));

HALCYRA_RECORD(halcyra::shell::CancelReply, "CancelReply", field("success", &T::success),
               field("clientRequestId", &T::client_request_id, kSkipNone),
               field("pid", &T::pid, kSkipNone), field("error", &T::error, kSkipNone));
