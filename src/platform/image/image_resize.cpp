// Resizing: the codec's own separable cubic filters (Catmull-Rom, and Mitchell for the plain
// resize's shrink, the filters stb_image_resize would choose), in float, edges clamped.
// stb_image_resize itself is not called: it sizes its buffers in `int` (a picture of 65536
// rows made 2 tall wants a ring buffer of 131073 rows of the output's width, past 2 GiB, and
// the int overflows into an assertion or a write past its block) and normalises a shrink's
// weights in time that grows with input × output (a 65536-row picture made 60000 tall took it
// seconds). Here every buffer is sized in 64 bits and every pass costs what its taps do. An
// axis shrunk more than kMaxFilterShrink times is first reduced by a whole factor with a box
// filter (each pixel the mean of its block, as pillow's reduce()), so no output pixel gathers
// more than about 22 taps, and a side past kMaxResizeSide is refused.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/image/image_bytes.hpp"
#include "platform/image/image_codec.hpp"
#include "util/error.hpp"

namespace halcyra::platform {

namespace {

// The whole factor a box reduce divides one axis by before the filter: none (1) up to
// kMaxFilterShrink, else half the ratio, so that what remains is a ratio of 2 to about 5.
std::uint32_t reduce_factor(std::uint32_t source, std::uint32_t target) {
  const double ratio = static_cast<double>(source) / target;
  if (ratio <= kMaxFilterShrink) return 1;
  return static_cast<std::uint32_t>(std::floor(ratio / 2));
}

// Each output pixel the mean of a block of factor_x × factor_y source pixels (the last blocks
// of a row or column as far as the picture goes). Weighted by alpha, colour is averaged over
// the pixels' coverage, as the library does with an alpha channel.
RgbaImage box_reduce(const RgbaImage& image, std::uint32_t factor_x, std::uint32_t factor_y,
                     bool alpha_weighted) {
  const std::uint32_t width = (image.width + factor_x - 1) / factor_x;
  const std::uint32_t height = (image.height + factor_y - 1) / factor_y;
  RgbaImage out{width, height, std::string(std::size_t{width} * height * 4, '\0')};
  // At most 2^27 pixels of 255 × 255 in a block: well inside 64 bits.
  std::vector<std::uint64_t> sums(std::size_t{width} * 4);
  const auto* source = reinterpret_cast<const std::uint8_t*>(image.pixels.data());
  auto* target = reinterpret_cast<std::uint8_t*>(out.pixels.data());
  for (std::uint32_t oy = 0; oy < height; ++oy) {
    std::fill(sums.begin(), sums.end(), 0);
    const std::uint32_t first = oy * factor_y;
    const std::uint32_t last = std::min(image.height, first + factor_y);
    for (std::uint32_t y = first; y < last; ++y) {
      const std::uint8_t* p = source + std::size_t{y} * image.width * 4;
      for (std::uint32_t x = 0; x < image.width; ++x, p += 4) {
        std::uint64_t* s = &sums[std::size_t{x / factor_x} * 4];
        if (alpha_weighted) {
          const std::uint64_t a = p[3];
          s[0] += p[0] * a;
          s[1] += p[1] * a;
          s[2] += p[2] * a;
          s[3] += a;
        } else {
          s[0] += p[0];
          s[1] += p[1];
          s[2] += p[2];
          s[3] += p[3];
        }
      }
    }
    const std::uint64_t rows = last - first;
    std::uint8_t* o = target + std::size_t{oy} * width * 4;
    for (std::uint32_t ox = 0; ox < width; ++ox, o += 4) {
      const std::uint64_t columns = std::min(image.width - ox * factor_x, factor_x);
      const std::uint64_t count = rows * columns;
      const std::uint64_t* s = &sums[std::size_t{ox} * 4];
      if (alpha_weighted) {
        const std::uint64_t coverage = s[3];
        for (int c = 0; c < 3; ++c)
          o[c] = coverage ? static_cast<std::uint8_t>((s[c] + coverage / 2) / coverage) : 0;
      } else {
        for (int c = 0; c < 3; ++c) o[c] = static_cast<std::uint8_t>((s[c] + count / 2) / count);
      }
      o[3] = static_cast<std::uint8_t>((s[3] + count / 2) / count);
    }
  }
  return out;
}

// The picture the filter takes to width × height: reduced first where the shrink is larger than
// the filter's bound (into `reduced`), its sides checked. Throws util::Error.
const RgbaImage& prepared_for_filter(const RgbaImage& image, std::uint32_t width,
                                      std::uint32_t height, bool alpha_weighted,
                                      RgbaImage& reduced) {
  image_bytes::check_pixel_count(width, height);
  image_bytes::check_pixel_count(image.width, image.height);
  const std::uint32_t fx = reduce_factor(image.width, width);
  const std::uint32_t fy = reduce_factor(image.height, height);
  const RgbaImage* use = &image;
  if (fx > 1 || fy > 1) {
    reduced = box_reduce(image, fx, fy, alpha_weighted);
    use = &reduced;
  }
  for (std::uint32_t side : {use->width, use->height, width, height})
    if (side > kMaxResizeSide)
      throw util::Error("resize failed: a side of " + std::to_string(side) +
                        " pixels is more than the resizer's " + std::to_string(kMaxResizeSide));
  return *use;
}

enum class Kernel { catmull_rom, mitchell };

// The cubic of Mitchell and Netravali with its B and C: Catmull-Rom is (0, 1/2), Mitchell
// (1/3, 1/3). Zero from 2 on.
double cubic(Kernel kernel, double x) {
  const double b = kernel == Kernel::mitchell ? 1.0 / 3 : 0;
  const double c = kernel == Kernel::mitchell ? 1.0 / 3 : 0.5;
  x = std::abs(x);
  if (x < 1)
    return ((12 - 9 * b - 6 * c) * x * x * x + (-18 + 12 * b + 6 * c) * x * x + (6 - 2 * b)) / 6;
  if (x < 2)
    return ((-b - 6 * c) * x * x * x + (6 * b + 30 * c) * x * x + (-12 * b - 48 * c) * x +
            (8 * b + 24 * c)) /
           6;
  return 0;
}

// Per output position of one axis: its first source position and weights (summing to 1) over
// consecutive source positions, the taps past an edge given to the edge's pixel.
struct Taps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> offset;  // into weights; offset[i + 1] - offset[i] taps
  std::vector<float> weights;
  std::uint32_t most = 0;             // the most taps of one position
};

Taps axis_taps(std::uint32_t source, std::uint32_t target, Kernel kernel) {
  Taps t;
  const double scale = static_cast<double>(target) / source;
  // A shrink widens the kernel to the source's pixels: it reaches 2 output pixels either side.
  const double stretch = std::min(1.0, scale);
  const double radius = 2 / stretch;
  t.first.reserve(target);
  t.offset.reserve(std::size_t{target} + 1);
  t.offset.push_back(0);
  std::vector<double> w;
  for (std::uint32_t i = 0; i < target; ++i) {
    const double centre = (i + 0.5) / scale;
    const auto from = static_cast<std::int64_t>(std::floor(centre - radius));
    const auto to = static_cast<std::int64_t>(std::ceil(centre + radius));
    const std::int64_t last_pixel = std::int64_t{source} - 1;
    const std::int64_t low = std::clamp<std::int64_t>(from, 0, last_pixel);
    const std::int64_t high = std::clamp<std::int64_t>(to, 0, last_pixel);
    w.assign(static_cast<std::size_t>(high - low + 1), 0.0);
    double sum = 0;
    for (std::int64_t s = from; s <= to; ++s) {
      const double v = cubic(kernel, (s + 0.5 - centre) * stretch);
      w[static_cast<std::size_t>(std::clamp(s, low, high) - low)] += v;
      sum += v;
    }
    std::size_t begin = 0, end = w.size();
    while (begin + 1 < end && w[begin] == 0) ++begin;
    while (end > begin + 1 && w[end - 1] == 0) --end;
    for (std::size_t k = begin; k < end; ++k)
      t.weights.push_back(static_cast<float>(sum != 0 ? w[k] / sum : 1.0 / (end - begin)));
    t.first.push_back(static_cast<std::uint32_t>(low + static_cast<std::int64_t>(begin)));
    t.offset.push_back(static_cast<std::uint32_t>(t.weights.size()));
    t.most = std::max(t.most, static_cast<std::uint32_t>(end - begin));
  }
  return t;
}

// Scales the picture to width × height: each source row scaled across into float RGBA (colour
// multiplied by its alpha when weighted) and kept in a ring of as many rows as one output row
// gathers, then the rows gathered down into bytes.
RgbaImage filter(const RgbaImage& image, std::uint32_t width, std::uint32_t height,
                 Kernel across_kernel, Kernel down_kernel, bool alpha_weighted) {
  const Taps across = axis_taps(image.width, width, across_kernel);
  const Taps down = axis_taps(image.height, height, down_kernel);
  RgbaImage out{width, height, std::string(std::size_t{width} * height * 4, '\0')};
  const std::size_t row_values = std::size_t{width} * 4;
  const std::size_t slots = std::size_t{down.most} + 1;
  std::vector<float> ring(slots * row_values);
  std::vector<std::int64_t> held(slots, -1);
  const auto* pixels = reinterpret_cast<const std::uint8_t*>(image.pixels.data());
  auto scaled_row = [&](std::uint32_t y) -> const float* {
    float* row = ring.data() + (y % slots) * row_values;
    if (held[y % slots] == y) return row;
    held[y % slots] = y;
    const std::uint8_t* line = pixels + std::size_t{y} * image.width * 4;
    for (std::uint32_t x = 0; x < width; ++x) {
      float sum[4] = {0, 0, 0, 0};
      const std::uint8_t* p = line + std::size_t{across.first[x]} * 4;
      for (std::uint32_t k = across.offset[x]; k < across.offset[x + 1]; ++k, p += 4) {
        const float w = across.weights[k];
        const float cover = alpha_weighted ? p[3] / 255.0f : 1.0f;
        sum[0] += w * p[0] * cover;
        sum[1] += w * p[1] * cover;
        sum[2] += w * p[2] * cover;
        sum[3] += w * p[3];
      }
      std::copy(sum, sum + 4, row + std::size_t{x} * 4);
    }
    return row;
  };
  auto to_byte = [](float v) {
    return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
  };
  std::vector<float> sums(row_values);
  auto* target = reinterpret_cast<std::uint8_t*>(out.pixels.data());
  for (std::uint32_t y = 0; y < height; ++y) {
    std::fill(sums.begin(), sums.end(), 0.0f);
    std::uint32_t source = down.first[y];
    for (std::uint32_t k = down.offset[y]; k < down.offset[y + 1]; ++k, ++source) {
      const float w = down.weights[k];
      const float* row = scaled_row(source);
      for (std::size_t i = 0; i < row_values; ++i) sums[i] += w * row[i];
    }
    std::uint8_t* o = target + std::size_t{y} * row_values;
    for (std::uint32_t x = 0; x < width; ++x, o += 4) {
      const float* s = &sums[std::size_t{x} * 4];
      const float alpha = std::clamp(s[3], 0.0f, 255.0f);
      for (int c = 0; c < 3; ++c)
        o[c] = alpha_weighted ? (alpha > 0 ? to_byte(s[c] * 255.0f / alpha) : 0) : to_byte(s[c]);
      o[3] = to_byte(alpha);
    }
  }
  return out;
}

}  // namespace

RgbaImage resize_catmull_rom(const RgbaImage& image, std::uint32_t width, std::uint32_t height) {
  RgbaImage reduced;
  const RgbaImage& source = prepared_for_filter(image, width, height, true, reduced);
  return filter(source, width, height, Kernel::catmull_rom, Kernel::catmull_rom, true);
}

RgbaImage resize_default(const RgbaImage& image, std::uint32_t width, std::uint32_t height) {
  RgbaImage reduced;
  const RgbaImage& source = prepared_for_filter(image, width, height, false, reduced);
  // As stb_image_resize's default: Catmull-Rom on an axis that grows, Mitchell on one that
  // shrinks or keeps its size.
  auto kernel = [](std::uint32_t from, std::uint32_t to) {
    return to > from ? Kernel::catmull_rom : Kernel::mitchell;
  };
  return filter(source, width, height, kernel(source.width, width),
                kernel(source.height, height), false);
}

}  // namespace halcyra::platform
