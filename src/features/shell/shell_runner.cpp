#include "features/shell/shell_runner.hpp"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "platform/process/child_process.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/text.hpp"

namespace halcyra::shell {

namespace {

using Clock = std::chrono::steady_clock;

// The point `ms` milliseconds after `start`; the clock's last for a limit past it.
Clock::time_point after(Clock::time_point start, std::uint64_t ms) {
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - start);
  if (ms >= static_cast<std::uint64_t>(room.count())) return Clock::time_point::max();
  return start + std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

std::string join_output(const std::string& out, const std::string& err) {
  if (!out.empty() && !err.empty()) return out + "\n" + err;
  return out.empty() ? err : out;
}

}  // namespace

ShellRuns::ShellRuns(app::App& app) : stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (stop_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  app.on_shutdown([this] { stop_all(); });
}

ShellRuns::~ShellRuns() {
  ::close(stop_fd_);
}

ShellRuns& ShellRuns::of(app::App& app) {
  return app.state_or_make<ShellRuns>(app);
}

void ShellRuns::watch(const std::shared_ptr<platform::ChildProcess>& child) {
  std::lock_guard<std::mutex> lock(live_mutex_);
  live_.insert(child);
  if (stopping_) child->kill_group(SIGKILL);
}

void ShellRuns::unwatch(const std::shared_ptr<platform::ChildProcess>& child) {
  std::lock_guard<std::mutex> lock(live_mutex_);
  live_.erase(child);
}

bool ShellRuns::stopping() const {
  std::lock_guard<std::mutex> lock(live_mutex_);
  return stopping_;
}

void ShellRuns::stop_all() {
  std::vector<std::shared_ptr<platform::ChildProcess>> children;
  {
    std::lock_guard<std::mutex> lock(live_mutex_);
    stopping_ = true;
    children.assign(live_.begin(), live_.end());
  }
  std::uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
  // SIGKILL of a contained child is its whole tree's; its end is not waited for here: each
  // watch wakes on it and reaps its own.
  for (const auto& child : children) child->kill_group(SIGKILL);
}

void ShellRuns::prune(std::map<std::string, Entry>& table) {
  std::erase_if(table, [](const auto& item) {
    return item.second.leader_ended && !item.second.child->anything_left();
  });
}

void ShellRuns::add(const std::optional<std::string>& id,
                    std::shared_ptr<platform::ChildProcess> child) {
  if (!id) return;
  if (auto table = running_.try_lock_value()) {
    prune(**table);
    const pid_t pid = child->pid();
    (**table)[*id] = Entry{std::move(child), pid, false};
  }
}

void ShellRuns::remove(const std::optional<std::string>& id) {
  if (!id) return;
  if (auto table = running_.try_lock_value()) (**table).erase(*id);
}

void ShellRuns::leader_ended(const std::string& id, pid_t pid) {
  if (auto table = running_.try_lock_value()) {
    auto it = (**table).find(id);
    if (it != (**table).end() && it->second.group == pid) {
      if (it->second.child->anything_left())
        it->second.leader_ended = true;
      else
        (**table).erase(it);
    }
  }
  if (auto set = cancelled_.try_lock_value()) (**set).erase(id);
}

bool ShellRuns::take_cancel_mark(const std::optional<std::string>& id) {
  if (!id) return false;
  auto set = cancelled_.try_lock_value();
  return set && (**set).erase(*id) > 0;
}

CancelReply ShellRuns::cancel(const std::string& client_request_id) {
  if (util::trim_unicode(client_request_id).empty())
    return CancelReply::fail("clientRequestId 不能为空");
  pid_t pid = 0;
  std::shared_ptr<platform::ChildProcess> child;
  bool leftovers_only = false;
  {
    auto table = running_.try_lock_value();
    if (!table) throw util::Error("获取运行进程表失败");
    auto it = (**table).find(client_request_id);
    if (it == (**table).end()) return CancelReply::fail("未找到正在运行的命令");
    pid = it->second.group;
    child = it->second.child;
    if (it->second.leader_ended) {
      // Only what the shell left behind remains: no run waits for a cancel mark, and the
      // entry goes with it.
      leftovers_only = true;
      bool alive = child->anything_left();
      (**table).erase(it);
      if (!alive) return CancelReply::fail("未找到正在运行的命令");
    }
  }
  if (leftovers_only) {
    // Killed outside the table's lock: the kill waits until nothing of it is left.
    child->kill_tree();
    return CancelReply{true, client_request_id, pid, std::nullopt};
  }
  {
    auto set = cancelled_.try_lock_value();
    if (!set) throw util::Error("更新取消状态失败");
    (**set).insert(client_request_id);
  }
  // The whole tree the command started goes with it, wherever it went; one that has already
  // gone is no failure.
  child->kill_tree();
  return CancelReply{true, client_request_id, pid, std::nullopt};
}

ShellExecuteResult failed_result(std::string error, std::optional<std::string> client_request_id) {
  ShellExecuteResult result;
  result.error = std::move(error);
  result.client_request_id = std::move(client_request_id);
  return result;
}

ShellExecuteResult execute_shell_command(ShellRuns& runs, const ShellExecuteParams& params) {
  std::string_view command = util::trim_unicode(params.command);
  if (command.empty()) return failed_result("命令不能为空", params.client_request_id);
  const std::uint64_t timeout = params.timeout_ms.value_or(kDefaultTimeoutMs);
  const std::uint64_t block_until =
      std::min(params.block_until_ms.value_or(kDefaultBlockUntilMs), timeout);
  return run_shell_command(runs, std::string(command), params.cwd, block_until, timeout,
                           params.client_request_id);
}

ShellExecuteResult run_shell_command(ShellRuns& runs, const std::string& command,
                                     const std::optional<std::string>& cwd,
                                     std::uint64_t block_until_ms, std::uint64_t timeout_ms,
                                     const std::optional<std::string>& client_request_id) {
  platform::ChildOptions options;
  options.argv = {"/bin/sh", "-c", command};
  if (cwd && !cwd->empty()) options.cwd = *cwd;
  options.group = platform::ChildOptions::Group::NewGroup;
  // A program the command started with "&" (a development server) lives on after it.
  options.keep_left_running = true;
  std::shared_ptr<platform::ChildProcess> child;
  try {
    child = std::make_shared<platform::ChildProcess>(platform::ChildProcess::spawn(options));
  } catch (const std::system_error& e) {
    return failed_result("命令启动失败: " + util::os_error_text(e.code()), client_request_id);
  }
  const pid_t pid = child->pid();
  runs.watch(child);
  runs.add(client_request_id, child);
  std::unique_ptr<platform::OutputDrain> drain;
  try {
    drain = std::make_unique<platform::OutputDrain>(*child);
  } catch (const std::system_error& e) {
    runs.remove(client_request_id);
    runs.unwatch(child);
    return failed_result("等待命令失败: " + util::os_error_text(e.code()), client_request_id);
  }
  const auto start = Clock::now();
  const auto limit_at = after(start, timeout_ms);
  const auto block_at = after(start, block_until_ms);

  std::optional<int> exit_code;
  while (true) {
    // Woken by the command's end, by the nearer of its two points or by the back end's end.
    try {
      exit_code = child->wait_until(std::min(limit_at, block_at), runs.stop_fd());
    } catch (const std::system_error& e) {
      runs.remove(client_request_id);
      runs.unwatch(child);
      drain->detach();
      return failed_result("等待命令失败: " + util::os_error_text(e.code()), client_request_id);
    }
    if (exit_code) break;
    if (runs.stopping()) {
      // The back end ends: so does the command, with all it started.
      child->kill_tree();
      try {
        exit_code = child->wait();
      } catch (const std::system_error&) {
        exit_code = 128 + SIGKILL;
      }
      break;
    }
    const auto now = Clock::now();
    if (now >= limit_at) {
      // All of it goes, so nothing the command started lives on unwatched.
      child->kill_tree();
      try {
        child->wait();
      } catch (...) {
      }
      runs.remove(client_request_id);
      runs.unwatch(child);
      // What it printed before the limit is kept, as for a finished or cancelled command: its
      // tree is gone, so the drain ends with the pipes (or a grace after the shell's end).
      drain->wait();
      auto [out, err] = drain->take();
      drain->detach();
      ShellExecuteResult result =
          failed_result("命令超时 (" + std::to_string(timeout_ms) + "ms)", client_request_id);
      result.timed_out = true;
      result.stdout_text = util::to_valid_utf8(out);
      result.stderr_text = util::to_valid_utf8(err);
      result.output = join_output(result.stdout_text, result.stderr_text);
      return result;
    }
    if (now >= block_at) {
      // Left running: its output is read and dropped, and once it ends its entry and any
      // cancel mark are retired, so no later cancel can reach a reused process id (unless the
      // app and its table have gone by then).
      drain->detach();
      std::thread([child, id = client_request_id, pid, table = runs.weak_from_this()] {
        try {
          child->wait();
        } catch (...) {
        }
        if (auto alive = table.lock()) {
          if (id) alive->leader_ended(*id, pid);
          alive->unwatch(child);
        }
      }).detach();
      ShellExecuteResult result;
      result.success = true;
      result.backgrounded = true;
      result.running = true;
      result.client_request_id = client_request_id;
      return result;
    }
  }

  const bool cancelled = runs.take_cancel_mark(client_request_id);
  if (client_request_id) runs.leader_ended(*client_request_id, pid);
  runs.unwatch(child);
  // Programs the command left in the background may hold its pipes open: the drain ends a
  // moment after the shell, what they write later is read and dropped while they run.
  drain->wait();
  auto [out, err] = drain->take();
  drain->detach();
  ShellExecuteResult result;
  result.stdout_text = util::to_valid_utf8(out);
  result.stderr_text = util::to_valid_utf8(err);
  result.output = join_output(result.stdout_text, result.stderr_text);
  result.exit_code = *exit_code;
  result.client_request_id = client_request_id;
  if (cancelled) {
    result.cancelled = true;
    result.error = "命令已取消";
  } else if (drain->overflowed()) {
    result.error = "命令输出超过 " + std::to_string(platform::kDefaultOutputLimit >> 20) +
                   " MB 上限，已停止";
  } else if (*exit_code == 0) {
    result.success = true;
  } else {
    result.error = "命令退出码: " + std::to_string(*exit_code);
  }
  return result;
}

}  // namespace halcyra::shell
