// The recorder with real ffmpeg: what it writes, how it joins the audio of a video session,
// and how each ending is reported.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "features/scrcpy_stream/recorder.hpp"
#include "tests/support/core_support.hpp"
#include "tests/features/scrcpy_stream/support/media.hpp"
#include "util/files.hpp"

namespace halcyra::scrcpy_stream {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FreshApp;
using testing::make_media;
using testing::probe_streams;
using testing::TempDir;

class RecorderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    media_ = new TempDir();
    // Like a phone's encoder: no B-frames, so the raw stream's order is its display order.
    make_media({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-frames:v", "10", "-c:v",
                "libx264", "-bf", "0", "-g", "5", "-f", "h264", (media_->path() / "clip.h264").string()});
    make_media({"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:a", "aac", "-f", "adts",
                (media_->path() / "tone.aac").string()});
  }
  static void TearDownTestSuite() { delete media_; }

  // A recording as the start would store it: ffmpeg reading the given input format.
  void start(const std::string& scid, const fs::path& output, const std::string& input_format,
             const std::string& muxer, std::optional<std::string> audio_path = std::nullopt,
             std::optional<std::chrono::seconds> limit = std::nullopt) {
    ActiveRecording recording;
    platform::ChildOptions options;
    options.argv = {"ffmpeg", "-y", "-hide_banner", "-loglevel", "error", "-fflags", "+genpts", "-f", input_format,
                    "-i", "pipe:0", "-c", "copy", "-f", muxer, output.string()};
    options.pipe_stdin = true;
    options.discard_output = true;
    recording.process = std::make_unique<platform::ChildProcess>(platform::ChildProcess::spawn(options));
    if (audio_path) {
      recording.audio_path = audio_path;
      recording.audio_fd = ::open(audio_path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    }
    recording.scid = scid;
    recording.output_path = output.string();
    recording.started = std::chrono::steady_clock::now();
    recording.limit = limit;
    recording.stop_session = true;
    (*Recorder::of(app_.app()).state.lock()).recording = std::move(recording);
  }
  std::string finish() {
    auto guard = Recorder::of(app_.app()).state.lock();
    return recorder_finish(app_.app(), *guard, std::nullopt);
  }
  std::string clip() { return util::read_file(media_->path() / "clip.h264"); }
  std::string done_payload(const fs::path& output, const std::string& error = "null") {
    return R"({"scid":"s1","path":")" + output.string() + R"(","stopSession":true,"error":)" + error + "}";
  }

  static inline TempDir* media_ = nullptr;
  TempDir dir_;
  FreshApp app_;
};

TEST_F(RecorderTest, VideoWithAudioIsJoinedAtTheEnd) {
  recorder_register_video(app_.app(), "s1", "h264");
  recorder_set_audio_format(app_.app(), "s1", "aac");
  auto output = dir_.path() / "out.mp4";
  auto audio = output.string() + ".audio.aac";
  // A user's file of the name the join once wrote to is no one else's to write.
  util::write_file(output.string() + ".mux", "the user's");
  // Audio that arrives before the recording is dropped.
  recorder_push_audio(app_.app(), "s1", "dropped");
  start("s1", output, "h264", "mp4", audio);
  recorder_push_video(app_.app(), "other", "not this session's");
  recorder_push_video(app_.app(), "s1", clip());
  recorder_push_audio(app_.app(), "s1", util::read_file(media_->path() / "tone.aac"));
  EXPECT_EQ(finish(), output.string());
  auto done = app_.events().wait_for("scrcpy:record-done");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->payload, done_payload(output));
  auto streams = probe_streams(output);
  EXPECT_NE(streams.find("h264,video,10"), std::string::npos) << streams;
  EXPECT_NE(streams.find("aac,audio,"), std::string::npos) << streams;
  for (const auto& leftover : {audio, output.string() + ".bak"})
    EXPECT_FALSE(fs::exists(leftover)) << leftover;
  EXPECT_EQ(util::read_file(output.string() + ".mux"), "the user's");
  for (const auto& entry : fs::directory_iterator(dir_.path()))
    EXPECT_FALSE(util::hide_replacement_temporary(entry.path())) << entry.path();
  EXPECT_EQ(finish(), "");  // nothing runs any more; nothing is emitted
}

TEST_F(RecorderTest, NoAudioArrivedNoJoin) {
  recorder_register_video(app_.app(), "s1", "h264");
  recorder_set_audio_format(app_.app(), "s1", "ogg");
  auto output = dir_.path() / "out.mkv";
  auto audio = output.string() + ".audio.ogg";
  start("s1", output, "h264", "matroska", audio);
  recorder_push_video(app_.app(), "s1", clip());
  finish();
  EXPECT_FALSE(fs::exists(audio));
  EXPECT_EQ(probe_streams(output), "h264,video,10\n");
}

TEST_F(RecorderTest, AFailedJoinKeepsTheVideo) {
  recorder_register_video(app_.app(), "s1", "h264");
  auto output = dir_.path() / "out.mp4";
  auto audio = output.string() + ".audio.aac";
  start("s1", output, "h264", "mp4", audio);
  recorder_push_video(app_.app(), "s1", clip());
  recorder_push_audio(app_.app(), "s1", "this is no audio at all");
  finish();
  auto done = app_.events().wait_for("scrcpy:record-done");
  ASSERT_TRUE(done);
  EXPECT_NE(done->payload.find("，已保留 " + output.string() + "\"}"), std::string::npos) << done->payload;
  EXPECT_TRUE(fs::exists(audio));
  EXPECT_EQ(probe_streams(output), "h264,video,10\n");
}

