// Process trees of contained children: found by their mark, their group and their parents
// among this process's own descendants (what a run left is always below this process, the
// subreaper of its descendants; never the machine's whole table), stopped, killed and reaped
// (kill_tree, end_what_is_left, end_contained_children).
#include "platform/process/child_process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "platform/process/child_process_internal.hpp"
#include "util/text_parse.hpp"

namespace halcyra::platform {

namespace {

// How many entries of /proc the facility has opened (proc_entries_opened).
std::atomic<std::uint64_t> proc_opens{0};

DIR* open_proc_folder(const std::string& path) {
  proc_opens.fetch_add(1, std::memory_order_relaxed);
  return ::opendir(path.c_str());
}

}  // namespace

std::uint64_t proc_entries_opened() { return proc_opens.load(std::memory_order_relaxed); }

// A small file of /proc read whole (a process's environment may hold megabytes: read on).
bool read_proc_file(const std::string& path, std::string& out) {
  out.clear();
  proc_opens.fetch_add(1, std::memory_order_relaxed);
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
  // The start time is the 22nd field; the session was the 6th.
  for (int field = 7; field < 22; ++field) next_field();
  if (auto started = util::parse_decimal_uint64(next_field(), std::numeric_limits<std::uint64_t>::max()))
    entry.started = *started;
  return entry;
}

std::vector<ProcessEntry> process_table() {
  std::vector<ProcessEntry> table;
  DIR* folder = open_proc_folder("/proc");
  if (!folder) return table;
  while (dirent* item = ::readdir(folder)) {
    auto pid = util::parse_decimal_uint64(item->d_name, std::numeric_limits<pid_t>::max());
    if (!pid || *pid == 0) continue;
    if (auto entry = read_process_entry(static_cast<pid_t>(*pid))) table.push_back(*entry);
  }
  ::closedir(folder);
  return table;
}

std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> children;
  const std::string base = pid == ::getpid() ? std::string("/proc/self/task")
                                             : "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = open_proc_folder(base);
  if (!tasks) return children;
  std::string list;
  while (dirent* item = ::readdir(tasks)) {
    if (item->d_name[0] == '.') continue;
    if (!read_proc_file(base + "/" + item->d_name + "/children", list)) continue;
    std::string_view rest(list);
    while (!rest.empty()) {
      const std::size_t end = std::min(rest.find(' '), rest.size());
      if (auto child = util::parse_decimal_uint64(rest.substr(0, end), std::numeric_limits<pid_t>::max()))
        children.push_back(static_cast<pid_t>(*child));
      rest.remove_prefix(std::min(end + 1, rest.size()));
    }
  }
  ::closedir(tasks);
  return children;
}

std::vector<pid_t> own_children() { return children_of(::getpid()); }

