// The frame path of the one resampler: the filters' taps (resize_taps.cpp) in fixed point, rows
// first into 16-bit signed values with 6 extra bits (signed, so a filter's negative lobes
// survive between the passes), then columns.
#include "platform/image/resize.hpp"
#include "platform/image/resize_taps.hpp"
#include "util/parallel.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace halcyra::platform {

namespace {

using resize_detail::FixedTaps;
using Taps = FixedTaps;

#if defined(__SSE2__)
// The taps of one axis laid out for the horizontal pass: the same even number for every output
// pixel (zero weights pad the short ones; a start near the end moves back so that no tap reads
// past the line), weights two to a 32-bit word as the multiply-add takes them.
struct PairedTaps {
  std::uint32_t pairs = 0;
  std::vector<std::uint32_t> start;
  std::vector<std::uint32_t> weights;  // pairs per output pixel
};

std::optional<PairedTaps> pair_taps(const Taps& taps, std::uint32_t source) {
  std::uint32_t most = 0;
  for (std::size_t x = 0; x + 1 < taps.offset.size(); ++x)
    most = std::max(most, taps.offset[x + 1] - taps.offset[x]);
  PairedTaps paired;
  paired.pairs = (most + 1) / 2;
  if (paired.pairs == 0 || paired.pairs * 2 > source) return std::nullopt;
  const std::size_t outputs = taps.start.size();
  paired.start.resize(outputs);
  paired.weights.resize(outputs * paired.pairs);
  std::vector<std::int32_t> padded(paired.pairs * 2);
  for (std::size_t x = 0; x < outputs; ++x) {
    std::fill(padded.begin(), padded.end(), 0);
    const std::uint32_t count = taps.offset[x + 1] - taps.offset[x];
    const std::uint32_t start = std::min(taps.start[x], source - paired.pairs * 2);
    const std::uint32_t shift = taps.start[x] - start;
    for (std::uint32_t k = 0; k < count; ++k) padded[shift + k] = taps.weights[taps.offset[x] + k];
    paired.start[x] = start;
    for (std::uint32_t j = 0; j < paired.pairs; ++j)
      paired.weights[x * paired.pairs + j] = static_cast<std::uint16_t>(padded[2 * j]) |
                                             static_cast<std::uint32_t>(padded[2 * j + 1]) << 16;
  }
  return paired;
}

// Horizontal pass: the four bytes of a pixel as four lanes, two taps per multiply-add; the
// products are exact integers, so the result is the plain loop's. Writes one 16-bit value past
// the last pixel of each row (the next row's first, or the padding at the end).
template <std::uint32_t Pairs>
void scale_rows_paired(const std::uint8_t* data, std::size_t stride, std::uint32_t lines,
                       std::uint32_t width, const PairedTaps& taps, std::int16_t* rows) {
  const std::uint32_t pairs = Pairs ? Pairs : taps.pairs;
  const __m128i zero = _mm_setzero_si128();
  const __m128i half = _mm_set1_epi32(128);
  for (std::uint32_t y = 0; y < lines; ++y) {
    const std::uint8_t* line = data + stride * y;
    std::int16_t* r = rows + std::size_t{width} * 3 * y;
    const std::uint32_t* w = taps.weights.data();
    for (std::uint32_t x = 0; x < width; ++x, r += 3, w += pairs) {
      const std::uint8_t* p = line + std::size_t{taps.start[x]} * 4;
      __m128i sum = zero;
      for (std::uint32_t j = 0; j < pairs; ++j, p += 8) {
        const __m128i two =
            _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), zero);
        // [b0 g0 r0 x0 b1 g1 r1 x1] to [b0 b1 g0 g1 r0 r1 x0 x1]
        const __m128i channels = _mm_unpacklo_epi16(two, _mm_srli_si128(two, 8));
        sum = _mm_add_epi32(sum, _mm_madd_epi16(channels, _mm_set1_epi32(static_cast<int>(w[j]))));
      }
      const __m128i shifted = _mm_srai_epi32(_mm_add_epi32(sum, half), 8);
      // B, G, R, X as 16-bit, then R, G, B, X.
      const __m128i rgb =
          _mm_shufflelo_epi16(_mm_packs_epi32(shifted, shifted), _MM_SHUFFLE(3, 0, 1, 2));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(r), rgb);
    }
  }
}
// The same with two output pixels per 256-bit step, one in each half; used where the
// processor has AVX2.
template <std::uint32_t Pairs>
__attribute__((target("avx2"))) void scale_rows_paired_avx2(const std::uint8_t* data,
                                                            std::size_t stride, std::uint32_t lines,
                                                            std::uint32_t width,
                                                            const PairedTaps& taps,
                                                            std::int16_t* rows) {
  const std::uint32_t pairs = Pairs ? Pairs : taps.pairs;
  const __m256i zero = _mm256_setzero_si256();
  const __m256i half = _mm256_set1_epi32(128);
  for (std::uint32_t y = 0; y < lines; ++y) {
    const std::uint8_t* line = data + stride * y;
    std::int16_t* r = rows + std::size_t{width} * 3 * y;
    const std::uint32_t* w = taps.weights.data();
    std::uint32_t x = 0;
    for (; x + 1 < width; x += 2, r += 6, w += 2 * pairs) {
      const std::uint8_t* a = line + std::size_t{taps.start[x]} * 4;
      const std::uint8_t* b = line + std::size_t{taps.start[x + 1]} * 4;
      __m256i sum = zero;
      for (std::uint32_t j = 0; j < pairs; ++j) {
        const __m256i both = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + 8 * j))),
            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + 8 * j)), 1);
        const __m256i two = _mm256_unpacklo_epi8(both, zero);
        const __m256i channels = _mm256_unpacklo_epi16(two, _mm256_srli_si256(two, 8));
        const __m256i weights =
            _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_set1_epi32(static_cast<int>(w[j]))),
                                    _mm_set1_epi32(static_cast<int>(w[pairs + j])), 1);
        sum = _mm256_add_epi32(sum, _mm256_madd_epi16(channels, weights));
      }
      const __m256i shifted = _mm256_srai_epi32(_mm256_add_epi32(sum, half), 8);
      const __m256i rgb =
          _mm256_shufflelo_epi16(_mm256_packs_epi32(shifted, shifted), _MM_SHUFFLE(3, 0, 1, 2));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(r), _mm256_castsi256_si128(rgb));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(r + 3), _mm256_extracti128_si256(rgb, 1));
    }
    for (; x < width; ++x, r += 3, w += pairs) {
      const std::uint8_t* p = line + std::size_t{taps.start[x]} * 4;
      const __m128i z = _mm_setzero_si128();
      __m128i sum = z;
      for (std::uint32_t j = 0; j < pairs; ++j, p += 8) {
        const __m128i two =
            _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), z);
        const __m128i channels = _mm_unpacklo_epi16(two, _mm_srli_si128(two, 8));
        sum = _mm_add_epi32(sum, _mm_madd_epi16(channels, _mm_set1_epi32(static_cast<int>(w[j]))));
      }
      const __m128i shifted = _mm_srai_epi32(_mm_add_epi32(sum, _mm_set1_epi32(128)), 8);
      const __m128i rgb =
          _mm_shufflelo_epi16(_mm_packs_epi32(shifted, shifted), _MM_SHUFFLE(3, 0, 1, 2));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(r), rgb);
    }
  }
}
#endif

