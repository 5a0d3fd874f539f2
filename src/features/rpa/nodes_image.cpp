// The image families: transforms (resize, crop, rotate, flip, grey, blur, sharpen, brightness,
// contrast, thumbnail, convert), facts, template search, and the effects and compositions
// (rounded corners, merge, cut-out, saturation, 3 × 3 filters, JPEG compression, watermark).
// Pictures are read no further than the decode budget (a larger file refused by its size),
// decoded by the shared codec into 8-bit RGBA under the node's stop token and written by the
// output's extension, every writer the codec's: PNG, JPEG (libjpeg-turbo), BMP and TGA, WebP
// lossless, GIF, TIFF, ICO (one PNG entry), QOI, DDS (uncompressed) and OpenEXR. Files are
// replaced in one step, after the work succeeded and only while the node's stop is not raised.
// Sizes and places from the settings are weighed without wrapping (util/checked.hpp) before
// any pixel is read or made.
#include "features/rpa/nodes_image.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>

#include "app/out_of_memory.hpp"
#include "features/rpa/node_offload.hpp"
#include "features/rpa/node_results.hpp"
#include "features/rpa/params.hpp"
#include "features/rpa/paths.hpp"
#include "platform/image/image_codec.hpp"
#include "platform/image/resize.hpp"
#include "util/checked.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/text_parse.hpp"

