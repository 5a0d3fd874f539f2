// The browser nodes against the headless browser the nodes find and start themselves (their
// child over its DevTools pipe, with its profile in the run's RPA folder), on pages a test
// server serves on 127.0.0.1.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "features/browser_cdp/endpoint.hpp"
#include "features/browser_cdp/session.hpp"
#include "features/rpa/execution_log.hpp"
#include "features/rpa/runner.hpp"
#include "features/rpa/web_nodes.hpp"
#include "features/rpa/web_scripts.hpp"
#include "tests/features/account/support/fake_service.hpp"
#include "tests/features/browser_cdp/support/browser_process.hpp"
#include "tests/features/rpa/workflow_fixture.hpp"
#include "tests/support/connection_flood.hpp"
#include "tests/support/core_support.hpp"
#include "tests/support/file_fixture.hpp"
#include "tests/support/foreign_user.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/files.hpp"

namespace halcyra::rpa {
namespace {

using json::Json;
using testing::failure_of;
using testing::node;

constexpr const char* kFormPage = R"HTML(<html><body>
<h1 id="title">Orders</h1>
<input id="name"><select id="size"><option value="s">Small</option><option value="l">Large</option></select>
<input id="agree" type="checkbox">
<button id="send" onclick="document.getElementById('out').textContent = [document.getElementById('name').value, document.getElementById('size').value, document.getElementById('agree').checked].join('|')">Send</button>
<div id="out"></div>
<a id="link" href="/next">Next</a>
<table id="tbl"><tr><th>Name</th><th></th></tr><tr><td>Ann</td><td>3</td></tr><tr><td>Bob</td></tr></table>
<table id="plain"><tr><td>a</td><td>b</td></tr></table>
<ul><li><a href="/a">A</a></li><li><a href="/b">B</a></li></ul>
<button id="ask" onclick="setTimeout(() => { document.getElementById('answer').textContent = prompt('name?'); }, 50)">Ask</button>
<div id="answer"></div>
<button id="confirm" onclick="document.getElementById('answer').textContent = confirm('sure?') ? 'yes' : 'no'">Confirm</button>
<iframe id="frame" src="/inner"></iframe>
<a id="dl" href="/files/report">Download</a>
<input id="up" type="file" onchange="document.getElementById('upname').textContent = this.files[0].name"><div id="upname"></div>
</body></html>)HTML";

constexpr const char* kExtraPage = R"HTML(<html><head><style>#box { background-color: rgb(1, 2, 3); }</style></head><body>
<div id="box" data-x="1" title="t"><span id="c1">one</span><span id="c2">two</span><span id="c3">three</span></div>
<select id="multi" multiple><option value="a" selected>A</option><option value="b">B</option><option value="c" selected>C</option></select>
<input id="tick" type="checkbox" checked><input id="field" value="v">
<ul id="list"><li><b>x</b> first</li><li><b>y</b> second</li><li><b>z</b> third</li></ul>
<table><tr><td id="cell">1</td></tr></table>
<div id="hidden" style="display:none">h</div>
<div id="track" style="width:200px;height:10px;background:#ccc;position:relative"><div id="handle" style="width:10px;height:10px;background:red;position:absolute;left:0" onmousedown="window.dragging = true"></div></div>
<img id="img" src="/pixel.png" width="20" height="20">
<button id="menu" oncontextmenu="event.preventDefault(); document.getElementById('menu').textContent = 'menu'">Right</button>
<span id="hover" onmouseover="this.textContent = 'hovered'">Hover me</span>
<input id="keys" onkeydown="if (event.ctrlKey && event.key === 'b') this.value = 'ctrl-b'">
<script>document.addEventListener('mouseup', (e) => { if (window.dragging) { document.getElementById('handle').dataset.upAt = String(Math.round(e.clientX)); window.dragging = false; } });
function load() { fetch('/api/items'); }</script>
<button id="load" onclick="load()">Load</button>
</body></html>)HTML";

// The bytes the image element's address serves (saved as they are, whatever they hold).
constexpr const char kPixel[] = "\x89" "PNG\r\n\x1a\n" "\x01\x02 image bytes \xff\xfe";

