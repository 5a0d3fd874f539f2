// The HTML exports with the real headless browser where the user's folders lie far down (a
// sandboxed desktop's or a build agent's 100-character TMPDIR, XDG_RUNTIME_DIR and HOME) and
// where they lie at /tmp: each export answers its PDF or PNG, leaves nothing in the user's
// folders, and its browser listens on no TCP port while it runs; a browser that stops at its
// start is told by its fatal line.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/odd_tmpdirs.hpp"
#include "features/office/html_export.hpp"
#include "features/office/html_export_render.hpp"
#include "platform/image/image_codec.hpp"
#include "platform/process/child_process.hpp"
#include "tests/features/account/support/fake_service.hpp"
#include "tests/features/office/area_app.hpp"
#include "tests/features/office/pdf_text.hpp"
#include "tests/support/child_listeners.hpp"
#include "tests/support/file_fixture.hpp"
#include "tests/support/folder_creations.hpp"
#include "tests/support/foreign_user.hpp"
#include "tests/support/long_user_folders.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/base64.hpp"
#include "util/files.hpp"

namespace halcyra::office {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(HtmlExportFolders, ExportsWorkWhereverTheUsersFoldersLie) {
  ASSERT_TRUE(find_export_browser()) << "chromium is installed by scripts/install-deps";
  if (!platform::find_on_path("pdftotext")) GTEST_SKIP() << "poppler-utils is installed by scripts/install-deps";
  struct Case {
    const char* name;
    std::vector<std::string> long_folders;  // made 100 characters long
    bool tmp;                               // TMPDIR=/tmp, the others as they are
  };
  const Case cases[] = {
      {"TMPDIR of 100 characters", {"TMPDIR"}, false},
      {"TMPDIR, XDG_RUNTIME_DIR and HOME of 100 characters", {"TMPDIR", "XDG_RUNTIME_DIR", "HOME"}, false},
      {"TMPDIR=/tmp", {}, true},
  };
  const std::string page =
      "<html><body style=\"margin:0\"><div style=\"height:200px;background:#204060\"></div>"
      "<p>exported words</p></body></html>";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OfficeApp app;
    testing::TempDir base;
    // The user's folders are the test's own (another program may write into the real ones
    // meanwhile), short unless the case makes them long.
    std::vector<std::unique_ptr<testing::ScopedEnv>> own;
    for (const auto& [name, below] : {std::pair{"HOME", "home"}, {"XDG_CONFIG_HOME", "home/.config"},
                                      {"XDG_CACHE_HOME", "home/.cache"}, {"XDG_RUNTIME_DIR", "run"}}) {
      fs::create_directories(base.path() / below);
      ::chmod((base.path() / below).c_str(), 0700);
      own.push_back(std::make_unique<testing::ScopedEnv>(name, (base.path() / below).string()));
    }
    testing::LongUserFolders folders(base.path(), c.long_folders);
    std::optional<testing::ScopedEnv> tmp;
    if (c.tmp) tmp.emplace("TMPDIR", "/tmp");
    const auto before = testing::LongUserFolders::entries();
    auto watch = std::make_unique<testing::ListenerWatch>();

    auto pdf = app.invoke("officeFileExportPdfFromHtml",
                          {{"html", page}, {"baseName", "doc"}, {"fitToContent", true}});
    ASSERT_TRUE(pdf.ok) << pdf.error;
    ASSERT_TRUE(pdf.value["success"].get<bool>()) << json::dump(pdf.value);
    const std::string bytes = util::base64_decode(pdf.value["base64"].get<std::string>());
    EXPECT_NE(pdf_text(bytes, base.path()).find("exported words"), std::string::npos);

    const fs::path shot = base.path() / "shot.png";
    auto png = app.invoke("officeFileExportPngFromHtml",
                          {{"html", page}, {"baseName", "shot"}, {"outputPath", shot.string()}});
    ASSERT_TRUE(png.ok) << png.error;
    ASSERT_TRUE(png.value["success"].get<bool>()) << json::dump(png.value);
    EXPECT_EQ(platform::decode_image_file(shot).width, 794u);

