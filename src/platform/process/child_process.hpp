// Running other programs: the one place that starts a child process with pipes. A child with
// piped output, started in a process group or session of its own, for one-shot runs that must
// be waited for with a limit, drained while they run and killed as a whole (git, one-shot
// shell commands); run_capture for a short run that only needs the outputs; the PATH look-up
// and the environment every child (the terminal's included) is started with. Every child is
// contained (ChildOptions::contain) unless its caller hands it to the desktop: it keeps
// everything it starts, also what leaves its group or session, as part of itself, kill_tree
// finds and ends it all, and end_contained_children ends what is left of every contained child
// at the program's exit. ChildProcess::wait_until is the one wait for a child's end with a
// limit: woken by the end itself (its pidfd), by the deadline or by one descriptor more (a
// cancel, a stop), never at an interval. The readers of a child's output stop once the child
// itself has ended (OutputDrain of a child: at most a grace later), and so does a write into its
// input (write_to_child_input), so a descendant that still holds a pipe holds no one.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace halcyra::platform {

// What a helper program's output may fill unless its caller sets another bound: standard
// output and error together, per run. Far above what any helper prints in normal use, far
// below what would endanger the process.
inline constexpr std::size_t kDefaultOutputLimit = 256u << 20;
// The output limit of a child whose output is read only for why it failed
// (ChildOptions::keep_reasons_past_limit): its reasons and last lines, never the whole.
inline constexpr std::size_t kReasonsOutputLimit = 1u << 20;

// A run whose output went past its limit: the child was killed and its output dropped.
// The text names the program and the limit: "adb 的输出超过 256 MB 上限，已停止".
class OutputLimitError : public util::Error {
 public:
  OutputLimitError(const std::string& program, std::size_t limit);
};

// The text of OutputLimitError.
std::string output_limit_text(const std::string& program, std::size_t limit);

// A start whose program path, argument, working folder or environment name or value holds a
// NUL: the program gets each as a C string and would read it only up to the NUL ("a\0b" would
// search for "a"), so nothing is started. A std::system_error with EINVAL, so every caller's
// usual start failure covers it; what() is the text alone, naming the place: "argument 3 of rg
// contains a NUL character (\u0000)", "value of HOME in the environment of git contains …";
// the code's message (util::os_error_text of it) names the NUL without the place.
class NulInChildArgument : public std::system_error {
 public:
  explicit NulInChildArgument(std::string text);
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// Throws NulInChildArgument when anything a start hands the program holds a NUL: argv (argv[0]
// the program), the working folder, an environment change's name or value. Every start checks
// with it before anything is made (ChildProcess::spawn, and so every run built on it, and
// Pty::start).
void refuse_nul_in_start(
    const std::vector<std::string>& argv, const std::optional<std::filesystem::path>& cwd,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& env);

// The program's full path when an executable of that name is on PATH (a name holding a "/"
// is taken as a path and only checked).
std::optional<std::filesystem::path> find_on_path(const std::string& program);

// What ends a write into a child's standard input short of its last byte, besides a reader
// that went away: the child's end (a descriptor readable once it has ended, as
// ChildProcess::end_fd() or a ChildEndWatch's), a stop (any descriptor readable once raised)
// and a deadline. Any of them may be missing (-1, the clock's last point).
struct ChildInputEnd {
  int ended = -1;
  int stopped = -1;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

// The one write into a child's standard input: writes every byte, waiting for room in the pipe
// and for the child's end and the stop on the same wake, never at an interval. Once the child
// has ended (or the stop was raised) and the pipe has no room, it gives up with EPIPE, the error
// of a pipe with no reader: a program the child started that holds its input open unread holds
// no writer. A reader that went away gives EPIPE instead of raising SIGPIPE; the deadline's
// passing gives ETIMEDOUT. Answers 0, or the errno. Leaves the descriptor non-blocking.
int write_to_child_input(int fd, std::string_view bytes, const ChildInputEnd& end);

// The running program's own path.
std::filesystem::path current_executable();

// The inherited environment with the changes applied in order: a value sets the name, none
// removes it. Entries are "NAME=VALUE".
std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes);

struct ChildOptions {
  enum class Group { Inherit, NewGroup, NewSession };