namespace halcyra::rpa {

using json::Json;
using platform::RgbaImage;

namespace {

namespace fs = std::filesystem;

// No picture made here grows past this many pixels.
constexpr std::uint64_t kMaxPixels = 100'000'000;

std::string lower_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The extension of the path's last component: none for "x" and ".x".
std::optional<std::string> extension_of(const std::string& path) {
  std::string name = fs::path(path).filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

bool has_extension(const std::string& path, std::initializer_list<const char*> wanted) {
  auto ext = extension_of(path);
  if (!ext || !util::is_valid_utf8(*ext)) return false;
  std::string lower = lower_ascii(*ext);
  return std::any_of(wanted.begin(), wanted.end(), [&](const char* w) { return lower == w; });
}

bool is_webp(std::string_view bytes) {
  return bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP";
}

// The file's bytes, no more than the decode budget: a larger file is refused by its size
// before any of it is read.
std::string read_image_bytes(const std::string& path, const char* prefix) {
  try {
    return util::read_file(path, platform::kDecodeBudgetBytes);
  } catch (const util::FileError& e) {
    if (e.error_number() == EFBIG) throw util::Error(std::string(prefix) + "image data too large");
    throw util::Error(std::string(prefix) + e.what());
  } catch (const std::exception& e) {
    throw util::Error(std::string(prefix) + app::failure_text(e));
  }
}

// The node's stop ends a decode under way, so a node past its time limit spends nothing more.
RgbaImage decode(const std::string& path, const char* prefix, const platform::DecodeStop& stop) {
  std::string bytes = read_image_bytes(path, prefix);
  // A small file may claim a huge picture: its size is checked before anything is decoded.
  if (auto size = platform::read_image_size(bytes);
      size && std::uint64_t(size->width) * size->height > kMaxPixels)
    throw util::Error(std::string(prefix) + "图片尺寸超过 1 亿像素");
  try {
    return platform::decode_image_rgba(bytes, stop);
  } catch (const util::Error& e) {
    throw util::Error(std::string(prefix) + e.what());
  }
}

std::string encode_jpeg(const RgbaImage& image, int quality) {
  try {
    return platform::encode_jpeg_on_white(image, quality);
  } catch (const util::Error&) {
    throw util::Error("JPEG 编码失败");
  }
}

std::string encode_for(const RgbaImage& image, const std::string& path) {
  if (image.width == 0 || image.height == 0) throw util::Error("图片是空的");
  std::string ext = lower_ascii(extension_of(path).value_or(""));
  if (ext == "png") return platform::encode_png(image);
  if (ext == "jpg" || ext == "jpeg") return encode_jpeg(image, 90);
  if (ext == "bmp") return platform::encode_bmp_on_white(image);
  if (ext == "tga") return platform::encode_tga(image);
  if (ext == "webp") {
    try {
      return platform::encode_webp_lossless(image);
    } catch (const util::Error&) {
      throw util::Error("WebP 编码失败");
    }
  }
  if (ext == "gif") return platform::encode_gif(image);
  if (ext == "tif" || ext == "tiff") return platform::encode_tiff(image);
  if (ext == "ico") return platform::encode_ico(image);
  if (ext == "qoi") return platform::encode_qoi(image);
  if (ext == "dds") return platform::encode_dds(image);
  if (ext == "exr") return platform::encode_exr(image);
  throw util::Error("不支持写入的图片格式：" + (ext.empty() ? std::string("（无扩展名）") : ext));
}

// Puts the bytes in the file's place unless the node's stop was raised: a node past its time
// limit (or of a stopped run) has had its answer and writes nothing after it. The stop is
// looked at once more with the new content written and flushed, just before the rename; a
// replacement left uncommitted removes its new content.
void publish(const std::string& path, std::string_view bytes, const platform::DecodeStop& stop) {
  if (stop.requested()) throw util::Error(kRpaStopped);
  rpa_ensure_parent_dir(path);
  util::AtomicReplacement file(path);
  file.write(bytes);
  if (file.fd() >= 0) ::fdatasync(file.fd());
  if (stop.requested()) throw util::Error(kRpaStopped);
  file.commit();
}

void save(const RgbaImage& image, const std::string& path, const platform::DecodeStop& stop,
          const char* prefix = "保存图片失败：") {
  if (stop.requested()) throw util::Error(kRpaStopped);
  try {
    publish(path, encode_for(image, path), stop);
  } catch (const util::Error& e) {
    if (std::string_view(e.what()) == kRpaStopped) throw;
    throw util::Error(std::string(prefix) + e.what());
  } catch (const std::exception& e) {
    throw util::Error(std::string(prefix) + app::failure_text(e));
  }
}

RgbaImage blank(std::uint64_t w, std::uint64_t h) {
  if (!util::area_within(w, h, kMaxPixels)) throw util::Error("图片尺寸超过 1 亿像素");
  RgbaImage out;
  out.width = static_cast<std::uint32_t>(w);
  out.height = static_cast<std::uint32_t>(h);
  out.pixels.assign(w * h * 4, '\0');
  return out;
}

unsigned char* px(RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  return reinterpret_cast<unsigned char*>(&image.pixels[(std::size_t{y} * image.width + x) * 4]);
}
const unsigned char* px(const RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  return reinterpret_cast<const unsigned char*>(
      &image.pixels[(std::size_t{y} * image.width + x) * 4]);
}

unsigned char clamp_byte(double v) {
  return static_cast<unsigned char>(std::clamp(std::lround(v), 0L, 255L));
}

// ---- resizing and filters ----------------------------------------------------------

// The resizes through the shared resampler, alpha premultiplied (no dark fringe where a picture
// meets transparency): Lanczos-3 for imageResize, Mitchell for the softer thumbnail.
RgbaImage resized(const RgbaImage& in, std::uint32_t w, std::uint32_t h,
                  platform::ResizeFilter filter) {
  if (!util::area_within(w, h, kMaxPixels)) throw util::Error("图片尺寸超过 1 亿像素");
  return platform::resize_image(in, w, h, filter);
}

// The largest size inside w × h with the image's aspect ratio (at least 1 × 1). The size is
// weighed as a floating-point number before it becomes one: w and h may be as large as a
// setting can say (9.3e18), whose scaled sides pass any integer.
std::pair<std::uint32_t, std::uint32_t> fit_inside(const RgbaImage& in, std::uint64_t w,
                                                   std::uint64_t h) {
  if (in.width == 0 || in.height == 0) throw util::Error("图片是空的");
  const double ratio =
      std::min(static_cast<double>(w) / in.width, static_cast<double>(h) / in.height);
  const double fw = std::max(1.0, std::round(in.width * ratio));
  const double fh = std::max(1.0, std::round(in.height * ratio));
  if (!(fw * fh <= static_cast<double>(kMaxPixels))) throw util::Error("图片尺寸超过 1 亿像素");
  return {static_cast<std::uint32_t>(fw), static_cast<std::uint32_t>(fh)};
}

RgbaImage gaussian_blur(const RgbaImage& in, double sigma) {
  const int radius = std::max(1, static_cast<int>(std::ceil(sigma * 3)));
  std::vector<double> kernel(static_cast<std::size_t>(radius * 2 + 1));
  double total = 0;
  for (int i = -radius; i <= radius; ++i)
    total += kernel[static_cast<std::size_t>(i + radius)] =
        std::exp(-(i * i) / (2 * sigma * sigma));
  for (double& k : kernel) k /= total;
  auto pass = [&](const RgbaImage& src, bool horizontal) {
    RgbaImage out = blank(src.width, src.height);
    for (std::uint32_t y = 0; y < src.height; ++y)
      for (std::uint32_t x = 0; x < src.width; ++x) {
        double acc[4] = {0, 0, 0, 0};
        for (int i = -radius; i <= radius; ++i) {
          std::int64_t sx =
              horizontal ? std::clamp<std::int64_t>(std::int64_t{x} + i, 0, src.width - 1) : x;
          std::int64_t sy =
              horizontal ? y : std::clamp<std::int64_t>(std::int64_t{y} + i, 0, src.height - 1);
          const unsigned char* p =
              px(src, static_cast<std::uint32_t>(sx), static_cast<std::uint32_t>(sy));
          for (int c = 0; c < 4; ++c) acc[c] += kernel[static_cast<std::size_t>(i + radius)] * p[c];
        }
        unsigned char* q = px(out, x, y);
        for (int c = 0; c < 4; ++c) q[c] = clamp_byte(acc[c]);
      }
    return out;
  };
  return pass(pass(in, true), false);
}

RgbaImage unsharpen(const RgbaImage& in, double sigma, int threshold) {
  RgbaImage blurred = gaussian_blur(in, sigma);
  RgbaImage out = in;
  for (std::size_t i = 0; i < out.pixels.size(); ++i) {
    if (i % 4 == 3) continue;
    int original = static_cast<unsigned char>(in.pixels[i]);
    int diff = original - static_cast<unsigned char>(blurred.pixels[i]);
    if (std::abs(diff) > threshold)
      out.pixels[i] = static_cast<char>(std::clamp(original + diff, 0, 255));
  }
  return out;
}

template <typename F>
void each_rgb(RgbaImage& image, F f) {
  for (std::size_t i = 0; i + 3 < image.pixels.size(); i += 4) {
    auto* p = reinterpret_cast<unsigned char*>(&image.pixels[i]);
    f(p);
  }
}

RgbaImage convolve3(const RgbaImage& in, const double (&k)[9], double divisor, double offset) {
  RgbaImage out = in;
  if (in.width < 3 || in.height < 3) return out;
  for (std::uint32_t y = 1; y + 1 < in.height; ++y)
    for (std::uint32_t x = 1; x + 1 < in.width; ++x) {
      double acc[3] = {0, 0, 0};
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          const unsigned char* p = px(in, x + static_cast<std::uint32_t>(dx + 1) - 1,
                                      y + static_cast<std::uint32_t>(dy + 1) - 1);
          for (int c = 0; c < 3; ++c) acc[c] += k[(dy + 1) * 3 + dx + 1] * p[c];
        }
      unsigned char* q = px(out, x, y);
      for (int c = 0; c < 3; ++c) q[c] = clamp_byte(acc[c] / divisor + offset);
    }
  return out;
}

RgbaImage named_filter(const RgbaImage& in, const std::string& name) {
  struct Kernel {
    const char* name;
    double k[9];
    double divisor, offset;
  };
  static const Kernel kernels[] = {
      {"edges", {-1, -1, -1, -1, 10, -1, -1, -1, -1}, 2, 0},
      {"enhanceMore", {-1, -1, -1, -1, 9, -1, -1, -1, -1}, 1, 0},
      {"detail", {0, -1, 0, -1, 10, -1, 0, -1, 0}, 6, 0},
      {"emboss", {-1, 0, 0, 0, 1, 0, 0, 0, 0}, 1, 128},
      {"contour", {-1, -1, -1, -1, 8, -1, -1, -1, -1}, 1, 255},
      {"enhance", {0, -1, 0, -1, 5, -1, 0, -1, 0}, 1, 0},
      {"sharpen", {-2, -2, -2, -2, 32, -2, -2, -2, -2}, 16, 0},
      {"findEdges", {-1, -1, -1, -1, 8, -1, -1, -1, -1}, 1, 0},
      {"smoothMore", {1, 1, 1, 1, 5, 1, 1, 1, 1}, 13, 0},
  };
  for (const Kernel& k : kernels)
    if (name == k.name) return convolve3(in, k.k, k.divisor, k.offset);
  static const double box[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
  return convolve3(in, box, 9, 0);
}

// Blends src over dst at (x, y) with the opacity (source-over on straight alpha). A place
// wholly beside the picture (as far as a setting can put it) draws nothing; otherwise x and y
// lie within the two pictures' sizes, so no sum below wraps.
void blend_over(RgbaImage& dst, const RgbaImage& src, std::int64_t x, std::int64_t y,
                double opacity) {
  if (x >= std::int64_t{dst.width} || y >= std::int64_t{dst.height} ||
      x <= -std::int64_t{src.width} || y <= -std::int64_t{src.height})
    return;
  for (std::uint32_t sy = 0; sy < src.height; ++sy) {
    const std::int64_t dy = y + sy;
    if (dy < 0 || dy >= dst.height) continue;
    for (std::uint32_t sx = 0; sx < src.width; ++sx) {
      const std::int64_t dx = x + sx;
      if (dx < 0 || dx >= dst.width) continue;
      const unsigned char* s = px(src, sx, sy);
      unsigned char* d = px(dst, static_cast<std::uint32_t>(dx), static_cast<std::uint32_t>(dy));
      const double sa = s[3] / 255.0 * opacity, da = d[3] / 255.0;
      const double oa = sa + da * (1 - sa);
      for (int c = 0; c < 3; ++c)
        d[c] = oa <= 0 ? 0 : clamp_byte((s[c] * sa + d[c] * da * (1 - sa)) / oa);
      d[3] = clamp_byte(oa * 255);
    }
  }
}

// ---- facts and template search -------------------------------------------------------

std::string format_from_bytes(std::string_view b) {
  auto starts = [&](std::string_view magic) { return b.substr(0, magic.size()) == magic; };
  if (starts("\x89PNG\r\n\x1a\n")) return "Png";
  if (starts("\xFF\xD8\xFF")) return "Jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "Gif";
  if (is_webp(b)) return "WebP";
  if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4))) return "Tiff";
  if (starts("DDS ")) return "Dds";
  if (starts("#?RADIANCE") || starts("#?RGBE")) return "Hdr";
  if (starts("\x76\x2F\x31\x01")) return "OpenExr";
  if (starts("farbfeld")) return "Farbfeld";
  if (starts("qoif")) return "Qoi";
  if (b.size() >= 12 && b.substr(4, 8) == "ftypavif") return "Avif";
  if (starts("BM")) return "Bmp";
  if (starts(std::string_view("\0\0\1\0", 4))) return "Ico";
  if (b.size() >= 2 && b[0] == 'P' && b[1] >= '1' && b[1] <= '7') return "Pnm";
  if (b.size() >= 1 && b[0] == '\x0A') return "Pcx";
  return "";
}

