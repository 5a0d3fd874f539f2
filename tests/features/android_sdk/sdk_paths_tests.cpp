#include <gtest/gtest.h>

#include <fstream>

#include "features/android_sdk/sdk_paths.hpp"
#include "platform/process/child_process.hpp"
#include "tests/features/account/support/fake_service.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/error.hpp"

namespace halcyra::android_sdk {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::error_of;

TEST(AvdName, Rule) {
  const std::string bad = "AVD 名称只能包含字母、数字、下划线、短横线或点";
  struct Case {
    std::string name;
    std::optional<std::string> refusal;
  } cases[] = {
      {"Pixel_6-API.35", std::nullopt}, {"a", std::nullopt}, {"-.", std::nullopt},
      {"", "AVD 名称不能为空"},        {"my avd", bad},         {"avd/1", bad},
      {"测试", bad},                    {"a\tb", bad},           {"Ä", bad},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_avd_name(c.name), c.refusal) << c.name;
}

TEST(SdkFolder, ToolsAreFoundOnlyInTheDataFolderSdk) {
  TempDir dir;
  testing::ScopedEnv home("ANDROID_HOME", (dir.path() / "elsewhere").string());
  fs::path sdk = resolve_android_sdk_dir(dir.path());
  EXPECT_EQ(sdk, dir.path() / "AndroidSDK");
  EXPECT_EQ(error_of([&] { resolve_android_sdk_dir(fs::path()); }).rfind("获取 app data dir 失败: ", 0),
            0u);

  fs::path bin = sdk / "cmdline-tools/latest/bin";
  EXPECT_EQ(error_of([&] { resolve_sdkmanager_path(sdk); }),
            "未找到 sdkmanager，请先安装 Android SDK Command-line Tools: " +
                (bin / "sdkmanager").string());
  EXPECT_EQ(error_of([&] { resolve_avdmanager_path(sdk); }),
            "未找到 avdmanager，请先安装 Android SDK Command-line Tools: " +
                (bin / "avdmanager").string());
  EXPECT_EQ(error_of([&] { resolve_emulator_path(sdk); }),
            "未找到 Android Emulator，请先安装 Android Emulator: " +
                (sdk / "emulator/emulator").string());
  EXPECT_FALSE(fs::exists(sdk));  // looking never creates the folder

  // Anything at the place counts, a folder too.
  fs::create_directories(bin / "avdmanager");
  EXPECT_EQ(resolve_avdmanager_path(sdk), bin / "avdmanager");
  fs::create_directories(sdk / "emulator");
  std::ofstream(sdk / "emulator/emulator") << "not even a program";
  EXPECT_EQ(resolve_emulator_path(sdk), sdk / "emulator/emulator");
}

TEST(SdkFolder, ToolsSeeTheSdkInTheirEnvironmentAndLiteralArguments) {
  TempDir dir;
  fs::path sdk = dir.path() / "AndroidSDK";
  fs::path tool = sdk / "cmdline-tools/latest/bin/sdkmanager";
  fs::create_directories(tool.parent_path());
  std::ofstream(tool) << "#!/bin/sh\necho \"$ANDROID_HOME|$ANDROID_SDK_ROOT\"\n"
                         "for a in \"$@\"; do echo \"[$a]\"; done\n";
  fs::permissions(tool, fs::perms::owner_all);
  testing::ScopedEnv root("ANDROID_SDK_ROOT", "/somewhere/else");

  auto options = sdk_tool_command(tool, sdk, {"%PATH%", "a&b", "$HOME"});
  auto out = platform::run_child_to_end(options, std::nullopt);
  EXPECT_EQ(out.stdout_bytes, sdk.string() + "|" + sdk.string() + "\n[%PATH%]\n[a&b]\n[$HOME]\n");

  for (const char* broken : {"a\nb", "a\rb"}) {
    EXPECT_THROW(sdk_tool_command(tool, sdk, {"ok", broken}), std::system_error);
  }
}

}  // namespace
}  // namespace halcyra::android_sdk