TEST_F(RecorderTest, AudioOnlySessionFeedsTheRecorder) {
  recorder_set_audio_format(app_.app(), "s1", "s16le");
  recorder_register_video(app_.app(), "s2", "h264");  // video registered later wins
  EXPECT_EQ((*Recorder::of(app_.app()).state.lock()).live.scid, "s2");
  end_session_streams(app_.app(), "s2");
  recorder_set_audio_format(app_.app(), "s1", "s16le");
  {
    auto guard = Recorder::of(app_.app()).state.lock();
    EXPECT_TRUE(guard->live.audio_only);
    EXPECT_EQ(guard->live.primary_format, "s16le");
  }
  auto output = dir_.path() / "out.wav";
  ActiveRecording recording;
  platform::ChildOptions options;
  options.argv = {"ffmpeg", "-y", "-hide_banner", "-loglevel", "error", "-f", "s16le", "-ar",
                  "48000", "-ac", "2", "-i", "pipe:0", "-c", "copy", "-f", "wav", output.string()};
  options.pipe_stdin = true;
  options.discard_output = true;
  recording.process = std::make_unique<platform::ChildProcess>(platform::ChildProcess::spawn(options));
  recording.scid = "s1";
  recording.output_path = output.string();
  recording.started = std::chrono::steady_clock::now();
  (*Recorder::of(app_.app()).state.lock()).recording = std::move(recording);
  recorder_push_audio(app_.app(), "s1", std::string(48000 * 4, '\0'));  // one second of silence
  finish();
  EXPECT_NE(probe_streams(output).find("pcm_s16le,audio,"), std::string::npos);
}

TEST_F(RecorderTest, TimeLimitAndWriteFailureEndTheRecording) {
  recorder_register_video(app_.app(), "s1", "h264");
  auto output = dir_.path() / "timed.mp4";
  start("s1", output, "h264", "mp4", std::nullopt, 1s);
  recorder_push_video(app_.app(), "s1", clip());
  std::this_thread::sleep_for(1100ms);
  recorder_push_video(app_.app(), "s1", clip());  // past the limit: ends, not written
  auto done = app_.events().wait_for("scrcpy:record-done");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->payload, done_payload(output));
  EXPECT_EQ(probe_streams(output), "h264,video,10\n");

  // A recorder that went away: the next write ends the recording with the kept file named.
  auto broken = dir_.path() / "broken.mp4";
  start("s1", broken, "h264", "mp4");
  {
    auto guard = Recorder::of(app_.app()).state.lock();
    guard->recording->process->kill_group(SIGKILL);
    guard->recording->process->wait();
  }
  recorder_push_video(app_.app(), "s1", clip());
  std::vector<std::string> errors;
  for (const auto& e : app_.events().events())
    if (e.name == "scrcpy:record-done") errors.push_back(e.payload);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[1], done_payload(broken, "\"写入录制失败，已保留 " + broken.string() + "\""));
  EXPECT_FALSE((*Recorder::of(app_.app()).state.lock()).recording);
}

// A recorder that stops reading in the middle of a large packet ends the recording; the
// broken pipe never takes the back end down with it.
TEST_F(RecorderTest, RecorderGoneInTheMiddleOfAWrite) {
  recorder_register_video(app_.app(), "s1", "h264");
  ActiveRecording recording;
  platform::ChildOptions options;
  options.argv = {"head", "-c", "100000"};
  options.pipe_stdin = true;
  options.discard_output = true;
  recording.process = std::make_unique<platform::ChildProcess>(platform::ChildProcess::spawn(options));
  recording.scid = "s1";
  recording.output_path = (dir_.path() / "cut.mp4").string();
  recording.started = std::chrono::steady_clock::now();
  (*Recorder::of(app_.app()).state.lock()).recording = std::move(recording);
  recorder_push_video(app_.app(), "s1", std::string(8 << 20, 'x'));
  auto done = app_.events().wait_for("scrcpy:record-done");
  ASSERT_TRUE(done);
  EXPECT_NE(done->payload.find("写入录制失败，已保留 "), std::string::npos) << done->payload;
}

// Each session records with its own orientation, whichever session registered its stream
// first; a session without one records unrotated.
TEST_F(RecorderTest, RotationFollowsTheOwningSession) {
  auto& app = app_.app();
  auto rotation = [&] { return (*Recorder::of(app).state.lock()).live.rotation; };
  set_record_orientation(app, "a", 90);
  recorder_register_video(app, "a", "h264");
  EXPECT_EQ(rotation(), 90);
  set_record_orientation(app, "b", 180);
  EXPECT_EQ(rotation(), 90);  // "a" still owns the streams
  recorder_register_video(app, "b", "h264");
  EXPECT_EQ(rotation(), 180);
  end_session_streams(app, "b");
  EXPECT_EQ(rotation(), 0);
  recorder_register_video(app, "c", "h264");
  EXPECT_EQ(rotation(), 0);
  recorder_register_video(app, "a", "h264");
  EXPECT_EQ(rotation(), 90);
  end_session_streams(app, "a");
  recorder_register_video(app, "a", "h264");
  EXPECT_EQ(rotation(), 0);
}

TEST(RecordFormat, ExtensionDecidesTheMuxer) {
  struct Case {
    const char* path;
    std::optional<std::string> muxer;
  } cases[] = {{"a.mp4", "mp4"},   {"a.M4A", "mp4"},         {"/x/a.MKV", "matroska"},
               {"a.mka", "matroska"}, {"a.aac", "adts"},     {"a.wav", "wav"},
               {"a.opus", "opus"},  {"a.flac", "flac"},      {"a.avi", std::nullopt},
               {"a.ts", std::nullopt}, {"mp4", std::nullopt}, {"", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(record_muxer_for_path(c.path), c.muxer) << c.path;
}

}  // namespace
}  // namespace halcyra::scrcpy_stream
