// What the pieces of the child-process runner (child_process.hpp) share: the pidfd a reader or
// the reaper waits on, the children this process holds for their owners, and what starting and
// ending a contained child asks of the containment code. Starting a child and its handle are in
// child_process.cpp, the reaper in child_reaper.cpp, the cgroup form of containment and the
// orphan reaping in child_containment.cpp, and the subreaper form's process trees in
// child_tree.cpp; the readers of a child's output are in child_output.cpp.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace halcyra::platform {

// A descriptor that becomes readable when the process ends; -1 where the system has none.
int open_pidfd(pid_t pid);

// One line of the process table: what /proc/PID/stat says about the process.
struct ProcessEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t group = 0;
  pid_t session = 0;
  char state = '?';
  unsigned long long started = 0;  // clock ticks since boot
};
std::optional<ProcessEntry> read_process_entry(pid_t pid);
// Every process of the machine: read only where nothing narrower can hold what is looked for
// (a start that ends what a back end no longer running left).
std::vector<ProcessEntry> process_table();
// The children of a process (of all its threads), ended ones included, and those of this
// process: far fewer to read than the whole table.
std::vector<pid_t> children_of(pid_t pid);
std::vector<pid_t> own_children();
// A small file of /proc read whole; false when it cannot be opened.
bool read_proc_file(const std::string& path, std::string& out);
// How many entries of /proc this facility has opened so far, for a test that counts what a
// run's end reads.
std::uint64_t proc_entries_opened();

// The children this process started itself, whose owners wait for them by their id: the orphan
// reaper never takes one. The lock is held across a start, so that a child is held before it
// can end; the reaper holds it while it reaps.
std::unique_lock<std::mutex> lock_held_children();
void hold_child(pid_t pid);  // with the lock held
bool is_held_child(pid_t pid);  // with the lock held
// Once the child's owner (or the reaper on its behalf) has reaped it.
void release_child(pid_t pid);

// The containment of one contained child, from its start until its handle goes.
struct ContainedRun {
  // The environment mark of its tree (every form sets it; the subreaper form finds by it).
  std::string mark;
  // The run's cgroup folder in the cgroup form, "" otherwise.
  std::string cgroup;
  // Its cgroup.procs, which the child writes itself into before its exec (-1: none).
  int procs_fd = -1;
  // The child also gets a cgroup namespace of its own: nothing of it can leave the cgroup.
  bool namespaced = false;
  // When it started, in clock ticks since boot (the subreaper form gives it the orphans that
  // arrive later and that no other run claims).
  unsigned long long started = 0;
  // What the child leaves running once it ended is the user's (ChildOptions::keep_left_running).
  bool keep_left_running = false;
  ContainedRun() = default;
  ContainedRun(const ContainedRun&) = delete;
  ContainedRun& operator=(const ContainedRun&) = delete;
  // The cgroup is kept for a later run once empty; one that still holds what the run left
  // running is removed later (at a later start, at the program's end).
  ~ContainedRun();
};

// Readies a contained child that is about to start: this process the subreaper of its
// descendants, the orphan reaper running, and, in the cgroup form, a cgroup of its own.
// Throws std::system_error when the run's cgroup cannot be made.
std::shared_ptr<ContainedRun> start_contained_run(bool keep_left_running);
// The runs whose handles live (the subreaper form: an orphan carrying one's mark is its own).
std::vector<std::string> live_run_marks();
// When each live run that keeps what it leaves running (ChildOptions::keep_left_running)
// started, in clock ticks since boot: an orphan without a mark that came up after one of them
// may be that run's, a user's program, and is never taken for another run's leftover. `asking`,
// the run whose leftovers are looked for, is not counted: what it left is its own.
std::vector<unsigned long long> live_kept_runs_started(const ContainedRun* asking);

// The subreaper form, as a run that keeps what it leaves goes (its handle's end): the orphans
// without a mark handed here since it began are noted as the user's, so none is taken later for
// another run's leftover (`is_users_leftover`: by id and start, while it runs).
void note_users_leftovers(const ContainedRun& run);
bool is_users_leftover(const ProcessEntry& process);

// A terminal's shell started (platform::Pty), and when each that still runs began: what it
// runs may clear its environment and leave its session, and is then told from a run's leftover
// only by its start (see live_kept_runs_started).
void note_terminal_shell(pid_t pid);
std::vector<unsigned long long> live_terminal_shells_started();
bool is_terminal_shell(const ProcessEntry& process);

// Whether contained children get cgroups of their own here (decided at first use).
bool containment_by_cgroups();
// Whether, besides, none of them can move itself out of its cgroup (a cgroup namespace that
// the hierarchy takes for a boundary).
bool contained_cannot_leave();
// The cgroup form: kills every process in the run's cgroup at once (cgroup.kill; forks under
// way included). Answers false when the kill could not be written.
bool kill_run_cgroup(const ContainedRun& run);
// Whether anything lives in the run's cgroup.
bool run_cgroup_populated(const ContainedRun& run);
// The cgroup form where a process of the run could have moved itself out of its cgroup (no
// namespace of its own): ends whatever carries the run's mark or sits in the group or session
// of `root` (the run's child, killed already and not yet reaped, so its id names no other; -1
// when it has been reaped). Called after the cgroup's kill.
void end_what_left_run_cgroup(const ContainedRun& run, pid_t root, bool by_group);
// Waits, at most the bound, until nothing is left in the run's cgroup; false when the bound
// came first.
bool wait_run_cgroup_empty(const ContainedRun& run, std::chrono::milliseconds bound);
// The cgroup form at the program's end: kills every process of every run; with wait, waits
// (about a second at most) until they are gone, reaps them and removes the cgroups. Answers how
// many processes were in them.
std::size_t end_run_cgroups(bool wait);

// Whether anything of what a run whose child has ended left running still lives, as
// ChildProcess::end_what_is_left would find it (`root`: the group the child led, -1 for none).
bool run_left_anything(const ContainedRun& run, pid_t root);

// Ends every process carrying the mark of a contained child of the process `owner` (one that
// ended: what its children moved out of their cgroups). Answers how many were signalled.
std::size_t end_marked_by(pid_t owner);

// Whether the containment was made (at the first contained child, or a question about its
// form): before that, no child of this process is contained, nor anything handed to it.
bool containment_started();

// Takes note of a process the exit's last resort signalled, before its kill: once
// handed here and ended it is an orphan for reap_orphans, whatever group or session it leads.
void note_signalled(const ProcessEntry& process);
// Reaps every child handed to this process (an orphan of a child) that has ended; never one
// held for its owner. Run by the reaper at each SIGCHLD.
void reap_orphans();
// The reaper's part: a SIGCHLD handler that wakes it to reap orphans (made once; called at each
// contained start, which puts the handler back in place where a library put its own there, the
// library's then called after it).
void start_orphan_reaper();
// Makes this process the subreaper of its descendants (once).
void become_subreaper();
// A new mark for a contained child's tree, unique within the program.
std::string new_tree_mark();

}  // namespace halcyra::platform