// A value between the passes, saturated as the SIMD packs do.
std::int16_t saturated(std::int32_t v) {
  return static_cast<std::int16_t>(std::clamp(v, -32768, 32767));
}

// Horizontal pass, plain: any number of taps.
void scale_rows_plain(const std::uint8_t* data, std::size_t stride, std::uint32_t lines,
                      std::uint32_t width, const Taps& across, std::int16_t* rows) {
  for (std::uint32_t y = 0; y < lines; ++y) {
    const std::uint8_t* line = data + stride * y;
    std::int16_t* r = rows + std::size_t{width} * 3 * y;
    for (std::uint32_t x = 0; x < width; ++x, r += 3) {
      std::int32_t red = 0, green = 0, blue = 0;
      const std::uint8_t* p = line + std::size_t{across.start[x]} * 4;
      for (std::uint32_t k = across.offset[x]; k < across.offset[x + 1]; ++k, p += 4) {
        const std::int32_t w = across.weights[k];
        blue += p[0] * w;
        green += p[1] * w;
        red += p[2] * w;
      }
      r[0] = saturated((red + 128) >> 8);
      r[1] = saturated((green + 128) >> 8);
      r[2] = saturated((blue + 128) >> 8);
    }
  }
}

// The source lines into 16-bit signed values with 6 extra bits, `width` pixels each; rows holds one
// value more than the pixels need.
void scale_rows(const std::uint8_t* data, std::size_t stride, std::uint32_t source_width,
                std::uint32_t lines, std::uint32_t width, const Taps& across, std::int16_t* rows) {
#if defined(__SSE2__)
  if (auto paired = pair_taps(across, source_width)) {
    if (__builtin_cpu_supports("avx2")) {
      switch (paired->pairs) {
        case 2:
          return scale_rows_paired_avx2<2>(data, stride, lines, width, *paired, rows);
        case 3:
          return scale_rows_paired_avx2<3>(data, stride, lines, width, *paired, rows);
        default:
          return scale_rows_paired_avx2<0>(data, stride, lines, width, *paired, rows);
      }
    }
    switch (paired->pairs) {
      case 1:
        return scale_rows_paired<1>(data, stride, lines, width, *paired, rows);
      case 2:
        return scale_rows_paired<2>(data, stride, lines, width, *paired, rows);
      case 3:
        return scale_rows_paired<3>(data, stride, lines, width, *paired, rows);
      case 4:
        return scale_rows_paired<4>(data, stride, lines, width, *paired, rows);
      default:
        return scale_rows_paired<0>(data, stride, lines, width, *paired, rows);
    }
  }
#endif
  (void)source_width;
  scale_rows_plain(data, stride, lines, width, across, rows);
}

