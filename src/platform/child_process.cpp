#include "platform/child_process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <thread>
#include <unordered_set>

#include "util/text_parse.hpp"
#include "util/unique_fd.hpp"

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

// The point a run must end by; the clock's last point for a run without a limit.
using Deadline = std::chrono::steady_clock::time_point;

Deadline deadline_after(std::optional<std::chrono::milliseconds> time_limit) {
  return time_limit ? std::chrono::steady_clock::now() + *time_limit : Deadline::max();
}

// The time a poll may wait before the deadline: -1 without one, at most a minute (and a
// millisecond past it, so the wait never ends just short), none once it has passed.
std::optional<int> wait_before(const Deadline& deadline) {
  if (deadline == Deadline::max()) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return std::nullopt;
  return static_cast<int>(std::min<long long>(left.count() + 1, 60'000));
}

// ---- Process trees ------------------------------------------------------------------------

// One line of the process table: what /proc/PID/stat says about the process.
struct ProcessEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t group = 0;
  pid_t session = 0;
  char state = '?';
};

// A small file of /proc read whole (a process's environment may hold megabytes: read on).
bool read_proc_file(const std::string& path, std::string& out) {
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

std::optional<ProcessEntry> read_process_entry(pid_t pid) {
  std::string stat;
  if (!read_proc_file("/proc/" + std::to_string(pid) + "/stat", stat)) return std::nullopt;
  // The name in parentheses may hold blanks and parentheses itself: the fields follow the last.
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Then the state letter, the parent, the process group and the session, blank-separated.
  std::string_view rest = std::string_view(stat).substr(close + 1);
  auto next_field = [&rest] {
    const std::size_t start = std::min(rest.find_first_not_of(" \t\n"), rest.size());
    const std::size_t end = std::min(rest.find_first_of(" \t\n", start), rest.size());
    std::string_view field = rest.substr(start, end - start);
    rest.remove_prefix(end);
    return field;
  };
  auto next_id = [&next_field]() -> std::optional<pid_t> {
    auto value = util::parse_decimal_int64(next_field());
    if (!value || *value < std::numeric_limits<pid_t>::min() ||
        *value > std::numeric_limits<pid_t>::max())
      return std::nullopt;
    return static_cast<pid_t>(*value);
  };
  ProcessEntry entry;
  entry.pid = pid;
  std::string_view state = next_field();
  if (state.size() != 1) return std::nullopt;
  entry.state = state.front();
  auto ppid = next_id(), group = next_id(), session = next_id();
  if (!ppid || !group || !session) return std::nullopt;
  entry.ppid = *ppid;
  entry.group = *group;
  entry.session = *session;
  return entry;
}

std::vector<ProcessEntry> process_table() {
  std::vector<ProcessEntry> table;
  DIR* folder = ::opendir("/proc");
  if (!folder) return table;
  while (dirent* item = ::readdir(folder)) {
    auto pid = util::parse_decimal_uint64(item->d_name, std::numeric_limits<pid_t>::max());
    if (!pid || *pid == 0) continue;
    if (auto entry = read_process_entry(static_cast<pid_t>(*pid))) table.push_back(*entry);
  }
  ::closedir(folder);
  return table;
}

// Whether a process belongs to a tree: a process caught between the two halves of an exec
// shows an empty environment for a moment, so one that could be such a process is Unsure and
// looked at again.
enum class Pick { No, Yes, Unsure };

// Whether the process's environment holds an entry starting with the text (whole entries:
// "NAME=VALUE" as the text, or a prefix of one with `whole` false). An environment that reads
// as empty is Unsure for a process handed to this process (an orphan, the form an escaped
// process takes): an exec under way shows it so until the new program's is in place.
Pick environment_holds(const ProcessEntry& process, std::string_view entry, bool whole) {
  std::string environment;
  if (!read_proc_file("/proc/" + std::to_string(process.pid) + "/environ", environment))
    return Pick::No;
  if (environment.empty()) return process.ppid == ::getpid() ? Pick::Unsure : Pick::No;
  std::size_t at = 0;
  while (at < environment.size()) {
    std::size_t end = environment.find('\0', at);
    if (end == std::string::npos) end = environment.size();
    std::string_view item(environment.data() + at, end - at);
    if (whole ? item == entry : item.substr(0, entry.size()) == entry) return Pick::Yes;
    at = end + 1;
  }
  return Pick::No;
}

// The living processes that belong to a tree: those the test picks, and every descendant of
// one of them. Never this process nor the first one. `unsure` tells whether a process could
// not be told yet (see Pick).
std::vector<pid_t> tree_members(const std::function<Pick(const ProcessEntry&)>& picked,
                                bool& unsure) {
  const pid_t self = ::getpid();
  std::vector<ProcessEntry> table = process_table();
  std::unordered_set<pid_t> members;
  unsure = false;
  for (const auto& entry : table)
    if (entry.pid != self && entry.pid != 1 && entry.state != 'Z' && entry.state != 'X') {
      Pick pick = picked(entry);
      if (pick == Pick::Yes) members.insert(entry.pid);
      if (pick == Pick::Unsure) unsure = true;
    }
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& entry : table)
      if (entry.pid != self && entry.pid != 1 && entry.state != 'Z' && entry.state != 'X' &&
          !members.count(entry.pid) && members.count(entry.ppid)) {
        members.insert(entry.pid);
        grew = true;
      }
  }
  return {members.begin(), members.end()};
}

