// An Xvfb server of the test's own on a free display number, set as DISPLAY for its life.
#pragma once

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

#include "platform/child_process.hpp"

namespace halcyra::testing {

class Xvfb {
 public:
  Xvfb() {
    for (int attempt = 0; attempt < 20 && !child_; ++attempt) {
      int number = 200 + static_cast<int>((::getpid() + attempt * 7) % 700);
      std::filesystem::path socket = "/tmp/.X11-unix/X" + std::to_string(number);
      std::filesystem::path lock = "/tmp/.X" + std::to_string(number) + "-lock";
      if (std::filesystem::exists(socket) || std::filesystem::exists(lock)) continue;
      platform::ChildOptions options;
      options.argv = {"Xvfb", ":" + std::to_string(number), "-screen", "0", "1920x1080x24",
                      "-nolisten", "tcp"};
      options.discard_output = true;
      auto child = platform::ChildProcess::spawn(options);
      for (int i = 0; i < 200 && !std::filesystem::exists(socket); ++i) {
        if (child.try_wait()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
      if (!std::filesystem::exists(socket)) continue;
      child_.emplace(std::move(child));
      display_ = ":" + std::to_string(number);
    }
    if (const char* old = std::getenv("DISPLAY")) old_ = old;
    if (child_) ::setenv("DISPLAY", display_.c_str(), 1);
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

// Width and height of the window of that name as X reports them; -1 when there is none.
inline std::pair<int, int> x_window_size(const std::string& name) {
  std::string info = x_tool_output({"xwininfo", "-name", name});
  std::smatch m;
  std::regex width("Width: (\\d+)"), height("Height: (\\d+)");
  int w = std::regex_search(info, m, width) ? std::stoi(m[1]) : -1;
  int h = std::regex_search(info, m, height) ? std::stoi(m[1]) : -1;
  return {w, h};
}

}  // namespace halcyra::testing
