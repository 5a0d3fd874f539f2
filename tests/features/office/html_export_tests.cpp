// The HTML exports with the real headless browser where the user's folders lie far down (a
// sandboxed desktop's or a build agent's 100-character TMPDIR, XDG_RUNTIME_DIR and HOME) and
// where they lie at /tmp: each export answers its PDF or PNG, leaves nothing in the user's
// folders, and its browser listens on no TCP port while it runs; a browser that stops at its
// start is told by its fatal line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "features/office/html_export.hpp"
#include "features/office/html_export_render.hpp"
#include "platform/image/image_codec.hpp"
#include "platform/process/child_process.hpp"
#include "tests/features/account/support/fake_service.hpp"
#include "tests/features/office/area_app.hpp"
#include "tests/features/office/pdf_text.hpp"
#include "tests/support/child_listeners.hpp"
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
      "Chrome PDF 生成失败: 浏览器在调试通道就绪前退出: "
      "[1:1:FATAL:platform_channel.cc:88] Socket path too long: /x/SingletonSocket";
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->substr(0, expected.size()), expected) << *result.error;
}

}  // namespace
}  // namespace halcyra::office
