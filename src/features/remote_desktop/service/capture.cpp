#include "features/remote_desktop/service/capture.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>

#include "app/out_of_memory.hpp"
#include "platform/image/jpeg_encoder.hpp"
#include "platform/image/resize.hpp"
#include "platform/desktop/screen_capture.hpp"
#include "util/error.hpp"

namespace halcyra::remote_desktop {

std::pair<std::uint32_t, std::uint32_t> scaled_size(std::uint32_t width, std::uint32_t height,
                                                    std::uint32_t max_width) {
  const std::uint32_t limit = std::clamp<std::uint32_t>(max_width, 320, 4096);
  if (width <= limit || width == 0 || height == 0) return {width, height};
  const std::uint64_t box_height = std::max<std::uint64_t>(
      1, std::uint64_t{limit} * height / width);
  const double r = std::min(static_cast<double>(limit) / width,
                            static_cast<double>(box_height) / height);
  auto side = [r](std::uint32_t v) {
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::llround(v * r)));
  };
  return {side(width), side(height)};
}


RgbPicture to_rgb(const platform::ScreenPixels& pixels, std::uint32_t width, std::uint32_t height) {
  RgbPicture out;
  out.width = width;
  out.height = height;
  out.pixels.resize(std::size_t{width} * height * 3);
  platform::resample_pixels({pixels.data, pixels.stride, pixels.width, pixels.height}, width,
                            height, platform::PixelOrder::bgrx, platform::ResampleLayout::rgb,
                            out.pixels.data());
  return out;
}

ScreenCapture::ScreenCapture() = default;
ScreenCapture::~ScreenCapture() = default;

void ScreenCapture::reset_capture_state() {
  selected_display_ = kAutomatic;
  send_next_ = true;
}

void ScreenCapture::release_screen() {
  std::lock_guard lock(screen_mutex_);
  screen_.reset();
}

std::vector<DisplayInfo> ScreenCapture::list_displays() {
  std::vector<platform::ScreenMonitor> monitors;
  try {
    platform::X11Screen screen;  // a connection of its own: the capture loop's is busy
    monitors = screen.monitors();
  } catch (const std::exception& e) {
    throw util::Error(std::string("读取显示器失败: ") + app::failure_text(e));
  }
  std::vector<DisplayInfo> list;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const auto& m = monitors[i];
    list.push_back({Usize{i},
                    m.name.empty() ? "显示器 " + std::to_string(i + 1) : m.name, m.width,
                    m.height, m.primary});
  }
  return list;
}

CaptureOutcome ScreenCapture::capture_frame(std::uint32_t max_width) {
  auto failed = [](std::string text) {
    CaptureOutcome outcome;
    outcome.kind = CaptureOutcome::Kind::error;
    outcome.error = std::move(text);
    return outcome;
  };
  std::lock_guard lock(screen_mutex_);
  std::vector<platform::ScreenMonitor> monitors;
  try {
    if (!screen_) screen_ = std::make_unique<platform::X11Screen>();
    monitors = screen_->monitors();
  } catch (const std::exception& e) {
    screen_.reset();  // opened afresh next time
    return failed(std::string("读取显示器失败: ") + app::failure_text(e));
  }
  if (monitors.empty()) return failed("没有可用显示器");
  std::size_t primary = 0;
  for (std::size_t i = 0; i < monitors.size(); ++i)
    if (monitors[i].primary) {
      primary = i;
      break;
    }
  const std::uint64_t selected = selected_display_;
  const auto& chosen = monitors[selected < monitors.size() ? selected : primary];
  DisplayRect rect{chosen.x, chosen.y, std::max<std::uint32_t>(chosen.width, 1),
                   std::max<std::uint32_t>(chosen.height, 1)};

  if (camera_frame) {
    if (auto jpeg = camera_frame()) {
      send_next_ = true;  // the screen's next picture replaces the camera's on the viewer
      CaptureOutcome outcome;
      outcome.kind = CaptureOutcome::Kind::frame;
      auto size = jpeg_picture_size(*jpeg).value_or(std::make_pair(rect.width, rect.height));
      outcome.frame = {std::move(*jpeg), rect, size.first, size.second};
      return outcome;
    }
  }

  platform::ScreenPixels pixels;
  try {
    pixels = screen_->grab(rect.x, rect.y, rect.width, rect.height);
  } catch (const std::exception& e) {
    screen_.reset();
    return failed(std::string("抓取屏幕失败: ") + app::failure_text(e) + "。macOS 需要允许屏幕录制");
  }
  const auto [width, height] = scaled_size(pixels.width, pixels.height, max_width);
  const std::size_t screen_row = std::size_t{pixels.width} * 4;
  // What the overlay draws is known to be the same only by its revision (none: no overlay).
  const bool revision_known = !overlay || overlay_revision;
  const std::uint64_t revision = overlay && overlay_revision ? overlay_revision() : 0;
  // The screen's own pixels first: an unchanged screen costs the copy and a comparison, not
  // a conversion.
  if (!send_next_ && revision_known && revision == last_overlay_revision_ &&
      pixels.width == last_screen_width_ && pixels.height == last_screen_height_ &&
      width == last_width_ && height == last_height_ &&
      last_screen_.size() == screen_row * pixels.height) {
    bool same = true;
    for (std::uint32_t y = 0; same && y < pixels.height; ++y)
      same = std::memcmp(pixels.data + pixels.stride * y, last_screen_.data() + screen_row * y,
                         screen_row) == 0;
    if (same) return {};
  }
  RgbPicture picture = to_rgb(pixels, width, height);
  if (overlay) overlay(picture);
  // Compared before encoding: an unchanged screen costs the copy and a comparison, not a JPEG.
  auto remember_screen = [&] {
    last_screen_.resize(screen_row * pixels.height);
    for (std::uint32_t y = 0; y < pixels.height; ++y)
      std::memcpy(last_screen_.data() + screen_row * y, pixels.data + pixels.stride * y,
                  screen_row);
    last_screen_width_ = pixels.width;
    last_screen_height_ = pixels.height;
    last_overlay_revision_ = revision;
  };
  if (!send_next_ && width == last_width_ && height == last_height_ &&
      picture.pixels == last_pixels_) {
    remember_screen();  // the same picture from other pixels (the padding bytes, say)
    return {};
  }
  std::string jpeg;
  try {
    jpeg = platform::encode_jpeg_rgb(picture.pixels.data(), width, height, kJpegQuality);
  } catch (const std::exception&) {
    return failed("编码画面失败");
  }
  send_next_ = false;
  last_width_ = width;
  last_height_ = height;
  last_pixels_ = std::move(picture.pixels);
  remember_screen();
  CaptureOutcome outcome;
  outcome.kind = CaptureOutcome::Kind::frame;
  outcome.frame = {std::move(jpeg), rect, width, height};
  return outcome;
}

}  // namespace halcyra::remote_desktop
