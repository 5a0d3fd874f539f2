// Arithmetic on offsets, sizes and counts that come from outside (a request, a workflow's
// settings): a sum or product that would not fit is told, never wrapped, before the number
// indexes, allocates or bounds anything.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>

namespace halcyra::util {

// a + b, or none when it does not fit in T.
template <class T>
std::optional<T> checked_add(T a, T b) {
  static_assert(std::is_integral_v<T>);
  T sum;
  if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
  return sum;
}

// a × b, or none when it does not fit in T.
template <class T>
std::optional<T> checked_mul(T a, T b) {
  static_assert(std::is_integral_v<T>);
  T product;
  if (__builtin_mul_overflow(a, b, &product)) return std::nullopt;
  return product;
}

// Whether the run [offset, offset + length) lies inside [0, size): offset and length not
// negative and their end, worked out without wrapping, at most size. An offset far out beside a
// small length (9.3e18 and 1) is outside, as it is.
template <class Offset, class Length>
bool span_within(Offset offset, Length length, std::uint64_t size) {
  static_assert(std::is_integral_v<Offset> && std::is_integral_v<Length>);
  if constexpr (std::is_signed_v<Offset>)
    if (offset < 0) return false;
  if constexpr (std::is_signed_v<Length>)
    if (length < 0) return false;
  std::uint64_t end;
  if (__builtin_add_overflow(static_cast<std::uint64_t>(offset),
                             static_cast<std::uint64_t>(length), &end))
    return false;
  return end <= size;
}

// Whether the rectangle at (x, y) of width × height lies inside a picture or sheet of
// size_x × size_y.
template <class Offset, class Length>
bool rect_within(Offset x, Offset y, Length width, Length height, std::uint64_t size_x,
                 std::uint64_t size_y) {
  return span_within(x, width, size_x) && span_within(y, height, size_y);
}

// width × height when neither is negative and the product is at most limit; none otherwise.
template <class Length>
std::optional<std::uint64_t> area_within(Length width, Length height, std::uint64_t limit) {
  static_assert(std::is_integral_v<Length>);
  if constexpr (std::is_signed_v<Length>)
    if (width < 0 || height < 0) return std::nullopt;
  std::uint64_t area;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(width),
                             static_cast<std::uint64_t>(height), &area) ||
      area > limit)
    return std::nullopt;
  return area;
}

// A floating-point value as T, saturated to T's ends (infinities too) and NaN as 0: a plain
// cast of a value outside T's range is undefined.
template <class T>
T saturating_cast(double value) {
  static_assert(std::is_integral_v<T>);
  if (std::isnan(value)) return 0;
  // The bounds as doubles: T's minimum is a power of two (or 0) and exact; the maximum + 1 is
  // one too, so a value at or past it saturates.
  constexpr double lowest = static_cast<double>(std::numeric_limits<T>::min());
  constexpr double past_highest =
      (static_cast<double>(std::numeric_limits<T>::max() / 2) + 1) * 2;
  if (value <= lowest) return std::numeric_limits<T>::min();
  if (value >= past_highest) return std::numeric_limits<T>::max();
  return static_cast<T>(value);
}

// value within [lo, hi], NaN read as 0 first (as saturating_cast reads it): std::clamp hands a
// NaN back unchanged, and a NaN that reaches a cast to an integer is undefined.
inline double clamp_number(double value, double lo, double hi) {
  if (std::isnan(value)) value = 0;
  return value < lo ? lo : (value > hi ? hi : value);
}

}  // namespace halcyra::util
