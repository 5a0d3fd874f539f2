// How contained children are kept (ChildOptions::contain), and the reaping of what is handed to
// this process. Where the machine lets this process make cgroups (a cgroup v2 subtree of its
// own, delegated or as the superuser), each contained child runs in a cgroup of its own,
// entered before its exec: nothing it starts can leave it by clearing its environment or by a
// new session, and cgroup.kill ends all of it at once. Elsewhere the subreaper form of
// child_tree.cpp finds a tree by its environment mark, its parents, group and session.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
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
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/process/child_process.hpp"
#include "platform/process/child_process_internal.hpp"
#include "platform/process/containment.hpp"
#include "util/hash.hpp"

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

// What names a data folder in the names of its back end's cgroups, "0" for none: a start ends
// what a dead back end of its own folder left, and lets a git another folder's left finish.
std::string& containment_folder_key() {
  static auto* const key = new std::string("0");
  return *key;
}

// A folder of run cgroups of this program: "ferrowind-PID-STARTED-FOLDER-RANDOM" (an earlier
// build's "ferrowind-PID-RANDOM" names no start and no folder).
struct CgroupOwner {
  pid_t pid = 0;
  unsigned long long started = 0;  // 0: not named
  std::string folder;              // "" : not named
};

std::optional<CgroupOwner> owner_of_cgroup(std::string_view name) {
  if (!name.starts_with("ferrowind-")) return std::nullopt;
  std::vector<std::string_view> fields;
  for (std::string_view rest = name.substr(10);;) {
    std::size_t dash = rest.find('-');
    fields.push_back(rest.substr(0, dash));
    if (dash == std::string_view::npos) break;
    rest = rest.substr(dash + 1);
  }
  CgroupOwner owner;
  owner.pid = static_cast<pid_t>(std::atoi(std::string(fields[0]).c_str()));
  if (owner.pid <= 0) return std::nullopt;
  if (fields.size() == 4) {
    owner.started = std::strtoull(std::string(fields[1]).c_str(), nullptr, 10);
    owner.folder = std::string(fields[2]);
  }
  return owner;
}

// Whether the back end that made the cgroup still runs: its id taken by a later process (its
// start differs) is no longer it.
bool owner_alive(const CgroupOwner& owner) {
  if (::kill(owner.pid, 0) != 0 && errno == ESRCH) return false;
  if (owner.started == 0) return true;
  auto entry = read_process_entry(owner.pid);
  return !entry || entry->started == owner.started;
}

// The processes in a cgroup and its descendants.
void cgroup_pids(const std::string& dir, std::vector<pid_t>& pids) {
  std::istringstream lines(read_small_file(dir + "/cgroup.procs"));
  for (std::string line; std::getline(lines, line);)
    if (pid_t pid = static_cast<pid_t>(std::atoi(line.c_str())); pid > 0) pids.push_back(pid);
  if (DIR* folder = ::opendir(dir.c_str())) {
    std::vector<std::string> inner;
    while (dirent* item = ::readdir(folder))
      if (item->d_type == DT_DIR && item->d_name[0] != '.') inner.push_back(dir + "/" + item->d_name);
    ::closedir(folder);
    for (const std::string& child : inner) cgroup_pids(child, pids);
  }
}

// The gits among them ("git", "git-remote-https", …): a git a dead back end left (the reset
// under a stash, a checkout) is writing the user's work tree and index, and is let finish.
std::vector<pid_t> gits_among(const std::vector<pid_t>& pids) {
  std::vector<pid_t> gits;
  for (pid_t pid : pids) {
    std::string comm;
    if (read_proc_file("/proc/" + std::to_string(pid) + "/comm", comm) && comm.starts_with("git"))
      gits.push_back(pid);
  }
  return gits;
}

