// The device commands against the stand-in adb: their refusals come first and run nothing,
// values reach the device's shell quoted as one word, and adb's answers become the replies.
#include <gtest/gtest.h>

#include "features/adb/adb.hpp"
#include "features/scrcpy/devices.hpp"
#include "features/scrcpy_link/actions.hpp"
#include "features/scrcpy_link/device_files.hpp"
#include "tests/features/scrcpy_link/support/link_fixture.hpp"
#include "util/error.hpp"

namespace halcyra::scrcpy_link {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing_support::LinkFixture;

std::string error_of(const Json& reply) {
  return reply["error"].is_string() ? reply["error"].get<std::string>() : "";
}

TEST(LinkDevicePaths, ChecksAndTheDeleteGuard) {
  struct Case {
    const char* path;
    const char* plain;      // device_path_check's answer, or its refusal
    const char* modifiable; // modifiable_device_path_check's answer, or its refusal
  } cases[] = {
      {" /sdcard/Download ", "/sdcard/Download", "/sdcard/Download"},
      {"/sdcard/a b/..c/a..b/.", "/sdcard/a b/..c/a..b/.", "/sdcard/a b/..c/a..b/."},
      {"/sdcard/x\n", "/sdcard/x", "/sdcard/x"},
      {"", "设备路径必须是绝对路径。", "设备路径必须是绝对路径。"},
      {"sdcard", "设备路径必须是绝对路径。", "设备路径必须是绝对路径。"},
      {"/sdcard/a\nb", "设备路径必须是绝对路径。", "设备路径必须是绝对路径。"},
      {"/sdcard/../data", "设备路径不能包含 ..。", "设备路径不能包含 ..。"},
      {"/sdcard/x/..", "设备路径不能包含 ..。", "设备路径不能包含 ..。"},
      // Every spelling of a top folder is refused, not only the exact text.
      {"/", "/", "不能改动这个目录。"},
      {"/sdcard", "/sdcard", "不能改动这个目录。"},
      {" /sdcard/ ", "/sdcard/", "不能改动这个目录。"},
      {"/sdcard/.", "/sdcard/.", "不能改动这个目录。"},
      {"//sdcard", "//sdcard", "不能改动这个目录。"},
      {"/sdcard//", "/sdcard//", "不能改动这个目录。"},
      {"/./sdcard/./", "/./sdcard/./", "不能改动这个目录。"},
      {"/storage/./emulated/0", "/storage/./emulated/0", "不能改动这个目录。"},
      {"/storage/emulated/0/", "/storage/emulated/0/", "不能改动这个目录。"},
      {"/storage//emulated", "/storage//emulated", "不能改动这个目录。"},
      {"/data/.", "/data/.", "不能改动这个目录。"},
      {"/system", "/system", "不能改动这个目录。"},
      {"///", "///", "不能改动这个目录。"},
      // The shared storage under its other names, in their other spellings.
      {"/storage/self/primary", "/storage/self/primary", "不能改动这个目录。"},
      {"/storage/self/primary/.", "/storage/self/primary/.", "不能改动这个目录。"},
      {"//storage/self//primary/", "//storage/self//primary/", "不能改动这个目录。"},
      {"/mnt/sdcard", "/mnt/sdcard", "不能改动这个目录。"},
      {"/mnt/./sdcard/", "/mnt/./sdcard/", "不能改动这个目录。"},
      {"/mnt/user/0/primary", "/mnt/user/0/primary", "不能改动这个目录。"},
      {"/mnt/user/10/emulated/10", "/mnt/user/10/emulated/10", "不能改动这个目录。"},
      {"/storage/emulated/10", "/storage/emulated/10", "不能改动这个目录。"},
      {"/mnt/runtime/default/emulated/0", "/mnt/runtime/default/emulated/0", "不能改动这个目录。"},
      {"/data/media/0/", "/data/media/0/", "不能改动这个目录。"},
      {"/storage/emulated/legacy", "/storage/emulated/legacy", "不能改动这个目录。"},
      {"/mnt", "/mnt", "不能改动这个目录。"},
      {"/storage/self/primary/DCIM", "/storage/self/primary/DCIM", "/storage/self/primary/DCIM"},
      {"/mnt/user/0/primary/a", "/mnt/user/0/primary/a", "/mnt/user/0/primary/a"},
      {"/storage/emulated/0a", "/storage/emulated/0a", "/storage/emulated/0a"},
      {"/storage/emulated/0/DCIM", "/storage/emulated/0/DCIM", "/storage/emulated/0/DCIM"},
      {"/sdcard/.hidden", "/sdcard/.hidden", "/sdcard/.hidden"},
  };
  auto answer = [](auto check, const char* path) {
    try {
      return check(path);
    } catch (const util::Error& e) {
      return std::string(e.what());
    }
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answer(adb::device_path_check, c.path), c.plain) << c.path;
    EXPECT_EQ(answer(adb::modifiable_device_path_check, c.path), c.modifiable) << c.path;
  }
}

