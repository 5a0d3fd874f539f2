// Baseline JPEG encoding through libjpeg-turbo, loaded the first time a picture is encoded.
#pragma once

#include <cstdint>
#include <string>

#include "platform/image/jpeg_size.hpp"

namespace halcyra::platform {

// Encodes packed RGB rows (3 bytes a pixel, top to bottom) as one baseline JPEG file of that
// quality (1..100). Throws util::Error when the library is missing or the encoder fails.
std::string encode_jpeg_rgb(const std::uint8_t* rgb, std::uint32_t width, std::uint32_t height,
                            int quality);
// The same for 8-bit grey rows (1 byte a pixel): a one-component greyscale JPEG.
std::string encode_jpeg_grey(const std::uint8_t* grey, std::uint32_t width, std::uint32_t height,
                             int quality);

}  // namespace halcyra::platform
