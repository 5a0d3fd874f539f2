// How contained children are kept (ChildOptions::contain), and the reaping of what is handed to
// this process. Where the machine lets this process make cgroups (a cgroup v2 subtree of its
// own, delegated or as the superuser), each contained child runs in a cgroup of its own,
// entered before its exec: nothing it starts can leave it by clearing its environment or by a
// new session, and cgroup.kill ends all of it at once. Elsewhere the subreaper form of
// child_tree.cpp finds a tree by its environment mark, its parents, group and session.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "platform/process/child_process.hpp"
#include "platform/process/child_process_internal.hpp"

namespace halcyra::platform {

namespace {

using Clock = std::chrono::steady_clock;

struct HeldChildren {
  std::mutex mutex;
  std::unordered_set<pid_t> pids;
  // What the exit's last resort signalled, by id and start: an orphan of a contained child even
  // where it leads a session of its own (as an escaped one does), and the start tells it from a
  // later process that took its id. A lock of its own: a start holds the one above until its
  // child's exec, and the last resort waits for no process.
  std::mutex signalled_mutex;
  std::unordered_map<pid_t, unsigned long long> signalled;
};

HeldChildren& held_children() {
  static auto* const held = new HeldChildren;  // used until the program's very end
  return *held;
}

std::string read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool write_text(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n;
  do n = ::write(fd, text.data(), text.size());
  while (n < 0 && errno == EINTR);
  ::close(fd);
  return n == static_cast<ssize_t>(text.size());
}

// This process's cgroup v2 path (as /proc/PID/cgroup writes it), "" when it has none.
std::string cgroup_path_of(pid_t pid) {
  std::string text;
  read_proc_file("/proc/" + std::to_string(pid) + "/cgroup", text);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("0::", 0) == 0) return line.substr(3);
  return "";
}

// Where the cgroup v2 hierarchy is mounted, which of its folders is that mount's root, and
// whether a cgroup namespace is a boundary there (nsdelegate: a process cannot move itself to
// a cgroup outside its namespace's root).
bool cgroup2_mount(std::string& mount_point, std::string& root, bool& delegates) {
  std::istringstream lines(read_small_file("/proc/self/mountinfo"));
  for (std::string line; std::getline(lines, line);) {
    std::size_t dash = line.find(" - ");
    if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
    std::istringstream fields(line.substr(0, dash));
    std::string id, parent, device;
    fields >> id >> parent >> device >> root >> mount_point;
    std::string options = line.substr(line.rfind(' ') + 1);
    delegates = ("," + options + ",").find(",nsdelegate,") != std::string::npos;
    return !mount_point.empty();
  }
  return false;
}

// The state of containment for the program: its form, decided at first use, and the cgroups.
struct Containment {
  std::mutex mutex;
  bool decided = false;
  bool cgroups = false;
  // Contained children get a cgroup namespace of their own, and the hierarchy makes it a
  // boundary: none of them can leave its cgroup.
  bool namespaces = false;
  std::string why;            // the reason the cgroup form is not used
  std::string base;           // the folder this process's run cgroups are made in
  std::string own;            // that folder's path as /proc/PID/cgroup writes it
  std::uint64_t serial = 0;
  std::vector<std::string> leftovers;  // run cgroups to remove once they are empty
  // Emptied run cgroups kept for the next runs, with their cgroup.procs open: a start then
  // makes and removes nothing.
  std::vector<std::pair<std::string, int>> spare;
  std::set<const ContainedRun*> live;
};

Containment& containment() {
  static auto* const state = new Containment;  // used until the program's very end
  return *state;
}

bool populated(const std::string& dir) {
  return read_small_file(dir + "/cgroup.events").find("populated 1") != std::string::npos;
}

// Removes a folder of run cgroups and its runs, those of them that are empty.
void remove_empty_runs(const std::string& dir) {
  if (DIR* runs = ::opendir(dir.c_str())) {
    std::vector<std::string> inner;
    // The probe's own cgroup too: a start that died while probing leaves it behind.
    while (dirent* item = ::readdir(runs))
      if (std::string_view name = item->d_name; name.starts_with("run-") || name == "probe")
        inner.push_back(dir + "/" + item->d_name);
    ::closedir(runs);
    for (const std::string& run : inner) ::rmdir(run.c_str());
  }
  ::rmdir(dir.c_str());
}

// At a start: the cgroups that this program's earlier processes left behind (one killed, or
// that ended without its end) are ended (cgroup.kill, all they hold) and removed, so what a
// crashed back end had running ends at the next start.
void end_stale_cgroups(const std::string& parent, bool delegates) {
  DIR* folder = ::opendir(parent.c_str());
  if (!folder) return;
  std::vector<std::string> stale;
  std::vector<pid_t> owners;
  while (dirent* item = ::readdir(folder)) {
    std::string name = item->d_name;
    if (name.rfind("ferrowind-", 0) != 0) continue;
    pid_t pid = static_cast<pid_t>(std::atoi(name.c_str() + 10));
    if (pid > 0 && pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH) {
      stale.push_back(parent + "/" + name);
      owners.push_back(pid);
    }
  }
  ::closedir(folder);
  for (const std::string& dir : stale)
    if (populated(dir)) write_text(dir + "/cgroup.kill", "1");
  // Where a program could move itself out of its cgroup, what did so carries its mark.
  if (!delegates)
    for (pid_t owner : owners) end_marked_by(owner);
  // One second for all of them together, not one each: the first start waits on this.
  const auto until = Clock::now() + std::chrono::seconds(1);
  for (const std::string& dir : stale) {
    while (populated(dir) && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    remove_empty_runs(dir);
  }
}

// A child started into the cgroup, which writes itself into it and ends: whether the machine
// lets this process move its children (the cgroup can be made, entered and killed).
bool child_can_enter(const std::string& cgroup, bool& namespaces) {
  if (::access((cgroup + "/cgroup.kill").c_str(), W_OK) != 0) return false;
  int procs = ::open((cgroup + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
  if (procs < 0) return false;
  pid_t pid;
  {
    auto lock = lock_held_children();
    pid = ::fork();
    if (pid == 0) {
      if (::write(procs, "0", 1) != 1) ::_exit(1);
      ::_exit(::unshare(CLONE_NEWCGROUP) == 0 ? 0 : 2);
    }
    if (pid > 0) hold_child(pid);
  }
  ::close(procs);
  if (pid < 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  release_child(pid);
  namespaces = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return WIFEXITED(status) && WEXITSTATUS(status) != 1;
}

// Makes this process's folder of run cgroups (again, after the program's end was gathered).
bool make_base(Containment& c) {
  if (::mkdir(c.base.c_str(), 0755) == 0 || errno == EEXIST) return true;
  return false;
}

void decide(Containment& c) {
  if (c.decided) return;
  c.decided = true;
  std::string mount_point, root;
  bool delegates = false;
  // The form of a machine without cgroups, asked for on one that has them (to try that form).
  if (const char* form = std::getenv(kContainmentVariable.data());
      form && std::string_view(form) == "subreaper") {
    c.why = std::string(kContainmentVariable) + "=subreaper";
    return;
  }
  if (!cgroup2_mount(mount_point, root, delegates)) {
    c.why = "no cgroup v2 hierarchy";
    return;
  }
  std::string own = cgroup_path_of(::getpid());
  if (own.empty()) {
    c.why = "no cgroup v2 path";
    return;
  }
  std::string relative = own;
  if (root != "/" && relative.rfind(root, 0) == 0) relative = relative.substr(root.size());
  std::string parent = mount_point + (relative == "/" ? "" : relative);
  end_stale_cgroups(parent, delegates);
  std::random_device random;
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(random()));
  std::string name = "ferrowind-" + std::to_string(::getpid()) + "-" + suffix;
  c.base = parent + "/" + name;
  c.own = (own == "/" ? "" : own) + "/" + name;
  if (!make_base(c)) {
    c.why = "cannot make a cgroup under " + parent + ": " + std::strerror(errno);
    return;
  }
  const std::string probe = c.base + "/probe";
  bool usable = ::mkdir(probe.c_str(), 0755) == 0 && child_can_enter(probe, c.namespaces);
  ::rmdir(probe.c_str());
  if (!usable) {
    c.why = "cannot move a process into a cgroup under " + parent;
    ::rmdir(c.base.c_str());
    return;
  }
  c.cgroups = true;
  c.namespaces = c.namespaces && delegates;
  // A program that ends without its end gathered (a test, a one-shot command) leaves no empty
  // cgroup behind; one still holding a process stays until a later start finds it empty.
  std::atexit([] { remove_empty_runs(containment().base); });
}

void remove_leftovers(Containment& c) {
  std::erase_if(c.leftovers, [](const std::string& dir) {
    return ::rmdir(dir.c_str()) == 0 || errno == ENOENT;
  });
}

unsigned long long boot_ticks_now() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const long ticks = ::sysconf(_SC_CLK_TCK);
  return static_cast<unsigned long long>(now.tv_sec) * static_cast<unsigned long long>(ticks) +
         static_cast<unsigned long long>(now.tv_nsec) / (1'000'000'000ULL / static_cast<unsigned long long>(ticks));
}

// The pids in a cgroup and its descendants.
std::size_t count_processes(const std::string& dir) {
  std::size_t count = 0;
  std::istringstream pids(read_small_file(dir + "/cgroup.procs"));
  for (std::string line; std::getline(pids, line);) count += !line.empty();
  if (DIR* folder = ::opendir(dir.c_str())) {
    std::vector<std::string> inner;
    while (dirent* item = ::readdir(folder))
      if (item->d_type == DT_DIR && item->d_name[0] != '.') inner.push_back(dir + "/" + item->d_name);
    ::closedir(folder);
    for (const std::string& child : inner) count += count_processes(child);
  }
  return count;
}

}  // namespace

std::unique_lock<std::mutex> lock_held_children() {
  return std::unique_lock<std::mutex>(held_children().mutex);
}

void hold_child(pid_t pid) { held_children().pids.insert(pid); }

bool is_held_child(pid_t pid) { return held_children().pids.count(pid) != 0; }

void note_signalled(const ProcessEntry& process) {
  HeldChildren& h = held_children();
  std::lock_guard lock(h.signalled_mutex);
  h.signalled[process.pid] = process.started;
}

void release_child(pid_t pid) {
  auto lock = lock_held_children();
  held_children().pids.erase(pid);
}

std::shared_ptr<ContainedRun> start_contained_run(bool keep_left_running) {
  become_subreaper();
  start_orphan_reaper();
  auto run = std::make_shared<ContainedRun>();
  run->keep_left_running = keep_left_running;
  run->mark = new_tree_mark();
  run->started = boot_ticks_now();
  Containment& c = containment();
  std::lock_guard lock(c.mutex);
  decide(c);
  if (c.cgroups) {
    run->namespaced = c.namespaces;
    if (!c.spare.empty()) {
      std::tie(run->cgroup, run->procs_fd) = c.spare.back();
      c.spare.pop_back();
      c.live.insert(run.get());
      return run;
    }
    remove_leftovers(c);
    const std::string dir = c.base + "/run-" + std::to_string(++c.serial);
    if (!make_base(c) || (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST))
      throw std::system_error(errno, std::generic_category(), "cgroup");
    run->procs_fd = ::open((dir + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
    if (run->procs_fd < 0) {
      int error = errno;
      ::rmdir(dir.c_str());
      throw std::system_error(error, std::generic_category(), "cgroup");
    }
    run->cgroup = dir;
  }
  c.live.insert(run.get());
  return run;
}

ContainedRun::~ContainedRun() {
  Containment& c = containment();
  // An emptied cgroup is kept for a later run (a few at most); one still holding what the run
  // left is removed once it is empty.
  const bool reusable = !cgroup.empty() && procs_fd >= 0 && !populated(cgroup);
  if (keep_left_running && cgroup.empty()) {
    try {
      note_users_leftovers(*this);
    } catch (...) {
    }
  }
  std::lock_guard lock(c.mutex);
  c.live.erase(this);
  if (reusable && c.spare.size() < 16) {
    c.spare.emplace_back(cgroup, procs_fd);
    return;
  }
  if (procs_fd >= 0) ::close(procs_fd);
  if (!cgroup.empty() && ::rmdir(cgroup.c_str()) != 0 && errno != ENOENT)
    c.leftovers.push_back(cgroup);
}

std::vector<std::string> live_run_marks() {
  Containment& c = containment();
  std::lock_guard lock(c.mutex);
  std::vector<std::string> marks;
  for (const ContainedRun* run : c.live) marks.push_back(run->mark);
  return marks;
}

std::vector<unsigned long long> live_kept_runs_started(const ContainedRun* asking) {
  Containment& c = containment();
  std::lock_guard lock(c.mutex);
  std::vector<unsigned long long> started;
  for (const ContainedRun* run : c.live)
    if (run->keep_left_running && run != asking) started.push_back(run->started);
  return started;
}

bool kill_run_cgroup(const ContainedRun& run) {
  return write_text(run.cgroup + "/cgroup.kill", "1");
}

bool run_cgroup_populated(const ContainedRun& run) { return populated(run.cgroup); }

bool wait_run_cgroup_empty(const ContainedRun& run, std::chrono::milliseconds bound) {
  const auto until = Clock::now() + bound;
  for (auto pause = std::chrono::microseconds(100); populated(run.cgroup);) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(5000));
  }
  return true;
}

std::size_t end_run_cgroups(bool wait) {
  Containment& c = containment();
  std::string base;
  {
    std::lock_guard lock(c.mutex);
    if (!c.cgroups) return 0;
    base = c.base;
  }
  const std::size_t count = count_processes(base);
  if (count > 0) write_text(base + "/cgroup.kill", "1");
  if (!wait) return count;
  for (auto until = Clock::now() + std::chrono::seconds(1);
       populated(base) && Clock::now() < until;) {
    reap_orphans();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  reap_orphans();
  std::lock_guard lock(c.mutex);
  for (auto& [dir, procs] : c.spare) {
    ::close(procs);
    ::rmdir(dir.c_str());
  }
  c.spare.clear();
  remove_leftovers(c);
  // The live runs keep their cgroups (a later child may still be started in the program); the
  // folder goes when none is left, and is made again by the next start.
  if (c.live.empty() && c.leftovers.empty()) ::rmdir(base.c_str());
  return count;
}

void reap_orphans() {
  const pid_t self = ::getpid();
  bool cgroups;
  std::string own;
  {
    Containment& c = containment();
    std::lock_guard lock(c.mutex);
    cgroups = c.cgroups;
    own = c.own + "/";
  }
  std::unique_lock<std::mutex> lock = lock_held_children();
  // An orphan of a contained child is in a run cgroup (the cgroup form). Any other child this
  // process did not start itself that leads neither a group nor a session and is not in this
  // process's group is an orphan too: a child another part of the program forked (a terminal's
  // shell) leads its own session, one a library started stays in this process's group.
  const pid_t own_group = ::getpgrp();
  HeldChildren& h = held_children();
  auto is_orphan = [&](pid_t pid) {
    if (is_held_child(pid)) return false;
    if (cgroups && cgroup_path_of(pid).rfind(own, 0) == 0) return true;
    auto entry = read_process_entry(pid);
    if (!entry || entry->ppid != self) return false;
    {
      std::lock_guard signalled(h.signalled_mutex);
      if (auto it = h.signalled.find(pid); it != h.signalled.end() && it->second == entry->started)
        return true;
    }
    return entry->group != pid && entry->session != pid && entry->group != own_group;
  };
  auto reap = [&](pid_t pid) {
    if (::waitpid(pid, nullptr, WNOHANG) != pid) return;
    std::lock_guard signalled(h.signalled_mutex);
    h.signalled.erase(pid);
  };
  // The ended children one by one while the first in line is an orphan; a look at the table
  // when a child held for its owner (or another's) stands first.
  bool look_at_table = false;
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) break;
    if (!is_orphan(info.si_pid)) {
      look_at_table = true;
      break;
    }
    reap(info.si_pid);
  }
  if (!look_at_table) return;
  // The children are looked at without the lock, which every start and every owner's reap
  // takes: only each ended one is told and reaped under it.
  lock.unlock();
  std::vector<pid_t> ended;
  for (pid_t pid : own_children())
    if (auto entry = read_process_entry(pid); entry && entry->state == 'Z') ended.push_back(pid);
  for (pid_t pid : ended) {
    lock.lock();
    if (is_orphan(pid)) reap(pid);
    lock.unlock();
  }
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

bool contained_cannot_leave() {
  Containment& c = containment();
  std::lock_guard lock(c.mutex);
  decide(c);
  return c.cgroups && c.namespaces;
}

bool containment_by_cgroups() {
  Containment& c = containment();
  std::lock_guard lock(c.mutex);
  decide(c);
  return c.cgroups;
}

std::string containment_description() {
  Containment& c = containment();
  std::lock_guard lock(c.mutex);
  decide(c);
  if (c.cgroups)
    return "a cgroup of their own under " + c.base +
           (c.namespaces ? ", in a cgroup namespace of their own"
                         : " (and, since the hierarchy is not mounted with nsdelegate, by an "
                           "inherited mark for what moves itself out)");
  return "the subreaper form, by an inherited mark (" + c.why + ")";
}

}  // namespace halcyra::platform
