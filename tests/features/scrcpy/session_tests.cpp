// A whole mirroring session against the device simulator: a fake adb first on PATH that logs
// its arguments and, when asked to start the server, acts as the device.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <list>
#include <mutex>
#include <random>
#include <stdexcept>

#include "platform/process/child_process.hpp"
#include "features/scrcpy/control.hpp"
#include "features/scrcpy/devices.hpp"
#include "features/scrcpy/files.hpp"
#include "features/scrcpy/query.hpp"
#include "features/scrcpy/record.hpp"
#include "features/scrcpy_stream/jpeg.hpp"
#include "features/scrcpy_stream/recorder.hpp"
#include "features/scrcpy_stream/stream_threads.hpp"
#include "features/scrcpy_stream/video.hpp"
#include "features/scrcpy/tcpip.hpp"
#include "features/scrcpy/session.hpp"
#include "tests/support/core_support.hpp"
#include "tests/features/account/support/fake_service.hpp"
#include "tests/features/scrcpy_stream/support/media.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

#ifndef HALCYRA_SCRCPY_TEST_DIR
#error "the test folder is given by the build"
#endif

namespace halcyra::scrcpy {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Json;
using testing::FreshApp;
using testing::error_of;
using testing::ScopedEnv;
using testing::TempDir;

// What the video reader saw: the codec id and the number of framed packets.
struct VideoSeen {
  std::mutex mutex;
  std::condition_variable changed;
  std::string codec;
  int packets = 0;
  int config_packets = 0;
  bool ended = false;
};

bool read_all(int fd, char* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    auto r = ::recv(fd, out + done, n - done, 0);
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}

class Simulator : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    stream_ = new TempDir();
    auto file = (stream_->path() / "clip.h264").string();
    auto result = platform::run_capture({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f",
                                         "lavfi", "-i", "testsrc=size=64x48:rate=5", "-frames:v",
                                         "4", "-c:v", "libx264", "-bf", "0", "-g", "2", "-f", "h264", file});
    ASSERT_EQ(result.exit_code, 0) << result.stderr_text;
    // A stand-in jar beside the test program, where the start looks for it. Tests run in
    // parallel processes, so it is made once, atomically, and left in place.
    jar_ = platform::current_executable().parent_path() / "scrcpy" / "scrcpy-server.jar";
    if (!fs::exists(jar_)) {
      fs::create_directories(jar_.parent_path());
      auto part = jar_;
      part += "." + std::to_string(::getpid());
      std::ofstream(part) << "jar";
      fs::rename(part, jar_);
    }
  }
  static void TearDownTestSuite() { delete stream_; }

  void SetUp() override {
    fs::create_directories(dir_.path() / "bin");
    fs::create_directories(dir_.path() / "state");
    fs::copy_file(fs::path(HALCYRA_SCRCPY_TEST_DIR) / "support" / "fake_adb.py",
                  dir_.path() / "bin" / "adb");
    for (const char* name : {"ANDROID_HOME", "ANDROID_SDK_ROOT", "ADB_SERVER_SOCKET",
                             "ANDROID_SERIAL", "FAKE_ADB_FAIL", "FAKE_ADB_SERVER_EXIT",
                             "FAKE_ADB_STDERR", "FAKE_ADB_DEVICES", "FAKE_ADB_QUERY_EXIT", "FAKE_ADB_WLAN", "FAKE_ADB_ROUTE",
                             "FAKE_ADB_MDNS", "FAKE_ADB_CONNECT"})
      unsetenv(name);
    env_.emplace_back("PATH", (dir_.path() / "bin").string() + ":" + std::getenv("PATH"));
    env_.emplace_back("FAKE_ADB_LOG", log_path().string());
    env_.emplace_back("FAKE_ADB_STATE", (dir_.path() / "state").string());
    env_.emplace_back("FAKE_ADB_STREAM", (stream_->path() / "clip.h264").string());
    env_.emplace_back("FAKE_ADB_CONTROL", control_path().string());
    StreamReaders::of(app_.app()).video = [this](app::App&, StreamReaders::VideoArgs args) {
      read_video(args);
    };
  }
  void TearDown() override {
    for (const char* name : {"FAKE_ADB_FAIL", "FAKE_ADB_SERVER_EXIT", "FAKE_ADB_STDERR",
                             "FAKE_ADB_DEVICES"})
      unsetenv(name);
  }

  void read_video(StreamReaders::VideoArgs args) {
    char codec[4];
    bool ok = read_all(args.fd, codec, 4);
    {
      std::lock_guard<std::mutex> lock(video_.mutex);
      if (ok) video_.codec.assign(codec, 4);
    }
    video_.changed.notify_all();
    unsigned char header[12];
    while (ok && read_all(args.fd, reinterpret_cast<char*>(header), 12)) {
      std::uint32_t length = (header[8] << 24) | (header[9] << 16) | (header[10] << 8) | header[11];
      std::string payload(length, '\0');
      if (!read_all(args.fd, payload.data(), length)) break;
      std::lock_guard<std::mutex> lock(video_.mutex);
      ++video_.packets;
      if (header[0] & 0x40) ++video_.config_packets;
      video_.changed.notify_all();
    }
    std::lock_guard<std::mutex> lock(video_.mutex);
    video_.ended = true;
    video_.changed.notify_all();
  }

  fs::path log_path() const { return dir_.path() / "adb.log"; }
  fs::path control_path() const { return dir_.path() / "control.log"; }
  std::string adb_log() const { return fs::exists(log_path()) ? util::read_file(log_path()) : ""; }
  std::string control_log() const {
    return fs::exists(control_path()) ? util::read_file(control_path()) : "";
  }
  bool wait_for(const std::function<bool()>& done) {
    for (int i = 0; i < 100; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return done();
  }

  ScrcpyStartReply start(const std::string& options_json) {
    return start_mirroring_session(app_.app(), std::nullopt,
                                   json::decode<ScrcpyStartOptions>(json::parse(options_json)));
  }

  static inline TempDir* stream_ = nullptr;
  static inline fs::path jar_;
  TempDir dir_;
  std::list<ScopedEnv> env_;  // never moved: a moved guard would restore early
  FreshApp app_;
  VideoSeen video_;
};

