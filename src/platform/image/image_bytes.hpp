// Byte readers, the decode budget and the checks of what a file holds, shared by the codec's
// readers and writers; not for use outside the image codec.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/image/image_codec.hpp"
#include "util/error.hpp"

namespace halcyra::platform::image_bytes {

// A picture the writers and the resizer take: some pixels, at most kMaxDecodedPixels.
inline void check_pixel_count(std::uint64_t width, std::uint64_t height) {
  if (width == 0 || height == 0) throw util::Error("image has no pixels");
  if (width * height > kMaxDecodedPixels)
    throw util::Error("image of " + std::to_string(width) + "x" + std::to_string(height) +
                      " pixels is too large");
}

inline std::uint32_t byte_at(std::string_view b, std::size_t at) {
  return static_cast<unsigned char>(b[at]);
}
inline std::uint32_t le16(std::string_view b, std::size_t at) {
  return byte_at(b, at) | byte_at(b, at + 1) << 8;
}
inline std::uint32_t le32(std::string_view b, std::size_t at) {
  return le16(b, at) | le16(b, at + 2) << 16;
}
inline std::uint32_t be16(std::string_view b, std::size_t at) {
  return byte_at(b, at) << 8 | byte_at(b, at + 1);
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

// What one decode may hold at once, every buffer counted: the picture, a decoder's own copy of
// it and its working buffers (rows, chunks, channels). A reader counts what the file declares
// and checks it before it allocates anything, so a header that lies costs nothing.
class DecodeBudget {
 public:
  // Starts with the picture of width × height, `each` bytes a pixel (RGBA unless the decoder
  // writes fewer channels); refuses an empty one.
  DecodeBudget(const char* format, std::uint64_t width, std::uint64_t height,
               std::uint64_t each = 4)
      : format_(format), width_(width), height_(height) {
    if (width == 0 || height == 0)
      throw util::Error(std::string(format) + " image has no pixels");
    held_ = Wide{width} * height * each;
  }
  // count × each bytes more. Counted in 128 bits, so no claim of any size wraps around and the
  // text names what it really needs.
  DecodeBudget& hold(std::uint64_t count, std::uint64_t each) {
    const Wide more = Wide{count} * each;
    held_ = more > ~Wide{0} - held_ ? ~Wide{0} : held_ + more;
    return *this;
  }
  std::uint64_t held() const {
    return held_ > ~std::uint64_t{0} ? ~std::uint64_t{0} : std::uint64_t(held_);
  }
  // Throws when what is held exceeds kDecodeBudgetBytes, naming the size and what it needs.
  void check() const {
    if (held_ <= kDecodeBudgetBytes) return;
    throw util::Error(std::string(format_) + " decoding failed: " + std::to_string(width_) + "x" +
                      std::to_string(height_) + " pixels need " + mib(held_) +
                      ", more than the " + mib(kDecodeBudgetBytes) + " decode budget");
  }

 private:
  using Wide = unsigned __int128;
  // Rounded up; a count past 2^84 bytes (never a picture's) is named as its upper 64 bits.
  static std::string mib(Wide bytes) {
    Wide whole = (bytes >> 20) + ((bytes & ((1u << 20) - 1)) != 0);
    if (whole > ~std::uint64_t{0}) whole = ~std::uint64_t{0};
    return std::to_string(std::uint64_t(whole)) + " MiB";
  }
  const char* format_;
  std::uint64_t width_, height_;
  Wide held_ = 0;
};

// The RGBA picture alone within the budget (readers that hold nothing else of its size).
inline void check_decoded_size(const char* format, std::uint64_t width, std::uint64_t height) {
  DecodeBudget(format, width, height).check();
}

// Refuses a file that cannot hold what its picture needs (rows, blocks, the least data its
// compression could make of them), before anything is allocated for the picture.
inline void require_bytes(const char* format, std::uint64_t have, std::uint64_t need) {
  if (have >= need) return;
  throw util::Error(std::string(format) + " decoding failed: the data is cut short (" +
                    std::to_string(have) + " bytes where the picture needs at least " +
                    std::to_string(need) + ")");
}

// What a PNG's chunks declare, walked without inflating anything.
struct PngLayout {
  std::uint32_t width = 0, height = 0;
  std::uint32_t depth = 0, colour = 0;  // IHDR's bit depth and colour type
  std::uint64_t image_data = 0;         // bytes of IDAT data the file holds
  bool ends = false;                    // the IEND chunk is there, whole
};

inline std::optional<PngLayout> png_layout(std::string_view b) {
  if (b.size() < 33 || b.substr(0, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8) ||
      b.substr(12, 4) != "IHDR")
    return std::nullopt;
  PngLayout p;
  p.width = be32(b, 16);
  p.height = be32(b, 20);
  p.depth = byte_at(b, 24);
  p.colour = byte_at(b, 25);
  for (std::size_t at = 8; at + 12 <= b.size();) {
    const std::uint64_t length = be32(b, at);
    const std::string_view type = b.substr(at + 4, 4);
    const std::uint64_t left = b.size() - at - 12;
    if (type == "IDAT") p.image_data += std::min(length, left);
    if (length > left) break;
    at += 12 + std::size_t(length);
    if (type == "IEND") {
      p.ends = true;
      break;
    }
  }
  return p;
}

// The filtered rows the image data inflates to (without interlacing).
inline std::uint64_t png_row_bytes(const PngLayout& p) {
  const std::uint32_t channels = p.colour == 2 ? 3 : p.colour == 4 ? 2 : p.colour == 6 ? 4 : 1;
  return (std::uint64_t{p.width} * channels * p.depth + 7) / 8 + 1;
}

// Refuses image data too short for the rows even at deflate's densest (1032 bytes of one).
inline void require_png_data(const PngLayout& p) {
  require_bytes("PNG", p.image_data, png_row_bytes(p) * p.height / 1032);
}

// Refuses pixels that do not make the image's size, before a writer starts.
inline void check_encoded_pixels(const char* format, const RgbaImage& image) {
  if (image.width == 0 || image.height == 0)
    throw util::Error(std::string(format) + " encoding failed: the image is empty");
  if (image.pixels.size() != std::size_t{image.width} * image.height * 4)
    throw util::Error(std::string(format) + " encoding failed: the pixels do not make the size");
}

}  // namespace halcyra::platform::image_bytes