namespace {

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
  if (environment.empty()) {
    // Its parent as it is now, not as the table read it: a parent that ended since then has
    // handed it here (and reads as no member itself).
    auto now = read_process_entry(process.pid);
    return now && now->ppid == ::getpid() ? Pick::Unsure : Pick::No;
  }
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

// Where a look for a tree reads the processes it picks from: only what can hold the tree.
using Look = std::function<std::vector<ProcessEntry>()>;

// Whether a child of this process holds only what its own owner started: one a ChildProcess
// holds for its owner (another run's child, a server, a program handed to the desktop until it
// is reaped) or a terminal's shell. A process of a run never comes to hang from one: an orphan
// is handed to the nearest subreaper above it, which for a run's process is this one.
bool started_for_an_owner(const ProcessEntry& process) {
  {
    auto lock = lock_held_children();
    if (is_held_child(process.pid)) return true;
  }
  return is_terminal_shell(process);
}

// This process's descendants as table lines, walked down through each one's children
// (/proc/PID/task/*/children): bounded by this process's own tree, never the machine's table.
// With `runs_only`, only the subtrees that can hold what a run left: below the children this
// process did not start for an owner (what was handed here, with what hangs from it) and below
// `root`, a run's own child not yet reaped (held for its owner). A process whose parent ends
// while the walk is under way is handed here after its parent's children were read, so this
// process's own children are read again once the walk went below any, until none is unseen.
std::vector<ProcessEntry> descendants(bool runs_only, pid_t root = -1) {
  std::vector<ProcessEntry> found;
  std::unordered_set<pid_t> seen;
  std::vector<pid_t> below;
  for (int pass = 0; pass < 16; ++pass) {
    const std::size_t before = found.size();
    for (pid_t pid : own_children()) {
      if (!seen.insert(pid).second) continue;
      auto entry = read_process_entry(pid);
      if (!entry || (runs_only && pid != root && started_for_an_owner(*entry))) continue;
      found.push_back(*entry);
      if (entry->state != 'Z' && entry->state != 'X') below.push_back(pid);
      while (!below.empty()) {
        const pid_t parent = below.back();
        below.pop_back();
        for (pid_t child : children_of(parent))
          if (seen.insert(child).second)
            if (auto line = read_process_entry(child)) {
              found.push_back(*line);
              if (line->state != 'Z' && line->state != 'X') below.push_back(child);
            }
      }
    }
    if (found.size() == before) break;
  }
  return found;
}

// The living processes that belong to a tree: those the test picks among what the look reads,
// and every descendant of one of them. Never this process nor the first one. `unsure` gets the
// processes that could not be told yet (see Pick).
std::vector<pid_t> tree_members(const Look& look,
                                const std::function<Pick(const ProcessEntry&)>& picked,
                                std::vector<pid_t>& unsure) {
  const pid_t self = ::getpid();
  std::vector<ProcessEntry> table = look();
  std::unordered_set<pid_t> members;
  unsure.clear();
  for (const auto& entry : table)
    if (entry.pid != self && entry.pid != 1 && entry.state != 'Z' && entry.state != 'X') {
      Pick pick = picked(entry);
      if (pick == Pick::Yes) members.insert(entry.pid);
      if (pick == Pick::Unsure) unsure.push_back(entry.pid);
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
// `handing` is a parent being killed too, whose ended children come here as it goes.
void reap_ended(std::set<pid_t> pids, pid_t handing) {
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
        settled = !entry || (entry->state == 'Z' && entry->ppid != self &&
                             entry->ppid != handing && !pids.count(entry->ppid));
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
// stopped until no new one appears (a stopped process cannot start more), then all are killed
// (and `kill_first_one`, the stopped child the tree hangs from, with them), the table read once
// more for any that slipped through, and those handed to this process reaped. A process that
// cannot be told yet (an exec under way, only ever one of this process's own orphans) is held
// stopped too: it takes the stop once its exec is through, and then shows its environment. Held
// ones that turn out to be another's go on again. Answers how many were signalled.
std::size_t end_tree(const Look& look, const std::function<Pick(const ProcessEntry&)>& picked,
                     pid_t first_one = -1, const std::function<void()>& kill_first_one = {}) {
  std::set<pid_t> stopped, held, killed;
  bool first_killed = false;
  const auto stop_bound = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int unsure_rounds = 0;
  for (int round = 0; round < 64; ++round) {
    std::vector<pid_t> unsure;
    std::vector<pid_t> fresh;
    for (pid_t pid : tree_members(look, picked, unsure))
      if (stopped.insert(pid).second) {
        if (!held.count(pid)) ::kill(pid, SIGSTOP);
        fresh.push_back(pid);
      }
    for (pid_t pid : unsure)
      if (!stopped.count(pid) && held.insert(pid).second) {
        ::kill(pid, SIGSTOP);
        fresh.push_back(pid);
      }
    if (!fresh.empty()) {
      wait_until_stopped(fresh, stop_bound);
      continue;
    }
    if (!unsure.empty() && ++unsure_rounds <= 20) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    // Nothing new: what was found is killed, and the table looked at once more after that, for
    // a process that came up in a window of the looks before.
    bool signalled = false;
    for (pid_t pid : stopped)
      if (killed.insert(pid).second) {
        ::kill(pid, SIGKILL);
        signalled = true;
      }
    if (kill_first_one && !first_killed) {
      kill_first_one();
      first_killed = signalled = true;
    }
    if (!signalled) break;
  }
  for (pid_t pid : stopped)
    if (killed.insert(pid).second) ::kill(pid, SIGKILL);
  if (kill_first_one && !first_killed) kill_first_one();
  for (pid_t pid : held)
    if (!stopped.count(pid)) ::kill(pid, SIGCONT);
  reap_ended(stopped, first_one);
  return stopped.size();
}

}  // namespace


namespace {

std::string tree_entry(const std::string& mark) {
  return std::string(kChildTreeVariable) + "=" + mark;
}

// Whether an orphan handed here is one of ours: anything but what a terminal runs (a job the
// user detached from it, which outlives us as it would a plain terminal). Unsure while its
// environment cannot be read yet.
Pick orphan_is_ours(const ProcessEntry& process) {
  static const std::string terminal = std::string(kTerminalVariable) + "=";
  switch (environment_holds(process, terminal, false)) {
    case Pick::Yes:
      return Pick::No;
    case Pick::Unsure:
      return Pick::Unsure;
    case Pick::No:
      break;
  }
  return Pick::Yes;
}

bool held(pid_t pid) {
  auto lock = lock_held_children();
  return is_held_child(pid);
}

// When each live source of the user's own programs began: the runs that keep what they leave
// running (a user's command) but the one asking (what it left is its own), and the terminals'
// shells. An orphan that clears its environment and leaves its session keeps no tie to what
// started it, so one that any of them could have started is never taken for a run's.
std::vector<unsigned long long> live_user_sources_started(const ContainedRun& asking) {
  std::vector<unsigned long long> started = live_kept_runs_started(&asking);
  for (unsigned long long began : live_terminal_shells_started()) started.push_back(began);
  return started;
}

// Processes noted by id and start (the start tells one from a later process that took its id),
// each dropped once it has ended.
class NotedProcesses {
 public:
  void note(const ProcessEntry& process) {
    std::lock_guard lock(mutex_);
    drop_ended();
    started_[process.pid] = process.started;
  }
  bool holds(const ProcessEntry& process) {
    std::lock_guard lock(mutex_);
    auto it = started_.find(process.pid);
    return it != started_.end() && it->second == process.started;
  }
  // When each that still runs began.
  std::vector<unsigned long long> running_started() {
    std::lock_guard lock(mutex_);
    drop_ended();
    std::vector<unsigned long long> started;
    for (const auto& item : started_) started.push_back(item.second);
    return started;
  }

 private:
  void drop_ended() {
    std::erase_if(started_, [](const auto& item) {
      auto entry = read_process_entry(item.first);
      return !entry || entry->started != item.second || entry->state == 'Z' ||
             entry->state == 'X';
    });
  }
  std::mutex mutex_;
  std::unordered_map<pid_t, unsigned long long> started_;
};

// Used until the program's very end.
NotedProcesses& users_leftovers() {
  static auto* const noted = new NotedProcesses;
  return *noted;
}
NotedProcesses& terminal_shells() {
  static auto* const noted = new NotedProcesses;
  return *noted;
}

}  // namespace

void note_users_leftovers(const ContainedRun& run) {
  static const std::string any_mark = std::string(kChildTreeVariable) + "=";
  static const std::string terminal = std::string(kTerminalVariable) + "=";
  std::vector<ProcessEntry> noted;
  std::vector<ProcessEntry> unsure;
  for (pid_t pid : own_children()) {
    auto entry = read_process_entry(pid);
    if (!entry || entry->state == 'Z' || entry->started + 1 < run.started || held(pid)) continue;
    unsure.push_back(*entry);
  }
  // One caught in the middle of an exec shows no environment yet: looked at again for a few
  // milliseconds, and still unsure then, taken for the user's (a marked one is told by its
  // mark all the same).
  for (int attempt = 0; attempt < 20 && !unsure.empty(); ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::erase_if(unsure, [&](const ProcessEntry& entry) {
      const Pick marked = environment_holds(entry, any_mark, false);
      const Pick terminals = environment_holds(entry, terminal, false);
      if (marked == Pick::Unsure || terminals == Pick::Unsure) return false;
      if (marked == Pick::No && terminals == Pick::No) noted.push_back(entry);
      return true;
    });
  }
  noted.insert(noted.end(), unsure.begin(), unsure.end());
  for (const ProcessEntry& entry : noted) users_leftovers().note(entry);
}

bool is_users_leftover(const ProcessEntry& process) { return users_leftovers().holds(process); }

void note_terminal_shell(pid_t pid) {
  if (auto entry = read_process_entry(pid)) terminal_shells().note(*entry);
}

std::vector<unsigned long long> live_terminal_shells_started() {
  return terminal_shells().running_started();
}

bool is_terminal_shell(const ProcessEntry& process) { return terminal_shells().holds(process); }

void end_what_left_run_cgroup(const ContainedRun& run, pid_t root, bool by_group) {
  const std::string entry = tree_entry(run.mark);
  by_group = by_group && root > 0;
  // What moved out is still below this process: below the child, or handed here.
  end_tree([&] { return descendants(true, root); }, [&](const ProcessEntry& process) {
    if (root > 0 && process.pid == root) return Pick::No;
    if (by_group && (process.group == root || process.session == root)) return Pick::Yes;
    // Only a process started since the run began can carry its mark: the others' environments
    // are never read (a tick of slack for the two clocks' rounding).
    if (process.started + 1 < run.started) return Pick::No;
    return environment_holds(process, entry, true) == Pick::Yes ? Pick::Yes : Pick::No;
  });
}

void ChildProcess::kill_tree() { end_tree_of_run(true); }

void ChildProcess::end_tree_of_run(bool wait_for_end) {
  // Signals the child (its group when it leads one) unless it has been reaped: its id may be
  // another's by then.
  auto signal_child = [this](int signal_number) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pid_ <= 0 || exit_code_) return pid_t{-1};
    own_group_ ? ::kill(-pid_, signal_number) : ::kill(pid_, signal_number);
    return pid_;
  };
  if (!run_) {
    signal_child(SIGKILL);
    return;
  }
  // The SIGKILL is only sent: the child has ended once its end notice is raised (a zombie, its
  // owner's to reap). Without a notice (no descriptor left to make one) it is not waited for.
  auto wait_child_end = [this](std::chrono::steady_clock::time_point until) {
    pollfd ended{-1, POLLIN, 0};
    try {
      ended.fd = end_fd();
    } catch (const std::system_error&) {
      return;
    }
    for (auto now = std::chrono::steady_clock::now(); now < until;
         now = std::chrono::steady_clock::now()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      if (::poll(&ended, 1, static_cast<int>(left)) >= 0 || errno != EINTR) break;
    }
  };
  if (!run_->cgroup.empty()) {
    // The cgroup form: everything in the run's cgroup at once, the child's group and session
    // with it, and, where a process of it could have moved itself out of the cgroup (no
    // namespace of its own), whatever carries its mark or sits in its group or session.
    kill_run_cgroup(*run_);
    const pid_t root = signal_child(SIGKILL);
    if (!run_->namespaced) end_what_left_run_cgroup(*run_, root, root > 0 && own_group_);
    if (!wait_for_end) return;
    // Stopped only once nothing of it is left: the cgroup empty, and the child itself ended,
    // which need not be in it (without a namespace of its own it could move itself out).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    wait_run_cgroup_empty(*run_, std::chrono::seconds(2));
    if (root > 0) wait_child_end(until);
    return;
  }
  // The child is stopped, not killed, while its tree is looked for: its children keep it as
  // their parent, so each is found by that, and none is handed here (where only its mark
  // would tell it) before it is stopped too.
  const pid_t root = signal_child(SIGSTOP);
  if (root > 0)
    wait_until_stopped({root}, std::chrono::steady_clock::now() + std::chrono::seconds(1));
  // What left the group: marked processes and the descendants of the child, its group and
  // its session (the child itself is killed with them and reaped by its owner), and the
  // orphans handed here since the run started that no other living run's mark claims and no
  // live source of the user's own programs could have started.
  const std::string entry = tree_entry(run_->mark);
  std::vector<std::string> others;
  for (const std::string& mark : live_run_marks())
    if (mark != run_->mark) others.push_back(tree_entry(mark));
  const bool by_group = root > 0 && own_group_;
  const pid_t self = ::getpid();
  const std::vector<unsigned long long> sources = live_user_sources_started(*run_);
  end_tree(
      [&] { return descendants(true, root); },
      [&](const ProcessEntry& process) {
        if (root > 0 && process.pid == root) return Pick::No;
        if (root > 0 && process.ppid == root) return Pick::Yes;
        if (by_group && (process.group == root || process.session == root)) return Pick::Yes;
        Pick marked = environment_holds(process, entry, true);
        if (marked != Pick::No || process.ppid != self || process.started < run_->started ||
            held(process.pid))
          return marked;
        for (const std::string& other : others)
          if (environment_holds(process, other, true) == Pick::Yes) return Pick::No;
        for (unsigned long long began : sources)
          if (began <= process.started + 1) return Pick::No;
        if (is_users_leftover(process)) return Pick::No;
        return orphan_is_ours(process);
      },
      root, [&] { signal_child(SIGKILL); });
  reap_orphans();
  if (wait_for_end && root > 0)
    wait_child_end(std::chrono::steady_clock::now() + std::chrono::seconds(2));
}

namespace {

// Whether a process is what a run whose child has ended left running (the child's group `root`,
// -1 when it led none). The cgroup form, for what moved itself out of the run's cgroup: what
// carries the run's mark. The subreaper form besides: what cleared its environment and sits in
// the group the child led, and an orphan handed here since the run began that carries no mark
// of ours nor a terminal's (it cleared its mark and left the session too), unless a live
// source of the user's own programs (`kept`: when each began, live_user_sources_started)
// could have started it. Never anything older than the run, nor a child held for its owner.
// What hangs from such a process is found through it (tree_members).
Pick left_by_run(const ContainedRun& run, const ProcessEntry& process, pid_t root,
                 const std::vector<unsigned long long>& kept) {
  static const std::string any_mark = std::string(kChildTreeVariable) + "=";
  if (process.started + 1 < run.started) return Pick::No;
  const Pick marked = environment_holds(process, tree_entry(run.mark), true);
  if (marked != Pick::No || !run.cgroup.empty()) return marked;
  const bool in_group = root > 0 && process.group == root;
  const bool orphan = process.ppid == ::getpid();
  if ((!in_group && !orphan) || held(process.pid)) return Pick::No;
  const Pick other = environment_holds(process, any_mark, false);
  if (other == Pick::Yes) return Pick::No;
  if (in_group) return other == Pick::No ? Pick::Yes : Pick::No;
  for (unsigned long long began : kept)
    if (began <= process.started + 1) return Pick::No;
  if (is_users_leftover(process)) return Pick::No;
  return orphan_is_ours(process);
}

// What a run whose child has been reaped left is below what was handed here: only those
// subtrees are read, and with nothing handed here nothing is.
std::vector<ProcessEntry> left_by_runs() { return descendants(true); }

}  // namespace

bool run_left_anything(const ContainedRun& run, pid_t root) {
  const std::vector<unsigned long long> kept = live_user_sources_started(run);
  std::vector<pid_t> unsure;
  // A process caught in the middle of an exec cannot be told yet: looked at again a few times.
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!tree_members(
             left_by_runs,
             [&](const ProcessEntry& process) { return left_by_run(run, process, root, kept); },
             unsure)
             .empty())
      return true;
    if (unsure.empty()) return false;
  }
  return false;
}

