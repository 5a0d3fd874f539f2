// Screenshots, previews, saved bytes and the screen recording against the stand-in adb, with
// the real ffmpeg making the fixture video and converting the recording.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <iostream>
#include <thread>

#include "features/adb/adb.hpp"
#include "features/scrcpy_link/capture.hpp"
#include "platform/image/image_codec.hpp"
#include "platform/process/child_process.hpp"
#include "platform/image/jpeg_size.hpp"
#include "tests/features/scrcpy_link/support/link_fixture.hpp"
#include "util/base64.hpp"
#include "util/hash.hpp"

namespace halcyra::scrcpy_link {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing_support::LinkFixture;

const std::string kSignature("\x89PNG\r\n\x1a\n", 8);

using LinkCapture = LinkFixture;

std::string phone_screen_png(std::uint32_t noisy_rows);

TEST_F(LinkCapture, ScreenshotDropsWhatComesBeforeThePng) {
  const auto shot = dir() / "shot.bin";
  const std::string png = phone_screen_png(1);
  util::write_file(shot, "WARNING: linker noise\r\n" + png);
  set("FAKE_ADB_SCREENCAP", shot.string());
  auto r = reply("scrcpy_link_screencap", {{"serial", " S1 "}, {"adbPort", 5037}});
  EXPECT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(util::base64_decode(r["output"].get<std::string>()), png);
  EXPECT_EQ(calls(), std::vector<std::string>{"-P\t5037\t-s\tS1\texec-out\tscreencap\t-p"});
  util::write_file(shot, "no picture here");
  EXPECT_EQ(reply("scrcpy_link_screencap", {{"serial", "S1"}})["error"], "截屏不是 PNG。");
  // A picture cut short is none either, and says where it was cut.
  util::write_file(shot, kSignature + "rest of the picture");
  EXPECT_EQ(reply("scrcpy_link_screencap", {{"serial", "S1"}})["error"],
            "截屏不是完整的 PNG：第 8 字节处不是 PNG 块。");
  set("FAKE_ADB_FAIL", "exec-out");
  EXPECT_EQ(reply("scrcpy_link_screencap", {{"serial", "S1"}})["error"], "error: simulated failure of exec-out\n");
  std::string failure;
  EXPECT_EQ(adb::screencap_png(kSignature.substr(0, 7), failure), std::nullopt);
  EXPECT_EQ(failure, "截屏不是 PNG。");
  EXPECT_EQ(adb::screencap_png(png.substr(0, png.size() - 1), failure), std::nullopt);
  EXPECT_EQ(failure, "截屏不是完整的 PNG：块 IEND 在第 " + std::to_string(png.size() - 1) + " 字节处截断。");
}

// A 1080x2400 screen as PNG with `noisy_rows` rows of pixels that do not compress (the rest
// flat), so its size is about noisy_rows x 4,375 bytes, as a busy phone screen's is.
std::string phone_screen_png(std::uint32_t noisy_rows) {
  platform::RgbaImage image;
  image.width = 1080;
  image.height = 2400;
  image.pixels.assign(std::size_t(1080) * 2400 * 4, '\x40');
  std::uint32_t state = 2463534242u;
  for (std::size_t i = 0; i < std::size_t(1080) * 4 * noisy_rows; ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    image.pixels[i] = static_cast<char>(state & 0xff);
  }
  return platform::encode_png(image);
}

// A phone's screen arrives whole, past the console's text cap of 800,004 bytes; only a picture
// past the budget is refused, with a text naming it and none of its bytes.
TEST_F(LinkCapture, ScreenshotsComeWholeUpToThePictureBudget) {
  const auto shot = dir() / "shot.png";
  set("FAKE_ADB_SCREENCAP", shot.string());
  struct Case {
    std::uint32_t noisy_rows;
    std::size_t at_least, at_most;
  } cases[] = {{318, 1385000, 1395000}, {107, 475000, 485000}};
  for (const auto& c : cases) {
    const auto png = phone_screen_png(c.noisy_rows);
    SCOPED_TRACE(png.size());
    ASSERT_GE(png.size(), c.at_least);
    ASSERT_LE(png.size(), c.at_most);
    std::cout << "screenshot of " << png.size() << " bytes\n";
    util::write_file(shot, png);
    auto r = reply("scrcpy_link_screencap", {{"serial", "S1"}});
    ASSERT_EQ(r["success"], true) << r.dump().substr(0, 300);
    EXPECT_EQ(util::base64_decode(r["output"].get<std::string>()), png);
    auto preview = reply("scrcpy_link_preview", {{"serial", "S1"}, {"refresh", true}});
    ASSERT_EQ(preview["success"], true) << preview.dump().substr(0, 300);
    EXPECT_EQ(platform::jpeg_picture_size(util::base64_decode(preview["output"].get<std::string>())),
              (std::pair<std::uint32_t, std::uint32_t>{240, 533}));
  }
  // One byte past the budget, the picture's bytes unread (a file of holes).
  {
    util::write_file(shot, kSignature);
    fs::resize_file(shot, adb::kAdbPictureBudget + 1);
  }
  for (const char* command : {"scrcpy_link_screencap", "scrcpy_link_preview"}) {
    auto r = reply(command, {{"serial", "S1"}, {"refresh", true}});
    EXPECT_EQ(r["success"], false) << command;
    EXPECT_EQ(r["error"], "adb 的输出超过 64 MiB 上限，已停止。") << command;
  }
  // A screenshot that fails after printing part of a picture: its size, not its bytes.
  util::write_file(shot, phone_screen_png(107).substr(0, 5000));
  set("FAKE_ADB_SCREENCAP_EXIT", "1");
  EXPECT_EQ(reply("scrcpy_link_screencap", {{"serial", "S1"}})["error"], "（二进制输出，5000 字节）\n");
}

TEST_F(LinkCapture, PreviewIsKeptAndRecorded) {
  const auto shot = dir() / "screen.png";
  auto made = platform::run_capture({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=c=red:s=1080x2400", "-frames:v",
                                     "1", shot.string()});
  ASSERT_EQ(made.exit_code, 0) << made.stderr_text;
  util::write_file(dir() / "noisy.png", "noise\n" + util::read_file(shot));
  set("FAKE_ADB_SCREENCAP", (dir() / "noisy.png").string());
  auto fresh = reply("scrcpy_link_preview", {{"serial", " S1 "}, {"refresh", false}});
  ASSERT_EQ(fresh["success"], true) << fresh.dump();
  const auto jpeg = util::base64_decode(fresh["output"].get<std::string>());
  EXPECT_EQ(platform::jpeg_picture_size(jpeg), (std::pair<std::uint32_t, std::uint32_t>{240, 533}));
  const auto file = dir() / "scrcpy-link" / "preview" / "S1.jpg";
  EXPECT_EQ(util::read_file(file), jpeg);
  auto state = reply("scrcpy_link_state")["data"];
  EXPECT_EQ(state["devices"]["S1"]["previewPath"], file.string());
  EXPECT_EQ(state["devices"]["S1"]["setting"]["previewImage"], "yes");
  // Without refresh the kept file answers and the device is not asked; with it, it is.
  util::write_file(dir() / "noisy.png", "not a picture");
  clear_calls();
  EXPECT_EQ(reply("scrcpy_link_preview", {{"serial", "S1"}, {"refresh", false}})["output"], fresh["output"]);
  EXPECT_EQ(calls(), std::vector<std::string>{});
  EXPECT_EQ(reply("scrcpy_link_preview", {{"serial", "S1"}, {"refresh", true}})["error"], "截屏不是 PNG。");
  util::write_file(dir() / "noisy.png", kSignature + "broken");
  EXPECT_EQ(reply("scrcpy_link_preview", {{"serial", "S1"}, {"refresh", true}})["error"],
            "截屏不是完整的 PNG：在第 14 字节处截断，没有 IEND。");
  // Whole chunks whose image data does not decode: the decoder's failure.
  auto chunk = [](std::string_view type, std::string_view data) {
    std::string out;
    for (int shift : {24, 16, 8, 0}) out += static_cast<char>((data.size() >> shift) & 0xff);
    const std::string body = std::string(type) + std::string(data);
    const std::uint32_t sum = util::crc32(body);
    out += body;
    for (int shift : {24, 16, 8, 0}) out += static_cast<char>((sum >> shift) & 0xff);
    return out;
  };
  const std::string whole = util::read_file(shot);
  util::write_file(dir() / "noisy.png", whole.substr(0, 33) + chunk("IDAT", "not deflate data") + chunk("IEND", ""));
  EXPECT_EQ(reply("scrcpy_link_preview", {{"serial", "S1"}, {"refresh", true}})["error"].get<std::string>().rfind("解码截屏失败: ", 0), 0u);
  // A serial cannot name a file outside the preview folder.
  EXPECT_EQ(preview_file_name("../x/y"), ".._x_y.jpg");
  struct Size {
    std::uint32_t w, h, pw, ph;
  } sizes[] = {{1080, 2400, 240, 533}, {240, 100, 240, 100}, {2400, 1080, 240, 108}, {1, 1, 240, 240}, {1079, 1, 240, 1}};
  for (const auto& c : sizes) {
    auto got = preview_size(c.w, c.h);
    EXPECT_EQ(got.width, c.pw) << c.w << "x" << c.h;
    EXPECT_EQ(got.height, c.ph) << c.w << "x" << c.h;
  }
}

TEST_F(LinkCapture, SaveBytes) {
  const auto target = (dir() / "out.png").string();
  EXPECT_EQ(reply("scrcpy_link_save_bytes", {{"path", target}, {"dataBase64", " aGVsbG8= "}})["message"], target);
  EXPECT_EQ(util::read_file(target), "hello");
  struct Case {
    Json args;
    std::string error;
  } cases[] = {
      {{{"path", "  "}, {"dataBase64", "aGVsbG8="}}, "没有保存路径。"},
      {{{"path", (dir() / "no" / "x.png").string()}, {"dataBase64", "aGVsbG8="}}, "本地目录不存在。"},
  };
  for (const auto& c : cases) EXPECT_EQ(reply("scrcpy_link_save_bytes", c.args)["error"], c.error);
  auto bad = reply("scrcpy_link_save_bytes", {{"path", target}, {"dataBase64", "aGVsbG8"}});
  EXPECT_EQ(bad["error"].get<std::string>().rfind("图片数据无效: ", 0), 0u) << bad.dump();
  EXPECT_EQ(util::read_file(target), "hello");
}

TEST_F(LinkCapture, RecordingIsPulledAndConvertedToGif) {
  const auto clip = dir() / "clip.mp4";
  auto made = platform::run_capture({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-t",
                                     "1", "-c:v", "mpeg4", clip.string()});
  ASSERT_EQ(made.exit_code, 0) << made.stderr_text;
  set("FAKE_ADB_PULL_FILE", clip.string());
  set("FAKE_ADB_WM_SIZE", "Physical size: 1081x2401\n");
  EXPECT_EQ(reply("scrcpy_link_record_stop", {{"path", (dir() / "a.gif").string()}})["error"], "当前没有录屏。");
  auto started = reply("scrcpy_link_record_start", {{"serial", " S1 "}});
  ASSERT_EQ(started["success"], true) << started.dump();
  const auto device_path = started["message"].get<std::string>();
  EXPECT_EQ(device_path.rfind("/sdcard/Ferrowind_record_", 0), 0u);
  EXPECT_EQ(reply("scrcpy_link_record_start", {{"serial", "S2"}})["error"], "已有录屏在进行。");
  // Refusals of the path and rate leave the recording running.
  // The path as given: white space after ".gif" makes it no GIF's name.
  for (const std::string& refused : {(dir() / "a.avi").string(), (dir() / "a.gif ").string(),
                                     (dir() / "a.mp4\n").string()})
    EXPECT_EQ(reply("scrcpy_link_record_stop", {{"path", refused}})["error"], "保存路径只能是 .mp4 或 .gif。")
        << refused;
  EXPECT_EQ(reply("scrcpy_link_record_stop", {{"path", (dir() / "a.gif").string()}, {"fps", 61}})["error"],
            "GIF 帧率必须在 1 到 60 之间。");
  // The recorder writes its id once it runs.
  const auto pid_file = dir() / "fake-state" / "screenrecord.pid";
  for (int i = 0; i < 100 && !fs::exists(pid_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(pid_file));
  const pid_t recorder = std::stoi(util::read_file(pid_file));
  EXPECT_EQ(::kill(recorder, 0), 0);

  const auto gif = dir() / "Screen.GIF";
  auto stopped = reply("scrcpy_link_record_stop", {{"path", gif.string()}, {"fps", 5}});
  ASSERT_EQ(stopped["success"], true) << stopped.dump();
  EXPECT_EQ(stopped["message"], gif.string());
  EXPECT_EQ(util::read_file(gif).substr(0, 4), "GIF8");
  EXPECT_NE(::kill(recorder, 0), 0);  // ended and reaped
  const auto local = (dir() / "scrcpy-link" / "record-temp.mp4").string();
  auto log = calls();
  const std::vector<std::string> expected{
      "-s\tS1\tshell\twm size",
      "-s\tS1\tshell\tscreenrecord\t--bit-rate\t4000000\t--size\t1080x2400\t" + device_path,
      "-s\tS1\tshell\tpkill -INT screenrecord",
      "-s\tS1\tpull\t" + device_path + "\t" + local,
      "-s\tS1\tshell\trm -f '" + device_path + "'"};
  EXPECT_EQ(log, expected);
  EXPECT_EQ(reply("scrcpy_link_record_stop", {{"path", gif.string()}})["error"], "当前没有录屏。");
}

// Neither the recorder nor the HTTP API outlives the application.
TEST_F(LinkCapture, ShutdownEndsTheRecorderAndTheApi) {
  ASSERT_EQ(reply("scrcpy_link_record_start", {{"serial", "S1"}})["success"], true);
  auto started = reply("scrcpy_link_http_start");
  const auto port = std::to_string(started["data"]["port"].get<int>());
  const auto pid_file = dir() / "fake-state" / "screenrecord.pid";
  for (int i = 0; i < 100 && !fs::exists(pid_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(pid_file));
  const pid_t recorder = std::stoi(util::read_file(pid_file));
  EXPECT_EQ(::kill(recorder, 0), 0);
  app_.app().shutdown();
  EXPECT_NE(::kill(recorder, 0), 0);
  EXPECT_EQ(platform::run_capture({"curl", "-s", "--max-time", "10", "http://127.0.0.1:" + port + "/"}).exit_code, 7);
}

}  // namespace
}  // namespace halcyra::scrcpy_link
