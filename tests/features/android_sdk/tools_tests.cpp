// The SDK tools cannot run here (no emulator, no Java): stand-in scripts take their places in
// the SDK folder and log their arguments, standard input and environment.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "features/android_sdk/sdk_tools.hpp"
#include "json/json.hpp"
#include "tests/support/file_fixture.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::android_sdk {
namespace {

namespace fs = std::filesystem;
using testing::TestApp;
using testing::read_file;

void write_script(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
}

struct Sdk {
  TestApp t{false};
  fs::path sdk = t.data_dir() / "AndroidSDK";
  fs::path log = t.data_dir() / "log.txt";
  fs::path bin = sdk / "cmdline-tools/latest/bin";

  // Each stand-in appends "name|ANDROID_HOME|args..." and, when asked, its standard input.
  std::string logger(const std::string& name, bool with_input = false) {
    std::string s = "printf '%s' \"" + name + "|$ANDROID_HOME|$ANDROID_SDK_ROOT\" >> '" +
                    log.string() + "'\nfor a in \"$@\"; do printf '|%s' \"$a\" >> '" +
                    log.string() + "'; done\necho >> '" + log.string() + "'\n";
    if (with_input) s += "cat >> '" + log.string() + "'\n";
    return s;
  }
  std::vector<json::Json> events(const std::string& name) {
    std::vector<json::Json> out;
    for (const auto& e : t.events().events())
      if (e.name == name) out.push_back(json::parse(e.payload));
    return out;
  }
};

const char* kListing =
    "Installed packages:\n"
    "  Path | Version | Description | Location\n"
    "  system-images;android-34;default;x86_64 | 3 | Intel | system-images/android-34\r\n"
    "Available Packages:\n"
    "  system-images;android-35;google_apis;x86_64 | 1 | G\n"
    "  system-images;android-34;default;x86_64 | 3 | Intel\n"
    "  system-images;android-33;default;x86_64\n"
    "Available Updates:\n"
    "  system-images;android-30;default;x86_64 | 2 | 3\n";

TEST(SdkTools, RefusalsComeBeforeAnyToolOrFolder) {
  TestApp t(false);
  const std::string bad_name = "AVD 名称只能包含字母、数字、下划线、短横线或点";
  struct Case {
    const char* command;
    json::Json args;
    std::string error;
  } cases[] = {
      {"android_delete_avd", {{"avdName", "my avd"}}, bad_name},
      {"android_start_avd", {{"avdName", "  "}}, "AVD 名称不能为空"},
      {"android_stop_avd", {{"avdName", "测试"}}, bad_name},
      {"android_create_avd", {{"avdName", "a/1"}, {"systemImagePackage", "system-images;x"}}, bad_name},
      {"android_create_avd",
       {{"avdName", "ok"}, {"systemImagePackage", "System-images;x"}},
       "请选择有效的 system-images;... 镜像包"},
      {"android_create_avd",
       {{"avdName", "ok"}, {"systemImagePackage", "platforms;android-35"}},
       "请选择有效的 system-images;... 镜像包"},
      {"android_install_system_image", {{"packageId", "platforms;android-35"}},
       "只能安装 system-images;... 包"},
  };
  for (const auto& c : cases) {
    auto r = t.invoke(c.command, c.args);
    ASSERT_TRUE(r.ok) << c.command << r.error;
    EXPECT_EQ(r.dump(), json::dump(json::Json{{"success", false}, {"error", c.error}})) << c.command;
  }
  EXPECT_FALSE(fs::exists(t.data_dir() / "AndroidSDK"));

  // Nothing installed: nothing runs, stopping is a no-op, listings name the missing tool.
  EXPECT_EQ(t.invoke("android_get_running").dump(), R"({"success":true,"data":{}})");
  EXPECT_EQ(t.invoke("android_stop_avd", {{"avdName", "a1"}}).dump(), R"({"success":true})");
  fs::path sdk = t.data_dir() / "AndroidSDK";
  EXPECT_EQ(t.invoke("android_list_avds").value["error"].get<std::string>(),
            "未找到 Android Emulator，请先安装 Android Emulator: " + (sdk / "emulator/emulator").string());
  EXPECT_EQ(t.invoke("android_list_devices").value["error"].get<std::string>(),
            "未找到 avdmanager，请先安装 Android SDK Command-line Tools: " +
                (sdk / "cmdline-tools/latest/bin/avdmanager").string());
  EXPECT_EQ(t.invoke("android_list_system_images").value["error"].get<std::string>(),
            "未找到 sdkmanager，请先安装 Android SDK Command-line Tools: " +
                (sdk / "cmdline-tools/latest/bin/sdkmanager").string());
}

TEST(SdkTools, SystemImagesListedAndInstalledWithProgressAndOneRetry) {
  Sdk s;
  fs::path runs = s.t.data_dir() / "runs";
  write_script(s.bin / "sdkmanager",
               s.logger("sdkmanager", true) + "case \"$2\" in --list) printf '%s' '" + kListing +
                   "'; exit 0;; esac\n"
                   "echo x >> '" + runs.string() + "'\n"
                   "if [ \"$(wc -l < '" + runs.string() + "')\" = 1 ] && [ -n \"$FAIL_FIRST\" ]; then\n"
                   "  echo 'java.net.SocketException: Connection Reset' >&2; exit 1; fi\n"
                   "printf '[==   ] 45%% Downloading\\r[=====] 100%%\\n'; exit 0\n");

  auto list = s.t.invoke("android_list_system_images");
  EXPECT_EQ(list.dump(),
            R"({"success":true,"data":{"sdkmanagerPath":")" + (s.bin / "sdkmanager").string() +
                R"(","installedSystemImages":["system-images;android-34;default;x86_64"],)"
                R"("availableSystemImages":["system-images;android-33;default;x86_64",)"
                R"("system-images;android-34;default;x86_64","system-images;android-35;google_apis;x86_64"]}})");

  // Installed already: one listing, a "done", nothing installed.
  fs::remove(s.log);
  auto already = s.t.invoke("android_install_system_image",
                            {{"packageId", " system-images;android-34;default;x86_64 "}});
  EXPECT_EQ(already.dump(), R"({"success":true,"alreadyInstalled":true})");
  EXPECT_EQ(read_file(s.log), "sdkmanager|" + s.sdk.string() + "|" + s.sdk.string() +
                                  "|--sdk_root=" + s.sdk.string() + "|--list\n");

  fs::remove(s.log);
  const std::string pkg = "system-images;android-35;google_apis;x86_64";
  auto installed = s.t.invoke("android_install_system_image", {{"packageId", pkg}});
  EXPECT_EQ(installed.dump(), R"({"success":true,"alreadyInstalled":false})");
  std::string log = read_file(s.log);
  EXPECT_NE(log.find("|--sdk_root=" + s.sdk.string() + "|--verbose|" + pkg + "\ny\ny\ny\ny\ny\n"),
            std::string::npos)
      << log;
  auto events = s.events(kInstallProgressEvent);
  std::vector<std::string> seen;
  for (const auto& e : events) seen.push_back(json::dump(e));
  std::vector<std::string> want = {
      R"({"type":"done","percent":100.0,"packageId":"system-images;android-34;default;x86_64"})",
      R"({"type":"start","percent":0.0,"packageId":")" + pkg + "\"}",
      R"({"type":"progress","percent":45.0,"packageId":")" + pkg + "\"}",
      R"({"type":"progress","percent":100.0,"packageId":")" + pkg + "\"}",
      R"({"type":"done","percent":100.0,"packageId":")" + pkg + "\"}",
  };
  EXPECT_EQ(seen, want);

  // A damaged download: the caches are cleared and the install is run once more.
  fs::remove(runs);
  fs::create_directories(s.sdk / ".temp");
  setenv("FAIL_FIRST", "1", 1);
  auto retried = s.t.invoke("android_install_system_image", {{"packageId", pkg}});
  unsetenv("FAIL_FIRST");
  EXPECT_EQ(retried.dump(), R"({"success":true,"alreadyInstalled":false})");
  EXPECT_FALSE(fs::exists(s.sdk / ".temp"));
  bool noticed = false;
  for (const auto& e : s.events(kInstallProgressEvent))
    if (const json::Json* m = json::find_member(e, "message"))
      noticed |= m->get<std::string>() == "下载包可能已损坏，已清理缓存并重试: " + (s.sdk / ".temp").string();
  EXPECT_TRUE(noticed);
}

