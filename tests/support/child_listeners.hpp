// Which processes this test process started hold a listening TCP socket: a DevTools port, say,
// that any local user could reach. ListenerWatch looks, over and over until it is stopped,
// at every descendant of this process (by /proc's parent links) and at the listening sockets
// of /proc/net/tcp and tcp6, and tells which descendants it saw (their command names) and
// which of them listened.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace halcyra::testing {

// The inodes of the TCP sockets of this machine in a state, as /proc/net/tcp writes it ("0A"
// listening, "08" CLOSE-WAIT).
inline std::set<std::string> tcp_inodes_in_state(const std::string& wanted) {
  std::set<std::string> inodes;
  for (const char* table_path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream table(table_path);
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (state == wanted && inode != "0") inodes.insert(inode);
    }
  }
  return inodes;
}

// The inodes of the TCP sockets of this machine in the listening state.
inline std::set<std::string> listening_tcp_inodes() { return tcp_inodes_in_state("0A"); }

// The living descendants of `root`, each with its command name.
inline std::map<pid_t, std::string> descendants_of(pid_t root) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> name;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string id = entry.path().filename().string();
    if (id.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    try {
      text.assign(std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
      continue;  // the process ended while it was read
    }
    const std::size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= text.size()) continue;
    if (text[close + 2] == 'Z') continue;
    std::istringstream rest(text.substr(close + 4));
    pid_t ppid = 0;
    rest >> ppid;
    parent[std::stoi(id)] = ppid;
    name[std::stoi(id)] = text.substr(open + 1, close - open - 1);
  }
  std::map<pid_t, std::string> found;
  for (const auto& [pid, ppid] : parent) {
    for (pid_t up = ppid; up > 1; up = parent.count(up) ? parent[up] : 0)
      if (up == root) {
        found[pid] = name[pid];
        break;
      }
  }
  return found;
}

// The socket inodes a process holds open.
inline std::set<std::string> socket_inodes_of(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator(
           "/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), link_ec).string();
    if (!link_ec && target.rfind("socket:[", 0) == 0)
      inodes.insert(target.substr(8, target.size() - 9));
  }
  return inodes;
}

class ListenerWatch {
 public:
  ListenerWatch() : thread_([this] { run(); }) {}
  ~ListenerWatch() { stop(); }
  ListenerWatch(const ListenerWatch&) = delete;
  ListenerWatch& operator=(const ListenerWatch&) = delete;

  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // The command names of the descendants seen while it looked.
  std::set<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Those of them that held a listening TCP socket.
  std::set<std::string> listening() {
    std::lock_guard lock(mutex_);
    return listening_;
  }

 private:
  void run() {
    const pid_t self = ::getpid();
    while (!stop_) {
      const std::set<std::string> listeners = listening_tcp_inodes();
      for (const auto& [pid, name] : descendants_of(self)) {
        bool listens = false;
        for (const std::string& inode : socket_inodes_of(pid)) listens |= listeners.count(inode) > 0;
        std::lock_guard lock(mutex_);
        seen_.insert(name);
        if (listens) listening_.insert(name);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::set<std::string> seen_, listening_;
  std::thread thread_;
};

}  // namespace halcyra::testing
