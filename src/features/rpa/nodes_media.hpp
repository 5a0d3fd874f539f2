// The media and QR kinds: conversions, frames, audio, probes, GIFs, subtitles, volume, screen
// recording (x11grab of $DISPLAY) and downloads through ffmpeg, ffprobe and yt-dlp (the media
// area's runner, so shutdown ends them), and QR codes written and read through the media area's
// zxing module.
#pragma once

#include <string>

#include "features/rpa/runner.hpp"

namespace halcyra::rpa {

RpaNodeOutput rpa_media_nodes(RpaExecutionContext& context, const RpaNode& node);

// The text as a QR code (level M, 8 pixels a module, a quiet zone of 4 modules) saved as PNG or
// JPEG by the path's extension: "生成二维码失败：…", "保存二维码失败：…".
void rpa_write_qr_image(const std::string& text, const std::string& output);

}  // namespace halcyra::rpa
