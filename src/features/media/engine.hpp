// The video engine's work behind the editor's commands: what a media file is, its frames as
// raw RGBA, its waveform, the export of a project, and the pure clip and text-animation
// answers. Every function that runs a program goes through locate_media_tool and throws
// util::Error with the message the command puts into its failure reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "features/media/tools.hpp"
#include "json/json.hpp"
#include "json/record.hpp"

namespace halcyra::media {

struct MediaInfo {
  std::string path;
  bool exists = true;
  std::uint64_t size_bytes = 0;
  std::string ext;
  double duration_sec = 0;  // written as null when not finite
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::optional<double> fps;
  bool has_audio = false;
};

struct ExportResult {
  std::string output_path;
  double duration_sec = 1;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t fps = 0;
};

struct ExportProgressEvent {
  std::string type;
  std::string job_id;
  std::int64_t percent = 0;
  std::optional<std::string> message;
};

struct ClipRange {
  double start = 0;
  double end = 0;
  double duration = 0;
};

struct TextAnimationState {
  double opacity = 1;
  double scale = 1;
  double x_offset = 0;
  double y_offset = 0;
  double rotation = 0;
  double progress = 0;
};

struct RgbaFrame {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::string data;  // ffmpeg's whole output, R, G, B, A per pixel
};

struct AudioWaveform {
  double duration_sec = 0;
  std::int64_t sample_count = 0;
  std::vector<double> waveform;
};

// The largest frame a preview or timeline answers, and the most timestamps of one timeline.
inline constexpr std::int64_t kMaxFrameSide = 8192;
inline constexpr std::size_t kMaxTimelineFrames = 1000;
inline constexpr const char* kFrameTooLargeText = "请求的画面尺寸超过上限 8192 × 8192";
inline constexpr const char* kTooManyTimestampsText = "时间点数量超过上限 1000";

inline constexpr const char* kExportProgressEvent = "videoEngine:exportProjectProgress";

// "30000/1001" → 29.97…; none without a slash, with a part that is not a number or with a
// zero denominator.
std::optional<double> parse_frame_rate(const std::string& text);

MediaInfo probe_media_info(const std::string& path, MediaChildren* children);

// The export's derived values and the suggested file name's base.
ExportResult export_settings(const json::Json& project);
std::string export_base_name(const json::Json& project);
// D as the shortest fixed-point text that reads back the same ("1", "12.5").
std::string duration_text(double seconds);
// Runs ffmpeg for the project into output_path; on_progress is called once it succeeded.
ExportResult render_export_video(const json::Json& project, const std::string& output_path,
                                 MediaChildren* children);

RgbaFrame extract_rgba_frame(const std::string& path, std::int64_t time_ms,
                             std::optional<std::int64_t> width, std::optional<std::int64_t> height,
                             MediaChildren* children);
std::pair<std::int64_t, std::int64_t> probe_video_size(const std::string& path,
                                                       MediaChildren* children);
// The frame as its reply JSON text, one number per byte.
std::string rgba_frame_json(const RgbaFrame& frame);

// Levels of 16-bit little-endian samples: N buckets, scaled and clamped, zeros filled up.
std::vector<double> waveform_levels(const std::string& s16le, std::int64_t buckets, double scale);
AudioWaveform audio_waveform_levels(const std::string& path, std::optional<std::int64_t> count,
                                    std::optional<double> scale, MediaChildren* children);
std::optional<double> probe_media_duration(const std::string& path, MediaChildren* children);

ClipRange edit_clip(double start, double end);
TextAnimationState text_animation_state(const std::string& id, double time_offset_sec,
                                        double duration_sec);

}  // namespace halcyra::media

HALCYRA_RECORD(halcyra::media::MediaInfo, "MediaInfo", field("path", &T::path),
               field("exists", &T::exists), field("sizeBytes", &T::size_bytes),
               field("ext", &T::ext), field("durationSec", &T::duration_sec),
               field("width", &T::width), field("height", &T::height), field("fps", &T::fps),
               field("hasAudio", &T::has_audio));
HALCYRA_RECORD(halcyra::media::ExportResult, "ExportResult", field("outputPath", &T::output_path),
               field("durationSec", &T::duration_sec), field("width", &T::width),
               field("height", &T::height), field("fps", &T::fps));
HALCYRA_RECORD(halcyra::media::ExportProgressEvent, "ExportProgressEvent", field("type", &T::type),
               field("jobId", &T::job_id), field("percent", &T::percent),
               field("message", &T::message, kSkipNone));
HALCYRA_RECORD(halcyra::media::ClipRange, "ClipRange", field("start", &T::start),
               field("end", &T::end), field("duration", &T::duration));
HALCYRA_RECORD(halcyra::media::TextAnimationState, "TextAnimationState",
               field("opacity", &T::opacity), field("scale", &T::scale),
               field("xOffset", &T::x_offset), field("yOffset", &T::y_offset),
               field("rotation", &T::rotation), field("progress", &T::progress));
HALCYRA_RECORD(halcyra::media::AudioWaveform, "AudioWaveform",
               field("durationSec", &T::duration_sec), field("sampleCount", &T::sample_count),
               field("waveform", &T::waveform));
