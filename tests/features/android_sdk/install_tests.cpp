#include <gtest/gtest.h>

#include <atomic>
#include <fstream>


#include "features/android_sdk/download.hpp"
#include "features/android_sdk/install.hpp"
#include "json/json.hpp"
#include "platform/system/archive.hpp"
#include "tests/features/account/support/fake_service.hpp"
#include "tests/features/android_sdk/sha1_hex.hpp"
#include "tests/support/test_support.hpp"
#include "util/files.hpp"

namespace halcyra::android_sdk {
namespace {

namespace fs = std::filesystem;
using testing::FakeService;
using testing::ScopedEnv;
using testing::TestApp;

using testing_support::sha1_hex;

std::vector<json::Json> progress(TestApp& t) {
  std::vector<json::Json> out;
  for (const auto& e : t.events().events())
    if (e.name == kDownloadProgressEvent) out.push_back(json::parse(e.payload));
  return out;
}

// A repository on loopback whose manifest names the Linux platform-tools archive (and a
// Windows one beside it) with the checksum the test chooses.
struct FakeRepository {
  FakeService service;
  std::string zip;
  std::string checksum;
  std::atomic<int> requests{0};
  std::unique_ptr<ScopedEnv> mirror, official;

  FakeRepository() {
    platform::ZipWriter writer;
    writer.add_file("platform-tools/adb", "#!/bin/sh\necho adb\n", 0755);
    writer.add_file("platform-tools/NOTICE.txt", "n", 0644);
    writer.add_symlink("platform-tools/adb-link", "adb");
    zip = writer.finish();
    checksum = sha1_hex(zip);
    service.on().Get("/repo/repository2-3.xml", [this](const httplib::Request&, httplib::Response& r) {
      ++requests;
      r.set_content(
          "<sdk:sdk-repository xmlns:sdk=\"x\"><remotePackage path=\"platform-tools\"><archives>"
          "<archive><complete><checksum type=\"sha1\">" + checksum +
              "</checksum><url>pt-linux.zip</url></complete><host-os>linux</host-os></archive>"
              "<archive><complete><url>pt-win.zip</url></complete><host-os>windows</host-os></archive>"
              "</archives></remotePackage></sdk:sdk-repository>",
          "application/xml");
    });
    service.on().Get("/repo/pt-linux.zip", [this](const httplib::Request&, httplib::Response& r) {
      ++requests;
      r.set_content(zip, "application/zip");
    });
    service.on().Get(".*", [this](const httplib::Request&, httplib::Response& r) {
      ++requests;
      r.status = 404;
    });
    service.start();
    mirror = std::make_unique<ScopedEnv>("HALCYRA_ANDROID_MIRROR_URL", service.base_url() + "/none");
    official = std::make_unique<ScopedEnv>("HALCYRA_ANDROID_REPO_URL", service.base_url() + "/repo");
  }
};

TEST(SdkInstall, PlatformToolsFromTheRepository) {
  FakeRepository repo;
  TestApp t(false);
  fs::path sdk = t.data_dir() / "AndroidSDK";

  // A wrong checksum: refused, nothing placed, no archive left behind.
  repo.checksum = std::string(40, 'f');
  auto refused = t.invoke("android_sdk_download_platform_tools");
  ASSERT_TRUE(refused.ok) << refused.error;
  EXPECT_FALSE(refused.value["success"].get<bool>());
  EXPECT_FALSE(fs::exists(sdk / "platform-tools"));
  EXPECT_FALSE(fs::exists(sdk / ".downloads/platform-tools.zip"));
  auto events = progress(t);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["type"].get<std::string>(), "error");
  EXPECT_EQ(events.back()["message"], refused.value["error"]);
  bool checked = false;
  for (const auto& e : events)
    checked |= e["type"].get<std::string>() == "start" &&
               e["message"].get<std::string>() == repo.service.base_url() + "/repo/pt-linux.zip";
  EXPECT_TRUE(checked);

