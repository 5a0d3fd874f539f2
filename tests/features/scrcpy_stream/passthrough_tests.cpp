// The pass-through and JPEG modes over a socket pair playing the device: the events the
// front end gets, the JPEG frames of a real ffmpeg, and the threads left after a stop.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "features/scrcpy_stream/jpeg.hpp"
#include "features/scrcpy_stream/passthrough.hpp"
#include "features/scrcpy_stream/stream_threads.hpp"
#include "features/scrcpy_stream/video.hpp"
#include "tests/features/scrcpy_stream/support/media.hpp"
#include "tests/support/core_support.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/base64.hpp"
#include "util/files.hpp"

namespace halcyra::scrcpy_stream {
namespace {

using json::Json;
using testing::FreshApp;

constexpr std::uint64_t kConfig = 1ull << 62;
constexpr std::uint64_t kKey = 1ull << 61;
constexpr std::uint64_t kSessionHeader = 1ull << 63;

std::string packet(std::uint64_t header, const std::string& payload) {
  std::string out;
  for (int i = 7; i >= 0; --i) out += static_cast<char>((header >> (i * 8)) & 0xFF);
  const auto length = static_cast<std::uint32_t>(payload.size());
  for (int i = 3; i >= 0; --i) out += static_cast<char>((length >> (i * 8)) & 0xFF);
  return out + payload;
}

std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out += static_cast<char>(b);
  return out;
}

const std::string kSps = bytes({0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9});
const std::string kPps = bytes({0x68, 0xEE, 0x3C, 0x80});
const std::string kStart = bytes({0, 0, 0, 1});

// Sends the bytes as the device and closes; the reader runs on its own thread until the end.
void play(FreshApp& app, const std::string& sent, bool h264_mode = true) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  std::thread reader(video_stream_thread, std::ref(app.app()),
                     VideoStreamInput{"s1", pair[0], true, h264_mode, 0});
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < sent.size()) {
      auto n = ::send(pair[1], sent.data() + done, sent.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::shutdown(pair[1], SHUT_WR);
  });
  writer.join();
  reader.join();
  ::close(pair[1]);
}

std::vector<Json> payloads(FreshApp& app, const std::string& name) {
  std::vector<Json> out;
  for (const auto& e : app.events().events())
    if (e.name == name) out.push_back(json::parse(e.payload));
  return out;
}

TEST(Passthrough, ConfigurationEventFromBothForms) {
  const std::string annexb_config = kStart + kSps + kStart + kPps;
  std::string avcc = bytes({1, 0x64, 0x00, 0x1F, 0xFF, 0xE1, 0, 6}) + kSps + bytes({1, 0, 4}) + kPps;
  for (const auto& config : {annexb_config, avcc}) {
    FreshApp app;
    play(app, "h264" + packet(kConfig, config) + packet(kConfig, config));
    auto configs = payloads(app, "scrcpy:video-config");
    ASSERT_EQ(configs.size(), 1u);
    EXPECT_EQ(configs[0]["codec"], "avc1.64001F");
    EXPECT_EQ(util::base64_decode(configs[0]["description"].get<std::string>()),
              bytes({1, 0x64, 0x00, 0x1F, 0xFF, 0xE1, 0, 6}) + kSps + bytes({1, 0, 4}) + kPps);
    EXPECT_EQ(configs[0]["width"], 0);
    EXPECT_EQ(json::dump(configs[0]).find(R"({"scid":"s1","codec")"), 0u);
  }
  // A three-byte SPS never makes a configuration.
  FreshApp app;
  play(app, "h264" + packet(kConfig, kStart + bytes({0x67, 1, 2}) + kStart + kPps));
  EXPECT_TRUE(payloads(app, "scrcpy:video-config").empty());
}

TEST(Passthrough, PacketsKeysAndTimes) {
  FreshApp app;
  const std::string idr = kStart + bytes({0x09, 0xF0}) + kStart + bytes({0x65, 0x88, 0x84});
  const std::string slice = kStart + bytes({0x41, 0x9A});
  play(app, "h264" + packet(kSessionHeader | 1080, "").substr(0, 8) + bytes({0, 0, 0x09, 0x60}) +
                packet(1000, idr) + packet(1000, slice) + packet(kKey | 1000, slice) +
                packet(5000, kStart + bytes({0x06, 0x05, 0x01})) + packet(500, slice));
  auto sent = payloads(app, "scrcpy:video-packet");
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(json::dump(sent[0]),
            R"({"scid":"s1","key":true,"pts":0,"data":")" +
                util::base64_encode(bytes({0, 0, 0, 3, 0x65, 0x88, 0x84})) +
                R"(","width":1080,"height":2400})");
  EXPECT_EQ(sent[1]["pts"], 1);
  EXPECT_EQ(sent[1]["key"], false);
  EXPECT_EQ(sent[2]["pts"], 2);
  EXPECT_EQ(sent[2]["key"], true);
  EXPECT_EQ(sent[3]["pts"], 3);  // the device's time went back: the last pts plus 1
  EXPECT_TRUE(payloads(app, "scrcpy:video-error").empty());
}

TEST(Passthrough, NalSplittingAndRebasing) {
  const std::string stream = bytes({0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2, 0, 0, 1});
  auto units = split_nal_units(stream);  // views into the stream
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(std::string(units[0]), bytes({0x67, 1}));
  EXPECT_EQ(std::string(units[1]), bytes({0x68, 2, 0, 0, 1}));
  PtsRebaser pts;
  EXPECT_EQ(pts.next(7000), 0u);
  EXPECT_EQ(pts.next(9000), 2000u);
  EXPECT_EQ(pts.next(100), 2001u);
  EXPECT_EQ(pts.next(150), 2002u);
}

