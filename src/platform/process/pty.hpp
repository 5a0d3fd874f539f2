// Interactive programs on pseudo-terminals: a forkpty child in a session of its own whose
// controlling terminal is the pair's slave side, with the master side for input, output
// and resizing.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halcyra::platform {

// A failed step of starting a pseudo-terminal program; what() is the cause as
// "MESSAGE (os error N)" (or, for a piece of the start holding a NUL, NulInChildArgument's
// text), stage() tells which step failed.
class PtyError : public std::runtime_error {
 public:
  enum class Stage { Open, Spawn, Writer, Reader };
  PtyError(Stage stage, const std::string& cause) : std::runtime_error(cause), stage_(stage) {}
  Stage stage() const { return stage_; }

 private:
  Stage stage_;
};

struct PtyCommand {
  // The program: a path when it holds a "/", else looked up on PATH. Empty means the user's
  // login shell ($SHELL, else the password database's shell, else /bin/sh).
  std::string program;
  std::vector<std::string> args;
  // Changes over the inherited environment, in order (a later one replaces an earlier one).
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::filesystem::path> cwd;
};

// How long a hung-up terminal's shell and the rest of its own process group are given to go
// before they are killed.
inline constexpr std::chrono::milliseconds kHangUpGrace{800};
// The same grace at the back end's end, which must be over within a second whatever a shell
// does with its hang-up (one that ignores it is killed then).
inline constexpr std::chrono::milliseconds kExitHangUpGrace{300};

// The started child. Reaped once, by whoever asks first after it ended; never signalled
// after it was reaped.
class PtyChild : public std::enable_shared_from_this<PtyChild> {
 public:
  explicit PtyChild(pid_t pid) : pid_(pid) {}
  ~PtyChild();
  PtyChild(const PtyChild&) = delete;
  PtyChild& operator=(const PtyChild&) = delete;

  pid_t pid() const { return pid_; }
  // Hangs the terminal up as a closed terminal window does: SIGHUP to the shell and its own
  // process group (an interactive shell then hangs up its jobs), and what is left of that group
  // after kHangUpGrace is killed (a thread of its own waits). A job the user detached on
  // purpose (setsid, nohup, disown) is the user's and may live on. `hold`, when given, is a
  // descriptor of the terminal's master side kept open (and then closed) by that thread until
  // the shell has gone, so the shell takes its hang-up before it reads the end of its terminal
  // (which it would take for an exit, leaving its jobs). Answers errno, 0 on success.
  int kill(int hold = -1);
  // The hang-up alone, for a caller that waits for its end itself (finish_hang_up).
  int hang_up();
  // Waits until the shell's process group is gone, at most until the point, then kills what
  // is left of it (the back end's end, which cannot leave that to kill's thread).
  void finish_hang_up(std::chrono::steady_clock::time_point until);
  // Reaps the child when it has ended; true once it is reaped.
  bool try_reap();
  // Waits up to the grace period for the child to end, then kills and reaps it.
  void reap_or_kill(std::chrono::milliseconds grace);

 private:
  std::mutex mutex_;
  pid_t pid_;
  bool reaped_ = false;
};

// One pseudo-terminal with its program. The master descriptor serves writing and resizing;
// clone_reader() gives a separate descriptor for the reading thread.
class Pty {
 public:
  // Opens a pair of rows x cols (0 counts as 1) and starts the command on its slave side.
  // Throws PtyError; a program that cannot be executed is reported as Stage::Spawn through
  // a close-on-exec pipe from the child, and a program, argument, folder or environment value
  // holding a NUL as Stage::Spawn before the terminal is opened.
  static std::unique_ptr<Pty> start(const PtyCommand& command, std::uint16_t rows,
                                    std::uint16_t cols);
  ~Pty();

  std::shared_ptr<PtyChild> child() const { return child_; }
  // Writes every byte; throws std::system_error.
  void write_all(std::string_view bytes);
  // Throws std::system_error.
  void resize(std::uint16_t rows, std::uint16_t cols);
  // A new descriptor on the master for reading; the caller closes it. Throws PtyError.
  int clone_reader();

  // The user's login shell, as start() uses it for an empty program.
  static std::string default_shell();

 private:
  Pty(int master, std::shared_ptr<PtyChild> child) : master_(master), child_(std::move(child)) {}
  int master_;
  std::shared_ptr<PtyChild> child_;
};

// Reads from a pty descriptor; 0 at the end of the stream (EIO once every slave descriptor
// closed counts as the end), -1 with errno on another error.
long read_pty(int fd, char* buffer, std::size_t size);

}  // namespace halcyra::platform
