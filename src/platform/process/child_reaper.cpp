// The reaper that children left to the background end with (reap_in_background,
// kill_and_reap_in_background), and the pidfds it and the readers wait on.
#include "platform/process/child_process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/process/child_process_internal.hpp"

namespace halcyra::platform {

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

namespace {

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
  // A contained child's run, whose cgroup the kill goes to as well (none: not contained).
  std::shared_ptr<ContainedRun> run;
};

struct Reaper {
  int set = -1;
  int wake = -1;  // -1: no kills taken, the caller kills
  // Raised at each SIGCHLD once orphans may be handed here; -1 before.
  std::atomic<int> orphans{-1};
  std::mutex mutex;
  std::vector<PendingKill> kills;
  std::mutex handler_mutex;  // held while the SIGCHLD handler is put in place
};

// Waits for one child on a thread of its own: where the reaper's set cannot take it.
void reap_on_own_thread(pid_t pid, int pidfd) {
  std::thread([pid, pidfd] {
    reap_by_pidfd(pid, pidfd, true);
    release_child(pid);
    if (pidfd >= 0) ::close(pidfd);
  }).detach();
}

void send_kill(const PendingKill& k) {
  if (k.run) kill_run_cgroup(*k.run);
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

// The kill, and where a process of a contained child could have left its cgroup, what carries
// its mark or sits in its group or session: looked for here, off the caller's path (a search
// answers once it has its matches), while the child is not yet reaped and its id names no other.
void send_pending_kill(const PendingKill& k) {
  send_kill(k);
  if (k.run && !k.run->cgroup.empty() && !k.run->namespaced)
    end_what_left_run_cgroup(*k.run, k.pid, k.group);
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
        release_child(k.pid);
        ::close(k.pidfd);
      }
    }
  }
}

// An ended child the reaper could not reap yet (a tracer holds it): tried again when due, out of
// the set meanwhile (its pidfd stays readable, which would wake the set at once), at longer and
// longer intervals.
struct LaterReap {
  pid_t pid;
  int pidfd;
  std::chrono::steady_clock::time_point due;
  std::chrono::milliseconds interval;
};

void run_reaper(Reaper& reaper) {
  pthread_setname_np(pthread_self(), "child reaper");
  using Clock = std::chrono::steady_clock;
  epoll_event ready[64];
  std::vector<LaterReap> later;
  // The reap of one child: true once it is done (the entry then goes).
  auto reaped = [](pid_t pid, int pidfd) {
    if (!reap_by_pidfd(pid, pidfd, false)) return false;
    release_child(pid);
    ::close(pidfd);
    return true;
  };
  for (;;) {
    // Woken only by what happens (a child's end, a SIGCHLD for orphans, a kill asked for) or by
    // a retry that is due; nothing else is looked at on a clock.
    int timeout = -1;
    if (!later.empty()) {
      auto next = std::min_element(later.begin(), later.end(),
                                   [](const LaterReap& a, const LaterReap& b) { return a.due < b.due; });
      timeout = static_cast<int>(std::max<long long>(
          0, std::chrono::ceil<std::chrono::milliseconds>(next->due - Clock::now()).count()));
    }
    int n = ::epoll_wait(reaper.set, ready, 64, timeout);
    if (n < 0 && errno != EINTR) return;  // a set that cannot be waited on: nothing to do
    const int orphans = reaper.orphans.load();
    for (int i = 0; i < n; ++i) {
      const pid_t pid = static_cast<pid_t>(ready[i].data.u64 >> 32);
      const int pidfd = static_cast<int>(ready[i].data.u64 & 0xffffffffu);
      if (pid == 0 && pidfd == orphans) {
        std::uint64_t count;
        while (::read(orphans, &count, sizeof count) < 0 && errno == EINTR) {
        }
        reap_orphans();
      } else if (pid == 0) {
        take_pending_kills(reaper);
      } else {
        // Out of the set before the descriptor goes: closing it alone leaves the entry in
        // while a copy of the descriptor lives on (a child being started at that moment holds
        // one until its exec), and the entry would then name whatever later takes its number.
        ::epoll_ctl(reaper.set, EPOLL_CTL_DEL, pidfd, nullptr);
        if (!reaped(pid, pidfd))
          later.push_back({pid, pidfd, Clock::now() + std::chrono::milliseconds(10),
                           std::chrono::milliseconds(10)});
      }
    }
    const auto now = Clock::now();
    std::erase_if(later, [&](LaterReap& entry) {
      if (entry.due > now) return false;
      if (reaped(entry.pid, entry.pidfd)) return true;
      entry.interval = std::min(entry.interval * 2, std::chrono::milliseconds(1000));
      entry.due = now + entry.interval;
      return false;
    });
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
bool ask_reaper_to_kill(pid_t pid, int pidfd, bool group,
                        std::shared_ptr<ContainedRun> run = nullptr) {
  Reaper& r = reaper();
  if (r.set < 0 || r.wake < 0) return false;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    r.kills.push_back({pid, pidfd, group, std::move(run)});
  }
  const std::uint64_t one = 1;
  while (::write(r.wake, &one, sizeof one) < 0 && errno == EINTR) {
  }
  return true;
}

// The SIGCHLD handler's descriptor (an eventfd in the reaper's set), and the handler it took
// the place of, which is still called.
// (Each handler taken over is kept for good: a signal may be running the one before.)
std::atomic<int> orphan_wake{-1};
std::atomic<const struct sigaction*> previous_sigchld{nullptr};

void on_sigchld(int number, siginfo_t* info, void* context) {
  const int saved = errno;
  const std::uint64_t one = 1;
  const int fd = orphan_wake.load();
  if (fd >= 0) (void)!::write(fd, &one, sizeof one);
  errno = saved;
  const struct sigaction* previous = previous_sigchld.load();
  if (!previous) return;
  if (previous->sa_flags & SA_SIGINFO) {
    if (previous->sa_sigaction) previous->sa_sigaction(number, info, context);
  } else if (previous->sa_handler != SIG_DFL && previous->sa_handler != SIG_IGN) {
    previous->sa_handler(number);
  }
}

// Puts this handler in place of SIGCHLD's, keeping the one there to be called after it: at the
// reaper's start, and again at a contained start that finds a library's handler put in its
// place, so the reaper hears of orphans without looking on a clock.
void install_sigchld_handler() {
  std::lock_guard<std::mutex> lock(reaper().handler_mutex);
  struct sigaction current {};
  if (::sigaction(SIGCHLD, nullptr, &current) != 0) return;
  if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == on_sigchld) return;
  previous_sigchld.store(new struct sigaction(current));
  struct sigaction action {};
  action.sa_sigaction = on_sigchld;
  action.sa_flags = SA_SIGINFO | SA_RESTART | SA_NOCLDSTOP;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGCHLD, &action, nullptr);
}

}  // namespace

