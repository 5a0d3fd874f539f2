// The update check against a stand-in release feed on loopback.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <vector>

#include "features/system_utils/update_check.hpp"
#include "tests/features/account/support/fake_service.hpp"
#include "tests/features/system_utils/area_app.hpp"

namespace halcyra::system_utils {
namespace {

using json::Json;

TEST(UpdateVersions, NormalizeParseAndCompare) {
  EXPECT_EQ(normalize_version_tag("  vV2.4.0 "), "2.4.0");
  EXPECT_EQ(parse_version_numbers("2.3.0-beta.1"), (std::vector<std::uint64_t>{2, 3, 0, 1}));
  EXPECT_EQ(parse_version_numbers("1.99999999999999999999.2"), (std::vector<std::uint64_t>{1, 2}));
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  };
  for (const Case& c : {Case{"V2.4.0", "2.3.0", true}, Case{"2.3.0", "2.3.0", false},
                        Case{"V2.3", "2.3.0", false}, Case{"2.3.0-beta.1", "2.3.0", true},
                        Case{"2.3.0-rc", "2.3.0", false}, Case{"2.10.0", "2.9.9", true},
                        Case{"2.2.9", "2.3.0", false}, Case{"", "2.3.0", false}}) {
    EXPECT_EQ(is_newer_version(c.candidate, c.current), c.newer) << c.candidate;
  }
}

TEST(UpdateAssets, PicksTheBestInstaller) {
  constexpr InstallerSystem kWin = InstallerSystem::kWindows;
  auto asset = [](const char* name) {
    return Json{{"name", name}, {"browser_download_url", std::string("https://dl/") + name}};
  };
  Json all = Json::array({asset("App-source.zip"), asset("App.exe"), asset("App-x64.AppImage"),
                          asset("App.msi"), asset("App-setup.exe"), asset("App_x64.msi"),
                          asset("App-Setup-x64.exe")});
  EXPECT_EQ(pick_release_asset(all, kWin)->first, "App-Setup-x64.exe");
  // Equal scores: the first listed.
  EXPECT_EQ(pick_release_asset(Json::array({asset("B.msi"), asset("A.msi")}), kWin)->first, "B.msi");
  EXPECT_EQ(pick_release_asset(Json::array({asset("APP.EXE"), asset("App-x64.ZIP")}), kWin)->first, "APP.EXE");
  EXPECT_FALSE(pick_release_asset(Json::array({asset("a.tar.gz"), asset("src.bz2"), asset("notes.txt"),
                                               Json{{"name", "x.exe"}}, Json{{"name", 5}}}),
                                  kWin));

  // On Linux the same scores over an .AppImage (60) and a .deb (50); Windows installers and
  // archives are never offered.
  struct Case {
    std::vector<const char*> names;
    std::optional<std::string> chosen;
  } linux_cases[] = {
      {{"App_2.4.0_x64-setup.exe", "App_2.4.0_amd64.deb", "App_2.4.0_amd64.AppImage"},
       "App_2.4.0_amd64.AppImage"},
      {{"App.AppImage", "App_amd64.deb"}, "App_amd64.deb"},
      {{"App_x64.msi", "App.DEB", "App.deb"}, "App.DEB"},
      {{"App_x64-setup.exe", "App_x64.msi", "App_x86_64.tar.gz", "App-x64.dmg"}, std::nullopt},
  };
  for (const Case& c : linux_cases) {
    Json assets = Json::array();
    for (const char* name : c.names) assets.push_back(asset(name));
    auto chosen = pick_release_asset(assets, InstallerSystem::kLinux);
    EXPECT_EQ(chosen ? std::optional(chosen->first) : std::nullopt, c.chosen) << json::dump(assets);
  }
  EXPECT_EQ(mirror_download_url(" https://dl/a.exe ", "https://m/"), "https://m/https://dl/a.exe");
  EXPECT_EQ(mirror_download_url("https://m/https://dl/a.exe", "https://m/"), "https://m/https://dl/a.exe");
  EXPECT_EQ(mirror_download_url("  ", "https://m/"), "");
}

class UpdateCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    service_.on().Get("/repos/halcyra-app/halcyra-desktop/releases/latest",
                      [this](const httplib::Request& request, httplib::Response& response) {
                        std::lock_guard lock(mutex_);
                        seen_.push_back({request.get_header_value("User-Agent"),
                                         request.get_header_value("Accept"),
                                         request.get_header_value("Authorization")});
                        response.status = status_;
                        response.set_content(body_, "application/json");
                      });
    feed_.emplace("HALCYRA_RELEASE_FEED_URL", service_.start() + "/");
    mirror_.emplace("HALCYRA_RELEASE_MIRROR", "");
  }
  void serve(int status, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
  }

  struct Seen {
    std::string user_agent, accept, authorization;
  };
  halcyra::testing::FakeService service_;
  std::optional<halcyra::testing::ScopedEnv> feed_, mirror_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
  int status_ = 200;
  std::string body_;
  testing::AreaApp app_;
};

