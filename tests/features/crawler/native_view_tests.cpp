// The native browser view in the desktop entry under Xvfb: a front end loaded from a loopback
// server opens a view of another page, hears its page loads and title, moves it and closes it.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "json/json.hpp"
#include "platform/process/child_process.hpp"
#include "tests/features/account/support/fake_service.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/xvfb.hpp"

namespace halcyra {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kFrontend = R"HTML(<!doctype html><html><head><script>
const post = (path, body) => fetch(path, { method: 'POST', body: JSON.stringify(body) });
const pause = ms => new Promise(r => setTimeout(r, ms));
(async () => {
  const out = { loads: [], titles: [] };
  try {
    await ferrowind.listen('browser:native-page-load', e => out.loads.push(e.payload));
    await ferrowind.listen('browser:native-title-changed', e => out.titles.push(e.payload));
    const site = await (await fetch('/site')).text();
    out.blank = await ferrowind.invoke('browserIsBlankUrl', { url: ' About:Blank ' });
    out.bad = await ferrowind.invoke('browserNativeWebviewOpen', { url: 'bare word', bounds: { x: 0, y: 0, width: 10, height: 10 } });
    out.open = await ferrowind.invoke('browserNativeWebviewOpen', { url: site + '/page', bounds: { x: 40, y: 30, width: 300, height: 200 } });
    for (let i = 0; i < 100 && out.titles.length === 0; i++) await pause(100);
    out.moved = await ferrowind.invoke('browserNativeWebviewSetBounds', { bounds: { x: 100, y: 80, width: 320, height: 240 } });
    await pause(500);
    await post('/report-open', out);
    await fetch('/proceed');
    out.closed = await ferrowind.invoke('browserNativeWebviewClose', {});
    await pause(500);
    out.reloadGone = await ferrowind.invoke('browserNativeWebviewReload', {});
  } catch (e) { out.error = String(e); }
  await post('/report', out);
})();
</script></head><body>front end</body></html>)HTML";

struct Reports {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, std::string> bodies;
  bool proceed = false;
  std::optional<json::Json> wait(const std::string& path) {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, 60s, [&] { return bodies.count(path) != 0; })) return std::nullopt;
    return json::parse(bodies[path]);
  }
  void go_on() {
    {
      std::lock_guard lock(mutex);
      proceed = true;
    }
    changed.notify_all();
  }
};

TEST(NativeBrowserView, OpensMovesAndClosesAViewWithItsEvents) {
  testing::Xvfb xvfb;
  ASSERT_TRUE(xvfb.running()) << "Xvfb could not start";
  testing::FakeService site;
  site.on().Get("/page", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html><head><title>Native Page</title></head><body style='margin:0'>"
                    "<a href='/popup' target='_blank' style='display:block;width:100%;height:100vh'>open</a>"
                    "</body></html>", "text/html");
  });
  site.on().Get("/popup", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html><head><title>Popup Page</title></head><body>popup</body></html>", "text/html");
  });
  const std::string site_url = site.start();
  Reports reports;
  testing::FakeService frontend;
  frontend.on().Get("/index.html", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kFrontend, "text/html");
  });
  frontend.on().Get("/site", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(site_url, "text/plain");
  });
  frontend.on().Get("/proceed", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(reports.mutex);
    reports.changed.wait_for(lock, 60s, [&] { return reports.proceed; });
    res.set_content("go", "text/plain");
  });
  for (const char* path : {"/report", "/report-open"})
    frontend.on().Post(path, [&, path](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(reports.mutex);
        reports.bodies[path] = req.body;
      }
      reports.changed.notify_all();
      res.set_content("ok", "text/plain");
    });
  const std::string frontend_url = frontend.start();

  testing::TempDir root;
  platform::ChildOptions options;
  options.argv = {FERROWIND_EXE, "--data-dir", (root.path() / "data").string()};
  options.env = {{"HALCYRA_FRONTEND_URL", frontend_url + "/"},
                 {"DISPLAY", xvfb.display()},
                 {"HOME", (root.path() / "home").string()},
                 {"XDG_DATA_HOME", (root.path() / "xdg-data").string()},
                 {"XDG_CONFIG_HOME", (root.path() / "xdg-config").string()},
                 {"XDG_CACHE_HOME", (root.path() / "xdg-cache").string()}};
  options.discard_output = true;
  auto child = platform::ChildProcess::spawn(options);

  auto opened = reports.wait("/report-open");
  ASSERT_TRUE(opened) << "the front end never reported";
  EXPECT_FALSE(opened->contains("error")) << opened->dump();
  EXPECT_EQ((*opened)["blank"], true);
  EXPECT_EQ((*opened)["bad"]["success"], false);
  EXPECT_EQ((*opened)["bad"]["error"].get<std::string>().rfind("URL 无效: ", 0), 0u);
  EXPECT_EQ((*opened)["open"], (json::Json{{"success", true}, {"error", nullptr}}));
  EXPECT_EQ((*opened)["moved"], (json::Json{{"success", true}, {"error", nullptr}}));
  ASSERT_FALSE((*opened)["loads"].empty()) << opened->dump();
  EXPECT_EQ((*opened)["loads"].back(),
            (json::Json{{"label", "browser-native-active"}, {"url", site_url + "/page"}, {"title", nullptr}}));
  EXPECT_EQ((*opened)["titles"].back(),
            (json::Json{{"label", "browser-native-active"}, {"url", nullptr}, {"title", "Native Page"}}));
  // The view's window, moved over the main window's area.
  std::string ids = testing::x_tool_output({"xdotool", "search", "--name", "^Browser$"});
  ASSERT_FALSE(ids.empty());
  auto view = testing::x_window_geometry({"-id", ids.substr(0, ids.find('\n'))});
  EXPECT_EQ(std::make_pair(view.width, view.height), std::make_pair(320, 240));
  auto main_ids = testing::x_tool_output({"xdotool", "search", "--name", "^Halcyra$"});
  auto main = testing::x_window_geometry({"-id", main_ids.substr(0, main_ids.find('\n'))});
  EXPECT_EQ(std::make_pair(view.x, view.y), std::make_pair(main.x + 100, main.y + 80));
  // A link that opens a new window gets a window of its own, which takes its page's title.
  testing::x_tool_output({"xdotool", "mousemove", std::to_string(view.x + 100), std::to_string(view.y + 100),
                          "click", "1"});
  std::string popup;
  for (int i = 0; i < 100 && popup.empty(); ++i) {
    popup = testing::x_tool_output({"xdotool", "search", "--name", "^Popup Page$"});
    if (popup.empty()) std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(popup.empty()) << "no popup window";
  reports.go_on();

  auto done = reports.wait("/report");
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["closed"], (json::Json{{"success", true}, {"error", nullptr}}));
  EXPECT_EQ((*done)["reloadGone"], (json::Json{{"success", true}, {"error", nullptr}}));
  EXPECT_TRUE(testing::x_tool_output({"xdotool", "search", "--name", "^Browser$"}).empty());
  ::kill(child.pid(), SIGTERM);
  child.wait();
}

}  // namespace
}  // namespace halcyra
