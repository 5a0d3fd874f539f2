// Image scaling with a triangle filter (a tent as wide as the scale on each side), in fixed
// point: rows first into 16-bit values, then columns. Used for screen pictures sent to viewers,
// previews and the screen searched for a template.
#pragma once

#include <cstddef>
#include <cstdint>

namespace halcyra::platform {

// A 4-byte-per-pixel image, rows `stride` bytes apart.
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

// Writes the image at `width` × `height` into `out` (width × height × 3 or 4 bytes, rows
// packed): a plain copy at the same size, else resampled. Meant for scaling down; enlarging
// works (the taps then span two source pixels). The intermediate rows are kept per thread
// between calls: a fresh block each frame costs its page faults again. With threads above 1
// both passes are shared out in bands of rows (a large picture someone waits on); the result
// is the same.
void resample_pixels(const PixelsView& source, std::uint32_t width, std::uint32_t height,
                     PixelOrder order, ResampleLayout layout, std::uint8_t* out,
                     unsigned threads = 1);

}  // namespace halcyra::platform
