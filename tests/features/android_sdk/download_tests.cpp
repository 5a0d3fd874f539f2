#include <gtest/gtest.h>

#include <fstream>
#include <sstream>


#include "features/android_sdk/download.hpp"
#include "features/android_sdk/manifest.hpp"
#include "json/json.hpp"
#include "tests/features/account/support/fake_service.hpp"
#include "tests/features/android_sdk/sha1_hex.hpp"
#include "tests/support/core_support.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/file_fixture.hpp"
#include "util/error.hpp"

namespace halcyra::android_sdk {
namespace {

namespace fs = std::filesystem;
using testing::FakeService;
using testing::FreshApp;
using testing::ScopedEnv;
using testing::read_file;
using testing::error_of;

using testing_support::sha1_hex;

std::vector<json::Json> progress_events(FreshApp& fresh) {
  std::vector<json::Json> out;
  for (const auto& e : fresh.events().events())
    if (e.name == kDownloadProgressEvent) out.push_back(json::parse(e.payload));
  return out;
}

const std::string kBody(200000, 'z');
constexpr const char* kUnreachable = "http://127.0.0.1:1/x.zip";

struct Served {
  FakeService service;
  Served() {
    service.on().Get("/missing.zip", [](const httplib::Request&, httplib::Response& r) {
      r.status = 404;
      r.set_content("nope", "text/plain");
    });
    service.on().Get("/ok.zip", [](const httplib::Request&, httplib::Response& r) {
      r.set_content(kBody, "application/zip");
    });
    service.on().Get("/empty.zip", [](const httplib::Request&, httplib::Response& r) {
      r.set_content("", "application/zip");
    });
    service.on().Get("/chunked.zip", [](const httplib::Request&, httplib::Response& r) {
      r.set_chunked_content_provider("application/zip", [](size_t offset, httplib::DataSink& sink) {
        if (offset >= 3000) {
          sink.done();
          return true;
        }
        return sink.write(std::string(1000, 'c').data(), 1000);
      });
    });
    service.on().Get("/cut.zip", [](const httplib::Request&, httplib::Response& r) {
      r.set_content_provider(100000, "application/zip",
                             [](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset > 0) return false;  // the connection drops
                               return sink.write(std::string(5000, 'x').data(), 5000);
                             });
    });
    service.start();
  }
  std::string url(const std::string& path) { return service.base_url() + path; }
};

TEST(SdkDownload, FirstAnsweringUrlIsStreamedWithProgress) {
  Served served;
  FreshApp fresh;
  fs::path dest = fresh.data_dir() / "a.zip";
  download_sdk_archive(fresh.app(), "platform_tools",
                       {{served.url("/missing.zip"), {}}, {served.url("/ok.zip"), sha1_hex(kBody)}},
                       dest);
  EXPECT_EQ(read_file(dest), kBody);
  EXPECT_FALSE(fs::exists(dest.string() + ".part"));
  auto events = progress_events(fresh);
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(json::dump(events[0]),
            R"({"component":"platform_tools","type":"start","downloadedBytes":0,"percent":0.0,"message":")" +
                served.url("/missing.zip") + "\"}");
  EXPECT_EQ(events[1]["message"].get<std::string>(), served.url("/ok.zip"));
  const json::Json& last = events.back();
  EXPECT_EQ(last["type"].get<std::string>(), "progress");
  EXPECT_EQ(last["downloadedBytes"].get<std::uint64_t>(), kBody.size());
  EXPECT_EQ(last["totalBytes"].get<std::uint64_t>(), kBody.size());
  EXPECT_DOUBLE_EQ(last["percent"].get<double>(), 100.0);
  for (std::size_t i = 2; i < events.size(); ++i)
    EXPECT_EQ(events[i]["type"].get<std::string>(), "progress");

  // Without an announced length only the byte count is given.
  download_sdk_archive(fresh.app(), "emulator", {{served.url("/chunked.zip"), {}}}, dest);
  auto chunked = progress_events(fresh).back();
  EXPECT_EQ(chunked["downloadedBytes"].get<std::uint64_t>(), 3000u);
  EXPECT_EQ(json::find_member(chunked, "totalBytes"), nullptr);
  EXPECT_EQ(json::find_member(chunked, "percent"), nullptr);
}

