// The host's pictures for the viewer: the display the viewer selected (the primary one by
// default) copied, scaled down to the width limit, compared with the last picture sent and,
// only when it changed, encoded as one JPEG. While the camera is on its newest picture is
// sent in place of the screen.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/remote_desktop/protocol/message.hpp"
#include "platform/image/jpeg_encoder.hpp"

namespace halcyra::platform {
struct ScreenPixels;
class X11Screen;
}  // namespace halcyra::platform

namespace halcyra::remote_desktop {

// A display's area in desktop pixels. Empty until a picture of the display gives it, so input
// that comes before the first picture is refused, not mapped into a made-up corner.
struct DisplayRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const DisplayRect&, const DisplayRect&) = default;
};

struct CapturedFrame {
  std::string jpeg;
  DisplayRect rect;
  std::uint32_t imageWidth = 0;
  std::uint32_t imageHeight = 0;
};

struct CaptureOutcome {
  enum class Kind { frame, unchanged, error };
  Kind kind = Kind::unchanged;
  CapturedFrame frame;  // kind frame
  std::string error;    // kind error
};

// A packed RGB picture, 3 bytes a pixel, rows top to bottom.
struct RgbPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

inline constexpr int kJpegQuality = 76;

// The size a picture is sent at under a width limit (clamped to 320..4096): scaled down,
// keeping its aspect ratio, when wider; never enlarged.
std::pair<std::uint32_t, std::uint32_t> scaled_size(std::uint32_t width, std::uint32_t height,
                                                    std::uint32_t max_width);
// The screen pixels at that size as RGB, resampled with a triangle filter when smaller.
RgbPicture to_rgb(const platform::ScreenPixels& pixels, std::uint32_t width, std::uint32_t height);
using platform::jpeg_picture_size;

class ScreenCapture {
 public:
  static constexpr std::uint64_t kAutomatic = std::numeric_limits<std::uint64_t>::max();

  ScreenCapture();
  ~ScreenCapture();

  // One picture of the chosen display under the width limit. Blocking; one call at a time.
  CaptureOutcome capture_frame(std::uint32_t max_width);
  // The displays in the system's order. Throws util::Error ("读取显示器失败: ...").
  std::vector<DisplayInfo> list_displays();
  // Stored as given; an index past the last display falls back to the primary one.
  void select_display(std::uint64_t index) { selected_display_ = index; }
  // A new session starts on the primary display and its first picture is always sent.
  void reset_capture_state();
  // Closes the screen connection the capture keeps between ticks (at the end of a stream).
  void release_screen();

  // Where the camera and the whiteboard plug in: the camera's newest JPEG while it is on,
  // and strokes drawn into each screen picture before it is compared and encoded.
  std::function<std::optional<std::string>()> camera_frame;
  std::function<void(RgbPicture&)> overlay;
  // The overlay's revision: while it and the screen's pixels stay the same, a tick stops
  // before converting. Without it, a tick with an overlay always converts and compares.
  std::function<std::uint64_t()> overlay_revision;

 private:
  std::atomic<std::uint64_t> selected_display_{kAutomatic};
  // The last picture encoded, compared in full with the next: a sampled fingerprint of the
  // pixels misses small changes such as a typed character, and its stride can fall on one
  // colour channel only.
  std::vector<std::uint8_t> last_pixels_;
  std::uint32_t last_width_ = 0;
  std::uint32_t last_height_ = 0;
  // The screen's pixels (4 bytes each, rows packed) of the last picture encoded, and the
  // overlay's revision then: compared first, before any conversion.
  std::vector<std::uint8_t> last_screen_;
  std::uint32_t last_screen_width_ = 0;
  std::uint32_t last_screen_height_ = 0;
  std::uint64_t last_overlay_revision_ = 0;
  std::atomic<bool> send_next_{true};
  std::mutex screen_mutex_;  // the open screen below, kept between ticks
  std::unique_ptr<platform::X11Screen> screen_;
};

}  // namespace halcyra::remote_desktop