TEST_F(Simulator, StartFramesControlStop) {
  auto reply = start(R"({"startApp":" com.example.app"})");
  ASSERT_TRUE(reply.success);
  const auto scid = *reply.scid;
  EXPECT_EQ(json::encode(reply).dump(),
            R"({"success":true,"scid":")" + scid + R"(","serial":"SIM123","deviceName":"Sim Phone","port":)" +
                std::to_string(*reply.port) + R"(,"audio":true,"sdk":34})");

  // Frames: the codec id and the framed packets of the Annex-B clip, the first a configuration.
  {
    std::unique_lock<std::mutex> lock(video_.mutex);
    ASSERT_TRUE(video_.changed.wait_for(lock, 10s, [&] { return video_.packets >= 5; }));
    EXPECT_EQ(video_.codec, "h264");
    EXPECT_EQ(video_.config_packets, 1);
  }

  // Device messages become events; the acknowledgement between them is skipped.
  auto clipboard = app_.events().wait_for("scrcpy:clipboard");
  ASSERT_TRUE(clipboard);
  EXPECT_EQ(clipboard->payload, R"({"scid":")" + scid + R"(","text":"hello"})");
  auto uhid = app_.events().wait_for("scrcpy:uhid-output");
  ASSERT_TRUE(uhid);
  EXPECT_EQ(uhid->payload, R"({"scid":")" + scid + R"(","id":7,"data":[1,2,3]})");
  // The device's audio codec id, "raw" and a NUL, is none the player knows: named without the NUL.
  auto audio = app_.events().wait_for("scrcpy:server-error");
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->payload, R"({"scid":")" + scid +
                                R"(","message":"音频播放失败，画面继续: 暂不播放该音频编码: raw","fatal":false})");

  // Control: the start's startApp (untrimmed name) and a request sent now reach the device.
  EXPECT_FALSE(control_sender(app_.app(), text_control_request(" " + scid + " ", "scanFile", "/sdcard/a.png")));
  std::string start_app = "10";
  char hex[3];
  std::snprintf(hex, sizeof hex, "%02x", 16);
  start_app += hex;
  for (char c : std::string(" com.example.app")) {
    std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(c));
    start_app += hex;
  }
  EXPECT_TRUE(wait_for([&] {
    auto bytes = control_log();
    bytes.erase(std::remove(bytes.begin(), bytes.end(), '\n'), bytes.end());
    return bytes == start_app + "16" + "0000000d" + "2f736463617264" + "2f612e706e67";
  })) << control_log();

  // The adb calls, in order: device list, API level, reverse tunnel, jar push, server.
  auto log = adb_log();
  auto lines = util::split(log, '\n');
  ASSERT_GE(lines.size(), 5u) << log;
  EXPECT_EQ(lines[0], "devices");
  EXPECT_EQ(lines[1], "-s\tSIM123\tshell\tgetprop\tro.build.version.sdk");
  EXPECT_EQ(lines[2], "-s\tSIM123\treverse\tlocalabstract:scrcpy_" + scid + "\ttcp:" +
                          std::to_string(*reply.port));
  EXPECT_EQ(lines[3], "-s\tSIM123\tpush\t" + jar_.string() + "\t/data/local/tmp/scrcpy-server.jar");
  EXPECT_EQ(lines[4], "-s\tSIM123\tshell\tCLASSPATH=/data/local/tmp/scrcpy-server.jar\tapp_process\t/"
                      "\tcom.genymobile.scrcpy.Server\t4.1\tscid=" + scid +
                      "\tlog_level=info\tcleanup=true\ttunnel_forward=false\tvideo=true\taudio=true"
                      "\tcontrol=true\tclipboard_autosync=true\tvideo_codec=h264"
                      "\tvideo_bit_rate=8000000\tmax_fps=120");

  stop_session(app_.app(), " " + scid + " ");
  EXPECT_NE(adb_log().find("-s\tSIM123\treverse\t--remove\tlocalabstract:scrcpy_" + scid + "\n"),
            std::string::npos);
  {
    std::unique_lock<std::mutex> lock(video_.mutex);
    EXPECT_TRUE(video_.changed.wait_for(lock, 10s, [&] { return video_.ended; }));
  }
  EXPECT_EQ(error_of([&] { stop_session(app_.app(), scid); }),
            "没有 scid 为 " + scid + " 的手机端 server。");
  EXPECT_EQ(error_of([&] { control_sender(app_.app(), text_control_request(scid, "scanFile", "/x")); }),
            "投屏还没有控制通道");
  EXPECT_EQ(error_of([&] { stop_session(app_.app(), " \u3000"); }), "缺少 scid。");
}

