// The resampler's filters and the taps they give one axis: which source pixels each output
// position gathers and with what weights, in float for pictures and in fixed point for frames.
// Shared by both passes of image_resize.cpp and resample.cpp, so a filter is defined once.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/image/resize.hpp"

namespace halcyra::platform::resize_detail {

// Per output position of one axis: its first source position and weights (summing to 1) over
// consecutive source positions inside the picture.
struct AxisTaps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> offset;  // into weights; offset[i + 1] - offset[i] taps
  std::vector<float> weights;
  std::uint32_t most = 0;  // the most taps of one position
};

// The filter's value at x (in source pixels at scale 1) and how far it reaches.
double filter_value(ResizeFilter filter, double x);
double filter_support(ResizeFilter filter);

// The taps of an axis of `source` pixels made `target` long: output pixel i centred at
// (i + 0.5) × source / target; a shrink widens the filter by the ratio, so every source pixel
// takes part. Positions past the edges are left out and the rest normalised.
//
// An axis box-reduced first (`block` > 1) has `source` blocks of `block` pixels of an axis
// `length` pixels long, the last block partial when `block` does not divide it: each block is
// weighed where its pixels really lie and by how many they are (the filter at its real centre
// times its pixels), so a last block of one pixel counts as one pixel at that pixel's place, as
// the filter over the pixels themselves would count it.
AxisTaps axis_taps(std::uint32_t source, std::uint32_t target, ResizeFilter filter,
                   std::uint32_t block = 1, std::uint32_t length = 0);

// The same weights in fixed point, 1 << 14 in total per position (the rounding's remainder
// given to the largest weight, so a flat area stays flat).
struct FixedTaps {
  std::vector<std::uint32_t> start;
  std::vector<std::uint32_t> offset;
  std::vector<std::int32_t> weights;
};
inline constexpr int kFixedWeightBits = 14;
FixedTaps fixed_taps(const AxisTaps& taps);

}  // namespace halcyra::platform::resize_detail
