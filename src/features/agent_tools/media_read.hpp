// The Read tool's image and PDF readers: the whole file (at most 20 MiB) handed to the model as
// base64 with its media type; images over the token budget recompressed to JPEG.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halcyra::agent_tools {

inline constexpr std::uint64_t kMaxMediaBytes = 20971520;

// The extension of the last component, ASCII lower-cased; empty when there is none (".bashrc",
// "Makefile", "..") or it is not valid UTF-8.
std::string lowercase_extension(const std::filesystem::path& path);

// "image/png", "image/jpeg", ... for a lower-cased extension; "application/octet-stream" else.
std::string image_media_type(std::string_view extension);

struct ImageReadResult {
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::string base64;
  std::string media_type;
  std::uint64_t size = 0;
};

struct PdfReadResult {
  std::string base64;
  std::string media_type = "application/pdf";
  std::uint64_t size = 0;
};

// Decoded 8-bit pixels, channels 1 to 4.
struct DecodedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 0;
  std::vector<std::uint8_t> pixels;
};

// Throws util::Error with the reader's "查询失败，失败原因: ..." texts.
ImageReadResult read_image_file(const std::filesystem::path& path, const std::string& extension);
PdfReadResult read_pdf_file(const std::filesystem::path& path);

// Decodes PNG, JPEG, GIF, BMP or WebP by content. Throws util::Error with the decoder's text.
DecodedImage decode_image(std::string_view bytes);
// Fits the image into the box (the shared resampler's Lanczos-3, aspect kept), drops alpha and
// encodes a baseline JPEG. Throws util::Error "查询失败，失败原因: 图片压缩失败: ...".
std::string compress_image_to_jpeg(const DecodedImage& image, std::uint32_t box_width,
                                   std::uint32_t box_height, int quality);

}  // namespace halcyra::agent_tools
