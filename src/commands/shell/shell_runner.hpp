// One-shot command lines for the agent's Bash tool: `/bin/sh -c` in a process group of its
// own, watched every 50 ms until it ends, reaches its time limit or runs past its
// block-until point (then it goes on in the background), and cancellable by id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/record.hpp"

namespace halcyra::commands::shell {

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

// A failed reply of one outcome: empty texts, no exit code, all flags false.
ShellExecuteResult failed_result(std::string error, std::optional<std::string> client_request_id);

// The whole run (blocking for up to min(time limit, block-until)).
ShellExecuteResult execute_shell_command(const ShellExecuteParams& params);
ShellExecuteResult run_shell_command(const std::string& command,
                                     const std::optional<std::string>& cwd,
                                     std::uint64_t block_until_ms, std::uint64_t timeout_ms,
                                     const std::optional<std::string>& client_request_id);

// The cancel: kills the process group registered under the id.
struct CancelOutcome {
  bool success = false;
  std::optional<std::string> error;  // the reply's error text when success is false
  std::int64_t pid = 0;
};
class CancelFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// Throws CancelFailure with "获取运行进程表失败", "更新取消状态失败" or "取消命令失败: <cause>".
CancelOutcome cancel_shell_command(const std::string& client_request_id);

void unregister_running_command(const std::optional<std::string>& client_request_id);

}  // namespace halcyra::commands::shell

HALCYRA_RECORD(halcyra::commands::shell::ShellExecuteParams, "ShellExecuteParams",
               field("command", &T::command), field("cwd", &T::cwd),
               field("timeoutMs", &T::timeout_ms), field("blockUntilMs", &T::block_until_ms),
               field("clientRequestId", &T::client_request_id));

HALCYRA_RECORD(halcyra::commands::shell::ShellExecuteResult, "ShellExecuteResult",
               field("success", &T::success), field("stdout", &T::stdout_text),
               field("stderr", &T::stderr_text), field("output", &T::output),
               field("exitCode", &T::exit_code), field("timedOut", &T::timed_out),
               field("backgrounded", &T::backgrounded), field("running", &T::running),
               field("cancelled", &T::cancelled), field("taskId", &T::task_id),
               field("outputPath", &T::output_path),
               field("clientRequestId", &T::client_request_id),
               field("error", &T::error, kSkipNone));