// Reaps the processes that were handed to this process (it is their subreaper) once they
// have ended; gives up on each that belongs to another parent, and on all after a second.
void reap_ended(std::set<pid_t> pids) {
  const pid_t self = ::getpid();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!pids.empty() && std::chrono::steady_clock::now() < until) {
    for (auto it = pids.begin(); it != pids.end();) {
      int status = 0;
      pid_t r = ::waitpid(*it, &status, WNOHANG);
      bool settled = r == *it;
      if (r < 0 && errno == ECHILD) {
        auto entry = read_process_entry(*it);
        // Gone, or ended under a parent that is neither this process nor one of the tree's
        // (which would hand it here as it ends).
        settled =
            !entry || (entry->state == 'Z' && entry->ppid != self && !pids.count(entry->ppid));
      }
      it = settled ? pids.erase(it) : std::next(it);
    }
    if (!pids.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Waits (bounded by `until`) until each process has taken its stop: a stop signal is only
// queued, and one that comes while the process is in the middle of a fork lets that fork finish
// first, so the new process may not be in the table yet when the signal call returns.
void wait_until_stopped(const std::vector<pid_t>& pids,
                        std::chrono::steady_clock::time_point until) {
  for (pid_t pid : pids)
    for (;;) {
      auto entry = read_process_entry(pid);
      if (!entry || entry->state == 'T' || entry->state == 't' || entry->state == 'Z' ||
          entry->state == 'X' || std::chrono::steady_clock::now() >= until)
        break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// Ends every process of a tree: all are stopped first, the table read again once they have
// stopped until no new one appears (a stopped process cannot start more) and none is left
// unsure (an exec under way, looked at again a millisecond later, a bounded number of times),
// then all are killed and those handed to this process reaped. Answers how many were signalled.
std::size_t end_tree(const std::function<Pick(const ProcessEntry&)>& picked) {
  std::set<pid_t> stopped;
  const auto stop_bound = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  int unsure_rounds = 0;
  for (int round = 0; round < 64; ++round) {
    bool unsure = false;
    std::vector<pid_t> fresh;
    for (pid_t pid : tree_members(picked, unsure))
      if (stopped.insert(pid).second) {
        ::kill(pid, SIGSTOP);
        fresh.push_back(pid);
      }
    if (!fresh.empty()) {
      wait_until_stopped(fresh, stop_bound);
      continue;
    }
    if (!unsure || ++unsure_rounds > 20) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (pid_t pid : stopped) ::kill(pid, SIGKILL);
  reap_ended(stopped);
  return stopped.size();
}

// Processes orphaned below a child are handed to this process once it is their subreaper; one
// that has ended is reaped here, unless it could be a child started directly (leading a group
// or session of its own, or in this process's group), whose owner waits for it by its id.
void reap_adopted_orphans() {
  const pid_t self = ::getpid();
  const pid_t own_group = ::getpgrp();
  for (const auto& entry : process_table())
    if (entry.state == 'Z' && entry.ppid == self && entry.group != entry.pid &&
        entry.session != entry.pid && entry.group != own_group)
      ::waitpid(entry.pid, nullptr, WNOHANG);
}

// The first contained child makes this process the subreaper of its descendants, so what is
// orphaned below a child stays within reach (and is reaped here, not left to a first process
// that may never reap).
void become_subreaper() {
  static std::once_flag done;
  std::call_once(done, [] { ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); });
}

std::string new_tree_mark() {
  static std::atomic<std::uint64_t> serial{0};
  return std::to_string(::getpid()) + "." + std::to_string(++serial);
}

std::string tree_entry(const std::string& mark) {
  return std::string(kChildTreeVariable) + "=" + mark;
}

// A descriptor that becomes readable when the process ends (none where the system has none).
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  (void)pid;
  return -1;
}

// One read from an output pipe into the buffer: the bytes read (> 0); 0 once the pipe has
// ended or failed (it is closed here and its descriptor set to -1); -1 when it holds nothing
// now; -2 when a signal cut the read short (read again).
ssize_t read_pipe_once(int& fd, std::vector<char>& buffer) {
  ssize_t n = ::read(fd, buffer.data(), buffer.size());
  if (n < 0 && errno == EINTR) return -2;
  if (n < 0 && errno == EAGAIN) return -1;
  if (n <= 0) {
    ::close(fd);
    fd = -1;
    return 0;
  }
  return n;
}

void set_nonblocking(int fd) {
  if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Reaps the child if it has ended, by its pidfd where there is one (-1: by its id), which names
// that process and no later one given its id; true also when another reaped it first (the
// program's end gathering what is left). With wait, waits for it to end.
bool reap_by_pidfd(pid_t pid, int pidfd, bool wait) {
  if (pidfd >= 0) {
    const int flags = WEXITED | (wait ? 0 : WNOHANG);
    siginfo_t info{};
    int rc;
    do rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, flags);
    while (rc < 0 && errno == EINTR);
    if (rc == 0) return wait || info.si_pid != 0;
    if (errno != EINVAL) return true;  // ECHILD: reaped already
  }
  pid_t r;  // no pidfd, or a system without waits by pidfd
  do r = ::waitpid(pid, nullptr, wait ? 0 : WNOHANG);
  while (r < 0 && errno == EINTR);
  return r != 0;
}

// The reaper: one thread, started with the first child left to it and living as long as the
// program, that reaps every child left to it once it has ended. A child is left by adding its
// pidfd to the reaper's epoll set, which does not wake the reaper: the child's own end does,
// so leaving one costs its caller one epoll_ctl. Each entry carries the child's id and pidfd.
// A child may also be left to be killed first (ask_reaper_to_kill): a SIGKILL to a process of
// many threads keeps its sender a good while (each of its threads is woken), which the caller's
// answer then does not wait for. Those come through a queue and an eventfd in the set, whose
// entry has the id 0, which no child has.
std::uint64_t reaper_entry(pid_t pid, int pidfd) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(pid)) << 32) |
         static_cast<std::uint32_t>(pidfd);
}