    watch->stop();
    EXPECT_FALSE(watch->seen().empty()) << "the watch saw no browser run";
    EXPECT_TRUE(watch->listening().empty())
        << "listening on TCP: " << *watch->listening().begin();
    // Nothing new in HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME or XDG_RUNTIME_DIR.
    const auto after = testing::LongUserFolders::entries();
    std::vector<std::string> added;
    for (const std::string& entry : after)
      if (!before.count(entry)) added.push_back(entry);
    EXPECT_TRUE(added.empty()) << "new: " << added.front();
  }
}

// The export's browser over its pipe, never on a port, and with the sandbox for a user who is
// not root.
TEST(HtmlExportFolders, TheBrowsersLineHasThePipeAndTheSandboxUnlessRoot) {
  for (const bool as_root : {false, true}) {
    const auto argv = export_browser_argv("/usr/bin/chromium", "/run/p", as_root);
    auto has = [&](const std::string& arg) { return std::find(argv.begin(), argv.end(), arg) != argv.end(); };
    EXPECT_EQ(has("--no-sandbox"), as_root);
    EXPECT_TRUE(has("--remote-debugging-pipe"));
    EXPECT_TRUE(has("--user-data-dir=/run/p"));
    EXPECT_TRUE(has("--disable-crash-reporter"));
    for (const std::string& arg : argv) EXPECT_EQ(arg.find("--remote-debugging-port"), std::string::npos);
    EXPECT_EQ(argv.back(), "about:blank");
  }
}

// A browser that stops before it answers: the refusal leads with its fatal line, not with the
// wrapper's harmless first line or the noise after it.
TEST(HtmlExportFolders, ABrowserThatStopsAtItsStartIsToldByItsFatalLine) {
  testing::TempDir dir;
  const fs::path stand_in = dir.path() / "browser";
  util::write_file(stand_in,
                   "#!/bin/sh\n"
                   "echo '/usr/bin/chromium: 9: [: 25270095872: unexpected operator' >&2\n"
                   "echo '[1:2:ERROR:dbus/bus.cc:405] Failed to connect to the bus' >&2\n"
                   "echo '[1:1:FATAL:platform_channel.cc:88] Socket path too long: /x/SingletonSocket' >&2\n"
                   "echo 'Received signal 5 SIGTRAP' >&2\n"
                   "echo '#0 0x55d0 (/usr/lib/chromium/chromium+0x1)' >&2\n"
                   "exit 133\n");
  fs::permissions(stand_in, fs::perms::owner_all);
  HtmlExportResult result = export_html_to_pdf(stand_in, "<p>x</p>", "x", std::nullopt);
  EXPECT_FALSE(result.success);
  const std::string expected =
      "Chrome PDF 生成失败: 浏览器在调试通道就绪前退出："
      "[1:1:FATAL:platform_channel.cc:88] Socket path too long: /x/SingletonSocket";
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->substr(0, expected.size()), expected) << *result.error;
}

