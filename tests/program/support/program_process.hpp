// The built program run as a child process by the tests of the command line: a child with its
// output in files, and a fixture that gives each child a scratch home, XDG folders and data
// folder of its own.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "json/json.hpp"
#include "tests/support/event_stream.hpp"
#include "tests/support/test_support.hpp"

extern char** environ;

namespace halcyra::program {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using halcyra::testing::TempDir;

constexpr auto kStartTimeout = 30s;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Polls until the condition holds or the time is up; answers whether it held.
inline bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// A child process (the built program, or a program that starts it). Its output goes to files;
// the destructor kills and reaps it if it is still running. `argv_text` starts with the
// program's absolute path.
class Child {
 public:
  Child(std::vector<std::string> argv_text, const fs::path& cwd,
        const std::vector<std::string>& env, const fs::path& output_stem,
        const fs::path& input = "/dev/null")
      : out_path_(output_stem.string() + ".out"), err_path_(output_stem.string() + ".err") {
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = env;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string cwd_text = cwd.string();
    std::string input_text = input.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int in = ::open(input_text.c_str(), O_RDONLY);
      if (out < 0 || err < 0 || in < 0 || ::chdir(cwd_text.c_str()) != 0) ::_exit(126);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }

  ~Child() {
    if (!exit_code_ && pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  // The exit code (128 + signal for a signal), or none when still running after the timeout.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = kStartTimeout) {
    wait_until(
        [&] {
          if (exit_code_) return true;
          int status = 0;
          if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
          exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          return true;
        },
        timeout);
    return exit_code_;
  }

  void signal(int number) { ::kill(pid_, number); }
  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  std::string out() const { return read_file(out_path_); }
  std::string err() const { return read_file(err_path_); }

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  std::string out_path_;
  std::string err_path_;
};

// Sends SIGTERM and checks that the back end ended by its orderly exit: code 0 within 10 s,
// without the watchdog's line. Answers how long the exit took (printed too).
inline std::chrono::milliseconds expect_orderly_exit(Child& child) {
  const auto signalled = std::chrono::steady_clock::now();
  child.signal(SIGTERM);
  const auto code = child.wait_exit(std::chrono::seconds(10));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - signalled);
  std::printf("serve ended %lld ms after SIGTERM\n", static_cast<long long>(took.count()));
  EXPECT_EQ(code, 0) << child.err();
  EXPECT_EQ(child.err().find("shutdown took too long"), std::string::npos)
      << "the watchdog ended the process: " << child.err();
  return took;
}

struct BridgeInfo {
  std::string url;
  std::string token;
  int port = 0;
};

using halcyra::testing::EventStreamReader;

// A temporary root with a home, XDG folders and a temporary folder for the children, so nothing
// they do reaches the real home, and what a back end killed on purpose leaves in its temporary
// folder (its children's run folders) goes with the test.
class ProcessTest : public ::testing::Test {
 protected:
  ProcessTest() {
    for (const char* dir :
         {"home", "xdg-data", "xdg-config", "xdg-state", "xdg-cache", "out", "tmp"})
      fs::create_directories(root() / dir);
    const std::set<std::string> replaced = {"HOME",           "XDG_DATA_HOME",  "XDG_CONFIG_HOME",
                                            "XDG_STATE_HOME", "XDG_CACHE_HOME", "HALCYRA_DATA_DIR",
                                            "TMPDIR"};
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      if (!replaced.count(entry.substr(0, entry.find('=')))) env_.push_back(entry);
    }
    env_.push_back("HOME=" + (root() / "home").string());
    env_.push_back("XDG_DATA_HOME=" + (root() / "xdg-data").string());
    env_.push_back("XDG_CONFIG_HOME=" + (root() / "xdg-config").string());
    env_.push_back("XDG_STATE_HOME=" + (root() / "xdg-state").string());
    env_.push_back("XDG_CACHE_HOME=" + (root() / "xdg-cache").string());
    env_.push_back("TMPDIR=" + (root() / "tmp").string());
  }

  const fs::path& root() const { return root_.path(); }

  // NAME=value in the environment of the children started from now on.
  void add_env(const std::string& entry) { env_.push_back(entry); }
  // NAME=value in place of any NAME the children had.
  void set_env(const std::string& name, const std::string& value) {
    std::erase_if(env_, [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; });
    env_.push_back(name + "=" + value);
  }

  // The child reads `input` as its standard input.
  std::unique_ptr<Child> start(const std::vector<std::string>& args, fs::path cwd = {},
                               const fs::path& input = "/dev/null") {
    return start_through({}, args, std::move(cwd), input);
  }

  // The built program started by other programs: `through` (its first word an absolute path)
  // ends with the words before the program's own path, such as "unshare -n --".
  std::unique_ptr<Child> start_through(const std::vector<std::string>& through,
                                       const std::vector<std::string>& args, fs::path cwd = {},
                                       const fs::path& input = "/dev/null") {
    std::vector<std::string> argv = through;
    argv.push_back(FERROWIND_EXE);
    argv.insert(argv.end(), args.begin(), args.end());
    return start_program(argv, std::move(cwd), input);
  }

  // Any program, with the children's environment; `argv` starts with its absolute path.
  std::unique_ptr<Child> start_program(const std::vector<std::string>& argv, fs::path cwd = {},
                                       const fs::path& input = "/dev/null") {
    if (cwd.empty()) cwd = root();
    fs::create_directories(cwd);
    auto child = std::make_unique<Child>(
        argv, cwd, env_, root() / "out" / ("child-" + std::to_string(++children_)), input);
    EXPECT_TRUE(child->started());
    return child;
  }

  struct Finished {
    std::optional<int> exit_code;  // none: still running at the timeout, then killed
    std::string out;
    std::string err;
  };

  Finished run_to_end(const std::vector<std::string>& args, fs::path cwd = {},
                      const fs::path& input = "/dev/null") {
    auto child = start(args, std::move(cwd), input);
    auto code = child->wait_exit();
    return {code, child->out(), child->err()};
  }

  Finished run_through(const std::vector<std::string>& through,
                       const std::vector<std::string>& args, const fs::path& input = "/dev/null") {
    auto child = start_through(through, args, {}, input);
    auto code = child->wait_exit();
    return {code, child->out(), child->err()};
  }

  // Waits for bridge.json of a started program and reads it.
  static std::optional<BridgeInfo> wait_for_bridge(const fs::path& data_dir) {
    std::optional<BridgeInfo> info;
    wait_until(
        [&] {
          try {
            json::Json value = json::parse(read_file(data_dir / "bridge.json"));
            std::string url = value.at("url").get<std::string>();
            const std::string prefix = "http://127.0.0.1:";
            if (url.rfind(prefix, 0) != 0) return false;
            info = BridgeInfo{url, value.at("token").get<std::string>(),
                              std::stoi(url.substr(prefix.size()))};
            return true;
          } catch (const std::exception&) {
            return false;
          }
        },
        kStartTimeout);
    return info;
  }

  // The bridge line is written just after bridge.json: wait for it before reading the log.
  static bool wait_for_log_line(const fs::path& data_dir, const std::string& text) {
    return wait_until(
        [&] {
          return read_file(data_dir / "logs" / "ferrowind.log").find(text) != std::string::npos;
        },
        kStartTimeout);
  }

 private:
  TempDir root_;
  std::vector<std::string> env_;
  int children_ = 0;
};

}  // namespace halcyra::program