std::string format_from_extension(const std::string& path) {
  static const std::pair<const char*, const char*> names[] = {
      {"png", "Png"},  {"jpg", "Jpeg"}, {"jpeg", "Jpeg"}, {"gif", "Gif"},     {"webp", "WebP"},
      {"pbm", "Pnm"},  {"pgm", "Pnm"},  {"ppm", "Pnm"},   {"pam", "Pnm"},     {"tif", "Tiff"},
      {"tiff", "Tiff"}, {"tga", "Tga"}, {"dds", "Dds"},   {"bmp", "Bmp"},     {"ico", "Ico"},
      {"hdr", "Hdr"},  {"exr", "OpenExr"}, {"ff", "Farbfeld"}, {"avif", "Avif"}, {"qoi", "Qoi"},
      {"pcx", "Pcx"}};
  std::string ext = lower_ascii(extension_of(path).value_or(""));
  for (const auto& [e, name] : names)
    if (ext == e) return name;
  return "";
}

Json image_info(const std::string& path) {
  std::string bytes = read_image_bytes(path, "打开图片失败：");
  std::string format = format_from_bytes(bytes);
  if (format.empty()) format = format_from_extension(path);
  const auto size = platform::read_image_size(bytes);
  if (!size)
    throw util::Error(std::string("读取图片尺寸失败：") +
                      (format.empty() ? "无法识别的图片格式" : format + " 头部无法读取"));
  const auto w = size->width, h = size->height;
  return Json{{"path", path}, {"width", w}, {"height", h}, {"format", format}};
}

