#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "features/media/qr.hpp"
#include "features/media/workflow_ops.hpp"
#include "json/json.hpp"
#include "platform/image/image_codec.hpp"
#include "tests/features/media/media_fixture.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/file_fixture.hpp"
#include "tests/support/picture_files.hpp"
#include "tests/support/process_table.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/xvfb.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

namespace halcyra::media {
namespace {

using testing::error_of;

const char* kFfmpegHint =
    "未找到 ffmpeg，请安装后重试：macOS 可用 brew install ffmpeg，Windows 请安装 ffmpeg 并加入 "
    "PATH";

TEST(WorkflowMedia, ProbeJsonAndItsFailures) {
  testing::TempDir dir;
  auto clip = (dir.path() / "c.mkv").string();
  ASSERT_TRUE(
      testing::make_media({"-f", "lavfi", "-i", "testsrc=size=32x24:rate=5:duration=1", clip}));
  json::Json probe = ffprobe_json(clip);
  EXPECT_EQ(probe["streams"][0]["codec_type"], "video");
  EXPECT_EQ(probe["streams"][0]["width"], 32);
  EXPECT_TRUE(probe["format"].contains("format_name"));
  EXPECT_TRUE(probe["format"]["duration"].is_string());

  testing::write_file(dir.path() / "n.txt", "plain words");
  std::string text = error_of([&] { ffprobe_json((dir.path() / "n.txt").string()); });
  EXPECT_EQ(text.rfind("ffprobe 读取媒体失败：", 0), 0u) << text;
  EXPECT_GT(text.size(), std::string("ffprobe 读取媒体失败：").size());

  testing::OnlyPrograms none(dir.path(), {});
  EXPECT_EQ(error_of([&] { ffprobe_json(clip); }),
            "未找到 ffprobe，请安装 ffmpeg 后重试：macOS 可用 brew install ffmpeg，Windows 请安装 "
            "ffmpeg 并加入 PATH");
  EXPECT_EQ(error_of([&] { record_desktop_video((dir.path() / "r.mp4").string(), 1); }),
            kFfmpegHint);
  EXPECT_EQ(error_of([&] { burn_subtitles("a.srt", clip, "o.mp4"); }), kFfmpegHint);
}

TEST(MediaChildren, LimitsAndShutdownEndTheChild) {
  MediaRunOptions bounded;
  bounded.time_limit = std::chrono::milliseconds(300);
  EXPECT_EQ(error_of([&] {
              run_media_child(nullptr, {"sleep", "30"}, bounded);
            }),
            "sleep 运行超过 300 毫秒未完成，已终止");
  // One that says why it is stuck before it hangs is told by that too, and nothing of it stays.
  const std::string marker = "7" + std::to_string(::getpid() % 100000) + "9";
  EXPECT_EQ(error_of([&] {
              run_media_child(nullptr,
                              {"sh", "-c",
                               "echo 'frame=  12 fps=0.0'; echo 'Error: input stalled' >&2; exec "
                               "sleep " + marker},
                              bounded);
            }),
            "sh 运行超过 300 毫秒未完成，已终止：Error: input stalled\nframe=  12 fps=0.0");
  EXPECT_EQ(halcyra::testing::count_processes_holding(marker), 0);

  // Shutdown ends a running child, and one started after it at once.
  MediaChildren children;
  std::string during;
  std::thread run([&] {
    during = error_of([&] {
      ffmpeg_run({"-hide_banner", "-re", "-f", "lavfi", "-i", "nullsrc=d=60", "-f", "null", "-"},
                 &children);
    });
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  children.kill_all();
  run.join();
  EXPECT_EQ(during, "ffmpeg 已随程序退出而停止");
  EXPECT_EQ(error_of([&] {
              run_media_child(&children, {"sleep", "30"}, {});
            }),
            "sleep 已随程序退出而停止");
}

TEST(WorkflowMedia, FfmpegRunReportsFourHundredCharacters) {
  // ffmpeg names the missing input in its complaint: a long name of three-byte characters.
  std::string name;
  for (int i = 0; i < 600; ++i) name += "字";
  std::string text = error_of([&] { ffmpeg_run({"-hide_banner", "-i", "/nonexistent/" + name}); });
  const std::string prefix = "ffmpeg 失败：";
  ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
  std::string rest = text.substr(prefix.size());
  std::size_t characters = 0;
  for (unsigned char c : rest)
    if ((c & 0xC0) != 0x80) ++characters;
  EXPECT_EQ(characters, 400u);
  EXPECT_NO_THROW(
      ffmpeg_run({"-hide_banner", "-f", "lavfi", "-i", "nullsrc=d=0.1", "-f", "null", "-"}));
}

// The files of the folder other than the named ones: what an ffmpeg output left beside them.
std::vector<std::filesystem::path> others_in(const std::filesystem::path& folder,
                                             const std::vector<std::string>& known) {
  std::vector<std::filesystem::path> out;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (std::find(known.begin(), known.end(), entry.path().filename().string()) == known.end())
      out.push_back(entry.path());
  return out;
}

// Waits (bounded) until ffmpeg has written into a file beside the target; answers it.
std::filesystem::path wait_for_output(const std::filesystem::path& folder,
                                      const std::vector<std::string>& known) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& file : others_in(folder, known)) {
      std::error_code ec;
      if (std::filesystem::file_size(file, ec) > 0 && !ec) return file;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "ffmpeg wrote nothing";
  return {};
}

// The processes whose command line names the file (a whole absolute path, which only the
// ffmpeg given it holds), ended and gone (bounded).
void kill_writers_of(const std::filesystem::path& file) {
  if (file.empty() || !file.is_absolute()) return;
  const std::string named = file.string();
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string line;
    try {
      line = testing::read_file(entry.path() / "cmdline");
    } catch (...) {
      continue;
    }
    if (line.find(named) == std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (pid == ::getpid()) continue;
    ::kill(pid, SIGKILL);
    for (int n = 0; n < 3000 && ::kill(pid, 0) == 0; ++n)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// An ffmpeg output is written beside the target and takes its place only once ffmpeg ended
// well: a run ended part-way (stopped, failed, or with the back end itself killed) leaves the
// older target whole, and nothing beside it once the next write of it ran; a user's file of the
// name a fixed temporary would have had ("NAME.mux") stays.
TEST(WorkflowMedia, AnFfmpegOutputEndedPartWayLeavesTheOlderTargetWhole) {
  testing::TempDir dir;
  const std::filesystem::path target = dir.path() / "clip.mkv";
  const std::vector<std::string> known = {"clip.mkv", "clip.mkv.mux"};
  testing::write_file(target, "the older clip");
  testing::write_file(dir.path() / "clip.mkv.mux", "the user's");
  // Twenty seconds of video at its own pace, each packet written as it comes, so a stop lands
  // part-way (the stops below come as soon as the first bytes are there).
  const std::vector<std::string> slow = {"-y", "-hide_banner", "-loglevel", "error", "-re",
                                         "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:d=20",
                                         "-flush_packets", "1"};
  auto older_kept = [&] {
    EXPECT_EQ(testing::read_file(target), "the older clip");
    EXPECT_EQ(testing::read_file(dir.path() / "clip.mkv.mux"), "the user's");
  };
  {
    // First, while this process has started no child: its killed "back end" is a fork of the
    // test, which would inherit a lock that the process's reaper or starter held at that moment.
    SCOPED_TRACE("the back end killed part-way");
    const pid_t backend = ::fork();
    if (backend == 0) {
      try {
        ffmpeg_write(slow, target.string());
      } catch (...) {
      }
      ::_exit(1);
    }
    const std::filesystem::path written = wait_for_output(dir.path(), known);
    ::kill(backend, SIGKILL);
    int status = 0;
    ::waitpid(backend, &status, 0);
    ASSERT_FALSE(written.empty());
    kill_writers_of(written);  // the ffmpeg it left running
    older_kept();
    ffmpeg_write({"-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                  "testsrc=size=64x48:rate=5:d=1"},
                 target.string());
    EXPECT_TRUE(others_in(dir.path(), known).empty());
    EXPECT_EQ(testing::read_file(dir.path() / "clip.mkv.mux"), "the user's");
    EXPECT_NE(testing::read_file(target), "the older clip");
    EXPECT_EQ(ffprobe_json(target.string())["streams"][0]["codec_type"], "video");
    testing::write_file(target, "the older clip");  // for the cases below
  }
  {
    SCOPED_TRACE("stopped part-way");
    MediaChildren children;
    std::string error;
    std::thread run([&] { error = error_of([&] { ffmpeg_write(slow, target.string(), &children); }); });
    const std::filesystem::path written = wait_for_output(dir.path(), known);
    // Beside the target, its extension kept (ffmpeg picked the muxer from it), and hidden.
    EXPECT_EQ(written.extension(), ".mkv");
    EXPECT_TRUE(util::hide_replacement_temporary(written));
    older_kept();
    children.kill_all();
    run.join();
    EXPECT_EQ(error, "ffmpeg 已随程序退出而停止");
    older_kept();
    EXPECT_TRUE(others_in(dir.path(), known).empty());
  }
  {
    SCOPED_TRACE("a failed encode");
    std::string error = error_of([&] {
      ffmpeg_write({"-y", "-hide_banner", "-f", "lavfi", "-i", "testsrc=d=1", "-vf", "nosuchfilter"},
                   target.string());
    });
    EXPECT_EQ(error.rfind("ffmpeg 失败：", 0), 0u) << error;
    older_kept();
    EXPECT_TRUE(others_in(dir.path(), known).empty());
  }
}

TEST(WorkflowMedia, SubtitlesAreBurntIn) {
  struct Case {
    const char* path;
    const char* escaped;
  };
  for (const auto& c : {Case{"D:\\a:b.srt", "D\\\\:\\\\\\\\a\\\\:b.srt"},
                        Case{"/a,b[1];c'.srt", "/a\\,b\\[1\\]\\;c\\\\\\'.srt"},
                        Case{"/plain/a.srt", "/plain/a.srt"}})
    EXPECT_EQ(escape_subtitle_path(c.path), c.escaped);

  testing::TempDir dir;
  auto video = (dir.path() / "v.mp4").string();
  // Names that ffmpeg's filter syntax would otherwise split or unescape.
  auto subs = (dir.path() / "s:1,a\\b'[x].srt").string();
  auto out = (dir.path() / "out.mp4").string();
  ASSERT_TRUE(testing::make_media(
      {"-f", "lavfi", "-i", "color=c=blue:s=160x120:r=10:d=1", "-pix_fmt", "yuv420p", video}));
  testing::write_file(subs, "1\n00:00:00,000 --> 00:00:01,000\nHELLO\n\n");
  burn_subtitles(subs, video, out);
  EXPECT_EQ(ffprobe_json(out)["streams"][0]["width"], 160);
  // The text changed the picture: a frame of the output differs from the input's.
  auto frame = [](const std::string& path) {
    return testing::program_output({"ffmpeg", "-loglevel", "error", "-ss", "0.5", "-i", path,
                                    "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", "-"});
  };
  EXPECT_NE(frame(out), frame(video));
  EXPECT_EQ(error_of([&] {
              burn_subtitles((dir.path() / "missing.srt").string(), video, out);
            }).rfind("ffmpeg 失败：", 0),
            0u);
}

TEST(WorkflowMedia, RecordsTheDisplay) {
  testing::Xvfb x;
  if (!x.running()) GTEST_SKIP() << "Xvfb did not start";
  testing::TempDir dir;
  auto out = (dir.path() / "rec.mkv").string();
  record_desktop_video(out, 1);
  json::Json probe = ffprobe_json(out);
  EXPECT_EQ(probe["streams"][0]["width"], 1920);
  EXPECT_EQ(probe["streams"][0]["height"], 1080);
}

// A PNG of 1,000 zTXt chunks (3 MB, each text 3 MB inflated) is read for a code under 600 MiB
// of peak: libpng neither inflates nor keeps the texts.
TEST(WorkflowMedia, AQrPictureOfCompressedTextsCostsItsPixels) {
  testing::TempDir dir;
  auto path = (dir.path() / "texts.png").string();
  testing::write_file(path, testing::png_of_compressed_texts(1000, 3'000'000));
  std::string error;
  const auto mib = testing::added_peak_mib([&] { error = error_of([&] { qr_decode_image(path); }); });
  std::printf("qr_decode_image of a PNG of 1000 zTXt chunks: %llu MiB peak\n",
              static_cast<unsigned long long>(mib));
  EXPECT_EQ(error, "图片中未识别到二维码");
  EXPECT_LT(mib, 600u);
}

TEST(WorkflowMedia, QrCodesAreRead) {
  testing::TempDir dir;
  auto code = (dir.path() / "code.png").string();
  testing::write_file(code,
                      platform::encode_png(draw_qr_code("Halcyra 二维码 https://x.y/?a=1", 200)));
  EXPECT_EQ(qr_decode_image(code), "Halcyra 二维码 https://x.y/?a=1");

  platform::RgbaImage blank{64, 64, std::string(64 * 64 * 4, '\xff')};
  auto plain = (dir.path() / "plain.png").string();
  testing::write_file(plain, platform::encode_png(blank));
  EXPECT_EQ(error_of([&] { qr_decode_image(plain); }), "图片中未识别到二维码");

  // The picture is opened as the format its extension names, whichever the codec reads; content
  // of another format under that name is refused.
  const platform::RgbaImage drawn = draw_qr_code("格式 https://x.y/?b=2", 200);
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  const std::string png = platform::encode_png(drawn);
  const std::vector<Case> cases = {
      {"code.PNG", png, "格式 https://x.y/?b=2"},
      {"code.jpg", platform::encode_jpeg_on_white(drawn, 90), "格式 https://x.y/?b=2"},
      {"code.jpeg", platform::encode_jpeg_on_white(drawn, 90), "格式 https://x.y/?b=2"},
      {"code.webp", platform::encode_webp_lossless(drawn), "格式 https://x.y/?b=2"},
      {"code.gif", platform::encode_gif(drawn), "格式 https://x.y/?b=2"},
      {"code.tiff", platform::encode_tiff(drawn), "格式 https://x.y/?b=2"},
      {"png.jpg", png, "打开图片失败：JPEG decoding failed: not a JPEG image"},
      {"png.gif", png, "打开图片失败：GIF decoding failed: not a GIF image"},
      {"png.tga", png, "打开图片失败：TGA decoding failed: not a TGA image"},
      {"code.txt", png, "打开图片失败：unsupported image format: .txt"},
  };
  auto text_or_error = [](const std::string& path) -> std::string {
    try {
      return qr_decode_image(path);
    } catch (const std::exception& e) {
      return e.what();
    }
  };
  for (const Case& c : cases) {
    const std::string path = (dir.path() / c.name).string();
    testing::write_file(path, c.bytes);
    EXPECT_EQ(text_or_error(path), c.expected) << c.name;
  }

  auto fake = (dir.path() / "fake.png").string();
  testing::write_file(fake, "just text");
  EXPECT_EQ(error_of([&] { qr_decode_image(fake); }).rfind("打开图片失败：", 0), 0u);
  EXPECT_EQ(error_of([&] {
              qr_decode_image((dir.path() / "none.png").string());
            }).rfind("打开图片失败：", 0),
            0u);
}

}  // namespace
}  // namespace halcyra::media