struct PendingKill {
  pid_t pid;
  int pidfd;
  bool group;  // the child leads its own group, which the kill goes to
};

struct Reaper {
  int set = -1;
  int wake = -1;  // -1: no kills taken, the caller kills
  std::mutex mutex;
  std::vector<PendingKill> kills;
};

// Waits for one child on a thread of its own: where the reaper's set cannot take it.
void reap_on_own_thread(pid_t pid, int pidfd) {
  std::thread([pid, pidfd] {
    reap_by_pidfd(pid, pidfd, true);
    if (pidfd >= 0) ::close(pidfd);
  }).detach();
}

void send_pending_kill(const PendingKill& k) {
  if (k.group) {
    ::kill(-k.pid, SIGKILL);
    return;
  }
#ifdef SYS_pidfd_send_signal
  // By its pidfd, which names this process and no later one given its id.
  if (::syscall(SYS_pidfd_send_signal, k.pidfd, SIGKILL, nullptr, 0) == 0 || errno != ENOSYS)
    return;
#endif
  ::kill(k.pid, SIGKILL);
}

void take_pending_kills(Reaper& reaper) {
  std::uint64_t count;
  while (::read(reaper.wake, &count, sizeof count) < 0 && errno == EINTR) {
  }
  std::vector<PendingKill> kills;
  {
    std::lock_guard<std::mutex> lock(reaper.mutex);
    kills.swap(reaper.kills);
  }
  for (const PendingKill& k : kills) {
    send_pending_kill(k);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = reaper_entry(k.pid, k.pidfd);
    if (::epoll_ctl(reaper.set, EPOLL_CTL_ADD, k.pidfd, &event) != 0) {
      try {
        reap_on_own_thread(k.pid, k.pidfd);
      } catch (const std::system_error&) {
        reap_by_pidfd(k.pid, k.pidfd, true);  // killed: it goes soon
        ::close(k.pidfd);
      }
    }
  }
}

