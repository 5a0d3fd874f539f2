// The crawler's login browser where the user's folders are 100 characters long: the stand-in
// browser of the suite (which makes its socket below its TMPDIR as Chromium does) starts, on
// the debugging port the user set; its settings land in the kept profile and its temporary
// folder in a kept short folder of its own; the user's folders hold nothing new. Once ready it is
// started once more without arguments, which brings its window forward.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "json/json.hpp"
#include "tests/features/account/support/fake_service.hpp"
#include "tests/features/crawler/crawler_fixture.hpp"
#include "tests/support/long_user_folders.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace halcyra::crawler {
namespace {

namespace fs = std::filesystem;
using test::CrawlerApp;
using testing::ScopedEnv;

std::string variable(const std::string& env, const std::string& name) {
  for (std::string_view line : util::split(env, '\n'))
    if (line.starts_with(name + "=")) return std::string(line.substr(name.size() + 1));
  return "";
}

TEST(CrawlerLoginBrowser, StartsWhereTheUsersFoldersAreLongAndKeepsItsSettingsInItsProfile) {
  testing::TempDir dir;
  const fs::path bin = dir.path() / "bin", record = dir.path() / "record";
  fs::create_directories(bin);
  fs::create_directories(record);
  // Records its arguments and environment, runs the stand-in and records how it ended; started
  // without arguments (to bring its window forward), it notes that and ends.
  util::write_file(bin / "google-chrome",
                   "#!/bin/sh\n[ $# -gt 0 ] || { echo again >> '" + (record / "plain").string() +
                   "'; exit 0; }\nprintf '%s\\n' \"$@\" > '" + (record / "args").string() + "'\n"
                   "env > '" + (record / "env").string() + "'\n" HALCYRA_STAND_IN_BROWSER
                   " 2> '" + (record / "said").string() + "'\necho $? > '" +
                   (record / "code.part").string() + "'\nmv '" + (record / "code.part").string() +
                   "' '" + (record / "code").string() + "'\n");
  ::chmod((bin / "google-chrome").c_str(), 0755);
  ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));
  testing::FakeService devtools;
  devtools.on().Get("/json/version", [&](const httplib::Request&, httplib::Response& res) {
    if (!fs::exists(record / "code")) {
      res.status = 404;
      return;
    }
    res.set_content(R"({"Browser":"Chrome/128"})", "application/json");
  });
  devtools.start();

  testing::LongUserFolders folders(dir.path());
  const auto before = testing::LongUserFolders::entries();
  const fs::path profile = dir.path() / "profile";
  CrawlerApp app;
  auto launched = app.invoke("content_crawler_launch_browser",
                             json::Json{{"req", json::Json{{"sourceId", "douyin"},
                                                           {"debugPort", devtools.port()},
                                                           {"userDataDir", profile.string()}}}});
  ASSERT_TRUE(launched.ok) << launched.error;
  ASSERT_TRUE(fs::exists(record / "code"));
  EXPECT_EQ(util::read_file(record / "code"), "0\n") << util::read_file(record / "said");

  // Once ready, the browser started afresh is started once more without arguments.
  for (int i = 0; i < 500 && !fs::exists(record / "plain"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(util::read_file(record / "plain"), "again\n");

  const std::string args = util::read_file(record / "args");
  EXPECT_NE(args.find("--remote-debugging-port=" + std::to_string(devtools.port()) + "\n"),
            std::string::npos)
      << args;
  const std::string env = util::read_file(record / "env");
  const std::string tmpdir = variable(env, "TMPDIR");
  EXPECT_LE(tmpdir.size() + 46, 107u) << tmpdir;
  EXPECT_EQ(fs::path(tmpdir).filename(), "t");
  EXPECT_TRUE(fs::path(tmpdir).parent_path().filename().string().starts_with("cr-douyin"));
  EXPECT_EQ(variable(env, "HOME"), (profile / "home").string());
  EXPECT_EQ(variable(env, "XDG_CONFIG_HOME"), (profile / "home" / ".config").string());
  EXPECT_EQ(variable(env, "XDG_CACHE_HOME"), (profile / "home" / ".cache").string());
  EXPECT_EQ(variable(env, "XDG_RUNTIME_DIR"), std::getenv("XDG_RUNTIME_DIR"));
  EXPECT_TRUE(fs::exists(profile / "home" / ".config" / "stand-in" / "Crash Reports" / "settings.dat"));
  EXPECT_EQ(testing::LongUserFolders::entries(), before);
  // The kept folder is left for the next start of this source's browser.
  EXPECT_TRUE(fs::is_directory(tmpdir));
  fs::remove_all(fs::path(tmpdir).parent_path());
}

}  // namespace
}  // namespace halcyra::crawler