// The JPEG mode with the real video reader: the device's pictures reach the latest-frame slot,
// and stopping the session drops its frame, so scrcpy_latest_frame answers null afterwards.
TEST_F(Simulator, StopDropsTheSessionsLatestFrame) {
  StreamReaders::of(app_.app()).video = nullptr;
  env_.emplace_back("FAKE_ADB_FRAME_MS", "20");
  auto reply = start(R"({"videoMode":"jpeg","audio":false})");
  ASSERT_TRUE(reply.success) << reply.error.value_or("");
  const auto scid = *reply.scid;
  ASSERT_TRUE(wait_for([&] { return scrcpy_stream::latest_frame(app_.app(), scid).has_value(); }));
  EXPECT_GT(scrcpy_stream::latest_frame(app_.app(), scid)->width, 0u);
  stop_session(app_.app(), scid);
  EXPECT_FALSE(scrcpy_stream::latest_frame(app_.app(), scid));
  {
    auto slot = scrcpy_stream::LatestFrameSlot::of(app_.app()).frame.try_lock_value();
    ASSERT_TRUE(slot);
    EXPECT_FALSE(**slot);
  }
  EXPECT_TRUE(wait_for([&] { return scrcpy_stream::VideoThreads::of(app_.app()).running == 0; }));
}

