#include "features/ssh_client/shell.hpp"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <stop_token>
#include <atomic>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/log.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace halcyra::ssh_client {

namespace {

constexpr std::size_t kExecLimit = 200000;

struct ChannelFree {
  void operator()(ssh_channel channel) const { ssh_channel_free(channel); }
};
using ChannelHandle = std::unique_ptr<ssh_channel_struct, ChannelFree>;

ChannelHandle open_session_channel(SshSession& session) {
  ChannelHandle channel(ssh_channel_new(session.handle()));
  if (!channel || ssh_channel_open_session(channel.get()) != SSH_OK)
    throw util::Error(ssh_get_error(session.handle()));
  return channel;
}

util::UniqueFd make_wake(const char* failure) {
  util::UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd.valid()) util::throw_os_error(errno, failure);
  return fd;
}

void signal_fd(int fd) {
  const std::uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

// Waits until the session's socket has bytes or one of the wake descriptors is readable, at
// most until the deadline when there is one. A read of one of the channel's streams decodes
// whatever the socket had, the other stream's bytes and the end-of-file included, so the wait
// first asks libssh what it already holds of the channel, and does not sleep on the socket
// while it holds anything. After the channel's end of file a read no longer looks at the
// socket, so what came there (the command's exit status, the channel's close) is read here.
void wait_for_channel(SshSession& session, ssh_channel channel, std::initializer_list<int> wakes,
                      std::optional<std::chrono::steady_clock::time_point> deadline) {
  const bool at_end = ssh_channel_is_eof(channel) != 0;
  if (!at_end && (ssh_channel_poll(channel, 0) != 0 || ssh_channel_poll(channel, 1) != 0)) return;
  // Nothing else moves the session now: what is due goes out (a signal request sent since),
  // and what came is handled, for the caller to look at.
  if (at_end && session.read_pending()) return;
  pollfd fds[4];
  nfds_t count = 0;
  fds[count++] = {ssh_get_fd(session.handle()), POLLIN, 0};
  for (int fd : wakes)
    if (count < 4 && fd >= 0) fds[count++] = {fd, POLLIN, 0};
  int wait_ms = -1;
  if (deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline -
                                                             std::chrono::steady_clock::now());
    wait_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1 << 30));
  }
  // EINTR: the caller looks again.
  if (::poll(fds, count, wait_ms) > 0 && at_end && fds[0].revents != 0) session.read_pending();
}

}  // namespace

ShellQueue::ShellQueue() : wake_(make_wake("打开会话失败: ")) {}

void ShellQueue::signal() { signal_fd(wake_.get()); }

void ShellQueue::clear_wake() {
  std::uint64_t count = 0;
  (void)!::read(wake_.get(), &count, sizeof count);
}

bool ShellQueue::send(SshShellCommand command) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return false;
    items_.push_back(std::move(command));
  }
  signal();
  return true;
}

std::optional<SshShellCommand> ShellQueue::try_take() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (items_.empty()) return std::nullopt;
  SshShellCommand c = std::move(items_.front());
  items_.pop_front();
  return c;
}

void ShellQueue::close_sending() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sending_closed_ = true;
  }
  signal();
}

bool ShellQueue::sending_closed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return sending_closed_ && items_.empty();
}

void ShellQueue::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  // Requests nobody will carry out answer that the terminal is gone.
  for (SshShellCommand& c : items_)
    if (auto* exec = std::get_if<ShellExec>(&c))
      exec->answer->set_exception(std::make_exception_ptr(util::Error("终端已断开")));
  items_.clear();
}

SshShellRegistry& SshShellRegistry::of(app::App& app) {
  return app.state_or_make<SshShellRegistry>();
}

SshShellRegistry::SshShellRegistry() : stop_wake_(make_wake("无法打开终端: ")) {}

SshShellRegistry::~SshShellRegistry() {
  stopping_.store(true);
  signal_fd(stop_wake_.get());
  std::lock_guard<std::mutex> lock(threads_mutex_);
  for (Running& r : threads_)
    if (r.thread.joinable()) r.thread.join();
}

