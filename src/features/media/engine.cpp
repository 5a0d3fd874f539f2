#include "features/media/engine.hpp"

#include <sys/stat.h>

#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <numbers>
#include <system_error>

#include "app/out_of_memory.hpp"
#include "json/integers.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/files.hpp"
#include "util/files_open.hpp"
#include "util/text.hpp"
#include "util/text_parse.hpp"

namespace halcyra::media {

namespace fs = std::filesystem;

namespace {

// A JSON integer that fits a signed 64-bit value.
std::optional<std::int64_t> json_i64(const json::Json* value) {
  if (!value) return std::nullopt;
  return json::integer_as_i64(*value);
}

const json::Json* member(const json::Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  return json::find_member(object, key);
}

std::optional<double> json_f64(const json::Json* value) {
  if (!value || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

MediaRunOptions probe_options(std::size_t output_limit = std::size_t{256} << 20) {
  MediaRunOptions options;
  options.time_limit = kMediaProbeLimit;
  options.output_limit = output_limit;
  return options;
}

}  // namespace

namespace {

// A media file ffprobe or ffmpeg is to read by name: a named pipe, a socket or a device there
// is refused at once, since the tool would wait on it or read it without end (a waveform of
// /dev/zero) until its time limit.
void refuse_special_media_file(const std::string& path) {
  try {
    util::refuse_special_file(path);
  } catch (const util::NotRegularFileError& e) {
    throw util::Error(std::string("读取媒体文件失败: ") + e.what());
  } catch (const util::FileError&) {
    // A folder is left to the tool, which says why it cannot read it.
  }
}

}  // namespace

std::optional<double> parse_frame_rate(const std::string& text) {
  auto slash = text.find('/');
  if (slash == std::string::npos) return std::nullopt;
  std::string_view whole = text;
  auto num = util::parse_double(whole.substr(0, slash), util::BeyondRange::round);
  auto den = util::parse_double(whole.substr(slash + 1), util::BeyondRange::round);
  if (!num || !den || *den == 0) return std::nullopt;
  return *num / *den;
}

MediaInfo probe_media_info(const std::string& path, MediaChildren* children) {
  if (util::trim_unicode(path).empty() || !path_exists(path)) throw util::Error("媒体文件不存在");
  refuse_special_media_file(path);
  std::string ffprobe = locate_media_tool("ffprobe", children);
  MediaRun run;
  try {
    run = run_media_child(children,
                          {ffprobe, "-v", "error", "-print_format", "json", "-show_format",
                           "-show_streams", path_arg(path)},
                          probe_options());
  } catch (const std::system_error& e) {
    throw util::Error("启动 ffprobe 失败: " + util::os_error_text(e.code()));
  }
  if (run.exit_code != 0) throw util::Error(trimmed_stderr_or(run.err, "ffprobe 读取媒体信息失败"));
  json::Json report;
  try {
    report = json::parse(run.out);
  } catch (const std::exception& e) {
    throw util::Error(std::string("解析 ffprobe 输出失败: ") + app::failure_text(e));
  }
  MediaInfo info;
  info.path = path;
  const json::Json* streams = member(report, "streams");
  const json::Json* video = nullptr;
  if (streams && streams->is_array()) {
    for (const auto& s : *streams) {
      const json::Json* type = member(s, "codec_type");
      if (!type || !type->is_string()) continue;
      if (!video && *type == "video") video = &s;
      if (*type == "audio") info.has_audio = true;
    }
  }
  auto duration_of = [](const json::Json* owner) -> std::optional<double> {
    const json::Json* d = owner ? member(*owner, "duration") : nullptr;
    if (!d || !d->is_string()) return std::nullopt;
    return util::parse_double(d->get_ref<const std::string&>(), util::BeyondRange::round);
  };
  const json::Json* format = member(report, "format");
  if (auto d = duration_of(format))
    info.duration_sec = *d;
  else if (auto vd = duration_of(video))
    info.duration_sec = *vd;
  if (video) {
    info.width = json_i64(member(*video, "width")).value_or(0);
    info.height = json_i64(member(*video, "height")).value_or(0);
    const json::Json* rate = member(*video, "avg_frame_rate");
    if (rate && rate->is_string()) info.fps = parse_frame_rate(rate->get<std::string>());
  }
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) {
    // A folder has no length of its own: ffprobe has already failed on it above.
    throw util::Error(util::os_error_text(ec));
  }
  info.size_bytes = size;
  std::string name = fs::path(path).filename().string();
  auto dot = name.rfind('.');
  // A name that only begins with a dot (".hidden") has no extension.
  if (dot != std::string::npos && dot != 0 && util::is_valid_utf8(name))
    info.ext = name.substr(dot + 1);
  return info;
}

// --- export ----------------------------------------------------------------------------

std::string export_base_name(const json::Json& project) {
  std::string base = "video";
  const json::Json* name = member(project, "name");
  if (name) {
    if (name->is_string()) base = name->get<std::string>();
  } else if (const json::Json* meta = member(project, "metadata")) {
    const json::Json* meta_name = member(*meta, "name");
    if (meta_name && meta_name->is_string()) base = meta_name->get<std::string>();
  }
  for (char& c : base)
    if (c == '|' || c == '<' || c == '>' || c == '"' || c == '/' || c == '?' || c == '\\' ||
        c == '*' || c == ':')
      c = '-';
  return base;
}

ExportResult export_settings(const json::Json& project) {
  ExportResult r;
  double d = 1;
  for (const char* key : {"durationSec", "duration"})
    if (auto v = json_f64(member(project, key)); v && *v > d) d = *v;
  r.duration_sec = d;
  const json::Json* settings = member(project, "settings");
  const json::Json* canvas = settings ? member(*settings, "canvasSize") : nullptr;
  std::int64_t cw = canvas ? json_i64(member(*canvas, "width")).value_or(1280) : 1280;
  std::int64_t ch = canvas ? json_i64(member(*canvas, "height")).value_or(720) : 720;
  std::int64_t cf = settings ? json_i64(member(*settings, "fps")).value_or(30) : 30;
  r.width = std::max(json_i64(member(project, "width")).value_or(0), cw);
  r.height = std::max(json_i64(member(project, "height")).value_or(0), ch);
  r.fps = std::max(json_i64(member(project, "fps")).value_or(0), cf);
  return r;
}

std::string duration_text(double seconds) {
  char buffer[512];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed);
  return std::string(buffer, result.ptr);
}

ExportResult render_export_video(const json::Json& project, const std::string& output_path,
                                 MediaChildren* children) {
  ExportResult r = export_settings(project);
  r.output_path = output_path;
  std::string ffmpeg = locate_media_tool("ffmpeg", children);
  std::string source = "color=c=black:s=" + std::to_string(r.width) + "x" +
                       std::to_string(r.height) + ":r=" + std::to_string(r.fps) +
                       ":d=" + duration_text(r.duration_sec);
  // Written beside the output path, which takes the video once ffmpeg ended well.
  util::ProgramOutput written(output_path);
  MediaRun run;
  try {
    run = run_media_child(children,
                          {ffmpeg, "-y", "-hide_banner", "-f", "lavfi", "-i", source, "-c:v",
                           "libx264", "-pix_fmt", "yuv420p", path_arg(written.path().string())},
                          {});
  } catch (const std::system_error& e) {
    throw util::Error("启动 ffmpeg 导出失败: " + util::os_error_text(e.code()));
  }
  if (run.exit_code != 0) throw util::Error(trimmed_stderr_or(run.err, "ffmpeg 导出失败"));
  written.publish();
  return r;
}

// --- frames ----------------------------------------------------------------------------

std::pair<std::int64_t, std::int64_t> probe_video_size(const std::string& path,
                                                       MediaChildren* children) {
  std::string ffprobe = locate_media_tool("ffprobe", children);
  MediaRun run;
  try {
    run = run_media_child(children,
                          {ffprobe, "-v", "error", "-select_streams", "v:0", "-show_entries",
                           "stream=width,height", "-of", "json", path_arg(path)},
                          probe_options());
  } catch (const std::system_error& e) {
    throw util::Error(util::os_error_text(e.code()));
  }
  if (run.exit_code != 0) throw util::Error("ffprobe 读取视频尺寸失败");
  json::Json report;
  try {
    report = json::parse(run.out);
  } catch (const std::exception& e) {
    throw util::Error(app::failure_text(e));
  }
  const json::Json* streams = member(report, "streams");
  const json::Json* first =
      (streams && streams->is_array() && !streams->empty()) ? &(*streams)[0] : nullptr;
  std::int64_t w = first ? json_i64(member(*first, "width")).value_or(1) : 1;
  std::int64_t h = first ? json_i64(member(*first, "height")).value_or(1) : 1;
  return {w, h};
}

RgbaFrame extract_rgba_frame(const std::string& path, std::int64_t time_ms,
                             std::optional<std::int64_t> width, std::optional<std::int64_t> height,
                             MediaChildren* children) {
  if (util::trim_unicode(path).empty() || !is_regular_file(path))
    throw util::Error("媒体文件不存在");
  bool sized = width && height && *width > 0 && *height > 0;
  if (sized && (*width > kMaxFrameSide || *height > kMaxFrameSide))
    throw util::Error(kFrameTooLargeText);
  std::string ffmpeg = locate_media_tool("ffmpeg", children);
  char seek[64];
  std::snprintf(seek, sizeof seek, "%.6f",
                static_cast<double>(std::max<std::int64_t>(time_ms, 0)) / 1000.0);
  std::string filter = "format=rgba";
  if (sized) {
    std::string w = std::to_string(*width), h = std::to_string(*height);
    filter = "scale=" + w + ":" + h + ":force_original_aspect_ratio=decrease,pad=" + w + ":" + h +
             ":(ow-iw)/2:(oh-ih)/2,format=rgba";
  }
  MediaRun run;
  try {
    run = run_media_child(
        children,
        {ffmpeg, "-hide_banner", "-loglevel", "error", "-ss", seek, "-i", path_arg(path),
         "-frames:v", "1", "-vf", filter, "-f", "rawvideo", "-pix_fmt", "rgba", "-"},
        probe_options(kFrameOutputLimit));
  } catch (const std::system_error& e) {
    throw util::Error("启动 ffmpeg 失败: " + util::os_error_text(e.code()));
  }
  if (run.exit_code != 0) throw util::Error(trimmed_stderr_or(run.err, "ffmpeg 抽帧失败"));
  RgbaFrame frame;
  if (sized) {
    frame.width = *width;
    frame.height = *height;
  } else {
    auto [w, h] = probe_video_size(path, children);
    frame.width = std::max<std::int64_t>(w, 1);
    frame.height = std::max<std::int64_t>(h, 1);
    if (frame.width > kMaxFrameSide || frame.height > kMaxFrameSide)
      throw util::Error(kFrameTooLargeText);
  }
  std::uint64_t need =
      static_cast<std::uint64_t>(frame.width) * static_cast<std::uint64_t>(frame.height) * 4u;
  if (run.out.size() < need) throw util::Error("ffmpeg 抽帧数据为空");
  frame.data = std::move(run.out);
  return frame;
}

std::string rgba_frame_json(const RgbaFrame& frame) {
  // "0," … "255," ready to copy.
  static const auto table = [] {
    std::array<std::pair<char[4], std::uint8_t>, 256> t{};
    for (int i = 0; i < 256; ++i) {
      auto r = std::to_chars(t[i].first, t[i].first + 4, i);
      t[i].second = static_cast<std::uint8_t>(r.ptr - t[i].first);
    }
    return t;
  }();
  std::string out;
  out.reserve(64 + frame.data.size() * 4);
  out += "{\"width\":";
  out += std::to_string(frame.width);
  out += ",\"height\":";
  out += std::to_string(frame.height);
  out += ",\"format\":\"RGBA\",\"data\":[";
  bool first = true;
  for (unsigned char byte : frame.data) {
    if (!first) out.push_back(',');
    first = false;
    out.append(table[byte].first, table[byte].second);
  }
  out += "]}";
  return out;
}

// --- waveform --------------------------------------------------------------------------

std::vector<double> waveform_levels(const std::string& s16le, std::int64_t buckets, double scale) {
  std::size_t n = static_cast<std::size_t>(buckets);
  std::size_t count = s16le.size() / 2;
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto lo = static_cast<std::uint16_t>(static_cast<unsigned char>(s16le[2 * i]));
    auto hi = static_cast<std::uint16_t>(static_cast<unsigned char>(s16le[2 * i + 1]));
    auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
    samples[i] = static_cast<float>(value) / 32767.0f;
  }
  std::vector<double> levels;
  levels.reserve(n);
  if (count > 0) {
    double c = std::ceil(static_cast<double>(count) / static_cast<double>(n));
    auto run = static_cast<std::size_t>(c < 1 ? 1 : c);
    for (std::size_t at = 0; at < count && levels.size() < n; at += run) {
      std::size_t k = std::min(run, count - at);
      double sum = 0;
      for (std::size_t i = at; i < at + k; ++i) {
        double s = static_cast<double>(samples[i]);
        sum += s * s;
      }
      double level = std::sqrt(sum / static_cast<double>(k)) * scale;
      levels.push_back(std::min(std::max(level, 0.0), 1.0));
    }
  }
  levels.resize(n, 0.0);
  return levels;
}

