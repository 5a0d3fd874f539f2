// Process trees of contained children: found through /proc by their mark, their group and
// their parents, stopped, killed and reaped (kill_tree, end_contained_children).
#include "platform/child_process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <set>
#include <thread>
#include <unordered_set>

#include "platform/child_process_internal.hpp"
#include "util/text_parse.hpp"

namespace halcyra::platform {

namespace {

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

// The living processes that belong to a tree: those the test picks, and every descendant of
// one of them. Never this process nor the first one. `unsure` gets the processes that could
// not be told yet (see Pick).
std::vector<pid_t> tree_members(const std::function<Pick(const ProcessEntry&)>& picked,
                                std::vector<pid_t>& unsure) {
  const pid_t self = ::getpid();
  std::vector<ProcessEntry> table = process_table();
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
std::size_t end_tree(const std::function<Pick(const ProcessEntry&)>& picked,
                     pid_t first_one = -1, const std::function<void()>& kill_first_one = {}) {
  std::set<pid_t> stopped, held, killed;
  bool first_killed = false;
  const auto stop_bound = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int unsure_rounds = 0;
  for (int round = 0; round < 64; ++round) {
    std::vector<pid_t> unsure;
    std::vector<pid_t> fresh;
    for (pid_t pid : tree_members(picked, unsure))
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

namespace {

std::string tree_entry(const std::string& mark) {
  return std::string(kChildTreeVariable) + "=" + mark;
}

}  // namespace

void ChildProcess::kill_tree() {
  // Signals the child (its group when it leads one) unless it has been reaped: its id may be
  // another's by then.
  auto signal_child = [this](int signal_number) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pid_ <= 0 || exit_code_) return pid_t{-1};
    own_group_ ? ::kill(-pid_, signal_number) : ::kill(pid_, signal_number);
    return pid_;
  };
  if (tree_mark_.empty()) {
    signal_child(SIGKILL);
    return;
  }
  // The child is stopped, not killed, while its tree is looked for: its children keep it as
  // their parent, so each is found by that, and none is handed here (where only its mark
  // would tell it) before it is stopped too.
  const pid_t root = signal_child(SIGSTOP);
  if (root > 0)
    wait_until_stopped({root}, std::chrono::steady_clock::now() + std::chrono::seconds(1));
  // What left the group: marked processes and the descendants of the child, its group and
  // its session (the child itself is killed with them and reaped by its owner).
  const std::string entry = tree_entry(tree_mark_);
  const bool by_group = root > 0 && own_group_;
  end_tree(
      [&](const ProcessEntry& process) {
        if (root > 0 && process.pid == root) return Pick::No;
        if (root > 0 && process.ppid == root) return Pick::Yes;
        if (by_group && (process.group == root || process.session == root)) return Pick::Yes;
        return environment_holds(process, entry, true);
      },
      root, [&] { signal_child(SIGKILL); });
  reap_adopted_orphans();
}

std::size_t end_contained_children() {
  const std::string prefix = tree_entry(std::to_string(::getpid()) + ".");
  std::size_t ended = end_tree(
      [&](const ProcessEntry& process) { return environment_holds(process, prefix, false); });
  reap_adopted_orphans();
  return ended;
}

}  // namespace halcyra::platform