// Vertical pass of one output row: for each block of eight values, all its source rows (two
// per multiply-add, a last odd one with a zero partner) summed in registers, then shifted and
// clamped to bytes; the values after the last whole block the plain way.
void scale_column_row(const std::int16_t* rows, std::size_t row_values, const Taps& down,
                      std::uint32_t y, std::int32_t* sums, std::uint8_t* line) {
  const std::uint32_t first = down.offset[y];
  const std::uint32_t end = down.offset[y + 1];
  auto source = [&](std::uint32_t tap) {
    return rows + row_values * (down.start[y] + (tap - first));
  };
  std::size_t done = 0;
#if defined(__SSE2__)
  constexpr std::uint32_t kMostTaps = 64;
  if (end - first <= kMostTaps) {
    const std::int16_t* pair_rows[kMostTaps];
    __m128i pair_weights[kMostTaps / 2];
    std::uint32_t pairs = 0;
    for (std::uint32_t k = first; k < end; k += 2, ++pairs) {
      const bool odd = k + 1 == end;
      pair_rows[2 * pairs] = source(k);
      pair_rows[2 * pairs + 1] = odd ? source(k) : source(k + 1);
      const std::uint32_t w = static_cast<std::uint16_t>(down.weights[k]) |
                              (odd ? 0u : static_cast<std::uint32_t>(down.weights[k + 1]) << 16);
      pair_weights[pairs] = _mm_set1_epi32(static_cast<int>(w));
    }
    const __m128i start = _mm_set1_epi32(1 << 19);
    for (; done + 8 <= row_values; done += 8) {
      __m128i lo = start, hi = start;
      for (std::uint32_t j = 0; j < pairs; ++j) {
        const __m128i ra =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(pair_rows[2 * j] + done));
        const __m128i rb =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(pair_rows[2 * j + 1] + done));
        lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(ra, rb), pair_weights[j]));
        hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(ra, rb), pair_weights[j]));
      }
      // Saturating packs clamp to 0..255 as std::clamp does.
      const __m128i words = _mm_packs_epi32(_mm_srai_epi32(lo, 20), _mm_srai_epi32(hi, 20));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(line + done),
                       _mm_packus_epi16(words, _mm_setzero_si128()));
    }
  }
#endif
  std::fill(sums + done, sums + row_values, 1 << 19);
  for (std::uint32_t k = first; k < end; ++k) {
    const std::int32_t w = down.weights[k];
    const std::int16_t* r = source(k);
    for (std::size_t i = done; i < row_values; ++i) sums[i] += r[i] * w;
  }
  for (std::size_t i = done; i < row_values; ++i)
    line[i] = static_cast<std::uint8_t>(std::clamp(sums[i] >> 20, 0, 255));
}

}  // namespace