TEST(LinkDeviceOrder, KindsAndStableOrder) {
  EXPECT_EQ(scrcpy::serial_kind("emulator-5554"), 2);
  EXPECT_EQ(scrcpy::serial_kind("emulator-5554:1"), 2);
  EXPECT_EQ(scrcpy::serial_kind("192.168.1.20:5555"), 1);
  EXPECT_EQ(scrcpy::serial_kind("Emulator-5554"), 0);
  EXPECT_EQ(scrcpy::serial_kind("emulator5554"), 0);
  std::vector<std::string> serials{"192.168.1.20:5555", "emulator-5554", "A1", "10.0.0.2:5555", "B2"};
  scrcpy::sort_serials_by_kind(serials);
  EXPECT_EQ(serials, (std::vector<std::string>{"A1", "B2", "192.168.1.20:5555", "10.0.0.2:5555", "emulator-5554"}));
  auto devices = scrcpy::parse_adb_devices(
      "List of devices attached\r\nemulator-5554\tdevice\r\nR58\tunauthorized\r\n\r\nX\r\n10.0.0.2:5555\tdevice extra\r\n");
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[1].state, "unauthorized");
  EXPECT_EQ(scrcpy::online_serials_by_kind(devices), (std::vector<std::string>{"10.0.0.2:5555", "emulator-5554"}));
}

TEST(LinkDeviceOrder, WorkflowDeviceChoice) {
  const std::vector<scrcpy::AdbDevice> one{{"emulator-5554", "device"}, {"R58", "unauthorized"}};
  const std::vector<scrcpy::AdbDevice> two{{"A", "device"}, {"B", "device"}};
  struct Case {
    const std::vector<scrcpy::AdbDevice>* devices;
    std::optional<std::string> requested;
    std::string answer;
  } cases[] = {
      {&one, std::nullopt, "emulator-5554"},
      {&one, std::string("   "), "emulator-5554"},
      {&one, std::string(" emulator-5554 "), "emulator-5554"},
      {&one, std::string("R58"), "设备 R58 不在线。"},
      {&two, std::nullopt, "有多台设备，请指定序列号。"},
      {&two, std::string("B"), "B"},
      {nullptr, std::nullopt, "没有在线的安卓设备。请打开 USB 调试并连接设备。"},
  };
  const std::vector<scrcpy::AdbDevice> none;
  for (const auto& c : cases) {
    std::string got;
    try {
      got = scrcpy::choose_rpa_device(c.devices ? *c.devices : none, c.requested);
    } catch (const util::Error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.answer) << c.requested.value_or("(none)");
  }
}

using LinkDeviceCommands = LinkFixture;

