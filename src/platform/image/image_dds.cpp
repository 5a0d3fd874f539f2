// DDS, read and written by the codec itself: the magic "DDS ", a 124-byte header whose pixel
// format gives either bit masks (uncompressed RGB, luminance, alpha) or a four-character code
// (DXT1 to DXT5, or DX10 with a further 20-byte header naming a DXGI format), then the top
// level's pixels. Only the top level of the first face or slice is read.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>

#include "platform/image/image_bytes.hpp"
#include "platform/image/image_codec.hpp"
#include "util/error.hpp"

namespace halcyra::platform {

using namespace image_bytes;

namespace {

constexpr std::size_t kHeaderEnd = 128;  // magic and header
constexpr std::size_t kDx10End = 148;    // and the DX10 header

// Pixel format flags.
constexpr std::uint32_t kAlphaPixels = 0x1, kAlphaOnly = 0x2, kFourCc = 0x4, kRgb = 0x40,
                        kLuminance = 0x20000;

enum class Layout { masks, bc1, bc2, bc3 };

struct DdsFormat {
  Layout layout = Layout::masks;
  std::size_t data_at = kHeaderEnd;
  std::uint32_t bits = 0;
  std::uint32_t masks[4] = {};  // red, green, blue, alpha; a zero alpha mask is opaque
  bool grey = false;            // the red mask is a luminance
  bool byte_grey = false;       // 8-bit luminance alone: the byte, whatever the mask says
};

DdsFormat format_of(std::string_view b) {
  DdsFormat f;
  const std::uint32_t flags = le32(b, 80);
  if (flags & kFourCc) {
    const std::string_view code = b.substr(84, 4);
    if (code == "DXT1") {
      f.layout = Layout::bc1;
    } else if (code == "DXT2" || code == "DXT3") {
      f.layout = Layout::bc2;
    } else if (code == "DXT4" || code == "DXT5") {
      f.layout = Layout::bc3;
    } else if (code == "DX10") {
      if (b.size() < kDx10End)
        throw util::Error("DDS decoding failed: the DX10 header is cut short");
      f.data_at = kDx10End;
      const std::uint32_t dxgi = le32(b, kHeaderEnd);
      f.bits = 32;
      // The DXGI formats read, each with its sRGB twin: block layouts, or 8-bit channels.
      struct Dxgi {
        std::uint32_t codes[2];
        Layout layout;
        std::uint32_t masks[4];
      };
      static constexpr Dxgi kDxgi[] = {
          {{71, 72}, Layout::bc1, {}},
          {{74, 75}, Layout::bc2, {}},
          {{77, 78}, Layout::bc3, {}},
          {{28, 29}, Layout::masks, {0xff, 0xff00, 0xff0000, 0xff000000}},  // RGBA
          {{87, 91}, Layout::masks, {0xff0000, 0xff00, 0xff, 0xff000000}},  // BGRA
          {{88, 93}, Layout::masks, {0xff0000, 0xff00, 0xff, 0}},           // BGRX
      };
      const Dxgi* found = nullptr;
      for (const Dxgi& d : kDxgi)
        if (d.codes[0] == dxgi || d.codes[1] == dxgi) found = &d;
      if (!found)
        throw util::Error("DDS decoding failed: DXGI format " + std::to_string(dxgi) +
                          " is not supported");
      f.layout = found->layout;
      std::copy(std::begin(found->masks), std::end(found->masks), f.masks);
    } else {
      throw util::Error("DDS decoding failed: compression " + std::string(code) +
                        " is not supported");
    }
    return f;
  }
  if (!(flags & (kRgb | kLuminance | kAlphaOnly)))
    throw util::Error("DDS decoding failed: the pixel format is not supported");
  f.bits = le32(b, 88);
  if (f.bits != 8 && f.bits != 16 && f.bits != 24 && f.bits != 32)
    throw util::Error("DDS decoding failed: " + std::to_string(f.bits) + " bits per pixel");
  for (int c = 0; c < 3; ++c) f.masks[c] = flags & (kRgb | kLuminance) ? le32(b, 92 + 4 * c) : 0;
  f.masks[3] = flags & (kAlphaPixels | kAlphaOnly) ? le32(b, 104) : 0;
  f.grey = (flags & kLuminance) != 0;
  f.byte_grey = f.grey && f.bits == 8 && !(flags & kAlphaPixels);
  return f;
}

// The channel a mask selects, scaled to 0..255.
unsigned char channel(std::uint32_t value, std::uint32_t mask) {
  if (mask == 0) return 0;
  int shift = 0;
  while (!(mask >> shift & 1)) ++shift;
  const std::uint64_t top = mask >> shift;
  return static_cast<unsigned char>(((value & mask) >> shift) * 255 / top);
}

// The bytes the top level takes after the headers.
std::uint64_t data_bytes(const DdsFormat& f, std::uint64_t width, std::uint64_t height) {
  if (f.layout == Layout::masks) return width * height * (f.bits / 8);
  return (width + 3) / 4 * ((height + 3) / 4) * (f.layout == Layout::bc1 ? 8 : 16);
}

void decode_masked(std::string_view b, const DdsFormat& f, RgbaImage& image) {
  const std::size_t step = f.bits / 8;
  for (std::size_t i = 0, n = std::size_t{image.width} * image.height; i < n; ++i) {
    std::uint32_t value = 0;
    for (std::size_t k = 0; k < step; ++k) value |= byte_at(b, f.data_at + i * step + k) << (8 * k);
    char* out = image.pixels.data() + i * 4;
    const unsigned char red =
        f.byte_grey ? static_cast<unsigned char>(value & 0xff) : channel(value, f.masks[0]);
    out[0] = static_cast<char>(red);
    out[1] = static_cast<char>(f.grey ? red : channel(value, f.masks[1]));
    out[2] = static_cast<char>(f.grey ? red : channel(value, f.masks[2]));
    out[3] = static_cast<char>(f.masks[3] ? channel(value, f.masks[3]) : 255);
  }
}

// A 5:6:5 colour as 8-bit red, green and blue.
void unpack_565(std::uint32_t v, int out[3]) {
  out[0] = int((v >> 11) & 31) * 255 / 31;
  out[1] = int((v >> 5) & 63) * 255 / 63;
  out[2] = int(v & 31) * 255 / 31;
}

// One 8-byte colour block into the 4 × 4 pixels; `four_colours` for BC2 and BC3, where the
// order of the two end points does not select the 3-colour mode with transparency.
void colour_block(std::string_view block, bool four_colours, unsigned char px[16][4]) {
  const std::uint32_t c0 = le16(block, 0), c1 = le16(block, 2), indexes = le32(block, 4);
  int colours[4][4];
  unpack_565(c0, colours[0]);
  unpack_565(c1, colours[1]);
  colours[0][3] = colours[1][3] = colours[2][3] = colours[3][3] = 255;
  for (int c = 0; c < 3; ++c) {
    if (four_colours || c0 > c1) {
      colours[2][c] = (2 * colours[0][c] + colours[1][c]) / 3;
      colours[3][c] = (colours[0][c] + 2 * colours[1][c]) / 3;
    } else {
      colours[2][c] = (colours[0][c] + colours[1][c]) / 2;
      colours[3][c] = 0;
    }
  }
  if (!four_colours && c0 <= c1) colours[3][3] = 0;
  for (int i = 0; i < 16; ++i) {
    const int* c = colours[(indexes >> (2 * i)) & 3];
    for (int k = 0; k < 4; ++k) px[i][k] = static_cast<unsigned char>(c[k]);
  }
}

// BC3's alpha block: two end points and a 3-bit index per pixel.
void alpha_block(std::string_view block, unsigned char px[16][4]) {
  const int a0 = static_cast<int>(byte_at(block, 0)), a1 = static_cast<int>(byte_at(block, 1));
  int alphas[8] = {a0, a1};
  if (a0 > a1) {
    for (int i = 1; i < 7; ++i) alphas[i + 1] = ((7 - i) * a0 + i * a1) / 7;
  } else {
    for (int i = 1; i < 5; ++i) alphas[i + 1] = ((5 - i) * a0 + i * a1) / 5;
    alphas[6] = 0;
    alphas[7] = 255;
  }
  std::uint64_t bits = 0;
  for (int k = 0; k < 6; ++k) bits |= std::uint64_t{byte_at(block, 2 + k)} << (8 * k);
  for (int i = 0; i < 16; ++i) px[i][3] = static_cast<unsigned char>(alphas[(bits >> (3 * i)) & 7]);
}

void decode_blocks(std::string_view b, const DdsFormat& f, RgbaImage& image) {
  const std::size_t across = (image.width + 3) / 4, down = (image.height + 3) / 4;
  const std::size_t size = f.layout == Layout::bc1 ? 8 : 16;
  unsigned char px[16][4];
  for (std::size_t by = 0; by < down; ++by)
    for (std::size_t bx = 0; bx < across; ++bx) {
      const std::string_view block = b.substr(f.data_at + (by * across + bx) * size, size);
      if (f.layout == Layout::bc1) {
        colour_block(block, false, px);
      } else {
        colour_block(block.substr(8), true, px);
        if (f.layout == Layout::bc3) {
          alpha_block(block, px);
        } else {
          for (int i = 0; i < 16; ++i) {
            const std::uint32_t nibble = byte_at(block, i / 2) >> (4 * (i % 2)) & 0xf;
            px[i][3] = static_cast<unsigned char>(nibble * 17);
          }
        }
      }
      for (int i = 0; i < 16; ++i) {
        const std::size_t x = bx * 4 + i % 4, y = by * 4 + i / 4;
        if (x >= image.width || y >= image.height) continue;
        std::memcpy(image.pixels.data() + (y * image.width + x) * 4, px[i], 4);
      }
    }
}

}  // namespace

bool is_dds(std::string_view bytes) {
  return bytes.size() >= kHeaderEnd && bytes.substr(0, 4) == "DDS " && le32(bytes, 4) == 124;
}

std::optional<ImageSize> read_dds_size(std::string_view bytes) {
  if (!is_dds(bytes)) return std::nullopt;
  return ImageSize{le32(bytes, 16), le32(bytes, 12)};
}

RgbaImage decode_dds(std::string_view bytes) {
  if (!is_dds(bytes)) throw util::Error("DDS decoding failed: not a DDS image");
  const std::uint32_t width = le32(bytes, 16), height = le32(bytes, 12);
  check_decoded_size("DDS", width, height);
  const DdsFormat format = format_of(bytes);
  require_bytes("DDS", bytes.size(), format.data_at + data_bytes(format, width, height));
  RgbaImage image{width, height, std::string(std::size_t{width} * height * 4, '\0')};
  if (format.layout == Layout::masks)
    decode_masked(bytes, format, image);
  else
    decode_blocks(bytes, format, image);
  return image;
}

std::string encode_dds(const RgbaImage& image) {
  check_encoded_pixels("DDS", image);
  if (image.width > 0x7fffffff / 4) throw util::Error("DDS encoding failed: the image is too wide");
  std::string out("DDS ");
  put_le32(out, 124);
  put_le32(out, 0x100f);  // caps, height, width, pitch and pixel format are given
  put_le32(out, image.height);
  put_le32(out, image.width);
  put_le32(out, image.width * 4);  // the pitch of a row
  put_le32(out, 0);                // depth
  put_le32(out, 0);                // mipmap levels
  for (int i = 0; i < 11; ++i) put_le32(out, 0);
  put_le32(out, 32);  // the pixel format's size
  put_le32(out, kRgb | kAlphaPixels);
  put_le32(out, 0);  // no four-character code
  put_le32(out, 32);
  put_le32(out, 0x00ff0000);  // red
  put_le32(out, 0x0000ff00);  // green
  put_le32(out, 0x000000ff);  // blue
  put_le32(out, 0xff000000);  // alpha
  put_le32(out, 0x1000);      // a texture
  for (int i = 0; i < 4; ++i) put_le32(out, 0);
  out.reserve(out.size() + image.pixels.size());
  for (std::size_t i = 0; i < image.pixels.size(); i += 4)
    out.append({image.pixels[i + 2], image.pixels[i + 1], image.pixels[i], image.pixels[i + 3]});
  return out;
}

}  // namespace halcyra::platform
