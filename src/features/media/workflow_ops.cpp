#include "features/media/workflow_ops.hpp"

#include <cstdlib>
#include <system_error>

#include "app/out_of_memory.hpp"
#include "features/media/qr.hpp"
#include "platform/image/image_codec.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace halcyra::media {

json::Json ffprobe_json(const std::string& path, MediaChildren* children) {
  MediaRun run;
  try {
    MediaRunOptions options;
    options.time_limit = kMediaProbeLimit;
    run = run_media_child(children,
                          {"ffprobe", "-v", "error", "-show_entries",
                           "format=duration,size,format_name:stream=codec_type,codec_name,width,"
                           "height,sample_rate",
                           "-of", "json", path},
                          options);
  } catch (const std::system_error&) {
    throw util::Error(
        "未找到 ffprobe，请安装 ffmpeg 后重试：macOS 可用 brew install ffmpeg，Windows 请安装 "
        "ffmpeg 并加入 PATH");
  }
  if (run.exit_code != 0)
    throw util::Error("ffprobe 读取媒体失败：" +
                      std::string(util::trim_unicode(util::to_valid_utf8(run.err))));
  try {
    return json::parse(run.out);
  } catch (const std::exception& e) {
    throw util::Error(std::string("ffprobe 返回非 JSON：") + app::failure_text(e));
  }
}

void record_desktop_video(const std::string& output_path, std::uint64_t seconds,
                          MediaChildren* children) {
  ffmpeg_check_runs(children);
  const char* display = std::getenv("DISPLAY");
  ffmpeg_write({"-y", "-f", "x11grab", "-framerate", "30", "-t", std::to_string(seconds), "-i",
                display ? display : ""},
               output_path, children);
}

namespace {

std::string backslash_before(const std::string& text, std::string_view special) {
  std::string out;
  for (char c : text) {
    if (special.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string escape_subtitle_path(const std::string& path) {
  // Once for the filter's option value, once more for the filter graph around it.
  return backslash_before(backslash_before(path, "\\':"), "\\'[],;");
}

void burn_subtitles(const std::string& subtitle_path, const std::string& video_path,
                    const std::string& output_path, MediaChildren* children) {
  ffmpeg_check_runs(children);
  ffmpeg_write({"-y", "-i", video_path, "-vf", "subtitles=" + escape_subtitle_path(subtitle_path)},
               output_path, children);
}

std::string qr_decode_image(const std::string& path, const platform::DecodeStop& stop) {
  platform::RgbaImage image;
  try {
    image = platform::decode_image_file(path, stop);
  } catch (const std::exception& e) {
    throw util::Error(std::string("打开图片失败：") + app::failure_text(e));
  }
  std::optional<std::string> text;
  try {
    text = read_qr_code(image);
  } catch (const util::Error& e) {
    throw util::Error(std::string("解码二维码失败：") + e.what());
  }
  if (!text) throw util::Error("图片中未识别到二维码");
  return *text;
}

}  // namespace halcyra::media