// Bad serials, paths, packages and APK files are answered with their texts and run no adb.
TEST_F(LinkDeviceCommands, RefusalsRunNothing) {
  const auto apk_dir = dir() / "apks";
  fs::create_directories(apk_dir / "folder.apk");
  std::ofstream(apk_dir / "app.txt") << "x";
  struct Case {
    const char* command;
    Json args;
    const char* error;
  } cases[] = {
      {"scrcpy_link_display", {{"serial", " \t"}}, "先选择设备。"},
      {"scrcpy_link_display_reset", {{"serial", ""}}, "先选择设备。"},
      {"scrcpy_link_network", {{"serial", " "}, {"action", "bogus"}}, "先选择设备。"},
      {"scrcpy_link_network", {{"serial", "S1"}, {"action", "USB"}}, "未知的网络动作。"},
      {"scrcpy_link_network", {{"serial", "S1"}, {"action", " usb"}}, "未知的网络动作。"},
      {"scrcpy_link_wifi", {{"serial", "S1"}, {"ssid", " \u3000"}, {"password", "x"}}, "Wi-Fi 名称不能为空。"},
      {"scrcpy_link_files", {{"serial", "S1"}, {"path", "sdcard"}}, "设备路径必须是绝对路径。"},
      {"scrcpy_link_files", {{"serial", "S1"}, {"path", "/sdcard/../x"}}, "设备路径不能包含 ..。"},
      {"scrcpy_link_delete_file", {{"serial", "S1"}, {"path", "/sdcard/."}}, "不能改动这个目录。"},
      {"scrcpy_link_delete_file", {{"serial", "S1"}, {"path", "//storage/emulated/0/"}}, "不能改动这个目录。"},
      {"scrcpy_link_delete_file", {{"serial", ""}, {"path", "/sdcard/x"}}, "先选择设备。"},
      {"scrcpy_link_rename_file", {{"serial", "S1"}, {"path", "/sdcard/a"}, {"target", "/sdcard//"}}, "不能改动这个目录。"},
      {"scrcpy_link_rename_file", {{"serial", "S1"}, {"path", "/data"}, {"target", "/sdcard/b"}}, "不能改动这个目录。"},
      {"scrcpy_link_push", {{"serial", "S1"}, {"localPath", (apk_dir / "none").string()}, {"devicePath", "/sdcard/x"}}, "本地文件不存在。"},
      {"scrcpy_link_push", {{"serial", "S1"}, {"localPath", apk_dir.string()}, {"devicePath", "/sdcard/x"}}, "本地文件不存在。"},
      {"scrcpy_link_push", {{"serial", "S1"}, {"localPath", (apk_dir / "app.txt").string()}, {"devicePath", "x"}}, "设备路径必须是绝对路径。"},
      {"scrcpy_link_pull", {{"serial", "S1"}, {"devicePath", "/sdcard/x"}, {"localPath", (apk_dir / "no" / "x").string()}}, "本地目录不存在。"},
      {"scrcpy_link_install", {{"serial", "S1"}, {"path", (apk_dir / "app.txt").string()}}, "请选择 APK 文件。"},
      {"scrcpy_link_install", {{"serial", "S1"}, {"path", (apk_dir / "folder.apk").string()}}, "请选择 APK 文件。"},
      {"scrcpy_link_install", {{"serial", "S1"}, {"path", (apk_dir / "missing.APK").string()}}, "请选择 APK 文件。"},
      {"scrcpy_link_uninstall", {{"serial", "S1"}, {"package", " "}}, "包名不合法。"},
      {"scrcpy_link_uninstall", {{"serial", "S1"}, {"package", "com.x;rm -rf /"}}, "包名不合法。"},
      {"scrcpy_link_uninstall", {{"serial", "S1"}, {"package", "com-x"}}, "包名不合法。"},
      {"scrcpy_link_uninstall", {{"serial", " "}, {"package", "com.x"}}, "先选择设备。"},
      {"scrcpy_link_apps", {{"serial", ""}}, "先选择设备。"},
      {"scrcpy_link_screencap", {{"serial", ""}}, "先选择设备。"},
      {"scrcpy_link_record_start", {{"serial", " "}}, "先选择设备。"},
  };
  for (const auto& c : cases) {
    auto r = reply(c.command, c.args);
    EXPECT_EQ(r, (Json{{"success", false}, {"message", nullptr}, {"error", c.error}, {"output", nullptr}, {"data", nullptr}}))
        << c.command << " " << c.args.dump();
  }
  EXPECT_EQ(calls(), std::vector<std::string>{});
  // A port out of range is the framework's refusal; nothing runs either.
  EXPECT_FALSE(invoke("scrcpy_link_display", {{"serial", "S1"}, {"adbPort", 70000}}).ok);
  EXPECT_EQ(calls(), std::vector<std::string>{});
}

