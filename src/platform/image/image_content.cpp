// Image decoding by content and the WebP, JPEG, BMP and TGA writers of the shared
// codec (stb_image, stb_image_write and libwebp; PNG through libpng and JPEG
// through libjpeg-turbo, both loaded lazily; TIFF, OpenEXR, QOI, DDS and ICO through their own
// readers).
#include "stb_image.h"
#include "stb_image_write.h"
#include <webp/decode.h>
#include <webp/encode.h>

#include <cmath>
#include <string>

#include "platform/image/image_bytes.hpp"
#include "platform/image/image_codec.hpp"
#include "platform/image/jpeg_encoder.hpp"
#include "util/error.hpp"

namespace halcyra::platform {

using namespace image_bytes;

namespace {

bool starts_with(std::string_view bytes, std::string_view mark) {
  return bytes.substr(0, mark.size()) == mark;
}

// A BMP's rows are stored whole: the file must hold every one of them (stb_image would make up
// the missing ones as black).
void require_bmp_rows(std::string_view b, std::uint64_t width, std::uint64_t height) {
  if (b.size() < 30) return;
  const std::uint32_t header = le32(b, 14);
  const std::uint32_t bits = header == 12 ? le16(b, 24) : le16(b, 28);
  const std::uint32_t compression = header == 12 || b.size() < 34 ? 0 : le32(b, 30);
  if (compression != 0 && compression != 3) return;  // the others stb_image refuses itself
  const std::uint64_t first = std::max<std::uint64_t>(le32(b, 10), 14 + std::uint64_t{header});
  const std::uint64_t row = (width * bits + 31) / 32 * 4;
  require_bytes("BMP", b.size(), first + row * (height - 1) + (width * bits + 7) / 8);
}

// A PSD's merged picture follows three length-prefixed sections: raw, it holds every sample;
// run-length coded, a count per row and channel and at least two bytes per 128 samples.
void require_psd_data(std::string_view b, std::uint64_t width, std::uint64_t height) {
  if (b.size() < 26) return;
  std::uint64_t at = 26;
  for (int section = 0; section < 3; ++section) {
    if (at + 4 > b.size()) return require_bytes("PSD", b.size(), at + 4);
    at += 4 + std::uint64_t{be32(b, std::size_t(at))};
  }
  if (at + 2 > b.size()) return require_bytes("PSD", b.size(), at + 2);
  const std::uint64_t rows = height * be16(b, 12);  // of every channel
  const std::uint64_t depth = std::max<std::uint64_t>(be16(b, 22) / 8, 1);
  const std::uint32_t compression = be16(b, std::size_t(at));
  if (compression == 0)
    require_bytes("PSD", b.size(), at + 2 + rows * width * depth);
  else if (compression == 1)
    require_bytes("PSD", b.size(), at + 2 + rows * (2 + (width + 127) / 128 * 2));
}

// A TGA (the content that shows no other format's mark) holds its samples after the header,
// its id and its palette: every one of them raw, or at least a packet of two or more bytes per
// 128 pixels run-length coded.
void require_tga_data(std::string_view b, std::uint64_t width, std::uint64_t height) {
  if (b.size() < 18) return require_bytes("TGA", b.size(), 18);
  const std::uint32_t type = byte_at(b, 2);
  const std::uint64_t pixel = (byte_at(b, 16) + 7) / 8;
  const std::uint64_t first = 18 + byte_at(b, 0) +
                              (byte_at(b, 1) ? std::uint64_t{le16(b, 5)} * ((byte_at(b, 7) + 7) / 8)
                                             : 0);
  const std::uint64_t pixels = width * height;
  if (type >= 1 && type <= 3) require_bytes("TGA", b.size(), first + pixels * pixel);
  if (type >= 9 && type <= 11)
    require_bytes("TGA", b.size(), first + (pixels + 127) / 128 * (1 + pixel));
}

// What stb_image holds while it decodes, besides the picture copied out of it: its own picture
// and each format's working buffers, from what the header declares; and the least data the
// format could code that many pixels in.
void plan_stb_decode(std::string_view b, std::uint64_t width, std::uint64_t height) {
  const std::uint64_t pixels = width * height;
  const bool gif = starts_with(b, "GIF8"), hdr = starts_with(b, "#?"), bmp = starts_with(b, "BM"),
             psd = starts_with(b, "8BPS"), pnm = starts_with(b, "P5") || starts_with(b, "P6"),
             pic = starts_with(b, "\x53\x80\xf6\x34");
  DecodeBudget budget(gif   ? "GIF"
                      : hdr ? "HDR"
                      : bmp ? "BMP"
                      : psd ? "PSD"
                      : pnm ? "PNM"
                      : pic ? "PIC"
                            : "TGA",
                      width, height);
  budget.hold(pixels, 4);  // stb_image's own picture
  const bool tga = !(gif || hdr || bmp || psd || pnm || pic);
  if (tga) budget.hold(pixels, 4);  // the file's samples before RGBA
  if (gif) budget.hold(pixels, 5);  // the background and the history
  if (hdr) budget.hold(pixels, 16); // the float picture
  budget.check();
  if (bmp) require_bmp_rows(b, width, height);
  if (psd) require_psd_data(b, width, height);
  if (tga) require_tga_data(b, width, height);
}

}  // namespace

DecodedPixels decode_image_content(std::string_view bytes, int channels,
                                   const DecodeStop& stop) {
  if (starts_with(bytes, "\xff\xd8\xff")) return decode_jpeg(bytes, channels, stop);
  if (starts_with(bytes, "\x89PNG\r\n\x1a\n")) {
    if (channels != 0 && channels != 4) throw util::Error("unsupported channel count for PNG");
    RgbaImage rgba = decode_png(bytes, stop);
    return DecodedPixels{rgba.width, rgba.height, 4, std::move(rgba.pixels)};
  }
  DecodedPixels image;
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  int width = 0;
  int height = 0;
  if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") {
    if (!WebPGetInfo(data, bytes.size(), &width, &height)) throw util::Error("WebP 数据无效");
    // libwebp's picture and the copy made of it.
    DecodeBudget("WebP", std::uint64_t(width), std::uint64_t(height))
        .hold(std::uint64_t(width) * std::uint64_t(height), 4)
        .check();
    std::uint8_t* decoded = WebPDecodeRGBA(data, bytes.size(), &width, &height);
    if (!decoded) throw util::Error("WebP 数据无效");
    image.pixels.assign(reinterpret_cast<const char*>(decoded),
                        static_cast<std::size_t>(width) * height * 4);
    WebPFree(decoded);
    image.channels = 4;
    image.width = static_cast<std::uint32_t>(width);
    image.height = static_cast<std::uint32_t>(height);
    if (channels == 0 || channels == 4) return image;
    throw util::Error("unsupported channel count for WebP");
  }
  // The formats stb_image does not read, each decoded straight into RGBA.
  struct OwnDecoder {
    const char* name;
    bool (*shows)(std::string_view);
    RgbaImage (*decode)(std::string_view);
  };
  static constexpr OwnDecoder kOwnDecoders[] = {{"TIFF", is_tiff, decode_tiff},
                                                {"OpenEXR", is_exr, decode_exr},
                                                {"QOI", is_qoi, decode_qoi},
                                                {"DDS", is_dds, decode_dds},
                                                {"ICO", is_ico, decode_ico}};
  for (const OwnDecoder& own : kOwnDecoders) {
    if (!own.shows(bytes)) continue;
    if (channels != 0 && channels != 4)
      throw util::Error(std::string("unsupported channel count for ") + own.name);
    RgbaImage rgba = own.decode(bytes);
    image.width = rgba.width;
    image.height = rgba.height;
    image.channels = 4;
    image.pixels = std::move(rgba.pixels);
    return image;
  }
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) throw util::Error("image data too large");
  int found = 0;
  if (stbi_info_from_memory(data, static_cast<int>(bytes.size()), &width, &height, &found))
    plan_stb_decode(bytes, static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height));
  stbi_uc* decoded = stbi_load_from_memory(data, static_cast<int>(bytes.size()), &width, &height,
                                           &found, channels);
  if (!decoded) throw util::Error(stbi_failure_reason() ? stbi_failure_reason() : "unknown");
  image.channels = channels == 0 ? found : channels;
  image.pixels.assign(reinterpret_cast<const char*>(decoded),
                      static_cast<std::size_t>(width) * height * image.channels);
  stbi_image_free(decoded);
  image.width = static_cast<std::uint32_t>(width);
  image.height = static_cast<std::uint32_t>(height);
  return image;
}

