// Wake-ups of a process's threads, for tests that show an idle state sleeps: every thread's
// context switches from /proc/PID/task/*/status (voluntary and not: each is a wake-up of a
// sleeping thread or a turn taken from a running one).
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>

namespace halcyra::testing {

// "TID name" -> the thread's context switches so far.
inline std::map<std::string, long> switches_by_thread(pid_t pid = ::getpid()) {
  namespace fs = std::filesystem;
  auto read = [](const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::map<std::string, long> switches;
  std::error_code error;
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (auto it = fs::directory_iterator(tasks, error); !error && it != fs::directory_iterator();
       it.increment(error)) {
    const std::string status = read(it->path() / "status");
    const std::string name = read(it->path() / "comm");
    long total = 0;
    for (const char* key : {"\nvoluntary_ctxt_switches:", "\nnonvoluntary_ctxt_switches:"}) {
      std::size_t at = status.find(key);
      if (at != std::string::npos) total += std::stol(status.substr(at + std::strlen(key)));
    }
    switches[it->path().filename().string() + " " + name.substr(0, name.find('\n'))] = total;
  }
  return switches;
}

struct WakeUps {
  long total = 0;
  std::size_t threads = 0;
  std::string busiest;  // " TID name: count" for each thread that woke
  double per_second(std::chrono::duration<double> span) const { return total / span.count(); }
};

// The wake-ups of every thread of the process between two counts (a thread that started
// meanwhile with all of its own).
inline WakeUps wake_ups_between(const std::map<std::string, long>& before,
                                const std::map<std::string, long>& after) {
  WakeUps w;
  w.threads = after.size();
  for (const auto& [thread, count] : after) {
    auto was = before.find(thread);
    long grew = count - (was == before.end() ? 0 : was->second);
    w.total += grew;
    if (grew > 0) w.busiest += " " + thread + ": " + std::to_string(grew);
  }
  return w;
}

// Sleeps for `span` on the calling thread and answers the wake-ups of the process meanwhile
// (the caller's own sleep is one of them).
inline WakeUps wake_ups_over(std::chrono::milliseconds span, pid_t pid = ::getpid()) {
  auto before = switches_by_thread(pid);
  std::this_thread::sleep_for(span);
  return wake_ups_between(before, switches_by_thread(pid));
}

}  // namespace halcyra::testing