TEST_F(UpdateCheck, AnswersTheLatestRelease) {
  serve(200, R"({"tag_name": "V2.4.0", "name": "Spring", "body": "notes",
                 "assets": [{"name": "App.exe", "browser_download_url": "https://dl/App.exe"},
                            {"name": "App-Setup-x64.exe", "browser_download_url": "https://dl/App-Setup-x64.exe"},
                            {"name": "App_amd64.AppImage", "browser_download_url": "https://dl/App_amd64.AppImage"},
                            {"name": "App-source.zip", "browser_download_url": "https://dl/s.zip"}]})");
  auto result = app_.invoke("check_app_update");
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.dump(),
            json::dump(Json{{"currentVersion", "2.3.0"}, {"latestVersion", "2.4.0"}, {"hasUpdate", true},
                            {"releaseName", "Spring"}, {"releaseNotes", "notes"},
                            {"releasePageUrl", std::string(kReleasePageBase) + "/tag/V2.4.0"},
                            {"downloadUrl", "https://dl/App_amd64.AppImage"},
                            {"downloadName", "App_amd64.AppImage"}}));
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].user_agent, "Halcyra-Desktop");
  EXPECT_EQ(seen_[0].accept, "application/vnd.github+json");
  EXPECT_EQ(seen_[0].authorization, "");

  // No tag: the name gives the version and the page; no installer: nulls.
  serve(200, R"({"name": "V2.3", "assets": [{"name": "a.zip", "browser_download_url": "https://dl/a.zip"}]})");
  result = app_.invoke("check_app_update");
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.value["latestVersion"], "2.3");
  EXPECT_EQ(result.value["hasUpdate"], false);
  EXPECT_EQ(result.value["releasePageUrl"], std::string(kReleasePageBase) + "/tag/2.3");
  EXPECT_EQ(result.value["releaseNotes"], "");
  EXPECT_TRUE(result.value["downloadUrl"].is_null());
  EXPECT_TRUE(result.value["downloadName"].is_null());
}

// Mended: download addresses go through a mirror only when one is configured.
TEST_F(UpdateCheck, MirrorOnlyWhenConfigured) {
  serve(200, R"({"tag_name": "2.5.0", "assets": [{"name": "App.deb", "browser_download_url": "https://dl/App.deb"}]})");
  EXPECT_EQ(app_.invoke("check_app_update").value["downloadUrl"], "https://dl/App.deb");
  halcyra::testing::ScopedEnv mirror("HALCYRA_RELEASE_MIRROR", "https://mirror.example/");
  EXPECT_EQ(app_.invoke("check_app_update").value["downloadUrl"], "https://mirror.example/https://dl/App.deb");
}

TEST_F(UpdateCheck, FailureTexts) {
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  for (const Case& c : {Case{404, "{}", "GitHub Releases 返回错误状态: 404 Not Found"},
                        Case{403, "{}", "GitHub Releases 返回错误状态: 403 Forbidden"},
                        Case{200, R"({"tag_name": "  ", "name": "2.9"})", "GitHub Releases 未返回有效版本号"},
                        Case{200, R"({"tag_name": 5})", "GitHub Releases 未返回有效版本号"},
                        Case{200, "not json", "解析 GitHub Releases 响应失败: "}}) {
    SCOPED_TRACE(c.body);
    serve(c.status, c.body);
    auto result = app_.invoke("check_app_update");
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error.rfind(c.error, 0), 0u) << result.error;
    if (c.error.back() != ' ') {
      EXPECT_EQ(result.error, c.error);
    }
  }
  halcyra::testing::ScopedEnv closed("HALCYRA_RELEASE_FEED_URL", "http://127.0.0.1:1");
  auto result = app_.invoke("check_app_update");
  EXPECT_EQ(result.error.rfind("请求 GitHub Releases 失败: ", 0), 0u) << result.error;
}

}  // namespace
}  // namespace halcyra::system_utils