void run_reaper(Reaper& reaper) {
  epoll_event ready[64];
  for (;;) {
    int n = ::epoll_wait(reaper.set, ready, 64, -1);
    // A pause before looking again when a look gave nothing to do, so a failing wait or an
    // ended child that cannot be reaped yet (a tracer holds it) never spins.
    bool idle = n <= 0;
    for (int i = 0; i < n; ++i) {
      const pid_t pid = static_cast<pid_t>(ready[i].data.u64 >> 32);
      const int pidfd = static_cast<int>(ready[i].data.u64 & 0xffffffffu);
      if (pid == 0) {
        take_pending_kills(reaper);
      } else if (reap_by_pidfd(pid, pidfd, false)) {
        // Out of the set before the descriptor goes: closing it alone leaves the entry in
        // while a copy of the descriptor lives on (a child being started at that moment holds
        // one until its exec), and the entry would then name whatever later takes its number.
        ::epoll_ctl(reaper.set, EPOLL_CTL_DEL, pidfd, nullptr);
        ::close(pidfd);
      } else {
        idle = true;
      }
    }
    if (idle) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The reaper, its thread started on first use; its set is -1 where it could not be started.
Reaper& reaper() {
  static Reaper* const reaper = [] {
    auto* r = new Reaper;  // lives as long as its thread, the program
    r->set = ::epoll_create1(EPOLL_CLOEXEC);
    if (r->set < 0) return r;
    r->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (r->wake >= 0) {
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.u64 = reaper_entry(0, r->wake);
      if (::epoll_ctl(r->set, EPOLL_CTL_ADD, r->wake, &event) != 0) {
        ::close(r->wake);
        r->wake = -1;
      }
    }
    // The thread starts with every signal blocked: those meant for the program go elsewhere.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    try {
      std::thread(run_reaper, std::ref(*r)).detach();
    } catch (const std::system_error&) {
      ::close(r->set);
      r->set = -1;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return r;
  }();
  return *reaper;
}

int reaper_set() { return reaper().set; }

// Leaves an unreaped child to the reaper to kill and then reap; false, with nothing done,
// where the reaper takes no kills.
bool ask_reaper_to_kill(pid_t pid, int pidfd, bool group) {
  Reaper& r = reaper();
  if (r.set < 0 || r.wake < 0) return false;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    r.kills.push_back({pid, pidfd, group});
  }
  const std::uint64_t one = 1;
  while (::write(r.wake, &one, sizeof one) < 0 && errno == EINTR) {
  }
  return true;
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

  std::string mark;
  std::vector<std::pair<std::string, std::optional<std::string>>> env_changes = options.env;
  if (options.contain) {
    become_subreaper();
    reap_adopted_orphans();
    mark = new_tree_mark();
    env_changes.emplace_back(std::string(kChildTreeVariable), mark);
  }
  std::vector<std::string> env_entries = environment_with(env_changes);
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
  child.tree_mark_ = std::move(mark);
  child.stdin_fd_ = in_pipe[1];
  child.stdout_fd_ = out_pipe[0];
  child.stderr_fd_ = err_pipe[0];
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      own_group_(other.own_group_),
      tree_mark_(std::move(other.tree_mark_)),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      stderr_fd_(std::exchange(other.stderr_fd_, -1)),
      exit_code_(other.exit_code_) {}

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

void ChildProcess::reap_in_background(int pidfd) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pid_ <= 0 || exit_code_) {
    if (pidfd >= 0) ::close(pidfd);
    pid_ = -1;  // reaped already
    return;
  }
  if (pidfd < 0) pidfd = open_pidfd(pid_);
  const int set = pidfd >= 0 ? reaper_set() : -1;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = reaper_entry(pid_, pidfd);
  if (set < 0 || ::epoll_ctl(set, EPOLL_CTL_ADD, pidfd, &event) != 0) {
    // No reaper to be had (no pidfds here, no thread): a thread of this child's own waits.
    try {
      reap_on_own_thread(pid_, pidfd);
    } catch (...) {
      if (pidfd >= 0) ::close(pidfd);
      throw;  // still this object's to wait for or kill
    }
  }
  pid_ = -1;
}

