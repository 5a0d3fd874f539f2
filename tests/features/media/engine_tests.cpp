#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "features/media/engine.hpp"
#include "json/json.hpp"
#include "tests/features/media/media_app.hpp"
#include "tests/features/media/media_fixture.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/file_fixture.hpp"
#include "tests/support/stub_dialog.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/error.hpp"

namespace halcyra::media {
namespace {

using TestApp = testing::MediaApp;

using testing::error_of;

// A 1 s 64 × 48 test picture at 25 frames a second with a tone, a 4:3 one and a loud tone
// alone.
class MediaFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    ASSERT_TRUE(testing::make_media({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=1",
                                     "-f", "lavfi", "-i", "sine=frequency=440:duration=1",
                                     "-shortest", "-pix_fmt", "yuv420p", clip()}));
    ASSERT_TRUE(testing::make_media({"-f", "lavfi", "-i", "testsrc=size=80x60:rate=10:duration=1",
                                     "-pix_fmt", "yuv420p", clip43()}));
    ASSERT_TRUE(testing::make_media(
        {"-f", "lavfi", "-i", "aevalsrc=0.9*sin(2*PI*300*t):s=8000:d=2", "-ac", "1", tone()}));
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::string clip() { return (dir_->path() / "clip.MP4").string(); }
  static std::string clip43() { return (dir_->path() / "four-three.mkv").string(); }
  static std::string tone() { return (dir_->path() / "tone.wav").string(); }
  static testing::TempDir* dir_;
};
testing::TempDir* MediaFiles::dir_ = nullptr;

TEST(VideoEngine, ClipAndTextAnimationAreExact) {
  TestApp t;
  EXPECT_EQ(t.invoke("video_engine_edit_clip", {{"start", 1.5}, {"end", 4}}).dump(),
            R"({"success":true,"data":{"start":1.5,"end":4.0,"duration":2.5}})");
  EXPECT_EQ(t.invoke("video_engine_edit_clip", {{"start", 5}, {"end", 2}}).dump(),
            R"({"success":true,"data":{"start":5.0,"end":2.0,"duration":0.0}})");
  EXPECT_FALSE(t.invoke("video_engine_edit_clip", {{"start", "1"}, {"end", 2}}).ok);

  struct Case {
    const char* id;
    double offset, duration;
    const char* data;
  };
  const Case cases[] = {
      {"bounce", 3, 0,
       R"({"opacity":1.0,"scale":1.0,"xOffset":0.0,"yOffset":-0.0,"rotation":0.0,"progress":1.0})"},
      {"bounce", -1, 2,
       R"({"opacity":1.0,"scale":1.0,"xOffset":0.0,"yOffset":-0.0,"rotation":0.0,"progress":0.0})"},
      {"zoom-in", -1, 2,
       R"({"opacity":0.0,"scale":0.1,"xOffset":0.0,"yOffset":0.0,"rotation":0.0,"progress":0.0})"},
      {"slide-up", -1, 2,
       R"({"opacity":0.0,"scale":1.0,"xOffset":0.0,"yOffset":100.0,"rotation":0.0,"progress":0.0})"},
      {"zoom-in", 0.5, 1,
       R"({"opacity":0.5,"scale":0.55,"xOffset":0.0,"yOffset":0.0,"rotation":0.0,"progress":0.5})"},
      {"slide-up", 0.5, 1,
       R"({"opacity":0.5,"scale":1.0,"xOffset":0.0,"yOffset":50.0,"rotation":0.0,"progress":0.5})"},
      {"bounce", 0.5, 1,
       R"({"opacity":1.0,"scale":1.0,"xOffset":0.0,"yOffset":-30.0,"rotation":0.0,"progress":0.5})"},
      {"fade-in", 5, 2,
       R"({"opacity":1.0,"scale":1.0,"xOffset":0.0,"yOffset":0.0,"rotation":0.0,"progress":1.0})"},
      {"Fade-in", 0.5, 1,
       R"({"opacity":1.0,"scale":1.0,"xOffset":0.0,"yOffset":0.0,"rotation":0.0,"progress":0.5})"},
      {" bounce", 0.25, 1,
       R"({"opacity":1.0,"scale":1.0,"xOffset":0.0,"yOffset":0.0,"rotation":0.0,"progress":0.25})"},
  };
  for (const auto& c : cases) {
    auto r =
        t.invoke("video_engine_get_text_animation_state",
                 {{"animationId", c.id}, {"timeOffsetSec", c.offset}, {"durationSec", c.duration}});
    EXPECT_EQ(r.dump(), std::string(R"({"success":true,"data":)") + c.data + "}")
        << c.id << " " << c.offset << "/" << c.duration;
  }
  // A third of the way a bounce is back at its rest, up to rounding.
  double third = text_animation_state("bounce", 1, 3).y_offset;
  EXPECT_LT(third, 0);
  EXPECT_GT(third, -1e-13);
}

TEST(VideoEngine, AvailabilityFollowsBothPrograms) {
  TestApp t;
  EXPECT_EQ(t.invoke("video_engine_is_available").dump(), R"({"success":true,"data":true})");
  testing::TempDir dir;
  {
    testing::OnlyPrograms only(dir.path(), {"ffmpeg"});
    EXPECT_EQ(t.invoke("video_engine_is_available").dump(), R"({"success":true,"data":false})");
    EXPECT_EQ(error_of([] { locate_media_tool("ffprobe"); }),
              "ffprobe 不可用：请先安装并确保命令可用");
  }
  // A program that exits non-zero for -version counts as missing.
  auto fake = dir.path() / "fake";
  std::filesystem::create_directories(fake);
  testing::write_file(fake / "ffmpeg", "#!/bin/sh\nexit 3\n");
  std::filesystem::permissions(fake / "ffmpeg", std::filesystem::perms::owner_all);
  std::string old = std::getenv("PATH");
  ::setenv("PATH", (fake.string() + ":" + old).c_str(), 1);
  EXPECT_EQ(t.invoke("video_engine_is_available").dump(), R"({"success":true,"data":false})");
  EXPECT_EQ(error_of([] { ffmpeg_check_runs(); }), "ffmpeg 无法运行，请检查安装");
  ::setenv("PATH", old.c_str(), 1);
}

TEST_F(MediaFiles, MediaInfoOfVideoAudioAndMissingFiles) {
  TestApp t;
  auto video = t.invoke("video_engine_get_media_info", {{"filePath", clip()}}).value;
  ASSERT_EQ(video["success"], true) << video.dump();
  const auto& d = video["data"];
  EXPECT_EQ(d["path"], clip());
  EXPECT_EQ(d["exists"], true);
  EXPECT_EQ(d["sizeBytes"], std::filesystem::file_size(clip()));
  EXPECT_EQ(d["ext"], "MP4");
  EXPECT_NEAR(d["durationSec"].get<double>(), 1.0, 0.1);
  EXPECT_EQ(d["width"], 64);
  EXPECT_EQ(d["height"], 48);
  EXPECT_EQ(d["fps"], 25.0);
  EXPECT_EQ(d["hasAudio"], true);

  auto audio = t.invoke("video_engine_get_media_info", {{"filePath", tone()}}).value["data"];
  EXPECT_EQ(audio["width"], 0);
  EXPECT_EQ(audio["height"], 0);
  EXPECT_TRUE(audio["fps"].is_null());
  EXPECT_EQ(audio["hasAudio"], true);
  EXPECT_NEAR(audio["durationSec"].get<double>(), 2.0, 0.05);

  for (const std::string& path : {std::string("   "), std::string(""), clip() + " "})
    EXPECT_EQ(t.invoke("video_engine_get_media_info", {{"filePath", path}}).dump(),
              R"({"success":false,"error":"媒体文件不存在"})");
  // A name without a dot, or only with a leading one, has no extension.
  for (const char* name : {"noext", ".hidden"}) {
    auto copy = dir_->path() / name;
    std::filesystem::copy_file(tone(), copy, std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(
        t.invoke("video_engine_get_media_info", {{"filePath", copy.string()}}).value["data"]["ext"],
        "")
        << name;
  }
  // A folder exists; ffprobe's complaint about it is the answer.
  auto folder = t.invoke("video_engine_get_media_info", {{"filePath", dir_->path().string()}});
  EXPECT_EQ(folder.value["success"], false);
  EXPECT_FALSE(folder.value["error"].get<std::string>().empty());
  EXPECT_FALSE(t.invoke("video_engine_get_media_info", json::Json::object()).ok);

  EXPECT_EQ(parse_frame_rate("25/1"), 25.0);
  EXPECT_NEAR(*parse_frame_rate("30000/1001"), 29.97, 0.001);
  EXPECT_FALSE(parse_frame_rate("0/0"));
  EXPECT_FALSE(parse_frame_rate("25"));
  EXPECT_FALSE(parse_frame_rate(" 25/1"));
}

// ffmpeg's own decode of the frame with the same filter.
std::string reference_frame(const std::string& path, const std::string& seek,
                            const std::string& filter) {
  return testing::program_output({"ffmpeg", "-hide_banner", "-loglevel", "error", "-ss", seek, "-i",
                                  path, "-frames:v", "1", "-vf", filter, "-f", "rawvideo",
                                  "-pix_fmt", "rgba", "-"});
}

std::string numbers_of(const std::string& bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  return out + "]";
}

TEST_F(MediaFiles, PreviewAndTimelineFramesMatchFfmpegsDecode) {
  TestApp t;
  const std::string sized =
      "scale=32:32:force_original_aspect_ratio=decrease,pad=32:32:"
      "(ow-iw)/2:(oh-ih)/2,format=rgba";
  auto preview = t.invoke("video_engine_get_preview_frame",
                          {{"filePath", clip43()}, {"timeMs", 500}, {"width", 32}, {"height", 32}});
  ASSERT_TRUE(preview.ok) << preview.error;
  EXPECT_EQ(preview.dump(), R"({"success":true,"data":{"width":32,"height":32,"format":"RGBA",)"
                            R"("data":)" +
                                numbers_of(reference_frame(clip43(), "0.500000", sized)) + "}}");

  // Without a size (or with a zero or negative one) the probed size is used.
  for (const json::Json& size : {json::Json::object(), json::Json{{"width", 0}, {"height", 10}},
                                 json::Json{{"width", 32}}}) {
    json::Json args = size;
    args["filePath"] = clip();
    args["timeMs"] = -250;
    auto whole = t.invoke("video_engine_get_preview_frame", args);
    EXPECT_EQ(whole.dump(), R"({"success":true,"data":{"width":64,"height":48,"format":"RGBA",)"
                            R"("data":)" +
                                numbers_of(reference_frame(clip(), "0.000000", "format=rgba")) +
                                "}}");
  }

  auto timeline =
      t.invoke("video_engine_get_timeline_frames",
               {{"filePath", clip43()}, {"timestampsMs", {0, 500}}, {"width", 32}, {"height", 32}});
  ASSERT_EQ(timeline.value["success"], true) << timeline.dump();
  ASSERT_EQ(timeline.value["data"].size(), 2u);
  EXPECT_EQ(json::dump(timeline.value["data"][1]["data"]),
            numbers_of(reference_frame(clip43(), "0.500000", sized)));

  struct Case {
    json::Json args;
    const char* reply;
  };
  const Case cases[] = {
      {{{"filePath", "/nonexistent"},
        {"timestampsMs", json::Json::array()},
        {"width", 1},
        {"height", 1}},
       R"({"success":true,"data":[]})"},
      {{{"filePath", clip()}, {"timestampsMs", {0, 60000}}, {"width", 8}, {"height", 8}},
       R"({"success":false,"error":"ffmpeg 抽帧数据为空"})"},
      {{{"filePath", dir_->path().string()}, {"timestampsMs", {0}}, {"width", 8}, {"height", 8}},
       R"({"success":false,"error":"媒体文件不存在"})"},
      {{{"filePath", clip()}, {"timestampsMs", {0}}, {"width", 8193}, {"height", 8}},
       R"({"success":false,"error":"请求的画面尺寸超过上限 8192 × 8192"})"},
      {{{"filePath", clip()},
        {"timestampsMs", std::vector<int>(1001, 0)},
        {"width", 8},
        {"height", 8}},
       R"({"success":false,"error":"时间点数量超过上限 1000"})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(t.invoke("video_engine_get_timeline_frames", c.args).dump(), c.reply);
  EXPECT_FALSE(
      t.invoke("video_engine_get_preview_frame", {{"filePath", clip()}, {"timeMs", 1.5}}).ok);
}

std::string samples(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>((v >> 8) & 0xff));
  }
  return out;
}

TEST_F(MediaFiles, WaveformBucketsAndLevels) {
  TestApp t;
  struct Case {
    json::Json count;
    std::size_t expect;
  };
  for (const auto& c : {Case{nullptr, 1000}, Case{0, 1}, Case{-5, 1}, Case{50000, 20000}}) {
    json::Json args{{"filePath", tone()}};
    if (!c.count.is_null()) args["sampleCount"] = c.count;
    auto r = t.invoke("video_engine_get_audio_waveform", args).value;
    ASSERT_EQ(r["success"], true) << r.dump();
    EXPECT_EQ(r["data"]["sampleCount"], c.expect);
    EXPECT_EQ(r["data"]["waveform"].size(), c.expect);
    EXPECT_NEAR(r["data"]["durationSec"].get<double>(), 2.0, 0.05);
  }
  auto loud = t.invoke("video_engine_get_audio_waveform",
                       {{"filePath", tone()}, {"sampleCount", 4}, {"amplitudeScale", 2}})
                  .value["data"]["waveform"];
  for (const auto& level : loud) EXPECT_EQ(level, 1.0);
  auto missing = t.invoke("video_engine_get_audio_waveform", {{"filePath", "/nonexistent.wav"}});
  EXPECT_EQ(missing.value["success"], false);
  EXPECT_NE(missing.value["error"].get<std::string>().find("/nonexistent.wav"), std::string::npos);

  // Runs of ceil(L / N): 10 samples in 4 buckets are 3, 3, 3 and 1; in 6, five of 2 and a 0.
  auto ten = samples({32767, 32767, 32767, 0, 0, 0, 32767, 0, 0, 32767});
  EXPECT_EQ(waveform_levels(ten, 4, 1.0),
            (std::vector<double>{1.0, 0.0, std::sqrt(1.0 / 3.0), 1.0}));
  auto six = waveform_levels(ten, 6, 1.0);
  EXPECT_EQ(six.size(), 6u);
  EXPECT_EQ(six[5], 0.0);
  EXPECT_EQ(six[0], 1.0);
  // A trailing odd byte is ignored, silence is 0, no samples give N zeros.
  EXPECT_EQ(waveform_levels(samples({0, 0}) + "\x7f", 2, 1.0), (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(waveform_levels("", 3, 1.0), (std::vector<double>{0.0, 0.0, 0.0}));
}

// A named pipe nobody writes, /dev/zero and a link to it: media info and the waveform refuse
// them at once with the file layer's text, instead of a tool waiting on them or reading them
// without end until its limit.
TEST_F(MediaFiles, MediaInfoAndTheWaveformRefuseASpecialFileAtOnce) {
  TestApp t;
  const auto pipe = dir_->path() / "pipe.mp4";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const auto link = dir_->path() / "zero.wav";
  std::filesystem::create_symlink("/dev/zero", link);
  struct Case {
    std::string path, text;
  };
  for (const Case& c : {Case{pipe.string(), "读取媒体文件失败: 不是普通文件（命名管道）"},
                        Case{"/dev/zero", "读取媒体文件失败: 不是普通文件（字符设备）"},
                        Case{link.string(), "读取媒体文件失败: 不是普通文件（字符设备）"}}) {
    for (const char* command : {"video_engine_get_media_info", "video_engine_get_audio_waveform"}) {
      SCOPED_TRACE(std::string(command) + " " + c.path);
      const auto start = std::chrono::steady_clock::now();
      auto r = t.invoke(command, {{"filePath", c.path}});
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
      EXPECT_EQ(r.value["success"], false) << r.dump();
      EXPECT_EQ(r.value["error"], c.text) << r.dump();
    }
  }
  struct stat info {};
  ASSERT_EQ(::lstat(pipe.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

TEST(VideoEngine, ExportSettingsAndNames) {
  auto settings = [](const char* text) { return export_settings(json::parse(text)); };
  EXPECT_EQ(json::dump(json::encode(settings("{}"))),
            R"({"outputPath":"","durationSec":1.0,"width":1280,"height":720,"fps":30})");
  EXPECT_EQ(settings(R"({"width":1920,"settings":{"canvasSize":{"width":1280}}})").width, 1920);
  EXPECT_EQ(settings(R"({"width":640,"settings":{"canvasSize":{"width":1280}}})").width, 1280);
  EXPECT_EQ(settings(R"({"durationSec":12.5,"duration":3})").duration_sec, 12.5);
  EXPECT_EQ(settings(R"({"durationSec":0.2,"duration":0.2})").duration_sec, 1.0);
  EXPECT_EQ(settings(R"({"fps":29.97,"settings":{"fps":29.97}})").fps, 30);
  EXPECT_EQ(export_base_name(json::parse(R"({"name":"a/b:c"})")), "a-b-c");
  EXPECT_EQ(export_base_name(json::parse(R"({"name":5,"metadata":{"name":"m"}})")), "video");
  EXPECT_EQ(export_base_name(json::parse(R"({"metadata":{"name":"m|<>"}})")), "m---");
  EXPECT_EQ(export_base_name(json::parse(R"({"name":""})")), "");
  EXPECT_EQ(duration_text(1.0), "1");
  EXPECT_EQ(duration_text(12.5), "12.5");
  EXPECT_EQ(duration_text(0.1), "0.1");
  EXPECT_EQ(duration_text(1e21), "1000000000000000000000");
}

TEST(VideoEngine, ExportThroughTheDialogWithItsEvents) {
  testing::TempDir dir;
  testing::StubDialog dialog(dir.path());
  TestApp t;
  // Cancelled: no event.
  EXPECT_EQ(t.invoke("video_engine_export_project", {{"project", {{"name", "a/b"}}}}).dump(),
            R"({"success":false,"error":"用户取消导出"})");
  EXPECT_NE(dialog.args().find("a-b_"), std::string::npos);
  EXPECT_NE(dialog.args().find("导出视频"), std::string::npos);
  EXPECT_FALSE(t.events().wait_for(kExportProgressEvent, std::chrono::milliseconds(50)));

  auto out = (dir.path() / "out.mp4").string();
  dialog.choose(out);
  auto r =
      t.invoke("video_engine_export_project",
               {{"project",
                 {{"width", 64},
                  {"height", 48},
                  {"fps", 5},
                  {"settings", {{"canvasSize", {{"width", 32}, {"height", 32}}}, {"fps", 1}}}}}});
  EXPECT_EQ(r.dump(), R"({"success":true,"data":{"outputPath":")" + out +
                          R"(","durationSec":1.0,"width":64,"height":48,"fps":5}})");
  EXPECT_TRUE(std::filesystem::file_size(out) > 0);
  std::vector<json::Json> events;
  for (const auto& e : t.events().events())
    if (e.name == kExportProgressEvent) events.push_back(json::parse(e.payload));
  ASSERT_EQ(events.size(), 3u);
  std::string job = events[0]["jobId"];
  EXPECT_EQ(job.rfind("export_", 0), 0u);
  EXPECT_EQ(json::dump(events[0]), R"({"type":"start","jobId":")" + job + R"(","percent":0})");
  EXPECT_EQ(json::dump(events[1]), R"({"type":"progress","jobId":")" + job + R"(","percent":100})");
  EXPECT_EQ(json::dump(events[2]), R"({"type":"done","jobId":")" + job + R"(","percent":100})");

  // A failing run: "start" then "error" with the reply's text.
  dialog.choose((dir.path() / "missing-folder" / "x.mp4").string());
  auto failed = t.invoke("video_engine_export_project", {{"project", json::Json::object()}});
  EXPECT_EQ(failed.value["success"], false);
  std::vector<json::Json> more;
  for (const auto& e : t.events().events())
    if (e.name == kExportProgressEvent) more.push_back(json::parse(e.payload));
  ASSERT_EQ(more.size(), 5u);
  EXPECT_EQ(more[3]["type"], "start");
  EXPECT_EQ(more[4]["type"], "error");
  EXPECT_EQ(more[4]["percent"], 0);
  EXPECT_EQ(more[4]["message"], failed.value["error"]);
  EXPECT_EQ(more[3]["jobId"], more[4]["jobId"]);
}

TEST(VideoEngine, PickerAnswersTheChosenPathOrCancel) {
  testing::TempDir dir;
  testing::StubDialog dialog(dir.path());
  TestApp t;
  EXPECT_EQ(t.invoke("video_engine_pick_media_file").dump(),
            R"({"success":false,"error":"用户取消选择"})");
  EXPECT_NE(dialog.args().find("导入素材"), std::string::npos);
  dialog.choose("/no/such/file.txt");
  EXPECT_EQ(t.invoke("video_engine_pick_media_file").dump(),
            R"({"success":true,"data":{"filePath":"/no/such/file.txt"}})");
}

}  // namespace
}  // namespace halcyra::media
