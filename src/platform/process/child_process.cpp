// Starting a child (ChildProcess::spawn, spawn_detached), waiting for it and signalling it;
// the PATH look-up and the environment a child is started with.
#include "platform/process/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/process/child_process_internal.hpp"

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

// What a contained child is given; everything is made before the start, so the new process
// only makes system calls until its exec.
struct Start {
  const char* program;
  char** argv;
  char** envp;
  const char* cwd;  // null: the caller's
  int in, out, err;  // pipe ends; -1: the null device
  const int* extra;  // ChildOptions::extra_fds, copies above the places they go to
  int extra_count;
  ChildOptions::Group group;
  int cgroup_procs;  // -1: the subreaper form, or a child not contained
  int report;        // the write end of the pipe a failure's errno goes back on
  pid_t parent;      // this process; 0: no death signal (the child outlives it)
  int death_signal;  // what the child gets once this process ends
};

// In the new process: the steps of a posix_spawn, the cgroup of a contained child entered
// first, so that nothing of the program runs outside it, and a cgroup namespace of its own
// where the machine gives one, so the cgroups above its own are not its to write (a process
// cannot move itself out); then the death signal, so the child ends with this process however
// it ends (the parent checked after it: one that died before it was set has handed the child
// to another already).
// Reports a failure's errno on `report` and ends. It shares this process's memory until its
// exec (the caller is held the while): only system calls, no allocation.
int run_started(void* argument) {
  const Start& s = *static_cast<const Start*>(argument);
  int report = s.report;
  auto fail = [&](int e) {
    int error = e;
    (void)!::write(report, &error, sizeof error);
    ::_exit(127);
  };
  if (s.cgroup_procs >= 0) {
    if (::write(s.cgroup_procs, "0", 1) != 1) fail(errno);
    (void)::unshare(CLONE_NEWCGROUP);  // not given without the right: the cgroup still holds it
  }
  if (s.parent > 0) {
    if (::prctl(PR_SET_PDEATHSIG, s.death_signal, 0, 0, 0) != 0) fail(errno);
    if (::getppid() != s.parent) ::_exit(127);
  }
  // Handlers of the parent mean nothing here: back to the defaults before signals come in.
  for (int number = 1; number < NSIG; ++number) {
    struct sigaction action {};
    if (::sigaction(number, nullptr, &action) != 0) continue;
    if (number == SIGPIPE || (action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN)) {
      action = {};
      action.sa_handler = SIG_DFL;
      ::sigaction(number, &action, nullptr);
    }
  }
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  if (s.group == ChildOptions::Group::NewGroup && ::setpgid(0, 0) != 0) fail(errno);
  if (s.group == ChildOptions::Group::NewSession && ::setsid() < 0) fail(errno);
  if (s.cwd && ::chdir(s.cwd) != 0) fail(errno);
  auto place = [&](int from, int to, int null_flags) {
    if (from < 0) {
      from = ::open("/dev/null", null_flags);
      if (from < 0) fail(errno);
      if (from != to) {
        if (::dup2(from, to) < 0) fail(errno);
        ::close(from);
      }
      return;
    }
    if (::dup2(from, to) < 0) fail(errno);  // the copy is kept across the exec
  };
  place(s.in, 0, O_RDONLY);
  place(s.out, 1, O_WRONLY);
  place(s.err, 2, O_WRONLY);
  // The extra descriptors at 3, 4, ...: each copy lies above them all, so none is overwritten
  // before it is placed; the report pipe is moved above them first.
  if (s.extra_count > 0 && report < 3 + s.extra_count) {
    const int moved = ::fcntl(report, F_DUPFD_CLOEXEC, 3 + s.extra_count);
    if (moved < 0) fail(errno);
    report = moved;
  }
  for (int i = 0; i < s.extra_count; ++i)
    if (::dup2(s.extra[i], 3 + i) < 0) fail(errno);
  ::execve(s.program, s.argv, s.envp);
  fail(errno);
  ::_exit(127);
}

// The stack a contained child runs on until its exec, one per starting thread.
char* start_stack_top() {
  static constexpr std::size_t kSize = 64 << 10;
  thread_local std::unique_ptr<char[]> stack(new char[kSize]);
  // The top, aligned as every ABI asks.
  auto top = reinterpret_cast<std::uintptr_t>(stack.get() + kSize);
  return reinterpret_cast<char*>(top & ~std::uintptr_t{63});
}