void ChildProcess::kill_and_reap_in_background(int pidfd) {
  if (!tree_mark_.empty()) {  // what it started is gathered here, as kill_tree does
    kill_tree();
    reap_in_background(pidfd);
    return;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  if (pid_ <= 0 || exit_code_) {
    if (pidfd >= 0) ::close(pidfd);
    pid_ = -1;
    return;
  }
  if (pidfd < 0) pidfd = open_pidfd(pid_);
  if (pidfd >= 0 && ask_reaper_to_kill(pid_, pidfd, own_group_)) {
    pid_ = -1;
    return;
  }
  own_group_ ? ::kill(-pid_, SIGKILL) : ::kill(pid_, SIGKILL);
  lock.unlock();
  reap_in_background(pidfd);
}

int ChildProcess::kill_group(int signal_number) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pid_ <= 0 || exit_code_) return ESRCH;
  int rc = own_group_ ? ::kill(-pid_, signal_number) : ::kill(pid_, signal_number);
  return rc == 0 ? 0 : errno;
}

void ChildProcess::kill_tree() {
  pid_t root = -1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pid_ > 0 && !exit_code_) {
      root = pid_;
      own_group_ ? ::kill(-pid_, SIGKILL) : ::kill(pid_, SIGKILL);
    }
  }
  if (tree_mark_.empty()) return;
  // What left the group: marked processes and the descendants of the child, its group and
  // its session (the child itself is killed above and reaped by its owner).
  const std::string entry = tree_entry(tree_mark_);
  // A reaped child's id may be another's by now: then only the mark tells.
  const bool by_group = root > 0 && own_group_;
  end_tree([&](const ProcessEntry& process) {
    if (root > 0 && process.pid == root) return Pick::No;
    if (root > 0 && process.ppid == root) return Pick::Yes;
    if (by_group && (process.group == root || process.session == root)) return Pick::Yes;
    return environment_holds(process, entry, true);
  });
  reap_adopted_orphans();
}

std::size_t end_contained_children() {
  const std::string prefix = tree_entry(std::to_string(::getpid()) + ".");
  std::size_t ended = end_tree([&](const ProcessEntry& process) {
    return environment_holds(process, prefix, false);
  });
  reap_adopted_orphans();
  return ended;
}

// ---- OutputDrain ----------------------------------------------------------------------

OutputDrain::Shared::~Shared() {
  if (wake_fd >= 0) ::close(wake_fd);
}

OutputDrain::OutputDrain(int stdout_fd, int stderr_fd, std::size_t limit)
    : shared_(std::make_shared<Shared>()) {
  shared_->limit = limit;
  shared_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread(&OutputDrain::run, shared_, stdout_fd, stderr_fd);
}

OutputDrain::~OutputDrain() {
  if (thread_.joinable()) thread_.join();
}