// Stand-in browsers that fail in the ways real ones do: their own reason leads the refusal
// however much they wrote before or after it, a silent exit says so with its code, and one
// that closes its DevTools pipe but stays alive is ended at once and said so.
TEST(HtmlExportFolders, ABrowsersFailureIsToldByItsReason) {
  testing::TempDir dir;
  const std::string noise =
      "i=0; while [ $i -lt 6000 ]; do echo \"[1:2:INFO:noise.cc(1)] line $i of the browser's "
      "chatter that says nothing at all\" >&2; i=$((i+1)); done\n";
  const fs::path pid_file = dir.path() / "pid";
  struct Case {
    const char* what;
    std::string body;
    std::string lead;       // what the error holds after "Chrome PDF 生成失败: "
    std::string also = "";  // and somewhere in it
  };
  const std::vector<Case> cases = {
      {"a fatal line before 400 KiB of output", "echo '[1:1:FATAL:x.cc(1)] Early reason' >&2\n" + noise + "exit 1\n",
       "浏览器在调试通道就绪前退出：[1:1:FATAL:x.cc(1)] Early reason", "line 5999"},
      {"a fatal line after 400 KiB of output", noise + "echo '[1:1:FATAL:x.cc(2)] Late reason' >&2\nexit 1\n",
       "浏览器在调试通道就绪前退出：[1:1:FATAL:x.cc(2)] Late reason"},
      {"a silent exit", "exit 7\n", "浏览器在调试通道就绪前退出：程序没有任何输出便退出了（退出码 7）"},
      {"a pipe closed by a browser that stays", "echo $$ > '" + pid_file.string() +
           "'\necho 'closing the pipe' >&2\nexec 3>&- 4>&-\nexec sleep 300\n",
       "浏览器关闭了调试通道但仍在运行，已将其结束：closing the pipe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path stand_in = dir.path() / "browser";
    util::write_file(stand_in, "#!/bin/sh\n" + c.body);
    fs::permissions(stand_in, fs::perms::owner_all);
    HtmlExportResult result = export_html_to_pdf(stand_in, "<p>x</p>", "x", std::nullopt);
    EXPECT_FALSE(result.success);
    ASSERT_TRUE(result.error);
    const std::string expected = "Chrome PDF 生成失败: " + c.lead;
    EXPECT_EQ(result.error->substr(0, expected.size()), expected) << *result.error;
    EXPECT_LT(result.error->size(), 2200u);
    if (!c.also.empty()) {
      EXPECT_NE(result.error->find(c.also), std::string::npos) << *result.error;
    }
  }
  // The browser that stayed was ended with its tree.
  const pid_t stayed = std::stoi(util::read_file(pid_file));
  EXPECT_NE(::kill(stayed, 0), 0);
}

// A browser that writes why it cannot go on and then hangs, its DevTools pipe open: the export
// is answered with the call's own text, that it timed out, and the browser's reason (past far
// more chatter than is kept), and the browser is ended with its tree. The whole export (the
// tab's call waits its 30 s) and a render whose time limit comes first.
TEST(HtmlExportFolders, ABrowserThatHangsIsToldByWhatItSaid) {
  testing::TempDir dir;
  const fs::path pid_file = dir.path() / "pid";
  const fs::path stand_in = dir.path() / "browser";
  util::write_file(stand_in,
                   "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\n"
                   "echo '[1:1:ERROR:ozone_platform_x11.cc(240)] Missing X server or $DISPLAY' >&2\n"
                   "i=0; while [ $i -lt 6000 ]; do echo \"[1:2:INFO:noise.cc(1)] line $i of the "
                   "browser's chatter that says nothing at all\" >&2; i=$((i+1)); done\n"
                   "exec sleep 300\n");
  fs::permissions(stand_in, fs::perms::owner_all);
  const std::string reason = "[1:1:ERROR:ozone_platform_x11.cc(240)] Missing X server or $DISPLAY";

  HtmlExportResult result = export_html_to_pdf(stand_in, "<p>x</p>", "x", std::nullopt);
  EXPECT_FALSE(result.success);
  ASSERT_TRUE(result.error);
  const std::string expected =
      "Chrome PDF 生成失败: 无法创建浏览器标签页：浏览器操作 Target.createTarget 没有在 30000 "
      "毫秒内响应，已超时，浏览器已被结束。浏览器的输出：" + reason + "\n";
  EXPECT_EQ(result.error->substr(0, expected.size()), expected) << result.error->substr(0, 400);
  EXPECT_LT(result.error->size(), 2400u);
  EXPECT_NE(::kill(std::stoi(util::read_file(pid_file)), 0), 0);

  fs::remove(pid_file);
  platform::ChildRunFolder run("ex");
  HtmlRender render = render_html(stand_in, run, "<p>x</p>", HtmlRenderKind::Png, 3s, app::ExitStop{});
  EXPECT_FALSE(render.bytes);
  EXPECT_TRUE(render.timed_out) << render.error;
  EXPECT_TRUE(render.browser_said.starts_with("。浏览器的输出：" + reason + "\n")) << render.browser_said;
  EXPECT_NE(::kill(std::stoi(util::read_file(pid_file)), 0), 0);
}

// A page's scripts are given their time before it is printed: what they add 100 ms and 2 s
// after the load is in the PDF's text and in the PNG (its tall block makes the picture tall).
TEST(HtmlExportFolders, APageIsPrintedAfterItsScriptsRan) {
  ASSERT_TRUE(find_export_browser()) << "chromium is installed by scripts/install-deps";
  if (!platform::find_on_path("pdftotext")) GTEST_SKIP() << "poppler-utils is installed by scripts/install-deps";
  testing::TempDir dir;
  const std::string page =
      "<html><body style=\"margin:0\"><p>loaded words</p><script>"
      "function add(text, tall) { const p = document.createElement('p'); p.textContent = text;"
      " if (tall) p.style.cssText = 'height:1500px;background:#102030;color:#ffffff';"
      " document.body.appendChild(p); }"
      "window.addEventListener('load', () => {"
      " setTimeout(() => add('early paragraph', false), 100);"
      " setTimeout(() => add('late paragraph', true), 2000); });"
      "</script></body></html>";
  HtmlExportResult pdf = export_html_to_pdf(find_export_browser(), page, "doc", std::nullopt);
  ASSERT_TRUE(pdf.success) << pdf.error.value_or("");
  const std::string text = pdf_text(util::base64_decode(*pdf.base64), dir.path());
  for (const char* words : {"loaded words", "early paragraph", "late paragraph"})
    EXPECT_NE(text.find(words), std::string::npos) << words << " missing from:\n" << text;

  Screenshot shot = screenshot_html(find_export_browser(), page);
  const platform::RgbaImage picture = platform::decode_image_rgba(load_and_crop_screenshot(std::move(shot)));
  EXPECT_GE(picture.height, 1500u);
}

// The TMPDIRs a misconfigured or odd environment gives: another user's open to all, one open to
// all without the sticky bit, a read-only one, a file, a relative path and one with a byte that
// is not UTF-8. The PNG export works in each, and nothing of it is ever made in the folder.
TEST(HtmlExportFolders, ExportsWhateverTheTmpdirIs) {
  ASSERT_TRUE(find_export_browser()) << "chromium is installed by scripts/install-deps";
  testing::TempDir dir;
  const std::string base = dir.path().string();
  const std::vector<halcyra::testing::OddTmpdir> cases = halcyra::testing::make_odd_tmpdirs(base);
  for (const halcyra::testing::OddTmpdir& c : cases) {
    SCOPED_TRACE(c.what);
    testing::ScopedEnv tmp("TMPDIR", c.tmpdir);
    std::optional<testing::FolderCreations> made;
    if (c.watched) made.emplace(c.tmpdir);
    Screenshot shot = screenshot_html(find_export_browser(), "<p style='font-size:40px'>x</p>");
    EXPECT_FALSE(shot.run->path().string().starts_with(c.tmpdir + "/")) << shot.run->path();
    const std::string png = load_and_crop_screenshot(std::move(shot));
    EXPECT_EQ(platform::decode_image_rgba(png).width, 794u);
    if (made) {
      const std::set<std::string> names = made->names();
      EXPECT_TRUE(names.empty()) << *names.begin();
    }
  }
  EXPECT_FALSE(fs::exists(dir.path() / "reltmp"));
}

// Another user made the export's and the diagram's old fixed folders first in a shared TMPDIR
// (and the "-UID" names beside them): the PNG export goes on, and makes nothing there.
TEST(HtmlExportFolders, AnotherUsersFixedFoldersStopNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user is played by root";
  ASSERT_TRUE(find_export_browser()) << "chromium is installed by scripts/install-deps";
  testing::TempDir dir;
  ::chmod(dir.path().c_str(), 01777);
  const std::string uid = std::to_string(::geteuid());
  std::vector<std::string> planted;
  for (const std::string name : {"ferrowind_export", "quentaro"})
    for (const std::string& taken : {name, name + "-" + uid}) {
      // Made by the other user itself, as in a real shared folder.
      platform::ChildOptions options;
      options.argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "mkdir",
                      (dir.path() / taken).string()};
      auto mkdir = platform::run_child_to_end(options, std::nullopt, std::chrono::seconds(30));
      ASSERT_EQ(mkdir.exit_code, 0) << mkdir.stderr_bytes;
      planted.push_back(taken);
    }
  std::sort(planted.begin(), planted.end());
  OfficeApp app;  // its data folder made in the test's own temporary folder
  testing::ScopedEnv tmp("TMPDIR", dir.path().string());
  const fs::path out = dir.path() / "out.png";
  testing::FolderCreations made(dir.path());
  auto png = app.invoke("officeFileExportPngFromHtml",
                        {{"html", "<p>x</p>"}, {"baseName", "x"}, {"outputPath", out.string()}});
  ASSERT_TRUE(png.ok) << png.error;
  EXPECT_TRUE(png.value["success"].get<bool>()) << json::dump(png.value);
  fs::remove(out);
  for (const std::string& name : made.names())
    EXPECT_TRUE(name.starts_with("ex") || name.starts_with("out.png")) << name;
  EXPECT_EQ(testing::names_in(dir.path()), planted);
  for (const std::string& name : planted) EXPECT_TRUE(fs::is_empty(dir.path() / name)) << name;
}