class WebNodes : public ::testing::Test {
 protected:
  WebNodes() {
    server_.on().Get("/form", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kFormPage, "text/html");
    });
    server_.on().Get("/inner", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html><body><p id='inner'>inside</p></body></html>", "text/html");
    });
    server_.on().Get("/files/report", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Disposition", "attachment; filename=\"report.txt\"");
      res.set_content("report body", "application/octet-stream");
    });
    server_.on().Get("/extra", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kExtraPage, "text/html");
    });
    server_.on().Get("/pixel.png", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(kPixel, sizeof kPixel - 1), "image/png");
    });
    server_.on().Get("/api/items", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("[1,2]", "application/json");
    });
    base_ = server_.start();
    context_.headless = true;
  }
  ~WebNodes() override {
    context_.browser_session.reset();
    halcyra::testing::stop_piped_browsers(profile());
  }

  std::filesystem::path profile() {
    return app_.app().paths().data_dir() / "rpa" / "rpa-browser-profile-headless";
  }
  RpaNodeOutput run(const std::string& kind, Json config = Json::object(), const std::string& id = "n1") {
    return rpa_execute_node(context_, node(id, kind, std::move(config)));
  }
  std::string fails(const std::string& kind, Json config = Json::object()) {
    return failure_of([&] { run(kind, std::move(config)); });
  }
  const Json& var(const std::string& name) { return context_.variables.at(name); }
  std::size_t tab_count() { return rpa_browser_tabs(app_.app(), true).size(); }

  halcyra::testing::FreshApp app_;
  halcyra::testing::FakeService server_;
  std::string base_;
  std::stop_source stop_;
  RpaExecutionContext context_{app_.app(), "exec-web", "wf-web0001", stop_.get_token(), {}, std::nullopt};
};

TEST_F(WebNodes, ParameterTextsComeBeforeAnyBrowserWork) {
  struct Case {
    const char* kind;
    Json config;
    const char* text;
  };
  const Case cases[] = {
      {"click", {{"selector", "  "}}, "CSS 选择器不能为空"},
      {"noSuchWebKind", Json::object(), "不支持的节点类型：noSuchWebKind"},
      {"click", {{"selector", "#a"}, {"timeoutMs", "abc"}}, "「abc」不是数字"},
      {"closeTab", {{"timeoutMs", "abc"}}, "「abc」不是数字"},
      {"pressKey", {{"key", "enter"}}, "不支持的按键：enter"},
      {"pressKey", Json::object(), "按键不能为空"},
      {"pressHotkey", {{"keys", "A"}}, "组合键格式应为 Ctrl+A"},
      {"pressHotkey", {{"keys", "Ctrl+Foo+A"}}, "不认识的修饰键：foo"},
      {"pressHotkey", {{"keys", "Ctrl+ctrl+A"}}, "修饰键重复：ctrl"},
      {"pressHotkey", {{"keys", "Ctrl+F5"}}, "不支持的按键：F5"},
      {"pressHotkey", {{"keys", "Ctrl+" + std::string(36, 'x')}}, "组合键过长"},
      {"scrollToEdge", {{"direction", "Top"}}, "滚动方向不合法"},
      {"scrollToPosition", {{"x", -1}}, "坐标不合法"},
      {"selectByIndex", {{"selector", "#s"}, {"index", 0}}, "序号不合法"},
      {"browserDownload", {{"selector", "#dl"}, {"newName", "a/b"}, {"path", "/tmp"}}, "文件名不合法"},
      {"getStyle", {{"selector", "#a"}, {"attribute", "---x"}}, "样式名不合法"},
      {"setAttribute", {{"selector", "#a"}, {"attribute", "1x"}}, "属性名不合法"},
      {"dragSlider", {{"sourceSelector", "#h"}, {"targetSelector", "#t"}, {"percent", 100.5}}, "百分比必须在 0 到 100 之间"},
      {"childAt", {{"selector", "#a"}, {"index", -1}}, "序号不合法"},
      {"adjacentElement", {{"selector", "#a"}, {"relation", "Next"}}, "相邻关系不合法"},
      {"scrapePages", {{"selector", "#a"}, {"count", 2}}, "请填写下一页"},
  };
  for (const auto& c : cases) EXPECT_EQ(fails(c.kind, c.config), c.text) << c.kind << " " << c.config.dump();
  EXPECT_FALSE(context_.browser_session);
  EXPECT_TRUE(halcyra::testing::piped_browser_processes(profile()).empty());
}