void OutputDrain::run(std::shared_ptr<Shared> shared, int out_fd, int err_fd) {
  pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {shared->wake_fd, POLLIN, 0}};
  int open_count = (out_fd >= 0) + (err_fd >= 0);
  if (out_fd < 0) fds[0].fd = -1;
  if (err_fd < 0) fds[1].fd = -1;
  std::vector<char> buffer(64 * 1024);
  auto close_all = [&] {
    for (int i = 0; i < 2; ++i)
      if (fds[i].fd >= 0) ::close(fds[i].fd), fds[i].fd = -1;
    open_count = 0;
  };
  // Reads once from pipe i; false when that pipe ended (or the limit closed both).
  auto read_once = [&](int i) {
    ssize_t n = read_pipe_once(fds[i].fd, buffer);
    if (n < 0) return n == -2;
    if (n == 0) {  // end of stream, or a read error that ends it
      --open_count;
      return false;
    }
    if (shared->discard.load()) return true;
    std::lock_guard<std::mutex> lock(shared->mutex);
    if (shared->out.size() + shared->err.size() + static_cast<std::size_t>(n) > shared->limit) {
      // Too much to keep: nothing more is read, and the child's next write fails.
      shared->overflowed = true;
      shared->out = std::string();
      shared->err = std::string();
      close_all();
      return false;
    }
    (i == 0 ? shared->out : shared->err).append(buffer.data(), static_cast<std::size_t>(n));
    return true;
  };
  while (open_count > 0) {
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      // The child ended: what the pipes hold now is all of its output; a descendant that
      // still holds their other ends is not waited for.
      for (int i = 0; i < 2; ++i)
        if (fds[i].fd >= 0) set_nonblocking(fds[i].fd);
      for (int i = 0; i < 2; ++i)
        while (fds[i].fd >= 0 && read_once(i)) {
        }
      close_all();
      break;
    }
    for (int i = 0; i < 2 && open_count > 0; ++i)
      if (fds[i].fd >= 0 && fds[i].revents != 0) read_once(i);
  }
  close_all();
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

void OutputDrain::finish() {
  std::uint64_t one = 1;
  if (shared_->wake_fd >= 0) (void)!::write(shared_->wake_fd, &one, sizeof one);
}

void OutputDrain::detach() {
  discard();
  if (thread_.joinable()) thread_.detach();
}

// ---- run_child_to_end -------------------------------------------------------------------

ChildResult run_child_to_end(ChildOptions options, const std::optional<std::string>& input,
                             std::optional<std::chrono::milliseconds> time_limit) {
  const Deadline deadline = deadline_after(time_limit);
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
  // Readable once the child has ended: then its output is what the pipes hold.
  util::UniqueFd ended(open_pidfd(child.pid()));
  pollfd fds[4] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {in_fd, POLLOUT, 0},
                   {ended.get(), POLLIN, 0}};
  std::string* sinks[2] = {&result.stdout_bytes, &result.stderr_bytes};
  std::vector<char> buffer(64 * 1024);
  bool overflowed = false;
  // One read from pipe i; false when it ended, gave nothing more or went past the limit.
  auto read_once = [&](int i) {
    ssize_t n = read_pipe_once(fds[i].fd, buffer);
    if (n == -2) return true;
    if (n <= 0) return false;
    if (result.stdout_bytes.size() + result.stderr_bytes.size() + static_cast<std::size_t>(n) >
        options.output_limit) {
      overflowed = true;
      return false;
    }
    sinks[i]->append(buffer.data(), static_cast<std::size_t>(n));
    return true;
  };
  while (!overflowed && (fds[0].fd >= 0 || fds[1].fd >= 0 || fds[2].fd >= 0)) {
    std::optional<int> wait_ms = wait_before(deadline);
    if (!wait_ms) {
      // Out of time: the whole group goes, which also closes the pipes it held.
      result.timed_out = true;
      child.kill_tree();
      break;
    }
    int ready = ::poll(fds, 4, *wait_ms);
    if (ready == 0) continue;
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[3].fd >= 0 && fds[3].revents != 0) {
      // The child ended: the rest of its output is in the pipes now, and what it started may
      // hold them open for as long as it likes.
      for (int i = 0; i < 2 && !overflowed; ++i) {
        if (fds[i].fd < 0) continue;
        set_nonblocking(fds[i].fd);
        while (read_once(i)) {
        }
      }
      if (fds[2].fd >= 0 && input && written < input->size() && result.input_error == 0)
        result.input_error = EPIPE;
      break;
    }
    for (int i = 0; i < 2 && !overflowed; ++i)
      if (fds[i].fd >= 0 && fds[i].revents != 0) read_once(i);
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
  if (overflowed) child.kill_tree();
  for (int i = 0; i < 2; ++i)
    if (fds[i].fd >= 0) ::close(fds[i].fd);
  child.close_stdin();
  result.exit_code = child.wait();
  if (overflowed) throw OutputLimitError(options.argv[0], options.output_limit);
  return result;
}

