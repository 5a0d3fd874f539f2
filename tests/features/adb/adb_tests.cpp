#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string_view>
#include <vector>

#include "features/adb/adb.hpp"
#include "tests/features/account/support/fake_service.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/error.hpp"

namespace halcyra::adb {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::ScopedEnv;
using testing::TempDir;

void write_script(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
}

TEST(AdbServer, ResolutionRules) {
  unsetenv("ADB_SERVER_SOCKET");
  using Args = std::vector<std::string>;
  EXPECT_EQ(adb_server_args(resolve_adb_server(std::string(" h "), 5038)),
            (Args{"-H", "h", "-P", "5038"}));
  EXPECT_EQ(adb_server_args(resolve_adb_server(std::string("\u3000"), 5038)), (Args{"-P", "5038"}));
  EXPECT_EQ(adb_server_args(resolve_adb_server(std::nullopt, std::nullopt)), Args{});
  struct Case {
    const char* socket;
    Args args;
  } cases[] = {
      {"tcp:example.org:5039", {"-H", "example.org", "-P", "5039"}},
      {"tcp::5039", {"-P", "5039"}},
      {"example.org:5039", {}},
      {"tcp:example.org", {}},
      {"tcp:example.org:70000", {}},
  };
  for (const auto& c : cases) {
    ScopedEnv env("ADB_SERVER_SOCKET", c.socket);
    auto server = resolve_adb_server(std::nullopt, std::nullopt);
    EXPECT_EQ(adb_server_args(server), c.args) << c.socket;
  }
}

TEST(AdbLocator, DataFolderThenSdkThenPath) {
  TempDir dir;
  ScopedEnv path("PATH", (dir.path() / "bin").string());
  unsetenv("ANDROID_HOME");
  unsetenv("ANDROID_SDK_ROOT");
  EXPECT_EQ(error_of([&] { resolve_adb_path(dir.path() / "data"); }), kAdbNotFoundText);
  write_script(dir.path() / "bin/adb", "exit 0\n");
  EXPECT_EQ(resolve_adb_path(dir.path() / "data"), dir.path() / "bin/adb");
  write_script(dir.path() / "sdk/platform-tools/adb", "exit 0\n");
  ScopedEnv sdk("ANDROID_SDK_ROOT", (dir.path() / "sdk").string());
  EXPECT_EQ(resolve_adb_path(dir.path() / "data"), dir.path() / "sdk/platform-tools/adb");
  // A folder where the data folder's adb would be does not count.
  fs::create_directories(dir.path() / "data/AndroidSDK/platform-tools/adb");
  EXPECT_EQ(resolve_adb_path(dir.path() / "data"), dir.path() / "sdk/platform-tools/adb");
}

TEST(AdbRun, OutputsErrorsAndTimeLimit) {
  TempDir dir;
  auto adb = dir.path() / "adb";
  struct Case {
    const char* script;
    const char* expected_error;  // nullptr: success with "out\n"
  } cases[] = {
      {"echo out\n", nullptr},
      {"echo ' out '; echo ' err ' >&2; exit 1\n", "out \n err"},
      {"exit 1\n", "adb 失败，退出码 exit code: 1"},
      {"exec sleep 30\n", "adb 超过 0 秒没有结束，已停止。"},
  };
  for (const auto& c : cases) {
    write_script(adb, c.script);
    if (!c.expected_error) {
      EXPECT_EQ(run_adb_capture(adb, {}), "out\n");
      continue;
    }
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of([&] { run_adb_capture(adb, {}, std::chrono::milliseconds(300)); }),
              c.expected_error);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  }
  EXPECT_EQ(error_of([&] { run_adb_capture(dir.path() / "missing", {}); }).rfind("执行 adb 失败: ", 0),
            0u);
}

// A listing read as it arrives: lines handed over one by one, failures worded as for a whole
// capture, and an adb that floods or never ends stopped by its bound or its time limit, having
// written only part of what it meant to (the marker after its output never appears).
TEST(AdbRun, StreamedListingBoundsAndLimits) {
  TempDir dir;
  auto adb = dir.path() / "adb";
  const std::string marker = (dir.path() / "finished").string();
  struct Case {
    std::string script;
    const char* expected_error;  // nullptr: success with the lines "a", "b\xef\xbf\xbd"
  } cases[] = {
      {"printf 'a\\nb\\377'\n", nullptr},
      {"echo ' out '; echo ' err ' >&2; exit 1\n", "out \n err"},
      {"exit 1\n", "adb 失败，退出码 exit code: 1"},
      {"echo first; exec sleep 30\n", "adb 超过 1 秒没有结束，已停止。"},
      // 120 MB of device lines.
      {"yes 'FLOODSERIAL\tdevice' | head -c 125829120; touch '" + marker + "'\n",
       "adb 的输出超过 1 MB 上限，已停止"},
      // 120 MB in one line.
      {"head -c 125829120 /dev/zero; touch '" + marker + "'\n", "adb 的输出超过 1 MB 上限，已停止"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    write_script(adb, c.script);
    std::vector<std::string> lines;
    std::size_t held = 0;
    auto run = [&] {
      run_adb_lines_on_server(
          adb, AdbServer{}, {"devices"},
          [&](std::string_view line) {
            held += line.size();
            if (lines.size() < 4) lines.emplace_back(line);
          },
          std::chrono::milliseconds(c.expected_error ? 1000 : 30000));
    };
    if (!c.expected_error) {
      run();
      EXPECT_EQ(lines, (std::vector<std::string>{"a", "b\xef\xbf\xbd"}));
      continue;
    }
    EXPECT_EQ(error_of(run), c.expected_error);
    EXPECT_LE(held, kAdbListingLimit);
    EXPECT_FALSE(fs::exists(marker));
  }
}

// The real adb: what needs no device.
TEST(AdbRun, RealAdbVersionAndUnreachableServer) {
  auto adb = fs::path("/usr/bin/adb");
  if (!fs::exists(adb)) GTEST_SKIP() << "adb is installed by scripts/install-deps";
  EXPECT_NE(run_adb_capture(adb, {"version"}).find("Android Debug Bridge"), std::string::npos);
  // A server address where nothing listens: adb fails with its own words, quickly.
  auto text = error_of([&] {
    run_adb_on_server(adb, AdbServer{std::string("127.0.0.1"), 1}, {"devices"});
  });
  EXPECT_FALSE(text.empty());
  EXPECT_NE(text, "(no error)");
}

}  // namespace
}  // namespace halcyra::adb