void ChildProcess::end_what_is_left() {
  pid_t root;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only once the child was reaped here: a running one is kill_tree's, one left to the reaper
    // was meant to outlive the call, one never contained is not this run's to end, and what a
    // user's command left running is the user's.
    if (!run_ || !exit_code_ || run_->keep_left_running) return;
    root = own_group_ ? pid_ : -1;
  }
  if (!run_->cgroup.empty()) {
    const bool populated = run_cgroup_populated(*run_);
    if (populated) kill_run_cgroup(*run_);
    // What moved itself out of the cgroup carries the run's mark, whether or not anything is
    // left inside it.
    if (!run_->namespaced) end_what_left_run_cgroup(*run_, -1, false);
    if (populated) wait_run_cgroup_empty(*run_, std::chrono::seconds(2));
    return;
  }
  const std::vector<unsigned long long> kept = live_user_sources_started(*run_);
  end_tree(left_by_runs,
           [&](const ProcessEntry& process) { return left_by_run(*run_, process, root, kept); });
  reap_orphans();
}

std::size_t end_marked_by(pid_t owner) {
  // The ended program's processes were handed elsewhere as it went, so this one look (a start
  // that found cgroups of a back end no longer running) reads the whole table.
  const std::string prefix = tree_entry(std::to_string(owner) + ".");
  return end_tree(process_table, [&](const ProcessEntry& process) {
    return environment_holds(process, prefix, false) == Pick::Yes ? Pick::Yes : Pick::No;
  });
}

