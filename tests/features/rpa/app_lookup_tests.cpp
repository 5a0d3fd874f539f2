// Finding applications through desktop entries and PATH, and asking running ones to quit.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/features/rpa/env_override.hpp"
#include "platform/process/child_process.hpp"
#include "features/rpa/app_lookup.hpp"
#include "tests/support/file_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/xvfb.hpp"
#include "tests/features/rpa/workflow_fixture.hpp"

namespace halcyra::rpa {
namespace {

using testing::EnvOverride;
using testing::failure_of;
namespace fs = std::filesystem;

TEST(DesktopExecProgram, Cases) {
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/bin/gedit %U", "/usr/bin/gedit"},
      {"gedit", "gedit"},
      {R"("/opt/My App/run" --x)", "/opt/My App/run"},
      {R"("/opt/q\"uote/run")", "/opt/q\"uote/run"},
      {"env GTK_THEME=dark LANG=C /usr/bin/app --new", "/usr/bin/app"},
      {"  ", ""},
      {"env A=1", ""},
  };
  for (const auto& [exec, program] : cases) EXPECT_EQ(desktop_exec_program(exec), program) << exec;
}

// A system data folder, a user data folder and a bin folder on PATH, all made by the test.
struct AppLookup : ::testing::Test {
  halcyra::testing::TempDir dir;
  fs::path system_apps = dir.path() / "system" / "applications";
  fs::path other_system_apps = dir.path() / "system2" / "applications";
  fs::path user_apps = dir.path() / "user" / "applications";
  fs::path bin = dir.path() / "bin";
  EnvOverride data_dirs{"XDG_DATA_DIRS",
                        (dir.path() / "system").string() + ":" + (dir.path() / "system2").string()};
  EnvOverride data_home{"XDG_DATA_HOME", (dir.path() / "user").string()};
  EnvOverride path{"PATH", bin.string()};

  fs::path program(const fs::path& where) {
    fs::create_directories(where.parent_path());
    halcyra::testing::write_file(where, "#!/bin/sh\n");
    ::chmod(where.c_str(), 0755);
    return where;
  }
  void entry(const fs::path& file, const std::string& body) {
    fs::create_directories(file.parent_path());
    halcyra::testing::write_file(file, body);
  }
  static std::string app(const std::string& exec, const std::string& extra = "") {
    return "[Desktop Entry]\nType=Application\nName=X\n" + extra + "Exec=" + exec + "\n";
  }
};

TEST_F(AppLookup, FindsEntriesSystemFirstThenUserThenPath) {
  fs::path tool = program(dir.path() / "opt" / "tool x" / "toolx");
  entry(system_apps / "toolx.desktop", app("\"" + tool.string() + "\" %U"));
  // With and without ".exe", and with blanks around: one lookup.
  for (const char* name : {"toolx", "toolx.exe", "  toolx.EXE \t"})
    EXPECT_EQ(rpa_app_path_lookup(name), tool.string()) << name;

  // Registered under both: the system-wide entry wins; one only the user has is found.
  fs::path system_one = program(dir.path() / "sys-bin" / "both");
  fs::path user_one = program(dir.path() / "user-bin" / "both");
  entry(system_apps / "both.desktop", app(system_one.string()));
  entry(user_apps / "both.desktop", app(user_one.string()));
  EXPECT_EQ(rpa_app_path_lookup("both"), system_one.string());
  fs::path mine = program(dir.path() / "user-bin" / "mine");
  entry(user_apps / "sub" / "mine.desktop", app(mine.string()));
  EXPECT_EQ(rpa_app_path_lookup("mine"), mine.string());  // id "sub-mine" matched by program

  // An entry with nothing to run, a hidden one and one whose program is gone are passed over.
  fs::path later = program(dir.path() / "user-bin" / "skipped");
  entry(system_apps / "skipped.desktop", "[Desktop Entry]\nType=Application\nExec=\n");
  entry(other_system_apps / "skipped.desktop", app("/nowhere/skipped", "Hidden=true\n"));
  entry(other_system_apps / "a-skipped.desktop", app("/nowhere/skipped"));
  entry(user_apps / "skipped.desktop", app(later.string()));
  EXPECT_EQ(rpa_app_path_lookup("skipped"), later.string());

  // An entry found by its program's name, behind an env prefix; a bare program through PATH.
  fs::path editor = program(bin / "editorbin");
  entry(system_apps / "org.example.Editor.desktop", app("env A=1 editorbin --new"));
  EXPECT_EQ(rpa_app_path_lookup("editorbin"), editor.string());
  EXPECT_EQ(rpa_app_path_lookup("org.example.Editor"), editor.string());
  fs::path plain = program(bin / "plainbin");
  EXPECT_EQ(rpa_app_path_lookup("plainbin.exe"), plain.string());
}