// Every thread a session starts belongs to it: both output watchers, the control reader and
// the video reader are gone once the session stops, and once the application shuts down while
// a session runs with its device still sending.
TEST_F(Simulator, SessionThreadsEndWithStopAndShutdown) {
  auto& threads = scrcpy_stream::StreamThreads::of(app_.app());
  auto first = start(R"({"audio":false})");
  ASSERT_TRUE(first.success) << first.error.value_or("");
  EXPECT_EQ(threads.live_count(), 4u);
  stop_session(app_.app(), *first.scid);
  EXPECT_EQ(threads.live_count(), 0u);

  env_.emplace_back("FAKE_ADB_FRAME_MS", "20");
  auto second = start(R"({"audio":false})");
  ASSERT_TRUE(second.success) << second.error.value_or("");
  EXPECT_EQ(threads.live_count(), 4u);
  app_.app().shutdown();
  EXPECT_EQ(threads.live_count(), 0u);
  EXPECT_EQ((**SessionRegistry::of(app_.app()).sessions.try_lock_value()).size(), 1u);
}

TEST_F(Simulator, ForwardTunnelWhenReverseFails) {
  ScopedEnv fail("FAKE_ADB_FAIL", "reverse");
  auto reply = start(R"({"killAdbOnClose":true,"audio":false})");
  ASSERT_TRUE(reply.success) << reply.error.value_or("");
  EXPECT_EQ(reply.audio, false);
  auto port = std::to_string(*reply.port);
  auto log = adb_log();
  EXPECT_NE(log.find("\tforward\ttcp:0\tlocalabstract:scrcpy_" + *reply.scid), std::string::npos);
  EXPECT_NE(log.find("tunnel_forward=true\tvideo=true\taudio=false\tcontrol=true"
                     "\tclipboard_autosync=true\tsend_dummy_byte=true"),
            std::string::npos)
      << log;
  EXPECT_TRUE(app_.events().wait_for("scrcpy:clipboard"));
  stop_session(app_.app(), *reply.scid);
  log = adb_log();
  auto removed = log.find("forward\t--remove\ttcp:" + port);
  ASSERT_NE(removed, std::string::npos) << log;
  EXPECT_NE(log.find("kill-server", removed), std::string::npos);
}

TEST_F(Simulator, FailuresUndoWhatWasSetUp) {
  {
    ScopedEnv fail("FAKE_ADB_FAIL", "push");
    EXPECT_EQ(error_of([&] { start("{}"); }),
              "推送 scrcpy-server 失败: error: simulated failure of push");
    EXPECT_NE(adb_log().find("reverse\t--remove"), std::string::npos);
  }
  {
    ScopedEnv exit_code("FAKE_ADB_SERVER_EXIT", "3");
    ScopedEnv output("FAKE_ADB_STDERR", "java.lang.SecurityException: INJECT_EVENTS\n");
    auto text = error_of([&] { start("{}"); });
    EXPECT_EQ(text, "手机端 server 没有连上: 进程已退出，进程已退出 exit code: 3\n"
                    "java.lang.SecurityException: INJECT_EVENTS");
    auto warning = app_.events().wait_for("scrcpy:server-error");
    ASSERT_TRUE(warning);
    EXPECT_NE(warning->payload.find("手机拒绝了按键和触控"), std::string::npos);
  }
  {
    ScopedEnv fail("FAKE_ADB_FAIL", "reverse,forward");
    EXPECT_EQ(error_of([&] { start("{}"); }),
              "adb reverse 和 forward 都失败: error: simulated failure of forward");
  }
  {
    ScopedEnv devices("FAKE_ADB_DEVICES", "List of devices attached\nA\tdevice\nB:5555\tdevice\n");
    EXPECT_EQ(error_of([&] { start("{}"); }), "有多台设备，请指定序列号。");
    EXPECT_EQ(error_of([&] { start(R"({"serial":"b:5555"})"); }), "设备 b:5555 不在列表里。");
  }
  EXPECT_EQ(error_of([&] { start(R"({"maxFps":0})"); }), "最大帧率必须在 1 到 120 之间。");
  // Nothing was left registered or running by the failed starts.
  EXPECT_TRUE((**SessionRegistry::of(app_.app()).sessions.try_lock_value()).empty());
  EXPECT_EQ(scrcpy_stream::StreamThreads::of(app_.app()).live_count(), 0u);
}

