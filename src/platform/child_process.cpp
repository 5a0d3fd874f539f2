#include "platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace halcyra::platform {

namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

[[noreturn]] void throw_errno(int error_number, const char* what) {
  throw std::system_error(error_number, std::generic_category(), what);
}

// A write that reports a closed pipe as EPIPE instead of raising SIGPIPE, which would end
// the whole back end when a child stops reading early.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  ssize_t n = ::write(fd, data, size);
  int error = errno;
  // A reader that goes away during a large write raises SIGPIPE even though the write answers
  // the part it got through; take the signal whenever one is pending, not only on EPIPE.
  sigset_t pending;
  if ((n < 0 && error == EPIPE) ||
      (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1)) {
    timespec zero{0, 0};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = error;
  return n;
}

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// The time a poll may wait before the deadline: -1 without one, at most a minute (and a
// millisecond past it, so the wait never ends just short), none once it has passed.
std::optional<int> wait_before(const Deadline& deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      *deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return std::nullopt;
  return static_cast<int>(std::min<long long>(left.count() + 1, 60'000));
}

}  // namespace

std::string output_limit_text(const std::string& program, std::size_t limit) {
  std::string name = std::filesystem::path(program).filename().string();
  std::string amount = limit >= (1u << 20) && limit % (1u << 20) == 0
                           ? std::to_string(limit >> 20) + " MB"
                           : std::to_string(limit) + " 字节";
  return (name.empty() ? program : name) + " 的输出超过 " + amount + " 上限，已停止";
}

OutputLimitError::OutputLimitError(const std::string& program, std::size_t limit)
    : util::Error(output_limit_text(program, limit)) {}

int write_all_to_pipe(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write_without_sigpipe(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

std::optional<std::filesystem::path> find_on_path(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    if (::access(program.c_str(), X_OK) == 0) return std::filesystem::path(program);
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    std::size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::filesystem::path candidate = std::filesystem::path(dir) / program;
    std::error_code ec;
    if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate, ec))
      return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::filesystem::path current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path("ferrowind") : path;
}

std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
  std::vector<std::string> entries;
  for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
  for (const auto& [name, value] : changes) {
    const std::string prefix = name + "=";
    std::erase_if(entries, [&](const std::string& entry) { return entry.rfind(prefix, 0) == 0; });
    if (value) entries.push_back(prefix + *value);
  }
  return entries;
}

ChildProcess ChildProcess::spawn(const ChildOptions& options) {
  if (options.argv.empty()) throw_errno(EINVAL, "empty command");
  std::string program = options.argv[0];
  if (program.find('/') == std::string::npos) {
    auto found = find_on_path(program);
    if (!found) throw_errno(ENOENT, "spawn");
    program = found->string();
  }

  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in_pipe, out_pipe, err_pipe}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  bool pipe_output = !options.discard_output;
  if ((options.pipe_stdin && ::pipe2(in_pipe, O_CLOEXEC) != 0) ||
      (pipe_output && (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0))) {
    int error = errno;
    close_all();
    throw_errno(error, "pipe");
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());
  if (options.pipe_stdin)
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (pipe_output) {
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    if (options.discard_stderr)  // its pipe then only ever reads as ended
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    else
      posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.group == ChildOptions::Group::NewGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attributes, 0);
  } else if (options.group == ChildOptions::Group::NewSession) {
    flags |= POSIX_SPAWN_SETSID;
  }
  posix_spawnattr_setflags(&attributes, flags);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attributes, &empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);

  std::vector<std::string> env_entries = environment_with(options.env);
  std::vector<char*> envp;
  for (auto& entry : env_entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : options.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close_fd(in_pipe[0]);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  if (rc != 0) {
    close_all();
    throw_errno(rc, "spawn");
  }
  ChildProcess child;
  child.pid_ = pid;
  child.own_group_ = options.group != ChildOptions::Group::Inherit;
  child.stdin_fd_ = in_pipe[1];
  child.stdout_fd_ = out_pipe[0];
  child.stderr_fd_ = err_pipe[0];
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      own_group_(other.own_group_),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      stderr_fd_(std::exchange(other.stderr_fd_, -1)),
      exit_code_(other.exit_code_) {}

ChildProcess::~ChildProcess() {
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
  if (pid_ > 0 && !exit_code_) {
    kill_group(SIGKILL);
    try {
      wait();
    } catch (...) {
    }
  }
}

void ChildProcess::close_stdin() {
  close_fd(stdin_fd_);
}

std::pair<int, int> ChildProcess::release_output_fds() {
  return {std::exchange(stdout_fd_, -1), std::exchange(stderr_fd_, -1)};
}

int ChildProcess::record_status(int status) {
  int code =
      WIFEXITED(status) ? WEXITSTATUS(status) : (WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1);
  exit_code_ = code;
  return code;
}

std::optional<int> ChildProcess::try_wait() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (exit_code_) return exit_code_;
  int status = 0;
  pid_t r;
  do r = ::waitpid(pid_, &status, WNOHANG);
  while (r < 0 && errno == EINTR);
  if (r < 0) throw_errno(errno, "waitpid");
  if (r == 0) return std::nullopt;
  return record_status(status);
}

