#include "features/agent_tools/media_read.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "features/agent_tools/file_support.hpp"
#include "platform/image/image_codec.hpp"
#include "platform/image/jpeg_encoder.hpp"
#include "platform/image/resize.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace halcyra::agent_tools {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kImageTokenBudget = 25000;

std::size_t estimated_tokens(const std::string& base64) {
  return (base64.size() + 3) / 4;
}

std::string megabytes(std::uint64_t bytes) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.1fMB", static_cast<double>(bytes) / 1048576.0);
  return buffer;
}

std::uint64_t reported_size(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// The file's bytes, no more than kMaxMediaBytes: a larger file is refused by its size before
// anything of it is read ("KIND大小 N 超过限制 M").
std::string read_all(const fs::path& path, const char* failure_prefix, const char* kind) {
  try {
    return util::read_file(path, kMaxMediaBytes);
  } catch (const util::FileError& e) {
    if (e.error_number() == EFBIG)
      throw util::Error(std::string(kQueryFailed) + kind + "大小 " +
                        megabytes(std::max<std::uint64_t>(reported_size(path), kMaxMediaBytes + 1)) +
                        " 超过限制 " + megabytes(kMaxMediaBytes));
    throw util::Error(std::string(kQueryFailed) + failure_prefix + e.what());
  }
}

}  // namespace

std::string lowercase_extension(const fs::path& path) {
  std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return "";
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  std::string extension = name.substr(dot + 1);
  if (!util::is_valid_utf8(extension)) return "";
  return util::to_ascii_lower(extension);
}

std::string image_media_type(std::string_view extension) {
  if (extension == "png") return "image/png";
  if (extension == "jpg" || extension == "jpeg") return "image/jpeg";
  if (extension == "gif") return "image/gif";
  if (extension == "bmp") return "image/bmp";
  if (extension == "webp") return "image/webp";
  if (extension == "svg") return "image/svg+xml";
  return "application/octet-stream";
}

DecodedImage decode_image(std::string_view bytes) {
  platform::DecodedPixels decoded = platform::decode_image_content(bytes);
  DecodedImage image;
  image.width = decoded.width;
  image.height = decoded.height;
  image.channels = decoded.channels;
  image.pixels.assign(decoded.pixels.begin(), decoded.pixels.end());
  return image;
}

namespace {

// The size that fits the box with the picture's aspect (never larger than the box).
std::pair<std::uint32_t, std::uint32_t> fitted(std::uint32_t width, std::uint32_t height,
                                               std::uint32_t box_width, std::uint32_t box_height) {
  const double scale = std::min(static_cast<double>(box_width) / width,
                                static_cast<double>(box_height) / height);
  return {std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(width * scale))),
          std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(height * scale)))};
}

// Lanczos-3 through the shared resampler; alpha filtered on its own, since the JPEG drops it
// and shows the stored colours.
platform::RgbaImage scaled(const platform::RgbaImage& image, std::uint32_t width,
                           std::uint32_t height) {
  if (width == image.width && height == image.height) return image;
  return platform::resize_image(image, width, height, platform::ResizeFilter::lanczos3,
                                platform::ResizeAlpha::independent);
}

std::string jpeg_of(const platform::RgbaImage& image, int quality) {
  const std::size_t count = std::size_t{image.width} * image.height;
  std::vector<std::uint8_t> rgb(count * 3);
  const auto* p = reinterpret_cast<const std::uint8_t*>(image.pixels.data());
  for (std::size_t i = 0; i < count; ++i, p += 4) {
    rgb[i * 3] = p[0];
    rgb[i * 3 + 1] = p[1];
    rgb[i * 3 + 2] = p[2];
  }
  // libjpeg-turbo scales the Annex K tables by the IJG quality rule and writes baseline JPEG.
  try {
    return platform::encode_jpeg_rgb(rgb.data(), image.width, image.height, quality);
  } catch (const util::Error&) {
    throw util::Error(std::string(kQueryFailed) + "图片压缩失败: JPEG 编码失败");
  }
}

platform::RgbaImage rgba_of(const DecodedImage& image) {
  const std::size_t count = std::size_t{image.width} * image.height;
  platform::RgbaImage out{image.width, image.height, std::string(count * 4, '\xff')};
  auto* o = reinterpret_cast<std::uint8_t*>(out.pixels.data());
  const int ch = image.channels;
  for (std::size_t i = 0; i < count; ++i, o += 4) {
    const std::uint8_t* p = image.pixels.data() + i * ch;
    const bool grey = ch < 3;
    o[0] = p[0];
    o[1] = grey ? p[0] : p[1];
    o[2] = grey ? p[0] : p[2];
    if (ch == 2 || ch == 4) o[3] = p[ch - 1];
  }
  return out;
}

}  // namespace

std::string compress_image_to_jpeg(const DecodedImage& image, std::uint32_t box_width,
                                   std::uint32_t box_height, int quality) {
  const platform::RgbaImage rgba = rgba_of(image);
  auto [w, h] = fitted(image.width, image.height, box_width, box_height);
  return jpeg_of(scaled(rgba, w, h), quality);
}

ImageReadResult read_image_file(const fs::path& path, const std::string& extension) {
  std::string bytes = read_all(path, "读取图片失败: ", "图片");
  if (bytes.empty()) throw util::Error(std::string(kQueryFailed) + "图片文件为空");
  ImageReadResult result;
  if (extension == "svg") {
    result.base64 = util::base64_encode(bytes);
    result.media_type = image_media_type(extension);
    result.size = reported_size(path);
    return result;
  }
  platform::RgbaImage image;
  try {
    image = platform::decode_image_rgba(bytes);
  } catch (const util::Error& e) {
    throw util::Error(std::string(kQueryFailed) + "图片解码失败: " + e.what());
  }
  result.width = image.width;
  result.height = image.height;
  result.base64 = util::base64_encode(bytes);
  result.media_type = image_media_type(extension);
  if (estimated_tokens(result.base64) > kImageTokenBudget) {
    // The picture is resized once, into the larger box; the smaller fallback is made from that
    // result, not from the original again.
    result.media_type = "image/jpeg";
    bytes = std::string();
    auto [w, h] = fitted(image.width, image.height, std::min(image.width, 1400u),
                         std::min(image.height, 1400u));
    platform::RgbaImage large = scaled(image, w, h);
    result.base64 = util::base64_encode(jpeg_of(large, 70));
    if (estimated_tokens(result.base64) > kImageTokenBudget) {
      auto [sw, sh] = fitted(image.width, image.height, std::min(image.width, 900u),
                             std::min(image.height, 900u));
      image = {};
      result.base64 = util::base64_encode(jpeg_of(scaled(large, sw, sh), 45));
    }
  }
  result.size = reported_size(path);
  return result;
}

PdfReadResult read_pdf_file(const fs::path& path) {
  std::string bytes = read_all(path, "读取 PDF 失败: ", "PDF ");
  if (bytes.empty()) throw util::Error(std::string(kQueryFailed) + "PDF 文件为空");
  PdfReadResult result;
  result.base64 = util::base64_encode(bytes);
  result.size = bytes.size();
  return result;
}

}  // namespace halcyra::agent_tools
