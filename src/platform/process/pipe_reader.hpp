// Reading a child's output pipe as it comes, on a thread of the caller's, in a way that ends with
// the child: a program the child started that holds the pipe on (one that left its cgroup and
// cleared its environment, out of every reach) holds no reader. For streams read piece by piece
// (a language server's messages, a ProxyCommand's bytes); OutputDrain is the collecting form.
// The writes into such a child's input end with it in the same way (write_to_child_input).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include "util/unique_fd.hpp"

namespace halcyra::platform {

// What ends a child's readers besides the end of their pipes, shared by the child's owner and
// its readers: the child's own end (a pidfd, readable once it has exited, reaped or not) and a
// stop (an eventfd the owner raises). Either may be missing (-1): the pipes' end still ends
// them.
struct ChildEndWatch {
  util::UniqueFd ended;
  util::UniqueFd stopped;
  // For the child of that pid, which must not have been reaped yet.
  static std::shared_ptr<ChildEndWatch> of(pid_t pid);
  // The readers end at once, whatever their pipes hold.
  void stop();
};

// Writes into the standard input of the watch's child (fd, a copy of it) as
// write_to_child_input does, ended by the child's end, the watch's stop and the deadline.
int write_to_child_input(int fd, std::string_view bytes, const ChildEndWatch& watch,
                         std::chrono::steady_clock::time_point deadline =
                             std::chrono::steady_clock::time_point::max());

// One pipe of the child, owned: read to its end, or, once the child has ended, to what it holds
// at that moment (a holder that writes on is not followed), or to the stop.
class ChildPipeReader {
 public:
  ChildPipeReader(int fd, std::shared_ptr<ChildEndWatch> watch);
  // Bytes read into the buffer; 0 at the end; -errno when the read failed.
  ssize_t read(char* buffer, std::size_t size);
  // Reads nothing until the point (a reader that paces a writer: the writer waits on its full
  // pipe meanwhile), cut short by the child's end and the stop.
  void pause_until(std::chrono::steady_clock::time_point until);

 private:
  // How many reads in a row may find bytes before the child's end and the stop are looked at.
  static constexpr int kReadsBetweenLooks = 64;
  // Waits (-1: without a limit) for the child's end, the stop or, with_pipe, bytes; false when
  // the wait failed (errno).
  bool watch(int timeout_ms, bool with_pipe);

  util::UniqueFd pipe_;
  std::shared_ptr<ChildEndWatch> watch_;
  bool draining_ = false;
  bool stopped_ = false;
  std::size_t left_ = 0;
  int reads_since_look_ = 0;
};

}  // namespace halcyra::platform