std::vector<double> grey_values(const RgbaImage& image) {
  std::vector<double> out(std::size_t{image.width} * image.height);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto* p = reinterpret_cast<const unsigned char*>(&image.pixels[i * 4]);
    out[i] = 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
  }
  return out;
}

Json find_image(const std::string& path, const std::string& source, double threshold,
                const platform::DecodeStop& stop) {
  RgbaImage big = decode(path, "打开图片失败：", stop);
  RgbaImage small = decode(source, "打开模板失败：", stop);
  const std::uint64_t big_px = std::uint64_t{big.width} * big.height;
  const std::uint64_t small_px = std::uint64_t{small.width} * small.height;
  if (big_px == 0 || small_px == 0) throw util::Error("图片不能为空");
  if (big_px > 400'000) throw util::Error("大图超过 40 万像素");
  if (small_px > 16'000) throw util::Error("小图超过 1.6 万像素");
  if (small.width > big.width || small.height > big.height) throw util::Error("小图不能大于大图");
  const std::uint64_t placements =
      std::uint64_t{big.width - small.width + 1} * (big.height - small.height + 1);
  if (placements * small_px > 6'000'000) throw util::Error("搜索计算量超过 600 万次");
  std::vector<double> g = grey_values(big), t = grey_values(small);
  double t_mean = 0;
  for (double v : t) t_mean += v;
  t_mean /= static_cast<double>(t.size());
  double t_var = 0;
  for (double& v : t) {
    v -= t_mean;
    t_var += v * v;
  }
  double best = -2;
  std::uint32_t best_x = 0, best_y = 0;
  for (std::uint32_t y = 0; y + small.height <= big.height; ++y)
    for (std::uint32_t x = 0; x + small.width <= big.width; ++x) {
      double mean = 0;
      for (std::uint32_t sy = 0; sy < small.height; ++sy)
        for (std::uint32_t sx = 0; sx < small.width; ++sx)
          mean += g[std::size_t{y + sy} * big.width + x + sx];
      mean /= static_cast<double>(small_px);
      double cross = 0, var = 0;
      for (std::uint32_t sy = 0; sy < small.height; ++sy)
        for (std::uint32_t sx = 0; sx < small.width; ++sx) {
          double d = g[std::size_t{y + sy} * big.width + x + sx] - mean;
          cross += d * t[std::size_t{sy} * small.width + sx];
          var += d * d;
        }
      double score;
      if (var == 0 || t_var == 0)
        score = (var == 0 && t_var == 0 && std::fabs(mean - t_mean) < 0.5) ? 1 : 0;
      else score = cross / std::sqrt(var * t_var);
      if (score > best) {
        best = score;
        best_x = x;
        best_y = y;
      }
    }
  if (best < threshold) throw util::Error("未找到匹配");
  return Json{{"x", best_x}, {"y", best_y}, {"width", small.width}, {"height", small.height},
              {"score", std::round(best * 10000) / 10000}};
}

// ---- node bodies -------------------------------------------------------------------------

std::int64_t whole(RpaExecutionContext& context, const RpaNode& node, const char* key,
                   double fallback) {
  return rpa_round_to_int(rpa_number_param(context, node, key, fallback));
}

RpaNodeOutput saved(const std::string& path) {
  RpaNodeOutput out = rpa_node_output_from_message("图片已保存：" + path);
  out.screenshotPath = path;
  return out;
}

struct TransformJob {
  std::string path, output, kind, angle, direction;
  std::int64_t width = 0, height = 0, x = 0, y = 0;
  double amount = 20;
  float sigma = 2;
  bool keep_ratio = true;
  platform::DecodeStop stop;
};

void run_transform(const TransformJob& job) {
  RgbaImage image = decode(job.path, "打开图片失败：", job.stop);
  RgbaImage out;
  const std::string& kind = job.kind;
  if (kind == "imageResize" || kind == "imageThumbnail") {
    if (job.width < 1 || job.height < 1) throw util::Error("宽高必须大于 0");
    if (kind == "imageThumbnail") {
      auto [w, h] = fit_inside(image, static_cast<std::uint64_t>(job.width),
                               static_cast<std::uint64_t>(job.height));
      out = resized(image, w, h, platform::ResizeFilter::mitchell);
    } else if (job.keep_ratio) {
      auto [w, h] = fit_inside(image, static_cast<std::uint64_t>(job.width),
                               static_cast<std::uint64_t>(job.height));
      out = resized(image, w, h, platform::ResizeFilter::lanczos3);
    } else {
      if (!util::area_within(job.width, job.height, kMaxPixels))
        throw util::Error("图片尺寸超过 1 亿像素");
      out = resized(image, static_cast<std::uint32_t>(job.width),
                    static_cast<std::uint32_t>(job.height), platform::ResizeFilter::lanczos3);
    }
  } else if (kind == "imageCrop") {
    if (job.width < 1 || job.height < 1 || job.x < 0 || job.y < 0) throw util::Error("裁剪区域不合法");
    // x + width is worked out without wrapping: a far x beside a width of 1 is outside too.
    if (!util::rect_within(job.x, job.y, job.width, job.height, image.width, image.height))
      throw util::Error("裁剪区域超出图片范围");
    out = blank(static_cast<std::uint64_t>(job.width), static_cast<std::uint64_t>(job.height));
    for (std::uint32_t r = 0; r < out.height; ++r)
      std::copy_n(
          px(image, static_cast<std::uint32_t>(job.x), static_cast<std::uint32_t>(job.y) + r),
          out.width * 4, px(out, 0, r));
  } else if (kind == "imageRotate") {
    if (job.angle != "90" && job.angle != "180" && job.angle != "270")
      throw util::Error("不支持的旋转角度：" + job.angle);
    const bool quarter = job.angle != "180";
    out = quarter ? blank(image.height, image.width) : blank(image.width, image.height);
    for (std::uint32_t y = 0; y < image.height; ++y)
      for (std::uint32_t x = 0; x < image.width; ++x) {
        std::uint32_t nx, ny;
        if (job.angle == "90") nx = image.height - 1 - y, ny = x;
        else if (job.angle == "270") nx = y, ny = image.width - 1 - x;
        else nx = image.width - 1 - x, ny = image.height - 1 - y;
        std::copy_n(px(image, x, y), 4, px(out, nx, ny));
      }
  } else if (kind == "imageFlip") {
    out = blank(image.width, image.height);
    const bool vertical = job.direction == "vertical";
    for (std::uint32_t y = 0; y < image.height; ++y)
      for (std::uint32_t x = 0; x < image.width; ++x)
        std::copy_n(px(image, x, y), 4,
                    vertical ? px(out, x, image.height - 1 - y) : px(out, image.width - 1 - x, y));
  } else if (kind == "imageGrayscale") {
    out = std::move(image);
    each_rgb(out, [](unsigned char* p) {
      unsigned char l = clamp_byte(0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2]);
      p[0] = p[1] = p[2] = l;
    });
  } else if (kind == "imageBlur") {
    out = gaussian_blur(image, util::clamp_number(job.sigma, 0.1, 50));
  } else if (kind == "imageSharpen") {
    out = unsharpen(image, util::clamp_number(job.sigma, 0.1, 20), 1);
  } else if (kind == "imageBrightness") {
    const int add = static_cast<int>(std::trunc(util::clamp_number(job.amount, -255.0, 255.0)));
    out = std::move(image);
    each_rgb(out, [add](unsigned char* p) {
      for (int c = 0; c < 3; ++c) p[c] = static_cast<unsigned char>(std::clamp(p[c] + add, 0, 255));
    });
  } else if (kind == "imageContrast") {
    const double percent = std::pow((100 + util::clamp_number(job.amount, -100.0, 100.0)) / 100, 2);
    out = std::move(image);
    each_rgb(out, [percent](unsigned char* p) {
      for (int c = 0; c < 3; ++c) p[c] = clamp_byte(((p[c] / 255.0 - 0.5) * percent + 0.5) * 255);
    });
  } else {  // imageConvert
    out = std::move(image);
  }
  save(out, job.output, job.stop);
}

RpaNodeOutput transform_node(RpaExecutionContext& context, const RpaNode& node) {
  TransformJob job;
  job.path = rpa_expand_home_path(rpa_path_param(context, node, "path"));
  std::string output = rpa_path_param(context, node, "outputPath");
  job.output = util::trim_unicode(output).empty() ? job.path : rpa_expand_home_path(output);
  job.width = whole(context, node, "width", 0);
  job.height = whole(context, node, "height", 0);
  job.x = whole(context, node, "x", 0);
  job.y = whole(context, node, "y", 0);
  job.keep_ratio = rpa_bool_param(context, node, "keepRatio", true);
  job.angle = rpa_text_param(context, node, "angle");
  job.direction = rpa_text_param(context, node, "direction");
  // Held as a float: bounded first, since a double past a float's range has no float.
  job.sigma = static_cast<float>(
      util::clamp_number(rpa_number_param(context, node, "sigma", 2.0), -1e30, 1e30));
  job.amount = rpa_number_param(context, node, "amount", 20.0);
  job.kind = node.kind;
  job.stop.token = context.node_stop_token();
  rpa_run_blocking(context, [job] {
    run_transform(job);
    return 0;
  });
  return saved(job.output);
}

std::optional<std::uint32_t> cutout_colour(const std::string& hex_text) {
  std::string_view hex = hex_text;
  if (util::trim_unicode(hex).empty()) return 0xFFFFFF;
  hex = util::trim_unicode(hex);
  if (!hex.empty() && hex.front() == '#') hex.remove_prefix(1);
  if (hex.size() != 6) throw util::Error("颜色需要写成 #RRGGBB");
  auto rgb = util::parse_hex_uint64(hex, 0xFFFFFF);
  if (!rgb) throw util::Error("颜色不合法");
  return static_cast<std::uint32_t>(*rgb);
}

RpaNodeOutput shape_node(RpaExecutionContext& context, const RpaNode& node) {
  std::string path =
      rpa_expand_home_path(rpa_required_path_param(context, node, "path", "图片路径"));
  std::string output =
      rpa_expand_home_path(rpa_required_path_param(context, node, "outputPath", "输出路径"));
  rpa_require_png_output(output);
  std::string second;
  if (node.kind == "imageMerge")
    second = rpa_expand_home_path(rpa_required_path_param(context, node, "source", "第二张图片"));
  auto radius = static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(whole(context, node, "radius", 24), 0, UINT32_MAX));
  std::string mode = rpa_text_param(context, node, "mode");
  std::int64_t x = whole(context, node, "x", 0), y = whole(context, node, "y", 0);
  std::string hex = rpa_text_param(context, node, "hex");
  auto tolerance =
      static_cast<int>(std::clamp<std::int64_t>(whole(context, node, "tolerance", 30), 0, 255));
  std::string kind = node.kind;
  const platform::DecodeStop stop{context.node_stop_token()};
  rpa_run_blocking(context, [=] {
    RgbaImage image = decode(path, "打开图片失败：", stop);
    if (kind == "imageRound") {
      const double r =
          std::min<double>({static_cast<double>(radius), image.width / 2.0, image.height / 2.0});
      for (std::uint32_t py = 0; py < image.height; ++py)
        for (std::uint32_t pxl = 0; pxl < image.width; ++pxl) {
          const double cx = pxl + 0.5, cy = py + 0.5;
          const double ox = cx < r ? r : (cx > image.width - r ? image.width - r : cx);
          const double oy = cy < r ? r : (cy > image.height - r ? image.height - r : cy);
          if ((cx - ox) * (cx - ox) + (cy - oy) * (cy - oy) > r * r) px(image, pxl, py)[3] = 0;
        }
      save(image, output, stop);
    } else if (kind == "imageMerge") {
      RgbaImage other = decode(second, "打开第二张图片失败：", stop);
      if (mode == "overlay") {
        blend_over(image, other, x, y, 1);
        save(image, output, stop);
      } else {
        const std::uint64_t w = std::uint64_t{image.width} + other.width;
        const std::uint64_t h = std::max(image.height, other.height);
        if (w > INT32_MAX || w * h > kMaxPixels) throw util::Error("图片尺寸不合法");
        RgbaImage canvas = blank(w, h);
        for (std::uint32_t r = 0; r < image.height; ++r)
          std::copy_n(px(image, 0, r), image.width * 4, px(canvas, 0, r));
        for (std::uint32_t r = 0; r < other.height; ++r)
          std::copy_n(px(other, 0, r), other.width * 4, px(canvas, image.width, r));
        save(canvas, output, stop);
      }
    } else {
      std::uint32_t rgb = *cutout_colour(hex);
      const int want[3] = {static_cast<int>(rgb >> 16), static_cast<int>((rgb >> 8) & 0xFF),
                           static_cast<int>(rgb & 0xFF)};
      each_rgb(image, [&](unsigned char* p) {
        if (std::abs(p[0] - want[0]) <= tolerance && std::abs(p[1] - want[1]) <= tolerance &&
            std::abs(p[2] - want[2]) <= tolerance)
          p[3] = 0;
      });
      save(image, output, stop);
    }
    return 0;
  });
  return saved(output);
}