  // The right one: start, progress, done; the exec bit and the link survive.
  repo.checksum = sha1_hex(repo.zip);
  auto before = progress(t).size();
  auto installed = t.invoke("android_sdk_download_platform_tools");
  ASSERT_TRUE(installed.ok) << installed.error;
  EXPECT_EQ(installed.dump(),
            R"({"success":true,"path":")" + (sdk / "platform-tools").string() + "\"}");
  EXPECT_TRUE((fs::status(sdk / "platform-tools/adb").permissions() & fs::perms::owner_exec) != fs::perms::none);
  EXPECT_EQ(fs::read_symlink(sdk / "platform-tools/adb-link"), "adb");
  EXPECT_FALSE(fs::exists(sdk / ".downloads/platform-tools.zip"));
  EXPECT_FALSE(fs::exists(sdk / ".downloads/platform-tools-extract"));
  auto all = progress(t);
  std::vector<std::string> types;
  for (std::size_t i = before; i < all.size(); ++i) types.push_back(all[i]["type"].get<std::string>());
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types.front(), "start");
  EXPECT_EQ(types[types.size() - 2], "progress");
  EXPECT_EQ(types.back(), "done");

  // Installed now: its folder and a single "done", no request made.
  int requests = repo.requests;
  before = progress(t).size();
  auto again = t.invoke("android_sdk_download_platform_tools");
  EXPECT_EQ(again.dump(), installed.dump());
  EXPECT_EQ(repo.requests, requests);
  auto after = progress(t);
  ASSERT_EQ(after.size(), before + 1);
  EXPECT_EQ(json::dump(after.back()), R"({"component":"platform_tools","type":"done","percent":100.0})");
}

TEST(SdkInstall, SecondInstallOfOneComponentIsRefusedWhileTheFirstRuns) {
  TestApp t(false);
  auto& installs = SdkInstalls::of(t.app());
  ASSERT_TRUE(installs.begin("emulator"));
  auto busy = t.invoke("android_sdk_download_emulator");
  EXPECT_EQ(busy.dump(), R"({"success":false,"error":"Android Emulator 正在安装中，请等待当前安装完成"})");
  installs.end("emulator");
}

}  // namespace
}  // namespace halcyra::android_sdk

namespace halcyra::android_sdk {
namespace {

// The repositories on loopback: nothing but one platform archive (34's unless named) under its
// fallback name; each download of it counted.
struct PlatformArchiveServer {
  FakeService service;
  std::string zip;
  std::atomic<int> downloads{0};
  std::unique_ptr<ScopedEnv> mirror, official;

