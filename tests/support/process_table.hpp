// The process table as tests look at it: how many living processes have a command line
// (its arguments joined by NULs, as /proc gives it) that a test recognises. Zombies show an
// empty command line, so they are not counted.
#pragma once

#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

namespace halcyra::testing {

inline int count_processes(const std::function<bool(const std::string& argv)>& matches) {
  int found = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string argv;
    try {
      std::ifstream in(entry.path() / "cmdline", std::ios::binary);
      argv.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
      continue;  // a process that ended while it was read (ESRCH)
    }
    if (matches(argv)) ++found;
  }
  return found;
}

// The living processes whose command line holds `text` anywhere.
inline int count_processes_holding(const std::string& text) {
  return count_processes(
      [&](const std::string& argv) { return argv.find(text) != std::string::npos; });
}

}  // namespace halcyra::testing
