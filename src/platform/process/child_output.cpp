// Reading a child's output and writing its input: OutputDrain, run_child_to_end,
// run_child_lines and run_capture, and the output limit they keep.
#include "platform/process/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/process/child_process_internal.hpp"
#include "platform/process/child_records.hpp"
#include "platform/process/start_failure.hpp"
#include "util/unique_fd.hpp"

namespace halcyra::platform {

namespace {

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

int write_to_child_input(int fd, std::string_view bytes, const ChildInputEnd& end) {
  set_nonblocking(fd);
  // The child has ended or the stop came: what the pipe has room for is still written.
  bool over = false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write_without_sigpipe(fd, bytes.data() + done, bytes.size() - done);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return errno;
    if (over) return EPIPE;
    std::optional<int> wait_ms = wait_before(end.deadline);
    if (!wait_ms) return ETIMEDOUT;
    pollfd fds[3] = {{fd, POLLOUT, 0}, {end.ended, POLLIN, 0}, {end.stopped, POLLIN, 0}};
    int ready = ::poll(fds, 3, *wait_ms);
    if (ready < 0 && errno != EINTR) return errno;
    if (ready > 0 && (fds[1].revents != 0 || fds[2].revents != 0)) over = true;
  }
  return 0;
}

int write_to_child_input(ChildProcess& child, std::string_view bytes,
                         std::chrono::steady_clock::time_point deadline, int stop_fd) {
  int ended = -1;
  try {
    ended = child.end_fd();
  } catch (const std::system_error&) {
    // No notice of its end: the pipe's own end and the stop are what is left.
  }
  return write_to_child_input(child.stdin_fd(), bytes, ChildInputEnd{ended, stop_fd, deadline});
}

// ---- OutputDrain ----------------------------------------------------------------------

OutputDrain::Shared::~Shared() {
  if (wake_fd >= 0) ::close(wake_fd);
  if (end_fd >= 0) ::close(end_fd);
}

OutputDrain::OutputDrain(int stdout_fd, int stderr_fd, std::size_t limit)
    : shared_(std::make_shared<Shared>()) {
  start(stdout_fd, stderr_fd, limit);
}

OutputDrain::OutputDrain(int stdout_fd, int stderr_fd, std::size_t limit, ReasonsPastLimit)
    : shared_(std::make_shared<Shared>()) {
  shared_->keep_reasons = true;
  start(stdout_fd, stderr_fd, limit);
}

OutputDrain::OutputDrain(ChildProcess& child, std::size_t limit, std::chrono::milliseconds grace)
    : shared_(std::make_shared<Shared>()) {
  // A copy of the child's end notice: the drain may outlive the child's handle once detached.
  const int end = ::fcntl(child.end_fd(), F_DUPFD_CLOEXEC, 0);
  if (end < 0) throw std::system_error(errno, std::generic_category(), "fcntl");
  shared_->end_fd = end;
  shared_->grace = grace;
  auto [out_fd, err_fd] = child.release_output_fds();
  start(out_fd, err_fd, limit);
}

OutputDrain::OutputDrain(ChildProcess& child, std::size_t limit, ReasonsPastLimit)
    : shared_(std::make_shared<Shared>()) {
  const int end = ::fcntl(child.end_fd(), F_DUPFD_CLOEXEC, 0);
  if (end < 0) throw std::system_error(errno, std::generic_category(), "fcntl");
  shared_->end_fd = end;
  shared_->grace = kOutputGrace;
  shared_->keep_reasons = true;
  auto [out_fd, err_fd] = child.release_output_fds();
  start(out_fd, err_fd, limit);
}

void OutputDrain::start(int stdout_fd, int stderr_fd, std::size_t limit) {
  shared_->limit = limit;
  shared_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread(&OutputDrain::run, shared_, stdout_fd, stderr_fd);
}

namespace {

// A stream of a drain of kOutputReasons past its limit: its oldest lines go, their reason lines
// kept in `reasons` (the first ones, within an eighth of the limit), and its newest eighth stays.
void keep_reasons_and_tail(std::string& text, std::string& reasons, std::size_t limit) {
  const std::size_t room = std::max<std::size_t>(limit / 8, 1);
  if (text.size() <= room) return;
  std::size_t cut = text.size() - room;
  // Whole lines stay, unless the newest line alone is longer than the room.
  if (std::size_t line_end = text.find_last_of("\r\n", cut);
      line_end != std::string::npos && text.size() - (line_end + 1) <= 2 * room)
    cut = line_end + 1;
  std::size_t at = 0;
  while (at < cut) {
    std::size_t end = text.find_first_of("\r\n", at);
    if (end == std::string::npos || end > cut) end = cut;
    const std::string_view line(text.data() + at, end - at);
    if (is_reason_line(line) && reasons.size() + line.size() + 1 <= room) {
      reasons.append(line);
      reasons.push_back('\n');
    }
    at = end + 1;
  }
  text.erase(0, cut);
}

// The drains that read on alone for programs their children left running.
std::atomic<int> left_readers{0};

// Takes one of the kMostLeftReaders places for a reader that goes on alone; false when all are
// taken (the reader then closes its pipes instead). With the drain's lock held.
bool take_left_place(OutputDrain::Shared& shared) {
  if (shared.counted) return true;
  if (left_readers.fetch_add(1) >= kMostLeftReaders) {
    left_readers.fetch_sub(1);
    return false;
  }
  shared.counted = true;
  return true;
}

}  // namespace

OutputDrain::~OutputDrain() {
  if (!thread_.joinable()) return;
  // A drain of a child whose output is complete reads on alone (it took its place among the
  // bounded readers as it got there, or closed the pipes); one not ended yet goes now.
  if (shared_->end_fd >= 0 && wait_until(std::chrono::steady_clock::now())) {
    thread_.detach();
    return;
  }
  finish();
  thread_.join();
}

namespace {

// How many bytes the pipe holds at this moment (0 when it cannot tell).
std::size_t bytes_held(int fd) {
  int held = 0;
  if (fd < 0 || ::ioctl(fd, FIONREAD, &held) != 0 || held < 0) return 0;
  return static_cast<std::size_t>(held);
}

// Reading left at a steady pace: a bucket of bytes that fills at kLeftOutputBytesPerSecond up
// to a burst, and a wait only once a read's worth has gathered, so a writer that never pauses
// wakes the drain a few times a second.
class PacedReads {
 public:
  static constexpr std::size_t kBurst = 64 * 1024;
  static constexpr std::size_t kLeastRead = 8 * 1024;

