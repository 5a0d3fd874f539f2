// The desktop entry under Xvfb: it opens the configuration's main window as a real window, and
// a front end loaded from HALCYRA_FRONTEND_URL (a loopback server of the test's own) calls a
// command and receives an event through window.ferrowind, over the web view's message channel.
// Without a display the desktop entry serves the bridge and says so.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "json/json.hpp"
#include "platform/process/child_process.hpp"
#include "tests/features/account/support/fake_service.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/xvfb.hpp"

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
// What a read answers once it shows the wanted value (X applies a change a little later), or
// its last answer when it never does.
const settled = async (read, want) => {
  let got;
  for (let i = 0; i < 200; i++) { got = await read(); if (JSON.stringify(got) === JSON.stringify(want)) break; await pause(50); }
  return got;
};
const W = c => ferrowind.invoke('plugin:window|' + c, {});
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
    step.inner = await settled(() => W('inner_size'), { width: 1000, height: 700 });
    step.outer = await settled(() => W('outer_size'), { width: 1000, height: 700 });
    await ferrowind.invoke('plugin:window|center', {});
    step.position = await settled(() => W('outer_position'), { x: 460, y: 190 });
    // Without a window manager nothing maximises the window: the getter says so (after a
    // while in which a maximise would have shown).
    await ferrowind.invoke('plugin:window|maximize', {});
    await pause(200);
    step.maximized = await ferrowind.invoke('plugin:window|is_maximized', {});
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

// The page's server: what it received, and how far the page may go. A page still waiting to
// proceed when a test ends early is let go before the server stops, so the server's threads
// never outlive what they wait on.
struct PageReports {
  explicit PageReports(const char* html = kPage) : page(html) { serve(server); }
  ~PageReports() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      allowed = std::numeric_limits<int>::max();
    }
    changed.notify_all();
  }
  std::string start() { return server.start(); }
  const char* page;
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, std::string> reports;
  int allowed = 0;

  void serve(testing::FakeService& server) {
    server.on().Get("/index.html", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(page, "text/html");
    });
    for (const char* path : {"/report", "/report-step", "/report-new", "/report-drag",
                             "/report-dragging", "/report-popup", "/report-keys", "/report-click"})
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
  // The page's menu events once at least n of them arrived (at most 60 s), else those that did.
  json::Json clicks(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    auto arrived = [&] {
      auto it = reports.find("/report-click");
      return it == reports.end() ? json::Json::array() : json::parse(it->second);
    };
    changed.wait_for(lock, 60s, [&] { return arrived().size() >= n; });
    return arrived();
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
  testing::FakeService server;
};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    out.push_back(text.substr(start, end - start));
  return out;
}

std::vector<std::string> window_ids(const std::string& name) {
  return lines(run({"xdotool", "search", "--name", "^" + name + "$"}));
}

// Asks until the condition holds, for at most the bound (the X tools the conditions run take
// long on a busy machine, so the bound is a time, not a number of tries).
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds bound = 20s) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(25ms);
  }
  return true;
}

// Whether the process shows a menu: GTK gives a menu that opens a mapped window of its own,
// marked as a pop-up or drop-down menu.
bool menu_shown(pid_t pid) {
  for (const auto& id : lines(run({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)})))
    if (run({"xprop", "-id", id, "_NET_WM_WINDOW_TYPE"}).find("_MENU") != std::string::npos) return true;
  return false;
}

TEST(DesktopEntry, OpensTheMainWindowWhosePageCallsListensAndDrivesIt) {
  testing::Xvfb xvfb;
  ASSERT_TRUE(xvfb.running()) << "Xvfb could not start";
  PageReports page;
  std::string frontend_url = page.start();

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
  EXPECT_EQ((*step)["maximized"], false) << "X has no window manager to maximise it";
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
  EXPECT_TRUE(eventually([&] { return testing::x_window_geometry({"-id", main_id}).width < 0; }));
  // A search that runs while the closed window's last X resources go can miss every window:
  // ask again for a while before judging.
  std::size_t left = 0;
  eventually([&] { return (left = window_ids("Halcyra").size()) == 1u; }, 5s);
  EXPECT_EQ(left, 1u) << run({"xwininfo", "-root", "-tree"});
  EXPECT_FALSE(child.try_wait());
  child.kill_group(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
}

// A large answer (about 4 MB, non-ASCII text in every row) reaches the page in parts whose cuts
// may fall inside a character; the page sees the whole answer, every row as the database gave it.
constexpr const char* kLargeAnswerPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"><script>
const post = (path, body) => fetch(path, { method: 'POST', body: JSON.stringify(body) });
(async () => {
  const out = {};
  try {
    const file = 'DATABASE_FILE';
    const created = await ferrowind.invoke('db_client_create_connection',
        { payload: { name: 'rows', type: 'sqlite', host: file } });
    const reply = await ferrowind.invoke('db_client_run_query', { connectionId: created.data.id,
        dbName: null, sqlText: "WITH RECURSIVE s(g) AS (SELECT 1 UNION ALL SELECT g + 1 FROM s " +
        "WHERE g < 30000) SELECT g AS id, '汉字ü€😀-' || g AS text, printf('%0090d', g) AS pad FROM s" });
    const rows = reply.data.rows;
    out.success = reply.success;
    out.count = rows.length;
    out.intact = rows.every((r, i) => r.id === i + 1 && r.text === '汉字ü€😀-' + (i + 1) &&
                                      r.pad.length === 90);
    out.last = rows[rows.length - 1];
    out.small = await ferrowind.invoke('greet', { name: 'after' });
  } catch (e) { out.error = String(e); }
  await post('/report', out);
})();
</script></head><body>large</body></html>)HTML";