std::optional<ImageSize> read_image_size(std::string_view bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  int width = 0;
  int height = 0;
  int channels = 0;
  if (is_tiff(bytes)) return read_tiff_size(bytes);
  if (is_exr(bytes)) return read_exr_size(bytes);
  if (is_qoi(bytes)) return read_qoi_size(bytes);
  if (is_dds(bytes)) return read_dds_size(bytes);
  if (is_ico(bytes)) return read_ico_size(bytes);
  if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") {
    if (!WebPGetInfo(data, bytes.size(), &width, &height)) return std::nullopt;
  } else if (bytes.size() > static_cast<std::size_t>(INT32_MAX) ||
             !stbi_info_from_memory(data, static_cast<int>(bytes.size()), &width, &height,
                                    &channels)) {
    return std::nullopt;
  }
  return ImageSize{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

RgbaImage decode_image_rgba(std::string_view bytes, const DecodeStop& stop) {
  DecodedPixels decoded = decode_image_content(bytes, 4, stop);
  return RgbaImage{decoded.width, decoded.height, std::move(decoded.pixels)};
}

std::string encode_webp_lossless(const RgbaImage& image) {
  check_pixel_count(image.width, image.height);
  std::uint8_t* output = nullptr;
  const std::size_t size = WebPEncodeLosslessRGBA(
      reinterpret_cast<const std::uint8_t*>(image.pixels.data()), static_cast<int>(image.width),
      static_cast<int>(image.height), static_cast<int>(image.width * 4), &output);
  if (size == 0 || !output) {
    if (output) WebPFree(output);
    throw util::Error("the WebP encoder failed");
  }
  std::string bytes(reinterpret_cast<const char*>(output), size);
  WebPFree(output);
  return bytes;
}

namespace {

// RGB of the pixels over white where they are see-through (BMP holds no alpha).
std::string rgb_on_white(const RgbaImage& image) {
  std::string rgb(std::size_t{image.width} * image.height * 3, '\0');
  for (std::size_t i = 0, n = std::size_t{image.width} * image.height; i < n; ++i) {
    const unsigned a = static_cast<unsigned char>(image.pixels[i * 4 + 3]);
    for (std::size_t c = 0; c < 3; ++c) {
      const unsigned v = static_cast<unsigned char>(image.pixels[i * 4 + c]);
      rgb[i * 3 + c] = static_cast<char>((v * a + 255 * (255 - a) + 127) / 255);
    }
  }
  return rgb;
}

void append_bytes(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data),
                                             static_cast<std::size_t>(size));
}

}  // namespace