TEST(SdkDownload, ChecksumMismatchIsRefusedAndNothingPlaced) {
  Served served;
  FreshApp fresh;
  fs::path dest = fresh.data_dir() / "a.zip";
  std::string wrong(40, '0');
  std::string text = error_of([&] {
    download_sdk_archive(fresh.app(), "platform_tools", {{served.url("/ok.zip"), wrong}}, dest);
  });
  EXPECT_EQ(text.rfind("下载文件校验失败 " + served.url("/ok.zip") + ": ", 0), 0u) << text;
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_FALSE(fs::exists(dest.string() + ".part"));

  // A failed check moves on to the next candidate.
  download_sdk_archive(fresh.app(), "platform_tools",
                       {{served.url("/ok.zip"), wrong}, {served.url("/ok.zip"), sha1_hex(kBody)}},
                       dest);
  EXPECT_EQ(read_file(dest), kBody);
}

TEST(SdkDownload, FailureTexts) {
  Served served;
  FreshApp fresh;
  fs::path dest = fresh.data_dir() / "a.zip";

  EXPECT_EQ(error_of([&] { download_sdk_archive(fresh.app(), "x", {}, dest); }),
            "未找到可用的 SDK Platform 下载地址");
  EXPECT_TRUE(progress_events(fresh).empty());

  std::string both = error_of([&] {
    download_sdk_archive(fresh.app(), "x", {{kUnreachable, {}}, {served.url("/missing.zip"), {}}},
                         dest);
  });
  EXPECT_EQ(both, "下载地址不可用 " + served.url("/missing.zip") + ": HTTP 404");
  std::string refused = error_of(
      [&] { download_sdk_archive(fresh.app(), "x", {{served.url("/missing.zip"), {}}, {kUnreachable, {}}}, dest); });
  EXPECT_EQ(refused.rfind(std::string("请求下载地址失败 ") + kUnreachable + ": ", 0), 0u) << refused;
  EXPECT_FALSE(fs::exists(dest));

  // A body cut short ends the call; the next URL is not tried and no partial file stays.
  std::string cut = error_of([&] {
    download_sdk_archive(fresh.app(), "x", {{served.url("/cut.zip"), {}}, {served.url("/ok.zip"), {}}},
                         dest);
  });
  EXPECT_EQ(cut.rfind("下载 Android SDK 组件失败: ", 0), 0u) << cut;
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_FALSE(fs::exists(dest.string() + ".part"));

  EXPECT_EQ(error_of([&] {
              download_sdk_archive(fresh.app(), "x", {{served.url("/ok.zip"), {}}},
                                   fresh.data_dir() / "no/such/a.zip");
            }).rfind("创建下载文件失败 ", 0),
            0u);

  // An empty body is a complete, empty file and no progress.
  auto before = progress_events(fresh).size();
  download_sdk_archive(fresh.app(), "x", {{served.url("/empty.zip"), sha1_hex("")}}, dest);
  EXPECT_TRUE(fs::exists(dest));
  EXPECT_EQ(fs::file_size(dest), 0u);
  auto after = progress_events(fresh);
  ASSERT_EQ(after.size(), before + 1);
  EXPECT_EQ(after.back()["type"].get<std::string>(), "start");
}

// ---- manifests -------------------------------------------------------------------------

const char* kManifest = R"(<?xml version="1.0"?>
<sdk:sdk-repository xmlns:sdk="http://schemas.android.com/sdk/android/repo/repository2/03">
  <remotePackage obsolete="true" path="platform-tools-old"><archives><archive>
    <complete><url>wrong.zip</url></complete><host-os>linux</host-os></archive></archives>
  </remotePackage>
  <remotePackage path="platform-tools">
    <archives>
      <archive><complete><size>1</size><checksum type="sha1">%SHA%</checksum>
        <url>platform-tools_r1-linux.zip</url></complete><host-os>
          linux
        </host-os></archive>
      <archive><complete><url>platform-tools_r1-win.zip</url></complete><host-os>windows</host-os></archive>
    </archives>
  </remotePackage>
  <remotePackage path="emulator">
    <archives>
      <archive><complete><url>emu-x86.zip</url></complete><host-os>linux</host-os><host-arch>x86</host-arch></archive>
      <archive><complete><url>emu-any.zip</url></complete><host-os>linux</host-os></archive>
      <archive><complete><url>https://elsewhere.example/emu-x64.zip</url></complete><host-os>linux</host-os><host-arch>x64</host-arch></archive>
    </archives>
  </remotePackage>
</sdk:sdk-repository>)";

std::string manifest_with(const std::string& sha) {
  std::string m = kManifest;
  m.replace(m.find("%SHA%"), 5, sha);
  return m;
}

