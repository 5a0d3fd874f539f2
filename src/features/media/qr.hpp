// Reading and drawing QR codes through the zxing-cpp module, loaded on first use.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/image/image_codec.hpp"

namespace halcyra::media {

// The text of the first QR code in the picture; none when it holds no code. Throws
// util::Error with the decoder's text when a code was found but not decoded, or when the
// module cannot be loaded.
std::optional<std::string> read_qr_code(const platform::RgbaImage& image);

// The text as a QR code picture of about size × size pixels, black on white, opaque.
// Throws util::Error.
platform::RgbaImage draw_qr_code(const std::string& text, int size);

// The symbol's modules without a quiet zone, row by row (1 dark), at an error-correction level
// of the writer's 0..8 scale (4 is level M). Throws util::Error with the encoder's text.
struct QrModules {
  int size = 0;
  std::vector<unsigned char> dark;
};
QrModules qr_code_modules(const std::string& text, int ecc_level);

}  // namespace halcyra::media