  // argv[0] is the program: a path when it holds a "/", else looked up on PATH.
  std::vector<std::string> argv;
  // Working directory; the caller's own when absent.
  std::optional<std::filesystem::path> cwd;
  // Changes over the inherited environment, in order: a value sets the name, none removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  // A pipe for standard input; otherwise the child reads the null device.
  bool pipe_stdin = false;
  // Standard output and error go to the null device instead of pipes.
  bool discard_output = false;
  // Only standard error goes to the null device (a long-lived child whose error output
  // nobody reads must never block on a full pipe).
  bool discard_stderr = false;
  // Descriptors the child gets at 3, 4, ... in this order, beside its standard ones (a
  // browser's DevTools pipe: what it reads on 3, what it writes on 4). The caller's stay its
  // own, and no other descriptor of this process reaches the child.
  std::vector<int> extra_fds;
  // NewSession also detaches the child from any controlling terminal, so nothing it runs
  // can prompt on one.
  Group group = Group::NewGroup;
  // The most bytes of output run_child_to_end keeps (both pipes together), and the longest
  // line run_child_lines holds; past it the child is killed and OutputLimitError thrown.
  std::size_t output_limit = kDefaultOutputLimit;
  // For a child whose output is read only for why it failed (LibreOffice, the diagram
  // renderer): past output_limit run_child_to_end neither kills it nor throws, but keeps of each
  // stream its first reason lines and its newest lines, as a drain of OutputDrain::kOutputReasons
  // does, so its failure still leads with its own reason whatever it wrote before.
  // (kReasonsOutputLimit is output_limit enough for such a child.)
  bool keep_reasons_past_limit = false;
  // For a run_child_to_end whose output is shown up to a bound (a reply's text, a picture within
  // its budget): past output_limit the run stops there, the child's tree killed, keeping what
  // came up to the limit, and ChildResult::output_capped says so, in place of OutputLimitError.
  bool cut_output_at_limit = false;
  // With a value, run_child_to_end keeps at most so many bytes of standard error (what comes
  // past them is read and dropped) and output_limit bounds standard output alone (a binary
  // output beside the text of its errors).
  std::optional<std::size_t> stderr_limit;
  // For a program that tidies up when asked to end (git removes its lock files on SIGTERM,
  // never on SIGKILL): a run_child_to_end that ends the child at its time limit, its stop or the
  // program's end first sends SIGTERM to its group and waits up to this grace for the child's
  // own end (its end notice, no clock), then kills its tree as always. Zero: the kill at once.
  std::chrono::milliseconds terminate_grace{0};
  // Everything the child starts belongs to it and ends with it, whatever it does to its
  // environment, session or group: where the machine lets this process make cgroups, the child
  // enters a cgroup of its own before its exec (and a cgroup namespace of its own, so it cannot
  // move itself out), and kill_tree kills the cgroup whole; elsewhere its environment carries a
  // mark every descendant inherits, this process becomes the subreaper of what is orphaned below it, and kill_tree ends the marked
  // processes, the child's descendants and the orphans handed here during the run. Whatever is
  // left of it ends with this process, by any signal (a later start ends what a killed one
  // left). It is what starting a program means: only a program handed to the desktop to
  // outlive the back end (spawn_detached does that) or a server a tool starts for all its users
  // (the adb server that adb forks) is started with contain false.
  bool contain = true;
  // For a command whose background programs are the user's to keep (the agent's shell
  // commands, a workflow's script: a server started with "&"): what a contained child leaves
  // running once it has ended is not ended with its run or its handle
  // (ChildProcess::end_what_is_left), only by kill_tree (its cancel, its limit) and at the
  // program's exit. Every other job's leftovers end with it.
  bool keep_left_running = false;
  // The child gets a death signal besides its containment: SIGKILL once this process ends,
  // however it ends (a SIGKILL of the back end included, where nothing of ours runs to end it).
  // Every child is started by one thread that lives as long as the program, since the signal
  // follows the thread that started the child. Only spawn_detached, for a program handed to
  // the desktop to outlive the back end, sets it false. (What the child starts gets none: a
  // contained child's descendants end with its containment.)
  bool end_with_this_process = true;
  // The signal that death signal is: SIGKILL, or for a program that tidies up when asked to end
  // (git removes its lock files on SIGTERM) SIGTERM, the kill then left to what still holds the
  // child (the next start's end of the cgroups a dead process left, or its marked descendants).
  int death_signal = SIGKILL;
  // A child run_child_lines kills (its reader had enough, its time ran out) is reaped after the
  // call returns (ChildProcess::reap_in_background) instead of before: the caller's answer does
  // not wait the while a large child (ripgrep, its threads and mappings) takes to go, nor for
  // the kill itself, which the reaper sends at once; the run's exit code is then the kill's.
  bool reap_killed_later = false;
  // For a run_child_lines reader that takes all of the output: after each read the output
  // gathers for a moment (a millisecond, cut short by the child's end) before the next, so a
  // child that writes often in small pieces (ripgrep, a file's matches at a time) wakes the
  // reader far less often and its writes wake no one. A reader that stops early would see
  // its last line up to that moment later.
  bool gather_output = false;
  // For run_child_lines: a descriptor readable once the run's work is stopped (the caller left, a
  // cancel; platform::StopFd of a token), left unread. It ends the run as its time limit does
  // (the child's tree killed, after terminate_grace's SIGTERM when set), the result then
  // stopped and stop_ended. -1: none. (run_child_to_end takes its stop as an argument.)
  int stop_fd = -1;
};

// The environment variable that marks a contained child and its descendants.
inline constexpr std::string_view kChildTreeVariable = "HALCYRA_CHILD_TREE";
// The environment variable that marks what a terminal runs (platform::Pty's shell and all it
// starts) and what is started uncontained (contain false: handed to the desktop, a server for
// all its users): the user's own, never taken for a contained child's tree, so a job the user
// detached from a terminal (setsid, nohup … &) or a server an uncontained program forked,
// which this process adopts as the subreaper of its descendants, is neither ended by a child's
// kill_tree, nor by an unrelated run's end, nor at the program's exit.
inline constexpr std::string_view kTerminalVariable = "HALCYRA_TERMINAL";
// Set to "subreaper" in this process's environment, contained children are kept by the
// subreaper form even where cgroups could be made (the form of a machine without them).
inline constexpr std::string_view kContainmentVariable = "HALCYRA_CONTAINMENT";

struct ContainedRun;

// A started child. The pipes are the caller's to read and write; the process is reaped by
// wait() or try_wait(), or killed and reaped when the object goes without having been waited.
class ChildProcess {
 public:
  // Throws std::system_error with the errno of the failed start (missing program, missing
  // working directory, ...); NulInChildArgument (EINVAL) before anything starts when a piece of
  // the start holds a NUL.
  static ChildProcess spawn(const ChildOptions& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  int stdin_fd() const { return stdin_fd_; }
  int stdout_fd() const { return stdout_fd_; }
  int stderr_fd() const { return stderr_fd_; }
  void close_stdin();
  // Hands the output pipes over to the caller, who then closes them.
  std::pair<int, int> release_output_fds();

  // The exit code once the process ended (128 + the signal when a signal ended it), or none
  // while it runs. Throws std::system_error when waiting fails (ECHILD once the process was
  // left to reap_in_background).
  std::optional<int> try_wait();
  int wait();
  // The one wait for a child's end with a limit: waits until the child has ended, the deadline
  // has passed or `wake_fd` (any descriptor, an eventfd a cancel or stop raises; -1 for none)
  // has become readable, whichever comes first, woken by that event itself (the child's pidfd,
  // or where the system has none a notice its end raises), never at an interval. Answers the
  // exit code once the child has ended (reaped, as by try_wait); none when the deadline or
  // `wake_fd` came first, the caller then looking at its clock and its own descriptor (left
  // unread), so a watcher checks its limits and its cancel on one wake. Safe beside a kill_tree
  // or kill_group from another thread. Throws as try_wait does, or std::system_error when no
  // notice of the end can be had.
  std::optional<int> wait_until(std::chrono::steady_clock::time_point deadline, int wake_fd = -1);
  std::optional<int> wait_for(std::chrono::milliseconds limit, int wake_fd = -1);
  // A descriptor that becomes readable once the child has ended and stays so (its pidfd, made at
  // first use), for a caller that polls the child's end with descriptors of its own. The
  // object's: valid while it lives, never to be closed or read by the caller.
  int end_fd();
  // Leaves the process to the reaper, one thread living as long as the program that reaps
  // each process left to it once it has ended, however long that takes. The object then holds
  // no process: it neither signals, waits for nor kills it. For a child killed already whose
  // end the caller need not wait for, and for one meant to outlive the call. A pidfd of the
  // process the caller opened is taken over (closed in every case). Throws std::system_error,
  // the process still the object's, when no thread can be started.
  void reap_in_background(int pidfd = -1);
  // Whether the child or anything it started still lives (in the cgroup form anything in its
  // cgroup; in the subreaper form its group).
  bool anything_left();
  // Kills the child as kill_tree does and leaves it to the reaper, which for a child that is
  // not contained sends the kill itself: the caller does not wait for the kill to reach each
  // of the child's threads. Takes over a pidfd of the process as reap_in_background does, and
  // throws as it does, the process still the object's.
  void kill_and_reap_in_background(int pidfd = -1);
  // Sends the signal to the process group (or session) the child leads; to the child alone
  // when it shares the caller's group. SIGKILL to a contained child kills its whole tree as
  // kill_tree does (without waiting for its end). Answers errno, 0 on success. A reaped child
  // is never signalled (its id may belong to another process by then).
  int kill_group(int signal_number);
  // Kills the child's group with SIGKILL and, for a contained child, every process it started
  // wherever it went (its cgroup whole, its group and session, the processes carrying its mark;
  // in the subreaper form frozen first, so none can start more while they are gathered), and
  // answers once none of them is left (a bound of two seconds for one that cannot be stopped);
  // those of them that were handed to this process are reaped. Never signals a reaped child's
  // id.
  void kill_tree();
  // Once the child has ended and been reaped: ends what it left running in its containment (its
  // cgroup whole; in the subreaper form what carries its mark or sits in the group it led), and
  // answers once that is gone (a bound of two seconds). Every run helper calls it before it
  // answers, and the handle's end does, so what a job's child started ends with the job. Does
  // nothing while the child runs, for a child never contained, one left to the reaper, or one
  // started with keep_left_running.
  void end_what_is_left();

 private:
  ChildProcess() = default;
  int record_status(int status);
  // kill_tree, which with wait_for_end false does not wait for the end of what it killed.
  void end_tree_of_run(bool wait_for_end);

  pid_t pid_ = -1;
  bool own_group_ = false;
  // A contained child's containment (none when not contained).
  std::shared_ptr<ContainedRun> run_;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::mutex mutex_;
  std::optional<int> exit_code_;
  int end_fd_ = -1;  // end_fd(), made at first use
};

// Writes into the child's own standard input as write_to_child_input does, ended by the child's
// end, the deadline and the stop.
int write_to_child_input(ChildProcess& child, std::string_view bytes,
                         std::chrono::steady_clock::time_point deadline =
                             std::chrono::steady_clock::time_point::max(),
                         int stop_fd = -1);

// How long a drain of a child's output goes on reading once the child itself has ended, for
// what the programs it left running still write; their end of the pipes is never waited for.
inline constexpr std::chrono::milliseconds kOutputGrace{100};
// What a drain keeps of what comes in the grace beyond what the pipes held at the child's end
// (both pipes together): a program left running that writes without a pause adds no more.
inline constexpr std::size_t kGraceOutputBytes = 64 * 1024;
// The pace at which a drain reads, and drops, what the programs a child left running write
// once its output is complete: a writer faster than this waits on its full pipe (it is never
// closed on it, so it gets no SIGPIPE), and costs the back end a few reads a second.
inline constexpr std::size_t kLeftOutputBytesPerSecond = 32 * 1024;

// How many drains read on at once for programs a child left running (see OutputDrain).
inline constexpr int kMostLeftReaders = 32;

// Reads a child's two output pipes on a thread of its own, so that neither pipe can fill up and
// stall the child. Output read after discard() is dropped. Past limit bytes (both pipes
// together) the drain stops: what it kept is dropped, both pipes are closed (a child that
// writes on gets EPIPE) and overflowed() answers true.
class OutputDrain {
 public:
  // The drain of a child's output (the pipes are taken from it): it ends when both pipes have
  // ended, or at the latest `grace` after the child itself has ended, however long a
  // descendant holds them. The output is then what the pipes held at the child's end and at
  // most kGraceOutputBytes of what came in the grace; nothing later is added. Past its end the
  // pipes are still read, at kLeftOutputBytesPerSecond, and what comes is dropped (nothing the
  // child left running gets EPIPE; a fast writer waits on its full pipe) until they end, while
  // the object lives, once detached, or once it goes after the drain ended (an object that goes
  // before closes them). At most kMostLeftReaders drains read on so at once, counted by the
  // reading thread itself as the output is complete, whoever holds the drain then: past them
  // the pipes are closed, so programs left running hold no thread of ours, and no caller (a
  // detach included) can keep more.
  explicit OutputDrain(ChildProcess& child, std::size_t limit = kDefaultOutputLimit,
                       std::chrono::milliseconds grace = kOutputGrace);
  // What a drain of kOutputReasons keeps past its limit, in place of dropping the output: for a
  // child whose words are read for why it stopped (a browser that chatters before its fatal
  // line), the pipes are read on and each stream keeps the first of its reason lines
  // (platform::is_reason_line, within an eighth of the limit) and its newest lines (within
  // another eighth), so what it said is still at hand whatever it wrote before.
  struct ReasonsPastLimit {};
  static constexpr ReasonsPastLimit kOutputReasons{};
  OutputDrain(ChildProcess& child, std::size_t limit, ReasonsPastLimit);
  // The drain of two pipes, which ends at their end or at finish(); takes ownership of both
  // descriptors (either may be -1, none).
  OutputDrain(int stdout_fd, int stderr_fd, std::size_t limit = kDefaultOutputLimit);
  // The same, keeping past its limit what a drain of kOutputReasons keeps (for a program's words
  // that come through a pipe of the caller's own, such as a named pipe a launcher writes into).
  OutputDrain(int stdout_fd, int stderr_fd, std::size_t limit, ReasonsPastLimit);
  ~OutputDrain();
  OutputDrain(const OutputDrain&) = delete;
  OutputDrain& operator=(const OutputDrain&) = delete;

