// Locking the workstation through stand-in programs first on PATH: the first way that
// succeeds, the second tried when the first fails, the exit code of the last, and no program.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "tests/features/rpa/env_override.hpp"
#include "tests/features/rpa/node_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/files.hpp"

namespace halcyra::rpa {
namespace {

class SystemNodes : public testing::RpaNodeTest {
 protected:
  SystemNodes() : RpaNodeTest("exec-system", "wf-system1") {}
  void program(const std::string& name, int code) {
    std::string path = (bin_.path() / name).string();
    util::write_file(path, "#!/bin/sh\necho \"$0 $*\" >> " + (bin_.path() / "calls").string() +
                               "\nexit " + std::to_string(code) + "\n");
    ::chmod(path.c_str(), 0755);
  }
  std::string calls() {
    std::error_code ec;
    if (!std::filesystem::exists(bin_.path() / "calls", ec)) return "";
    std::string text = util::read_file(bin_.path() / "calls");
    std::filesystem::remove(bin_.path() / "calls");
    return text;
  }
  halcyra::testing::TempDir bin_;
};

TEST_F(SystemNodes, LockScreenTriesLoginctlThenTheScreensaver) {
  testing::EnvOverride path("PATH", bin_.path().string());
  EXPECT_EQ(run("lockScreen", {}), "failed: 锁定屏幕失败：program not found");
  program("xdg-screensaver", 3);
  EXPECT_EQ(run("lockScreen", {}), "failed: 锁定屏幕失败，退出码 3");
  program("loginctl", 0);
  EXPECT_EQ(run("lockScreen", {}), "屏幕已锁定");
  EXPECT_EQ(calls(), (bin_.path() / "xdg-screensaver").string() + " lock\n" +
                         (bin_.path() / "loginctl").string() + " lock-session\n");
  program("loginctl", 1);
  program("xdg-screensaver", 0);
  EXPECT_EQ(run("lockScreen", {}), "屏幕已锁定");
  EXPECT_EQ(calls(), (bin_.path() / "loginctl").string() + " lock-session\n" +
                         (bin_.path() / "xdg-screensaver").string() + " lock\n");
  EXPECT_EQ(run("getEnv", {}).rfind("failed: 节点类型 getEnv 所属的功能", 0), 0u);
}

}  // namespace
}  // namespace halcyra::rpa