TEST_F(AppLookup, NamesThatFindNothing) {
  program(bin / "sh-like");
  entry(system_apps / "link.desktop", "[Desktop Entry]\nType=Link\nURL=https://x\nExec=sh-like\n");
  for (const char* name : {"", "   ", ".exe", "nothing", "link", "/bin/sh", "../bin/sh-like",
                           "sh-like/"})
    EXPECT_EQ(failure_of([&] { rpa_app_path_lookup(name); }), "没有找到应用") << name;
}

// ---- closing -----------------------------------------------------------------------------

struct CloseApp : ::testing::Test {
  halcyra::testing::TempDir dir;
  // Longer than the kernel's 15-character short name: matched through the executable's name.
  std::string name = "halcyra-close-" + std::to_string(::getpid());
  fs::path program = dir.path() / name;

  void SetUp() override { fs::copy_file(*platform::find_on_path("sleep"), program); }

  platform::ChildProcess start(bool ignore_term) {
    platform::ChildOptions options;
    if (ignore_term)  // an ignored signal stays ignored across exec
      options.argv = {"/bin/sh", "-c", "trap '' TERM; exec \"$0\" 30", program.string()};
    else
      options.argv = {program.string(), "30"};
    options.discard_output = true;
    return platform::ChildProcess::spawn(options);
  }
};

bool ends_within(platform::ChildProcess& child, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (child.try_wait()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST_F(CloseApp, AsksEveryProcessOfThatName) {
  platform::ChildProcess a = start(false), b = start(false), stubborn = start(true);
  // Let the shell reach its exec so the third process carries the program's name.
  const fs::path exe = "/proc/" + std::to_string(stubborn.pid()) + "/exe";
  std::error_code ec;
  for (int i = 0; i < 200 && fs::read_symlink(exe, ec).filename() != name; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  EXPECT_EQ(failure_of([&] { rpa_app_close_windows(name + ".exe"); }), "没有找到应用");
  EXPECT_EQ(failure_of([&] { rpa_app_close_windows(name); }), "(no failure)");
  EXPECT_TRUE(ends_within(a, std::chrono::seconds(10)));
  EXPECT_TRUE(ends_within(b, std::chrono::seconds(10)));
  // The third may refuse: the call succeeded all the same, and it still runs.
  EXPECT_FALSE(stubborn.try_wait());
  stubborn.kill_group(SIGKILL);
  stubborn.wait();
}

// A program with a window gets the desktop's close request, not a signal: xev ends by itself
// (exit code 0) when its window is asked to close.
TEST(CloseAppWindows, WindowsAreAskedToCloseAsTheirCloseButtonWould) {
  halcyra::testing::Xvfb xvfb;
  ASSERT_TRUE(xvfb.running()) << "Xvfb is installed by scripts/install-deps";
  halcyra::testing::TempDir dir;
  std::string name = "halcyra-xev-" + std::to_string(::getpid());
  fs::copy_file(*platform::find_on_path("xev"), dir.path() / name);
  platform::ChildOptions options;
  options.argv = {(dir.path() / name).string(), "-name", name};
  options.discard_output = true;
  platform::ChildProcess xev = platform::ChildProcess::spawn(options);

  // xev does not say which process owns its window; the test writes it as toolkits do.
  std::string window;
  for (int i = 0; i < 200 && window.empty(); ++i) {
    std::string tree = halcyra::testing::x_tool_output({"xwininfo", "-root", "-children"});
    auto at = tree.find("\"" + name + "\"");
    if (at != std::string::npos) {
      auto start = tree.rfind("0x", at);
      window = tree.substr(start, tree.find(' ', start) - start);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ASSERT_FALSE(window.empty()) << "xev's window did not appear";
  halcyra::testing::x_tool_output({"xprop", "-id", window, "-f", "_NET_WM_PID", "32c", "-set",
                                   "_NET_WM_PID", std::to_string(xev.pid())});

  EXPECT_EQ(failure_of([&] { rpa_app_close_windows(name); }), "(no failure)");
  ASSERT_TRUE(ends_within(xev, std::chrono::seconds(10)));
  EXPECT_EQ(xev.wait(), 0);  // closed through its window: a signal would give 128 + 15
}

TEST_F(CloseApp, NoSuchProcessOrUnsuitableName) {
  for (const std::string& n : {name, std::string(""), std::string("/proc/self"), program.string()})
    EXPECT_EQ(failure_of([&] { rpa_app_close_windows(n); }), "没有找到应用") << n;
}

}  // namespace
}  // namespace halcyra::rpa