// The device commands share their reads (the serial, the command's own texts, the adb
// server): a bad call is refused under the first key in that order, and nothing runs.
TEST_F(LinkDeviceCommands, ArgumentsAreRefusedInTheirOrder) {
  struct Case {
    const char* command;
    Json args;
    const char* key;
    bool missing;
  } cases[] = {
      {"scrcpy_link_network", Json::object(), "serial", true},
      {"scrcpy_link_network", {{"serial", "S1"}, {"adbPort", "x"}}, "action", true},
      {"scrcpy_link_network", {{"serial", "S1"}, {"action", "usb"}, {"adbPort", "x"}}, "adbPort", false},
      {"scrcpy_link_display", {{"adbHost", 1}}, "serial", true},
      {"scrcpy_link_display", {{"serial", "S1"}, {"adbHost", 1}, {"adbPort", "x"}}, "adbHost", false},
      {"scrcpy_link_pull", {{"serial", "S1"}}, "devicePath", true},
      {"scrcpy_link_pull", {{"serial", "S1"}, {"devicePath", "/sdcard/x"}}, "localPath", true},
      {"scrcpy_link_push", {{"serial", "S1"}, {"devicePath", "/sdcard/x"}}, "localPath", true},
      {"scrcpy_link_rename_file", {{"serial", "S1"}, {"path", "/sdcard/a"}, {"adbPort", 70000}}, "target", true},
      {"scrcpy_link_preview", {{"serial", "S1"}, {"adbPort", "x"}}, "adbPort", false},
      {"scrcpy_link_preview", {{"serial", "S1"}}, "refresh", true},
      {"scrcpy_link_pair", {{"code", "123456"}}, "address", true},
      {"scrcpy_link_shell", {{"serial", "S1"}, {"adbHost", 1}}, "command", true},
  };
  for (const auto& c : cases) {
    auto r = invoke(c.command, c.args);
    ASSERT_FALSE(r.ok) << c.command << " " << c.args.dump();
    const std::string prefix =
        std::string("invalid args `") + c.key + "` for command `" + c.command + "`: ";
    if (c.missing)
      EXPECT_EQ(r.error, prefix + "command " + c.command + " missing required key " + c.key);
    else
      EXPECT_EQ(r.error.rfind(prefix, 0), 0u) << r.error;
  }
  EXPECT_EQ(calls(), std::vector<std::string>{});
}

TEST_F(LinkDeviceCommands, ValuesReachTheDeviceQuoted) {
  auto r = reply("scrcpy_link_wifi", {{"serial", " S1 "}, {"ssid", " it's $HOME; x "}, {"password", " p'w d "},
                                      {"adbHost", "127.0.0.1"}, {"adbPort", 5037}});
  EXPECT_EQ(r["message"], "已发送连接 Wi-Fi。");
  reply("scrcpy_link_wifi", {{"serial", "S1"}, {"ssid", "Open"}, {"password", "  "}});
  reply("scrcpy_link_delete_file", {{"serial", "S1"}, {"path", " /sdcard/it's here "}});
  reply("scrcpy_link_rename_file", {{"serial", "S1"}, {"path", "/sdcard/a"}, {"target", "/sdcard/b c"}});
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "-H\t127.0.0.1\t-P\t5037\t-s\tS1\tshell\tsvc wifi enable",
                         "-H\t127.0.0.1\t-P\t5037\t-s\tS1\tshell\tcmd wifi connect-network 'it'\\''s $HOME; x' wpa2 'p'\\''w d'",
                         "-s\tS1\tshell\tsvc wifi enable",
                         "-s\tS1\tshell\tcmd wifi connect-network 'Open' open",
                         "-s\tS1\tshell\trm -rf '/sdcard/it'\\''s here'",
                         "-s\tS1\tshell\tmv '/sdcard/a' '/sdcard/b c'",
                     }));
  // "svc wifi enable" failing stops before the connect.
  clear_calls();
  set("FAKE_ADB_SHELL_FAIL", "svc wifi");
  EXPECT_EQ(error_of(reply("scrcpy_link_wifi", {{"serial", "S1"}, {"ssid", "N"}, {"password", ""}})),
            "error: simulated device failure of svc wifi enable\n");
  EXPECT_EQ(calls().size(), 1u);
}