TEST_F(Simulator, DeviceChoiceAndApiLevel) {
  AdbContext context{dir_.path() / "bin" / "adb", {}};
  ScopedEnv devices("FAKE_ADB_DEVICES",
                    "List of devices attached\nUSB1\tdevice\nNET:5555\tdevice\nOFF\toffline\n");
  EXPECT_EQ(choose_device(context, std::nullopt, std::string("usb")), "USB1");
  EXPECT_EQ(choose_device(context, std::string(" NET:5555 "), std::string("usb")), "NET:5555");
  EXPECT_EQ(error_of([&] { choose_device(context, std::string("OFF"), std::nullopt); }),
            "设备 OFF 状态是 offline，不能开始。");
  {
    ScopedEnv serial("ANDROID_SERIAL", "USB1");
    EXPECT_EQ(choose_device(context, std::string("  "), std::nullopt), "USB1");
  }
  ScopedEnv only_usb("FAKE_ADB_DEVICES", "List of devices attached\nUSB1\tdevice\n");
  EXPECT_EQ(error_of([&] { choose_device(context, std::nullopt, std::string("tcpip")); }),
            "没有唯一的 tcpip 设备。");
  {
    ScopedEnv sdk("FAKE_ADB_SDK", "+30\r\n");
    EXPECT_EQ(read_api_level(context, "USB1"), 30u);
  }
  ScopedEnv bad("FAKE_ADB_SDK", "-1");
  EXPECT_EQ(error_of([&] { read_api_level(context, "USB1"); }), "无法读取系统版本: -1");
}

