// Video packets of the device's H.264 and H.265 encoders, in whatever framing they come
// (Annex-B, Annex-B behind a 4-byte prefix, length-prefixed NAL units, an avcC record), turned
// into an Annex-B byte stream with 4-byte start codes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace halcyra::scrcpy_stream {

// Annex-B bytes of a packet, or empty bytes when it cannot be read in any framing.
// nal_length_size is the length-field size of length-prefixed packets (the stream starts at 4).
std::string packet_to_annexb(std::string_view payload, std::size_t nal_length_size);

// The parameter sets of an H.264 configuration packet (an avcC record) as Annex-B bytes; takes
// the record's length-field size into nal_length_size. Not a record: as packet_to_annexb.
std::string avcc_config_to_annexb(std::string_view payload, std::size_t& nal_length_size);

// Length-prefixed NAL units as Annex-B; false when the payload is not exactly such units.
bool length_prefixed_to_annexb(std::string_view payload, std::size_t nal_length_size,
                               std::string& out);

}  // namespace halcyra::scrcpy_stream