void SshShellRegistry::add_task(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(threads_mutex_);
  std::erase_if(threads_, [](Running& r) {
    if (!r.done->load()) return false;
    r.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  threads_.push_back({std::thread([task = std::move(task), done] {
                        task();
                        done->store(true);
                      }),
                      done});
}

void SshShellRegistry::put(const std::string& id, std::shared_ptr<ShellQueue> queue) {
  std::shared_ptr<ShellQueue> old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    old = std::exchange(queues_[id], std::move(queue));
  }
  changed_.notify_all();
  if (old) old->close_sending();
}

std::shared_ptr<ShellQueue> SshShellRegistry::wait_for(const std::string& id,
                                                       std::chrono::milliseconds limit,
                                                       const std::function<bool()>& give_up) {
  std::unique_lock<std::mutex> lock(mutex_);
  std::shared_ptr<ShellQueue> found;
  changed_.wait_for(lock, limit, [&] {
    auto it = queues_.find(id);
    if (it != queues_.end()) found = it->second;
    return found || give_up();
  });
  return found;
}

void SshShellRegistry::wake() {
  { std::lock_guard<std::mutex> lock(mutex_); }
  changed_.notify_all();
}

std::shared_ptr<ShellQueue> SshShellRegistry::find(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = queues_.find(id);
  return it == queues_.end() ? nullptr : it->second;
}

std::shared_ptr<ShellQueue> SshShellRegistry::take(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = queues_.find(id);
  if (it == queues_.end()) return nullptr;
  auto queue = std::move(it->second);
  queues_.erase(it);
  return queue;
}

void SshShellRegistry::remove_if(const std::string& id, const std::shared_ptr<ShellQueue>& queue) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = queues_.find(id);
  if (it != queues_.end() && it->second == queue) queues_.erase(it);
}

namespace {

// How long a command signalled TERM has to end before it is killed.
constexpr std::chrono::seconds kTermGrace{3};
// How long output is waited for after the command's end, from the last of it: what the
// command left running in the background may hold its output open, and is not waited for.
constexpr std::chrono::seconds kOutputAfterEndGrace{2};

using Clock = std::chrono::steady_clock;

// The command's end as the server reports it on the channel (its exit status, or the signal
// that ended it), which may come before or after the end of its output.
class CommandEnd {
 public:
  explicit CommandEnd(ssh_channel channel) : channel_(channel) {
    ssh_callbacks_init(&callbacks_);
    callbacks_.userdata = this;
    callbacks_.channel_exit_status_function = [](ssh_session, ssh_channel, int, void* self) {
      static_cast<CommandEnd*>(self)->ended_ = true;
    };
    callbacks_.channel_exit_signal_function = [](ssh_session, ssh_channel, const char*, int,
                                                 const char*, const char*, void* self) {
      static_cast<CommandEnd*>(self)->ended_ = true;
    };
    ssh_set_channel_callbacks(channel_, &callbacks_);
  }
  ~CommandEnd() { ssh_remove_channel_callbacks(channel_, &callbacks_); }
  CommandEnd(const CommandEnd&) = delete;
  CommandEnd& operator=(const CommandEnd&) = delete;
  // The server said the command ended, or closed the channel.
  bool ended() const { return ended_ || ssh_channel_is_closed(channel_); }

 private:
  ssh_channel channel_;
  ssh_channel_callbacks_struct callbacks_{};
  bool ended_ = false;
};

// Ends a command still running on the channel: TERM first (the server hands it to the
// command's process group), and KILL when it has not ended within kTermGrace (a command that
// ignores TERM, a shell's `trap '' TERM`, would outlive its channel), then the channel's end.
// What it still writes meanwhile is dropped.
void end_remote_command(SshSession& session, ssh_channel channel, const CommandEnd& end) {
  ssh_channel_request_send_signal(channel, "TERM");
  const auto deadline = Clock::now() + kTermGrace;
  char dropped[16384];
  while (!end.ended()) {
    const int n = ssh_channel_read_nonblocking(channel, dropped, sizeof dropped, 0);
    const int e = ssh_channel_read_nonblocking(channel, dropped, sizeof dropped, 1);
    if (n == SSH_ERROR || e == SSH_ERROR || end.ended()) break;
    // Also for a command that writes without a pause.
    if (Clock::now() >= deadline) {
      ssh_channel_request_send_signal(channel, "KILL");
      break;
    }
    if (n <= 0 && e <= 0) wait_for_channel(session, channel, {}, deadline);
  }
  ssh_channel_send_eof(channel);
  ssh_channel_close(channel);
}

}  // namespace