  // Waits until the drain ended; false when the deadline came first.
  bool wait_until(std::chrono::steady_clock::time_point deadline);
  void wait();
  void discard();
  // What was read so far (the whole output once wait() answered).
  std::pair<std::string, std::string> take();
  // Lets the reading thread go on alone; the object may then be destroyed at once. The bound
  // holds for it as for every drain: a drain of a child reads on past the child's end only as
  // one of kMostLeftReaders; a drain of bare pipes is one of them from now on, or ends now.
  void detach();
  // The child has ended: what its pipes hold now is read, then they are closed from this side
  // and the drain ends, though a descendant may still hold their other ends.
  void finish();
  // The output went past the limit and was dropped.
  bool overflowed() const { return shared_->overflowed.load(); }

  // What the drain and its thread share (the reading code's own).
  struct Shared {
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
    std::atomic<bool> discard{false};
    std::atomic<bool> overflowed{false};
    std::size_t limit = kDefaultOutputLimit;
    bool keep_reasons = false;  // a drain of kOutputReasons
    std::string out;
    std::string err;
    std::string out_reasons;  // the reason lines of what went past the limit
    std::string err_reasons;
    int wake_fd = -1;  // an eventfd that finish() raises
    int end_fd = -1;   // readable once the child has ended (-1: a drain of pipes alone)
    std::chrono::milliseconds grace{0};
    bool reading = true;  // the thread still reads (under mutex)
    bool counted = false;  // it reads on alone, one of kMostLeftReaders (under mutex)
    ~Shared();
  };