int ChildProcess::wait() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (exit_code_) return *exit_code_;
  int status = 0;
  pid_t r;
  do r = ::waitpid(pid_, &status, 0);
  while (r < 0 && errno == EINTR);
  if (r < 0) throw_errno(errno, "waitpid");
  return record_status(status);
}

int ChildProcess::kill_group(int signal_number) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pid_ <= 0 || exit_code_) return ESRCH;
  int rc = own_group_ ? ::kill(-pid_, signal_number) : ::kill(pid_, signal_number);
  return rc == 0 ? 0 : errno;
}

// ---- OutputDrain ----------------------------------------------------------------------

OutputDrain::OutputDrain(int stdout_fd, int stderr_fd, std::size_t limit)
    : shared_(std::make_shared<Shared>()) {
  shared_->limit = limit;
  thread_ = std::thread(&OutputDrain::run, shared_, stdout_fd, stderr_fd);
}

OutputDrain::~OutputDrain() {
  if (thread_.joinable()) thread_.join();
}

void OutputDrain::run(std::shared_ptr<Shared> shared, int out_fd, int err_fd) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_count = (out_fd >= 0) + (err_fd >= 0);
  if (out_fd < 0) fds[0].fd = -1;
  if (err_fd < 0) fds[1].fd = -1;
  std::vector<char> buffer(64 * 1024);
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {  // end of stream, or a read error that ends it
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
        continue;
      }
      if (shared->discard.load()) continue;
      std::lock_guard<std::mutex> lock(shared->mutex);
      if (shared->out.size() + shared->err.size() + static_cast<std::size_t>(n) > shared->limit) {
        // Too much to keep: nothing more is read, and the child's next write fails.
        shared->overflowed = true;
        shared->out = std::string();
        shared->err = std::string();
        for (auto& f : fds)
          if (f.fd >= 0) ::close(f.fd), f.fd = -1;
        open_count = 0;
        break;
      }
      (i == 0 ? shared->out : shared->err).append(buffer.data(), static_cast<std::size_t>(n));
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  std::lock_guard<std::mutex> lock(shared->mutex);
  shared->done = true;
  shared->done_changed.notify_all();
}

bool OutputDrain::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(shared_->mutex);
  return shared_->done_changed.wait_until(lock, deadline, [&] { return shared_->done; });
}

void OutputDrain::wait() {
  std::unique_lock<std::mutex> lock(shared_->mutex);
  shared_->done_changed.wait(lock, [&] { return shared_->done; });
}

void OutputDrain::discard() {
  shared_->discard = true;
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->out.clear();
  shared_->err.clear();
}