// Starts a child (posix_spawn can neither enter a cgroup nor set a death signal): in this
// process's memory, this thread held until the exec as posix_spawn holds it, so the start
// copies nothing of a large process. Answers 0 and the child's id, or the errno of the failed
// start (the child reaped). Run on the starter (run_on_starter).
int start_child(Start& start, pid_t& pid) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  start.report = report[1];
  // Every signal blocked across the start: none may run a handler of this process in the
  // child before its handlers are reset.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid = ::clone(run_started, start_stack_top(), CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
  int start_error = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return start_error;
  }
  int error = 0;
  ssize_t n;
  do n = ::read(report[0], &error, sizeof error);
  while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof error)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return error != 0 ? error : EINVAL;
  }
  return 0;
}

// The starter: one thread, living as long as the program, that starts every child. A death
// signal is sent when the thread that started the child ends, not the process: a child started
// by a pool thread would die with that thread when it retires. Calls wait for their start.
struct Starter {
  std::mutex mutex;
  std::condition_variable wanted;
  std::deque<std::function<void()>*> jobs;
  bool running = false;
};

void run_starter(Starter& starter) {
  pthread_setname_np(pthread_self(), "child starter");
  for (;;) {
    std::function<void()>* job;
    {
      std::unique_lock<std::mutex> lock(starter.mutex);
      starter.wanted.wait(lock, [&] { return !starter.jobs.empty(); });
      job = starter.jobs.front();
      starter.jobs.pop_front();
    }
    (*job)();
  }
}

// This process's starter; none before the first start, and again in the child of a fork(),
// which has no thread of its parent's (it then makes its own).
std::atomic<Starter*> current_starter{nullptr};

Starter& starter_of_this_process() {
  if (Starter* made = current_starter.load(std::memory_order_acquire)) return *made;
  auto lock = lock_held_children();  // one maker at a time
  if (Starter* made = current_starter.load(std::memory_order_acquire)) return *made;
  auto* made = new Starter;  // lives as long as its thread, the program
  // Started with every signal blocked: those meant for the program go elsewhere (each child
  // sets its own mask before its exec).
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  try {
    std::thread(run_starter, std::ref(*made)).detach();
    made->running = true;
  } catch (const std::system_error&) {
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  static std::once_flag forks_noticed;
  std::call_once(forks_noticed, [] {
    ::pthread_atfork(nullptr, nullptr, [] { current_starter.store(nullptr); });
  });
  current_starter.store(made, std::memory_order_release);
  return *made;
}

// Runs the start on the starter and waits for it; on the calling thread where no starter
// thread can be had (its children then end with that thread).
void run_on_starter(const std::function<void()>& start) {
  Starter* const starter = &starter_of_this_process();
  if (!starter->running) {
    start();
    return;
  }
  std::mutex done_mutex;
  std::condition_variable done_changed;
  bool done = false;
  std::function<void()> job = [&] {
    start();
    std::lock_guard<std::mutex> lock(done_mutex);
    done = true;
    done_changed.notify_one();
  };
  {
    std::lock_guard<std::mutex> lock(starter->mutex);
    starter->jobs.push_back(&job);
  }
  starter->wanted.notify_one();
  std::unique_lock<std::mutex> lock(done_mutex);
  done_changed.wait(lock, [&] { return done; });
}

// A descriptor readable once the process `pid` (a child not yet reaped) has ended: its pidfd;
// where the system has none, an eventfd a thread raises when the child has ended (waited for
// without reaping it, so the child stays its owner's to reap).
int open_end_notice(pid_t pid) {
  if (int pidfd = open_pidfd(pid); pidfd >= 0) return pidfd;
  int notice = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (notice < 0) throw_errno(errno, "eventfd");
  int raise = ::fcntl(notice, F_DUPFD_CLOEXEC, 0);
  if (raise < 0) {
    int error = errno;
    ::close(notice);
    throw_errno(error, "fcntl");
  }
  try {
    std::thread([pid, raise] {
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 &&
             errno == EINTR) {
      }
      std::uint64_t one = 1;
      (void)!::write(raise, &one, sizeof one);
      ::close(raise);
    }).detach();
  } catch (const std::system_error&) {
    ::close(raise);
    ::close(notice);
    throw;
  }
  return notice;
}

// An eventfd raised already: the end notice of a child reaped before anyone asked for one.
int raised_notice() {
  int notice = ::eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK);
  if (notice < 0) throw_errno(errno, "eventfd");
  return notice;
}

}  // namespace

namespace {
// The category of NulInChildArgument's code: a caller that words a start failure by the code
// alone (util::os_error_text) names the NUL too, and the code still compares equal to EINVAL.
class NulInStartCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "child start"; }
  std::string message(int) const override {
    return "a program's path, argument, working folder or environment contains a NUL character "
           "(\\u0000)";
  }
  std::error_condition default_error_condition(int value) const noexcept override {
    return std::generic_category().default_error_condition(value);
  }
};

const std::error_category& nul_in_start_category() {
  static const NulInStartCategory category;
  return category;
}
}  // namespace

