#include "platform/process/pty.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process/child_process.hpp"
#include "platform/process/child_process_internal.hpp"
#include "util/error_texts.hpp"

extern char** environ;

namespace halcyra::platform {

namespace {

// In the child between fork and exec only async-signal-safe calls are made.
[[noreturn]] void exec_child(int slave, int error_pipe, const char* path, char* const* argv,
                             char* const* envp, const char* cwd) {
  sigset_t empty;
  sigemptyset(&empty);
  sigprocmask(SIG_SETMASK, &empty, nullptr);
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int s : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGTSTP, SIGTTIN, SIGTTOU})
    sigaction(s, &defaults, nullptr);
  int error = 0;
  if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) < 0 || dup2(slave, 0) < 0 || dup2(slave, 1) < 0 ||
      dup2(slave, 2) < 0) {
    error = errno;
  } else {
    if (slave > 2) close(slave);
    if (cwd && chdir(cwd) != 0) error = errno;
    if (error == 0) {
      execve(path, argv, envp);
      error = errno;
    }
  }
  ssize_t ignored = write(error_pipe, &error, sizeof error);
  (void)ignored;
  _exit(127);
}

}  // namespace

// ---- PtyChild ---------------------------------------------------------------------------

PtyChild::~PtyChild() {
  if (reaped_) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

int PtyChild::hang_up() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (reaped_) return ESRCH;
  // The shell leads its own session and process group: the hang-up goes to the group, and
  // a stopped shell is woken to take it.
  int rc = ::kill(-pid_, SIGHUP);
  if (rc != 0) rc = ::kill(pid_, SIGHUP);
  rc = rc == 0 ? 0 : errno;
  ::kill(-pid_, SIGCONT);
  return rc;
}

int PtyChild::kill(int hold) {
  const int rc = hang_up();
  if (rc == ESRCH) {
    if (hold >= 0) ::close(hold);
    return rc;
  }
  try {
    std::thread([self = shared_from_this(), hold] {
      self->finish_hang_up(std::chrono::steady_clock::now() + kHangUpGrace);
      if (hold >= 0) ::close(hold);
    }).detach();
  } catch (const std::exception&) {
    finish_hang_up(std::chrono::steady_clock::now());  // no thread: killed at once
    if (hold >= 0) ::close(hold);
  }
  return rc;
}

void PtyChild::finish_hang_up(std::chrono::steady_clock::time_point until) {
  // A group with a member keeps its id from any new process, so the group is never another's
  // while it answers; the shell itself is signalled only while it is not reaped.
  auto group_alive = [this] { return ::kill(-pid_, 0) == 0 || errno == EPERM; };
  while (group_alive() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::lock_guard<std::mutex> lock(mutex_);
  // A shell still running by now (a busy machine, a hang-up it ignores) has not hung up its
  // jobs: their groups (its children in its session) get the hang-up it would have sent.
  if (!reaped_) {
    auto shell = read_process_entry(pid_);
    if (shell && shell->state != 'Z')
      for (pid_t job : children_of(pid_))
        if (auto entry = read_process_entry(job);
            entry && entry->session == pid_ && entry->group != pid_) {
          ::kill(-entry->group, SIGHUP);
          ::kill(-entry->group, SIGCONT);
        }
  }
  if (group_alive()) ::kill(-pid_, SIGKILL);
  if (!reaped_) ::kill(pid_, SIGKILL);
}

bool PtyChild::try_reap() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (reaped_) return true;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_ || (r < 0 && errno == ECHILD)) reaped_ = true;
  return reaped_;
}

