#include <gtest/gtest.h>

#include "features/scrcpy/devices.hpp"
#include "features/scrcpy/options.hpp"
#include "features/scrcpy/server_args.hpp"
#include "util/error.hpp"

namespace halcyra::scrcpy {
namespace {

using json::Json;

std::string read_error(const std::string& text) {
  try {
    json::decode<ScrcpyStartOptions>(json::parse(text));
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(read)";
}

TEST(StartOptions, ReadsByKeyAndPosition) {
  auto o = json::decode<ScrcpyStartOptions>(json::parse(
      R"({"maxSize":null,"max_size":5,"MaxFps":1,"x":{"a":[1]},"displayId":-1,"adbPort":65535,
          "videoBitRate":4294967295,"serial":"","videoCodec":" h265 ","listenPort":"27183"})"));
  EXPECT_FALSE(o.maxSize);
  EXPECT_FALSE(o.maxFps);
  EXPECT_EQ(o.displayId, -1);
  EXPECT_EQ(o.adbPort, 65535);
  EXPECT_EQ(o.videoBitRate, 4294967295u);
  EXPECT_EQ(o.serial, "");
  EXPECT_EQ(o.videoCodec, " h265 ");
  Json all_null = Json::array();
  for (int i = 0; i < 66; ++i) all_null.push_back(nullptr);
  all_null[65] = 5037;
  EXPECT_EQ(json::decode<ScrcpyStartOptions>(all_null).adbPort, 5037);
}

TEST(StartOptions, ReaderMessages) {
  struct Case {
    const char* json;
    const char* message;
  } cases[] = {
      {R"({"listenPort":27183})", "invalid type: integer `27183`, expected a string"},
      {R"({"maxFps":60.0})", "invalid type: floating point `60.0`, expected u32"},
      {R"({"maxSize":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"adbPort":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"videoBitRate":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"audio":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"audio":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"maxSize":"1","audio":5})", "invalid type: string \"1\", expected u32"},
      {R"([])", "invalid length 0, expected struct ScrcpyStartOptions with 66 elements"},
      {R"("x")", "invalid type: string \"x\", expected struct ScrcpyStartOptions"},
      {R"(true)", "invalid type: boolean `true`, expected struct ScrcpyStartOptions"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.json), c.message) << c.json;
  Json long_array = Json::array();
  for (int i = 0; i < 67; ++i) long_array.push_back(nullptr);
  EXPECT_EQ(read_error(long_array.dump()), "invalid length 67, expected fewer elements in array");
}

ScrcpyStartOptions options(const std::string& text) {
  auto o = json::decode<ScrcpyStartOptions>(json::parse(text));
  complete_start_options(o);
  return o;
}

TEST(OptionChecks, FirstFailingCheckWins) {
  struct Case {
    const char* json;
    std::uint32_t api;
    const char* message;  // nullptr: passes
  } cases[] = {
      {R"({})", 34, nullptr},
      {R"({"maxFps":0})", 34, "最大帧率必须在 1 到 120 之间。"},
      {R"({"maxFps":121})", 34, "最大帧率必须在 1 到 120 之间。"},
      {R"({"maxFps":120})", 34, nullptr},
      {R"({"videoMode":"JPEG"})", 34, "画面模式只能是 h264 或 jpeg。"},
      {R"({"videoMode":" jpeg ","videoCodec":"vp7"})", 34, "不支持的视频编码: vp7"},
      {R"({"videoMode":"jpeg","videoCodec":"  "})", 34, nullptr},
      {R"({"select":"wifi"})", 34, "设备选择只能是 usb 或 tcpip。"},
      {R"({"crop":"1920:1080:0:0"})", 34, nullptr},
      {R"({"crop":"-1:2:3:4"})", 34, nullptr},
      {R"({"crop":"1920:1080:0"})", 34, "裁剪格式必须是宽:高:x:y。"},
      {R"({"crop":"w:h:x:y"})", 34, "裁剪格式必须是宽:高:x:y。"},
      {R"({"captureOrientation":"@flip90"})", 34, nullptr},
      {R"({"captureOrientation":"90°"})", 34, "采集方向不合法: 90°"},
      {R"({"newDisplay":"1920x1080","displayId":0})", 34, "虚拟显示器和 display_id 不能同时设置。"},
      {R"({"openDisplay":true})", 28, "Android 10 以下不能新建虚拟显示器。"},
      {R"({"cameraFacing":"front"})", 30, "Android 12 以下不能镜像摄像头。"},
      {R"({"videoSource":"camera"})", 31, nullptr},
      {R"({"cameraAr":"wide","cameraSize":"1x1"})", 34, "摄像头宽高比和摄像头尺寸不能同时设置。"},
      {R"({"cameraAr":"16:9"})", 34, nullptr},
      {R"({"cameraAr":"1.78"})", 34, nullptr},
      {R"({"cameraAr":"sensor"})", 34, nullptr},
      {R"({"cameraAr":"16:"})", 34, "摄像头宽高比只能是 sensor、宽:高或小数。"},
      {R"({"cameraAr":"wide"})", 34, "摄像头宽高比只能是 sensor、宽:高或小数。"},
      {R"({"minSizeAlignment":0})", 34, "最小尺寸对齐只能是 1、2、4、8、16。"},
      {R"({"angle":"1e3"})", 34, nullptr},
      {R"({"angle":"x"})", 34, "采集角度必须是数字。"},
      {R"({"audioCodecOptions":"bitrate:int=128000, profile=2"})", 34, nullptr},
      {R"({"audioCodecOptions":"bitrate"})", 34, "音频编码参数必须是 key[:type]=value，多项用逗号分隔。"},
      {R"({"audioCodecOptions":"x:double=1"})", 34, "音频编码参数的类型只能是 int、long、float、string。"},
      {R"({"audioCodecOptions":"=1"})", 34, "音频编码参数的类型只能是 int、long、float、string。"},
      {R"({"audioCodecOptions":"a=1,"})", 34, "音频编码参数必须是 key[:type]=value，多项用逗号分隔。"},
      {R"({"listenPort":"27183:27199"})", 34, nullptr},
      {R"({"listenPort":"27199:27183"})", 34, "监听端口必须是单个端口或起始:结束。"},
      {R"({"listenPort":"27183-27199"})", 34, "监听端口必须是单个端口或起始:结束。"},
      {R"({"listenPort":"27183: 27199"})", 34, "监听端口必须是单个端口或起始:结束。"},
  };
  for (const auto& c : cases) {
    auto message = check_start_options(options(c.json), c.api);
    if (c.message)
      EXPECT_EQ(message, std::optional<std::string>(c.message)) << c.json;
    else
      EXPECT_FALSE(message) << c.json << ": " << message.value_or("");
  }
}

TEST(ServerArguments, DefaultsOrderAndForwardByte) {
  auto o = options(R"({"videoCodec":"h265","displayId":0,"openDisplay":true,"stayAwake":false})");
  StreamChoice streams{true, false, true};
  auto reverse = build_server_arguments(o, "0000abcd", false, streams);
  EXPECT_EQ(reverse, (std::vector<std::string>{
                         "scid=0000abcd", "log_level=info", "cleanup=true", "tunnel_forward=false",
                         "video=true", "audio=false", "control=true", "clipboard_autosync=true",
                         "video_codec=h264", "new_display=", "video_bit_rate=8000000",
                         "max_fps=120", "display_id=0", "stay_awake=false"}));
  auto forward = build_server_arguments(o, "0000abcd", true, streams);
  EXPECT_EQ(forward[8], "send_dummy_byte=true");
}

TEST(ServerArguments, StreamChoiceAndQuoting) {
  EXPECT_FALSE(choose_streams(options(R"({"audio":true})"), 29).audio);
  EXPECT_TRUE(choose_streams(options(R"({})"), 30).audio);
  try {
    choose_streams(options(R"({"video":false,"control":false})"), 29);
    ADD_FAILURE();
  } catch (const util::Error& e) {
    EXPECT_STREQ(e.what(), "视频、音频、控制至少留一个。");
  }
  EXPECT_EQ(quote_for_device_shell("video_codec_options=a:int=1,b=2"), "video_codec_options=a:int=1,b=2");
  EXPECT_EQ(quote_for_device_shell("x=a;reboot"), "'x=a;reboot'");
  EXPECT_EQ(quote_for_device_shell("x=it's"), "'x=it'\\''s'");
}

TEST(DeviceList, ParsesAdbOutput) {
  auto devices = parse_adb_devices(
      "List of devices attached\r\nSER1\tdevice\r\n\nlonely\n192.168.1.20:5555 offline usb:1\n"
      "emulator-5554\u3000unauthorized");
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0].serial, "SER1");
  EXPECT_EQ(devices[0].state, "device");
  EXPECT_EQ(devices[1].serial, "192.168.1.20:5555");
  EXPECT_EQ(devices[1].state, "offline");
  EXPECT_EQ(devices[2].state, "unauthorized");
  EXPECT_TRUE(parse_adb_devices("SER1\tdevice\n").empty());  // the first line is always the header
  EXPECT_EQ(json::encode(devices[0]).dump(), R"({"serial":"SER1","state":"device"})");
}

}  // namespace
}  // namespace halcyra::scrcpy
