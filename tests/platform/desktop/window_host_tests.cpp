// Native windows under Xvfb: the window as the options give it (checked from outside with
// xwininfo and xprop), the application's own scheme answered in-process, scripts that run before
// the page's own, the message channel open only to the window's own pages, and the geometry
// operations acting on the real window.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/child_process.hpp"
#include "platform/desktop/window_host.hpp"
#include "util/error.hpp"
#include "tests/support/xvfb.hpp"

namespace halcyra::platform {
namespace {

using namespace std::chrono_literals;

// The page: reports (over the channel) whether the flag was set before its scripts, then
// asks the host to echo, reports the answer, and lets a frame of another origin try the
// channel's handler directly.
constexpr const char* kPage = R"HTML(<!doctype html><html><head><script>
const channel = window.__TEST_CHANNEL__;
channel.post('flag:' + (window.__FERROWIND_IS_NEW_WINDOW__ === true));
window.__TEST_REPLY__ = (text) => channel.post('echoed:' + text);
channel.post('echo:hello');
</script></head><body>
<iframe srcdoc="<script>try{window.top.webkit.messageHandlers.ferrowind.postMessage('forged')}catch(e){}
try{window.webkit.messageHandlers.ferrowind.postMessage('forged')}catch(e){}</script>"></iframe>
</body></html>)HTML";

// GTK starts once per process, on one display: the tests share one Xvfb and one host, and each
// closes the windows it opened.
class WindowHostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = new halcyra::testing::Xvfb();
    if (!xvfb_->running()) return;
    WindowHostOptions options;
    options.serve_scheme = [](const std::string& uri) {
      SchemeReply reply;
      if (uri == "ferrowind://localhost/index.html") {
        reply.content_type = "text/html";
        reply.body = kPage;
      } else {
        reply.status = 404;
        reply.body = "Not Found";
      }
      return reply;
    };
    options.page_script = "window.__TEST_CHANNEL__ = window.__FERROWIND_CHANNEL__;";
    options.on_message = [](const std::string& label, std::string message) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.push_back(label + "|" + message);
      }
      changed_.notify_all();
      if (message.rfind("echo:", 0) == 0)
        host_->evaluate(label, "window.__TEST_REPLY__('" + message.substr(5) + "')");
    };
    host_ = new WindowHost(options);
  }
  static void TearDownTestSuite() {
    delete host_;
    host_ = nullptr;
    delete xvfb_;
  }

  void SetUp() override {
    if (!host_) GTEST_SKIP() << "Xvfb could not start";
  }
  void TearDown() override {
    if (!host_) return;
    for (const auto& label : host_->labels()) host_->close(label);
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.clear();
  }

  static bool wait_for(const std::string& message) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] {
      return std::find(messages_.begin(), messages_.end(), message) != messages_.end();
    });
  }

  static std::vector<std::string> messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }

  static std::string run(std::vector<std::string> argv) {
    return halcyra::testing::x_tool_output(std::move(argv));
  }
  static std::pair<int, int> x_size(const std::string& name) {
    return halcyra::testing::x_window_size(name);
  }

  static inline halcyra::testing::Xvfb* xvfb_ = nullptr;
  static inline WindowHost* host_ = nullptr;
  static inline std::mutex mutex_;
  static inline std::condition_variable changed_;
  static inline std::vector<std::string> messages_;
};

NativeWindowOptions main_window(std::vector<std::string> init = {}) {
  NativeWindowOptions o;
  o.label = "main";
  o.url = "ferrowind://localhost/index.html";
  o.title = "Halcyra";
  o.width = 1200;
  o.height = 800;
  o.min_width = 900;
  o.min_height = 600;
  o.center = true;
  o.decorations = false;
  o.init_scripts = std::move(init);
  return o;
}

TEST_F(WindowHostTest, OpensTheWindowAsGivenAndTalksOnlyToItsOwnPage) {
  host_->open(main_window());
  ASSERT_TRUE(wait_for("main|echoed:hello")) << ::testing::PrintToString(messages());
  EXPECT_TRUE(wait_for("main|flag:false"));
  EXPECT_EQ(x_size("Halcyra"), std::make_pair(1200, 800));
  // No native decorations: the Motif hints ask for none.
  std::string window_id = run({"xdotool", "search", "--name", "^Halcyra$"});
  ASSERT_FALSE(window_id.empty());
  window_id = window_id.substr(0, window_id.find('\n'));
  std::string hints = run({"xprop", "-id", window_id, "_MOTIF_WM_HINTS"});
  EXPECT_NE(hints.find("0x2, 0x0, 0x0"), std::string::npos) << hints;
  std::this_thread::sleep_for(300ms);
  for (const auto& message : messages()) EXPECT_EQ(message.find("forged"), std::string::npos);

  EXPECT_THROW(host_->open(main_window()), util::Error);
  EXPECT_EQ(host_->labels(), std::vector<std::string>{"main"});
}

TEST_F(WindowHostTest, InitialisationScriptsRunBeforeThePagesOwn) {
  NativeWindowOptions o = main_window({"window.__FERROWIND_IS_NEW_WINDOW__ = true;"});
  o.label = "main-1";
  o.title = "Project";
  host_->open(o);
  EXPECT_TRUE(wait_for("main-1|flag:true")) << ::testing::PrintToString(messages());
}

TEST_F(WindowHostTest, SizeTitleAndCloseChangeTheRealWindow) {
  host_->open(main_window());
  ASSERT_TRUE(host_->wait_loaded("main", 20000));
  ASSERT_TRUE(host_->set_size("main", 1000, 700));
  for (int i = 0; i < 100 && x_size("Halcyra") != std::make_pair(1000, 700); ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(x_size("Halcyra"), std::make_pair(1000, 700));
  auto geometry = host_->geometry("main");
  ASSERT_TRUE(geometry);
  EXPECT_EQ(geometry->width, 1000);
  EXPECT_EQ(geometry->height, 700);
  // Never below the minimum size.
  host_->set_size("main", 300, 200);
  std::this_thread::sleep_for(200ms);
  auto small = x_size("Halcyra");
  EXPECT_GE(small.first, 900);
  EXPECT_GE(small.second, 600);

  ASSERT_TRUE(host_->set_title("main", "Renamed"));
  EXPECT_EQ(host_->title("main"), "Renamed");
  for (int i = 0; i < 100 && x_size("Renamed").first < 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_GE(x_size("Renamed").first, 900);

  ASSERT_TRUE(host_->close("main"));
  EXPECT_FALSE(host_->exists("main"));
  EXPECT_FALSE(host_->close("main"));
  EXPECT_FALSE(host_->geometry("main"));
}

}  // namespace
}  // namespace halcyra::platform