TEST(JpegMode, FramesThroughRealFfmpeg) {
  testing::TempDir dir;
  const auto stream = dir.path() / "in.h264";
  testing::make_media({"-f", "lavfi", "-i", "testsrc=size=96x64:rate=10", "-frames:v", "5",
                       "-c:v", "libx264", "-pix_fmt", "yuv420p", "-bsf:v", "h264_mp4toannexb",
                       "-f", "h264", stream.string()});
  FreshApp app;
  EXPECT_FALSE(latest_frame(app.app(), "s1"));
  play(app, "h264" + packet(0, util::read_file(stream)), false);
  auto frames = payloads(app, "scrcpy:frame");
  ASSERT_EQ(frames.size(), 5u);
  for (const auto& f : frames) {
    EXPECT_EQ(f["width"], 96);
    EXPECT_EQ(f["height"], 64);
    auto jpeg = util::base64_decode(f["jpegBase64"].get<std::string>());
    EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
  }
  auto latest = latest_frame(app.app(), "s1");
  ASSERT_TRUE(latest);
  EXPECT_EQ(json::dump(json::encode(*latest)), json::dump(frames.back()));
  EXPECT_FALSE(latest_frame(app.app(), "other"));
  EXPECT_TRUE(payloads(app, "scrcpy:video-error").empty());
}

TEST(JpegMode, PipelinePieces) {
  auto args = jpeg_decoder_arguments("hevc");
  ASSERT_EQ(args.size(), 29u);
  EXPECT_EQ(args[13], "-f");
  EXPECT_EQ(args[14], "hevc");
  std::string buffer = bytes({0, 0x11, 0xFF, 0xD8, 1, 0xFF, 0xD9, 0xFF, 0xD8, 2});
  auto images = cut_jpeg_images(buffer);
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0], bytes({0xFF, 0xD8, 1, 0xFF, 0xD9}));
  EXPECT_EQ(buffer, bytes({0xFF, 0xD8, 2}));
  const unsigned char header[12] = {0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x1f};
  EXPECT_EQ(first_packet_note_text(header, bytes({0, 0, 0, 1, 0x67, 0x64, 0, 0x1f, 9})),
            "首包 [40, 00, 00, 00, 00, 00, 00, 00, 00, 00, 00, 1f] 数据 [00, 00, 00, 01, 67, 64, 00, 1f]");
  EXPECT_EQ(decoder_silence_message(0, "", ""), "手机没有送来画面数据");
  EXPECT_EQ(decoder_silence_message(5321, "首包 [..]", "bad"),
            "解码器没有输出画面（已送入 5321 字节），首包 [..]: bad");
  std::string tail(3999, 'a');
  tail = "\xE4\xB8\xAD" + tail + "zz";
  keep_error_tail(tail);
  EXPECT_LE(tail.size(), 4000u);
  EXPECT_TRUE(util::is_valid_utf8(tail));
}

TEST(StreamThreadsTest, StopAndShutdownLeaveNoThread) {
  FreshApp app;
  auto& threads = StreamThreads::of(app.app());
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  start_video_stream(app.app(), VideoStreamInput{"s1", pair[0], true, true, 0});
  const std::string id = "h264";
  ASSERT_EQ(::send(pair[1], id.data(), id.size(), MSG_NOSIGNAL), 4);
  // The reader blocks on the socket and its watchdog waits: both end on the session's stop.
  while (VideoThreads::of(app.app()).running == 0) std::this_thread::yield();
  threads.stop_session("s1");
  EXPECT_EQ(threads.live_count(), 0u);
  ::close(pair[1]);

  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  start_video_stream(app.app(), VideoStreamInput{"s2", pair[0], true, true, 0});
  app.app().shutdown();
  EXPECT_EQ(threads.live_count(), 0u);
  ::close(pair[1]);
}

// A pipe cannot be shut down: its reader polls the stop descriptor it is given, which the
// session's stop and the application's shutdown raise; the owner then closes the pipe.
TEST(StreamThreadsTest, PipeReadersEndOnTheStopDescriptor) {
  FreshApp app;
  auto& threads = StreamThreads::of(app.app());
  auto read_until_stop = [](int fd, int stop_fd) {
    pollfd waits[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    while (::poll(waits, 2, -1) < 0 && errno == EINTR) {
    }
  };
  // The pipe's read end is gone once the write end reports an error.
  auto read_end_closed = [](int write_fd) {
    pollfd probe{write_fd, POLLOUT, 0};
    return ::poll(&probe, 1, 0) == 1 && (probe.revents & POLLERR) != 0;
  };
  int first[2];
  int second[2];
  ASSERT_EQ(::pipe(first), 0);
  ASSERT_EQ(::pipe(second), 0);
  for (auto [scid, fd] : {std::pair{"p1", first[0]}, std::pair{"p2", second[0]}})
    threads.start_with_stop_fd(scid, fd, [&, fd](int stop_fd) { read_until_stop(fd, stop_fd); });
  EXPECT_EQ(threads.live_count(), 2u);
  EXPECT_FALSE(read_end_closed(first[1]));

  threads.stop_session("p1");
  EXPECT_EQ(threads.live_count(), 1u);
  EXPECT_TRUE(read_end_closed(first[1]));
  app.app().shutdown();
  EXPECT_EQ(threads.live_count(), 0u);
  EXPECT_TRUE(read_end_closed(second[1]));
  ::close(first[1]);
  ::close(second[1]);
}

}  // namespace
}  // namespace halcyra::scrcpy_stream
