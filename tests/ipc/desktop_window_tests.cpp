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
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json/json.hpp"
#include "platform/child_process.hpp"
#include "support/fake_service.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace halcyra {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The main window's page reports in steps, each after the test let it go on; a project window's
// page only says that it is one.
constexpr const char* kPage = R"HTML(<!doctype html><html><head><script>
const isNew = window.__FERROWIND_IS_NEW_WINDOW__ === true;
const post = (path, body) => fetch(path, { method: 'POST', body: JSON.stringify(body) });
const proceed = () => fetch('/proceed');
const pause = ms => new Promise(r => setTimeout(r, ms));
(async () => {
  if (isNew) { await post('/report-new', { label: ferrowind.label, newWindow: isNew }); return; }
  const out = { hasApi: typeof window.ferrowind === 'object', newWindow: isNew };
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
    out.inner = await ferrowind.invoke('plugin:window|inner_size', {});
  } catch (e) { out.error = String(e); }
  await post('/report', out);
  await proceed();
  const step = {};
  try {
    await ferrowind.invoke('plugin:window|set_size', { value: { Logical: { width: 1000, height: 700 } } });
    await pause(300);
    step.inner = await ferrowind.invoke('plugin:window|inner_size', {});
    step.outer = await ferrowind.invoke('plugin:window|outer_size', {});
    await ferrowind.invoke('plugin:window|center', {});
    await pause(300);
    step.position = await ferrowind.invoke('plugin:window|outer_position', {});
    await ferrowind.invoke('plugin:window|maximize', {});
    step.maximized = await ferrowind.invoke('plugin:window|is_maximized', {});
    await ferrowind.invoke('plugin:window|unmaximize', {});
    step.unmaximized = await ferrowind.invoke('plugin:window|is_maximized', {});
    step.bad = await ferrowind.invoke('plugin:window|set_size', { value: { width: -1, height: 2 } })
        .then(() => 'accepted', e => e);
    await ferrowind.invoke('app_menu_run', { command: 'file.newWindow' });
  } catch (e) { step.error = String(e); }
  await post('/report-step', step);
  await proceed();
  await ferrowind.invoke('plugin:window|close', {});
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

// What the page server received, and how far the page may go.
struct PageReports {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, std::string> reports;
  int allowed = 0;

  void serve(testing::FakeService& server) {
    server.on().Get("/index.html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kPage, "text/html");
    });
    for (const char* path : {"/report", "/report-step", "/report-new"})
      server.on().Post(path, [this, path](const httplib::Request& req, httplib::Response& res) {
        {
          std::lock_guard<std::mutex> lock(mutex);
          reports[path] = req.body;
        }
        changed.notify_all();
        res.set_content("ok", "text/plain");
      });
    server.on().Get("/proceed", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock<std::mutex> lock(mutex);
      int seen = proceeded++;
      changed.wait_for(lock, 60s, [&] { return allowed > seen; });
      res.set_content("go", "text/plain");
    });
  }
  std::optional<json::Json> wait(const std::string& path) {
    std::unique_lock<std::mutex> lock(mutex);
    if (!changed.wait_for(lock, 60s, [&] { return reports.count(path) != 0; })) return std::nullopt;
    return json::parse(reports[path]);
  }
  void go_on() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++allowed;
    }
    changed.notify_all();
  }

 private:
  int proceeded = 0;
};

std::vector<std::string> window_ids(const std::string& name) {
  std::vector<std::string> ids;
  std::string text = run({"xdotool", "search", "--name", "^" + name + "$"});
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    ids.push_back(text.substr(start, end - start));
  return ids;
}

TEST(DesktopEntry, OpensTheMainWindowWhosePageCallsListensAndDrivesIt) {
  testing::Xvfb xvfb;
  ASSERT_TRUE(xvfb.running()) << "Xvfb could not start";
  testing::FakeService frontend;
  PageReports page;
  page.serve(frontend);
  std::string frontend_url = frontend.start();

  testing::TempDir root;
  auto child = platform::ChildProcess::spawn(
      desktop_entry(root.path(), {{"HALCYRA_FRONTEND_URL", frontend_url + "/"}, {"DISPLAY", xvfb.display()}}));
  auto out = page.wait("/report");
  ASSERT_TRUE(out) << "the page never reported";
  // One window, as the configuration gives it, without native decorations.
  auto ids = window_ids("Halcyra");
  ASSERT_EQ(ids.size(), 1u);
  std::string main_id = ids[0];
  auto first = testing::x_window_geometry({"-id", main_id});
  std::string hints = run({"xprop", "-id", main_id, "_MOTIF_WM_HINTS"});

  EXPECT_FALSE(out->contains("error")) << out->dump();
  EXPECT_EQ((*out)["hasApi"], true);
  EXPECT_EQ((*out)["newWindow"], false);
  EXPECT_EQ((*out)["label"], "main");
  EXPECT_EQ((*out)["greeting"], "Hello, window! You've been greeted from the back end!");
  EXPECT_EQ((*out)["event"], (json::Json{{"event", "window-test-ping"}, {"payload", {{"n", 3}}}}));
  EXPECT_TRUE((*out)["rejected"].is_string()) << out->dump();
  EXPECT_EQ((*out)["bytes"], "rejected");
  EXPECT_EQ((*out)["inner"], (json::Json{{"width", 1200}, {"height", 800}}));
  EXPECT_EQ(std::make_pair(first.width, first.height), std::make_pair(1200, 800));
  EXPECT_EQ(std::make_pair(first.x, first.y), std::make_pair(360, 140)) << "centred on 1920 x 1080";
  EXPECT_NE(hints.find("0x2, 0x0, 0x0"), std::string::npos) << hints;

  // The plug-in commands change the real window; the getters answer what X has.
  page.go_on();
  auto step = page.wait("/report-step");
  ASSERT_TRUE(step);
  EXPECT_FALSE(step->contains("error")) << step->dump();
  EXPECT_EQ((*step)["inner"], (json::Json{{"width", 1000}, {"height", 700}}));
  EXPECT_EQ((*step)["outer"], (json::Json{{"width", 1000}, {"height", 700}}));
  EXPECT_EQ((*step)["position"], (json::Json{{"x", 460}, {"y", 190}}));
  EXPECT_EQ((*step)["maximized"], true);
  EXPECT_EQ((*step)["unmaximized"], false);
  EXPECT_TRUE((*step)["bad"].is_string()) << step->dump();
  auto resized = testing::x_window_geometry({"-id", main_id});
  EXPECT_EQ(std::make_pair(resized.width, resized.height), std::make_pair(1000, 700));
  EXPECT_EQ(std::make_pair(resized.x, resized.y), std::make_pair(460, 190));

  // "file.newWindow" opens a project window whose page sees the flag.
  auto fresh = page.wait("/report-new");
  ASSERT_TRUE(fresh) << "the project window's page never reported";
  EXPECT_EQ((*fresh)["newWindow"], true);
  std::string label = (*fresh)["label"].get<std::string>();
  EXPECT_EQ(label.rfind("main-", 0), 0u) << label;
  EXPECT_EQ(label.size(), 41u);
  EXPECT_EQ(window_ids("Halcyra").size(), 2u);

  // close: the main window goes; the project window keeps the process running.
  page.go_on();
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = testing::x_window_geometry({"-id", main_id}).width < 0;
    if (!gone) std::this_thread::sleep_for(25ms);
  }
  EXPECT_TRUE(gone);
  EXPECT_EQ(window_ids("Halcyra").size(), 1u);
  EXPECT_FALSE(child.try_wait());
  child.kill_group(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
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
