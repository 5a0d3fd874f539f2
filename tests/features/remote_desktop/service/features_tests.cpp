// The pieces of the host's and viewer's features that need no connection: the whiteboard's
// board and drawing, the camera's command lines and picture splitting, session recording.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/system/allocator.hpp"
#include "platform/process/child_process.hpp"
#include "features/remote_desktop/service/camera.hpp"
#include "features/remote_desktop/service/discovery.hpp"
#include "features/remote_desktop/playback/playback_queue.hpp"
#include "features/remote_desktop/service/recording.hpp"
#include "features/remote_desktop/service/sound.hpp"
#include "features/remote_desktop/service/wake.hpp"
#include "features/remote_desktop/service/whiteboard.hpp"
#include "tests/support/core_support.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

namespace halcyra::remote_desktop {
namespace {

// Received sound of rate 0 names no rate to play it at: dropped, nothing queued or opened.
TEST(SessionSound, SoundOfRateZeroIsDropped) {
  testing::FreshApp fresh;
  SessionSound::of(fresh.app()).play("AAABAAIA", 0);  // three samples
  EXPECT_EQ(playback::PlaybackQueue::of(fresh.app()).size(), 0u);
}

// Sound at a rate no sound card plays is refused before the queue or an output is sized by
// it; sound at a rate one plays is queued with two seconds of room at that rate.
TEST(SessionSound, SoundAtARateNoCardPlaysIsRefusedWithoutALargeAllocation) {
  testing::FreshApp fresh;
  auto& sound = SessionSound::of(fresh.app());
  auto& queue = playback::PlaybackQueue::of(fresh.app());
  const auto before = static_cast<long long>(platform::allocated_bytes());
  for (std::uint32_t rate : {4294967295u, 192001u, 7999u}) sound.play("AAABAAIA", rate);
  const auto after = static_cast<long long>(platform::allocated_bytes());
  EXPECT_LT(after - before, 8ll << 20);  // one such message took 343 MB for its output
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_EQ(queue.capacity(), playback::PlaybackQueue::kDefaultCapacity);
  sound.play("AAABAAIA", 16000);
  EXPECT_EQ(queue.capacity(), 32000u);
  sound.stop_all();
  EXPECT_EQ(queue.size(), 0u);
}

TEST(Whiteboard, KeepsTheNewest200StrokesOfTwoOrMorePoints) {
  testing::FreshApp fresh;
  Whiteboard board;
  auto counts = [&] {
    std::vector<std::string> out;
    for (auto& e : fresh.events().events())
      if (e.name == "remote-desktop:white") out.push_back(e.payload);
    return out;
  };
  board.apply(fresh.app(), false, {{0, 0}, {1, 1}});
  board.apply(fresh.app(), false, {{0.5, 0.5}});  // too short: nothing changes, still told
  board.apply(fresh.app(), true, {{0, 0}, {1, 0}});  // wiped, then this one stroke
  ASSERT_TRUE(fresh.events().wait_for("remote-desktop:white"));
  EXPECT_EQ(counts(), (std::vector<std::string>{R"({"count":1})", R"({"count":1})",
                                                R"({"count":1})"}));
  for (int i = 0; i < 200; ++i) board.apply(fresh.app(), false, {{0, 0}, {0, 1}});
  EXPECT_EQ(board.count(), 200u);
  // The oldest stroke (the top edge) is gone: nothing is drawn along it but its left end.
  std::vector<std::uint8_t> rgb(10 * 10 * 3, 0);
  board.draw(rgb, 10, 10);
  EXPECT_EQ(rgb[(0 * 10 + 5) * 3], 0);
  EXPECT_EQ(rgb[(5 * 10 + 0) * 3], 255);
  board.clear();
  EXPECT_EQ(board.count(), 0u);
}

TEST(Whiteboard, DrawsThreePixelRedLinesClippedToThePicture) {
  testing::FreshApp fresh;
  Whiteboard board;
  board.apply(fresh.app(), false, {{0, 0}, {1, 1}});
  const std::uint32_t w = 1280, h = 720;
  std::vector<std::uint8_t> rgb(w * h * 3, 7);
  board.draw(rgb, w, h);
  auto pixel = [&](std::uint32_t x, std::uint32_t y) {
    const std::size_t at = (std::size_t{y} * w + x) * 3;
    return std::vector<int>{rgb[at], rgb[at + 1], rgb[at + 2]};
  };
  const std::vector<int> red{255, 48, 48}, untouched{7, 7, 7};
  EXPECT_EQ(pixel(0, 0), red);
  EXPECT_EQ(pixel(1, 1), red);
  EXPECT_EQ(pixel(1279, 719), red);
  EXPECT_EQ(pixel(1278, 719), red);  // 3 pixels thick
  EXPECT_EQ(pixel(1279, 0), untouched);
  EXPECT_EQ(pixel(0, 719), untouched);
  EXPECT_EQ(pixel(640, 100), untouched);

  board.apply(fresh.app(), true, {{-3, std::nan("")}, {5, 0}});  // clamped: the top edge
  std::vector<std::uint8_t> flat(8 * 1 * 3, 0), small(8 * 2 * 3, 0);
  board.draw(flat, 8, 1);  // a picture 1 pixel high shows no strokes
  EXPECT_EQ(flat, std::vector<std::uint8_t>(8 * 3, 0));
  board.draw(small, 8, 2);
  EXPECT_EQ(small[7 * 3], 255);
}

TEST(Camera, CommandLinesAndTheDeviceOfTheListing) {
  EXPECT_EQ(camera_list_args(), (std::vector<std::string>{"-hide_banner", "-sources", "v4l2"}));
  EXPECT_EQ(camera_stream_args("/dev/video0"),
            (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-fflags", "nobuffer",
                                      "-f", "v4l2", "-i", "/dev/video0", "-vf", "scale=960:-1",
                                      "-q:v", "8", "-f", "mjpeg", "pipe:1"}));
  struct Case {
    const char* listing;
    std::optional<std::string> device;
  } cases[] = {
      {"Auto-detected sources for video4linux2,v4l2:\n", std::nullopt},
      {"Auto-detected sources for video4linux2,v4l2:\n* /dev/video0 [Integrated Camera]\n"
       "  /dev/video2 [USB]\n",
       "/dev/video0"},
      {"  /dev/video4 [Only]", "/dev/video4"},
      {"Cannot list sources: /dev/\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(camera_device_from_listing(c.listing), c.device) << c.listing;
}

TEST(Camera, SplitterHandsOutWholePicturesAndDropsWhatComesBefore) {
  MjpegSplitter splitter;
  EXPECT_TRUE(splitter.feed("garbage\xff\xd8" "ab").empty());
  EXPECT_EQ(splitter.feed("c\xff\xd9\xff\xd8x\xff\xd9tail\xff\xd8"),
            (std::vector<std::string>{"\xff\xd8" "abc\xff\xd9", "\xff\xd8x\xff\xd9"}));
  EXPECT_EQ(splitter.buffered(), 6u);  // "tail" and the next start marker wait
  // An end marker right after the start counts: the shortest picture.
  MjpegSplitter shortest;
  EXPECT_EQ(shortest.feed("\xff\xd8\xff\xd9"), (std::vector<std::string>{"\xff\xd8\xff\xd9"}));
  // Past 2,000,000 bytes without a whole picture the buffer is emptied.
  MjpegSplitter flood;
  flood.feed("\xff\xd8");
  flood.feed(std::string(kCameraBufferLimit, 'x'));
  EXPECT_EQ(flood.buffered(), 0u);
}

std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint8_t>(bytes[at]) | static_cast<std::uint8_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint8_t>(bytes[at + 2]) << 16 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + 3])) << 24;
}