void PtyChild::reap_or_kill(std::chrono::milliseconds grace) {
  auto until = std::chrono::steady_clock::now() + grace;
  while (!try_reap()) {
    if (std::chrono::steady_clock::now() >= until) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (reaped_) return;
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// ---- Pty --------------------------------------------------------------------------------

std::string Pty::default_shell() {
  if (const char* shell = std::getenv("SHELL"); shell && *shell) return shell;
  if (passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_shell && *entry->pw_shell)
    return entry->pw_shell;
  return "/bin/sh";
}

std::unique_ptr<Pty> Pty::start(const PtyCommand& command, std::uint16_t rows, std::uint16_t cols) {
  const std::string program = command.program.empty() ? default_shell() : command.program;
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
  // The terminal's processes are the user's: no contained child's mark, and the terminal's own,
  // by which a job the user detached from it is never ended with our children.
  std::vector<std::pair<std::string, std::optional<std::string>>> env_changes(command.env.begin(),
                                                                              command.env.end());
  // Refused before the terminal is opened: a NUL would cut the piece it is in.
  try {
    refuse_nul_in_start(argv_text, command.cwd, env_changes);
  } catch (const NulInChildArgument& e) {
    throw PtyError(PtyError::Stage::Spawn, e.what());
  }
  env_changes.emplace_back(std::string(kChildTreeVariable), std::nullopt);
  env_changes.emplace_back(std::string(kTerminalVariable), std::to_string(::getpid()));
  // The pair is opened close-on-exec (as forkpty would not), so programs that other threads
  // start meanwhile never hold this terminal open.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) throw PtyError(PtyError::Stage::Open, util::os_error_text(errno));
  char slave_name[128];
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
      ::ptsname_r(master, slave_name, sizeof slave_name) != 0) {
    int error = errno;
    ::close(master);
    throw PtyError(PtyError::Stage::Open, util::os_error_text(error));
  }
  int slave = ::open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    int error = errno;
    ::close(master);
    throw PtyError(PtyError::Stage::Open, util::os_error_text(error));
  }
  winsize size{};
  size.ws_row = rows == 0 ? 1 : rows;
  size.ws_col = cols == 0 ? 1 : cols;
  if (::ioctl(master, TIOCSWINSZ, &size) != 0) {
    int error = errno;
    ::close(slave);
    ::close(master);
    throw PtyError(PtyError::Stage::Open, util::os_error_text(error));
  }

  auto fail_spawn = [&](int error) -> std::unique_ptr<Pty> {
    ::close(slave);
    ::close(master);
    throw PtyError(PtyError::Stage::Spawn, util::os_error_text(error));
  };
  std::string path = program;
  if (program.find('/') == std::string::npos) {
    auto found = find_on_path(program);
    if (!found) return fail_spawn(ENOENT);
    path = found->string();
  }
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = environment_with(env_changes);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string cwd = command.cwd ? command.cwd->string() : std::string();

  int error_pipe[2];
  if (::pipe2(error_pipe, O_CLOEXEC) != 0) return fail_spawn(errno);
  pid_t pid = ::fork();
  if (pid < 0) {
    int error = errno;
    ::close(error_pipe[0]);
    ::close(error_pipe[1]);
    return fail_spawn(error);
  }
  if (pid == 0) {
    ::close(error_pipe[0]);
    ::close(master);
    exec_child(slave, error_pipe[1], path.c_str(), argv.data(), envp.data(),
               command.cwd ? cwd.c_str() : nullptr);
  }
  ::close(error_pipe[1]);
  ::close(slave);  // the child holds the slave side now
  note_terminal_shell(pid);
  int child_error = 0;
  ssize_t n;
  do n = ::read(error_pipe[0], &child_error, sizeof child_error);
  while (n < 0 && errno == EINTR);
  ::close(error_pipe[0]);
  if (n == static_cast<ssize_t>(sizeof child_error)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(master);
    throw PtyError(PtyError::Stage::Spawn, util::os_error_text(child_error));
  }
  return std::unique_ptr<Pty>(new Pty(master, std::make_shared<PtyChild>(pid)));
}

Pty::~Pty() {
  if (master_ >= 0) ::close(master_);
}

void Pty::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(master_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Pty::resize(std::uint16_t rows, std::uint16_t cols) {
  winsize size{};
  size.ws_row = rows == 0 ? 1 : rows;
  size.ws_col = cols == 0 ? 1 : cols;
  if (::ioctl(master_, TIOCSWINSZ, &size) != 0)
    throw std::system_error(errno, std::generic_category());
}

int Pty::clone_reader() {
  int fd = ::fcntl(master_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) throw PtyError(PtyError::Stage::Reader, util::os_error_text(errno));
  return fd;
}

long read_pty(int fd, char* buffer, std::size_t size) {
  while (true) {
    ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    if (errno == EIO) return 0;  // every slave descriptor closed: the program is gone
    return -1;
  }
}

}  // namespace halcyra::platform
