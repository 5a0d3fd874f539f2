// The desktop entry under Xvfb: it opens the configuration's main window as a real window, and
// a front end loaded from HALCYRA_FRONTEND_URL (a loopback server of the test's own) calls a
// command and receives an event through window.ferrowind, over the web view's message channel.
// Without a display the desktop entry serves the bridge and says so.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "json/json.hpp"
#include "platform/child_process.hpp"
#include "support/fake_service.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace halcyra {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kPage = R"HTML(<!doctype html><html><head><script>
(async () => {
  const out = { hasApi: typeof window.ferrowind === 'object', newWindow: window.__FERROWIND_IS_NEW_WINDOW__ === true };
  try {
    out.label = ferrowind.label;
    out.greeting = await ferrowind.invoke('greet', { name: 'window' });
    let got;
    const arrived = new Promise(r => { got = r; });
    await ferrowind.listen('window-test-ping', e => got(e));
    await ferrowind.invoke('plugin:event|emit_to', { target: 'main', event: 'window-test-ping', payload: { n: 3 } });
    out.event = await arrived;
    try { await ferrowind.invoke('greet', { name: 5 }); out.rejected = null; } catch (e) { out.rejected = e; }
    out.bytes = await ferrowind.invoke('no_such_command_for_bytes', new Uint8Array([1, 2])).catch(e => 'rejected');
  } catch (e) { out.error = String(e); }
  await fetch('/report', { method: 'POST', body: JSON.stringify(out) });
})();
</script></head><body>window</body></html>)HTML";

using testing::x_window_size;

std::string run(std::vector<std::string> argv) {
  return testing::x_tool_output(std::move(argv));
}

std::string read_all(const fs::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

platform::ChildOptions desktop_entry(const fs::path& root, std::vector<std::pair<std::string, std::optional<std::string>>> env) {
  platform::ChildOptions options;
  options.argv = {FERROWIND_EXE, "--data-dir", (root / "data").string()};
  env.emplace_back("HOME", (root / "home").string());
  env.emplace_back("XDG_DATA_HOME", (root / "xdg-data").string());
  env.emplace_back("XDG_CONFIG_HOME", (root / "xdg-config").string());
  env.emplace_back("XDG_CACHE_HOME", (root / "xdg-cache").string());
  options.env = std::move(env);
  options.discard_output = true;
  return options;
}

TEST(DesktopEntry, OpensTheMainWindowWhosePageCallsAndListens) {
  testing::Xvfb xvfb;
  ASSERT_TRUE(xvfb.running()) << "Xvfb could not start";
  testing::FakeService frontend;
  std::mutex mutex;
  std::condition_variable reported;
  std::optional<std::string> report;
  frontend.on().Get("/index.html", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kPage, "text/html");
  });
  frontend.on().Post("/report", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      report = req.body;
    }
    reported.notify_all();
    res.set_content("ok", "text/plain");
  });
  std::string frontend_url = frontend.start();

  testing::TempDir root;
  auto child = platform::ChildProcess::spawn(
      desktop_entry(root.path(), {{"HALCYRA_FRONTEND_URL", frontend_url + "/"}, {"DISPLAY", xvfb.display()}}));
  {
    std::unique_lock<std::mutex> lock(mutex);
    reported.wait_for(lock, 60s, [&] { return report.has_value(); });
  }
  auto size = x_window_size("Halcyra");
  std::string window_ids = run({"xdotool", "search", "--name", "^Halcyra$"});
  std::string hints;
  if (!window_ids.empty())
    hints = run({"xprop", "-id", window_ids.substr(0, window_ids.find('\n')), "_MOTIF_WM_HINTS"});
  child.kill_group(SIGTERM);
  int code = child.wait();

  ASSERT_TRUE(report) << "the page never reported";
  json::Json out = json::parse(*report);
  EXPECT_FALSE(out.contains("error")) << out.dump();
  EXPECT_EQ(out["hasApi"], true);
  EXPECT_EQ(out["newWindow"], false);
  EXPECT_EQ(out["label"], "main");
  EXPECT_EQ(out["greeting"], "Hello, window! You've been greeted from the back end!");
  EXPECT_EQ(out["event"], (json::Json{{"event", "window-test-ping"}, {"payload", {{"n", 3}}}}));
  EXPECT_TRUE(out["rejected"].is_string()) << out.dump();
  EXPECT_EQ(out["bytes"], "rejected");
  // One window, as the configuration gives it, without native decorations.
  EXPECT_EQ(std::count(window_ids.begin(), window_ids.end(), '\n'), 1) << window_ids;
  EXPECT_EQ(size, std::make_pair(1200, 800));
  EXPECT_NE(hints.find("0x2, 0x0, 0x0"), std::string::npos) << hints;
  EXPECT_EQ(code, 0);
}

TEST(DesktopEntry, WithoutADisplayServesTheBridge) {
  testing::TempDir root;
  auto child = platform::ChildProcess::spawn(
      desktop_entry(root.path(), {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}}));
  fs::path log = root.path() / "data" / "logs" / "ferrowind.log";
  bool said = false;
  for (int i = 0; i < 300 && !said; ++i) {
    said = read_all(log).find("no display: running without windows, serving the bridge") !=
           std::string::npos;
    if (!said) std::this_thread::sleep_for(20ms);
  }
  bool bridge = fs::exists(root.path() / "data" / "bridge.json");
  child.kill_group(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
  EXPECT_TRUE(said) << read_all(log);
  EXPECT_TRUE(bridge);
}

}  // namespace
}  // namespace halcyra
