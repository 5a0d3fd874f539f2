// The task that serves one open SSH terminal: it relays the shell's output as
// "ssh:data:<id>" events and its end as one "ssh:exit:<id>" event, and carries out the
// requests of the terminal's queue (keystrokes, resizes, one-off commands, close).
//
// The task owns the connection and the shell channel; requests reach it only through the
// queue that SshShellRegistry holds under the terminal's session id.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "features/ssh_client/session.hpp"
#include "util/unique_fd.hpp"

struct ssh_channel_struct;

namespace halcyra::app {
class App;
}

namespace halcyra::ssh_client {

struct ShellWrite {
  std::string bytes;
};
struct ShellResize {
  std::uint32_t cols = 0, rows = 0, pixel_width = 0, pixel_height = 0;
};
// The answer is the command's output, or a failure (util::Error) with its text.
struct ShellExec {
  std::string command;
  std::shared_ptr<std::promise<std::string>> answer;
  std::stop_token caller_gone;  // raised: the command is ended and the answer is a failure
};
// Work on the terminal's connection, run by the terminal's task (the SFTP channel of a
// listing bound to this terminal is opened and served this way).
struct ShellOpenSftp {
  std::function<void(SshSession&)> run;
};
struct ShellClose {};
using SshShellCommand =
    std::variant<ShellWrite, ShellResize, ShellExec, ShellOpenSftp, ShellClose>;

// One terminal's unbounded request queue. Sending never waits; after close() sends fail.
// Each send (and the sending end's close) signals an eventfd the task waits on beside the
// session's socket, so an idle terminal sleeps until the server or the user has something.
class ShellQueue {
 public:
  ShellQueue();
  // False when the task no longer takes requests.
  bool send(SshShellCommand command);
  std::optional<SshShellCommand> try_take();
  // No more requests will come (the registry let go of the sending end).
  void close_sending();
  bool sending_closed();
  // The task has ended: later sends fail.
  void close();
  // Readable while requests wait (or the sending end closed); clear_wake() before taking.
  int wake_fd() const { return wake_.get(); }
  void clear_wake();

 private:
  void signal();
  util::UniqueFd wake_;
  std::mutex mutex_;
  std::deque<SshShellCommand> items_;
  bool sending_closed_ = false;
  bool closed_ = false;
};

// Session id -> the terminal's queue. It also keeps the terminals' threads, so that the
// application's end stops them (each ends as on a close request).
class SshShellRegistry {
 public:
  SshShellRegistry();
  ~SshShellRegistry();
  static SshShellRegistry& of(app::App& app);
  bool stopping() const { return stopping_.load(); }
  // Readable once the registry stops: every task waits on it beside its own descriptors.
  int stop_fd() const { return stop_wake_.get(); }
  // Runs the task on a thread of its own; threads of ended tasks are joined here.
  void add_task(std::function<void()> task);
  void put(const std::string& id, std::shared_ptr<ShellQueue> queue);
  std::shared_ptr<ShellQueue> find(const std::string& id);
  // Waits up to `limit` for a shell of that id to be put, woken by the put itself or by wake()
  // once `give_up` answers true; none when it did not come.
  std::shared_ptr<ShellQueue> wait_for(const std::string& id, std::chrono::milliseconds limit,
                                       const std::function<bool()>& give_up);
  // Wakes every wait_for so it looks at its give_up again (the back end's end).
  void wake();
  std::shared_ptr<ShellQueue> take(const std::string& id);
  // Removes the entry only while it still holds this queue.
  void remove_if(const std::string& id, const std::shared_ptr<ShellQueue>& queue);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::shared_ptr<ShellQueue>> queues_;
  std::atomic<bool> stopping_{false};
  util::UniqueFd stop_wake_;
  struct Running {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex threads_mutex_;
  std::vector<Running> threads_;
};

// Opens a pseudo-terminal ("xterm-256color", at least 1x1) and a shell on the connection,
// registers a queue under session_id and starts the task. Throws util::Error.
void start_shell_session(app::App& app, const std::string& session_id, SshConnection connection,
                         std::uint32_t cols, std::uint32_t rows);

// What an exec answers: output of standard output and error in arrival order, each chunk
// decoded by itself; past 200000 bytes a line feed and "…输出已截断" end it. With a limit,
// a command still running then is ended and the call fails; so it is at once when
// caller_gone is raised (kCallerGoneText). Ended means signalled (TERM, to its process group,
// as OpenSSH's server delivers a "signal" request; KILL when its output has not ended 3 s
// later) and its channel closed: a command without a terminal would outlive its channel's
// close.
std::string run_exec(SshSession& session, const std::string& command,
                     std::optional<std::chrono::milliseconds> limit = std::nullopt,
                     std::stop_token caller_gone = {});

}  // namespace halcyra::ssh_client