TEST_F(WebNodes, KeyCombinationsBecomeKeyEventsInOrder) {
  auto events = hotkey_key_events(" ctrl + Shift++a ");
  ASSERT_EQ(events.size(), 6u);
  std::vector<std::string> seen;
  for (const auto& e : events)
    seen.push_back(e["type"].get<std::string>() + " " + e["key"].get<std::string>() + " " +
                   e["code"].get<std::string>() + " " + std::to_string(e["windowsVirtualKeyCode"].get<int>()) +
                   " " + std::to_string(e["modifiers"].get<unsigned>()));
  EXPECT_EQ(seen, (std::vector<std::string>{"keyDown Control ControlLeft 17 10", "keyDown Shift ShiftLeft 16 10",
                                            "keyDown a KeyA 65 10", "keyUp a KeyA 65 10",
                                            "keyUp Shift ShiftLeft 16 0", "keyUp Control ControlLeft 17 0"}));
  EXPECT_EQ(hotkey_key_events("Alt+ESC")[1]["code"], "Escape");
  EXPECT_EQ(hotkey_key_events("Shift+1")[1]["code"], "Digit1");
  EXPECT_EQ(js_string_literal("a\"b\\c\nd\x01/\u2028"), "\"a\\\"b\\\\c\\nd\\u0001/\u2028\"");
}

// DevTools servers of another user on the ports workflows' browsers once had (49333, 49334) and
// on the port a stale DevToolsActivePort of the profile names: the nodes' browser is started
// over its own pipe, with no port, and nothing at all reaches the other user's.
TEST_F(WebNodes, TheNodesBrowserIsOnItsOwnPipeAndNoOtherUsersServerIsDriven) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user is played by root";
  std::vector<std::unique_ptr<halcyra::testing::ForeignListener>> foreign;
  for (int port : {49333, 49334, halcyra::testing::free_loopback_port()}) {
    auto listener = std::make_unique<halcyra::testing::ForeignListener>(static_cast<std::uint16_t>(port));
    if (listener->listening()) foreign.push_back(std::move(listener));
  }
  ASSERT_FALSE(foreign.empty());
  std::filesystem::create_directories(profile());
  util::write_file(profile() / "DevToolsActivePort",
                   std::to_string(foreign.back()->port()) + "\n/devtools/browser/x\n");
  EXPECT_EQ(run("openPage", {{"url", base_ + "/form"}}).message, "已打开 " + base_ + "/form");
  auto pids = halcyra::testing::piped_browser_processes(profile());
  ASSERT_EQ(pids.size(), 1u);
  for (const std::string& arg : halcyra::testing::process_argv(pids[0]))
    EXPECT_EQ(arg.find("--remote-debugging-port"), std::string::npos) << arg;
  for (auto& listener : foreign)
    EXPECT_EQ(listener->requests(), std::vector<std::string>{}) << listener->port();
  run("getElementText", {{"selector", "#title"}, {"outputVariable", "title"}});
  EXPECT_EQ(var("title"), "Orders");
}

