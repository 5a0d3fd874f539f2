// Whether bytes hold a whole PNG, by its structure alone: the signature, IHDR first, each chunk's
// length within the bytes and its CRC right, image data before IEND. No pixel is decoded, so a
// picture a device or a peer sent can be checked before it is saved as one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace halcyra::platform {

struct PngChunkCheck {
  // The length of the PNG at the start of the bytes, through IEND's CRC (what follows is no
  // part of it); 0 when it is not whole.
  std::size_t length = 0;
  // Empty when whole, else what is wrong, as a clause for a failure's text ("在第 N 字节处截断").
  std::string damage;
};

PngChunkCheck check_png_chunks(std::string_view bytes);

}  // namespace halcyra::platform
