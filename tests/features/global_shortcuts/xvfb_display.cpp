#include "tests/features/global_shortcuts/xvfb_display.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/process/child_process.hpp"

namespace halcyra::testing {

bool running_under_ci() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

namespace {

// Xvfb writes the display number it chose to the descriptor given with -displayfd. -noreset:
// a server that resets when its last client leaves drops a client that connects meanwhile
// ("Can't open display"), which tests that run X tools one after another would meet.
pid_t start_xvfb(const std::filesystem::path& program, std::string& name) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    std::string fd = std::to_string(fds[1]);
    ::execl(program.c_str(), "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24",
            "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return -1;
  }
  std::string number;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  if (number.empty()) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  name = ":" + number;
  return pid;
}

}  // namespace

XvfbDisplay::XvfbDisplay() {
  auto program = platform::find_on_path("Xvfb");
  if (!program) return;
  pid_ = start_xvfb(*program, name_);
}

XvfbDisplay::~XvfbDisplay() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

void XvfbDisplay::export_display() const {
  ::setenv("DISPLAY", name_.c_str(), 1);
}

bool XvfbDisplay::press(const std::string& keys) const {
  auto result = platform::run_capture({"env", "DISPLAY=" + name_, "xdotool", "key", keys});
  return result.exit_code == 0;
}

}  // namespace halcyra::testing
