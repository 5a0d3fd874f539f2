// The JPEG mode: the device's video is fed into an ffmpeg child that re-encodes every picture
// as a JPEG image; each image reaches the front end as "scrcpy:frame" and the process-wide
// latest-frame slot. A watchdog tells a silent device from a decoder that produced nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "app/poison_mutex.hpp"
#include "features/scrcpy_stream/video.hpp"
#include "json/record.hpp"

namespace halcyra::scrcpy_stream {

struct JpegFrame {
  std::string scid;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string jpegBase64;
};

// The last frame any session stored; outlives sessions.
class LatestFrameSlot {
 public:
  static LatestFrameSlot& of(app::App& app) { return app.state_or_make<LatestFrameSlot>(); }
  app::PoisonMutex<std::optional<JpegFrame>> frame;
};

// The held frame when it belongs to scid, else none. Never fails.
std::optional<JpegFrame> latest_frame(app::App& app, const std::string& scid);

// The decoder's command line after the program (29 arguments).
std::vector<std::string> jpeg_decoder_arguments(const std::string& format);

// Width and height from a JPEG frame header, or 0 and 0.
std::pair<std::uint32_t, std::uint32_t> jpeg_frame_size(std::string_view jpeg);

// Cuts the complete images out of the buffer (bytes before an image are dropped, an
// unfinished image stays).
std::vector<std::string> cut_jpeg_images(std::string& buffer);

// "首包 [..12 header bytes..] 数据 [..up to 8 payload bytes..]".
std::string first_packet_note_text(const unsigned char* header, std::string_view payload);

// The watchdog's message for what was fed, the first-packet note and the decoder's error text.
std::string decoder_silence_message(std::uint64_t bytes_fed, const std::string& note,
                                    const std::string& decoder_error);

// Keeps the last 4000 bytes of text (cut on a character boundary).
void keep_error_tail(std::string& text);

// The whole JPEG pipeline of one session; answers the error text.
std::optional<std::string> jpeg_pipeline(app::App& app, const VideoStreamInput& input,
                                         const std::filesystem::path& ffmpeg,
                                         const std::string& format, bool h264, bool not_annexb);

}  // namespace halcyra::scrcpy_stream

HALCYRA_RECORD(halcyra::scrcpy_stream::JpegFrame, "JpegFrame", field("scid", &T::scid),
               field("width", &T::width), field("height", &T::height),
               field("jpegBase64", &T::jpegBase64));