void start_orphan_reaper() {
  static std::once_flag done;
  std::call_once(done, [] {
    Reaper& r = reaper();
    if (r.set < 0) return;
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = reaper_entry(0, fd);
    if (::epoll_ctl(r.set, EPOLL_CTL_ADD, fd, &event) != 0) {
      ::close(fd);
      return;
    }
    orphan_wake.store(fd);
    r.orphans.store(fd);
    install_sigchld_handler();
    // What ended before the handler was in place: the reaper looks once now.
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
  if (orphan_wake.load() >= 0) install_sigchld_handler();
}

void notice_child_ended(siginfo_t& info) {
  // The handler in place now: this one's, or a library's that took its place (GLib's, whose
  // child watches wait for it), run as the signal's delivery would.
  struct sigaction current {};
  ::sigaction(SIGCHLD, nullptr, &current);
  if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction) {
    current.sa_sigaction(SIGCHLD, &info, nullptr);
  } else if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler != SIG_DFL &&
             current.sa_handler != SIG_IGN) {
    current.sa_handler(SIGCHLD);
  }
  if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == on_sigchld) return;
  const int fd = orphan_wake.load();
  if (fd < 0) return;
  const std::uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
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
  // A child contained by a cgroup is killed by the reaper with its cgroup (and what may have
  // left it); a tree of the subreaper form is gathered here, as kill_tree does, its end not
  // waited for.
  const bool by_cgroup = run_ && !run_->cgroup.empty();
  if (run_ && !by_cgroup) {
    end_tree_of_run(false);
    reap_in_background(pidfd);
    return;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  if (pid_ <= 0 || exit_code_) {
    if (pidfd >= 0) ::close(pidfd);
    pid_ = -1;
    if (by_cgroup) {  // what the ended child left
      kill_run_cgroup(*run_);
      if (!run_->namespaced) end_what_left_run_cgroup(*run_, -1, false);
    }
    return;
  }
  if (pidfd < 0) pidfd = open_pidfd(pid_);
  if (pidfd >= 0 && ask_reaper_to_kill(pid_, pidfd, own_group_, run_)) {
    pid_ = -1;
    return;
  }
  if (by_cgroup) kill_run_cgroup(*run_);
  own_group_ ? ::kill(-pid_, SIGKILL) : ::kill(pid_, SIGKILL);
  if (by_cgroup && !run_->namespaced) end_what_left_run_cgroup(*run_, pid_, own_group_);
  lock.unlock();
  reap_in_background(pidfd);
}

}  // namespace halcyra::platform