RpaNodeOutput tone_node(RpaExecutionContext& context, const RpaNode& node) {
  std::string path =
      rpa_expand_home_path(rpa_required_path_param(context, node, "path", "图片路径"));
  std::string output_text = rpa_path_param(context, node, "outputPath");
  std::string output =
      util::trim_unicode(output_text).empty() ? path : rpa_expand_home_path(output_text);
  auto factor = static_cast<float>(
      util::clamp_number(rpa_number_param(context, node, "factor", 1.0), 0.0, 3.0));
  std::string filter = rpa_text_param(context, node, "filter");
  std::string kind = node.kind;
  const platform::DecodeStop stop{context.node_stop_token()};
  rpa_run_blocking(context, [=] {
    RgbaImage image = decode(path, "打开图片失败：", stop);
    if (kind == "imageSaturate") {
      each_rgb(image, [factor](unsigned char* p) {
        const double grey = 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
        for (int c = 0; c < 3; ++c) p[c] = clamp_byte(grey + (p[c] - grey) * factor);
      });
      save(image, output, stop);
    } else {
      save(named_filter(image, filter), output, stop);
    }
    return 0;
  });
  return saved(output);
}

RpaNodeOutput compress_node(RpaExecutionContext& context, const RpaNode& node) {
  std::string path =
      rpa_expand_home_path(rpa_required_path_param(context, node, "path", "图片路径"));
  std::string output =
      rpa_expand_home_path(rpa_required_path_param(context, node, "outputPath", "输出路径"));
  if (!has_extension(output, {"jpg", "jpeg"})) throw util::Error("压缩结果必须保存为 .jpg 或 .jpeg");
  int quality =
      static_cast<int>(std::clamp<std::int64_t>(whole(context, node, "quality", 80), 1, 100));
  const platform::DecodeStop stop{context.node_stop_token()};
  rpa_run_blocking(context, [=] {
    RgbaImage image = decode(path, "打开图片失败：", stop);
    try {
      publish(output, encode_jpeg(image, quality), stop);
    } catch (const util::Error& e) {
      if (std::string_view(e.what()) == kRpaStopped) throw;
      throw util::Error(std::string("压缩图片失败：") + e.what());
    } catch (const std::exception& e) {
      throw util::Error(std::string("压缩图片失败：") + app::failure_text(e));
    }
    return 0;
  });
  return saved(output);
}

