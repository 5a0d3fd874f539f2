// A private sshd over the test sshd's shared configuration, on a port and with a host key of its
// own, for a test that needs a server set up otherwise: its configuration's lines edited
// (`Subsystem sftp internal-sftp -P fsetstat`), lines added (`MaxSessions 1`, `ForceCommand`).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "platform/process/child_process.hpp"


namespace halcyra::testing {

class OwnSshd {
 public:
  // edit gets each line of the shared configuration and may change it; extra is appended.
  OwnSshd(const std::filesystem::path& dir, const std::string& shared_config,
          const std::function<void(std::string&)>& edit = {}, const std::string& extra = {})
      : dir_(dir) {
    port_ = free_port();
    std::ifstream in(shared_config);
    std::ostringstream config;
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("ListenAddress", 0) == 0)
        line = "ListenAddress 127.0.0.1:" + std::to_string(port_);
      else if (line.rfind("HostKey", 0) == 0)
        line = "HostKey " + (dir_ / "host_key").string();
      else if (line.rfind("PidFile", 0) == 0)
        line = "PidFile " + (dir_ / "sshd.pid").string();
      else if (edit)
        edit(line);
      // A Match block of the shared configuration goes last, after the lines added here.
      if (line.rfind("Match", 0) == 0) matched_ = true;
      (matched_ ? tail_ : config) << line << "\n";
    }
    std::ofstream(dir_ / "sshd_config") << config.str() << extra << "\n" << tail_.str();
    new_host_key();
  }
  ~OwnSshd() { stop(); }

  void new_host_key() {
    std::filesystem::remove(dir_ / "host_key");
    std::filesystem::remove(dir_ / "host_key.pub");
    platform::run_capture(
        {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir_ / "host_key").string()});
  }
  void start() {
    platform::ChildOptions options;
    options.argv = {"/usr/sbin/sshd", "-D", "-e", "-f", (dir_ / "sshd_config").string()};
    options.discard_output = true;
    child_ = std::make_unique<platform::ChildProcess>(platform::ChildProcess::spawn(options));
    for (int i = 0; i < 100 && !listening(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  void stop() {
    if (!child_) return;
    child_->kill_group(SIGTERM);
    child_->wait();
    child_.reset();
  }
  std::uint16_t port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  static std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
  }
  bool listening() const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }

  std::filesystem::path dir_;
  std::uint16_t port_;
  bool matched_ = false;
  std::ostringstream tail_;
  std::unique_ptr<platform::ChildProcess> child_;
};

}  // namespace halcyra::testing
