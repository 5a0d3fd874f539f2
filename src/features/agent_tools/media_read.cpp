#include "features/agent_tools/media_read.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "features/agent_tools/file_support.hpp"
#include "platform/image/image_codec.hpp"
#include "platform/image/jpeg_encoder.hpp"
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

double lanczos3(double x) {
  x = std::fabs(x);
  if (x < 1e-12) return 1.0;
  if (x >= 3.0) return 0.0;
  double pi_x = M_PI * x;
  return 3.0 * std::sin(pi_x) * std::sin(pi_x / 3.0) / (pi_x * pi_x);
}

struct Contribution {
  int first = 0;
  std::vector<double> weights;
};

// The source pixels and weights of every destination pixel along one axis. When shrinking, the
// filter is widened by the scale so that every source pixel contributes.
std::vector<Contribution> contributions(std::uint32_t source, std::uint32_t destination) {
  std::vector<Contribution> out(destination);
  double scale = static_cast<double>(source) / destination;
  double filter_scale = std::max(1.0, scale);
  double support = 3.0 * filter_scale;
  for (std::uint32_t i = 0; i < destination; ++i) {
    double center = (i + 0.5) * scale;
    int first = std::max(0, static_cast<int>(std::floor(center - support)));
    int last =
        std::min(static_cast<int>(source) - 1, static_cast<int>(std::ceil(center + support)));
    Contribution c;
    c.first = first;
    double total = 0;
    for (int s = first; s <= last; ++s) {
      double w = lanczos3((s + 0.5 - center) / filter_scale);
      c.weights.push_back(w);
      total += w;
    }
    if (total != 0)
      for (auto& w : c.weights) w /= total;
    out[i] = std::move(c);
  }
  return out;
}

std::uint8_t clamp_byte(double v) {
  return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

}  // namespace

DecodedImage resize_lanczos3(const DecodedImage& image, std::uint32_t width,
                             std::uint32_t height) {
  const int ch = image.channels;
  // Horizontal pass into floating point, then the vertical pass.
  auto horizontal = contributions(image.width, width);
  std::vector<double> middle(static_cast<std::size_t>(width) * image.height * ch);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* row = image.pixels.data() + static_cast<std::size_t>(y) * image.width * ch;
    for (std::uint32_t x = 0; x < width; ++x) {
      const auto& c = horizontal[x];
      for (int k = 0; k < ch; ++k) {
        double sum = 0;
        for (std::size_t i = 0; i < c.weights.size(); ++i)
          sum += c.weights[i] * row[(c.first + i) * ch + k];
        middle[(static_cast<std::size_t>(y) * width + x) * ch + k] = sum;
      }
    }
  }
  auto vertical = contributions(image.height, height);
  DecodedImage out{width, height, ch, {}};
  out.pixels.resize(static_cast<std::size_t>(width) * height * ch);
  for (std::uint32_t y = 0; y < height; ++y) {
    const auto& c = vertical[y];
    for (std::uint32_t x = 0; x < width; ++x) {
      for (int k = 0; k < ch; ++k) {
        double sum = 0;
        for (std::size_t i = 0; i < c.weights.size(); ++i)
          sum += c.weights[i] * middle[((c.first + i) * width + x) * ch + k];
        out.pixels[(static_cast<std::size_t>(y) * width + x) * ch + k] = clamp_byte(sum);
      }
    }
  }
  return out;
}

namespace {

std::vector<std::uint8_t> to_rgb(const DecodedImage& image) {
  std::size_t count = static_cast<std::size_t>(image.width) * image.height;
  std::vector<std::uint8_t> rgb(count * 3);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* p = image.pixels.data() + i * image.channels;
    bool gray = image.channels < 3;
    rgb[i * 3] = p[0];
    rgb[i * 3 + 1] = gray ? p[0] : p[1];
    rgb[i * 3 + 2] = gray ? p[0] : p[2];
  }
  return rgb;
}

}  // namespace

std::string compress_image_to_jpeg(const DecodedImage& image, std::uint32_t box_width,
                                   std::uint32_t box_height, int quality) {
  const DecodedImage* source = &image;
  DecodedImage resized;
  if (box_width != image.width || box_height != image.height) {
    double scale = std::min(static_cast<double>(box_width) / image.width,
                            static_cast<double>(box_height) / image.height);
    auto w =
        std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(image.width * scale)));
    auto h =
        std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(image.height * scale)));
    resized = resize_lanczos3(image, w, h);
    source = &resized;
  }
  auto rgb = to_rgb(*source);
  // libjpeg-turbo scales the Annex K tables by the IJG quality rule and writes baseline JPEG.
  try {
    return platform::encode_jpeg_rgb(rgb.data(), source->width, source->height, quality);
  } catch (const util::Error&) {
    throw util::Error(std::string(kQueryFailed) + "图片压缩失败: JPEG 编码失败");
  }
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
  DecodedImage image;
  try {
    image = decode_image(bytes);
  } catch (const util::Error& e) {
    throw util::Error(std::string(kQueryFailed) + "图片解码失败: " + e.what());
  }
  result.width = image.width;
  result.height = image.height;
  result.base64 = util::base64_encode(bytes);
  result.media_type = image_media_type(extension);
  if (estimated_tokens(result.base64) > kImageTokenBudget) {
    result.media_type = "image/jpeg";
    result.base64 = util::base64_encode(compress_image_to_jpeg(
        image, std::min(image.width, 1400u), std::min(image.height, 1400u), 70));
    if (estimated_tokens(result.base64) > kImageTokenBudget) {
      result.base64 = util::base64_encode(compress_image_to_jpeg(
          image, std::min(image.width, 900u), std::min(image.height, 900u), 45));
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