TEST_F(Simulator, PushFilesIntoSession) {
  auto reply = start(R"({"pushTarget":" /sdcard/Movies/ ","video":false})");
  ASSERT_TRUE(reply.success) << reply.error.value_or("");
  const auto scid = *reply.scid;
  auto a = dir_.path() / "a.txt";
  auto apk = dir_.path() / "app.APK";
  std::ofstream(a) << "a";
  std::ofstream(apk) << "apk";
  EXPECT_EQ(error_of([&] { push_files_to_session(app_.app(), scid, {}, std::nullopt); }),
            "没有选择文件。");
  EXPECT_EQ(error_of([&] { push_files_to_session(app_.app(), " " + scid, {a.string()}, std::nullopt); }),
            "控制通道关闭时不能传文件。");
  EXPECT_EQ(error_of([&] {
              push_files_to_session(app_.app(), scid, {a.string(), a.string()},
                                    std::string("/sdcard/x.txt"));
            }),
            "推送目标不是目录时只能传一个文件。");

  auto folder = dir_.path().string();
  EXPECT_EQ(error_of([&] {
              push_files_to_session(app_.app(), scid, {a.string(), folder, apk.string()}, std::nullopt);
            }),
            "成功: a.txt, app.APK\n失败: " + folder + " 不是文件，不能传文件夹。");
  auto log = adb_log();
  EXPECT_NE(log.find("-s\tSIM123\tpush\t" + a.string() + "\t/sdcard/Movies/a.txt\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("-s\tSIM123\tinstall\t-r\t" + apk.string() + "\n"), std::string::npos);
  // The pushed file is announced to the media library over the control connection.
  EXPECT_TRUE(wait_for([&] { return control_log().find("2f7364636172642f4d6f766965732f612e747874") !=
                                    std::string::npos; }));
  const auto progress = [&] {
    std::vector<std::string> seen;
    for (const auto& e : app_.events().events())
      if (e.name == "scrcpy:file-progress") {
        const json::Json v = json::parse(e.payload);
        seen.push_back(v["name"].get<std::string>() + "|" + json::dump(v["index"]) + "|" +
                       (v["error"].is_null() ? "null" : v["error"].get<std::string>()));
      }
    return seen;
  };
  const std::string folder_name = fs::path(folder).filename().string();
  EXPECT_EQ(progress(), (std::vector<std::string>{
                            "a.txt|0|null", "a.txt|1|null", folder_name + "|1|null",
                            folder_name + "|2|" + folder + " 不是文件，不能传文件夹。",
                            "app.APK|2|null", "app.APK|3|null"}));
  // A destination over 256 bytes: the file is copied, the media library not told, and the
  // last event names the success text that says so.
  const std::string long_target = "/sdcard/" + std::string(250, 'd') + "/";
  const std::string untold = "a.txt 已在设备上，路径超过 256 字节，没有通知媒体库";
  EXPECT_EQ(push_files_to_session(app_.app(), scid, {a.string()}, long_target), untold);
  const auto after = progress();
  ASSERT_EQ(after.size(), 8u);
  EXPECT_EQ(after[6], "a.txt|0|null");
  EXPECT_EQ(after[7], untold + "|1|null");
  // The file as named: "a.txt " is another file than a.txt, which is not pushed in its place.
  const std::string padded = a.string() + " ";
  const auto pushes = [&] {
    const std::string text = adb_log();
    std::size_t count = 0;
    for (auto at = text.find("\tpush\t"); at != std::string::npos; at = text.find("\tpush\t", at + 1))
      ++count;
    return count;
  };
  const auto pushed_before = pushes();
  EXPECT_EQ(error_of([&] { push_files_to_session(app_.app(), scid, {padded}, std::nullopt); }),
            "成功: \n失败: " + padded + " 不是文件，不能传文件夹。");
  EXPECT_EQ(pushes(), pushed_before);
  stop_session(app_.app(), scid);
  EXPECT_EQ(error_of([&] { session_push_context(app_.app(), scid); }), "投屏还没开始。");
}

// Recording with the real video reader: the device sends frames all along; what the recorder
// wrote between start and stop is a media file of the stream's codec.
TEST_F(Simulator, RecordStartFramesStop) {
  StreamReaders::of(app_.app()).video = nullptr;
  env_.emplace_back("FAKE_ADB_FRAME_MS", "20");
  auto reply = start(R"({"recordOrientation":" 90 ","audio":false})");
  ASSERT_TRUE(reply.success) << reply.error.value_or("");
  const auto scid = *reply.scid;
  const auto mp4 = (dir_.path() / "first.mp4").string();
  auto& recorder = scrcpy_stream::Recorder::of(app_.app());
  ASSERT_TRUE(wait_for([&] { return (*recorder.state.lock()).live.scid == scid; }));
  EXPECT_EQ((*recorder.state.lock()).live.rotation, 90);

  EXPECT_EQ(error_of([&] { start_recording(app_.app(), "0000beef", mp4, {}, false, {}); }),
            "画面或音频还没开始，不能录制。");
  EXPECT_EQ(error_of([&] { start_recording(app_.app(), scid, mp4 + ".m4a", {}, false, {}); }),
            "这个格式只能录音频。");
  EXPECT_EQ(start_recording(app_.app(), scid, mp4, {}, true, {}), mp4);
  EXPECT_EQ(error_of([&] { start_recording(app_.app(), scid, mp4 + ".mkv", {}, false, {}); }),
            "已经在录制。");
  EXPECT_EQ(error_of([&] { stop_recording(app_.app(), " " + scid); }), "没有正在进行的录制。");
  std::this_thread::sleep_for(600ms);  // about 30 frames
  EXPECT_EQ(stop_recording(app_.app(), scid), mp4);
  auto done = app_.events().wait_for("scrcpy:record-done");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->payload,
            R"({"scid":")" + scid + R"(","path":")" + mp4 + R"(","stopSession":true,"error":null})");
  auto streams = testing::probe_streams(mp4);
  EXPECT_EQ(streams.rfind("h264,video,", 0), 0u) << streams;
  EXPECT_GE(testing::probe_packets(streams), 10) << streams;
  auto rotation = platform::run_capture({"ffprobe", "-v", "error", "-show_entries",
                                         "stream_side_data=rotation", "-of", "csv=p=0", mp4});
  auto turned = std::string(util::trim_unicode(rotation.stdout_text));
  EXPECT_TRUE(turned == "90" || turned == "-90") << turned;  // ffprobe versions differ in the sign

  // Stopping the session ends a running recording first, with its event.
  const auto mkv = (dir_.path() / "second.MKV").string();
  EXPECT_EQ(start_recording(app_.app(), scid, mkv, std::nullopt, false, std::nullopt), mkv);
  std::this_thread::sleep_for(300ms);
  stop_session(app_.app(), scid);
  int ended = 0;
  for (const auto& e : app_.events().events())
    if (e.name == "scrcpy:record-done") ++ended;
  EXPECT_EQ(ended, 2);
  streams = testing::probe_streams(mkv);
  EXPECT_EQ(streams.rfind("h264,video,", 0), 0u) << streams;
  EXPECT_GT(testing::probe_packets(streams), 0) << streams;
  // The stopped session no longer owns the recorder's streams.
  EXPECT_EQ(error_of([&] { start_recording(app_.app(), scid, mp4, {}, false, {}); }),
            "画面或音频还没开始，不能录制。");
  EXPECT_TRUE(wait_for([&] { return scrcpy_stream::VideoThreads::of(app_.app()).running == 0; }));
}

TEST_F(Simulator, DeviceQueries) {
  auto query = [&](const std::string& kind, std::optional<std::string> camera = std::nullopt) {
    return run_server_query(app_.app(), {std::nullopt, kind, std::string("h"), 5038, camera});
  };
  EXPECT_EQ(error_of([&] { query("Cameras"); }),
            "查询类型只能是摄像头、分辨率、显示器、编码器或应用。");
  EXPECT_EQ(adb_log(), "");  // refused before any adb run
  // A camera id of shell characters reaches the server as one unchanged argument.
  EXPECT_EQ(query("apps", std::string(" 1;x' ")), "listed: list_apps=true camera_id=1;x'");
  const auto log = adb_log();
  auto lines = util::split(log, '\n');
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "-H\th\t-P\t5038\tdevices");
  EXPECT_EQ(lines[1], "-H\th\t-P\t5038\t-s\tSIM123\tpush\t" + jar_.string() +
                          "\t/data/local/tmp/scrcpy-server.jar");
  EXPECT_EQ(error_of([&] { query("cameraSizes", std::string(" ")); }), "先选择摄像头。");
  {
    ScopedEnv sdk("FAKE_ADB_SDK", "30");
    EXPECT_EQ(error_of([&] { query("cameras"); }), "Android 12 以下不能列出摄像头。");
  }
  ScopedEnv empty("FAKE_ADB_QUERY_EXIT", "1");
  EXPECT_EQ(error_of([&] { query("encoders"); }), "没有查询结果，退出码 exit code: 1");
}

