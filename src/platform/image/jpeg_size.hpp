// The picture size a JPEG file announces, read from its frame header without decoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace halcyra::platform {

// Width and height from a JPEG's baseline or progressive start-of-frame marker, or none when
// the markers before it cannot be walked.
std::optional<std::pair<std::uint32_t, std::uint32_t>> jpeg_picture_size(std::string_view jpeg);

}  // namespace halcyra::platform