 private:
  static void run(std::shared_ptr<Shared> shared, int out_fd, int err_fd);
  void start(int stdout_fd, int stderr_fd, std::size_t limit);

  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// Runs a child to its end: writes input (when given) to its standard input while both
// outputs are read, all in the calling thread, so large inputs and outputs cannot deadlock.
// Output past options.output_limit kills the child's group and throws OutputLimitError (with
// options.keep_reasons_past_limit, the reasons and last lines are kept instead).
struct ChildResult {
  int exit_code = -1;
  std::string stdout_bytes;
  std::string stderr_bytes;
  // The errno of a failed write of the input (0 when the input went through whole).
  int input_error = 0;
  // The time limit struck: the child's group was killed and the output is what came before.
  bool timed_out = false;
  // stop_fd became readable: the child's tree was killed and the output is what came before.
  bool stopped = false;
  // ChildOptions::cut_output_at_limit: the output reached its limit, the child's tree was
  // killed, and the output is what came up to the limit.
  bool output_capped = false;
};
// Throws std::system_error when the child cannot be started or waited for. stop_fd, when
// given, is a descriptor (an eventfd a stop raises, left unread) that ends the run as the time
// limit does; so does the program's end (end_child_runs), the result then stopped. Either end
// is a kill of the child's tree, after ChildOptions::terminate_grace's SIGTERM when set. The run
// waits for the child itself (its end notice), never only for its pipes' end: a child that
// closed its output and runs on is still ended at its limit. Before it answers, what the child
// left running is ended (ChildProcess::end_what_is_left).
ChildResult run_child_to_end(ChildOptions options, const std::optional<std::string>& input,
                             std::optional<std::chrono::milliseconds> time_limit = std::nullopt,
                             int stop_fd = -1);

// Runs a child and hands its standard output to on_line one line at a time as it arrives
// (without the line feed; a last piece without one is a line too). on_line answers false once
// it has what it needs: the child (its group when it leads one) is then killed and reaped
// before the call returns (after it, with ChildOptions::reap_killed_later), so nothing past
// that point is read or kept. Standard error is kept up to stderr_limit bytes. Memory stays
// bounded by the longest line, which may not exceed options.output_limit (OutputLimitError,
// the child killed). Throws std::system_error when the child cannot be started or waited for.
struct LineRunResult {
  int exit_code = -1;  // the kill's (128 + 9) when stopped or out of time
  std::string stderr_bytes;
  bool stopped = false;  // on_line asked to stop before the output ended
  // The time limit struck: the child's group was killed; the lines before it were handed over.
  bool timed_out = false;
  // ChildOptions::stop_fd (or the program's end) ended the run: the child's tree was killed.
  bool stop_ended = false;
};
// input, when given, is written to the child's standard input, which is then closed (a
// tool's answers to its questions); with split_at_carriage_return a "\r" ends a line too
// (progress lines that redraw themselves). With time_limit a child still running when it
// passes is killed (its group when it leads one) and reaped, whether its output is still open
// or not; none means no limit. The program's end (end_child_runs) stops it as on_line would.
// What the child left running is ended before it answers.
LineRunResult run_child_lines(ChildOptions options,
                              const std::function<bool(std::string_view line)>& on_line,
                              std::size_t stderr_limit = 1 << 20,
                              const std::optional<std::string>& input = std::nullopt,
                              bool split_at_carriage_return = false,
                              std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

// The program's end for every run in flight and every later one: run_child_to_end and
// run_child_lines kill their child's tree and answer (stopped), so no run waits on a child past
// the exit's first step. Raised once by the program's exit, never lowered.
void end_child_runs();
bool child_runs_ended();

struct CaptureResult {
  int exit_code = -1;  // -1 when the program could not be started or was killed
  std::string stdout_text;
  std::string stderr_text;
};

// Runs argv[0] (looked up on PATH) with the arguments, no shell, in the caller's process
// group, and collects both outputs. A program that is not found, cannot be started or prints
// more than the default output limit gives exit code -1 and the reason in stderr_text.
CaptureResult run_capture(const std::vector<std::string>& argv);

// Starts a program that outlives the call and the back end (a file manager, a viewer, an
// installer the user asked for: what is handed to the desktop), never contained and without a
// death signal: its output
// goes to the null device and the reaper (ChildProcess::reap_in_background) reaps it when it
// ends. Throws std::system_error when it cannot start.
void spawn_detached(ChildOptions options);

// Ends, at the program's exit, every process still left of the contained children this
// process started (what a run left running, what escaped a child that ended; in the subreaper
// form every orphan handed to this process), waits a moment for them and reaps those handed to
// it. Answers how many were signalled.
std::size_t end_contained_children();
// The exit's last resort: sends SIGKILL to every process left of the contained children and
// waits for none of them (one that cannot be stopped holds no one).
void signal_contained_children();
// How this machine keeps contained children, for the start-up log: "a cgroup of their own
// under …" or "the subreaper form, by an inherited mark (why)".
std::string containment_description();
// A child of this process ended and the program's signal thread took the SIGCHLD (`info`, as
// sigwaitinfo gave it): the SIGCHLD handler in place runs as delivery would have run it, and
// the reaper reaps what was handed here. Where the signal is not blocked, the reaper's own
// handler (installed with the first contained child) wakes it.
void notice_child_ended(siginfo_t& info);

}  // namespace halcyra::platform