// Waits until one of the processes ends, woken by its end (its pidfd), or `until` passes:
// answers whether one ended. They are not this process's children (a dead back end's orphans),
// so the reaper never sees them end. Where the system gives no pidfd, a short pause stands in
// for the wake.
bool wait_for_an_end(const std::vector<pid_t>& pids, Clock::time_point until) {
  std::vector<pollfd> ends;
  auto close_all = [&] {
    for (const pollfd& end : ends) ::close(end.fd);
  };
  for (pid_t pid : pids) {
    errno = 0;
    const int fd = open_pidfd(pid);
    if (fd >= 0) {
      ends.push_back({fd, POLLIN, 0});
      continue;
    }
    close_all();
    if (errno == ESRCH) return true;  // it has ended already
    const auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(5)));
    return true;
  }
  int ready = 0;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) break;
    ready = ::poll(ends.data(), ends.size(),
                   static_cast<int>(std::min<long long>(left.count(), 60'000)));
    if (ready != 0 && !(ready < 0 && errno == EINTR)) break;
    ready = 0;
  }
  close_all();
  return ready > 0;
}

struct StaleSweep {
  std::mutex mutex;
  bool done = false;
};

StaleSweep& stale_sweep() {
  static auto* const sweep = new StaleSweep;
  return *sweep;
}

// How long a git a dead back end left is waited for, and the grace after its SIGTERM.
constexpr auto kLeftGitWait = std::chrono::seconds(20);
constexpr auto kLeftGitGrace = std::chrono::seconds(2);

// At a start: the cgroups that this program's earlier processes left behind (one killed, or
// that ended without its end) are ended and removed, so what a crashed back end had running
// ends at the next start. A git among what they hold is first let finish (within a bound, then
// SIGTERM and a grace): killed mid-write it would leave a work-tree file cut short. The gits a
// dead back end of another data folder left are not waited for here: they go on, and that
// cgroup is ended by a later start once they have finished. Answers a line for the log for each
// end.
std::vector<std::string> end_stale_cgroups(const std::string& parent, bool delegates) {
  std::vector<std::string> said;
  DIR* folder = ::opendir(parent.c_str());
  if (!folder) return said;
  struct Stale {
    std::string dir;
    CgroupOwner owner;
    bool own_folder;
  };
  std::vector<Stale> stale;
  while (dirent* item = ::readdir(folder)) {
    auto owner = owner_of_cgroup(item->d_name);
    if (!owner || owner->pid == ::getpid() || owner_alive(*owner)) continue;
    const bool own_folder = owner->folder.empty() || owner->folder == containment_folder_key();
    stale.push_back({parent + "/" + item->d_name, *owner, own_folder});
  }
  ::closedir(folder);
  if (stale.empty()) return said;

  auto describe = [](const Stale& s) {
    return "a back end no longer running (pid " + std::to_string(s.owner.pid) + ")";
  };
  // The gits first: waited for together, one bound for all.
  std::vector<Stale> ending;
  for (Stale& s : stale) {
    std::vector<pid_t> pids;
    cgroup_pids(s.dir, pids);
    std::vector<pid_t> gits = gits_among(pids);
    if (!gits.empty() && !s.own_folder) {
      said.push_back("left " + std::to_string(gits.size()) + " git process(es) that " + describe(s) +
                     " of another data folder started running in " + s.dir);
      continue;
    }
    ending.push_back(std::move(s));
  }
  const auto start = Clock::now();
  auto gits_left = [&] {
    std::vector<pid_t> all;
    for (const Stale& s : ending) {
      std::vector<pid_t> pids;
      cgroup_pids(s.dir, pids);
      for (pid_t pid : gits_among(pids)) all.push_back(pid);
    }
    return all;
  };
  std::vector<pid_t> gits = gits_left();
  const bool waited = !gits.empty();
  while (!gits.empty() && wait_for_an_end(gits, start + kLeftGitWait)) gits = gits_left();
  if (waited) {
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    said.push_back(gits.empty()
                       ? "waited " + std::to_string(took.count()) +
                             " ms for the git that a back end no longer running left to finish"
                       : "a git that a back end no longer running left did not finish within " +
                             std::to_string(kLeftGitWait.count()) + " s: sent it SIGTERM");
  }
  if (!gits.empty()) {
    for (pid_t pid : gits) ::kill(pid, SIGTERM);
    const auto grace_until = Clock::now() + kLeftGitGrace;
    while (!gits.empty() && wait_for_an_end(gits, grace_until)) gits = gits_left();
  }
  for (const Stale& s : ending)
    if (populated(s.dir)) {
      std::vector<pid_t> pids;
      cgroup_pids(s.dir, pids);
      write_text(s.dir + "/cgroup.kill", "1");
      said.push_back("ended " + std::to_string(pids.size()) + " process(es) that " + describe(s) +
                     " left running");
    }
  // Where a program could move itself out of its cgroup, what did so carries its mark.
  if (!delegates)
    for (const Stale& s : ending) end_marked_by(s.owner.pid);
  // One second for all of them together, not one each: the first start waits on this.
  const auto until = Clock::now() + std::chrono::seconds(1);
  for (const Stale& s : ending) {
    while (populated(s.dir) && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    remove_empty_runs(s.dir);
  }
  return said;
}

// Where this process's cgroups go: the folder of its own cgroup in the mounted hierarchy, "" where
// it has none.
struct CgroupPlace {
  std::string parent;  // the folder run cgroups' folders are made in
  std::string own;     // this process's cgroup as /proc/PID/cgroup writes it
  bool delegates = false;
  std::string why;     // why there is no place
};

CgroupPlace cgroup_place() {
  CgroupPlace place;
  std::string mount_point, root;
  if (!cgroup2_mount(mount_point, root, place.delegates)) {
    place.why = "no cgroup v2 hierarchy";
    return place;
  }
  place.own = cgroup_path_of(::getpid());
  if (place.own.empty()) {
    place.why = "no cgroup v2 path";
    return place;
  }
  std::string relative = place.own;
  if (root != "/" && relative.rfind(root, 0) == 0) relative = relative.substr(root.size());
  place.parent = mount_point + (relative == "/" ? "" : relative);
  return place;
}

// The sweep of what dead back ends left, once a process.
std::vector<std::string> sweep_stale_once(const CgroupPlace& place) {
  StaleSweep& sweep = stale_sweep();
  std::lock_guard lock(sweep.mutex);
  if (sweep.done || place.parent.empty()) return {};
  sweep.done = true;
  return end_stale_cgroups(place.parent, place.delegates);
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
  // The form of a machine without cgroups, asked for on one that has them (to try that form).
  if (const char* form = std::getenv(kContainmentVariable.data());
      form && std::string_view(form) == "subreaper") {
    c.why = std::string(kContainmentVariable) + "=subreaper";
    return;
  }
  CgroupPlace place = cgroup_place();
  if (place.parent.empty()) {
    c.why = place.why;
    return;
  }
  const std::string& parent = place.parent;
  sweep_stale_once(place);
  std::random_device random;
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(random()));
  unsigned long long started = 0;
  if (auto self = read_process_entry(::getpid())) started = self->started;
  std::string name = "ferrowind-" + std::to_string(::getpid()) + "-" + std::to_string(started) +
                     "-" + containment_folder_key() + "-" + suffix;
  c.base = parent + "/" + name;
  c.own = (place.own == "/" ? "" : place.own) + "/" + name;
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
  c.namespaces = c.namespaces && place.delegates;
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

void set_containment_folder(const std::filesystem::path& data_dir) {
  char key[16];
  std::snprintf(key, sizeof key, "%08x", util::fnv1a(data_dir.lexically_normal().string()));
  Containment& c = containment();
  std::lock_guard lock(c.mutex);
  // Named once, before the first contained child: the cgroups' names carry it.
  if (!c.decided) containment_folder_key() = key;
}

std::vector<std::string> end_what_dead_back_ends_left() {
  if (const char* form = std::getenv(kContainmentVariable.data());
      form && std::string_view(form) == "subreaper")
    return {};
  return sweep_stale_once(cgroup_place());
}

bool containment_started() {
  Containment& c = containment();
  std::lock_guard lock(c.mutex);
  return c.decided;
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
