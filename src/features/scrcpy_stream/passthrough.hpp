// The H.264 pass-through mode: the device's packets go to the front end as length-prefixed
// NAL units ("scrcpy:video-packet") with a decoder configuration whenever the parameter sets
// change ("scrcpy:video-config"); the front end decodes them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "json/record.hpp"

namespace halcyra::scrcpy_stream {

struct VideoConfigPayload {
  std::string scid;
  std::string codec;
  std::string description;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct VideoPacketPayload {
  std::string scid;
  bool key = false;
  std::uint64_t pts = 0;
  std::string data;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The NAL units of Annex-B bytes, start codes excluded, empty units left out.
std::vector<std::string_view> split_nal_units(std::string_view annexb);
// "avc1." and SPS bytes 1..3 in upper-case hexadecimal (the SPS holds at least 4 bytes).
std::string avc_codec_string(std::string_view sps);
// The AVCDecoderConfigurationRecord of one SPS and one PPS, with 4-byte NAL lengths.
std::string avc_decoder_config(std::string_view sps, std::string_view pps);
// The units as 4-byte-length-prefixed bytes, parameter sets and delimiters (7, 8, 9) left out.
std::string nal_units_to_avcc(const std::vector<std::string_view>& units);

// The presentation times sent to the front end: rebased to the first packet sent, strictly
// increasing, taken again when the device's time goes backwards.
class PtsRebaser {
 public:
  std::uint64_t next(std::uint64_t device_time);

 private:
  bool started_ = false;
  std::uint64_t base_ = 0;
  std::uint64_t last_ = 0;
};

// The pass-through: a watchdog, then the packet loop. Answers the loop's error text.
std::optional<std::string> video_passthrough(app::App& app, int fd, const std::string& scid);
// The packet loop alone; packet_sent is set once the first packet went out.
std::optional<std::string> video_passthrough_loop(app::App& app, int fd, const std::string& scid,
                                                  std::atomic<bool>& packet_sent);

}  // namespace halcyra::scrcpy_stream

HALCYRA_RECORD(halcyra::scrcpy_stream::VideoConfigPayload, "VideoConfigPayload",
               field("scid", &T::scid), field("codec", &T::codec),
               field("description", &T::description), field("width", &T::width),
               field("height", &T::height));
HALCYRA_RECORD(halcyra::scrcpy_stream::VideoPacketPayload, "VideoPacketPayload",
               field("scid", &T::scid), field("key", &T::key), field("pts", &T::pts),
               field("data", &T::data), field("width", &T::width), field("height", &T::height));