namespace {

// The program's end: every descendant of this process may be what a contained child left.
std::vector<ProcessEntry> whole_own_tree() { return descendants(false); }

}  // namespace

std::size_t end_contained_children() {
  if (!containment_started()) return 0;
  const std::string prefix = tree_entry(std::to_string(::getpid()) + ".");
  if (containment_by_cgroups()) {
    std::size_t ended = end_run_cgroups(true);
    // What moved itself out of its cgroup still carries its mark (unless it cleared it).
    if (!contained_cannot_leave())
      ended += end_tree(whole_own_tree, [&](const ProcessEntry& process) {
        return environment_holds(process, prefix, false) == Pick::Yes ? Pick::Yes : Pick::No;
      });
    return ended;
  }
  // The subreaper form: every marked process, and every orphan handed here with what it started
  // (but what a terminal runs).
  const pid_t self = ::getpid();
  std::size_t ended = end_tree(whole_own_tree, [&](const ProcessEntry& process) {
    if (process.ppid == self && !held(process.pid)) return orphan_is_ours(process);
    return environment_holds(process, prefix, false);
  });
  reap_orphans();
  return ended;
}

void signal_contained_children() {
  if (!containment_started()) return;
  const std::string prefix = tree_entry(std::to_string(::getpid()) + ".");
  const pid_t self = ::getpid();
  if (containment_by_cgroups()) {
    end_run_cgroups(false);
    if (contained_cannot_leave()) return;
  }
  std::vector<pid_t> unsure;
  std::vector<pid_t> members = tree_members(
      whole_own_tree,
      [&](const ProcessEntry& process) {
        if (process.ppid == self && !held(process.pid)) return orphan_is_ours(process);
        return environment_holds(process, prefix, false);
      },
      unsure);
  members.insert(members.end(), unsure.begin(), unsure.end());
  // Each noted before its kill: once handed here it is reaped as it ends (an escaped one leads
  // a session of its own, which would not be taken for an orphan otherwise).
  for (pid_t pid : members) {
    if (auto entry = read_process_entry(pid)) note_signalled(*entry);
    ::kill(pid, SIGKILL);
  }
}

}  // namespace halcyra::platform