TEST(DesktopEntry, ALargeAnswerReachesThePageWhole) {
  testing::Xvfb xvfb;
  ASSERT_TRUE(xvfb.running()) << "Xvfb could not start";
  testing::TempDir root;
  fs::path database = root.path() / "rows.db";
  std::ofstream(database).close();
  std::string html = kLargeAnswerPage;
  html.replace(html.find("DATABASE_FILE"), 13, database.string());
  PageReports page(html.c_str());
  std::string frontend_url = page.start();
  auto child = platform::ChildProcess::spawn(desktop_entry(
      root.path(), {{"HALCYRA_FRONTEND_URL", frontend_url + "/"}, {"DISPLAY", xvfb.display()}}));
  auto out = page.wait("/report");
  ASSERT_TRUE(out) << "the page never reported";
  EXPECT_FALSE(out->contains("error")) << out->dump();
  EXPECT_EQ((*out)["success"], true);
  EXPECT_EQ((*out)["count"], 30000);
  EXPECT_EQ((*out)["intact"], true);
  EXPECT_EQ((*out)["last"]["text"], "汉字ü€😀-30000");
  EXPECT_EQ((*out)["small"], "Hello, after! You've been greeted from the back end!");
  child.kill_group(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
}

// Calls whose arguments the reader refuses, and arguments nested as deep as the reader takes:
// the window answers each as the bridge answers the same text. Each call is given 20 s, so a
// call left unanswered shows as such instead of holding the page.
constexpr const char* kRefusedArgumentsPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"><script>
const post = (path, body) => fetch(path, { method: 'POST', body: JSON.stringify(body) });
const nested = n => { let v = 'x'; for (let i = 0; i < n; i++) v = [v]; return v; };
const answered = (call) => Promise.race([
  call.then(value => ({ ok: true, value }), value => ({ ok: false, value })),
  new Promise(r => setTimeout(() => r({ ok: false, value: 'no answer' }), 20000))]);
(async () => {
  const out = {};
  const cases = {
    surrogate: { name: 'x\ud800' },
    cutEmoji: { name: '\u{1F600}'.slice(0, 1) },
    deep127: { name: 'deep', levels: nested(126) },
    deep128: { name: 'deep', levels: nested(127) },
  };
  for (const [key, args] of Object.entries(cases)) {
    out[key] = await answered(ferrowind.invoke('greet', args));
    out[key].text = JSON.stringify(args);
  }
  // Arguments that have no JSON text at all are no arguments, as a bridge call without a body.
  out.none = await answered(ferrowind.invoke('get_app_version', function () {}));
  out.after = await answered(ferrowind.invoke('greet', { name: 'after' }));
  await post('/report', out);
})();
</script></head><body>refused</body></html>)HTML";

