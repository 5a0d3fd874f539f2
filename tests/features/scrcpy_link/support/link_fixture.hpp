// The device console's commands against the mirroring tests' stand-in adb (no device exists
// here): it is installed in the application's SDK folder, logs every call's arguments and
// answers from the FAKE_ADB_* settings the test makes.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "features/scrcpy_link/commands.hpp"
#include "tests/features/account/support/fake_service.hpp"
#include "tests/support/area_app.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace halcyra::scrcpy_link::testing_support {

namespace fs = std::filesystem;
using json::Json;

class LinkFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"ANDROID_HOME", "ANDROID_SDK_ROOT", "ADB_SERVER_SOCKET"}) unsetenv(name);
    const auto tools = dir() / "AndroidSDK" / "platform-tools";
    fs::create_directories(tools);
    fs::create_directories(dir() / "fake-state");
    std::ofstream(tools / "adb") << "#!/bin/sh\nexec python3 '" << HALCYRA_FAKE_ADB << "' \"$@\"\n";
    fs::permissions(tools / "adb", fs::perms::owner_all);
    set("FAKE_ADB_LOG", (dir() / "adb-log").string());
    set("FAKE_ADB_STATE", (dir() / "fake-state").string());
  }

  const fs::path& dir() { return app_.data_dir(); }
  // A FAKE_ADB_* (or other) setting for this test only.
  void set(const std::string& name, const std::string& value) {
    envs_.push_back(std::make_unique<testing::ScopedEnv>(name, value));
  }
  testing::AreaResult invoke(const std::string& command, const Json& args = Json::object()) {
    return app_.invoke(command, args);
  }
  // The reply of a command that must not reject.
  Json reply(const std::string& command, const Json& args = Json::object()) {
    auto r = invoke(command, args);
    EXPECT_TRUE(r.ok) << command << ": " << r.error;
    return r.value;
  }
  // adb's calls so far, each its arguments joined by tabs.
  std::vector<std::string> calls() {
    std::vector<std::string> lines;
    const auto log = dir() / "adb-log";
    if (!fs::exists(log)) return lines;
    const auto text = util::read_file(log);
    for (auto line : util::split(text, '\n'))
      if (!line.empty()) lines.emplace_back(line);
    return lines;
  }
  void clear_calls() { fs::remove(dir() / "adb-log"); }

  testing::AreaApp app_{register_scrcpy_link_commands};
  std::vector<std::unique_ptr<testing::ScopedEnv>> envs_;
};

}  // namespace halcyra::scrcpy_link::testing_support
