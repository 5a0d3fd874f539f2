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
#include "util/files.hpp"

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
      {"exec sleep 30\n", "adb 超过 300 毫秒未完成，已终止"},
      // What it said before it hung is told with the limit.
      {"echo '- waiting for device -' >&2; exec sleep 30\n",
       "adb 超过 300 毫秒未完成，已终止：- waiting for device -"},
      // Its output closed, the run still waits on adb itself and holds it to the limit.
      {"echo 'error: no devices/emulators found' >&2; exec >&- 2>&-; exec sleep 30\n",
       "adb 超过 300 毫秒未完成，已终止：error: no devices/emulators found"},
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
  // The runner that reads both outputs itself holds an adb that closed them to the limit too.
  write_script(adb, "echo said; exec >&- 2>&-; exec sleep 30\n");
  const auto started = std::chrono::steady_clock::now();
  auto run = adb_runner_with(adb, AdbServer{}, {}, std::chrono::milliseconds(300));
  EXPECT_TRUE(run.timed_out);
  EXPECT_EQ(run.stdout_bytes, "said\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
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
      {"echo first; exec sleep 30\n", "adb 超过 1 秒未完成，已终止：first"},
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

// Bytes that compress poorly and hold every byte value, as a picture's do, behind a PNG's
// signature.
std::string picture_bytes(std::size_t size) {
  std::string bytes("\x89PNG\r\n\x1a\n", 8);
  std::uint32_t state = 2463534242u;
  while (bytes.size() < size) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    bytes += static_cast<char>(state & 0xff);
  }
  bytes.resize(size);
  return bytes;
}

// A binary run keeps standard output whole up to its budget and stops adb past it with a text
// naming the budget; the text runner's cap and every failure's text carry no picture bytes.
TEST(AdbRun, BinaryOutputComesWholeUpToItsBudget) {
  TempDir dir;
  auto adb = dir.path() / "adb";
  const auto picture = dir.path() / "picture";
  const std::string marker = (dir.path() / "finished").string();
  constexpr std::size_t kBudget = 2 << 20;
  struct Case {
    std::size_t size;        // of the picture adb prints
    std::string after;       // what the script does after printing it
    int exit_code;           // -1: the run is refused past the budget
    std::string stderr_text;
  } cases[] = {
      {1468006, "", 0, ""},         // a phone's screen, past the text cap
      {491520, "", 0, ""},          // below it
      {kBudget, "", 0, ""},         // the budget exactly
      // adb goes on after the byte past the budget, so that only a stop keeps the marker away
      // (one that had printed its all could reach it before the stop).
      {kBudget + 1, "sleep 2\n", -1, ""},
      {16, "echo 'device offline' >&2; exit 1\n", 1, "device offline\n"},
      // Standard error is text: kept up to the text cap, the rest read and dropped.
      {1000, "head -c 3000000 /dev/zero | tr '\\0' e >&2\n", 0, std::string(800004, 'e')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    util::write_file(picture, picture_bytes(c.size));
    write_script(adb, "cat '" + picture.string() + "'\n" + c.after + "touch '" + marker + "'\n");
    fs::remove(marker);
    auto run = [&] {
      return adb_binary_runner_with(adb, AdbServer{}, {"exec-out", "screencap", "-p"},
                                    std::chrono::seconds(30), kBudget);
    };
    if (c.exit_code < 0) {
      EXPECT_EQ(error_of(run), "adb 的输出超过 2 MiB 上限，已停止。");
      EXPECT_FALSE(fs::exists(marker));  // stopped, not waited for
      continue;
    }
    auto done = run();
    EXPECT_EQ(done.exit_code, c.exit_code);
    EXPECT_EQ(done.stdout_bytes, picture_bytes(c.size));
    EXPECT_EQ(done.stderr_bytes, c.stderr_text);
    if (c.exit_code != 0) {
      EXPECT_EQ(adb_output_text(done), "（二进制输出，16 字节）\ndevice offline\n");
    }
  }
  EXPECT_EQ(binary_budget_text(kAdbPictureBudget), "adb 的输出超过 64 MiB 上限，已停止。");
  EXPECT_EQ(binary_budget_text(1000), "adb 的输出超过 1000 字节 上限，已停止。");

  // The text runner stops at its cap; what the failed run read is described, not shown.
  util::write_file(picture, picture_bytes(1468006));
  write_script(adb, "cat '" + picture.string() + "'\n");
  auto capped = adb_runner_with(adb, AdbServer{}, {}, std::chrono::seconds(30));
  EXPECT_TRUE(capped.output_capped);
  const auto text = adb_output_text(capped);
  EXPECT_EQ(text.rfind("（二进制输出，", 0), 0u) << text.substr(0, 64);
  EXPECT_EQ(text.find("PNG"), std::string::npos);
}

// What a failure's text shows of adb's output: text as it is (invalid UTF-8 replaced), binary
// output by its size.
TEST(AdbRun, FailureTextsDescribeBinaryOutput) {
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"error: closed\n", "error: closed\n"},
      {"\x1b[31mred\x1b[0m\tand\r\n\f\v", "\x1b[31mred\x1b[0m\tand\r\n\f\v"},
      {"caf\xe9 missing", "caf\xef\xbf\xbd missing"},  // a Latin-1 name stays text
      {std::string("a\0b", 3), "（二进制输出，3 字节）\n"},
      {"\x89PNG\r\n\x1a\n", "（二进制输出，8 字节）\n"},
      {"del\x7f", "（二进制输出，4 字节）\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_output_text(c.bytes), c.text) << c.bytes;

  TempDir dir;
  auto adb = dir.path() / "adb";
  const auto picture = dir.path() / "picture";
  util::write_file(picture, picture_bytes(5000));
  write_script(adb, "cat '" + picture.string() + "'; echo ' no device ' >&2; exit 1\n");
  EXPECT_EQ(error_of([&] { run_adb_capture(adb, {}); }), "（二进制输出，5000 字节）\n no device");
  std::vector<std::string> lines;
  EXPECT_EQ(error_of([&] {
              run_adb_lines_on_server(adb, AdbServer{}, {},
                                      [&](std::string_view line) { lines.emplace_back(line); });
            }).find("PNG"),
            std::string::npos);
  // A run that ended well shows its output as before.
  write_script(adb, "printf 'caf\\351'\n");
  EXPECT_EQ(adb_output_text(adb_runner_with(adb, AdbServer{}, {}, std::chrono::seconds(30))),
            "caf\xef\xbf\xbd");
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
