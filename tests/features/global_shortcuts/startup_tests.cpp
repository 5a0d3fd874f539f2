// The built program: start-up migrates and registers the screenshot shortcuts, and a press
// reaches the front end's event stream; without a display start-up logs why and goes on.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/event_stream.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/features/global_shortcuts/xvfb_display.hpp"

namespace halcyra::global_shortcuts {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// `ferrowind serve` over a data folder of its own, ended with SIGTERM.
class Server {
 public:
  Server(const fs::path& scratch, const std::string& display) : data_(scratch / "data") {
    std::string home = (scratch / "home").string();
    fs::create_directories(home);
    std::vector<std::string> env_text = {"HOME=" + home, "XDG_DATA_HOME=" + home + "/share"};
    if (!display.empty()) env_text.push_back("DISPLAY=" + display);
    std::vector<std::string> args = {FERROWIND_EXE, "serve", "--data-dir", data_.string()};
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> argv, envp;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      for (auto& e : env_text) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::freopen("/dev/null", "w", stdout);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~Server() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

  fs::path log_file() const { return data_ / "logs" / "ferrowind.log"; }

  // Waits for the bridge's address file; answers the port and the token.
  std::optional<std::pair<int, std::string>> bridge() const {
    for (int i = 0; i < 1000; ++i) {
      std::error_code ec;
      if (fs::exists(data_ / "bridge.json", ec)) {
        try {
          auto info = json::parse(read_file(data_ / "bridge.json"));
          std::string url = info["url"];
          int port = std::stoi(url.substr(url.rfind(':') + 1));
          return std::make_pair(port, info["token"].get<std::string>());
        } catch (const std::exception&) {
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

  // Waits until the log holds the text.
  bool log_contains(const std::string& text) const {
    for (int i = 0; i < 1000; ++i) {
      if (read_file(log_file()).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  fs::path data_;
  pid_t pid_ = -1;
};

TEST(ScreenshotShortcutStartup, WithoutDisplayStartUpLogsTheFailureAndGoesOn) {
  testing::TempDir scratch;
  Server server(scratch.path(), "");
  ASSERT_TRUE(server.bridge());
  EXPECT_TRUE(server.log_contains(
      "[WARN] register screenshot global shortcuts failed: 注册全局截图快捷键 Control+Alt+"))
      << read_file(server.log_file());
  EXPECT_TRUE(server.log_contains("global shortcuts initialized"));
}

TEST(ScreenshotShortcutStartup, APressReachesTheEventStream) {
  HALCYRA_REQUIRE_XVFB(x);
  testing::TempDir scratch;
  Server server(scratch.path(), x.name());
  auto bridge = server.bridge();
  ASSERT_TRUE(bridge);
  ASSERT_TRUE(server.log_contains("global shortcuts initialized"));
  EXPECT_EQ(read_file(server.log_file()).find("register screenshot global shortcuts failed"),
            std::string::npos);
  testing::EventStreamReader events(bridge->first, bridge->second);
  ASSERT_EQ(events.wait_open(), 200);
  ASSERT_TRUE(x.press("ctrl+alt+a"));
  std::optional<testing::EventStreamReader::Frame> frame;
  while ((frame = events.next()) && frame->event != "screenshot-global-captured") {
  }
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->value()["type"], "region");
  EXPECT_EQ(frame->value()["result"]["success"], false);
}

}  // namespace
}  // namespace halcyra::global_shortcuts