NulInChildArgument::NulInChildArgument(std::string text)
    : std::system_error(EINVAL, nul_in_start_category(), text), text_(std::move(text)) {}

void refuse_nul_in_start(
    const std::vector<std::string>& argv, const std::optional<std::filesystem::path>& cwd,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& env) {
  constexpr std::string_view kNul = " contains a NUL character (\\u0000)";
  auto holds_nul = [](std::string_view text) { return text.find('\0') != std::string_view::npos; };
  // The program as the text names it: its file name, up to a NUL it may hold.
  std::string_view path = argv.empty() ? std::string_view() : std::string_view(argv.front());
  path = path.substr(0, path.find('\0'));
  const std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::string of = " of " + std::string(name.empty() ? path : name);
  if (!argv.empty() && holds_nul(argv.front()))
    throw NulInChildArgument("program path" + of + std::string(kNul));
  for (std::size_t i = 1; i < argv.size(); ++i)
    if (holds_nul(argv[i]))
      throw NulInChildArgument("argument " + std::to_string(i) + of + std::string(kNul));
  if (cwd && holds_nul(cwd->native()))
    throw NulInChildArgument("working folder" + of + std::string(kNul));
  for (std::size_t i = 0; i < env.size(); ++i) {
    const auto& [variable, value] = env[i];
    if (holds_nul(variable))
      throw NulInChildArgument("name of environment variable " + std::to_string(i + 1) + of +
                               std::string(kNul));
    if (value && holds_nul(*value))
      throw NulInChildArgument("value of " + variable + " in the environment" + of +
                               std::string(kNul));
  }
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
  refuse_nul_in_start(options.argv, options.cwd, options.env);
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

  std::shared_ptr<ContainedRun> run;
  std::vector<std::pair<std::string, std::optional<std::string>>> env_changes = options.env;
  if (options.contain) {
    try {
      run = start_contained_run(options.keep_left_running);
    } catch (const std::system_error&) {
      close_all();
      throw;
    }
    env_changes.emplace_back(std::string(kChildTreeVariable), run->mark);
    // Ours, not a terminal's, though this process runs in one of a back end's terminals.
    env_changes.emplace_back(std::string(kTerminalVariable), std::nullopt);
  } else {
    // Not ours to end: what it forks and leaves (a server adb starts, the program a desktop
    // opener hands a file to, xclip's copy) is handed here as an orphan and must never be taken
    // for what a contained run left.
    env_changes.emplace_back(std::string(kChildTreeVariable), std::nullopt);
    env_changes.emplace_back(std::string(kTerminalVariable), std::to_string(::getpid()));
  }
  std::vector<std::string> env_entries = environment_with(env_changes);
  std::vector<char*> envp;
  for (auto& entry : env_entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : options.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // Copies of the extra descriptors above every place they go to (closed after the start).
  std::vector<int> extra;
  struct CloseExtra {
    std::vector<int>& fds;
    ~CloseExtra() {
      for (int fd : fds) ::close(fd);
    }
  } close_extra{extra};
  const int extra_floor = 3 + static_cast<int>(options.extra_fds.size());
  for (int fd : options.extra_fds) {
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, extra_floor);
    if (copy < 0) {
      int error = errno;
      close_all();
      throw_errno(error, "fcntl");
    }
    extra.push_back(copy);
  }

  pid_t pid = -1;
  int rc = 0;
  Start start{program.c_str(),
              args.data(),
              envp.data(),
              options.cwd ? options.cwd->c_str() : nullptr,
              options.pipe_stdin ? in_pipe[0] : -1,
              pipe_output ? out_pipe[1] : -1,
              pipe_output && !options.discard_stderr ? err_pipe[1] : -1,
              extra.data(),
              static_cast<int>(extra.size()),
              options.group,
              run ? run->procs_fd : -1,
              -1,
              options.end_with_this_process ? ::getpid() : 0,
              options.death_signal};
  run_on_starter([&] {
    // Held before it can end, so the orphan reaper leaves it to this handle.
    auto held = lock_held_children();
    rc = start_child(start, pid);
    if (rc == 0) hold_child(pid);
  });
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
  child.run_ = std::move(run);
  child.stdin_fd_ = in_pipe[1];
  child.stdout_fd_ = out_pipe[0];
  child.stderr_fd_ = err_pipe[0];
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      own_group_(other.own_group_),
      run_(std::move(other.run_)),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      stderr_fd_(std::exchange(other.stderr_fd_, -1)),
      exit_code_(other.exit_code_),
      end_fd_(std::exchange(other.end_fd_, -1)) {}

ChildProcess::~ChildProcess() {
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
  if (pid_ > 0 && !exit_code_) {
    kill_tree();
    try {
      wait();
    } catch (...) {
    }
  }
  // What the child started ends with its handle, however it was run.
  try {
    end_what_is_left();
  } catch (...) {
  }
  close_fd(end_fd_);
}

void ChildProcess::close_stdin() {
  close_fd(stdin_fd_);
}

std::pair<int, int> ChildProcess::release_output_fds() {
  return {std::exchange(stdout_fd_, -1), std::exchange(stderr_fd_, -1)};
}

int ChildProcess::record_status(int status) {
  release_child(pid_);
  int code =
      WIFEXITED(status) ? WEXITSTATUS(status) : (WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1);
  exit_code_ = code;
  return code;
}

std::optional<int> ChildProcess::try_wait() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (exit_code_) return exit_code_;
  if (pid_ <= 0) throw_errno(ECHILD, "waitpid");  // never waitpid(-1): that is any child
  int status = 0;
  pid_t r;
  do r = ::waitpid(pid_, &status, WNOHANG);
  while (r < 0 && errno == EINTR);
  if (r < 0) throw_errno(errno, "waitpid");
  if (r == 0) return std::nullopt;
  return record_status(status);
}

