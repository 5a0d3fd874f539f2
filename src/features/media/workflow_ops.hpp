// The media work of workflow nodes: probing a file, recording the screen, burning subtitles
// into a video and reading a QR code. ffmpeg and ffprobe are started by their bare names;
// every function throws util::Error with the message the node reports.
#pragma once

#include <cstdint>
#include <string>

#include "features/media/tools.hpp"
#include "json/json.hpp"
#include "platform/image/image_codec.hpp"

namespace halcyra::media {

json::Json ffprobe_json(const std::string& path, MediaChildren* children = nullptr);
// Records the X display named by DISPLAY for that many seconds, at 30 frames a second.
void record_desktop_video(const std::string& output_path, std::uint64_t seconds,
                          MediaChildren* children = nullptr);
// The subtitle path written for ffmpeg's filter syntax, escaped for the option value
// ("\", "'" and ":") and then for the filter graph ("\", "'", "[", "]", "," and ";").
std::string escape_subtitle_path(const std::string& path);
void burn_subtitles(const std::string& subtitle_path, const std::string& video_path,
                    const std::string& output_path, MediaChildren* children = nullptr);
// The text of the first QR code the picture holds; `stop` (a workflow node's token) ends the
// decode of the picture under way.
std::string qr_decode_image(const std::string& path, const platform::DecodeStop& stop = {});

}  // namespace halcyra::media