std::string encode_bmp_on_white(const RgbaImage& image) {
  check_pixel_count(image.width, image.height);
  std::string rgb = rgb_on_white(image), out;
  if (!stbi_write_bmp_to_func(append_bytes, &out, static_cast<int>(image.width),
                              static_cast<int>(image.height), 3, rgb.data()))
    throw util::Error("BMP 编码失败");
  return out;
}

std::string encode_tga(const RgbaImage& image) {
  check_pixel_count(image.width, image.height);
  std::string out;
  if (!stbi_write_tga_to_func(append_bytes, &out, static_cast<int>(image.width),
                              static_cast<int>(image.height), 4, image.pixels.data()))
    throw util::Error("TGA 编码失败");
  return out;
}

std::string encode_jpeg_on_white(const RgbaImage& image, int quality) {
  check_pixel_count(image.width, image.height);
  std::string rgb(std::size_t{image.width} * image.height * 3, '\0');
  const auto* in = reinterpret_cast<const std::uint8_t*>(image.pixels.data());
  auto* out = reinterpret_cast<std::uint8_t*>(rgb.data());
  const std::size_t count = std::size_t{image.width} * image.height;
  for (std::size_t i = 0; i < count; ++i, in += 4, out += 3) {
    const double alpha = in[3] / 255.0;
    for (int c = 0; c < 3; ++c) {
      const double v = std::round(in[c] * alpha + (1.0 - alpha) * 255.0);
      out[c] = static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
    }
  }
  return encode_jpeg_rgb(reinterpret_cast<const std::uint8_t*>(rgb.data()), image.width,
                         image.height, quality);
}

}  // namespace halcyra::platform