TEST_F(WebNodes, ReadsThePageTheBrowserItFoundOpens) {
  EXPECT_EQ(run("openPage", {{"url", base_ + "/form"}}).message, "已打开 " + base_ + "/form");
  // The program found and started the browser itself: over its pipe, no port, own profile, own
  // session.
  auto pids = halcyra::testing::piped_browser_processes(profile());
  ASSERT_EQ(pids.size(), 1u);
  auto argv = halcyra::testing::process_argv(pids[0]);
  EXPECT_NO_THROW(browser_cdp::find_browser());
  EXPECT_TRUE(halcyra::testing::has_arg(argv, "--remote-debugging-pipe"));
  for (const std::string& arg : argv) EXPECT_EQ(arg.find("--remote-debugging-port"), std::string::npos) << arg;
  EXPECT_EQ(halcyra::testing::has_arg(argv, "--no-sandbox"), ::geteuid() == 0);
  EXPECT_EQ(::getsid(pids[0]), pids[0]);
  EXPECT_NE(::getsid(pids[0]), ::getsid(0));

  run("getElementText", {{"selector", "#title"}, {"outputVariable", "title"}});
  EXPECT_EQ(var("title"), "Orders");
  run("getElementAttribute", {{"selector", "#link"}, {"attribute", "href"}, {"outputVariable", "href"}});
  EXPECT_EQ(var("href"), base_ + "/next");
  run("getElementAttribute", {{"selector", "#link"}, {"attribute", "data-none"}, {"outputVariable", "none"}});
  EXPECT_TRUE(var("none").is_null());
  run("extractTableData", {{"selector", "#tbl"}, {"outputVariable", "rows"}});
  EXPECT_EQ(json::dump(var("rows")), R"([{"Name":"Ann","column2":"3"},{"Name":"Bob","column2":""}])");
  run("extractTableData", {{"selector", "#plain"}, {"outputVariable", "plain"}});
  EXPECT_EQ(json::dump(var("plain")), R"([["a","b"]])");
  run("extractList", {{"selector", "ul a"}, {"attribute", "href"}, {"outputVariable", "links"}});
  EXPECT_EQ(var("links"), Json::array({base_ + "/a", base_ + "/b"}));
  run("extractList", {{"selector", "ul a"}, {"attribute", "  "}, {"outputVariable", "texts"}});
  EXPECT_EQ(var("texts"), Json::array({"A", "B"}));
  run("getElementCount", {{"selector", "li"}, {"outputVariable", "count"}});
  EXPECT_EQ(var("count"), 2);
  auto yes = run("elementExists", {{"selector", "#title"}});
  EXPECT_EQ(yes.handle, "true");
  auto no = run("elementExists", {{"selector", "#missing"}});
  EXPECT_EQ(no.handle, "false");
  EXPECT_EQ(no.message, "元素 #missing 不存在");
  EXPECT_EQ(fails("getElementText", {{"selector", "#missing"}, {"timeoutMs", 1000}}),
            "等待元素 #missing 超时（状态：attached）");
  EXPECT_EQ(fails("getElementCount", {{"selector", "[["}}), "CSS 选择器不合法");
  run("getPageInfo", {{"outputVariable", "info"}});
  EXPECT_EQ(var("info")["url"], base_ + "/form");
  run("injectJavascript", {{"script", "return 1 + 1"}, {"outputVariable", "sum"}});
  EXPECT_EQ(var("sum"), 2);
}

TEST_F(WebNodes, TypingSelectingAndTickingReachThePageScript) {
  run("openPage", {{"url", base_ + "/form"}});
  run("typeText", {{"selector", "#name"}, {"text", "张三"}});
  run("selectDropdown", {{"selector", "#size"}, {"value", "Large"}});
  run("setCheckbox", {{"selector", "#agree"}, {"checked", true}});
  EXPECT_EQ(fails("setCheckbox", {{"selector", "#title"}}), "元素不是复选框：#title");
  EXPECT_EQ(run("click", {{"selector", "#send"}}).message, "已操作元素 #send");
  run("getElementText", {{"selector", "#out"}, {"outputVariable", "out"}});
  EXPECT_EQ(var("out"), "张三|l|true");
}

TEST_F(WebNodes, APromptIsAnsweredAndFramesAreEnteredAndLeft) {
  run("openPage", {{"url", base_ + "/form"}});
  run("click", {{"selector", "#ask"}});
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(run("handleDialog", {{"accept", true}, {"text", "小明"}}).message, "已确认页面弹窗");
  run("getElementText", {{"selector", "#answer"}, {"outputVariable", "answer"}});
  EXPECT_EQ(var("answer"), "小明");
  // A dialog opened inside the click's own handler: the click still ends, and the dialog is
  // answered by the next node.
  run("click", {{"selector", "#confirm"}, {"timeoutMs", 5000}});
  EXPECT_EQ(run("handleDialog", {{"accept", false}}).message, "已取消页面弹窗");
  run("getElementText", {{"selector", "#answer"}, {"outputVariable", "confirmed"}});
  EXPECT_EQ(var("confirmed"), "no");
  EXPECT_EQ(fails("handleDialog").rfind("浏览器操作 Page.handleJavaScriptDialog 失败：", 0), 0u);

  EXPECT_EQ(run("switchIframe", {{"selector", "#frame"}}).message, "已切换到框架 #frame");
  run("getElementText", {{"selector", "#inner"}, {"outputVariable", "inner"}});
  EXPECT_EQ(var("inner"), "inside");
  EXPECT_EQ(fails("switchIframe", {{"selector", "#inner"}, {"timeoutMs", 1000}}), "没有找到框架元素");
  run("switchToMain");
  run("getElementText", {{"selector", "#title"}, {"outputVariable", "back"}});
  EXPECT_EQ(var("back"), "Orders");
}