std::string run_exec(SshSession& session, const std::string& command,
                     std::optional<std::chrono::milliseconds> limit,
                     std::stop_token caller_gone) {
  auto started = Clock::now();
  // The caller's leaving wakes the wait below at once.
  util::UniqueFd gone_wake;
  std::optional<std::stop_callback<std::function<void()>>> on_gone;
  if (caller_gone.stop_possible()) {
    gone_wake = make_wake("打开会话失败: ");
    on_gone.emplace(caller_gone, std::function<void()>([fd = gone_wake.get()] { signal_fd(fd); }));
  }
  ChannelHandle channel = open_session_channel(session);
  CommandEnd end(channel.get());
  if (ssh_channel_request_exec(channel.get(), command.c_str()) != SSH_OK) {
    std::string cause = ssh_get_error(session.handle());
    if (cause.empty()) throw util::Error("命令被拒绝");
    throw util::Error("命令被拒绝: " + cause);
  }
  ssh_channel_send_eof(channel.get());
  std::string text;
  char buffer[16384];
  std::optional<Clock::time_point> deadline;
  if (limit) deadline = started + *limit;
  // Set once the command has ended with its output still open: the output after it is waited
  // for until then.
  std::optional<Clock::time_point> output_until;
  while (true) {
    if (caller_gone.stop_requested()) {
      end_remote_command(session, channel.get(), end);
      throw util::Error(kCallerGoneText);
    }
    int n = ssh_channel_read_nonblocking(channel.get(), buffer, sizeof buffer, 0);
    int e = ssh_channel_read_nonblocking(
        channel.get(), buffer + (n > 0 ? n : 0),
        static_cast<std::uint32_t>(sizeof buffer) - static_cast<std::uint32_t>(n > 0 ? n : 0), 1);
    if (n == SSH_ERROR || e == SSH_ERROR) break;
    // Each chunk is decoded by itself.
    if (n > 0) text += util::to_valid_utf8(std::string_view(buffer, static_cast<std::size_t>(n)));
    if (e > 0)
      text += util::to_valid_utf8(
          std::string_view(buffer + (n > 0 ? n : 0), static_cast<std::size_t>(e)));
    if (text.size() > kExecLimit) {
      text += "\n…输出已截断";
      break;
    }
    const bool read_some = n > 0 || e > 0;
    // The answer comes once the command has ended and its output with it (or the channel
    // closed), not at the output's end alone: a command that closes its output runs on.
    if (!read_some && ssh_channel_is_closed(channel.get())) break;
    if (end.ended()) {
      if (!read_some && ssh_channel_is_eof(channel.get())) break;
      if (read_some || !output_until) output_until = Clock::now() + kOutputAfterEndGrace;
      if (!read_some && Clock::now() >= *output_until) break;
    }
    if (deadline && Clock::now() > *deadline) {
      end_remote_command(session, channel.get(), end);
      auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*limit).count();
      throw util::Error("命令运行超过 " + std::to_string(seconds) + " 秒，已中止");
    }
    if (!read_some) {
      std::optional<Clock::time_point> wake_at = deadline;
      if (output_until && (!wake_at || *output_until < *wake_at)) wake_at = output_until;
      wait_for_channel(session, channel.get(), {gone_wake.get()}, wake_at);
    }
  }
  ssh_channel_close(channel.get());
  return text;
}

namespace {

class ShellTask {
 public:
  ShellTask(app::App& app, std::string id, SshConnection connection, ChannelHandle channel,
            std::shared_ptr<ShellQueue> queue, SshShellRegistry& registry)
      : app_(app),
        id_(std::move(id)),
        data_event_("ssh:data:" + id_),
        exit_event_("ssh:exit:" + id_),
        connection_(std::move(connection)),
        channel_(std::move(channel)),
        queue_(std::move(queue)),
        registry_(registry) {}

  void run() {
    char buffer[16384];
    while (true) {
      if (registry_.stopping()) return end_on_request();
      queue_->clear_wake();  // before the look, so a request sent after it wakes the wait
      if (auto command = queue_->try_take()) {
        if (!handle(*command)) return;
        continue;
      }
      if (queue_->sending_closed()) return end_on_request();
      int n = ssh_channel_read_nonblocking(channel_.get(), buffer, sizeof buffer, 0);
      if (n > 0) emit_data(buffer, n);
      int e = ssh_channel_read_nonblocking(channel_.get(), buffer, sizeof buffer, 1);
      if (e > 0) emit_data(buffer, e);
      if (n == SSH_ERROR || e == SSH_ERROR) {
        app::log::warn("SSH 终端 " + id_ + " 的连接任务已结束");
        return end_with_exit();
      }
      if (n > 0 || e > 0) continue;
      if (ssh_channel_is_eof(channel_.get())) {
        app::log::info("SSH 终端 " + id_ + " 收到 EOF");
        return end_with_exit();
      }
      if (ssh_channel_is_closed(channel_.get())) {
        app::log::info("SSH 终端 " + id_ + " 被服务器关闭");
        return end_with_exit();
      }
      // Nothing decoded and nothing asked: sleep until the server sends, a request comes or
      // the back end ends.
      wait_for_channel(*connection_.session, channel_.get(),
                       {queue_->wake_fd(), registry_.stop_fd()}, std::nullopt);
    }
  }

