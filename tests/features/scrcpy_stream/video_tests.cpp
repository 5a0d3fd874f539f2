// The video reader over a socket pair: the codec id, the packet framing and its failures, and
// what reaches the recorder.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "features/scrcpy_stream/recorder.hpp"
#include "features/scrcpy_stream/video.hpp"
#include "tests/support/core_support.hpp"

namespace halcyra::scrcpy_stream {
namespace {

using testing::FreshApp;

std::string packet(std::uint64_t header, const std::string& payload) {
  std::string out;
  for (int i = 7; i >= 0; --i) out += static_cast<char>((header >> (i * 8)) & 0xFF);
  std::uint32_t length = static_cast<std::uint32_t>(payload.size());
  for (int i = 3; i >= 0; --i) out += static_cast<char>((length >> (i * 8)) & 0xFF);
  return out + payload;
}

std::string raw_header(std::uint32_t length) {
  return packet(0, "").substr(0, 8) + std::string{char(length >> 24), char(length >> 16),
                                                  char(length >> 8), char(length)};
}

constexpr std::uint64_t kConfig = 1ull << 62;
constexpr std::uint64_t kSessionHeader = 1ull << 63;

// Runs the reader on what the device sends (then the device closes); answers the error event's
// payload, or "" when none came.
std::string run_reader(FreshApp& app, const std::string& sent, bool playback = false,
                       bool h264 = true) {
  int pair[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  std::thread reader(video_stream_thread, std::ref(app.app()),
                     VideoStreamInput{"s1", pair[0], playback, h264, 0});
  std::size_t done = 0;
  while (done < sent.size()) {
    auto n = ::send(pair[1], sent.data() + done, sent.size() - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(pair[1]);
  reader.join();
  for (const auto& e : app.events().events())
    if (e.name == "scrcpy:video-error") return e.payload;
  return "";
}

TEST(VideoReader, FailuresBecomeOneEvent) {
  struct Case {
    const char* what;
    std::string sent;
    bool playback;
    std::string message;
  } cases[] = {
      {"closed before the codec id", "h2", false, "读取视频编码失败: 视频连接已关闭"},
      {"unknown codec", "opus", false, "暂不解码该视频编码: 6f707573"},
      {"H.264 mode only takes h264", "h265", true, "H.264 模式只接收 h264 画面。"},
      {"length 0", "h264" + raw_header(0), false, "视频包长度无效: 0"},
      {"length too large", "h264" + raw_header(8388609), false, "视频包长度无效: 8388609"},
      {"closed inside a payload", "h264" + raw_header(10) + "abc", false,
       "读取视频数据失败: 视频连接已关闭"},
  };
  for (const auto& c : cases) {
    FreshApp app;
    EXPECT_EQ(run_reader(app, c.sent, c.playback),
              R"({"scid":"s1","message":")" + c.message + "\"}")
        << c.what;
  }
  // The end between packets, and a session header without payload, are no failure.
  FreshApp app;
  EXPECT_EQ(run_reader(app, "h264" + packet(kSessionHeader | 1080, "") +
                                packet(0, std::string("\0\0\0\x01\x65\x01", 6))),
            "");
  EXPECT_EQ(VideoThreads::of(app.app()).running.load(), 0);
}

TEST(VideoReader, ConfigurationReachesTheRecorder) {
  FreshApp app;
  // An avcC configuration (two configurations in a row: the second stands), then a media
  // packet in length-prefixed form with the record's 2-byte lengths.
  std::string first("\x01\x64\x00\x1f\xff\xe1\x00\x02\x67\x11\x01\x00\x02\x68\x22", 15);
  std::string second("\x01\x64\x00\x1f\xfd\xe1\x00\x02\x67\x33\x01\x00\x02\x68\x44", 15);
  EXPECT_EQ(run_reader(app, "h265" + packet(kConfig, std::string("\0\0\0\x01\x40\x01", 6))), "");
  {
    auto guard = Recorder::of(app.app()).state.lock();
    EXPECT_EQ(guard->live.primary_format, "hevc");
    EXPECT_EQ(guard->live.config, std::string("\0\0\0\x01\x40\x01", 6));
  }
  EXPECT_EQ(run_reader(app, "h264" + packet(kConfig, first) + packet(kConfig, second) +
                                packet(0, std::string("\x00\x02\x65\x01", 4))),
            "");
  auto guard = Recorder::of(app.app()).state.lock();
  EXPECT_EQ(guard->live.scid, "s1");
  EXPECT_EQ(guard->live.primary_format, "h264");
  EXPECT_EQ(guard->live.config, std::string("\0\0\0\x01\x67\x33\0\0\0\x01\x68\x44", 12));
}

TEST(VideoReader, CodecNames) {
  EXPECT_EQ(video_codec_name("h264"), "h264");
  EXPECT_EQ(video_codec_name("h265"), "hevc");
  EXPECT_EQ(video_codec_name(std::string("\0av1", 4)), "av1");
  EXPECT_EQ(video_codec_name(std::string("\0vp8", 4)), "vp8");
  EXPECT_EQ(video_codec_name(std::string("\0vp9", 4)), "vp9");
  EXPECT_EQ(video_codec_name("opus"), std::nullopt);
}

}  // namespace
}  // namespace halcyra::scrcpy_stream