std::pair<std::string, std::string> OutputDrain::take() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return {std::move(shared_->out), std::move(shared_->err)};
}

void OutputDrain::detach() {
  discard();
  if (thread_.joinable()) thread_.detach();
}

// ---- run_child_to_end -------------------------------------------------------------------

ChildResult run_child_to_end(ChildOptions options, const std::optional<std::string>& input,
                             std::optional<std::chrono::milliseconds> time_limit) {
  const Deadline deadline =
      time_limit ? Deadline(std::chrono::steady_clock::now() + *time_limit) : std::nullopt;
  options.pipe_stdin = input.has_value();
  ChildProcess child = ChildProcess::spawn(options);
  ChildResult result;
  auto [out_fd, err_fd] = child.release_output_fds();
  int in_fd = child.stdin_fd();
  if (in_fd >= 0) ::fcntl(in_fd, F_SETFL, ::fcntl(in_fd, F_GETFL) | O_NONBLOCK);
  std::size_t written = 0;
  if (input && input->empty()) {
    child.close_stdin();
    in_fd = -1;
  }
  pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {in_fd, POLLOUT, 0}};
  std::string* sinks[2] = {&result.stdout_bytes, &result.stderr_bytes};
  std::vector<char> buffer(64 * 1024);
  bool overflowed = false;
  while (!overflowed && (fds[0].fd >= 0 || fds[1].fd >= 0 || fds[2].fd >= 0)) {
    std::optional<int> wait_ms = wait_before(deadline);
    if (!wait_ms) {
      // Out of time: the whole group goes, which also closes the pipes it held.
      result.timed_out = true;
      child.kill_group(SIGKILL);
      break;
    }
    int ready = ::poll(fds, 3, *wait_ms);
    if (ready == 0) continue;
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        continue;
      }
      if (result.stdout_bytes.size() + result.stderr_bytes.size() + static_cast<std::size_t>(n) >
          options.output_limit) {
        overflowed = true;
        break;
      }
      sinks[i]->append(buffer.data(), static_cast<std::size_t>(n));
    }
    if (overflowed) break;
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      ssize_t n =
          write_without_sigpipe(fds[2].fd, input->data() + written, input->size() - written);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0)
        result.input_error = errno;
      else
        written += static_cast<std::size_t>(n);
      if (n < 0 || written == input->size()) {
        child.close_stdin();  // git sees the end of its input
        fds[2].fd = -1;
      }
    }
  }
  // Past the limit the whole group goes before anything more is kept.
  if (overflowed) child.kill_group(SIGKILL);
  for (int i = 0; i < 2; ++i)
    if (fds[i].fd >= 0) ::close(fds[i].fd);
  child.close_stdin();
  result.exit_code = child.wait();
  if (overflowed) throw OutputLimitError(options.argv[0], options.output_limit);
  return result;
}

// ---- run_child_lines ------------------------------------------------------------------

