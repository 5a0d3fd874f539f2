// The video stream of a mirroring session: the codec id, then framed packets, normalised to
// Annex-B and reported to the session recorder. Failures reach the front end as
// "scrcpy:video-error".
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.hpp"

namespace halcyra::scrcpy_stream {

struct VideoStreamInput {
  std::string scid;
  int fd = -1;  // the video connection; the reader closes it
  bool playback = true;
  bool h264_delivery = true;  // false when videoMode is "jpeg"
  std::uint64_t video_buffer = 0;
};

// The body of a session's video thread. Returns when the stream ends.
void video_stream_thread(app::App& app, VideoStreamInput input);

// The ffmpeg input format of a 4-byte codec id ("h264", "hevc", "av1", "vp8", "vp9").
std::optional<std::string> video_codec_name(std::string_view codec_id);

// The packets of a stream after the codec id, handed to the recorder until the stream ends.
// Answers the error text, or none at a normal end between packets.
std::optional<std::string> video_record_only_loop(app::App& app, int fd, const std::string& scid,
                                                  bool h264, bool not_annexb);

// How many video threads run now (each ends when its connection does).
class VideoThreads {
 public:
  static VideoThreads& of(app::App& app) { return app.state_or_make<VideoThreads>(); }
  std::atomic<int> running{0};
};

}  // namespace halcyra::scrcpy_stream
