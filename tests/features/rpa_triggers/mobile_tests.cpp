// The mobile nodes' adb work against a stand-in adb in the app's SDK folder (no device runs
// here): the device choice, the arguments of taps, swipes and long presses, the stop signal,
// and the screenshot file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "features/rpa_triggers/mobile.hpp"
#include "platform/image/image_codec.hpp"
#include "tests/support/process_table.hpp"
#include "tests/support/test_support.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

namespace halcyra::rpa_triggers {
namespace {

namespace fs = std::filesystem;

class MobileTasks : public ::testing::Test {
 protected:
  // An adb that lists the devices given and writes each call's arguments to calls.txt.
  void fake_adb(const std::string& devices) {
    fs::path dir = app_.data_dir() / "AndroidSDK" / "platform-tools";
    fs::create_directories(dir);
    util::write_file(dir / "devices.txt", "List of devices attached\n" + devices);
    std::string script = "#!/bin/sh\nd=\"$(dirname \"$0\")\"\n"
                         "if [ \"$1\" = devices ]; then cat \"$d/devices.txt\"; exit 0; fi\n"
                         "echo \"$*\" >> \"$d/calls.txt\"\n"
                         "case \"$*\" in *screencap*) cat \"$d/screen.bin\" ;; *fail*) echo 'no such app' >&2; "
                         "exit 3 ;; esac\n";
    util::write_file(dir / "adb", script);
    util::write_file(dir / "screen.bin", small_png());
    ::chmod((dir / "adb").c_str(), 0755);
  }
  // A whole PNG, `side` pixels square, of noise (so it does not compress) or flat.
  static std::string small_png(std::uint32_t side = 3, bool noise = false) {
    platform::RgbaImage image;
    image.width = side;
    image.height = side;
    image.pixels.assign(std::size_t(side) * side * 4, '\x40');
    std::uint32_t state = 2463534242u;
    for (char& byte : image.pixels) {
      if (!noise) break;
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      byte = static_cast<char>(state & 0xff);
    }
    return platform::encode_png(image);
  }
  std::string calls() {
    fs::path file = app_.data_dir() / "AndroidSDK" / "platform-tools" / "calls.txt";
    return fs::exists(file) ? util::read_file(file) : "";
  }
  template <class F>
  std::string failure_of(F&& work) {
    try {
      work();
      return "(no failure)";
    } catch (const util::Error& e) {
      return e.what();
    }
  }