 private:
  // False when the task has ended.
  bool handle(SshShellCommand& command) {
    if (auto* write = std::get_if<ShellWrite>(&command)) {
      const std::string& bytes = write->bytes;
      std::size_t sent = 0;
      while (sent < bytes.size()) {
        int n = ssh_channel_write(channel_.get(), bytes.data() + sent,
                                  static_cast<std::uint32_t>(bytes.size() - sent));
        if (n == SSH_ERROR) {
          app::log::warn("SSH 终端 " + id_ +
                         " 写入失败: " + ssh_get_error(connection_.session->handle()));
          end_with_exit();
          return false;
        }
        sent += static_cast<std::size_t>(n);
      }
    } else if (auto* resize = std::get_if<ShellResize>(&command)) {
      // libssh sends the character size; pixel sizes are not part of its request.
      ssh_channel_change_pty_size(channel_.get(), static_cast<int>(std::max(resize->cols, 1u)),
                                  static_cast<int>(std::max(resize->rows, 1u)));
    } else if (auto* sftp = std::get_if<ShellOpenSftp>(&command)) {
      sftp->run(*connection_.session);
    } else if (auto* exec = std::get_if<ShellExec>(&command)) {
      try {
        exec->answer->set_value(
            run_exec(*connection_.session, exec->command, std::nullopt, exec->caller_gone));
      } catch (...) {
        exec->answer->set_exception(std::current_exception());
      }
    } else {
      end_on_request();
      return false;
    }
    return true;
  }

  void emit_data(const char* bytes, int size) {
    app_.emit(data_event_, json::Json{{"dataBase64", util::base64_encode(std::string_view(
                                                         bytes, static_cast<std::size_t>(size)))}});
  }

  void end_with_exit() {
    registry_.remove_if(id_, queue_);
    queue_->close();
    // OpenSSH sends the exit status right after its end-of-file: wait for it (until the
    // channel closes) so a clean exit reports 0 rather than nothing.
    int status = ssh_channel_get_exit_status(channel_.get());
    json::Json code = status >= 0 ? json::Json(status) : json::Json(nullptr);
    app_.emit(exit_event_, json::Json{{"code", code}});
  }

  void end_on_request() {
    ssh_channel_send_eof(channel_.get());
    ssh_channel_close(channel_.get());
    channel_.reset();  // before the disconnect, which lets the session's channels go
    connection_.session->disconnect("closed");
    registry_.remove_if(id_, queue_);
    queue_->close();
  }

  app::App& app_;
  std::string id_;
  std::string data_event_;
  std::string exit_event_;
  SshConnection connection_;
  ChannelHandle channel_;
  std::shared_ptr<ShellQueue> queue_;
  SshShellRegistry& registry_;
};

}  // namespace

void start_shell_session(app::App& app, const std::string& session_id, SshConnection connection,
                         std::uint32_t cols, std::uint32_t rows) {
  ChannelHandle channel;
  try {
    channel = open_session_channel(*connection.session);
  } catch (const util::Error& e) {
    throw util::Error(std::string("打开会话失败: ") + e.what());
  }
  if (ssh_channel_request_pty_size(channel.get(), "xterm-256color",
                                   static_cast<int>(std::max(cols, 1u)),
                                   static_cast<int>(std::max(rows, 1u))) != SSH_OK)
    throw util::Error(std::string("服务器拒绝终端: ") +
                      ssh_get_error(connection.session->handle()));
  if (ssh_channel_request_shell(channel.get()) != SSH_OK)
    throw util::Error(std::string("服务器拒绝 shell: ") +
                      ssh_get_error(connection.session->handle()));
  auto queue = std::make_shared<ShellQueue>();
  SshShellRegistry& registry = SshShellRegistry::of(app);
  registry.put(session_id, queue);
  auto task = std::make_shared<ShellTask>(app, session_id, std::move(connection),
                                          std::move(channel), queue, registry);
  registry.add_task([task] { task->run(); });
}

}  // namespace halcyra::ssh_client