TEST(DesktopEntry, EveryCallIsAnsweredAsTheBridgeAnswersIt) {
  testing::Xvfb xvfb;
  ASSERT_TRUE(xvfb.running()) << "Xvfb could not start";
  testing::TempDir root;
  PageReports page(kRefusedArgumentsPage);
  std::string frontend_url = page.start();
  auto child = platform::ChildProcess::spawn(desktop_entry(
      root.path(), {{"HALCYRA_FRONTEND_URL", frontend_url + "/"}, {"DISPLAY", xvfb.display()}}));
  auto out = page.wait("/report");
  ASSERT_TRUE(out) << "the page never reported";
  json::Json bridge = json::parse(read_all(root.path() / "data" / "bridge.json"));
  httplib::Client client(bridge["url"].get<std::string>());
  client.set_read_timeout(30, 0);
  const std::string greeting = "Hello, deep! You've been greeted from the back end!";
  struct Case {
    const char* key;
    bool ok;
    std::string value_part;  // a part of the answer or of the rejection's text
  };
  // A high surrogate without its low half: the reader's own text for it.
  for (const Case& c :
       {Case{"surrogate", false, "lone leading surrogate in hex escape at line 1"},
        Case{"cutEmoji", false, "lone leading surrogate in hex escape at line 1"},
        Case{"deep127", true, greeting}, Case{"deep128", false, "recursion limit exceeded"}}) {
    SCOPED_TRACE(c.key);
    const json::Json& window = (*out)[c.key];
    ASSERT_TRUE(window.is_object()) << out->dump();
    EXPECT_EQ(window["ok"], c.ok) << window.dump();
    ASSERT_TRUE(window["value"].is_string()) << window.dump();
    EXPECT_NE(window["value"].get<std::string>().find(c.value_part), std::string::npos)
        << window.dump();
    auto answer = client.Post("/invoke/greet",
                              {{"Authorization", "Bearer " + bridge["token"].get<std::string>()}},
                              window["text"].get<std::string>(), "application/json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.ok ? 200 : 400);
    EXPECT_EQ(json::parse(answer->body), window["value"]) << "the bridge answers otherwise";
  }
  EXPECT_EQ((*out)["none"]["ok"], true) << out->dump();
  EXPECT_EQ((*out)["none"]["value"], "2.3.0") << out->dump();
  EXPECT_EQ((*out)["after"]["value"], "Hello, after! You've been greeted from the back end!");
  child.kill_group(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
}

// The window's state, monitors, pointer and moves, under a window manager (openbox), which
// carries out and confirms what the window asks of it.
constexpr const char* kStatePage = R"HTML(<!doctype html><html><head><script>
const W = (c, a) => ferrowind.invoke('plugin:window|' + c, a || {});
const refused = p => p.then(() => 'accepted', e => e);
const post = (path, body) => fetch(path, { method: 'POST', body: JSON.stringify(body) });
const proceed = () => fetch('/proceed');
const pause = ms => new Promise(r => setTimeout(r, ms));
const until = async (c, want) => { for (let i = 0; i < 200; i++) { if (await W(c) === want) return want; await pause(50); } return !want; };
// What a read answers once it shows the wanted value (the window system applies changes a
// little later), or its last answer when it never does.
const settled = async (read, want) => {
  let got;
  for (let i = 0; i < 200; i++) { got = await read(); if (JSON.stringify(got) === JSON.stringify(want)) break; await pause(50); }
  return got;
};
(async () => {
  await proceed();
  const r = {};
  try {
    r.monitors = await W('available_monitors');
    r.current = await W('current_monitor');
    r.primary = await W('primary_monitor');
    r.fromPoint = await W('monitor_from_point', { x: 10, y: 10 });
    r.offScreen = await W('monitor_from_point', { x: 5000, y: 10 });
    r.cursor = await W('cursor_position');
    r.theme = await W('theme');
    r.flags = {};
    for (const c of ['is_visible', 'is_focused', 'is_always_on_top', 'is_resizable', 'is_closable',
                     'is_enabled', 'is_decorated', 'is_fullscreen', 'is_minimized', 'is_maximized'])
      r.flags[c] = await W(c);
    await W('set_position', { value: { Logical: { x: 100, y: 120 } } });
    r.position = await settled(() => W('outer_position'), { x: 100, y: 120 });
    await W('set_position', { value: { Physical: { x: 150, y: 170 } } });
    r.physicalPosition = await settled(() => W('outer_position'), { x: 150, y: 170 });
    r.badPosition = await refused(W('set_position', { value: { x: 'a' } }));
    await W('maximize');
    r.maximized = await until('is_maximized', true);
    r.maxInner = await settled(() => W('inner_size'), { width: 1920, height: 1080 });
    await W('unmaximize');
    r.unmaximized = await until('is_maximized', false);
    await W('internal_toggle_maximize');
    r.toggled = await until('is_maximized', true);
    await W('internal_toggle_maximize');
    r.toggledBack = await until('is_maximized', false);
    r.webviewSize = await settled(() => ferrowind.invoke('plugin:webview|webview_size', {}), { width: 1200, height: 800 });
    r.webviewPosition = await ferrowind.invoke('plugin:webview|webview_position', {});
    r.activity = await refused(W('activity_name'));
    r.fullscreen = await refused(W('set_fullscreen', { value: true }));
    r.onTop = await refused(W('set_always_on_top', { value: true }));
    r.minSize = await refused(W('set_min_size', { value: null }));
  } catch (e) { r.error = String(e); }
  r.seen = location.href + ' ' + document.cookie + ' ' + document.documentElement.outerHTML;
  await post('/report', r);
  await proceed();
  const s = {};
  try {
    await W('minimize');
    s.minimized = await until('is_minimized', true);
    await proceed();
    await W('set_focus');
    s.restored = await until('is_minimized', false);
    await ferrowind.invoke('plugin:webview|internal_toggle_devtools', {});
  } catch (e) { s.error = String(e); }
  await post('/report-step', s);
  await proceed();
  await ferrowind.invoke('plugin:webview|internal_toggle_devtools', {});
  // A press on the page starts a move, as a title bar drawn by the page does.
  document.addEventListener('mousedown', async () => {
    await W('start_dragging');
    await post('/report-dragging', {});
  });
  await post('/report-drag', {});
})();
</script></head><body style="height:100vh">state</body></html>)HTML";

// openbox on the test's display, up once it has claimed the screen.
std::optional<platform::ChildProcess> start_window_manager() {
  platform::ChildOptions options;
  options.argv = {"openbox", "--sm-disable"};
  options.discard_output = true;
  auto wm = platform::ChildProcess::spawn(options);
  if (eventually([] {
        return run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") != std::string::npos;
      }))
    return wm;
  return std::nullopt;
}

std::string wm_state(const std::string& id) {
  return run({"xprop", "-id", id, "_NET_WM_STATE"});
}

TEST(DesktopEntry, WindowCommandsActOnTheRealWindowUnderAWindowManager) {
  testing::Xvfb xvfb;
  ASSERT_TRUE(xvfb.running()) << "Xvfb could not start";
  auto wm = start_window_manager();
  ASSERT_TRUE(wm) << "openbox did not start";
  PageReports page(kStatePage);
  std::string frontend_url = page.start();
  testing::TempDir root;
  auto child = platform::ChildProcess::spawn(
      desktop_entry(root.path(), {{"HALCYRA_FRONTEND_URL", frontend_url}, {"DISPLAY", xvfb.display()}}));
  std::vector<std::string> ids;
  eventually([&] { return (ids = window_ids("Halcyra")).size() == 1; }, 30s);
  ASSERT_EQ(ids.size(), 1u);
  std::string id = ids[0];
  run({"xdotool", "mousemove", "333", "222"});
  page.go_on();
  auto out = page.wait("/report");
  ASSERT_TRUE(out) << "the page never reported";
  EXPECT_FALSE(out->contains("error")) << out->dump();

  json::Json screen{{"name", (*out)["monitors"][0]["name"]},
                    {"size", {{"width", 1920}, {"height", 1080}}},
                    {"position", {{"x", 0}, {"y", 0}}},
                    {"workArea", {{"position", {{"x", 0}, {"y", 0}}}, {"size", {{"width", 1920}, {"height", 1080}}}}},
                    {"scaleFactor", 1.0}};
  EXPECT_EQ((*out)["monitors"], json::Json::array({screen}));
  EXPECT_EQ((*out)["current"], screen);
  EXPECT_EQ((*out)["primary"], screen);
  EXPECT_EQ((*out)["fromPoint"], screen);
  EXPECT_TRUE((*out)["offScreen"].is_null());
  EXPECT_EQ((*out)["cursor"], (json::Json{{"x", 333.0}, {"y", 222.0}}));
  EXPECT_EQ((*out)["theme"], "light");
  EXPECT_EQ((*out)["flags"], (json::Json{{"is_visible", true}, {"is_focused", true},
                                         {"is_always_on_top", false}, {"is_resizable", true},
                                         {"is_closable", true}, {"is_enabled", true},
                                         {"is_decorated", false}, {"is_fullscreen", false},
                                         {"is_minimized", false}, {"is_maximized", false}}));
  EXPECT_EQ((*out)["position"], (json::Json{{"x", 100}, {"y", 120}}));
  EXPECT_EQ((*out)["physicalPosition"], (json::Json{{"x", 150}, {"y", 170}}));
  EXPECT_TRUE((*out)["badPosition"].is_string()) << out->dump();
  EXPECT_EQ((*out)["maximized"], true);
  EXPECT_EQ((*out)["maxInner"], (json::Json{{"width", 1920}, {"height", 1080}}));
  EXPECT_EQ((*out)["unmaximized"], false);
  EXPECT_EQ((*out)["toggled"], true);
  EXPECT_EQ((*out)["toggledBack"], false);
  EXPECT_EQ((*out)["webviewSize"], (json::Json{{"width", 1200}, {"height", 800}}));
  EXPECT_EQ((*out)["webviewPosition"], (json::Json{{"x", 0}, {"y", 0}}));
  EXPECT_EQ((*out)["activity"], "activity_name is only available on Android");
  // What the access table does not grant stays refused to every page.
  EXPECT_EQ((*out)["fullscreen"], "Command plugin:window|set_fullscreen not allowed by ACL");
  EXPECT_EQ((*out)["onTop"], "Command plugin:window|set_always_on_top not allowed by ACL");
  EXPECT_EQ((*out)["minSize"], "Command plugin:window|set_min_size not allowed by ACL");
  auto placed = testing::x_window_geometry({"-id", id});
  EXPECT_EQ(std::make_pair(placed.x, placed.y), std::make_pair(150, 170));

  // Minimised as the window manager sees it, and back with set_focus.
  page.go_on();
  std::string hidden;
  eventually([&] { return (hidden = wm_state(id)).find("_NET_WM_STATE_HIDDEN") != std::string::npos; });
  EXPECT_NE(hidden.find("_NET_WM_STATE_HIDDEN"), std::string::npos) << hidden;
  page.go_on();
  auto step = page.wait("/report-step");
  ASSERT_TRUE(step);
  EXPECT_FALSE(step->contains("error")) << step->dump();
  EXPECT_EQ((*step)["minimized"], true);
  EXPECT_EQ((*step)["restored"], false);
  EXPECT_EQ(wm_state(id).find("_NET_WM_STATE_HIDDEN"), std::string::npos);
  // The developer tools open docked in the window, their page in a web process of its own
  // (each web process has an X window of its own), and close again.
  auto web_processes = [] { return window_ids("WebKitWebProcess").size(); };
  std::size_t processes = 0;
  eventually([&] { return (processes = web_processes()) == 2; });
  EXPECT_EQ(processes, 2u) << "the developer tools did not open";
  page.go_on();
  ASSERT_TRUE(page.wait("/report-drag"));
  eventually([&] { return (processes = web_processes()) == 1; });
  EXPECT_EQ(processes, 1u) << "the developer tools did not close";

  // A press on the page and a move of the pointer carry the window along.
  auto before = testing::x_window_geometry({"-id", id});
  run({"xdotool", "mousemove", std::to_string(before.x + 200), std::to_string(before.y + 200)});
  run({"xdotool", "mousedown", "1"});
  // The window manager takes the pointer once the page's start_dragging has gone through; a
  // move it sees then puts the window where the pointer is, so the pointer goes on to the end
  // and is moved there again (one pixel off and back) until the window has followed.
  ASSERT_TRUE(page.wait("/report-dragging"));
  auto pointer_at = [&](int step_x, int off) {
    run({"xdotool", "mousemove", std::to_string(before.x + 200 + step_x * 20 + off),
         std::to_string(before.y + 200 + step_x * 10)});
  };
  for (int step_x = 1; step_x <= 10; ++step_x) pointer_at(step_x, 0);
  testing::XWindowGeometry after;
  eventually([&] {
    after = testing::x_window_geometry({"-id", id});
    if (std::make_pair(after.x - before.x, after.y - before.y) == std::make_pair(200, 100)) return true;
    pointer_at(10, -1);
    pointer_at(10, 0);
    return false;
  });
  run({"xdotool", "mouseup", "1"});
  after = testing::x_window_geometry({"-id", id});
  EXPECT_EQ(std::make_pair(after.x - before.x, after.y - before.y), std::make_pair(200, 100));

  // The bridge's token reaches no page and no log line.
  auto bridge = json::parse(read_all(root.path() / "data" / "bridge.json"));
  std::string token = bridge["token"].get<std::string>();
  ASSERT_GE(token.size(), 32u);
  EXPECT_EQ((*out)["seen"].get<std::string>().find(token), std::string::npos);
  EXPECT_EQ(read_all(root.path() / "data" / "logs" / "ferrowind.log").find(token), std::string::npos);

  child.kill_group(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
  wm->kill_group(SIGTERM);
  wm->wait();
}

// A page makes a tray icon with a menu; a StatusNotifier watcher of the test's own on a session
// bus of its own sees the item register, its properties follow the page's changes, and a click
// on its menu (over dbusmenu) reaches the page.
constexpr const char* kTrayPage = R"HTML(<!doctype html><html><head><script>
const post = (path, body) => fetch(path, { method: 'POST', body: JSON.stringify(body) });
const proceed = () => fetch('/proceed');
const refused = p => p.then(() => 'accepted', e => e);
const T = (c, a) => ferrowind.invoke('plugin:tray|' + c, a || {});
const pause = ms => new Promise(r => setTimeout(r, ms));
const clicks = [];
(async () => {
  const r = {};
  try {
    const image = await ferrowind.invoke('plugin:image|new', { rgba: new Array(16 * 16 * 4).fill(200), width: 16, height: 16 });
    [r.rid, r.id] = await T('new', { options: { id: 'halcyra-test', icon: image, title: 'Halcyra tray' } });
    r.byId = await T('get_by_id', { id: 'halcyra-test' });
    r.again = await refused(T('new', { options: { id: 'halcyra-test' } }));
    const [item] = await ferrowind.invoke('plugin:menu|new', { kind: 'Icon', options: { id: 'show', text: 'Show window', icon: image } });
    const [menu] = await ferrowind.invoke('plugin:menu|new', { kind: 'Menu', options: { items: [[item, 'Icon']] } });
    await ferrowind.listen('ferrowind://menu', e => clicks.push(e.payload));
    r.menu = await T('set_menu', { rid: r.rid, menu: [menu, 'Menu'] });
    r.notMenu = await refused(T('set_menu', { rid: r.rid, menu: [item, 'Icon'] }));
    r.item = item;
    r.tooltip = await T('set_tooltip', { rid: r.rid, tooltip: 'tip' });
  } catch (e) { r.error = String(e); }
  await post('/report', r);
  await proceed();
  const s = {};
  try {
    for (let i = 0; i < 400 && !clicks.length; i++) await pause(50);
    s.clicks = clicks;
    await T('set_title', { rid: r.rid, title: 'Changed' });
    await T('set_visible', { rid: r.rid, visible: false });
  } catch (e) { s.error = String(e); }
  await post('/report-step', s);
  await proceed();
  await ferrowind.invoke('plugin:resources|close', { rid: r.rid });
  await post('/report-drag', { byId: await T('get_by_id', { id: 'halcyra-test' }) });
})();
</script></head><body>tray</body></html>)HTML";

// One line of the child's standard output, waiting at most 20 s.
std::string read_line(int fd) {
  std::string line;
  auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, 100) <= 0) continue;
    char c;
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

