// Byte readers and the size check shared by the codec's own format readers and writers
// (ICO, QOI, DDS, OpenEXR); not for use outside the image codec.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/image_codec.hpp"
#include "util/error.hpp"

namespace halcyra::platform::image_bytes {

inline std::uint32_t byte_at(std::string_view b, std::size_t at) {
  return static_cast<unsigned char>(b[at]);
}
inline std::uint32_t le16(std::string_view b, std::size_t at) {
  return byte_at(b, at) | byte_at(b, at + 1) << 8;
}
inline std::uint32_t le32(std::string_view b, std::size_t at) {
  return le16(b, at) | le16(b, at + 2) << 16;
}
inline std::uint32_t be32(std::string_view b, std::size_t at) {
  return byte_at(b, at) << 24 | byte_at(b, at + 1) << 16 | byte_at(b, at + 2) << 8 |
         byte_at(b, at + 3);
}
inline void put_le16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}
inline void put_le32(std::string& out, std::uint32_t v) {
  put_le16(out, v & 0xffff);
  put_le16(out, v >> 16);
}
inline void put_be32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// Refuses an empty picture and one over kMaxDecodedPixels before its pixels are made.
inline void check_decoded_size(const char* format, std::uint64_t width, std::uint64_t height) {
  if (width == 0 || height == 0) throw util::Error(std::string(format) + " image has no pixels");
  if (width * height > kMaxDecodedPixels)
    throw util::Error(std::string(format) + " image of " + std::to_string(width) + "x" +
                      std::to_string(height) + " pixels is too large");
}

// Refuses pixels that do not make the image's size, before a writer starts.
inline void check_encoded_pixels(const char* format, const RgbaImage& image) {
  if (image.width == 0 || image.height == 0)
    throw util::Error(std::string(format) + " encoding failed: the image is empty");
  if (image.pixels.size() != std::size_t{image.width} * image.height * 4)
    throw util::Error(std::string(format) + " encoding failed: the pixels do not make the size");
}

}  // namespace halcyra::platform::image_bytes
