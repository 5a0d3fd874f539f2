// The one image resampler: every picture made larger or smaller, whoever asks (the workflow's
// image nodes, the agent's image reader, the office's data-URL pictures, screen captures and
// the screen searched for a template), goes through here, so its filters, its edges, its
// bounds and its threads are the same everywhere. Separable: each output pixel gathers the
// source pixels its filter reaches on one axis, then on the other, the weights of one output
// position normalised to 1 over the pixels inside the picture (none is made up past an edge).
// An axis that keeps its size is copied, not filtered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/image/image_codec.hpp"

namespace halcyra::platform {

// The filters by name. Their reach in source pixels at scale 1 (widened by the ratio when
// shrinking): box 0.5 (each output pixel the mean of the pixels it covers), triangle 1
// (bilinear), Catmull-Rom and Mitchell 2 (the cubics of Mitchell and Netravali with B, C of
// (0, 1/2) and (1/3, 1/3)), Lanczos-3 3. Catmull-Rom and Lanczos-3 have negative lobes: they
// sharpen and may ring at a hard edge; Mitchell blurs a little and hardly rings.
enum class ResizeFilter { box, triangle, catmull_rom, mitchell, lanczos3 };

// "box", "triangle", "catmull-rom", "mitchell", "lanczos3".
std::string_view resize_filter_name(ResizeFilter filter);

// How alpha takes part: premultiplied (each colour weighted by its pixel's alpha, so a
// see-through pixel gives its colour nothing and an edge keeps its colour instead of fading to
// the colour hidden under transparency), or independent (alpha filtered as a fourth colour, for
// a caller that drops alpha afterwards and wants the stored colours).
enum class ResizeAlpha { premultiplied, independent };

// An axis shrunk more than kMaxFilterShrink times is first reduced by a whole factor with a box
// filter (each pixel the mean of its block), in float, so that what remains is a ratio of 2 to
// about 4 and an output pixel gathers a bounded number of taps; a side of more than
// kMaxResizeSide pixels, source after that reduce or target, is refused ("resize failed: a side
// of N pixels is more than the resizer's 1048576").
inline constexpr double kMaxFilterShrink = 4;
inline constexpr std::uint32_t kMaxResizeSide = 1u << 20;

// Scales the picture to exactly width × height (aspect not kept) with the filter: 8-bit RGBA
// in, float between the passes, 8-bit RGBA out (colour unpremultiplied and rounded). Every
// buffer is sized in 64 bits; the passes are shared out in bands of output rows over up to
// `threads` threads (0: as many as the picture is worth, at most 8), the result the same
// whatever the count. Throws util::Error for an empty size ("image has no pixels"), a size
// over kMaxDecodedPixels, pixels that do not match the size, or a side past kMaxResizeSide.
RgbaImage resize_image(const RgbaImage& image, std::uint32_t width, std::uint32_t height,
                       ResizeFilter filter, ResizeAlpha alpha = ResizeAlpha::premultiplied,
                       unsigned threads = 0);

// A 4-byte-per-pixel frame, rows `stride` bytes apart (a screen capture as the X server gives
// it, a decoded picture).
struct PixelsView {
  const std::uint8_t* data = nullptr;
  std::size_t stride = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Byte order of the source pixels; the fourth byte is never read as a colour.
enum class PixelOrder { bgrx, rgbx };
// Output: packed R, G, B, or R, G, B, A with A = 255.
enum class ResampleLayout { rgb, rgba };

// The frame path of the same resampler, for opaque frames wanted many times a second: the same
// filters and taps in fixed point (weights of 14 bits, 16-bit signed values with 6 extra bits
// between the passes, SIMD where the processor has it). Writes the frame at `width` × `height`
// into `out` (width × height × 3 or 4 bytes, rows packed): a plain copy at the same size, else
// resampled. The intermediate rows are kept per thread between calls: a fresh block each frame
// costs its page faults again. With threads above 1 both passes are shared out in bands of rows
// (a large picture someone waits on); the result is the same.
void resample_pixels(const PixelsView& source, std::uint32_t width, std::uint32_t height,
                     PixelOrder order, ResampleLayout layout, std::uint8_t* out,
                     unsigned threads = 1, ResizeFilter filter = ResizeFilter::triangle);

}  // namespace halcyra::platform