RpaNodeOutput watermark_node(RpaExecutionContext& context, const RpaNode& node) {
  std::string path =
      rpa_expand_home_path(rpa_required_path_param(context, node, "path", "图片路径"));
  std::string mark =
      rpa_expand_home_path(rpa_required_path_param(context, node, "source", "水印图片"));
  std::string output =
      rpa_expand_home_path(rpa_required_path_param(context, node, "outputPath", "输出路径"));
  std::string mode = rpa_text_param(context, node, "mode");
  double opacity = util::clamp_number(rpa_number_param(context, node, "opacity", 0.8), 0.0, 1.0);
  // A margin past any picture's side places the mark beside it; bounded so the sums below
  // stay within 64 bits.
  std::int64_t margin =
      std::clamp<std::int64_t>(whole(context, node, "margin", 10), 0, std::int64_t{1} << 40);
  const platform::DecodeStop stop{context.node_stop_token()};
  rpa_run_blocking(context, [=] {
    RgbaImage image = decode(path, "打开图片失败：", stop);
    RgbaImage stamp = decode(mark, "打开水印失败：", stop);
    const std::int64_t right = std::int64_t{image.width} - stamp.width - margin;
    const std::int64_t bottom = std::int64_t{image.height} - stamp.height - margin;
    std::int64_t x = right, y = bottom;
    if (mode == "topLeft") x = margin, y = margin;
    else if (mode == "topRight") x = right, y = margin;
    else if (mode == "bottomLeft") x = margin, y = bottom;
    else if (mode == "center")
      x = (std::int64_t{image.width} - stamp.width) / 2,
      y = (std::int64_t{image.height} - stamp.height) / 2;
    blend_over(image, stamp, x, y, opacity);
    save(image, output, stop);
    return 0;
  });
  return saved(output);
}

}  // namespace