TEST_F(Simulator, WirelessRoads) {
  auto wireless = [&](std::optional<std::string> serial, std::optional<std::string> address,
                      std::uint16_t port = 5555) {
    TcpipRequest r;
    r.serial = std::move(serial);
    r.address = std::move(address);
    r.port = port;
    return switch_to_wireless(app_.app(), r);
  };
  // Address road: "+" asks for a disconnect first; the default port is appended.
  EXPECT_EQ(wireless(std::nullopt, std::string("  +192.168.1.5 ")), "192.168.1.5:5555");
  EXPECT_EQ(adb_log(), "disconnect\t192.168.1.5:5555\nconnect\t192.168.1.5:5555\n");
  EXPECT_EQ(wireless(std::nullopt, std::string("++ 10.0.0.2:5555"), 123), "10.0.0.2:5555");
  EXPECT_EQ(error_of([&] { wireless(std::nullopt, std::string("+++")); }), "无线地址是空的。");

  // USB road: the loopback interface address is skipped, the route gives the address.
  fs::remove(log_path());
  ScopedEnv devices("FAKE_ADB_DEVICES",
                    "List\nemulator-5554\tdevice\n10.0.0.9:5555\tdevice\nUSB1\tdevice\n");
  ScopedEnv wlan("FAKE_ADB_WLAN", "    inet 127.0.0.1/8 scope host lo\n    inet6 fe80::1/64\n");
  ScopedEnv route("FAKE_ADB_ROUTE", "1.1.1.1 via 192.168.1.1 dev wlan0 src 192.168.1.23 uid 0\n");
  EXPECT_EQ(wireless(std::nullopt, std::nullopt), "192.168.1.23:5555");
  auto log = adb_log();
  EXPECT_NE(log.find("-s\tUSB1\ttcpip\t5555\nconnect\t192.168.1.23:5555\n"), std::string::npos) << log;
  {
    ScopedEnv refused("FAKE_ADB_CONNECT", "Unable to connect to 192.168.1.23:5555 ");
    EXPECT_EQ(error_of([&] { wireless(std::string("USB1"), std::nullopt); }),
              "Unable to connect to 192.168.1.23:5555");
  }
  // A network serial that is online already is the answer, with no further adb call.
  fs::remove(log_path());
  EXPECT_EQ(wireless(std::string(" 10.0.0.9:5555 "), std::nullopt), "10.0.0.9:5555");
  EXPECT_EQ(adb_log(), "devices\n");

  // Wireless-debugging road: the announced endpoint with a "." wins; it is online at once.
  ScopedEnv listed("FAKE_ADB_DEVICES", "List\nemulator-5554\tdevice\nhost:1\tdevice\n"
                                       "192.168.1.40:37000\tdevice\n");
  ScopedEnv mdns("FAKE_ADB_MDNS",
                 "List of discovered mdns services\n"
                 "adb-X\t_adb-tls-connect._tcp.\thost:1\n"
                 "adb-X\t_adb-tls-connect._tcp.\t192.168.1.40:37000\n");
  EXPECT_EQ(wireless(std::nullopt, std::nullopt), "192.168.1.40:37000");
}