// ---- run_child_lines ------------------------------------------------------------------

namespace {
// How long a reader with ChildOptions::gather_output lets output gather between reads.
constexpr int kGatherMilliseconds = 1;
}  // namespace

LineRunResult run_child_lines(ChildOptions options,
                              const std::function<bool(std::string_view line)>& on_line,
                              std::size_t stderr_limit, const std::optional<std::string>& input,
                              bool split_at_carriage_return,
                              std::optional<std::chrono::milliseconds> time_limit) {
  const Deadline deadline = deadline_after(time_limit);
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
  // Readable once the child has ended: then its output is what the pipes hold.
  util::UniqueFd ended(open_pidfd(child.pid()));
  pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {ended.get(), POLLIN, 0}};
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
    for (int i = 0; i < 2; ++i)
      if (fds[i].fd >= 0) ::close(fds[i].fd), fds[i].fd = -1;
  };
  // One read from pipe i; false when it ended or gave nothing more.
  auto read_once = [&](int i) {
    ssize_t n = read_pipe_once(fds[i].fd, buffer);
    if (n == -2) return true;
    if (n == -1) return false;
    if (n == 0) {
      if (i == 0 && !pending.empty()) {
        result.stopped = !on_line(pending);
        pending.clear();
      }
      return false;
    }
    if (i == 0) {
      result.stopped = !feed(buffer.data(), static_cast<std::size_t>(n));
    } else if (result.stderr_bytes.size() < stderr_limit) {
      result.stderr_bytes.append(
          buffer.data(),
          std::min(static_cast<std::size_t>(n), stderr_limit - result.stderr_bytes.size()));
    }
    return !result.stopped;
  };
  try {
    while (!result.stopped && (fds[0].fd >= 0 || fds[1].fd >= 0)) {
      std::optional<int> wait_ms = wait_before(deadline);
      if (!wait_ms) {
        result.timed_out = true;
        break;
      }
      int ready = ::poll(fds, 3, *wait_ms);
      if (ready == 0) continue;
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[2].fd >= 0 && fds[2].revents != 0) {
        // The child ended: the rest of its output is in the pipes now, and what it started
        // may hold them open for as long as it likes.
        for (int i = 0; i < 2 && !result.stopped; ++i) {
          if (fds[i].fd < 0) continue;
          set_nonblocking(fds[i].fd);
          while (read_once(i)) {
          }
        }
        if (!result.stopped && !pending.empty()) {
          result.stopped = !on_line(pending);
          pending.clear();
        }
        break;
      }
      const bool read_output = fds[0].fd >= 0 && fds[0].revents != 0;
      for (int i = 0; i < 2 && !result.stopped; ++i)
        if (fds[i].fd >= 0 && fds[i].revents != 0) read_once(i);
      if (options.gather_output && read_output && !result.stopped && fds[2].fd >= 0) {
        // A moment for more output to gather before the next read; the child's end cuts it
        // short. Meanwhile its writes find no reader waiting, so they wake no one.
        std::optional<int> wait_ms = wait_before(deadline);
        pollfd end{fds[2].fd, POLLIN, 0};
        if (wait_ms) ::poll(&end, 1, *wait_ms < 0 ? kGatherMilliseconds
                                                  : std::min(*wait_ms, kGatherMilliseconds));
      }
    }
  } catch (...) {
    // Killed before its pipes close, so it cannot go on past a write that fails; reaped as
    // it goes out of scope.
    child.kill_tree();
    close_pipes();
    throw;
  }
  // Stopped early or out of time: the child goes at once instead of writing into a pipe no
  // one reads.
  const bool killed = result.stopped || result.timed_out;
  if (killed && options.reap_killed_later) {
    // One that had ended by itself gives its own code; else the reaper kills it and reaps it
    // once it has gone, while the caller answers.
    std::optional<int> code = child.try_wait();
    try {
      if (!code) child.kill_and_reap_in_background(ended.release());
      close_pipes();
      result.exit_code = code.value_or(128 + SIGKILL);
      return result;
    } catch (const std::system_error&) {
      // No thread to be had: killed and waited for here after all.
    }
  }
  if (killed) child.kill_tree();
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
  ChildProcess::spawn(options).reap_in_background();
}

}  // namespace halcyra::platform
