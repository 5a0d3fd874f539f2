// The built program started as `ferrowind serve` over a data folder under a scratch folder, with
// its own HOME and XDG data folder and no display unless one is given, ended with SIGTERM. For
// tests of what a real start-up does: its log and the bridge's address file.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "json/json.hpp"

namespace halcyra::testing {

class ServedProgram {
 public:
  // `program` is the built ferrowind; `env` holds more NAME=value entries (DISPLAY, TZ).
  ServedProgram(const std::string& program, const std::filesystem::path& scratch,
                std::vector<std::string> env = {})
      : data_(scratch / "data") {
    const std::string home = (scratch / "home").string();
    std::filesystem::create_directories(home);
    env.insert(env.begin(), {"HOME=" + home, "XDG_DATA_HOME=" + home + "/share"});
    std::vector<std::string> args = {program, "serve", "--data-dir", data_.string()};
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> argv, envp;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::freopen("/dev/null", "w", stdout);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~ServedProgram() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  ServedProgram(const ServedProgram&) = delete;
  ServedProgram& operator=(const ServedProgram&) = delete;

  // Sends SIGTERM and waits at most `bound` for the program to end; false when it is still
  // running then (the destructor still waits for it).
  bool ends_on_sigterm_within(std::chrono::milliseconds bound) {
    if (pid_ <= 0) return true;
    ::kill(pid_, SIGTERM);
    for (auto until = std::chrono::steady_clock::now() + bound;
         std::chrono::steady_clock::now() < until;) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // The data folder the program serves; a test may fill it before the program starts.
  static std::filesystem::path data_dir(const std::filesystem::path& scratch) { return scratch / "data"; }

  pid_t pid() const { return pid_; }
  std::filesystem::path log_file() const { return data_ / "logs" / "ferrowind.log"; }
  // The log as it stands; empty before the program made it.
  std::string log() const { return read_text(log_file()); }
  // Waits (up to 10 s) until the log holds the text.
  bool log_contains(const std::string& text) const {
    for (int i = 0; i < 1000; ++i) {
      if (log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Waits (up to 10 s) for the bridge's address file; answers its port and token.
  std::optional<std::pair<int, std::string>> bridge() const {
    for (int i = 0; i < 1000; ++i) {
      try {
        auto info = json::parse(read_text(data_ / "bridge.json"));
        std::string url = info["url"];
        return std::make_pair(std::stoi(url.substr(url.rfind(':') + 1)),
                              info["token"].get<std::string>());
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

 private:
  static std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::filesystem::path data_;
  pid_t pid_ = -1;
};

}  // namespace halcyra::testing