TEST(SdkManifest, PackagesAndArchiveChoice) {
  std::string m = manifest_with(std::string(40, 'A'));
  auto tools = find_remote_packages(m, "platform-tools");
  ASSERT_EQ(tools.size(), 1u);
  auto chosen = select_archive(tools[0], "linux", std::nullopt);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen->url, "platform-tools_r1-linux.zip");
  EXPECT_EQ(chosen->sha1, std::string(40, 'a'));
  EXPECT_TRUE(find_remote_packages(m, "platform").empty());
  EXPECT_TRUE(find_remote_packages("<broken", "platform-tools").empty());

  auto arch = [](std::vector<std::optional<std::string>> arches, std::optional<std::string> want) {
    std::vector<RemoteArchive> archives;
    for (std::size_t i = 0; i < arches.size(); ++i)
      archives.push_back({"u" + std::to_string(i), "linux", arches[i], {}});
    auto c = select_archive(archives, "linux", want);
    return c ? *c->url : std::string("none");
  };
  using A = std::vector<std::optional<std::string>>;
  std::optional<std::string> none;
  EXPECT_EQ(arch(A{"x86", none, "x64"}, "x64"), "u2");
  EXPECT_EQ(arch(A{"aarch64", none}, "x64"), "u1");
  EXPECT_EQ(arch(A{"x86"}, "x64"), "none");
  EXPECT_EQ(arch(A{"x64", none}, none), "u1");
  EXPECT_EQ(arch(A{"x64", "aarch64"}, none), "u0");
  // An archive without a host OS, or with another spelling of it, is never chosen.
  EXPECT_FALSE(select_archive({{"u", std::nullopt, std::nullopt, {}}}, "linux", std::nullopt));
  EXPECT_FALSE(select_archive({{"u", "Linux", std::nullopt, {}}}, "linux", std::nullopt));

  EXPECT_EQ(join_repository_url("http://b", "https://x/y.zip"), "https://x/y.zip");
  EXPECT_EQ(join_repository_url("http://b", "y.zip"), "http://b/y.zip");
}

TEST(SdkManifest, CandidatesFromBothBasesThenFallbacks) {
  std::string sha = std::string(40, 'b');
  FakeService mirror;
  mirror.on().Get("/repository2-1.xml", [&](const httplib::Request&, httplib::Response& r) {
    r.set_content(manifest_with(sha), "application/xml");
  });
  mirror.start();
  FakeService official;
  official.on().Get("/android/repository/repository2-3.xml",
                    [&](const httplib::Request&, httplib::Response& r) {
                      r.set_content(manifest_with(sha), "application/xml");
                    });
  official.on().Get("/android/repository/repository2-1.xml",
                    [&](const httplib::Request&, httplib::Response& r) {
                      r.set_content(manifest_with(sha), "application/xml");
                    });
  std::string official_base = official.start() + "/android/repository";
  // The mirror's manifests live at the root here, so the mirror base is the root.
  ScopedEnv m("HALCYRA_ANDROID_MIRROR_URL", mirror.base_url() + "/");
  ScopedEnv o("HALCYRA_ANDROID_REPO_URL", official_base);

  auto list = collect_component_archive_urls("platform-tools", std::nullopt,
                                             platform_tools_fallback_urls());
  std::vector<ArchiveCandidate> want = {
      {mirror.base_url() + "/platform-tools_r1-linux.zip", sha},
      {official_base + "/platform-tools_r1-linux.zip", sha},
      {mirror.base_url() + "/platform-tools-latest-linux.zip", std::nullopt},
      {official_base + "/platform-tools-latest-linux.zip", std::nullopt},
  };
  EXPECT_EQ(list, want);

  auto emu = collect_component_archive_urls("emulator", "x64", emulator_fallback_urls());
  ASSERT_EQ(emu.size(), 3u);  // both bases give the same absolute URL: neighbours merge
  EXPECT_EQ(emu[0].url, "https://elsewhere.example/emu-x64.zip");
  EXPECT_EQ(emu[1].url, mirror.base_url() + "/emulator-linux_x64-16031380.zip");
}

TEST(SdkManifest, UnreachableBasesLeaveTheFallbacks) {
  ScopedEnv m("HALCYRA_ANDROID_MIRROR_URL", "http://127.0.0.1:1/AndroidSDK");
  ScopedEnv o("HALCYRA_ANDROID_REPO_URL", "http://127.0.0.1:1/android/repository");
  auto list = collect_component_archive_urls("cmdline-tools;latest", "x64",
                                             cmdline_tools_fallback_urls());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].url, "http://127.0.0.1:1/AndroidSDK/commandlinetools-linux-15859902_latest.zip");
  EXPECT_EQ(list[1].url,
            "http://127.0.0.1:1/android/repository/commandlinetools-linux-15859902_latest.zip");
}

}  // namespace
}  // namespace halcyra::android_sdk