TEST(DesktopEntry, TrayIconsBecomeStatusNotifierItems) {
  testing::Xvfb xvfb;
  ASSERT_TRUE(xvfb.running()) << "Xvfb could not start";
  platform::ChildOptions bus_options;
  bus_options.argv = {"dbus-daemon", "--session", "--nofork", "--print-address=1"};
  auto bus = platform::ChildProcess::spawn(bus_options);
  std::string address = read_line(bus.stdout_fd());
  ASSERT_FALSE(address.empty()) << "dbus-daemon did not start";
  platform::ChildOptions watcher_options;
  watcher_options.argv = {"/usr/bin/python3", WATCHER_SCRIPT};
  watcher_options.env = {{"DBUS_SESSION_BUS_ADDRESS", address}};
  auto watcher = platform::ChildProcess::spawn(watcher_options);
  ASSERT_EQ(read_line(watcher.stdout_fd()), "ready");

  PageReports page(kTrayPage);
  std::string frontend_url = page.start();
  testing::TempDir root;
  auto child = platform::ChildProcess::spawn(desktop_entry(
      root.path(), {{"HALCYRA_FRONTEND_URL", frontend_url}, {"DISPLAY", xvfb.display()},
                    {"DBUS_SESSION_BUS_ADDRESS", address}}));
  auto out = page.wait("/report");
  ASSERT_TRUE(out) << "the page never reported";
  EXPECT_FALSE(out->contains("error")) << out->dump();
  EXPECT_EQ((*out)["id"], "halcyra-test");
  EXPECT_EQ((*out)["byId"], (*out)["rid"]);
  EXPECT_EQ((*out)["again"], "a tray icon with id halcyra-test already exists");
  EXPECT_TRUE((*out)["menu"].is_null());
  EXPECT_EQ((*out)["notMenu"], "resource id " + (*out)["item"].dump() + " is not a menu or submenu");
  EXPECT_TRUE((*out)["tooltip"].is_null());

  // The item registered with the watcher; its properties are what the page gave.
  std::string registered = read_line(watcher.stdout_fd());
  auto space = registered.find(' ');
  ASSERT_NE(space, std::string::npos) << registered;
  std::string sender = registered.substr(0, space), path = registered.substr(space + 1);
  auto property = [&](const std::string& name) {
    platform::ChildOptions options;
    options.argv = {"gdbus", "call", "--session", "--dest", sender, "--object-path", path, "--method",
                    "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", name};
    options.env = {{"DBUS_SESSION_BUS_ADDRESS", address}};
    return platform::run_child_to_end(options, std::nullopt, std::chrono::milliseconds(10000)).stdout_bytes;
  };
  EXPECT_EQ(property("Title"), "(<'Halcyra tray'>,)\n");
  EXPECT_EQ(property("Status"), "(<'Active'>,)\n");
  std::string icon = property("IconName");
  auto quote = icon.find('\'');
  ASSERT_NE(quote, std::string::npos) << icon;
  std::string icon_path = icon.substr(quote + 1, icon.find('\'', quote + 1) - quote - 1);
  EXPECT_EQ(icon_path.rfind((root.path() / "data" / "tray-icons").string(), 0), 0u) << icon_path;
  EXPECT_TRUE(fs::exists(icon_path)) << icon_path;

  // The icon's menu is exported over the bus (dbusmenu); a click there reaches the page.
  std::string menu_path = property("Menu");
  auto start = menu_path.find('/');
  ASSERT_NE(start, std::string::npos) << menu_path;
  menu_path = menu_path.substr(start, menu_path.find('\'', start) - start);
  auto menu_call = [&](std::vector<std::string> args) {
    platform::ChildOptions options;
    options.argv = {"gdbus", "call", "--session", "--dest", sender, "--object-path", menu_path, "--method"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = {{"DBUS_SESSION_BUS_ADDRESS", address}};
    auto done = platform::run_child_to_end(options, std::nullopt, std::chrono::milliseconds(10000));
    return done.stdout_bytes + done.stderr_bytes;
  };
  std::string layout;
  eventually([&] {
    layout = menu_call({"com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]"});
    return layout.find("Show window") != std::string::npos;
  });
  ASSERT_NE(layout.find("'Show window'"), std::string::npos) << menu_path << ": " << layout;
  EXPECT_NE(layout.find("'icon-data'"), std::string::npos) << "the icon item's picture: " << layout;
  // The first child's id: "[<(ID, {".
  auto child_at = layout.find("[<(");
  ASSERT_NE(child_at, std::string::npos) << layout;
  std::string item_id = layout.substr(child_at + 3, layout.find(',', child_at) - child_at - 3);
  menu_call({"com.canonical.dbusmenu.Event", item_id, "clicked", "<0>", "0"});

  page.go_on();
  auto step = page.wait("/report-step");
  ASSERT_TRUE(step);
  EXPECT_FALSE(step->contains("error")) << step->dump();
  EXPECT_EQ((*step)["clicks"], json::Json::array({"show"}));
  EXPECT_EQ(property("Title"), "(<'Changed'>,)\n");
  EXPECT_EQ(property("Status"), "(<'Passive'>,)\n");

  // Closing its resource takes the item off the bus.
  page.go_on();
  auto closed = page.wait("/report-drag");
  ASSERT_TRUE(closed);
  EXPECT_TRUE((*closed)["byId"].is_null());
  EXPECT_EQ(property("Title"), "");

  child.kill_group(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
  watcher.kill_group(SIGTERM);
  watcher.wait();
  bus.kill_group(SIGTERM);
  bus.wait();
}

// A page builds a menu and makes it its window's menu bar; clicks on the bar, on a pop-up menu
// and the entry's accelerator reach the page as menu events. An application menu shows in
// windows opened later.
constexpr const char* kMenuPage = R"HTML(<!doctype html><html><head><script>
const M = (c, a) => ferrowind.invoke('plugin:menu|' + c, a || {});
const V = c => ferrowind.invoke('plugin:webview|' + c, {});
const post = (path, body) => fetch(path, { method: 'POST', body: JSON.stringify(body) });
const proceed = () => fetch('/proceed');
const pause = ms => new Promise(r => setTimeout(r, ms));
const clicks = [];
const clicked = async n => { for (let i = 0; i < 400 && clicks.length < n; i++) await pause(50); return clicks.slice(); };
// Every menu event goes to the test as it comes (one report after the other), so that the test
// acts on the menu only once the previous choice has arrived.
let reported = Promise.resolve();
const onMenu = e => { clicks.push(e.payload); const now = clicks.slice(); reported = reported.then(() => post('/report-click', now)); };
(async () => {
  if (window.__FERROWIND_IS_NEW_WINDOW__ === true) {
    let position;
    for (let i = 0; i < 200; i++) { position = await V('webview_position'); if (position.y > 0) break; await pause(50); }
    await post('/report-new', { position });
    return;
  }
  const r = {};
  let file, wrap;
  try {
    await ferrowind.listen('ferrowind://menu', onMenu);
    r.before = await V('webview_size');
    const [open] = await M('new', { kind: 'MenuItem', options: { id: 'open', text: 'Open', accelerator: 'CmdOrCtrl+O' } });
    [wrap] = await M('new', { kind: 'Check', options: { id: 'wrap', text: 'Wrap', checked: false } });
    const [off] = await M('new', { kind: 'MenuItem', options: { id: 'off', text: 'Off', enabled: false } });
    [file] = await M('new', { kind: 'Submenu', options: { text: 'File', items: [[open, 'MenuItem'], [off, 'MenuItem'], [wrap, 'Check']] } });
    const [menu] = await M('new', { kind: 'Menu', options: { items: [[file, 'Submenu']] } });
    r.previous = await M('set_as_window_menu', { rid: menu, kind: 'Menu' });
    for (let i = 0; i < 200; i++) { r.position = await V('webview_position'); if (r.position.y > 0) break; await pause(50); }
    r.after = await V('webview_size');
    r.inner = await ferrowind.invoke('plugin:window|inner_size', {});
    await M('set_text', { rid: open, kind: 'MenuItem', text: 'Open file' });
    r.text = await M('text', { rid: open, kind: 'MenuItem' });
    r.again = await M('set_as_window_menu', { rid: menu, kind: 'Menu' });
  } catch (e) { r.error = String(e); }
  await post('/report', r);
  await proceed();
  const s = {};
  try {
    s.clicks = await clicked(2);
    s.wrapChecked = await M('is_checked', { rid: wrap, kind: 'Check' });
    await M('popup', { rid: file, kind: 'Submenu', at: { Logical: { x: 300, y: 300 } } });
  } catch (e) { s.error = String(e); }
  await post('/report-step', s);
  s.clicks = await clicked(3);
  await post('/report-popup', s);
  await proceed();
  const k = {};
  try {
    k.clicks = await clicked(4);
    const [standard] = await M('create_default');
    k.previousApp = await M('set_as_app_menu', { rid: standard, kind: 'Menu' });
    k.mainPosition = await V('webview_position');
    await ferrowind.invoke('app_menu_run', { command: 'file.newWindow' });
  } catch (e) { k.error = String(e); }
  await post('/report-keys', k);
})();
</script></head><body>menu</body></html>)HTML";

TEST(DesktopEntry, AWindowMenuBarShowsThePagesMenuAndReportsClicks) {
  testing::Xvfb xvfb;
  ASSERT_TRUE(xvfb.running()) << "Xvfb could not start";
  auto wm = start_window_manager();
  ASSERT_TRUE(wm) << "openbox did not start";
  testing::FakeService frontend;
  PageReports page(kMenuPage);
  page.serve(frontend);
  std::string frontend_url = frontend.start();
  testing::TempDir root;
  auto child = platform::ChildProcess::spawn(
      desktop_entry(root.path(), {{"HALCYRA_FRONTEND_URL", frontend_url}, {"DISPLAY", xvfb.display()}}));
  auto out = page.wait("/report");
  ASSERT_TRUE(out) << "the page never reported";
  EXPECT_FALSE(out->contains("error")) << out->dump();
  EXPECT_TRUE((*out)["previous"].is_null());
  EXPECT_EQ((*out)["text"], "Open file");
  EXPECT_FALSE((*out)["again"].is_null()) << "the menu it replaced";
  // The bar takes its height from the top of the page; the window keeps its size.
  int bar = (*out)["position"]["y"].get<int>();
  EXPECT_GT(bar, 10) << out->dump();
  EXPECT_LT(bar, 60) << out->dump();
  EXPECT_EQ((*out)["position"]["x"], 0);
  EXPECT_EQ((*out)["inner"], (*out)["before"]);
  EXPECT_EQ((*out)["after"]["width"], (*out)["before"]["width"]);
  EXPECT_EQ((*out)["after"]["height"].get<int>(), (*out)["before"]["height"].get<int>() - bar);

  // Clicks on the bar: "File" opens its menu; the first entry, then (past the disabled one)
  // the check entry, are chosen with the keyboard. Each key goes once the menu is up, and each
  // click on the bar once the choice before it has reached the page and its menu has gone.
  auto ids = window_ids("Halcyra");
  ASSERT_EQ(ids.size(), 1u);
  auto at = testing::x_window_geometry({"-id", ids[0]});
  std::string x = std::to_string(at.x + 15), y = std::to_string(at.y + bar / 2);
  auto shown = [&] { return menu_shown(child.pid()); };
  auto hidden = [&] { return !menu_shown(child.pid()); };
  const std::vector<std::pair<std::vector<std::string>, json::Json>> choices = {
      {{"Down", "Return"}, json::Json::array({"open"})},
      {{"Down", "Down", "Return"}, json::Json::array({"open", "wrap"})},
  };
  // A press that comes while the menu just closed still holds the pointer's grab goes to that
  // menu and is lost, as a user's too-early click is; so the pointer comes onto the bar from
  // the page, and the click is made again while no menu opened.
  auto open_by_click = [&] {
    auto until = std::chrono::steady_clock::now() + 20s;
    do {
      run({"xdotool", "mousemove", std::to_string(at.x + 300), std::to_string(at.y + 300)});
      run({"xdotool", "mousemove", x, y, "click", "1"});
      if (eventually(shown, 3s)) return true;
    } while (std::chrono::steady_clock::now() < until);
    return false;
  };
  for (const auto& [keys, clicks] : choices) {
    ASSERT_TRUE(open_by_click()) << "the bar's menu did not open";
    std::vector<std::string> press{"xdotool", "key"};
    press.insert(press.end(), keys.begin(), keys.end());
    run(press);
    EXPECT_EQ(page.clicks(clicks.size()), clicks);
    ASSERT_TRUE(eventually(hidden)) << "the bar's menu did not close";
  }
  page.go_on();
  auto step = page.wait("/report-step");
  ASSERT_TRUE(step);
  EXPECT_FALSE(step->contains("error")) << step->dump();
  EXPECT_EQ((*step)["clicks"], (json::Json::array({"open", "wrap"})));
  EXPECT_EQ((*step)["wrapChecked"], true) << "a chosen check entry turns over";

  // The same submenu popped up over the page.
  ASSERT_TRUE(eventually(shown)) << "the pop-up menu did not open";
  run({"xdotool", "key", "Down", "Return"});
  auto popped = page.wait("/report-popup");
  ASSERT_TRUE(popped);
  EXPECT_EQ((*popped)["clicks"], (json::Json::array({"open", "wrap", "open"})));
  ASSERT_TRUE(eventually(hidden)) << "the pop-up menu did not close";

  // The accelerator chooses its entry while the window has the focus.
  run({"xdotool", "key", "ctrl+o"});
  EXPECT_EQ(page.clicks(4), (json::Json::array({"open", "wrap", "open", "open"})));
  page.go_on();
  auto keys = page.wait("/report-keys");
  ASSERT_TRUE(keys);
  EXPECT_FALSE(keys->contains("error")) << keys->dump();
  EXPECT_EQ((*keys)["clicks"], (json::Json::array({"open", "wrap", "open", "open"})));
  // The application menu: the main window keeps its own; a window opened later shows it.
  EXPECT_TRUE((*keys)["previousApp"].is_null());
  EXPECT_EQ((*keys)["mainPosition"], (*out)["position"]);
  auto fresh = page.wait("/report-new");
  ASSERT_TRUE(fresh) << "the new window never reported";
  EXPECT_GT((*fresh)["position"]["y"].get<int>(), 10) << fresh->dump();

  child.kill_group(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
  wm->kill_group(SIGTERM);
  wm->wait();
}

TEST(DesktopEntry, WithoutADisplayServesTheBridge) {
  testing::TempDir root;
  auto child = platform::ChildProcess::spawn(
      desktop_entry(root.path(), {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}}));
  fs::path log = root.path() / "data" / "logs" / "ferrowind.log";
  bool said = eventually([&] {
    return read_all(log).find("no display: running without windows, serving the bridge") != std::string::npos;
  });
  bool bridge = fs::exists(root.path() / "data" / "bridge.json");
  child.kill_group(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
  EXPECT_TRUE(said) << read_all(log);
  EXPECT_TRUE(bridge);
}

}  // namespace
}  // namespace halcyra