TEST(SessionRecording, OneOddFrameMakesAFinishedIndexedFile) {
  testing::FreshApp fresh;
  SessionRecording recording(fresh.app());
  recording.record_frame("ignored", 4, 4);  // nothing records yet
  recording.start();
  try {
    recording.start();
    ADD_FAILURE();
  } catch (const util::Error& e) {
    EXPECT_STREQ(e.what(), "已经在录制");
  }
  const std::string jpeg(1001, 'j');
  recording.record_frame(jpeg, 640, 480);
  recording.record_frame("other size", 320, 240);  // left out
  auto path = recording.stop();
  ASSERT_TRUE(path);
  EXPECT_EQ(path->parent_path(), fresh.app().paths().data_dir() / "remote-desktop" / "recordings");
  EXPECT_EQ(path->filename().string().rfind("remote-", 0), 0u);
  EXPECT_EQ(path->extension(), ".avi");
  const std::string file = util::read_file(*path);
  ASSERT_EQ(file.size(), 224u + 8 + 1002 + 8 + 16);
  EXPECT_EQ(file.substr(0, 4), "RIFF");
  EXPECT_EQ(u32_at(file, 4), file.size() - 8);
  EXPECT_EQ(u32_at(file, 48), 1u);
  EXPECT_EQ(u32_at(file, 140), 1u);
  EXPECT_EQ(u32_at(file, 216), 4u + 8 + 1002);
  EXPECT_EQ(u32_at(file, 64), 640u);
  EXPECT_EQ(u32_at(file, 60), 640u * 480 * 3);
  EXPECT_EQ(file.substr(224, 4), "00dc");
  EXPECT_EQ(u32_at(file, 228), 1002u);
  EXPECT_EQ(file[232 + 1001], '\0');
  const std::size_t index = 224 + 8 + 1002;
  EXPECT_EQ(file.substr(index, 4), "idx1");
  EXPECT_EQ(u32_at(file, index + 4), 16u);
  EXPECT_EQ(file.substr(index + 8, 4), "00dc");
  EXPECT_EQ(u32_at(file, index + 12), 0x10u);
  EXPECT_EQ(u32_at(file, index + 16), 0u);
  EXPECT_EQ(u32_at(file, index + 20), 1002u);
  EXPECT_FALSE(recording.stop());  // nothing records any more
}