  explicit PlatformArchiveServer(std::string bytes, const std::string& file = "platform-34_r02.zip")
      : zip(std::move(bytes)) {
    service.on().Get("/official/" + file, [this](const httplib::Request&, httplib::Response& r) {
      ++downloads;
      r.set_content(zip, "application/zip");
    });
    service.start();
    mirror = std::make_unique<ScopedEnv>("HALCYRA_ANDROID_MIRROR_URL", service.base_url() + "/mirror");
    official = std::make_unique<ScopedEnv>("HALCYRA_ANDROID_REPO_URL", service.base_url() + "/official");
  }
};

TEST(SdkPlatform, VersionsAndDownload) {
  struct Case {
    std::optional<std::string> in;
    std::string out;
  } good[] = {{std::nullopt, "35"}, {" android-34 ", "34"}, {"android-android-34", "34"}, {"035", "035"}};
  for (const auto& c : good) EXPECT_EQ(normalize_platform_version(c.in), c.out);
  for (const char* bad : {"  ", "Android-34", "34.0", "34a", "-34"})
    EXPECT_THROW(normalize_platform_version(std::string(bad)), util::Error) << bad;

  platform::ZipWriter writer;
  writer.add_file("android-34/android.jar", "jar");
  PlatformArchiveServer server(writer.finish());
  TestApp t(false);
  fs::path folder = t.data_dir() / "AndroidSDK/platforms/android-34";
  auto bad = t.invoke("android_sdk_download_platform", {{"platformVersion", "34a"}});
  EXPECT_EQ(bad.dump(), R"({"success":false,"error":"Platform version 必须是数字，例如 35"})");
  auto done = t.invoke("android_sdk_download_platform", {{"platformVersion", "android-34"}});
  EXPECT_EQ(done.dump(), R"({"success":true,"path":")" + folder.string() + "\"}");
  EXPECT_TRUE(fs::exists(folder / "android.jar"));
  EXPECT_FALSE(fs::exists(t.data_dir() / "AndroidSDK/.downloads/platform-34.zip"));
}

TEST(SdkPlatform, AnArchiveNamingItsFolderOtherwiseIsInstalledWhereTheAnswerSays) {
  // API 28's archive unpacks as "android-9".
  platform::ZipWriter writer;
  writer.add_file("android-9/android.jar", "jar 28");
  writer.add_file("android-9/data/fonts.xml", "fonts");
  PlatformArchiveServer server(writer.finish(), "platform-28_r02.zip");
  TestApp t(false);
  const fs::path sdk = t.data_dir() / "AndroidSDK";
  fs::path folder = sdk / "platforms/android-28";
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    auto done = t.invoke("android_sdk_download_platform", {{"platformVersion", "28"}});
    ASSERT_TRUE(done.ok) << done.error;
    EXPECT_EQ(done.dump(), R"({"success":true,"path":")" + folder.string() + "\"}");
    EXPECT_EQ(util::read_file(folder / "android.jar"), "jar 28");
    EXPECT_EQ(util::read_file(folder / "data/fonts.xml"), "fonts");
    EXPECT_FALSE(fs::exists(sdk / "platforms/android-9"));
    EXPECT_TRUE(fs::is_empty(sdk / ".downloads"));  // no archive, no unpacking folder
    EXPECT_EQ(server.downloads.load(), 1);  // the second call downloads nothing
  }

  // An archive with no single top folder is refused, and nothing of it stays.
  platform::ZipWriter loose;
  loose.add_file("android.jar", "jar");
  loose.add_file("other/x", "x");
  PlatformArchiveServer second(loose.finish(), "platform-29_r02.zip");
  auto refused = t.invoke("android_sdk_download_platform", {{"platformVersion", "29"}});
  ASSERT_TRUE(refused.ok) << refused.error;
  EXPECT_EQ(refused.dump(),
            R"({"success":false,"error":"SDK Platform 压缩包结构异常：顶层应只有一个目录"})");
  EXPECT_FALSE(fs::exists(sdk / "platforms/android-29"));
  EXPECT_TRUE(fs::is_empty(sdk / ".downloads"));
}

TEST(SdkPlatform, ARefusedArchiveLeavesNothingOfItOnDisk) {
  // Good entries first, then one beneath a file that came before it: refused part-way.
  platform::ZipWriter writer;
  writer.add_file("android-34/source.properties", "Pkg.Revision=2");
  writer.add_file("android-34/android.jar", "jar");
  writer.add_file("android-34/android.jar/inner.txt", "beneath a file");
  PlatformArchiveServer server(writer.finish());
  TestApp t(false);
  const fs::path sdk = t.data_dir() / "AndroidSDK";

  auto refused = t.invoke("android_sdk_download_platform", {{"platformVersion", "34"}});
  ASSERT_TRUE(refused.ok) << refused.error;
  EXPECT_FALSE(refused.value["success"].get<bool>()) << refused.dump();
  auto events = progress(t);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["type"].get<std::string>(), "error");
  EXPECT_EQ(events.back()["message"], refused.value["error"]);
  EXPECT_TRUE(fs::is_empty(sdk / "platforms"));  // no android-34, no temporary folder
  EXPECT_TRUE(fs::is_empty(sdk / ".downloads"));  // neither the archive nor its ".part"
}

}  // namespace
}  // namespace halcyra::android_sdk
