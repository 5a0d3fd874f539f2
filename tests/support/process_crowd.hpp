// A crowd of unrelated sleeping processes on the machine, for a test or a benchmark showing that
// what a run's end reads does not grow with what else the machine runs. Its keeper is made by a
// double fork before this process keeps any child of its own (make it first thing, before the
// first contained child makes this process a subreaper), so the keeper is handed to a process
// above this one: neither it nor its sleepers are this process's descendants. The sleepers end
// with the keeper (a parent-death signal), and the keeper ends with this object or this process
// (the end of its command pipe).
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>

namespace halcyra::testing {

class ProcessCrowd {
 public:
  static constexpr int kMost = 4000;

  ProcessCrowd() {
    int subreaper = 0;
    ::prctl(PR_GET_CHILD_SUBREAPER, &subreaper, 0, 0, 0);
    if (subreaper != 0)
      throw std::logic_error("a crowd made after this process became a subreaper would be its own");
    int commands[2], replies[2];
    if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(replies, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    const pid_t middle = ::fork();
    if (middle < 0) throw std::runtime_error("fork");
    if (middle == 0) {
      ::close(commands[1]);
      ::close(replies[0]);
      if (::fork() == 0) keep(commands[0], replies[1]);
      ::_exit(0);
    }
    ::close(commands[0]);
    ::close(replies[1]);
    while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
    }
    commands_ = commands[1];
    replies_ = replies[0];
  }
  ~ProcessCrowd() {
    ::close(commands_);  // the keeper ends its sleepers and itself
    char byte;
    while (::read(replies_, &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(replies_);
  }
  ProcessCrowd(const ProcessCrowd&) = delete;
  ProcessCrowd& operator=(const ProcessCrowd&) = delete;

  // Starts `count` more sleepers (at most kMost in all); answers once each runs.
  void grow(int count) { ask(count); }
  // Ends every sleeper; answers once all are gone.
  void clear() { ask(0); }

 private:
  void ask(std::int32_t count) {
    if (::write(commands_, &count, sizeof count) != sizeof count) throw std::runtime_error("crowd");
    char byte;
    ssize_t n;
    do n = ::read(replies_, &byte, 1);
    while (n < 0 && errno == EINTR);
    if (n != 1) throw std::runtime_error("crowd keeper gone");
  }

  // The keeper: only system calls after the fork (no allocation).
  [[noreturn]] static void keep(int commands, int replies) {
    static pid_t sleepers[kMost];
    int held = 0;
    auto clear = [&] {
      for (int i = 0; i < held; ++i) ::kill(sleepers[i], SIGKILL);
      for (int i = 0; i < held; ++i)
        while (::waitpid(sleepers[i], nullptr, 0) < 0 && errno == EINTR) {
        }
      held = 0;
    };
    const char done = 1;
    for (;;) {
      std::int32_t count = 0;
      ssize_t n;
      do n = ::read(commands, &count, sizeof count);
      while (n < 0 && errno == EINTR);
      if (n != sizeof count) break;
      if (count == 0) clear();
      // Each is in the table once its fork returns.
      for (int i = 0; i < count && held < kMost; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
          ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
          for (;;) ::pause();
        }
        if (pid > 0) sleepers[held++] = pid;
      }
      if (::write(replies, &done, 1) != 1) break;
    }
    clear();
    (void)!::write(replies, &done, 1);
    ::_exit(0);
  }

  int commands_ = -1;
  int replies_ = -1;
};

}  // namespace halcyra::testing
