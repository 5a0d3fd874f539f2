// The debugging browser a test caused to start: found through /proc by its port (or its pipe)
// and profile,
// looked at (command line, session) and ended with its whole process group.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace halcyra::testing {

inline std::vector<std::string> process_argv(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> argv;
  std::string arg;
  while (std::getline(in, arg, '\0')) argv.push_back(arg);
  return argv;
}

inline bool has_arg(const std::vector<std::string>& argv, const std::string& wanted) {
  for (const auto& arg : argv)
    if (arg == wanted) return true;
  return false;
}

// The main process of a browser with this DevTools argument ("--remote-debugging-port=N" or
// "--remote-debugging-pipe") and profile on its command line and no "--type=" (its helpers
// carry one).
inline std::vector<pid_t> browser_processes_with(const std::string& devtools_argument,
                                                 const std::filesystem::path& profile) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    auto argv = process_argv(pid);
    if (!has_arg(argv, devtools_argument)) continue;
    if (!has_arg(argv, "--user-data-dir=" + profile.string())) continue;
    bool helper = false;
    for (const auto& arg : argv) helper = helper || arg.rfind("--type=", 0) == 0;
    if (!helper) found.push_back(pid);
  }
  return found;
}

// A browser started with this port and profile.
inline std::vector<pid_t> browser_processes(std::uint16_t port, const std::filesystem::path& profile) {
  return browser_processes_with("--remote-debugging-port=" + std::to_string(port), profile);
}

// A browser started over its DevTools pipe with this profile.
inline std::vector<pid_t> piped_browser_processes(const std::filesystem::path& profile) {
  return browser_processes_with("--remote-debugging-pipe", profile);
}

inline bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Ends the browser and everything in its session (it leads one of its own).
inline void stop_browser(pid_t leader) {
  ::kill(-leader, SIGTERM);
  for (int i = 0; i < 100 && !process_gone(leader); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ::kill(-leader, SIGKILL);
  for (int i = 0; i < 40 && !process_gone(leader); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

inline void stop_browsers(std::uint16_t port, const std::filesystem::path& profile) {
  for (pid_t pid : browser_processes(port, profile)) stop_browser(pid);
}

inline void stop_piped_browsers(const std::filesystem::path& profile) {
  for (pid_t pid : piped_browser_processes(profile)) stop_browser(pid);
}

}  // namespace halcyra::testing