TEST(SdkTools, ProgressPercentages) {
  struct Case {
    const char* text;
    std::optional<double> percent;
  } cases[] = {{"[=====    ] 45% Downloading", 45}, {"12.5%", 12.5}, {"150%", 100},
               {"done %, 40%", std::nullopt},     {"no figure", std::nullopt}, {"1.2.3%", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_progress_percent(c.text), c.percent) << c.text;
  EXPECT_TRUE(is_damaged_download_error("java.net.SocketException: Connection RESET"));
  EXPECT_FALSE(is_damaged_download_error("license not accepted"));
  testing::TempDir dir;
  EXPECT_TRUE(clear_sdkmanager_caches(dir.path(), "system-images;..;..;..").empty());
  fs::create_directories(dir.path() / "system-images/a/b/c");
  EXPECT_EQ(clear_sdkmanager_caches(dir.path(), "system-images;a;b;c"),
            std::vector<std::string>{(dir.path() / "system-images/a/b/c").string()});
}

TEST(SdkTools, VirtualDevices) {
  Sdk s;
  write_script(s.bin / "sdkmanager", std::string("printf '%s' '") + kListing + "'\n");
  write_script(s.bin / "avdmanager",
               s.logger("avdmanager", true) +
                   "case \"$1\" in\n"
                   "  list) printf 'Loading local devices...\\npixel_6\\r\\nmedium_phone\\n\\npixel_6\\n';;\n"
                   "  delete) echo 'Error: There is no Android Virtual Device named' >&2; exit 1;;\n"
                   "esac\n");
  write_script(s.sdk / "emulator/emulator", "printf 'Pixel_6\\r\\nPixel_6\\n\\nAlpha\\n'\n");

  EXPECT_EQ(s.t.invoke("android_list_avds").dump(),
            R"({"success":true,"data":{"emulatorPath":")" + (s.sdk / "emulator/emulator").string() +
                R"(","avds":["Alpha","Pixel_6"]}})");
  EXPECT_EQ(s.t.invoke("android_list_devices").value["data"]["devices"].dump(),
            R"(["medium_phone","pixel_6"])");

  fs::remove(s.log);
  auto created = s.t.invoke("android_create_avd", {{"avdName", " a1 "},
                                                   {"systemImagePackage", " system-images;android-34;default;x86_64 "},
                                                   {"deviceId", "  "}});
  EXPECT_EQ(created.dump(),
            R"({"success":true,"data":{"avdName":"a1","avdmanagerPath":")" + (s.bin / "avdmanager").string() +
                R"(","systemImagePackage":"system-images;android-34;default;x86_64","deviceId":null}})");
  EXPECT_EQ(read_file(s.log), "avdmanager|" + s.sdk.string() + "|" + s.sdk.string() +
                                  "|create|avd|-n|a1|-k|system-images;android-34;default;x86_64|--force\nno\n");
  EXPECT_TRUE(s.events(kInstallProgressEvent).empty());

  fs::remove(s.log);
  s.t.invoke("android_create_avd", {{"avdName", "a2"},
                                    {"systemImagePackage", "system-images;android-34;default;x86_64"},
                                    {"deviceId", " pixel_6 "}});
  EXPECT_NE(read_file(s.log).find("|--force|-d|pixel_6\n"), std::string::npos);

  EXPECT_EQ(s.t.invoke("android_delete_avd", {{"avdName", "gone"}}).dump(),
            R"({"success":false,"error":"删除 AVD 失败: Error: There is no Android Virtual Device named"})");
}