void rpa_require_png_output(const std::string& path) {
  if (!has_extension(path, {"png"})) throw util::Error("圆角、拼接和去底必须保存为 .png");
}

std::optional<RpaNodeOutput> rpa_image_nodes(RpaExecutionContext& context, const RpaNode& node) {
  const std::string& kind = node.kind;
  if (kind == "imageInfo") {
    std::string path = rpa_expand_home_path(rpa_path_param(context, node, "path"));
    Json facts = rpa_run_blocking(context, [path] { return image_info(path); });
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    facts["size"] = ec ? 0 : static_cast<std::uint64_t>(size);
    return rpa_write_output(context, node, std::move(facts));
  }
  if (kind == "imageLocate") {
    std::string path = rpa_expand_home_path(rpa_path_param(context, node, "path"));
    std::string source =
        rpa_expand_home_path(rpa_required_path_param(context, node, "source", "模板图片"));
    double threshold = rpa_number_param(context, node, "threshold", 0.95);
    if (!(threshold >= 0 && threshold <= 1)) throw util::Error("相似度必须在 0 到 1 之间");
    const platform::DecodeStop stop{context.node_stop_token()};
    Json match =
        rpa_run_blocking(context, [=] { return find_image(path, source, threshold, stop); });
    return rpa_write_output(context, node, std::move(match));
  }
  if (kind == "imageRound" || kind == "imageMerge" || kind == "imageCutout")
    return shape_node(context, node);
  if (kind == "imageSaturate" || kind == "imageFilter") return tone_node(context, node);
  if (kind == "imageCompress") return compress_node(context, node);
  if (kind == "imageWatermark") return watermark_node(context, node);
  static const char* const transforms[] = {"imageResize",    "imageCrop",       "imageRotate",
                                           "imageFlip",      "imageGrayscale",  "imageBlur",
                                           "imageSharpen",   "imageBrightness", "imageContrast",
                                           "imageThumbnail", "imageConvert"};
  for (const char* t : transforms)
    if (kind == t) return transform_node(context, node);
  return std::nullopt;
}

}  // namespace halcyra::rpa