LineRunResult run_child_lines(ChildOptions options,
                              const std::function<bool(std::string_view line)>& on_line,
                              std::size_t stderr_limit, const std::optional<std::string>& input,
                              bool split_at_carriage_return,
                              std::optional<std::chrono::milliseconds> time_limit) {
  const Deadline deadline =
      time_limit ? Deadline(std::chrono::steady_clock::now() + *time_limit) : std::nullopt;
  options.pipe_stdin = input.has_value();
  options.discard_output = false;
  ChildProcess child = ChildProcess::spawn(options);
  if (input) {
    write_all_to_pipe(child.stdin_fd(), *input);  // a child that stopped reading is its own affair
    child.close_stdin();
  }
  LineRunResult result;
  auto [out_fd, err_fd] = child.release_output_fds();
  // A reader of lines works on each line between its reads; a larger pipe lets a child that
  // writes fast (ripgrep's threads) go on meanwhile instead of waiting on a full one. Only
  // asked for: where the system refuses, the default room stays.
  constexpr int kLinePipeRoom = 1 << 20;
  (void)::fcntl(out_fd, F_SETPIPE_SZ, kLinePipeRoom);
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::vector<char> buffer(64 * 1024);
  std::string pending;  // the start of a line whose end has not come yet
  // Hands over every whole line of the bytes; false once on_line asked to stop.
  auto feed = [&](const char* data, std::size_t size) {
    const char* end = data + size;
    while (data < end) {
      const char* line_end = static_cast<const char*>(std::memchr(data, '\n', end - data));
      if (split_at_carriage_return) {
        const char* cr = static_cast<const char*>(std::memchr(data, '\r', end - data));
        if (cr && (!line_end || cr < line_end)) line_end = cr;
      }
      if (!line_end) {
        if (pending.size() + static_cast<std::size_t>(end - data) > options.output_limit)
          throw OutputLimitError(options.argv[0], options.output_limit);
        pending.append(data, end);
        return true;
      }
      if (pending.size() + static_cast<std::size_t>(line_end - data) > options.output_limit)
        throw OutputLimitError(options.argv[0], options.output_limit);
      bool go_on;
      if (pending.empty()) {
        go_on = on_line(std::string_view(data, static_cast<std::size_t>(line_end - data)));
      } else {
        pending.append(data, line_end);
        go_on = on_line(pending);
        pending.clear();
      }
      if (!go_on) return false;
      data = line_end + 1;
    }
    return true;
  };
  auto close_pipes = [&] {
    for (auto& f : fds)
      if (f.fd >= 0) ::close(f.fd);
  };
  try {
    while (!result.stopped && (fds[0].fd >= 0 || fds[1].fd >= 0)) {
      std::optional<int> wait_ms = wait_before(deadline);
      if (!wait_ms) {
        result.timed_out = true;
        break;
      }
      int ready = ::poll(fds, 2, *wait_ms);
      if (ready == 0) continue;
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2 && !result.stopped; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          if (i == 0 && !pending.empty()) {
            result.stopped = !on_line(pending);
            pending.clear();
          }
          continue;
        }
        if (i == 0) {
          result.stopped = !feed(buffer.data(), static_cast<std::size_t>(n));
        } else if (result.stderr_bytes.size() < stderr_limit) {
          result.stderr_bytes.append(
              buffer.data(), std::min(static_cast<std::size_t>(n),
                                      stderr_limit - result.stderr_bytes.size()));
        }
      }
    }
  } catch (...) {
    // Killed before its pipes close, so it cannot go on past a write that fails; reaped as
    // it goes out of scope.
    child.kill_group(SIGKILL);
    close_pipes();
    throw;
  }
  // Stopped early or out of time: the child goes at once instead of writing into a pipe no
  // one reads.
  if (result.stopped || result.timed_out) child.kill_group(SIGKILL);
  close_pipes();
  result.exit_code = child.wait();
  return result;
}

CaptureResult run_capture(const std::vector<std::string>& argv) {
  CaptureResult result;
  if (argv.empty()) return result;
  if (!find_on_path(argv[0])) {
    result.stderr_text = "program not found: " + argv[0];
    return result;
  }
  ChildOptions options;
  options.argv = argv;
  options.group = ChildOptions::Group::Inherit;
  try {
    ChildResult run = run_child_to_end(std::move(options), std::nullopt);
    result.exit_code = run.exit_code;
    result.stdout_text = std::move(run.stdout_bytes);
    result.stderr_text = std::move(run.stderr_bytes);
  } catch (const std::system_error& e) {
    result.stderr_text = "failed to start " + argv[0] + ": " + e.what();
  } catch (const OutputLimitError& e) {
    result.stderr_text = e.what();
  }
  return result;
}

void spawn_detached(ChildOptions options) {
  options.discard_output = true;
  std::thread([child = ChildProcess::spawn(options)]() mutable {
    try {
      child.wait();
    } catch (const std::system_error&) {
    }
  }).detach();
}

}  // namespace halcyra::platform
