// An Xvfb server of the test's own on a free display number, set as DISPLAY for its life.
#pragma once

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <utility>
#include <vector>
#include <string>
#include <thread>

#include "platform/process/child_process.hpp"

namespace halcyra::testing {

class Xvfb {
 public:
  // Xvfb picks a free display number itself (-displayfd) and writes it on its standard output
  // once it accepts connections, so parallel tests never share or race for one. -noreset: a
  // server that resets when its last client leaves drops a client that connects meanwhile.
  Xvfb() {
    platform::ChildOptions options;
    options.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
                    "-noreset"};
    auto child = platform::ChildProcess::spawn(options);
    std::string number;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd wait{child.stdout_fd(), POLLIN, 0};
      if (::poll(&wait, 1, 100) <= 0) continue;
      char buffer[32];
      ssize_t n = ::read(child.stdout_fd(), buffer, sizeof buffer);
      if (n <= 0) break;
      number.append(buffer, static_cast<std::size_t>(n));
    }
    if (number.find('\n') == std::string::npos) return;
    child_.emplace(std::move(child));
    display_ = ":" + number.substr(0, number.find('\n'));
    if (const char* old = std::getenv("DISPLAY")) old_ = old;
    ::setenv("DISPLAY", display_.c_str(), 1);
  }
  ~Xvfb() {
    if (old_)
      ::setenv("DISPLAY", old_->c_str(), 1);
    else
      ::unsetenv("DISPLAY");
    if (child_) {
      child_->kill_group(SIGTERM);
      child_->wait();
    }
  }
  bool running() const { return child_.has_value(); }
  // Ends the server at once, as a crashed display or a logout does.
  void kill() {
    if (!child_) return;
    child_->kill_group(SIGKILL);
    child_->wait();
    child_.reset();
  }
  const std::string& display() const { return display_; }

 private:
  std::optional<platform::ChildProcess> child_;
  std::string display_;
  std::optional<std::string> old_;
};

// The standard output of an X tool (xwininfo, xprop, xdotool) run against DISPLAY.
inline std::string x_tool_output(std::vector<std::string> argv) {
  platform::ChildOptions options;
  options.argv = std::move(argv);
  return platform::run_child_to_end(options, std::nullopt, std::chrono::milliseconds(10000))
      .stdout_bytes;
}

struct XWindowGeometry {
  int x = -1, y = -1, width = -1, height = -1;  // -1: no such window
};

// Where X has the window that xwininfo finds with the arguments ("-name", "Halcyra" or "-id", ID).
inline XWindowGeometry x_window_geometry(const std::vector<std::string>& which) {
  std::vector<std::string> argv{"xwininfo"};
  argv.insert(argv.end(), which.begin(), which.end());
  std::string info = x_tool_output(argv);
  auto read = [&info](const char* label) {
    std::smatch m;
    return std::regex_search(info, m, std::regex(std::string(label) + ": +(-?\\d+)")) ? std::stoi(m[1]) : -1;
  };
  return {read("Absolute upper-left X"), read("Absolute upper-left Y"), read("Width"), read("Height")};
}

// Width and height of the window of that name as X reports them; -1 when there is none.
inline std::pair<int, int> x_window_size(const std::string& name) {
  auto g = x_window_geometry({"-name", name});
  return {g.width, g.height};
}

}  // namespace halcyra::testing
