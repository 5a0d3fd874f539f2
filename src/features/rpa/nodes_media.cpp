#include "features/rpa/nodes_media.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <vector>

#include "features/media/qr.hpp"
#include "features/media/tools.hpp"
#include "features/media/workflow_ops.hpp"
#include "features/rpa/node_offload.hpp"
#include "features/rpa/node_results.hpp"
#include "features/rpa/params.hpp"
#include "features/rpa/paths.hpp"
#include "json/json.hpp"
#include "platform/image/image_codec.hpp"
#include "platform/image/jpeg_encoder.hpp"
#include "platform/process/start_failure.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/files.hpp"
#include "util/files_open.hpp"
#include "util/text.hpp"

namespace halcyra::rpa {

namespace {

// A media node's file, read or written by a child that opens it by name: a pipe, a socket or a
// device there is refused before the child starts, since it would wait on it or read it
// without end.
std::string required_path(RpaExecutionContext& context, const RpaNode& node, std::string_view key,
                          std::string_view label) {
  std::string path = rpa_expand_home_path(rpa_required_path_param(context, node, key, label));
  try {
    util::refuse_special_file(path);
  } catch (const util::NotRegularFileError& e) {
    throw util::Error("打开 " + path + " 失败：" + e.what());
  } catch (const util::FileError&) {
    // A folder is left to the node's own checks and texts.
  }
  return path;
}

std::int64_t clamped_whole(double value, std::int64_t low, std::int64_t high) {
  return std::clamp<std::int64_t>(rpa_round_to_int(value), low, high);
}

// The shortest decimal text that reads back as the same double ("1", "0.5").
std::string shortest_decimal(double value) { return json::format_f64(value); }

void ytdlp_download(media::MediaChildren* children, const std::string& url,
                    const std::string& output) {
  media::MediaRun probe;
  try {
    probe = media::run_media_child(children, {"yt-dlp", "--version"}, {});
  } catch (const std::system_error&) {
    throw util::Error(
        "未找到 yt-dlp，请安装后重试：macOS 可用 brew install yt-dlp；Windows 请安装 yt-dlp 并加入 PATH");
  }
  if (probe.exit_code != 0) throw util::Error("yt-dlp 无法运行，请检查安装");
  media::MediaRun run;
  try {
    run = media::run_media_child(children, {"yt-dlp", "--no-playlist", "-o", output, url}, {});
  } catch (const std::system_error& e) {
    throw util::Error("启动 yt-dlp 失败：" + util::os_error_text(e.code()));
  }
  if (run.exit_code != 0) {
    // Its ERROR line says why (a refused address, a format it could not get).
    const std::string said = platform::child_said_text(run.err, run.out);
    throw util::Error("yt-dlp 下载失败，退出码 " + std::to_string(run.exit_code) +
                      (said.empty() ? "" : "：" + said));
  }
}

// A path an external program receives: one that starts with "-" would read as an option.
std::string as_argument(const std::string& path) {
  return path.starts_with("-") ? "./" + path : path;
}

RpaNodeOutput run_media(RpaExecutionContext& context, const RpaNode& node) {
  const std::string& kind = node.kind;
  // The node's own registry of children, ended with the node's token (its time limit, the
  // run's stop, shutdown); the bodies hold it, since a node past its limit leaves them.
  auto own = std::make_shared<media::MediaChildren>();
  std::stop_callback end_children(context.node_stop_token(), [own] { own->kill_all(); });
  media::MediaChildren* children = own.get();
  // A stop is answered once the body has ended, its program gone, so the node's limit can
  // quote what the program said.
  auto finish = [&](auto work, std::string message) {
    rpa_run_blocking(
        context,
        [work = std::move(work), own] {
          work();
          return 0;
        },
        RpaStopAnswer::once_work_ended);
    return rpa_node_output_from_message(std::move(message));
  };
  if (kind == "mediaProbe") {
    std::string path = required_path(context, node, "path", "媒体路径");
    json::Json probe = rpa_run_blocking(
        context, [own, path] { return media::ffprobe_json(as_argument(path), own.get()); },
        RpaStopAnswer::once_work_ended);
    return rpa_write_output(context, node, std::move(probe));
  }
  if (kind == "mediaRecordScreen") {
    std::string output = required_path(context, node, "outputPath", "输出路径");
    std::int64_t seconds = clamped_whole(rpa_number_param(context, node, "seconds", 10), 1, 3600);
    rpa_ensure_parent_dir(output);
    return finish(
        [children, output, seconds] {
          media::record_desktop_video(as_argument(output), static_cast<std::uint64_t>(seconds),
                                      children);
        },
        "已保存录屏：" + output);
  }
  if (kind == "mediaDownload") {
    std::string url = rpa_required_text_param(context, node, "url", "视频地址");
    if (!url.starts_with("http://") && !url.starts_with("https://"))
      throw util::Error("视频地址必须以 http:// 或 https:// 开头");
    std::string output = required_path(context, node, "outputPath", "输出路径");
    rpa_ensure_parent_dir(output);
    return finish([children, url, output] { ytdlp_download(children, url, as_argument(output)); },
                  "已下载媒体：" + output);
  }
  if (kind == "mediaBurnSubtitles") {
    std::string input = required_path(context, node, "path", "视频路径");
    std::string subtitles = required_path(context, node, "subtitlePath", "字幕路径");
    std::string output = required_path(context, node, "outputPath", "输出路径");
    struct stat info {};
    if (::stat(subtitles.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
      throw util::Error("字幕文件不存在");
    rpa_ensure_parent_dir(output);
    return finish([children, input, subtitles, output] {
      media::burn_subtitles(subtitles, as_argument(input), as_argument(output), children);
    }, "已烧录字幕：" + output);
  }
  const char* input_label = kind == "mediaConvert"     ? "输入文件"
                            : kind == "mediaSetVolume" ? "音频路径"
                                                       : "视频路径";
  std::string input = as_argument(required_path(context, node, "path", input_label));
  // ffmpeg writes beside the output path, which takes what it wrote once it ended well.
  std::string output = required_path(context, node, "outputPath", "输出路径");
  if (kind == "mediaConvert") {
    rpa_ensure_parent_dir(output);
    return finish([children, input, output] {
      media::ffmpeg_check_runs(children);
      media::ffmpeg_write({"-y", "-i", input}, output, children);
    }, "已转换到 " + output);
  }
  if (kind == "mediaExtractFrame") {
    std::string time = rpa_text_param(context, node, "time");
    if (util::trim_unicode(time).empty()) time = "00:00:01";
    rpa_ensure_parent_dir(output);
    return finish([children, input, output, time] {
      media::ffmpeg_check_runs(children);
      media::ffmpeg_write({"-y", "-ss", time, "-i", input, "-frames:v", "1"}, output, children,
                          [&time](const std::filesystem::path& written) {
                            // ffmpeg ends well when the time lies past the end, having written
                            // nothing.
                            struct stat info {};
                            if (::stat(written.c_str(), &info) != 0 || info.st_size == 0)
                              throw util::Error("抽帧失败：在 " + time + " 处没有可写出的帧");
                          });
    }, "已抽帧到 " + output);
  }
  if (kind == "mediaExtractAudio") {
    rpa_ensure_parent_dir(output);
    return finish([children, input, output] {
      media::ffmpeg_check_runs(children);
      try {
        media::ffmpeg_write({"-y", "-i", input, "-vn", "-acodec", "copy"}, output, children);
      } catch (const util::Error&) {
        media::ffmpeg_write({"-y", "-i", input, "-vn"}, output, children);
      }
    }, "已提取音频到 " + output);
  }
  if (kind == "mediaToGif") {
    std::int64_t fps = clamped_whole(rpa_number_param(context, node, "fps", 12), 1, 30);
    rpa_ensure_parent_dir(output);
    return finish([children, input, output, fps] {
      media::ffmpeg_check_runs(children);
      media::ffmpeg_write(
          {"-y", "-i", input, "-vf", "fps=" + std::to_string(fps) + ",scale=640:-1:flags=lanczos"},
          output, children);
    }, "已转换 GIF：" + output);
  }
  if (kind == "mediaSetVolume") {
    double volume = rpa_number_param(context, node, "volume", 1);
    volume = std::isnan(volume) ? 0 : std::clamp(volume, 0.0, 10.0);
    rpa_ensure_parent_dir(output);
    return finish([children, input, output, volume] {
      media::ffmpeg_check_runs(children);
      media::ffmpeg_write({"-y", "-i", input, "-filter:a", "volume=" + shortest_decimal(volume)},
                          output, children);
    }, "已调整音量：" + output);
  }
  throw util::Error("不支持的媒体节点：" + kind);
}

}  // namespace

void rpa_write_qr_image(const std::string& text, const std::string& output) {
  media::QrModules modules;
  try {
    modules = media::qr_code_modules(text, 4);  // level M
  } catch (const util::Error& e) {
    throw util::Error(std::string("生成二维码失败：") + e.what());
  }
  const std::uint32_t side = static_cast<std::uint32_t>(modules.size + 8) * 8;
  std::vector<std::uint8_t> grey(static_cast<std::size_t>(side) * side, 255);
  for (int y = 0; y < modules.size; ++y)
    for (int x = 0; x < modules.size; ++x) {
      if (!modules.dark[static_cast<std::size_t>(y) * modules.size + x]) continue;
      for (int dy = 0; dy < 8; ++dy)
        std::fill_n(
            grey.begin() + static_cast<std::ptrdiff_t>(((y + 4) * 8 + dy) * side + (x + 4) * 8), 8,
            0);
    }
  std::string extension = path_dot_extension(output);
  std::string bytes;
  try {
    // One 8-bit grey channel in either format.
    if (extension == ".png") {
      bytes = platform::encode_png_grey(
          std::string_view(reinterpret_cast<const char*>(grey.data()), grey.size()), side, side);
    } else if (extension == ".jpg" || extension == ".jpeg") {
      bytes = platform::encode_jpeg_grey(grey.data(), side, side, 95);
    } else {
      throw util::Error("The image format could not be determined");
    }
    util::replace_file_atomically(output, bytes);
  } catch (const util::FileError& e) {
    throw util::Error("保存二维码失败：" + util::os_error_text(e.error_number()));
  } catch (const util::Error& e) {
    throw util::Error(std::string("保存二维码失败：") + e.what());
  }
}

RpaNodeOutput rpa_media_nodes(RpaExecutionContext& context, const RpaNode& node) {
  const std::string& kind = node.kind;
  if (kind == "qrGenerate") {
    std::string text = rpa_required_text_param(context, node, "text", "二维码内容");
    if (rpa_char_count(text) > 2000) throw util::Error("二维码内容超过 2000 字符");
    std::string output = required_path(context, node, "outputPath", "输出路径");
    rpa_ensure_parent_dir(output);
    rpa_run_blocking(context, [text, output] {
      rpa_write_qr_image(text, output);
      return 0;
    });
    return rpa_node_output_from_message("已生成二维码 " + output);
  }
  if (kind == "qrDecode") {
    std::string path = required_path(context, node, "path", "图片路径");
    const platform::DecodeStop stop{context.node_stop_token()};
    std::string text =
        rpa_run_blocking(context, [path, stop] { return media::qr_decode_image(path, stop); });
    return rpa_write_output(context, node, std::move(text));
  }
  return run_media(context, node);
}

}  // namespace halcyra::rpa
