// The mirroring commands through the command table, with a fake adb first on PATH.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "features/scrcpy/record.hpp"
#include "tests/features/account/support/fake_service.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::scrcpy {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TestApp;

class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "bin");
    std::ofstream(dir_.path() / "bin" / "adb")
        << "#!/bin/sh\necho \"$@\" >> '" << (dir_.path() / "log").string() << "'\n"
        << "case \"$*\" in\n"
        << "  *devices) printf 'List of devices attached\\r\\nSER1\\tdevice\\r\\n"
           "10.0.0.2:5555\\toffline\\r\\n' ;;\n"
        << "esac\n";
    fs::permissions(dir_.path() / "bin" / "adb", fs::perms::owner_all);
    for (const char* name : {"ANDROID_HOME", "ANDROID_SDK_ROOT", "ADB_SERVER_SOCKET"}) unsetenv(name);
  }
  TempDir dir_;
  TestApp app_;
};

TEST_F(Commands, ListDevicesWithServerOptions) {
  ScopedEnv path("PATH", (dir_.path() / "bin").string() + ":" + std::getenv("PATH"));
  auto r = app_.invoke("scrcpy_list_devices", Json{{"adbHost", " \u3000"}, {"adbPort", 5038}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.dump(), R"({"success":true,"devices":[{"serial":"SER1","state":"device"},)"
                      R"({"serial":"10.0.0.2:5555","state":"offline"}]})");
  std::ifstream log(dir_.path() / "log");
  std::string line;
  std::getline(log, line);
  EXPECT_EQ(line, "-P 5038 devices");
  EXPECT_FALSE(app_.invoke("scrcpy_list_devices", Json{{"adbPort", 70000}}).ok);
}

// An adb that floods its output is stopped at the listing's bound with a clear text.
TEST_F(Commands, AFloodingAdbIsStoppedAtTheListingBound) {
  fs::create_directories(dir_.path() / "flood");
  std::ofstream(dir_.path() / "flood" / "adb") << "#!/bin/sh\necho 'List of devices attached'\n"
                                                  "exec yes 'FLOODSERIAL\tdevice'\n";
  fs::permissions(dir_.path() / "flood" / "adb", fs::perms::owner_all);
  ScopedEnv path("PATH", (dir_.path() / "flood").string() + ":" + std::getenv("PATH"));
  auto r = app_.invoke("scrcpy_list_devices");
  EXPECT_EQ(r.dump(), R"({"success":false,"devices":[],"error":"adb 的输出超过 1 MB 上限，已停止"})");
}

// A listing keeps only its devices as it reads: 120 MB of device lines, or more devices than
// a listing answers, stop adb with the same clear text, and the process never holds the flood.
TEST_F(Commands, AListingPastItsBoundsIsStoppedWhileItStreams) {
  const std::string marker = (dir_.path() / "finished").string();
  struct Case {
    std::string script;
    bool flood;  // the marker after the output must never appear
  } cases[] = {
      {"echo 'List of devices attached'\nyes 'FLOODSERIAL\tdevice' | head -c 125829120\n"
       "touch '" + marker + "'\n",
       true},
      {"echo 'List of devices attached'\ni=0\nwhile [ $i -lt 600 ]; do printf 'S%d\\tdevice\\n' $i; "
       "i=$((i+1)); done\nexec sleep 30\n",
       false},
  };
  fs::create_directories(dir_.path() / "flood");
  ScopedEnv path("PATH", (dir_.path() / "flood").string() + ":" + std::getenv("PATH"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    std::ofstream(dir_.path() / "flood" / "adb") << "#!/bin/sh\n" << c.script;
    fs::permissions(dir_.path() / "flood" / "adb", fs::perms::owner_all);
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    auto r = app_.invoke("scrcpy_list_devices");
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    EXPECT_EQ(r.dump(), R"({"success":false,"devices":[],"error":"adb 的输出超过 1 MB 上限，已停止"})");
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 32 << 10);  // kilobytes: far below the flood
    if (c.flood) {
      EXPECT_FALSE(fs::exists(marker));
    }
  }
}

TEST_F(Commands, FailuresAnswerInsideTheReply) {
  {
    ScopedEnv path("PATH", (dir_.path() / "empty").string());
    EXPECT_EQ(app_.invoke("scrcpy_list_devices").dump(),
              R"({"success":false,"devices":[],"error":"找不到 adb。请先安装 Android SDK platform-tools。"})");
    EXPECT_EQ(app_.invoke("scrcpy_server_start", Json{{"serial", "SER1"}}).dump(),
              R"({"success":false,"error":"找不到 adb。请先安装 Android SDK platform-tools。"})");
  }
  auto bad = app_.invoke("scrcpy_server_start", Json{{"options", Json{{"maxFps", 60.0}}}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.error, "invalid args `options` for command `scrcpy_server_start`: "
                       "invalid type: floating point `60.0`, expected u32");
  EXPECT_EQ(app_.invoke("scrcpy_server_stop", Json{{"scid", " "}}).dump(),
            R"({"success":false,"error":"缺少 scid。"})");
  EXPECT_EQ(app_.invoke("scrcpy_server_stop", Json{{"scid", "0000abcd"}}).dump(),
            R"({"success":false,"error":"没有 scid 为 0000abcd 的手机端 server。"})");
}

// The recording commands' refusals, in the order in which they arise; none of them rejects.
TEST_F(Commands, RecordPathAndFormatTexts) {
  fs::create_directories(dir_.path() / "home" / "Downloads");
  ScopedEnv home("HOME", (dir_.path() / "home").string());
  ScopedEnv config("XDG_CONFIG_HOME", (dir_.path() / "config").string());
  struct Case {
    Json args;
    std::string error;
  } cases[] = {
      {Json{{"scid", "1"}, {"format", " MKV "}}, "录制格式不支持: MKV"},
      {Json{{"scid", "1"}, {"format", "mp4"}, {"path", "/tmp/a.mkv"}}, "录制格式和扩展名冲突。"},
      {Json{{"scid", "1"}, {"path", " /tmp/a.ts "}},
       "录制文件只接受 .mp4、.mkv、.m4a、.mka、.opus、.aac、.flac、.wav。"},
      // Accepted formats get as far as the session check.
      {Json{{"scid", "1"}, {"format", "mp4"}, {"path", "/tmp/a.ts"}}, "画面或音频还没开始，不能录制。"},
      {Json{{"scid", "1"}, {"path", "/tmp/A.MKV"}, {"seconds", 5}}, "画面或音频还没开始，不能录制。"},
      {Json{{"scid", "1"}, {"format", "\u3000mkv"}}, "画面或音频还没开始，不能录制。"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(app_.invoke("scrcpy_record_start", c.args).dump(),
              R"({"success":false,"error":")" + c.error + "\"}")
        << json::dump(c.args);
  {
    ScopedEnv path("PATH", (dir_.path() / "empty").string());
    EXPECT_EQ(app_.invoke("scrcpy_record_start", Json{{"scid", "1"}, {"path", "/tmp/a.mp4"}}).dump(),
              R"({"success":false,"error":"找不到 ffmpeg，无法录制。"})");
  }
  EXPECT_FALSE(app_.invoke("scrcpy_record_start", Json{{"scid", "1"}, {"seconds", -1}}).ok);
  EXPECT_FALSE(app_.invoke("scrcpy_record_start", Json{{"scid", "1"}, {"seconds", 1.5}}).ok);
  EXPECT_EQ(app_.invoke("scrcpy_record_stop", Json{{"scid", "1"}}).dump(),
            R"({"success":false,"error":"没有正在进行的录制。"})");
  // Refusals leave the recorder's lock sound.
  EXPECT_EQ(app_.invoke("scrcpy_record_stop", Json{{"scid", "1"}}).dump(),
            R"({"success":false,"error":"没有正在进行的录制。"})");
}

// Without a path the recording goes to the user's download folder; with none there, that is
// the first refusal. A path of its own needs no download folder.
TEST_F(Commands, RecordingWithoutADownloadFolder) {
  ScopedEnv home("HOME", (dir_.path() / "home").string());
  ScopedEnv config("XDG_CONFIG_HOME", (dir_.path() / "config").string());
  const std::string downloads = (dir_.path() / "home" / "Downloads").string();
  EXPECT_EQ(app_.invoke("scrcpy_record_start", Json{{"scid", "1"}, {"format", " MKV "}}).dump(),
            R"({"success":false,"error":"找不到下载目录: xdg-user-dir DOWNLOAD names no folder and )" +
                downloads + R"( does not exist"})");
  EXPECT_EQ(app_.invoke("scrcpy_record_start", Json{{"scid", "1"}, {"path", "/tmp/a.mp4"}}).dump(),
            R"({"success":false,"error":"画面或音频还没开始，不能录制。"})");
}

TEST(RecordTarget, DefaultFileInDownloads) {
  auto seconds = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  struct Case {
    std::optional<std::string> format;
    const char* extension;
  } cases[] = {{std::nullopt, "mp4"}, {"mp4", "mp4"}, {" mkv ", "mkv"}, {"opus", "opus"},
               {"wav", "wav"},       {"MKV", "mp4"}, {"avi", "mp4"}};
  for (const auto& c : cases) {
    auto before = seconds();
    auto path = record_target_path(std::nullopt, c.format, "/home/u/Downloads");
    auto after = seconds();
    const std::string prefix = "/home/u/Downloads/scrcpy-";
    ASSERT_EQ(path.rfind(prefix, 0), 0u) << path;
    auto dot = path.rfind('.');
    auto stamp = std::stoll(path.substr(prefix.size(), dot - prefix.size()));
    EXPECT_TRUE(stamp >= before && stamp <= after) << path;
    EXPECT_EQ(path.substr(dot + 1), c.extension) << path;
  }
  // A path given is used as given: white space at either end is part of the name.
  for (const std::string& given : {std::string("/x/a.mkv"), std::string("/x/a.mkv "),
                                   std::string(" /x/a.mkv"), std::string("/x/a.mkv\u3000"),
                                   std::string("/x/a.mkv\n")})
    EXPECT_EQ(record_target_path(given, std::nullopt, "/d"), given);
  EXPECT_EQ(record_target_path(std::string(" \t"), std::string("mka"), "/d").substr(0, 10), "/d/scrcpy-");
}

}  // namespace
}  // namespace halcyra::scrcpy