// A page's pictures named by file:// URL are drawn; a private file in a frame, or fetched by the
// page's script, is not shown.
TEST(HtmlExportFolders, FilePicturesAreDrawnAndPrivateFilesAreNot) {
  ASSERT_TRUE(find_export_browser()) << "chromium is installed by scripts/install-deps";
  testing::TempDir dir;
  platform::RgbaImage red;
  red.width = red.height = 20;
  for (int i = 0; i < 400; ++i) red.pixels += std::string("\xff\x00\x00\xff", 4);
  util::write_file(dir.path() / "red.png", platform::encode_png(red));
  const fs::path secret = dir.path() / "private.txt";
  util::write_file(secret, "TOPSECRET-LOCAL-FILE\n");
  ::chmod(secret.c_str(), 0600);
  const std::string url = "file://" + (dir.path() / "red.png").string();
  const std::string page =
      "<html><body style='margin:0;background:#fff'>"
      "<img src='" + url + "' style='display:block;width:200px;height:200px'>"
      "<iframe src='file://" + secret.string() + "' style='width:600px;height:100px'></iframe>"
      "<p id=said>visible words</p>"
      "<script>fetch('file://" + secret.string() + "').then(r => r.text())"
      ".then(t => document.getElementById('said').textContent += ' FETCHED ' + t, () => {});"
      "</script></body></html>";
  const std::string png = load_and_crop_screenshot(screenshot_html(find_export_browser(), page));
  const platform::RgbaImage image = platform::decode_image_rgba(png);
  ASSERT_GT(image.height, 100u);
  const auto* p = reinterpret_cast<const std::uint8_t*>(image.pixels.data()) + (100 * image.width + 100) * 4;
  EXPECT_GT(p[0], 200) << "the picture is not drawn";
  EXPECT_LT(p[1], 60);
  EXPECT_LT(p[2], 60);
  HtmlExportResult pdf = export_html_to_pdf(find_export_browser(), page, "x", std::nullopt);
  ASSERT_TRUE(pdf.success) << pdf.error.value_or("");
  const std::string text = pdf_text(util::base64_decode(*pdf.base64), dir.path());
  EXPECT_NE(text.find("visible words"), std::string::npos) << text;
  EXPECT_EQ(text.find("TOPSECRET"), std::string::npos) << text;
  EXPECT_EQ(text.find("FETCHED"), std::string::npos) << text;
}

