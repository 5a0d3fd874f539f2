// The mirroring commands through the command table, with a fake adb first on PATH.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "support/fake_service.hpp"
#include "support/temp_dir.hpp"
#include "support/test_support.hpp"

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

}  // namespace
}  // namespace halcyra::scrcpy
