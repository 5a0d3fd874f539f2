// Bare audio packets of the device made self-describing: Opus packets as an Ogg stream (one
// page per packet, with the identification and comment headers first) and AAC packets behind a
// 7-byte ADTS header.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace halcyra::scrcpy_stream {

struct OggOpusWriter {
  std::uint64_t granule = 0;
  std::uint32_t serial = 0x73637263;
  std::uint32_t sequence = 0;
  bool headers_written = false;
};

// The pages to forward for one device packet (may be empty).
std::string ogg_opus_packet_to_pages(OggOpusWriter& writer, bool is_config,
                                     std::string_view packet);
// One page holding the whole packet, its CRC filled in. The packet must be below 65,025 bytes.
std::string ogg_build_page(std::uint8_t header_type, std::uint64_t granule, std::uint32_t serial,
                           std::uint32_t sequence, std::string_view packet);
// The Ogg CRC-32 (polynomial 0x04C11DB7, no reflection, initial 0).
std::uint32_t ogg_crc(std::string_view bytes);
// The ADTS header (AAC LC, 48 kHz, stereo) and the packet.
std::string adts_wrap_aac(std::string_view packet);

// The largest packets each framing carries whole.
inline constexpr std::size_t kOggPacketLimit = 255 * 255 - 1;
inline constexpr std::size_t kAdtsPacketLimit = 8184;

}  // namespace halcyra::scrcpy_stream