TEST(Wireless, ParsingHelpers) {
  EXPECT_EQ(find_mdns_service("a _adb-tls-pairing._tcp. h:1\n", "adb-tls-connect"), std::nullopt);
  EXPECT_EQ(find_mdns_service("a _adb-tls-connect._tcp. h:1\nb _adb-tls-connect._tcp. g:2\n",
                              "adb-tls-connect"),
            "g:2");
  EXPECT_EQ(address_from_interface_list("inet 192.168.0.7/24 brd x\n"), "192.168.0.7");
  EXPECT_EQ(address_from_route("x src\n1 src 10.1.1.1"), std::nullopt);
  EXPECT_EQ(online_device_serials({{"a", "device"}, {"b", "Device"}, {"c", "offline"}}),
            std::vector<std::string>{"a"});
}

TEST(Scid, TextForm) {
  EXPECT_EQ(scid_text(0), "00000001");
  EXPECT_EQ(scid_text(5), "00000005");
  EXPECT_EQ(scid_text(0xFFFFFFFF), "7fffffff");
  auto drawn = draw_scid();
  EXPECT_EQ(drawn.size(), 8u);
  EXPECT_LE(drawn[0], '7');
}

// A loopback port the system has just found free, so that this test does not race the
// simulator tests running beside it for the default range.
// The first of `count` consecutive loopback ports that are free now, taken below the
// ephemeral range: there, the outgoing connections of tests running alongside cannot
// occupy them between the probe and the test's own binds.
int free_port_run(int count) {
  std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<int> base(20000, 32000 - count);
  for (int attempt = 0; attempt < 200; ++attempt) {
    int first = base(pick);
    bool all_free = true;
    for (int port = first; port < first + count && all_free; ++port) {
      int probe = ::socket(AF_INET, SOCK_STREAM, 0);
      int one = 1;
      ::setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<std::uint16_t>(port));
      all_free = ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      ::close(probe);
    }
    if (all_free) return first;
  }
  throw std::runtime_error("no run of free loopback ports");
}

TEST(ListenPort, BindRules) {
  int first = free_port_run(9);
  int fd = bind_listen_port(std::to_string(first) + ":" + std::to_string(first + 8));
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  auto taken = ntohs(address.sin_port);
  try {
    bind_listen_port(std::to_string(taken));
    ADD_FAILURE();
  } catch (const util::Error& e) {
    EXPECT_EQ(std::string(e.what()), "端口 " + std::to_string(taken) + " 被占用。");
  }
  int next = bind_listen_port(std::to_string(taken) + ":" + std::to_string(taken + 1));
  ::getsockname(next, reinterpret_cast<sockaddr*>(&address), &length);
  EXPECT_EQ(ntohs(address.sin_port), taken + 1);
  ::close(next);
  ::close(fd);
}

}  // namespace
}  // namespace halcyra::scrcpy