TEST_F(LinkDeviceCommands, FollowOrderQuotingAndFailures) {
  set("FAKE_ADB_DEVICES",
      "List of devices attached\n10.0.0.7:5555\tdevice\nemulator-5554\tdevice\nSRC\tdevice\nUSB2\tdevice\nOFF\toffline\n");
  const Json text_request{{"serial", " SRC "}, {"kind", "text"}, {"text", "it's a b"}};
  EXPECT_EQ(reply("scrcpy_link_follow", {{"request", text_request}})["message"], "跟随未打开。");
  EXPECT_EQ(calls(), std::vector<std::string>{});
  reply("scrcpy_link_set_follow", {{"enabled", true}});
  EXPECT_EQ(reply("scrcpy_link_follow", {{"request", text_request}})["message"], "已同步到 3 台设备。");
  const std::string typed = "shell\tinput text 'it'\\''s%sa%sb'";
  EXPECT_EQ(calls(), (std::vector<std::string>{"devices", "-s\tUSB2\t" + typed, "-s\t10.0.0.7:5555\t" + typed,
                                               "-s\temulator-5554\t" + typed}));
  // A refused action touches no device; the list was read first.
  struct Case {
    Json request;
    const char* error;
  } refusals[] = {
      {{{"serial", "SRC"}, {"kind", "tap"}, {"x", 20001}, {"y", 0}}, "坐标不合法。"},
      {{{"serial", "SRC"}, {"kind", "tap"}, {"x", 5}}, "坐标不合法。"},
      {{{"serial", "SRC"}, {"kind", "swipe"}, {"x", 1}, {"y", 1}, {"x2", -1}, {"y2", 1}}, "坐标不合法。"},
      {{{"serial", "SRC"}, {"kind", "key"}}, "缺少按键。"},
      {{{"serial", "SRC"}, {"kind", "key"}, {"keycode", 301}}, "按键不合法。"},
      {{{"serial", "SRC"}, {"kind", "text"}, {"text", ""}}, "没有要同步的文字。"},
      {{{"serial", "SRC"}, {"kind", "Tap"}}, "未知的跟随动作。"},
  };
  for (const auto& c : refusals) {
    clear_calls();
    EXPECT_EQ(error_of(reply("scrcpy_link_follow", {{"request", c.request}})), c.error);
    EXPECT_EQ(calls(), std::vector<std::string>{"devices"});
  }
  FollowRequest swipe;
  swipe.kind = "swipe";
  swipe.x = 10, swipe.y = 20, swipe.x2 = 30, swipe.y2 = 40;
  EXPECT_EQ(follow_shell_command(swipe), "input swipe 10 20 30 40 300");
  swipe.kind = "tap", swipe.x = 20000, swipe.y = 20000;
  EXPECT_EQ(follow_shell_command(swipe), "input tap 20000 20000");
  // One failing device is named; a hung one is cut off at the send limit and the rest still
  // receive the action.
  clear_calls();
  set("FAKE_ADB_FAIL_SERIAL", "10.0.0.7:5555");
  set("FAKE_ADB_HANG_SERIAL", "USB2");
  FollowRequest key;
  key.serial = "SRC";
  key.kind = "key";
  key.keycode = 4;
  const auto started = std::chrono::steady_clock::now();
  auto r = follow_to_other_devices(app_.app(), key, std::chrono::milliseconds(1500));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_FALSE(r.success);
  EXPECT_EQ(*r.error, "USB2: ……adb 超过 1500 毫秒未完成，已终止\n10.0.0.7:5555: error: device refused on "
                     "10.0.0.7:5555");
  EXPECT_EQ(calls().back(), "-s\temulator-5554\tshell\tinput keyevent 4");
}