TEST(SessionRecording, AnEmptyRecordingLeavesNoFileAndTheLimitFinishesTheFile) {
  testing::FreshApp fresh;
  SessionRecording recording(fresh.app());
  recording.start();
  EXPECT_FALSE(recording.stop());
  const auto folder = fresh.app().paths().data_dir() / "remote-desktop" / "recordings";
  EXPECT_TRUE(std::filesystem::is_empty(folder));

  recording.start();
  for (std::uint32_t i = 0; i < kRecordingFrameLimit + 1; ++i)
    recording.record_frame("\xff\xd8\xff\xd9", 2, 2);
  auto notice = fresh.events().wait_for("remote-desktop:notice");
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->payload.rfind("\"录制已达到 1800 帧并保存: " + folder.string(), 0), 0u)
      << notice->payload;
  EXPECT_FALSE(recording.recording());
  std::filesystem::path saved = *std::filesystem::directory_iterator(folder);
  EXPECT_EQ(u32_at(util::read_file(saved), 48), kRecordingFrameLimit);
}

TEST(SessionRecording, FfprobeReadsTheFileAsTenFramesPerSecondMotionJpeg) {
  if (!platform::find_on_path("ffmpeg") || !platform::find_on_path("ffprobe"))
    GTEST_SKIP() << "ffmpeg is not installed";
  testing::FreshApp fresh;
  const auto picture = fresh.app().paths().data_dir() / "red.jpg";
  auto made = platform::run_capture({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                     "color=red:s=64x48", "-frames:v", "1", picture.string()});
  ASSERT_EQ(made.exit_code, 0) << made.stderr_text;
  const std::string jpeg = util::read_file(picture);
  SessionRecording recording(fresh.app());
  recording.start();
  for (int i = 0; i < 3; ++i) recording.record_frame(jpeg, 64, 48);
  auto path = recording.stop();
  ASSERT_TRUE(path);
  auto probe = platform::run_capture(
      {"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
       "stream=codec_name,width,height,r_frame_rate,nb_read_frames", "-of", "csv=p=0",
       path->string()});
  ASSERT_EQ(probe.exit_code, 0) << probe.stderr_text;
  EXPECT_EQ(probe.stdout_text, "mjpeg,64,48,10/1,3\n");
}

TEST(WakeTargets, AnyGroupingOfTwelveDigitsWakesTheSameMachine) {
  const std::string packet = wake_packet("0a1b2c3d4e5f");
  for (std::string same : {"0A:1B:2C:3D:4E:5F", "0a-1b-2c-3d-4e-5f", "0a1b.2c3d.4e5f",
                           "0a 1b 2c 3d 4e 5f", " 0A1b2C3d4E5f "})
    EXPECT_EQ(wake_packet(same), packet) << same;
  EXPECT_EQ(wake_packet("00:00:00:00:00:00").substr(6), std::string(96, '\0'));
  // "cafe" in a label counts as digits, so the text holds 16 of them.
  for (std::string refused : {"", "0a1b2c3d4e5", "0a1b2c3d4e5f0", "cafe 0a1b2c3d4e5f"}) {
    try {
      wake_packet(refused);
      ADD_FAILURE() << refused;
    } catch (const util::Error& e) {
      EXPECT_STREQ(e.what(), "MAC 地址无效");
    }
  }
}

TEST(WakeTargets, TheAddressOfAHostHeardByIdOrAddress) {
  testing::FreshApp fresh;
  auto& discovery = LanDiscovery::of(fresh.app());
  discovery.record({"111222333", "pc", "192.0.2.5", 41216, "AA-BB-CC-DD-EE-FF", 1});
  discovery.record({"444555666", "laptop", "192.0.2.6", 41216, "", 1});
  EXPECT_EQ(discovery.discovered_mac("111222333"), "AA-BB-CC-DD-EE-FF");
  EXPECT_EQ(discovery.discovered_mac("192.0.2.5"), "AA-BB-CC-DD-EE-FF");  // however old
  EXPECT_EQ(discovery.discovered_mac("444555666"), "");
  EXPECT_EQ(discovery.discovered_mac("192.0.2.9"), "");
}

}  // namespace
}  // namespace halcyra::remote_desktop
