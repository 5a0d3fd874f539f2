#include "platform/image/resize_taps.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace halcyra::platform::resize_detail {

namespace {

// The cubic of Mitchell and Netravali with its B and C; zero from 2 on.
double cubic(double b, double c, double x) {
  x = std::abs(x);
  if (x < 1)
    return ((12 - 9 * b - 6 * c) * x * x * x + (-18 + 12 * b + 6 * c) * x * x + (6 - 2 * b)) / 6;
  if (x < 2)
    return ((-b - 6 * c) * x * x * x + (6 * b + 30 * c) * x * x + (-12 * b - 48 * c) * x +
            (8 * b + 24 * c)) /
           6;
  return 0;
}

double sinc(double x) {
  if (x == 0) return 1;
  const double pi_x = std::numbers::pi * x;
  return std::sin(pi_x) / pi_x;
}

}  // namespace

double filter_value(ResizeFilter filter, double x) {
  switch (filter) {
    case ResizeFilter::box:
      // Half open, so a pixel on the border between two output pixels counts for one of them.
      return x > -0.5 && x <= 0.5 ? 1 : 0;
    case ResizeFilter::triangle:
      return std::max(0.0, 1 - std::abs(x));
    case ResizeFilter::catmull_rom:
      return cubic(0, 0.5, x);
    case ResizeFilter::mitchell:
      return cubic(1.0 / 3, 1.0 / 3, x);
    case ResizeFilter::lanczos3:
      return std::abs(x) < 3 ? sinc(x) * sinc(x / 3) : 0;
  }
  return 0;
}

double filter_support(ResizeFilter filter) {
  switch (filter) {
    case ResizeFilter::box:
      return 0.5;
    case ResizeFilter::triangle:
      return 1;
    case ResizeFilter::catmull_rom:
    case ResizeFilter::mitchell:
      return 2;
    case ResizeFilter::lanczos3:
      return 3;
  }
  return 1;
}

AxisTaps axis_taps(std::uint32_t source, std::uint32_t target, ResizeFilter filter,
                   std::uint32_t block, std::uint32_t length) {
  AxisTaps t;
  if (block == 0) block = 1;
  const std::uint64_t pixels = length != 0 ? length : std::uint64_t{source} * block;
  // In units of blocks: the axis stands for pixels / block of them.
  const double scale = static_cast<double>(pixels) / block / target;
  const double widen = std::max(1.0, scale);
  const double support = filter_support(filter) * widen;
  t.first.reserve(target);
  t.offset.reserve(std::size_t{target} + 1);
  t.offset.push_back(0);
  std::vector<double> w;
  for (std::uint32_t i = 0; i < target; ++i) {
    const double centre = (i + 0.5) * scale;
    const auto low =
        std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor(centre - support)));
    const auto high = std::min<std::int64_t>(
        std::int64_t{source} - 1, static_cast<std::int64_t>(std::ceil(centre + support)));
    w.clear();
    double sum = 0;
    for (std::int64_t s = low; s <= high; ++s) {
      // A whole block is centred at s + 0.5 and weighs 1; a partial one (only the last) lies
      // over the pixels it has.
      const std::uint64_t begin_pixel = static_cast<std::uint64_t>(s) * block;
      const std::uint64_t end_pixel = std::min<std::uint64_t>(begin_pixel + block, pixels);
      const double count = static_cast<double>(end_pixel - begin_pixel) / block;
      const double at = static_cast<double>(begin_pixel + end_pixel) / (2.0 * block);
      const double v = count > 0 ? filter_value(filter, (at - centre) / widen) * count : 0;
      w.push_back(v);
      sum += v;
    }
    std::size_t begin = 0, end = w.size();
    while (begin < end && w[begin] == 0) ++begin;
    while (end > begin && w[end - 1] == 0) --end;
    std::int64_t first = low + static_cast<std::int64_t>(begin);
    if (begin == end || sum == 0) {
      // Nothing reached (cannot happen for these filters, but never divide by it): the
      // nearest pixel.
      first = std::clamp<std::int64_t>(static_cast<std::int64_t>(centre), 0, source - 1);
      t.weights.push_back(1);
    } else {
      for (std::size_t k = begin; k < end; ++k) t.weights.push_back(static_cast<float>(w[k] / sum));
    }
    t.first.push_back(static_cast<std::uint32_t>(first));
    t.offset.push_back(static_cast<std::uint32_t>(t.weights.size()));
    t.most = std::max(t.most, t.offset[i + 1] - t.offset[i]);
  }
  return t;
}

FixedTaps fixed_taps(const AxisTaps& taps) {
  FixedTaps f;
  f.start = taps.first;
  f.offset = taps.offset;
  f.weights.resize(taps.weights.size());
  constexpr std::int32_t one = 1 << kFixedWeightBits;
  for (std::size_t i = 0; i + 1 < taps.offset.size(); ++i) {
    std::int32_t given = 0;
    std::uint32_t biggest = taps.offset[i];
    for (std::uint32_t k = taps.offset[i]; k < taps.offset[i + 1]; ++k) {
      f.weights[k] = static_cast<std::int32_t>(std::lround(taps.weights[k] * one));
      given += f.weights[k];
      if (taps.weights[k] > taps.weights[biggest]) biggest = k;
    }
    f.weights[biggest] += one - given;
  }
  return f;
}

}  // namespace halcyra::platform::resize_detail
