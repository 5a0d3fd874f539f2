// The picture path of the one resampler: 8-bit RGBA in, float between the passes. Each source
// row (box-reduced first where the shrink is large) is made float RGBA, premultiplied when
// asked, scaled across and kept in a ring of as many rows as one output row gathers; the rows
// are then gathered down and made bytes again. Every buffer is sized in 64 bits and every pass
// costs what its taps do, so a picture of 65536 rows made 2 tall costs its pixels, not
// input × output. stb_image_resize is not called: it sizes its buffers in `int` (overflowing on
// such a shrink) and normalises a shrink's weights in time that grows with input × output.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/image/image_bytes.hpp"
#include "platform/image/resize.hpp"
#include "platform/image/resize_taps.hpp"
#include "util/error.hpp"
#include "util/parallel.hpp"

namespace halcyra::platform {

namespace {

using resize_detail::AxisTaps;

// The whole factor a box reduce divides one axis by before the filter: none (1) up to
// kMaxFilterShrink, else half the ratio, so that what remains is a ratio of 2 to about 4.
std::uint32_t reduce_factor(std::uint32_t source, std::uint32_t target) {
  const double ratio = static_cast<double>(source) / target;
  if (ratio <= kMaxFilterShrink) return 1;
  return static_cast<std::uint32_t>(std::floor(ratio / 2));
}

// What one resize works from: the source, its reduce and the taps of both axes.
struct Plan {
  const RgbaImage* image = nullptr;
  std::uint32_t fx = 1, fy = 1;  // the box reduce's factors
  std::uint32_t rw = 0, rh = 0;  // the source's size after it
  std::uint32_t width = 0, height = 0;
  bool premultiplied = true;
  bool filter_across = true, filter_down = true;  // false: the axis keeps its size
  AxisTaps across, down;
};

// Source row y after the reduce, as rw float RGBA pixels (colour times alpha / 255 when
// premultiplied); `sums` is the caller's scratch.
void reduced_row(const Plan& plan, std::uint32_t y, float* out, std::vector<std::uint64_t>& sums) {
  const RgbaImage& image = *plan.image;
  const auto* pixels = reinterpret_cast<const std::uint8_t*>(image.pixels.data());
  constexpr float kInverse = 1.0f / 255;
  if (plan.fx == 1 && plan.fy == 1) {
    const std::uint8_t* p = pixels + std::size_t{y} * image.width * 4;
    for (std::uint32_t x = 0; x < image.width; ++x, p += 4, out += 4) {
      const float cover = plan.premultiplied ? p[3] * kInverse : 1.0f;
      out[0] = p[0] * cover;
      out[1] = p[1] * cover;
      out[2] = p[2] * cover;
      out[3] = p[3];
    }
    return;
  }
  // Summed in integers, exactly (a block of 2^27 pixels of 255 × 255 is well inside 64 bits):
  // float sums of millions of pixels would drift.
  sums.assign(std::size_t{plan.rw} * 4, 0);
  const std::uint32_t first = y * plan.fy;
  const std::uint32_t last = std::min(image.height, first + plan.fy);
  for (std::uint32_t row = first; row < last; ++row) {
    const std::uint8_t* p = pixels + std::size_t{row} * image.width * 4;
    for (std::uint32_t x = 0; x < image.width; ++x, p += 4) {
      std::uint64_t* s = &sums[std::size_t{x / plan.fx} * 4];
      const std::uint64_t cover = plan.premultiplied ? p[3] : 1;
      s[0] += p[0] * cover;
      s[1] += p[1] * cover;
      s[2] += p[2] * cover;
      s[3] += p[3];
    }
  }
  // Each block's mean; the last blocks of a row or column as far as the picture goes.
  const std::uint32_t rows = last - first;
  const double colour_unit = plan.premultiplied ? 255.0 : 1.0;
  for (std::uint32_t x = 0; x < plan.rw; ++x) {
    const std::uint32_t columns = std::min(image.width - x * plan.fx, plan.fx);
    const double count = static_cast<double>(std::uint64_t{rows} * columns);
    const std::uint64_t* s = &sums[std::size_t{x} * 4];
    float* o = out + std::size_t{x} * 4;
    for (int c = 0; c < 3; ++c) o[c] = static_cast<float>(s[c] / (count * colour_unit));
    o[3] = static_cast<float>(s[3] / count);
  }
}

// Output rows [from, to), with buffers of this band's own: source rows scaled across into a
// ring as the rows below need them, then gathered down.
void resize_band(const Plan& plan, std::uint32_t from, std::uint32_t to, std::uint8_t* target) {
  const std::size_t row_values = std::size_t{plan.width} * 4;
  const std::size_t slots = plan.filter_down ? std::size_t{plan.down.most} + 1 : 1;
  std::vector<float> ring(slots * row_values);
  std::vector<std::int64_t> held(slots, -1);
  std::vector<float> reduced(plan.filter_across ? std::size_t{plan.rw} * 4 : 0);
  std::vector<std::uint64_t> block_sums;
  auto scaled_row = [&](std::uint32_t y) -> const float* {
    float* row = ring.data() + (y % slots) * row_values;
    if (held[y % slots] == y) return row;
    held[y % slots] = y;
    if (!plan.filter_across) {
      reduced_row(plan, y, row, block_sums);
      return row;
    }
    reduced_row(plan, y, reduced.data(), block_sums);
    const AxisTaps& across = plan.across;
    for (std::uint32_t x = 0; x < plan.width; ++x) {
      float sum[4] = {0, 0, 0, 0};
      const float* p = reduced.data() + std::size_t{across.first[x]} * 4;
      for (std::uint32_t k = across.offset[x]; k < across.offset[x + 1]; ++k, p += 4) {
        const float w = across.weights[k];
        for (int c = 0; c < 4; ++c) sum[c] += w * p[c];
      }
      std::copy(sum, sum + 4, row + std::size_t{x} * 4);
    }
    return row;
  };
  auto to_byte = [](float v) {
    return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f) + 0.5f);
  };
  std::vector<float> sums(row_values);
  for (std::uint32_t y = from; y < to; ++y) {
    const float* s = sums.data();
    if (plan.filter_down) {
      std::fill(sums.begin(), sums.end(), 0.0f);
      std::uint32_t source = plan.down.first[y];
      for (std::uint32_t k = plan.down.offset[y]; k < plan.down.offset[y + 1]; ++k, ++source) {
        const float w = plan.down.weights[k];
        const float* row = scaled_row(source);
        for (std::size_t i = 0; i < row_values; ++i) sums[i] += w * row[i];
      }
    } else {
      s = scaled_row(y);
    }
    std::uint8_t* o = target + std::size_t{y} * row_values;
    for (std::uint32_t x = 0; x < plan.width; ++x, o += 4, s += 4) {
      const float alpha = std::clamp(s[3], 0.0f, 255.0f);
      if (plan.premultiplied) {
        // Divided by the alpha as summed, not as clamped: where a sharpening filter overshoots
        // (alpha past 255 inside an edge) the colour stays the mean of the colours it gathered.
        const float undo = s[3] > 0 ? 255.0f / s[3] : 0.0f;
        for (int c = 0; c < 3; ++c) o[c] = to_byte(s[c] * undo);
      } else {
        for (int c = 0; c < 3; ++c) o[c] = to_byte(s[c]);
      }
      o[3] = to_byte(alpha);
    }
  }
}