std::optional<double> probe_media_duration(const std::string& path, MediaChildren* children) {
  try {
    std::string ffprobe = locate_media_tool("ffprobe", children);
    MediaRun run = run_media_child(children,
                                   {ffprobe, "-v", "error", "-show_entries", "format=duration",
                                    "-of", "default=noprint_wrappers=1:nokey=1", path_arg(path)},
                                   probe_options());
    if (run.exit_code != 0) return std::nullopt;
    return util::parse_double(util::trim_unicode(util::to_valid_utf8(run.out)),
                              util::BeyondRange::round);
  } catch (const std::exception& failure) {
    if (app::is_out_of_memory(failure)) throw;  // answered with the out-of-memory text
    return std::nullopt;
  }
}

AudioWaveform audio_waveform_levels(const std::string& path, std::optional<std::int64_t> count,
                                    std::optional<double> scale, MediaChildren* children) {
  std::int64_t n = count ? std::min<std::int64_t>(std::max<std::int64_t>(*count, 1), 20000) : 1000;
  double s = scale ? std::max(*scale, 0.01) : 1.0;
  refuse_special_media_file(path);
  std::string ffmpeg = locate_media_tool("ffmpeg", children);
  MediaRun run;
  try {
    run =
        run_media_child(children,
                        {ffmpeg, "-hide_banner", "-loglevel", "error", "-i", path_arg(path), "-vn",
                         "-ac", "1", "-ar", "8000", "-f", "s16le", "-acodec", "pcm_s16le", "-"},
                        probe_options());
  } catch (const std::system_error& e) {
    throw util::Error("启动 ffmpeg 失败: " + util::os_error_text(e.code()));
  }
  if (run.exit_code != 0) throw util::Error(trimmed_stderr_or(run.err, "ffmpeg 读取音频波形失败"));
  AudioWaveform w;
  w.sample_count = n;
  w.waveform = waveform_levels(run.out, n, s);
  w.duration_sec = probe_media_duration(path, children).value_or(0.0);
  return w;
}

// --- pure answers ----------------------------------------------------------------------

ClipRange edit_clip(double start, double end) {
  double d = end - start;
  if (!(d > 0)) d = 0;
  return {start, end, d};
}

TextAnimationState text_animation_state(const std::string& id, double time_offset_sec,
                                        double duration_sec) {
  double p = 1;
  if (duration_sec > 0) {
    p = time_offset_sec / duration_sec;
    if (p < 0) p = 0;
    if (p > 1) p = 1;
  }
  TextAnimationState s;
  s.progress = p;
  if (id == "fade-in") {
    s.opacity = p;
  } else if (id == "zoom-in") {
    s.opacity = p;
    double scale = p * 0.9;
    s.scale = scale + 0.1;
  } else if (id == "slide-up") {
    s.opacity = p;
    s.y_offset = (1 - p) * 100;
  } else if (id == "bounce") {
    double a = std::numbers::pi * p;
    a = a * 3;
    double sn = std::sin(a);
    sn = std::abs(sn);
    sn = sn * -60;
    s.y_offset = (1 - p) * sn;
  }
  return s;
}

}  // namespace halcyra::media
