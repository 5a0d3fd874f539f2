// Every device command for a serial that adb does not know answers a failure in adb's words,
// soon (never after adb's wait for the device, nor as a recording that never started), through
// the real adb where it is installed and through the stand-in that plays adb's answers; a
// device that is there is served as before.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "features/adb/adb.hpp"
#include "tests/features/scrcpy_link/support/link_fixture.hpp"
#include "tests/support/connection_flood.hpp"
#include "tests/support/shell_program.hpp"
#include "util/error.hpp"

namespace halcyra::scrcpy_link {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing_support::LinkFixture;

constexpr const char* kAbsent = "halcyra-absent-1";
// adb's own wait for a missing device runs to the runner's 60 s limit; an answer well inside
// this bound shows the command never waited for it.
constexpr auto kAnswerBound = std::chrono::seconds(20);

class LinkAbsentDevice : public LinkFixture {
 protected:
  // Each device command with serial and a server choice `server` (merged into its arguments),
  // its other arguments such that it would start its work on a device that is there.
  std::vector<std::pair<std::string, Json>> device_calls(const std::string& serial, const Json& server) {
    const auto local = dir() / "local.bin";
    const auto apk = dir() / "app.apk";
    std::ofstream(local) << "x";
    std::ofstream(apk) << "not really an apk";
    std::vector<std::pair<std::string, Json>> calls = {
        {"scrcpy_link_display", {}},
        {"scrcpy_link_display_reset", {}},
        {"scrcpy_link_record_start", {}},
        {"scrcpy_link_uninstall", {{"package", "com.example.one"}}},
        {"scrcpy_link_install", {{"path", apk.string()}}},
        {"scrcpy_link_apps", {}},
        {"scrcpy_link_shell", {{"command", "echo hi"}}},
        {"scrcpy_link_network", {{"action", "usb"}}},
        {"scrcpy_link_network", {{"action", "tcpip"}}},
        {"scrcpy_link_wifi", {{"ssid", "Home"}, {"password", "secret"}}},
        {"scrcpy_link_files", {{"path", "/sdcard"}}},
        {"scrcpy_link_delete_file", {{"path", "/sdcard/a.txt"}}},
        {"scrcpy_link_rename_file", {{"path", "/sdcard/a.txt"}, {"target", "/sdcard/b.txt"}}},
        {"scrcpy_link_push", {{"localPath", local.string()}, {"devicePath", "/sdcard/up.bin"}}},
        {"scrcpy_link_pull", {{"devicePath", "/sdcard/a.txt"}, {"localPath", (dir() / "down.bin").string()}}},
        {"scrcpy_link_screencap", {}},
        {"scrcpy_link_preview", {{"refresh", true}}},
    };
    for (auto& [command, args] : calls) {
      args["serial"] = serial;
      for (const auto& [key, value] : server.items()) args[key] = value;
    }
    return calls;
  }

