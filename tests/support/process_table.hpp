// The process table as tests look at it: how many living processes have a command line
// (its arguments joined by NULs, as /proc gives it) that a test recognises. Zombies show an
// empty command line, so they are not counted. And a program left behind holding an input.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

namespace halcyra::testing {

// The CPU time this process has spent so far, all its threads together.
inline std::chrono::microseconds cpu_time() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto of = [](const timeval& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
  };
  return of(usage.ru_utime) + of(usage.ru_stime);
}

// Whether the process runs (not gone, not a zombie waiting for its reaper; one that ends while
// its entry is read, ESRCH, runs no more either).
inline bool running(pid_t pid) {
  std::string text;
  try {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    text.assign(std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return false;
  }
  std::size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Whether the process has stopped running within the bound (looked at every 10 ms).
inline bool gone_within(pid_t pid, std::chrono::milliseconds bound) {
  for (auto until = std::chrono::steady_clock::now() + bound;
       std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(10)))
    if (!running(pid)) return true;
  return !running(pid);
}

// The id a process wrote to the file, once it did (looked for every 5 ms within the bound; 0
// when it never came).
inline pid_t written_pid(const std::filesystem::path& file,
                         std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  for (auto until = std::chrono::steady_clock::now() + bound;
       std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
  }
  return 0;
}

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

// The cgroup.procs of the cgroup this program runs in, the one above its children's: a program
// that writes itself there leaves the cgroup it was started in (where the hierarchy lets it).
// "" where there is no cgroup v2 hierarchy.
inline std::string own_cgroup_procs() {
  std::ifstream mounts("/proc/self/mountinfo");
  std::string mount_point;
  for (std::string line; std::getline(mounts, line);) {
    std::size_t dash = line.find(" - cgroup2 ");
    if (dash == std::string::npos) continue;
    std::istringstream fields(line.substr(0, dash));
    std::string id, parent, device, root;
    fields >> id >> parent >> device >> root >> mount_point;
    break;
  }
  std::ifstream own("/proc/self/cgroup");
  for (std::string line; std::getline(own, line);)
    if (line.rfind("0::", 0) == 0 && !mount_point.empty())
      return mount_point + (line.substr(3) == "/" ? "" : line.substr(3)) + "/cgroup.procs";
  return "";
}

// A program a shell leaves behind holding the shell's standard input open without ever reading
// it, as a language server's helper or a shell's background job does: script() is the shell's
// text, which starts the holder (its pid into the file), then ends. The holder goes with the
// object.
class InputHolder {
 public:
  explicit InputHolder(std::filesystem::path pidfile) : pidfile_(std::move(pidfile)) {}
  ~InputHolder() {
    if (pid_t holder = pid(); holder > 0) ::kill(holder, SIGKILL);
  }
  InputHolder(const InputHolder&) = delete;
  InputHolder& operator=(const InputHolder&) = delete;

  std::string script() const {
    return "exec 3<&0; sleep 60 & echo $! > '" + pidfile_.string() + "'; exit 0\n";
  }
  // The holder's pid once the shell wrote it, else 0.
  pid_t pid() const {
    pid_t holder = 0;
    std::ifstream(pidfile_) >> holder;
    return holder;
  }

 private:
  std::filesystem::path pidfile_;
};

}  // namespace halcyra::testing