TEST_F(WebNodes, ADownloadIsSavedUnderItsNewNameAndNothingElse) {
  halcyra::testing::TempDir dir;
  auto folder = dir.path() / "got";
  run("openPage", {{"url", base_ + "/form"}});
  run("browserDownload", {{"selector", "#dl"}, {"path", folder.string()}, {"newName", "saved.txt"},
                          {"outputVariable", "file"}});
  auto canonical = std::filesystem::canonical(folder);
  EXPECT_EQ(var("file"), (canonical / "saved.txt").string());
  EXPECT_EQ(util::read_file(canonical / "saved.txt"), "report body");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"saved.txt"});
}

// The browser saves into a private folder of the data folder, never into the user's: a file of
// the download's name is kept byte for byte, the download takes the first free numbered form of
// its name, a new name that is taken fails, and nothing is left in the private folder.
TEST_F(WebNodes, ADownloadNeverReplacesAFileOfTheUsers) {
  halcyra::testing::TempDir dir;
  const auto folder = dir.path() / "got";
  std::filesystem::create_directories(folder);
  const std::string users = std::string("OLD user file\0\xff", 15);
  util::write_file(folder / "report.txt", users);
  util::write_file(folder / "kept.bin", users);
  run("openPage", {{"url", base_ + "/form"}});
  run("browserDownload", {{"selector", "#dl"}, {"path", folder.string()}, {"outputVariable", "file"}});
  const auto canonical = std::filesystem::canonical(folder);
  EXPECT_EQ(var("file"), (canonical / "report (1).txt").string());
  EXPECT_EQ(util::read_file(canonical / "report (1).txt"), "report body");
  EXPECT_EQ(fails("browserDownload",
                  {{"selector", "#dl"}, {"path", folder.string()}, {"newName", "kept.bin"}}),
            "目标文件已存在");
  EXPECT_EQ(util::read_file(folder / "report.txt"), users);
  EXPECT_EQ(util::read_file(folder / "kept.bin"), users);
  EXPECT_EQ(halcyra::testing::names_in(folder),
            (std::vector<std::string>{"kept.bin", "report (1).txt", "report.txt"}));
  EXPECT_EQ(halcyra::testing::names_in(app_.app().paths().data_dir() / "rpa" / "downloads"),
            std::vector<std::string>{});
}