  // The bytes that may be read now.
  std::size_t allowance(Deadline now) {
    refill(now);
    return static_cast<std::size_t>(tokens_);
  }
  void took(std::size_t bytes) { tokens_ = std::max(0.0, tokens_ - static_cast<double>(bytes)); }
  // Milliseconds until a read's worth has gathered (0: there is one).
  int wait_ms(Deadline now) {
    refill(now);
    if (tokens_ >= kLeastRead) return 0;
    double seconds = (kLeastRead - tokens_) / static_cast<double>(kLeftOutputBytesPerSecond);
    return static_cast<int>(seconds * 1000) + 1;
  }

 private:
  void refill(Deadline now) {
    if (last_ != Deadline{}) {
      double seconds = std::chrono::duration<double>(now - last_).count();
      tokens_ = std::min<double>(kBurst, tokens_ + seconds * kLeftOutputBytesPerSecond);
    }
    last_ = now;
  }
  double tokens_ = kBurst;
  Deadline last_{};
};

}  // namespace

void OutputDrain::run(std::shared_ptr<Shared> shared, int out_fd, int err_fd) {
  int pipes[2] = {out_fd, err_fd};
  int open_count = (out_fd >= 0) + (err_fd >= 0);
  std::vector<char> buffer(64 * 1024);
  // The phases: the child runs; it has ended and the grace runs; the output is complete and
  // what comes is dropped at a pace.
  enum class Phase { Running, Grace, Left } phase = Phase::Running;
  Deadline grace_end = Deadline::max();
  std::size_t grace_left = 0;  // what the grace may still add to the output
  PacedReads paced;
  bool ended = false;  // the drain's end has come: what is read from now on is dropped
  auto mark_ended = [&] {
    if (ended) return;
    ended = true;
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->done = true;
    shared->done_changed.notify_all();
  };
  auto close_all = [&] {
    for (int& fd : pipes)
      if (fd >= 0) ::close(fd), fd = -1;
    open_count = 0;
  };
  // The output is complete: what comes now is read on only as one of kMostLeftReaders, taken
  // here whoever holds the drain (its owner, a caller that detached it, nobody), so no caller
  // can skip the bound; past it the pipes are closed.
  auto read_on_alone = [&] {
    std::lock_guard<std::mutex> lock(shared->mutex);
    if (take_left_place(*shared)) return true;
    close_all();
    return false;
  };
  // Reads once, at most `most` bytes, from pipe i: the count (0 at its end, which closes it;
  // -1 when it holds nothing now or the limit closed both).
  auto read_once = [&](int i, std::size_t most) -> ssize_t {
    for (;;) {
      ssize_t n = ::read(pipes[i], buffer.data(), std::min(most, buffer.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return -1;
      if (n <= 0) {  // end of stream, or a read error that ends it
        ::close(pipes[i]);
        pipes[i] = -1;
        --open_count;
        return 0;
      }
      if (ended || shared->discard.load()) return n;
      std::lock_guard<std::mutex> lock(shared->mutex);
      if (shared->keep_reasons) {
        (i == 0 ? shared->out : shared->err).append(buffer.data(), static_cast<std::size_t>(n));
        if (shared->out.size() + shared->err.size() + shared->out_reasons.size() +
                shared->err_reasons.size() >
            shared->limit) {
          keep_reasons_and_tail(shared->out, shared->out_reasons, shared->limit);
          keep_reasons_and_tail(shared->err, shared->err_reasons, shared->limit);
        }
        return n;
      }
      if (shared->out.size() + shared->err.size() + static_cast<std::size_t>(n) > shared->limit) {
        // Too much to keep: nothing more is read, and the child's next write fails.
        shared->overflowed = true;
        shared->out = std::string();
        shared->err = std::string();
        close_all();
        return -1;
      }
      (i == 0 ? shared->out : shared->err).append(buffer.data(), static_cast<std::size_t>(n));
      return n;
    }
  };
  // Reads at most `most` bytes of pipe i (less when it holds less); what it read.
  auto read_up_to = [&](int i, std::size_t most) {
    std::size_t done = 0;
    while (pipes[i] >= 0 && done < most) {
      ssize_t n = read_once(i, most - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    return done;
  };
  // What the pipes hold at this moment, and not a byte that comes while they are read.
  auto read_what_is_held = [&] {
    for (int i = 0; i < 2; ++i)
      if (pipes[i] >= 0) read_up_to(i, bytes_held(pipes[i]));
  };
  for (int fd : pipes) set_nonblocking(fd);
  while (open_count > 0) {
    const Deadline now = std::chrono::steady_clock::now();
    int timeout = -1;
    short wanted = POLLIN;  // what is asked of the pipes (hang-ups are always told)
    if (phase == Phase::Grace) {
      std::optional<int> left = wait_before(grace_end);
      if (!left) {
        // The output is complete: the last of the grace's share, then nothing more.
        for (int i = 0; i < 2 && grace_left > 0; ++i)
          if (pipes[i] >= 0)
            grace_left -= read_up_to(i, std::min(grace_left, bytes_held(pipes[i])));
        mark_ended();
        phase = Phase::Left;
        if (!read_on_alone()) break;
        continue;
      }
      timeout = *left;
      if (grace_left == 0) wanted = 0;
    } else if (phase == Phase::Left) {
      timeout = paced.wait_ms(now);
      if (timeout > 0) {
        wanted = 0;
      } else {
        timeout = -1;
      }
    }
    pollfd fds[4] = {{pipes[0], wanted, 0},
                     {pipes[1], wanted, 0},
                     {shared->wake_fd, POLLIN, 0},
                     {phase == Phase::Running ? shared->end_fd : -1, POLLIN, 0}};
    if (::poll(fds, 4, timeout) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents != 0) {
      // The child ended (or the drain goes): what the pipes hold now is all of its output; a
      // descendant that still holds their other ends is not waited for.
      if (!ended) read_what_is_held();
      close_all();
      break;
    }
    if (fds[3].revents != 0) {
      // The child has ended: what the pipes hold now is its own output, kept whole; the grace
      // adds at most its share of what comes after.
      read_what_is_held();
      phase = Phase::Grace;
      grace_end = std::chrono::steady_clock::now() + shared->grace;
      grace_left = kGraceOutputBytes;
      continue;
    }
    for (int i = 0; i < 2 && open_count > 0; ++i) {
      if (pipes[i] < 0 || fds[i].revents == 0) continue;
      if (phase == Phase::Running) {
        read_once(i, buffer.size());
      } else if (phase == Phase::Grace) {
        if (grace_left > 0) {
          ssize_t n = read_once(i, grace_left);
          if (n > 0) grace_left -= static_cast<std::size_t>(n);
        } else if ((fds[i].revents & POLLIN) == 0) {
          // Hung up with the grace's share spent: the rest is dropped, and it is finite.
          mark_ended();
          phase = Phase::Left;
          if (!read_on_alone()) break;
        }
      } else if ((fds[i].revents & (POLLHUP | POLLERR)) != 0) {
        // Every writer has gone: what is left is finite and read at once.
        while (pipes[i] >= 0 && read_once(i, buffer.size()) > 0) {
        }
      } else if (const std::size_t allowed = paced.allowance(now); allowed > 0) {
        // (Nothing left for the other pipe this time: a read of 0 bytes would look like its end.)
        ssize_t n = read_once(i, allowed);
        if (n > 0) paced.took(static_cast<std::size_t>(n));
      }
    }
  }
  close_all();
  mark_ended();
  std::lock_guard<std::mutex> lock(shared->mutex);
  shared->reading = false;
  if (shared->counted) left_readers.fetch_sub(1);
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
  shared_->out_reasons.clear();
  shared_->err_reasons.clear();
}

std::pair<std::string, std::string> OutputDrain::take() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return {std::move(shared_->out_reasons) + std::move(shared_->out),
          std::move(shared_->err_reasons) + std::move(shared_->err)};
}

void OutputDrain::finish() {
  std::uint64_t one = 1;
  if (shared_->wake_fd >= 0) (void)!::write(shared_->wake_fd, &one, sizeof one);
}

void OutputDrain::detach() {
  discard();
  if (!thread_.joinable()) return;
  if (shared_->end_fd < 0) {
    // A drain of bare pipes has no child's end to stop at: it reads on alone only as one of the
    // bounded readers, else it ends now.
    bool alone;
    {
      std::lock_guard<std::mutex> lock(shared_->mutex);
      alone = !shared_->reading || take_left_place(*shared_);
    }
    if (!alone) finish();
  }
  thread_.detach();
}

// ---- run_child_to_end -------------------------------------------------------------------

namespace {
// The end of every run of the program (end_child_runs): an eventfd raised once and never read.
int runs_end_fd() {
  static const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd;
}

// Ends a run's child at its limit or its stop: with a grace, SIGTERM to its group first and the
// child's own end awaited up to the grace (git removing its lock files), then the whole tree
// killed, which also ends whatever ignored the SIGTERM.
void end_run_child(ChildProcess& child, std::chrono::milliseconds grace) {
  if (grace > std::chrono::milliseconds::zero() && child.kill_group(SIGTERM) == 0) {
    try {
      (void)child.wait_for(grace);
    } catch (const std::system_error&) {
      // No notice of its end to be had: the kill below ends it all the same.
    }
  }
  child.kill_tree();
}
}  // namespace

void end_child_runs() {
  const std::uint64_t one = 1;
  if (runs_end_fd() >= 0) (void)!::write(runs_end_fd(), &one, sizeof one);
}

bool child_runs_ended() {
  pollfd p{runs_end_fd(), POLLIN, 0};
  return runs_end_fd() >= 0 && ::poll(&p, 1, 0) == 1;
}

ChildResult run_child_to_end(ChildOptions options, const std::optional<std::string>& input,
                             std::optional<std::chrono::milliseconds> time_limit, int stop_fd) {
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
  // Readable once the child has ended: then its output is what the pipes hold. The run waits
  // for it, not for its pipes' end: a child that closed its output and runs on is still held to
  // its limit and its stops.
  const int ended = child.end_fd();
  pollfd fds[6] = {{out_fd, POLLIN, 0},   {err_fd, POLLIN, 0},  {in_fd, POLLOUT, 0},
                   {ended, POLLIN, 0},    {stop_fd, POLLIN, 0}, {runs_end_fd(), POLLIN, 0}};
  std::string* sinks[2] = {&result.stdout_bytes, &result.stderr_bytes};
  std::vector<char> buffer(64 * 1024);
  bool overflowed = false;
  std::string reasons[2];  // keep_reasons_past_limit: the reason lines of what was let go
  // One read from pipe i; false when it ended, gave nothing more or went past the limit.
  auto read_once = [&](int i) {
    ssize_t n = read_pipe_once(fds[i].fd, buffer);
    if (n == -2) return true;
    if (n <= 0) return false;
    if (options.keep_reasons_past_limit) {
      sinks[i]->append(buffer.data(), static_cast<std::size_t>(n));
      if (result.stdout_bytes.size() + result.stderr_bytes.size() + reasons[0].size() +
              reasons[1].size() >
          options.output_limit)
        for (int s = 0; s < 2; ++s) keep_reasons_and_tail(*sinks[s], reasons[s], options.output_limit);
      return true;
    }
    if (i == 1 && options.stderr_limit) {
      const std::size_t room = *options.stderr_limit - std::min(*options.stderr_limit, sinks[1]->size());
      sinks[1]->append(buffer.data(), std::min(room, static_cast<std::size_t>(n)));
      return true;
    }
    const std::size_t counted =
        result.stdout_bytes.size() + (options.stderr_limit ? 0 : result.stderr_bytes.size());
    if (counted + static_cast<std::size_t>(n) > options.output_limit) {
      if (options.cut_output_at_limit) {
        sinks[i]->append(buffer.data(), options.output_limit - std::min(options.output_limit, counted));
        result.output_capped = true;
      } else {
        overflowed = true;
      }
      return false;
    }
    sinks[i]->append(buffer.data(), static_cast<std::size_t>(n));
    return true;
  };
  while (!overflowed && !result.output_capped) {
    std::optional<int> wait_ms = wait_before(deadline);
    if (!wait_ms) {
      // Out of time: the whole group goes, which also closes the pipes it held.
      result.timed_out = true;
      end_run_child(child, options.terminate_grace);
      break;
    }
    int ready = ::poll(fds, 6, *wait_ms);
    if (ready == 0) continue;
    if (ready < 0) {
      if (errno == EINTR) continue;
      // No wait on the child to be had: it goes rather than run on unwatched.
      child.kill_tree();
      break;
    }
    if ((fds[4].fd >= 0 && fds[4].revents != 0) || (fds[5].fd >= 0 && fds[5].revents != 0)) {
      // Stopped (the caller's stop or the program's end): the whole tree goes, as at the
      // time limit.
      result.stopped = true;
      end_run_child(child, options.terminate_grace);
      break;
    }
    if (fds[3].revents != 0) {
      // The child ended: the rest of its output is in the pipes now, and what it started may
      // hold them open for as long as it likes.
      for (int i = 0; i < 2 && !overflowed && !result.output_capped; ++i) {
        if (fds[i].fd < 0) continue;
        set_nonblocking(fds[i].fd);
        while (read_once(i)) {
        }
      }
      if (fds[2].fd >= 0 && input && written < input->size() && result.input_error == 0)
        result.input_error = EPIPE;
      break;
    }
    for (int i = 0; i < 2 && !overflowed && !result.output_capped; ++i)
      if (fds[i].fd >= 0 && fds[i].revents != 0) read_once(i);
    if (overflowed || result.output_capped) break;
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
  if (overflowed || result.output_capped) child.kill_tree();
  for (int i = 0; i < 2; ++i)
    if (fds[i].fd >= 0) ::close(fds[i].fd);
  child.close_stdin();
  result.exit_code = child.wait();
  // What the child left running ends with the run, before it is answered.
  child.end_what_is_left();
  if (overflowed) throw OutputLimitError(options.argv[0], options.output_limit);
  for (int s = 0; s < 2; ++s)
    if (!reasons[s].empty()) sinks[s]->insert(0, reasons[s]);
  return result;
}

// ---- run_child_lines ------------------------------------------------------------------

namespace {
// How long a reader with ChildOptions::gather_output lets output gather between reads.
constexpr int kGatherMilliseconds = 1;
}  // namespace

namespace {
LineRunResult run_child_split(ChildOptions options, char line_end_byte,
                              const std::function<bool(std::string_view line)>& on_line,
                              std::size_t stderr_limit, const std::optional<std::string>& input,
                              bool split_at_carriage_return,
                              std::optional<std::chrono::milliseconds> time_limit) {
  const Deadline deadline = deadline_after(time_limit);
  options.pipe_stdin = input.has_value();
  options.discard_output = false;
  ChildProcess child = ChildProcess::spawn(options);
  if (input) {
    // A child that stopped reading is its own affair; the run's limit bounds the write too.
    write_to_child_input(child, *input, deadline);
    child.close_stdin();
  }
  LineRunResult result;
  auto [out_fd, err_fd] = child.release_output_fds();
  // A reader of lines works on each line between its reads; a larger pipe lets a child that
  // writes fast (ripgrep's threads) go on meanwhile instead of waiting on a full one. Only
  // asked for: where the system refuses, the default room stays.
  constexpr int kLinePipeRoom = 1 << 20;
  (void)::fcntl(out_fd, F_SETPIPE_SZ, kLinePipeRoom);
  // Readable once the child has ended: then its output is what the pipes hold. Waited for
  // itself, not only the pipes' end, as run_child_to_end does; the program's end stops it.
  const int ended = child.end_fd();
  pollfd fds[5] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {ended, POLLIN, 0},
                   {runs_end_fd(), POLLIN, 0}, {options.stop_fd, POLLIN, 0}};
  std::vector<char> buffer(64 * 1024);
  std::string pending;  // the start of a line whose end has not come yet
  // Hands over every whole line of the bytes; false once on_line asked to stop.
  auto feed = [&](const char* data, std::size_t size) {
    const char* end = data + size;
    while (data < end) {
      const char* line_end =
          static_cast<const char*>(std::memchr(data, line_end_byte, end - data));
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
    while (!result.stopped) {
      std::optional<int> wait_ms = wait_before(deadline);
      if (!wait_ms) {
        result.timed_out = true;
        break;
      }
      int ready = ::poll(fds, 5, *wait_ms);
      if (ready == 0) continue;
      if (ready < 0) {
        if (errno == EINTR) continue;
        result.stopped = true;  // no wait on the child to be had: it goes
        break;
      }
      if ((fds[3].fd >= 0 && fds[3].revents != 0) || (fds[4].fd >= 0 && fds[4].revents != 0)) {
        // The program's end or the caller's stop: the output is cut short, the tree goes.
        result.stopped = true;
        result.stop_ended = true;
        break;
      }
      if (fds[2].revents != 0) {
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
      if (options.gather_output && read_output && !result.stopped) {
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
  // A stop or a limit asks a child that tidies up to end first, as run_child_to_end does.
  if ((result.stop_ended || result.timed_out) &&
      options.terminate_grace > std::chrono::milliseconds::zero())
    end_run_child(child, options.terminate_grace);
  if (killed && options.reap_killed_later) {
    // One that had ended by itself gives its own code; else the reaper kills it and reaps it
    // once it has gone, while the caller answers.
    std::optional<int> code = child.try_wait();
    try {
      if (!code) child.kill_and_reap_in_background();
      close_pipes();
      if (code) child.end_what_is_left();
      result.exit_code = code.value_or(128 + SIGKILL);
      return result;
    } catch (const std::system_error&) {
      // No thread to be had: killed and waited for here after all.
    }
  }
  if (killed) child.kill_tree();
  close_pipes();
  result.exit_code = child.wait();
  child.end_what_is_left();
  return result;
}
}  // namespace

LineRunResult run_child_lines(ChildOptions options,
                              const std::function<bool(std::string_view line)>& on_line,
                              std::size_t stderr_limit, const std::optional<std::string>& input,
                              bool split_at_carriage_return,
                              std::optional<std::chrono::milliseconds> time_limit) {
  return run_child_split(std::move(options), '\n', on_line, stderr_limit, input,
                         split_at_carriage_return, time_limit);
}

LineRunResult run_child_records(ChildOptions options, char record_end,
                                const std::function<bool(std::string_view record)>& on_record,
                                std::size_t stderr_limit,
                                std::optional<std::chrono::milliseconds> time_limit) {
  return run_child_split(std::move(options), record_end, on_record, stderr_limit, std::nullopt,
                         false, time_limit);
}

CaptureResult run_capture(const std::vector<std::string>& argv) {
  CaptureResult result;
  if (argv.empty()) return result;
  try {
    refuse_nul_in_start(argv, std::nullopt, {});  // before a look-up of a name cut at its NUL
  } catch (const NulInChildArgument& e) {
    result.stderr_text = e.what();
    return result;
  }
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

}  // namespace halcyra::platform