// The request is read whole before anything runs: a bad one is the framework's refusal.
TEST_F(LinkDeviceCommands, FollowRequestReading) {
  struct Case {
    Json request;
    bool readable;
  } cases[] = {
      {{{"serial", "A"}, {"kind", "tap"}, {"x", 10}, {"y", 20}}, true},
      {{{"serial", "A"}, {"kind", "key"}, {"keycode", nullptr}, {"Serial", "B"}}, true},
      {{{"serial", "A"}, {"kind", "tap"}, {"x", -5}}, true},
      {Json::array({"A", "tap", nullptr, 1, 2, nullptr, nullptr, nullptr, nullptr, nullptr}), true},
      {Json::array({"A", "tap", nullptr, 1, 2, nullptr, nullptr, nullptr, nullptr}), false},
      {{{"serial", "A"}}, false},
      {{{"Serial", "A"}, {"kind", "tap"}}, false},
      {{{"serial", "A"}, {"kind", "tap"}, {"x", 10.5}}, false},
      {{{"serial", "A"}, {"kind", "tap"}, {"x", 2147483648LL}}, false},
      {{{"serial", "A"}, {"kind", "tap"}, {"adbPort", 70000}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(invoke("scrcpy_link_follow", {{"request", c.request}}).ok, c.readable) << c.request.dump();
  EXPECT_EQ(calls(), std::vector<std::string>{});  // follow is off: nothing ran for the readable ones either
}

TEST_F(LinkDeviceCommands, DisplayNetworkAndApps) {
  set("FAKE_ADB_WM_DENSITY", "Physical density: 440\nOverride density: 400\n");
  EXPECT_EQ(reply("scrcpy_link_display", {{"serial", " S1 "}})["data"],
            (Json{{"overridden", true},
                  {"size", "Physical size: 1080x2400"},
                  {"density", "Physical density: 440\nOverride density: 400"},
                  {"detail", "Physical size: 1080x2400\nPhysical density: 440\nOverride density: 400"}}));
  set("FAKE_ADB_SHELL_FAIL", "wm size reset");
  EXPECT_EQ(error_of(reply("scrcpy_link_display_reset", {{"serial", "S1"}})),
            "error: simulated device failure of wm size reset\n");
  EXPECT_EQ(calls().back(), "-s\tS1\tshell\twm size reset");

  clear_calls();
  EXPECT_EQ(reply("scrcpy_link_network", {{"serial", "S1"}, {"action", "usb"}})["message"], "已切回 USB。");
  EXPECT_EQ(reply("scrcpy_link_network", {{"serial", "1.2.3.4:5555"}, {"action", "usb"}})["message"], "网络端口已关闭。");
  set("FAKE_ADB_ROUTE", "1.1.1.1 via 10.0.0.1 dev wlan0 src 10.0.0.9, uid 0\n");
  EXPECT_EQ(reply("scrcpy_link_network", {{"serial", "S1"}, {"action", "tcpip"}})["success"], true);
  EXPECT_EQ(calls(), (std::vector<std::string>{"-s\tS1\tusb", "-s\t1.2.3.4:5555\tusb", "disconnect\t1.2.3.4:5555",
                                               "-s\tS1\ttcpip\t5555", "-s\tS1\tshell\tip -4 route get 1.1.1.1",
                                               "connect\t10.0.0.9:5555"}));
  set("FAKE_ADB_ROUTE", "1.1.1.1 dev wlan0 src\n");
  EXPECT_EQ(error_of(reply("scrcpy_link_network", {{"serial", "S1"}, {"action", "tcpip"}})), "读不到设备的网络地址。");

  set("FAKE_ADB_PACKAGES", "package:com.a\r\npackage:\nnot a package\n  package:org.b_c  \n");
  EXPECT_EQ(reply("scrcpy_link_apps", {{"serial", "S1"}})["data"],
            (Json::array({Json{{"id", "com.a"}, {"name", "com.a"}}, Json{{"id", "org.b_c"}, {"name", "org.b_c"}}})));
  const auto apk = dir() / "App.APK";
  std::ofstream(apk) << "apk";
  clear_calls();
  EXPECT_EQ(reply("scrcpy_link_install", {{"serial", "S1"}, {"path", apk.string()}})["message"], "Success\n");
  EXPECT_EQ(reply("scrcpy_link_uninstall", {{"serial", "S1"}, {"package", " com.a "}})["message"], "Success\n");
  EXPECT_EQ(calls(), (std::vector<std::string>{"-s\tS1\tinstall\t-r\t" + apk.string(), "-s\tS1\tget-state",
                                               "-s\tS1\tuninstall\tcom.a"}));
}

// The listing script runs in a real shell over a folder that stands for the device.
TEST_F(LinkDeviceCommands, FileManager) {
  const auto root = dir() / "device";
  fs::create_directories(root / "sdcard" / "Sub dir");
  std::ofstream(root / "sdcard" / "it's.txt") << "12345";
  std::ofstream(root / "sdcard" / ".hidden") << "";
  fs::create_symlink(root / "sdcard" / "Sub dir", root / "sdcard" / "link");
  set("FAKE_ADB_ROOT", root.string());
  auto listed = reply("scrcpy_link_files", {{"serial", "S1"}, {"path", " "}});
  ASSERT_TRUE(listed["success"].get<bool>()) << listed.dump();
  std::map<std::string, Json> by_name;
  for (auto& e : listed["data"]) by_name[e["name"].get<std::string>()] = e;
  ASSERT_EQ(by_name.size(), 4u) << listed.dump();
  EXPECT_EQ(by_name["it's.txt"]["path"], "/sdcard/it's.txt");
  EXPECT_EQ(by_name["it's.txt"]["type"], "file");
  EXPECT_EQ(by_name["it's.txt"]["size"], 5);
  EXPECT_GT(by_name["it's.txt"]["mtime"].get<std::int64_t>(), 1600000000);
  EXPECT_EQ(by_name["Sub dir"]["type"], "directory");
  EXPECT_EQ(by_name["link"]["type"], "directory");
  EXPECT_EQ(by_name[".hidden"]["size"], 0);
  auto missing = reply("scrcpy_link_files", {{"serial", "S1"}, {"path", "/nope"}});
  EXPECT_EQ(error_of(missing), "不是目录: " + root.string() + "/nope\n");

  auto parsed = parse_device_listing("file\t+7\t-3\ta\tb\r\ndirectory\tx\t99999999999999999999\td\nlink\t1\t1\tl\nfile\t1\t1\t\n", "/");
  EXPECT_EQ(json::encode(parsed), (Json::array({Json{{"name", "a\tb"}, {"path", "/a\tb"}, {"type", "file"}, {"size", 7}, {"mtime", -3}},
                                                Json{{"name", "d"}, {"path", "/d"}, {"type", "directory"}, {"size", 0}, {"mtime", 0}}})));

  const auto local = dir() / "up.bin";
  std::ofstream(local) << "x";
  clear_calls();
  EXPECT_EQ(reply("scrcpy_link_push", {{"serial", "S1"}, {"localPath", local.string()}, {"devicePath", " /sdcard/Download "}})["message"],
            "上传完成。");
  EXPECT_EQ(reply("scrcpy_link_pull", {{"serial", "S1"}, {"devicePath", "/sdcard"}, {"localPath", (dir() / "down.bin").string()}})["message"],
            "/sdcard: 1 file pulled.\n");
  EXPECT_EQ(util::read_file(dir() / "down.bin"), "pulled /sdcard");
  EXPECT_EQ(calls(), (std::vector<std::string>{"-s\tS1\tpush\t" + local.string() + "\t/sdcard/Download",
                                               "-s\tS1\tpull\t/sdcard\t" + (dir() / "down.bin").string()}));
}

// Six steps always; a failing one leaves the later ones to run.
TEST_F(LinkDeviceCommands, DiagnosisRunsAllSixSteps) {
  set("FAKE_ADB_FAIL", "version");
  set("FAKE_ADB_DEVICES", "List of devices attached\nS1\tdevice\n");
  auto r = reply("scrcpy_link_diagnose", {{"adbPort", 5039}});
  ASSERT_TRUE(r["success"].get<bool>());
  const auto& steps = r["data"];
  ASSERT_EQ(steps.size(), 6u);
  std::vector<std::string> keys;
  for (const auto& s : steps) keys.push_back(s["key"].get<std::string>());
  EXPECT_EQ(keys, (std::vector<std::string>{"platform", "adbFile", "adbVersion", "serverJar", "port5037", "devices"}));
  EXPECT_EQ(steps[0], (Json{{"key", "platform"}, {"title", "系统"}, {"ok", true}, {"output", "linux"}}));
  EXPECT_EQ(steps[1]["ok"], true);
  EXPECT_EQ(steps[2], (Json{{"key", "adbVersion"}, {"title", "adb 版本"}, {"ok", false},
                            {"output", "error: simulated failure of version"}}));
  EXPECT_EQ(steps[5], (Json{{"key", "devices"}, {"title", "设备"}, {"ok", true}, {"output", "List of devices attached\nS1\tdevice"}}));
  EXPECT_EQ(calls(), (std::vector<std::string>{"-P\t5039\tversion", "-P\t5039\tdevices"}));
}

}  // namespace
}  // namespace halcyra::scrcpy_link