// The threads a resize takes: `wanted` when given (at most one per output row), else what it
// is worth, about one per 2^20 source pixels read and multiply-adds, at most 8 and no more than
// the processor has, each with 16 output rows at least; either way no more than keep their rings
// within 256 MiB together.
unsigned threads_for(const Plan& plan, unsigned wanted) {
  std::uint64_t count = wanted;
  if (wanted == 0) {
    const std::uint64_t work = std::uint64_t{plan.image->width} * plan.image->height +
                               std::uint64_t{plan.rh} * plan.width * (plan.across.most + 1) +
                               std::uint64_t{plan.width} * plan.height * (plan.down.most + 1);
    const unsigned most = std::min(8u, std::max(1u, std::thread::hardware_concurrency()));
    count = std::clamp<std::uint64_t>(work / (1u << 20), 1, most);
    count = std::min<std::uint64_t>(count, std::max<std::uint32_t>(1, plan.height / 16));
  }
  count = std::min<std::uint64_t>(count, plan.height);
  const std::uint64_t ring_bytes =
      (std::uint64_t{plan.down.most} + 2) * plan.width * 4 * sizeof(float) +
      std::uint64_t{plan.rw} * 4 * sizeof(float);
  count = std::min<std::uint64_t>(count, std::max<std::uint64_t>(1, (256ull << 20) / ring_bytes));
  return static_cast<unsigned>(count);
}

}  // namespace