  halcyra::testing::TestApp app_{false};
  std::stop_source stop_;
};

TEST_F(MobileTasks, GesturesRunTheirAdbArguments) {
  fake_adb("emulator-5554\tdevice\n");
  rpa_mobile_tap(app_.app(), "", -5, 10, stop_.get_token());
  rpa_mobile_swipe(app_.app(), " emulator-5554 ", 1, 2, 3, 4, 0, stop_.get_token());
  rpa_mobile_swipe(app_.app(), "emulator-5554", 1, 2, 3, 4, 20000, stop_.get_token());
  rpa_mobile_swipe(app_.app(), "emulator-5554", 1, 2, 3, 4, 300, stop_.get_token());
  rpa_mobile_long_press(app_.app(), "", 540, 1200, stop_.get_token());
  EXPECT_EQ(calls(),
            "-s emulator-5554 shell input tap -5 10\n"
            "-s emulator-5554 shell input swipe 1 2 3 4 50\n"
            "-s emulator-5554 shell input swipe 1 2 3 4 10000\n"
            "-s emulator-5554 shell input swipe 1 2 3 4 300\n"
            "-s emulator-5554 shell input swipe 540 1200 540 1200 800\n");
  EXPECT_EQ(rpa_mobile_adb_task(app_.app(), {"", {"shell", "echo"}, stop_.get_token()}), "");
  EXPECT_TRUE(failure_of([&] {
                rpa_mobile_adb_task(app_.app(), {"", {"shell", "fail"}, stop_.get_token()});
              }).find("no such app") != std::string::npos);
  stop_.request_stop();
  EXPECT_EQ(failure_of([&] { rpa_mobile_tap(app_.app(), "", 1, 1, stop_.get_token()); }), "流程已停止");
  EXPECT_EQ(calls().find("tap 1 1"), std::string::npos);
}

TEST_F(MobileTasks, TheDeviceIsChosenAmongTheOnlineOnes) {
  struct Case {
    const char* devices;
    const char* serial;
    std::string failure;
  } cases[] = {
      {"", "", "没有在线的安卓设备。请打开 USB 调试并连接设备。"},
      {"a\toffline\n", "", "没有在线的安卓设备。请打开 USB 调试并连接设备。"},
      {"a\tdevice\nb\tdevice\n", " ", "有多台设备，请指定序列号。"},
      {"a\tdevice\nb\tunauthorized\n", "b", "设备 b 不在线。"},
      {"a\tdevice\nb\tdevice\n", " b ", "(no failure)"},
  };
  for (const auto& c : cases) {
    fake_adb(c.devices);
    EXPECT_EQ(failure_of([&] { rpa_mobile_tap(app_.app(), c.serial, 1, 2, stop_.get_token()); }),
              c.failure)
        << c.devices;
  }
}

TEST_F(MobileTasks, AScreenshotIsWrittenIntoAFolderMadeForIt) {
  fake_adb("a\tdevice\n");
  const std::string path = (app_.data_dir() / "shots" / "new" / "x-screen.png").string();
  EXPECT_EQ(rpa_mobile_screenshot_to_file(app_.app(), "", path, stop_.get_token()), path);
  EXPECT_EQ(util::read_file(path), small_png());
  EXPECT_EQ(calls(), "-s a exec-out screencap -p\n");
  // A phone's screen of 1.4 MB arrives whole: binary bytes, every value among them.
  const std::string screen = small_png(600, true);
  ASSERT_GT(screen.size(), 1400000u);
  util::write_file(app_.data_dir() / "AndroidSDK" / "platform-tools" / "screen.bin", screen);
  EXPECT_EQ(rpa_mobile_screenshot_to_file(app_.app(), "", path, stop_.get_token()), path);
  EXPECT_EQ(util::read_file(path), screen);
}

// What is no picture saves nothing and fails with its reason: a line of text where the PNG
// should be (the console refuses the same), a PNG cut short or damaged, a failure whose only
// output is binary, a failure with no output at all. What a device prints before the picture is
// dropped, as the console does.
TEST_F(MobileTasks, AScreenshotThatIsNoPictureSavesNothing) {
  fake_adb("a\tdevice\n");
  const fs::path tools = app_.data_dir() / "AndroidSDK" / "platform-tools";
  const std::string path = (app_.data_dir() / "shots" / "x-screen.png").string();
  const std::string signature("\x89PNG\r\n\x1a\n", 8);
  const std::string png = small_png();
  util::write_file(tools / "screen.bin", "WARNING: linker noise\n" + png);
  EXPECT_EQ(rpa_mobile_screenshot_to_file(app_.app(), "", path, stop_.get_token()), path);
  EXPECT_EQ(util::read_file(path), png);
  fs::remove(path);

  std::string bad_sum = png;
  bad_sum[png.size() - 20] ^= 0x01;  // a byte of the last IDAT's data or its CRC
  const struct {
    const char* name;
    std::string screen;
    std::string failure;
  } pictures[] = {
      {"signature and 32 bytes", png.substr(0, 40), "手机截图失败：截屏不是完整的 PNG：在第 40 字节处截断，没有 IEND。"},
      {"cut inside its data", png.substr(0, 45), "手机截图失败：截屏不是完整的 PNG：块 IDAT 在第 45 字节处截断。"},
      {"signature then text", signature + "this is no picture at all, only text",
       "手机截图失败：截屏不是完整的 PNG：第 8 字节处不是 PNG 块。"},
      {"no IEND", png.substr(0, png.size() - 12), "手机截图失败：截屏不是完整的 PNG：在第 " +
                                                      std::to_string(png.size() - 12) + " 字节处截断，没有 IEND。"},
      {"a wrong checksum", bad_sum, "手机截图失败：截屏不是完整的 PNG：块 IDAT 的校验和不符。"},
  };
  for (const auto& c : pictures) {
    util::write_file(tools / "screen.bin", c.screen);
    EXPECT_EQ(failure_of([&] { rpa_mobile_screenshot_to_file(app_.app(), "", path, stop_.get_token()); }),
              c.failure)
        << c.name;
    EXPECT_FALSE(fs::exists(path)) << c.name;
  }

  struct Case {
    const char* name;
    std::string script;  // what the stand-in does for screencap
    std::string failure;
  } cases[] = {
      {"text", "echo 'error: device still authorizing'", "手机截图失败：截屏不是 PNG。"},
      {"binary, no stderr", "printf '\\001\\002\\003'; exit 1",
       "手机截图失败：（二进制输出，3 字节）"},
      {"silent", "exit 7", "手机截图失败：adb 失败，退出码 exit code: 7"},
  };
  for (const Case& c : cases) {
    util::write_file(tools / "adb", "#!/bin/sh\nd=\"$(dirname \"$0\")\"\n"
                                    "if [ \"$1\" = devices ]; then cat \"$d/devices.txt\"; exit 0; fi\n" +
                                        c.script + "\n");
    EXPECT_EQ(failure_of([&] { rpa_mobile_screenshot_to_file(app_.app(), "", path, stop_.get_token()); }),
              c.failure)
        << c.name;
    EXPECT_FALSE(fs::exists(path)) << c.name;
  }
  // An adb that says why it waits and hangs, part of a picture written: ended at the limit and
  // told by it and its words, nothing saved, nothing of it left.
  const std::string sleep = "7" + std::to_string(::getpid() % 100000) + "6";
  util::write_file(tools / "adb", "#!/bin/sh\nd=\"$(dirname \"$0\")\"\n"
                                  "if [ \"$1\" = devices ]; then cat \"$d/devices.txt\"; exit 0; fi\n"
                                  "printf '\\211PNG\\r\\n'; echo 'error: device offline' >&2\n"
                                  "exec sleep " + sleep + "\n");
  EXPECT_EQ(failure_of([&] {
              rpa_mobile_screenshot_to_file(app_.app(), "", path, stop_.get_token(),
                                            std::chrono::milliseconds(1000));
            }),
            "手机截图失败：adb 超过 1 秒未完成，已终止：error: device offline");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(halcyra::testing::count_processes_holding(sleep), 0);
}

}  // namespace
}  // namespace halcyra::rpa_triggers