// A page whose picture comes from a server that takes the connection and never answers: the
// page is printed as it shows once the virtual time's real-time cap has passed, its words in
// it, well inside the export's own bounds.
TEST(HtmlExportFolders, APictureThatNeverComesCostsTheCapAtMost) {
  ASSERT_TRUE(find_export_browser()) << "chromium is installed by scripts/install-deps";
  if (!platform::find_on_path("pdftotext")) GTEST_SKIP() << "poppler-utils is installed by scripts/install-deps";
  testing::TempDir dir;
  // Listens and never accepts: the connection is made and the request never answered.
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(server, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(server, 16), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string page = "<html><body><p>words beside a held picture</p><img src='http://127.0.0.1:" +
                           std::to_string(ntohs(address.sin_port)) +
                           "/held.png' style='width:50px;height:50px'></body></html>";
  const auto begun = std::chrono::steady_clock::now();
  HtmlExportResult pdf = export_html_to_pdf(find_export_browser(), page, "held", std::nullopt);
  const auto took = std::chrono::steady_clock::now() - begun;
  ::close(server);
  ASSERT_TRUE(pdf.success) << pdf.error.value_or("");
  // A bound, not a speed claim: the cap and the print, far short of the limits added up.
  EXPECT_LT(took, 60s);
  const std::string text = pdf_text(util::base64_decode(*pdf.base64), dir.path());
  EXPECT_NE(text.find("words beside a held picture"), std::string::npos) << text;
}

}  // namespace
}  // namespace halcyra::office