std::string_view resize_filter_name(ResizeFilter filter) {
  switch (filter) {
    case ResizeFilter::box:
      return "box";
    case ResizeFilter::triangle:
      return "triangle";
    case ResizeFilter::catmull_rom:
      return "catmull-rom";
    case ResizeFilter::mitchell:
      return "mitchell";
    case ResizeFilter::lanczos3:
      return "lanczos3";
  }
  return "?";
}

RgbaImage resize_image(const RgbaImage& image, std::uint32_t width, std::uint32_t height,
                       ResizeFilter filter, ResizeAlpha alpha, unsigned threads) {
  image_bytes::check_pixel_count(width, height);
  image_bytes::check_pixel_count(image.width, image.height);
  if (image.pixels.size() != std::size_t{image.width} * image.height * 4)
    throw util::Error("resize failed: the pixels do not match the size");
  Plan plan;
  plan.image = &image;
  plan.width = width;
  plan.height = height;
  plan.premultiplied = alpha == ResizeAlpha::premultiplied;
  plan.fx = reduce_factor(image.width, width);
  plan.fy = reduce_factor(image.height, height);
  plan.rw = (image.width + plan.fx - 1) / plan.fx;
  plan.rh = (image.height + plan.fy - 1) / plan.fy;
  for (std::uint32_t side : {plan.rw, plan.rh, width, height})
    if (side > kMaxResizeSide)
      throw util::Error("resize failed: a side of " + std::to_string(side) +
                        " pixels is more than the resizer's " + std::to_string(kMaxResizeSide));
  plan.filter_across = plan.rw != width;
  plan.filter_down = plan.rh != height;
  // The same size on both axes is the picture itself (a see-through pixel's colour kept).
  if (!plan.filter_across && !plan.filter_down && plan.fx == 1 && plan.fy == 1) return image;
  // A reduced axis's taps weigh each block by where its pixels lie and how many they are.
  if (plan.filter_across)
    plan.across = resize_detail::axis_taps(plan.rw, width, filter, plan.fx, image.width);
  if (plan.filter_down)
    plan.down = resize_detail::axis_taps(plan.rh, height, filter, plan.fy, image.height);
  RgbaImage out{width, height, std::string(std::size_t{width} * height * 4, '\0')};
  auto* target = reinterpret_cast<std::uint8_t*>(out.pixels.data());
  const unsigned count = threads_for(plan, threads);
  util::run_on_threads(count, [&](unsigned k) {
    const auto from = static_cast<std::uint32_t>(std::uint64_t{height} * k / count);
    const auto to = static_cast<std::uint32_t>(std::uint64_t{height} * (k + 1) / count);
    resize_band(plan, from, to, target);
  });
  return out;
}

}  // namespace halcyra::platform