  // Every device command for the serial answers a failure naming it as adb does, within the
  // bound; no recording is left behind.
  void expect_each_answers_absent(const std::string& serial, const Json& server) {
    const std::string words = "'" + std::string(serial) + "' not found";
    for (const auto& [command, args] : device_calls(serial, server)) {
      const auto started = std::chrono::steady_clock::now();
      auto r = reply(command, args);
      const auto took = std::chrono::steady_clock::now() - started;
      EXPECT_EQ(r["success"], false) << command << " " << r.dump();
      EXPECT_NE(r["error"].is_string() ? r["error"].get<std::string>().find(words) : 0, std::string::npos)
          << command << " " << r.dump();
      EXPECT_LT(took, kAnswerBound) << command << " waited for the device";
      EXPECT_EQ(r["data"], nullptr) << command;
    }
    EXPECT_EQ(reply("scrcpy_link_record_stop", {{"path", (dir() / "a.mp4").string()}})["error"], "当前没有录屏。");
  }
};

TEST_F(LinkAbsentDevice, StandInAnswersAsAdbDoes) {
  set("FAKE_ADB_ABSENT_SERIAL", kAbsent);
  expect_each_answers_absent(kAbsent, Json::object());
  // The uninstall asked adb for the device first and never reached the uninstall, which waits.
  for (const auto& call : calls()) EXPECT_EQ(call.find("uninstall"), std::string::npos) << call;
}

// The real adb client with its own server on a free port of this machine (no device is
// attached here), its files (key, log) kept in the test's folder and its scan for emulators off.
TEST_F(LinkAbsentDevice, RealAdbAnswersAtOnce) {
  if (!fs::exists("/usr/bin/adb")) GTEST_SKIP() << "adb is installed by scripts/install-deps";
  const auto adb = dir() / "AndroidSDK" / "platform-tools" / "adb";
  testing::write_shell_program(adb, "HOME='" + dir().string() + "' TMPDIR='" + dir().string() +
                                        "' ADB_LOCAL_TRANSPORT_MAX_PORT=5553 exec /usr/bin/adb \"$@\"\n");
  const int port = testing::free_loopback_port();
  struct ServerEnd {
    fs::path adb;
    int port;
    ~ServerEnd() {
      try {
        adb::run_adb_capture(adb, {"-P", std::to_string(port), "kill-server"}, std::chrono::seconds(20));
      } catch (const util::Error&) {
      }
    }
  } server_end{adb, port};
  expect_each_answers_absent(kAbsent, {{"adbPort", port}});
  // The answers were the real server's: it logs into the test's folder.
  EXPECT_TRUE(fs::exists(dir() / ("adb." + std::to_string(::getuid()) + ".log")));
}

// A device that is there: the uninstall costs one question to the adb server before it; the
// recording and the display add nothing when their queries answer; a recording whose size
// query fails on the device still starts, without a size, once adb said the device is there.
TEST_F(LinkAbsentDevice, PresentDeviceServedAsBefore) {
  EXPECT_EQ(reply("scrcpy_link_uninstall", {{"serial", "S1"}, {"package", "com.a"}})["message"], "Success\n");
  EXPECT_EQ(calls(), (std::vector<std::string>{"-s\tS1\tget-state", "-s\tS1\tuninstall\tcom.a"}));

  clear_calls();
  auto display = reply("scrcpy_link_display", {{"serial", "S1"}});
  EXPECT_EQ(display["data"]["detail"], "Physical size: 1080x2400\nPhysical density: 440");
  EXPECT_EQ(calls(), (std::vector<std::string>{"-s\tS1\tshell\twm size", "-s\tS1\tshell\twm density"}));

  clear_calls();
  set("FAKE_ADB_SHELL_FAIL", "wm size");
  auto started = reply("scrcpy_link_record_start", {{"serial", "S1"}});
  ASSERT_EQ(started["success"], true) << started.dump();
  const auto device_path = started["message"].get<std::string>();
  // The recorder is not waited for; it writes its id once it runs.
  const auto pid_file = dir() / "fake-state" / "screenrecord.pid";
  for (int i = 0; i < 100 && !fs::exists(pid_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(calls(), (std::vector<std::string>{"-s\tS1\tshell\twm size", "-s\tS1\tget-state",
                                               "-s\tS1\tshell\tscreenrecord\t--bit-rate\t4000000\t" + device_path}));
  set("FAKE_ADB_FAIL", "pull");
  EXPECT_EQ(reply("scrcpy_link_record_stop", {{"path", (dir() / "a.mp4").string()}})["error"],
            "error: simulated failure of pull\n");

  // A size or density query that fails on the device is the reply's failure, in its words.
  for (const char* failing : {"wm size", "wm density"}) {
    set("FAKE_ADB_SHELL_FAIL", failing);
    auto r = reply("scrcpy_link_display", {{"serial", "S1"}});
    EXPECT_EQ(r, (Json{{"success", false}, {"message", nullptr},
                       {"error", std::string("error: simulated device failure of ") + failing + "\n"},
                       {"output", nullptr}, {"data", nullptr}}))
        << failing;
  }
}

}  // namespace
}  // namespace halcyra::scrcpy_link