bool process_gone(std::uint32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0; }

TEST(SdkTools, EmulatorsStartListAndStop) {
  Sdk s;
  // "quick" ends by itself; any other AVD runs until it is killed, with a child of its own.
  write_script(s.sdk / "emulator/emulator",
               s.logger("emulator") + "[ \"$2\" = quick ] && exit 0\nsleep 300 &\necho $! > '" +
                   (s.t.data_dir() / "grandchild").string() + "'\nwait\n");
  fs::path emulator = s.sdk / "emulator/emulator";

  auto started = s.t.invoke("android_start_avd", {{"avdName", " a1 "}, {"extraArgs", {"-gpu", " ", "", " host "}}});
  ASSERT_TRUE(started.value["success"].get<bool>()) << started.dump();
  const json::Json& data = started.value["data"];
  auto pid = data["pid"].get<std::uint32_t>();
  EXPECT_EQ(data["command"].get<std::string>(), emulator.string() + " -avd a1 -gpu  host ");
  EXPECT_FALSE(data["alreadyRunning"].get<bool>());

  auto again = s.t.invoke("android_start_avd", {{"avdName", "a1"}});
  EXPECT_TRUE(again.value["data"]["alreadyRunning"].get<bool>());
  EXPECT_EQ(again.value["data"]["pid"], data["pid"]);
  EXPECT_EQ(again.value["data"]["startedAt"], data["startedAt"]);

  auto running = s.t.invoke("android_get_running");
  EXPECT_EQ(running.value["data"].dump(),
            json::dump(json::Json{{"a1", {{"pid", pid}, {"startedAt", data["startedAt"]}, {"command", data["command"]}}}}));

  // The stop ends the whole group, the emulator's own children too.
  std::uint32_t grandchild = 0;
  for (int i = 0; i < 500 && !grandchild; ++i) {
    std::string text = read_file(s.t.data_dir() / "grandchild");
    if (!text.empty()) grandchild = static_cast<std::uint32_t>(std::stoul(text));
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(grandchild, 0u);
  EXPECT_EQ(s.t.invoke("android_stop_avd", {{"avdName", "a1"}}).dump(), R"({"success":true})");
  EXPECT_TRUE(process_gone(pid));
  bool grandchild_gone = false;
  for (int i = 0; i < 500 && !grandchild_gone; ++i) {
    grandchild_gone = process_gone(grandchild);
    if (!grandchild_gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(grandchild_gone);
  EXPECT_EQ(s.t.invoke("android_get_running").dump(), R"({"success":true,"data":{}})");

  // One that ended by itself is pruned from the list and a new start makes a new process.
  auto quick = s.t.invoke("android_start_avd", {{"avdName", "quick"}});
  ASSERT_TRUE(quick.value["success"].get<bool>());
  std::string listed = "x";
  for (int i = 0; i < 500 && listed != "{}"; ++i) {
    listed = s.t.invoke("android_get_running").value["data"].dump();
    if (listed != "{}") std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(listed, "{}");
  auto restarted = s.t.invoke("android_start_avd", {{"avdName", "quick"}});
  EXPECT_FALSE(restarted.value["data"]["alreadyRunning"].get<bool>());
}

}  // namespace
}  // namespace halcyra::android_sdk