int ChildProcess::wait() {
  pid_t pid;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (exit_code_) return *exit_code_;
    if (pid_ <= 0) throw_errno(ECHILD, "waitpid");
    pid = pid_;
  }
  // Waited for without the lock, which a kill from another thread (a cancel) takes: only
  // the reap itself is made under it, so the id is never signalled once reaped.
  siginfo_t info{};
  int rc;
  do rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  while (rc < 0 && errno == EINTR);
  std::lock_guard<std::mutex> lock(mutex_);
  if (exit_code_) return *exit_code_;
  if (pid_ <= 0) throw_errno(ECHILD, "waitpid");
  int status = 0;
  pid_t r;
  do r = ::waitpid(pid_, &status, 0);
  while (r < 0 && errno == EINTR);
  if (r < 0) throw_errno(errno, "waitpid");
  return record_status(status);
}

int ChildProcess::end_fd() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (end_fd_ >= 0) return end_fd_;
  // Once reaped its id may name another process: the notice is then raised from the start.
  if (exit_code_)
    end_fd_ = raised_notice();
  else if (pid_ <= 0)
    throw_errno(ECHILD, "waitpid");
  else
    end_fd_ = open_end_notice(pid_);
  return end_fd_;
}

std::optional<int> ChildProcess::wait_until(std::chrono::steady_clock::time_point deadline,
                                            int wake_fd) {
  const int ended = end_fd();
  while (true) {
    if (std::optional<int> code = try_wait()) return code;
    int timeout = -1;
    if (deadline != std::chrono::steady_clock::time_point::max()) {
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
      // Rounded up, so the wake never comes just short of the deadline.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeout = static_cast<int>(std::min<long long>(ms, INT_MAX));
    }
    pollfd fds[2] = {{ended, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int ready = ::poll(fds, wake_fd >= 0 ? 2 : 1, timeout);
    if (ready < 0 && errno != EINTR) throw_errno(errno, "poll");
    if (ready > 0 && fds[0].revents == 0 && wake_fd >= 0 && fds[1].revents != 0) return try_wait();
  }
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds limit, int wake_fd) {
  return wait_until(std::chrono::steady_clock::now() + limit, wake_fd);
}

bool ChildProcess::anything_left() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pid_ > 0 && !exit_code_) return true;
  }
  if (run_ && !run_->cgroup.empty() && run_cgroup_populated(*run_)) return true;
  // What is left in the child's group, and what its end would look for: in the subreaper form
  // what carries its mark or was handed here as its orphan (a program it left with setsid), in
  // the cgroup form what moved itself out carrying its mark.
  if (own_group_ && pid_ > 0 && (::kill(-pid_, 0) == 0 || errno == EPERM)) return true;
  if (!run_ || (!run_->cgroup.empty() && run_->namespaced)) return false;
  return run_left_anything(*run_, own_group_ ? pid_ : -1);
}

int ChildProcess::kill_group(int signal_number) {
  if (signal_number == SIGKILL && run_) {
    // A contained child's kill is its whole tree's, wherever a part of it went: no caller
    // kills only a part of it.
    bool alive;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      alive = pid_ > 0 && !exit_code_;
    }
    end_tree_of_run(false);
    return alive ? 0 : ESRCH;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (pid_ <= 0 || exit_code_) return ESRCH;
  int rc = own_group_ ? ::kill(-pid_, signal_number) : ::kill(pid_, signal_number);
  return rc == 0 ? 0 : errno;
}

void spawn_detached(ChildOptions options) {
  options.discard_output = true;
  options.contain = false;  // it is handed to the desktop and outlives this process
  options.end_with_this_process = false;
  ChildProcess::spawn(options).reap_in_background();
}

}  // namespace halcyra::platform
