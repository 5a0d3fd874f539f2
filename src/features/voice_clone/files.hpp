// The voice files kept under the data folder (samples, their WAV conversions, pictures,
// preview audio), their names, and the WAV conversion with ffmpeg. Every operation blocks
// and throws util::Error with the text the commands report.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "json/record.hpp"

namespace halcyra::voice_clone {

// A file handed over by the front end; base64 may carry a data-URL head.
struct VoiceCloneBinaryFilePayload {
  std::string name;
  std::string mime_type;
  std::string base64;
};

struct VoiceCloneDirs {
  std::filesystem::path clone_dir;   // audio/voice-cloning: preview audio
  std::filesystem::path source_dir;  // audio/voice-cloning/source: samples and conversions
  std::filesystem::path image_dir;   // audio/voice-clone-img: pictures
};

struct PreparedAudio {
  std::filesystem::path path;
  std::string format;  // "wav" or "mp3"
};

// Upper bounds of the ffmpeg runs (the "-version" probe runs only when a conversion cannot
// start); the child is killed at the limit.
inline constexpr std::chrono::seconds kFfmpegProbeLimit{20};
inline constexpr std::chrono::seconds kFfmpegConvertLimit{120};
// The largest sample the service takes.
inline constexpr std::uintmax_t kMaxUploadBytes = 10485760;

// The three folders under data_dir, without creating them.
VoiceCloneDirs voice_clone_dir_paths(const std::filesystem::path& data_dir);
// The three folders, source and picture folders created (owner-only).
VoiceCloneDirs voice_clone_dirs(const std::filesystem::path& data_dir);
// 12 lower-case hexadecimal digits from a new random UUID.
std::string new_short_id();
// 1 to 48 characters of A-Z a-z 0-9 - _ from the stem of a file name; "file" when none.
std::string sanitize_file_stem(std::string_view name);
// "mp3", "pcm" or "wav" for an audio format or content type.
std::string audio_extension_for_format(std::string_view format);
std::string voice_preview_text(std::string_view language, std::string_view name);
std::string remote_voice_name(std::string_view name, std::string_view short_id);
// Drops a data-URL head (up to the first "base64,") and the white space around the text.
std::string_view strip_base64_head(std::string_view text);
// Writes the decoded file as STEM_SAFENAME.EXT in folder; the path written.
std::filesystem::path save_base64_file(const VoiceCloneBinaryFilePayload& file,
                                       const std::filesystem::path& folder,
                                       const std::string& stem,
                                       const std::string& default_extension);
// A WAV or MP3 sample as it is; anything else converted to STEM_converted.wav (24 kHz mono). An
// ffmpeg still running at `time_limit` is ended: "ffmpeg 转换音频失败: 超过 N 秒未完成，已终止："
// and what it said.
PreparedAudio ensure_clone_audio_format(
    const std::filesystem::path& input, const std::filesystem::path& folder,
    const std::string& stem,
    std::chrono::milliseconds time_limit = std::chrono::milliseconds(kFfmpegConvertLimit));
// The prepared file's size; throws past kMaxUploadBytes.
void check_upload_size(const std::filesystem::path& path);

// Whether path, links resolved, is a file inside one of the voice folders under data_dir.
bool is_inside_voice_folders(const std::filesystem::path& data_dir, const std::string& path);
// Removes the file when it is inside the voice folders; anything else stays. Never throws.
void remove_voice_file(const std::filesystem::path& data_dir, const std::string& path);

// Whether path names a synthesis file: STEM_YYYY-MM-DDTHH-MM-SS.mmmZ.(mp3|pcm|wav) directly
// in a folder "Audio" whose parent is "Assets".
bool is_synthesis_audio_path(const std::filesystem::path& path);

}  // namespace halcyra::voice_clone

HALCYRA_RECORD(halcyra::voice_clone::VoiceCloneBinaryFilePayload, "VoiceCloneBinaryFilePayload",
               field("name", &T::name), field("mimeType", &T::mime_type),
               field("base64", &T::base64));