// The new name is taken only while it is free, in the same step: a file, a folder or a link
// (even one to nothing) already there is never replaced, and the download keeps its own name.
TEST(DownloadRename, TheNewNameIsTakenOnlyWhileNothingIsThere) {
  halcyra::testing::TempDir dir;
  const std::filesystem::path folder = dir.path();
  struct Case {
    const char* taken_by;
    std::function<void(const std::filesystem::path&)> make;
  };
  const std::vector<Case> cases = {
      {"a file", [](const auto& at) { util::write_file(at, "the user's"); }},
      {"a folder", [](const auto& at) { std::filesystem::create_directory(at); }},
      {"a link to nothing",
       [&](const auto& at) { std::filesystem::create_symlink(folder / "nowhere", at); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.taken_by);
    const std::filesystem::path located = folder / "report (3).pdf";
    util::write_file(located, "downloaded");
    const std::filesystem::path wanted = folder / "report.pdf";
    c.make(wanted);
    try {
      finish_download_file(folder, located, "report.pdf");
      ADD_FAILURE() << "replaced";
    } catch (const util::Error& e) {
      EXPECT_STREQ(e.what(), "目标文件已存在");
    }
    EXPECT_EQ(util::read_file(located), "downloaded");
    EXPECT_FALSE(std::filesystem::exists(folder / "nowhere"));
    std::filesystem::remove_all(wanted);
    EXPECT_EQ(finish_download_file(folder, located, "report.pdf"), wanted.string());
    EXPECT_EQ(util::read_file(wanted), "downloaded");
    EXPECT_FALSE(std::filesystem::exists(located));
    std::filesystem::remove(wanted);
  }
}

TEST_F(WebNodes, ScreenshotsTabsAndTheirFailures) {
  run("openPage", {{"url", base_ + "/form"}});
  auto shot = run("screenshot", Json::object(), "shot1");
  auto expected = app_.app().paths().data_dir() / "rpa" / "screenshots" / "exec-web" / "shot1.png";
  EXPECT_EQ(shot.screenshotPath, expected.string());
  EXPECT_EQ(shot.message, "截图已保存：" + expected.string());
  EXPECT_EQ(util::read_file(expected).substr(0, 8), std::string("\x89PNG\r\n\x1a\n"));
  run("screenshot", {{"selector", "#title"}}, "shot2");
  EXPECT_TRUE(std::filesystem::exists(expected.parent_path() / "shot2.png"));

  run("listTabs", {{"outputVariable", "tabs"}});
  int active = 0;
  for (const auto& tab : var("tabs")) active += tab["active"].get<bool>() ? 1 : 0;
  EXPECT_EQ(active, 1);
  std::size_t before = tab_count();
  EXPECT_EQ(before, var("tabs").size());
  EXPECT_EQ(fails("newTab", {{"url", "ftp://example.test/"}}), "打开网页只接受 http、https 或 file 地址");
  // The tab opened for it is closed again (the browser drops it from its list a moment later).
  for (int i = 0; i < 30 && tab_count() != before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(tab_count(), before);
  EXPECT_FALSE(context_.browser_session);

  run("newTab", {{"url", base_ + "/inner"}});
  std::size_t now = tab_count();
  EXPECT_EQ(fails("switchTab", {{"index", 9}}),
            "标签页序号 9 不存在，共 " + std::to_string(now) + " 个标签页");
  EXPECT_FALSE(context_.browser_session);
  EXPECT_EQ(run("switchTab", {{"index", 0}}).message, "已切换到第 1 个标签页");
  EXPECT_EQ(run("closeTab").message, "已关闭当前标签页");
  EXPECT_TRUE(context_.browser_session);
}

TEST_F(WebNodes, FilesHistoryAndTheStopSignal) {
  halcyra::testing::TempDir dir;
  util::write_file(dir.path() / "up.txt", "x");
  run("openPage", {{"url", base_ + "/inner"}});
  run("openPage", {{"url", base_ + "/form"}});
  EXPECT_EQ(fails("uploadFile", {{"selector", "#up"}, {"filePath", (dir.path() / "none.txt").string()}}),
            "文件 " + (dir.path() / "none.txt").string() + " 不存在");
  run("uploadFile", {{"selector", "#up"}, {"filePath", (dir.path() / "up.txt").string()}});
  run("getElementText", {{"selector", "#upname"}, {"outputVariable", "up"}});
  EXPECT_EQ(var("up"), "up.txt");
  auto html = dir.path() / "deep" / "page.html";
  EXPECT_EQ(run("savePageHtml", {{"filePath", html.string()}}).message, "网页源码已保存到 " + html.string());
  EXPECT_NE(util::read_file(html).find("<h1 id=\"title\">Orders</h1>"), std::string::npos);
  EXPECT_EQ(run("goBack").message, "页面已就绪");
  run("getPageInfo", {{"outputVariable", "back"}});
  EXPECT_EQ(var("back")["url"], base_ + "/inner");
  run("goForward");
  run("waitPageLoad");
  run("getPageInfo", {{"outputVariable", "forward"}});
  EXPECT_EQ(var("forward")["url"], base_ + "/form");

  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stop_.request_stop();
  });
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(fails("waitElement", {{"selector", "#never"}}), "流程已停止");
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_F(WebNodes, PageExtrasAndElementTreeKindsWorkOnARealPage) {
  run("openPage", {{"url", base_ + "/extra"}});
  EXPECT_EQ(run("elementVisible", {{"selector", "#box"}}).handle, "true");
  EXPECT_EQ(run("elementVisible", {{"selector", "#hidden"}}).message, "元素 #hidden 不可见");
  EXPECT_EQ(run("elementIsTable", {{"selector", "#cell"}}).handle, "true");
  EXPECT_EQ(run("elementIsTable", {{"selector", "[["}}).handle, "false");
  run("getSelectOptions", {{"selector", "#multi"}, {"outputVariable", "options"}});
  EXPECT_EQ(var("options").size(), 3u);
  run("getSelected", {{"selector", "#multi"}, {"outputVariable", "selected"}});
  EXPECT_EQ(json::dump(var("selected")), R"([{"value":"a","text":"A"},{"value":"c","text":"C"}])");
  run("getChecked", {{"selector", "#tick"}, {"outputVariable", "checked"}});
  EXPECT_EQ(var("checked"), true);
  EXPECT_EQ(fails("getChecked", {{"selector", "#box"}}), "元素不是勾选框");
  run("similarElements", {{"selector", "#list li"}, {"outputVariable", "similar"}});
  EXPECT_EQ(var("similar"), Json::array({"x first", "y second", "z third"}));
  run("scrapePages", {{"selector", "#list li"}, {"outputVariable", "scraped"}});
  EXPECT_EQ(var("scraped").size(), 3u);
  run("getStyle", {{"selector", "#box"}, {"attribute", "backgroundColor"}, {"outputVariable", "bg"}});
  EXPECT_EQ(var("bg"), "rgb(1, 2, 3)");
  run("getAllAttributes", {{"selector", "#box"}, {"outputVariable", "attrs"}});
  EXPECT_EQ(json::dump(var("attrs")), R"({"id":"box","data-x":"1","title":"t"})");
  run("getElementRect", {{"selector", "#box"}, {"outputVariable", "rect"}});
  EXPECT_GT(var("rect")["width"].get<double>(), 0);
  run("parentElement", {{"selector", "#c1"}, {"outputVariable", "parent"}});
  EXPECT_EQ(var("parent")["id"], "box");
  run("childAt", {{"selector", "#box"}, {"index", 0}, {"outputVariable", "last"}});
  EXPECT_EQ(var("last")["text"], "three");
  run("adjacentElement", {{"selector", "#c2"}, {"relation", "previous"}, {"outputVariable", "prev"}});
  EXPECT_EQ(var("prev")["id"], "c1");
  run("getChildElements", {{"selector", "#box"}, {"outputVariable", "kids"}});
  EXPECT_EQ(json::dump(var("kids")[2]), R"({"index":2,"tag":"span","id":"c3","text":"three"})");
  run("getSiblingElements", {{"selector", "#c2"}, {"outputVariable", "sibs"}});
  EXPECT_EQ(var("sibs").size(), 2u);
  run("setAttribute", {{"selector", "#field"}, {"attribute", "value"}, {"value", "new"}});
  run("getElementAttribute", {{"selector", "#field"}, {"attribute", "value"}, {"outputVariable", "field"}});
  EXPECT_EQ(var("field"), "new");
  run("removeAttribute", {{"selector", "#box"}, {"attribute", "title"}});
  run("getElementAttribute", {{"selector", "#box"}, {"attribute", "title"}, {"outputVariable", "title"}});
  EXPECT_EQ(var("title"), "");

  run("rightClick", {{"selector", "#menu"}});
  run("hoverText", {{"text", "Hover me"}});
  run("pressHotkey", {{"keys", "Ctrl+B"}, {"selector", "#keys"}});
  run("getElementText", {{"selector", "#menu"}, {"outputVariable", "menu"}});
  run("getElementText", {{"selector", "#hover"}, {"outputVariable", "hover"}});
  run("getElementAttribute", {{"selector", "#keys"}, {"attribute", "value"}, {"outputVariable", "keys"}});
  EXPECT_EQ(var("menu"), "menu");
  EXPECT_EQ(var("hover"), "hovered");
  EXPECT_EQ(var("keys"), "ctrl-b");
  EXPECT_EQ(run("dragSlider", {{"sourceSelector", "#handle"}, {"targetSelector", "#track"}, {"percent", 50}}).message,
            "已把滑块拖到 50%");
  run("getElementAttribute", {{"selector", "#handle"}, {"attribute", "data-up-at"}, {"outputVariable", "up"}});
  run("getElementRect", {{"selector", "#track"}, {"outputVariable", "track"}});
  EXPECT_EQ(var("up"), std::to_string(static_cast<int>(std::lround(var("track")["x"].get<double>() + 100))));

  halcyra::testing::TempDir dir;
  auto image = dir.path() / "img" / "pixel.png";
  run("saveElementImage", {{"selector", "#img"}, {"path", image.string()}, {"outputVariable", "saved"}});
  EXPECT_EQ(util::read_file(image), std::string(kPixel, sizeof kPixel - 1));
  EXPECT_EQ(fails("saveElementImage", {{"selector", "#img"}, {"path", dir.path().string()}}), "保存位置必须是文件");

  EXPECT_EQ(fails("networkWait", {{"url", "/api/"}}), "还没有开始监听网络");
  EXPECT_EQ(fails("networkWait", Json::object()), "请填写要等待的网址");
  EXPECT_EQ(run("waitNetworkIdle").message, "网络已空闲");  // a quiet page, not listening
  run("networkStart", {{"url", "/api/items"}});
  run("click", {{"selector", "#load"}});
  run("networkWait", {{"method", "get"}, {"outputVariable", "seen"}});
  EXPECT_EQ(var("seen")["status"], 200);
  EXPECT_EQ(var("seen")["method"], "GET");
  run("networkStop");
  run("networkStop");

  run("setCookie", {{"name", " session "}, {"value", "abc"}});
  run("getCookies", {{"outputVariable", "cookies"}});
  ASSERT_EQ(var("cookies").size(), 1u);
  EXPECT_EQ(var("cookies")[0]["name"], "session");
  run("clearCookies");
  run("getCookies", {{"outputVariable", "none"}});
  EXPECT_TRUE(var("none").empty());
  EXPECT_EQ(run("scrollToPosition", {{"x", 0}, {"y", 40}}).message, "已滚到 (0, 40)");
  EXPECT_EQ(run("scrollToEdge", {{"direction", "bottom"}}).message, "已滚到底部");
  EXPECT_EQ(run("scrollPage", {{"deltaY", -20}}).message, "页面操作完成");
  EXPECT_EQ(run("scrollIntoView", {{"selector", "#img"}}).message, "已将 #img 滚入可视区域");
  EXPECT_EQ(run("stopPageLoad").message, "已停止加载网页");
  EXPECT_EQ(run("refreshPage").message, "页面已就绪");
  EXPECT_EQ(run("pageLoaded").handle, "true");
}

// Runs reuse the browser but not their tabs: each run's blank tab is closed when the run ends,
// and the headless browser the application started ends with the application.
TEST_F(WebNodes, RunsCloseTheirTabsAndTheHeadlessBrowserEndsWithTheApp) {
  RpaWorkflow wf;
  wf.id = "wf-web0002";
  wf.name = "Tabs";
  wf.nodes = {node("s", "start"), node("o", "openPage", {{"url", base_ + "/inner"}}),
              node("e", "end")};
  wf.edges = {testing::edge("s", "o"), testing::edge("o", "e")};
  auto run_once = [&](const std::string& execution) {
    RpaRunRequest request;
    request.workflow = wf;
    request.headless = true;
    rpa_execution_task(app_.app(), execution, std::move(request), std::stop_token());
    auto events = rpa_get_execution_log(app_.app(), execution);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().message, "流程已完成");
  };
  // The tabs the browser lists once no run's page is left: a close is carried out a moment
  // after its request, so the list is read again until the runs' tabs are gone (3 s at most).
  auto settled_tabs = [&] {
    std::vector<browser_cdp::BrowserTab> tabs;
    for (int i = 0; i < 60; ++i) {
      tabs = rpa_browser_tabs(app_.app(), true);
      bool left = std::any_of(tabs.begin(), tabs.end(), [](const browser_cdp::BrowserTab& tab) {
        return tab.url.find("/inner") != std::string::npos;
      });
      if (!left) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return tabs;
  };
  run_once("exec-tabs-1");
  auto pids = halcyra::testing::piped_browser_processes(profile());
  ASSERT_EQ(pids.size(), 1u);
  std::size_t after_first = settled_tabs().size();
  for (int i = 0; i < 3; ++i) run_once("exec-tabs-" + std::to_string(i + 2));
  EXPECT_EQ(halcyra::testing::piped_browser_processes(profile()), pids);
  auto tabs = settled_tabs();
  EXPECT_EQ(tabs.size(), after_first);
  for (const auto& tab : tabs) EXPECT_EQ(tab.url.find("/inner"), std::string::npos) << tab.url;

  app_.shutdown();
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = halcyra::testing::process_gone(pids[0]);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace halcyra::rpa