void resample_pixels(const PixelsView& source, std::uint32_t width, std::uint32_t height,
                     PixelOrder order, ResampleLayout layout, std::uint8_t* out,
                     unsigned threads, ResizeFilter filter) {
  const std::size_t channels = layout == ResampleLayout::rgba ? 4 : 3;
  if (width == 0 || height == 0) return;
  if (width == source.width && height == source.height) {
    const int red = order == PixelOrder::bgrx ? 2 : 0;
    std::uint8_t* o = out;
    for (std::uint32_t y = 0; y < height; ++y) {
      const std::uint8_t* p = source.data + source.stride * y;
      for (std::uint32_t x = 0; x < width; ++x, p += 4, o += channels) {
        o[0] = p[red];
        o[1] = p[1];
        o[2] = p[2 - red];
        if (channels == 4) o[3] = 255;
      }
    }
    return;
  }
  const Taps across =
      resize_detail::fixed_taps(resize_detail::axis_taps(source.width, width, filter));
  const Taps down =
      resize_detail::fixed_taps(resize_detail::axis_taps(source.height, height, filter));
  const std::size_t row_values = std::size_t{width} * 3;
  thread_local std::vector<std::int16_t> kept_rows;
  kept_rows.resize(row_values * source.height + 1);
  // Named through a pointer: a helper thread naming the thread-local would get its own.
  std::int16_t* const rows = kept_rows.data();
  // The passes read bytes 2, 1, 0 as R, G, B; other orders and layouts are fixed per line.
  const bool direct = order == PixelOrder::bgrx && layout == ResampleLayout::rgb;
  // Output rows [from, to) from the scaled source rows, with buffers of the caller's own.
  auto columns = [&](std::uint32_t from, std::uint32_t to, std::vector<std::int32_t>& sums,
                     std::vector<std::uint8_t>& line) {
    // A value is at most about 255 × 64 times a filter's overshoot (under 1.3), weights 2^14
    // in total: 32 bits suffice.
    sums.resize(row_values);
    if (!direct) line.resize(row_values);
    for (std::uint32_t y = from; y < to; ++y) {
      std::uint8_t* target = out + row_values / 3 * channels * y;
      if (direct) {
        scale_column_row(rows, row_values, down, y, sums.data(), target);
        continue;
      }
      scale_column_row(rows, row_values, down, y, sums.data(), line.data());
      const bool swap = order == PixelOrder::rgbx;
      const std::uint8_t* l = line.data();
      for (std::uint32_t x = 0; x < width; ++x, l += 3, target += channels) {
        target[0] = swap ? l[2] : l[0];
        target[1] = l[1];
        target[2] = swap ? l[0] : l[2];
        if (channels == 4) target[3] = 255;
      }
    }
  };
  threads = std::clamp<unsigned>(threads, 1,
                                 std::max<std::uint32_t>(1, std::min(height, source.height) / 64));
  if (threads == 1) {
    thread_local std::vector<std::int32_t> sums;
    thread_local std::vector<std::uint8_t> line;
    scale_rows(source.data, source.stride, source.width, source.height, width, across, rows);
    columns(0, height, sums, line);
    return;
  }
  // Bands of source rows, then bands of output rows, one thread each.
  auto band = [&](std::uint32_t total, unsigned k) {
    return std::pair<std::uint32_t, std::uint32_t>(
        static_cast<std::uint32_t>(std::uint64_t{total} * k / threads),
        static_cast<std::uint32_t>(std::uint64_t{total} * (k + 1) / threads));
  };
  // Each band on a thread of its own (one that cannot be had runs on this thread).
  auto in_bands = [&](auto&& work) { util::run_on_threads(threads, work); };
  in_bands([&](unsigned k) {
    auto [first, last] = band(source.height, k);
    scale_rows(source.data + source.stride * first, source.stride, source.width, last - first,
               width, across, rows + row_values * first);
  });
  // A band's last row writes one value past its end, onto the next band's first row: those
  // rows are made again apart and put back.
  std::vector<std::int16_t> again(row_values + 1);
  for (unsigned k = 1; k < threads; ++k) {
    const std::uint32_t first = band(source.height, k).first;
    scale_rows(source.data + source.stride * first, source.stride, source.width, 1, width, across,
               again.data());
    std::copy_n(again.data(), row_values, rows + row_values * first);
  }
  in_bands([&](unsigned k) {
    std::vector<std::int32_t> sums;
    std::vector<std::uint8_t> line;
    auto [from, to] = band(height, k);
    columns(from, to, sums, line);
  });
}

}  // namespace halcyra::platform
