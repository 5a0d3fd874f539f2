// Locking the workstation through stand-in programs first on PATH: the first way that
// succeeds, the second tried when the first fails, the exit code of the last, and no program.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/process/child_process.hpp"

#include "tests/features/rpa/env_override.hpp"
#include "tests/features/rpa/node_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/xvfb.hpp"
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
  EXPECT_EQ(run("lockScreen", {}), "failed: 锁定屏幕失败：xdg-screensaver 退出码 3");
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

// appPath and quitApp reach the application lookup: a program on PATH is found by its name,
// a running one is asked to quit; names that are paths or options are refused first.
TEST_F(SystemNodes, ApplicationsAreFoundAndAskedToQuit) {
  halcyra::testing::TempDir share;
  testing::EnvOverride data_dirs("XDG_DATA_DIRS", share.path().string());
  testing::EnvOverride data_home("XDG_DATA_HOME", share.path().string());
  testing::EnvOverride display("DISPLAY", static_cast<const char*>(nullptr));
  std::filesystem::copy_file("/bin/sleep", bin_.path() / "rpaquitme");
  testing::EnvOverride path("PATH", bin_.path().string() + ":/usr/bin:/bin");
  EXPECT_EQ(out("appPath", {{"name", " rpaquitme.exe "}}), (bin_.path() / "rpaquitme").string());
  for (const char* bad : {"", "  ", "a/b", "-x", "a\tb"})
    EXPECT_EQ(run("appPath", {{"name", bad}}), "failed: 应用名称不合法") << bad;
  EXPECT_EQ(run("appPath", {{"name", "no-such-program-here"}}), "failed: 没有找到应用");
  EXPECT_EQ(run("quitApp", {{"name", "rpaquitme"}}), "failed: 没有找到应用");

  platform::ChildOptions options;
  options.argv = {(bin_.path() / "rpaquitme").string(), "30"};
  auto child = platform::ChildProcess::spawn(options);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(run("quitApp", {{"name", "rpaquitme"}}), "已请求退出应用 rpaquitme");
  std::optional<int> code;
  for (int i = 0; i < 100 && !code; ++i) {
    code = child.try_wait();
    if (!code) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(code, std::optional<int>(128 + SIGTERM));
}

// The clipboard file kinds on a real X clipboard: one file put on it, the list read back, and
// the copied items pasted into a folder without overwriting.
TEST_F(SystemNodes, ClipboardFilesOnAnXClipboard) {
  halcyra::testing::Xvfb xvfb;
  if (!xvfb.running()) GTEST_SKIP() << "Xvfb could not start";
  halcyra::testing::TempDir root;
  auto base = std::filesystem::canonical(root.path());
  std::filesystem::create_directories(base / "src");
  std::filesystem::create_directories(base / "dest");
  util::write_file(base / "src" / "a b.txt", "one");
  std::string file = (base / "src" / "a b.txt").string();
  EXPECT_EQ(run("clipboardFile", {{"path", file}}), "已复制到剪贴板：" + file);
  EXPECT_EQ(out("clipboardFiles", {}), json::Json::array({file}));
  json::Json pasted = out("pasteClipboard", {{"path", (base / "dest").string()}});
  EXPECT_EQ(pasted, json::Json::array({(base / "dest" / "a b.txt").string()}));
  EXPECT_EQ(util::read_file(base / "dest" / "a b.txt"), "one");
  EXPECT_EQ(run("pasteClipboard", {{"path", (base / "dest").string()}}),
            "failed: 目标已存在：" + (base / "dest" / "a b.txt").string());
  EXPECT_EQ(run("clipboardFile", {{"path", (base / "none").string()}}),
            "failed: 路径 " + (base / "none").string() + " 不存在");
  EXPECT_EQ(run("clipboardFile", {{"path", " "}}), "failed: 路径不能为空");
}

}  // namespace
}  // namespace halcyra::rpa
