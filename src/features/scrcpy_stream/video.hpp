// The video stream of a mirroring session: the codec id, then framed packets, normalised to
// Annex-B and reported to the session recorder. Failures reach the front end as
// "scrcpy:video-error".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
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

// The body of a session's video thread. Returns when the stream ends; closes the socket.
void video_stream_thread(app::App& app, VideoStreamInput input);
// The same without closing the socket (its owner closes it).
void run_video_stream(app::App& app, const VideoStreamInput& input);
// Starts the session's video thread under StreamThreads, which owns and closes the socket.
void start_video_stream(app::App& app, VideoStreamInput input);

// One packet of the stream. A session header carries only the stream size.
struct VideoPacket {
  unsigned char header[12] = {};
  bool session_header = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool config = false;
  bool key_frame = false;
  std::uint64_t device_time = 0;  // the first 8 header bytes without their top three bits
  std::string payload;
};
enum class PacketRead { Packet, End, Failed };
// Reads the next packet; End: the stream ended between packets; Failed: error holds the text.
PacketRead read_video_packet(int fd, VideoPacket& packet, std::string& error);

// The Annex-B form of a packet's payload for an Annex-B codec (an avcC record converted),
// updating the NAL length size; empty when it cannot be read.
std::string prepare_annexb(const VideoPacket& packet, bool h264, std::size_t& nal_length_size);

// Reads packets until the stream ends and hands each to on_packet, which answers a failure text
// to stop. Answers that text, the read's failure, or none at a normal end between packets.
std::optional<std::string> for_each_video_packet(
    int fd, const std::function<std::optional<std::string>(VideoPacket&)>& on_packet);

// What a stream's packets hand on to a decoder or the recorder. For an Annex-B codec each
// payload is normalised; a configuration packet is given to the recorder and held until the
// next picture, which it then precedes. Other codecs' payloads go as they are.
class VideoChunker {
 public:
  using Deliver = std::function<std::optional<std::string>(const std::string&)>;
  VideoChunker(app::App& app, std::string scid, bool h264, bool not_annexb)
      : app_(app), scid_(std::move(scid)), h264_(h264), not_annexb_(not_annexb) {}
  // Delivers what the packet yields (the held configuration first); a failure text of
  // deliver stops and is answered.
  std::optional<std::string> take(VideoPacket& packet, const Deliver& deliver);

 private:
  app::App& app_;
  std::string scid_;
  bool h264_;
  bool not_annexb_;
  std::size_t nal_length_size_ = 4;
  std::string pending_;
};

// Emits "scrcpy:video-error"; a failure to emit is ignored.
void emit_video_error(app::App& app, const std::string& scid, const std::string& message);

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

// How long the pass-through and JPEG watchdogs wait for the first picture.
inline constexpr std::chrono::milliseconds kPictureWatchdog{12000};

}  // namespace halcyra::scrcpy_stream
