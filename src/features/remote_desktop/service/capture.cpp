#include "features/remote_desktop/service/capture.hpp"

#include <algorithm>
#include <cmath>
#include <exception>

#include "platform/jpeg_encoder.hpp"
#include "platform/screen_capture.hpp"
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

namespace {

// Per output position of one axis: the first source position and its fixed-point weights
// (summing to 1 << 14), a triangle as wide as the scale on each side.
struct Taps {
  std::vector<std::uint32_t> start;
  std::vector<std::uint32_t> offset;  // into weights; offset[i + 1] - offset[i] taps
  std::vector<std::int32_t> weights;
};

Taps triangle_taps(std::uint32_t source, std::uint32_t target) {
  Taps t;
  const double scale = static_cast<double>(source) / target;
  const double support = std::max(1.0, scale);
  t.offset.push_back(0);
  std::vector<double> w;
  for (std::uint32_t i = 0; i < target; ++i) {
    const double centre = (i + 0.5) * scale;
    const auto first = static_cast<std::int64_t>(std::max(0.0, std::floor(centre - support)));
    const auto last = std::min<std::int64_t>(source - 1, static_cast<std::int64_t>(std::ceil(centre + support)));
    w.clear();
    double sum = 0;
    for (std::int64_t s = first; s <= last; ++s) {
      const double v = std::max(0.0, 1.0 - std::abs((s + 0.5 - centre) / support));
      w.push_back(v);
      sum += v;
    }
    std::int32_t given = 0;
    std::size_t biggest = 0;
    for (std::size_t k = 0; k < w.size(); ++k) {
      const auto q = static_cast<std::int32_t>(std::lround(w[k] / sum * 16384));
      t.weights.push_back(q);
      given += q;
      if (w[k] > w[biggest]) biggest = k;
    }
    t.weights[t.offset.back() + biggest] += 16384 - given;  // exact sum keeps flat areas flat
    t.start.push_back(static_cast<std::uint32_t>(first));
    t.offset.push_back(static_cast<std::uint32_t>(t.weights.size()));
  }
  return t;
}

}  // namespace

RgbPicture to_rgb(const platform::ScreenPixels& pixels, std::uint32_t width,
                  std::uint32_t height) {
  RgbPicture out;
  out.width = width;
  out.height = height;
  out.pixels.resize(std::size_t{width} * height * 3);
  std::uint8_t* o = out.pixels.data();
  if (width == pixels.width && height == pixels.height) {
    for (std::uint32_t y = 0; y < height; ++y) {
      const std::uint8_t* p = pixels.data + pixels.stride * y;
      for (std::uint32_t x = 0; x < width; ++x, p += 4, o += 3) {
        o[0] = p[2];
        o[1] = p[1];
        o[2] = p[0];
      }
    }
    return out;
  }
  // Rows first into 16-bit values with 6 extra bits, then columns.
  const Taps across = triangle_taps(pixels.width, width);
  const Taps down = triangle_taps(pixels.height, height);
  std::vector<std::uint16_t> rows(std::size_t{width} * pixels.height * 3);
  for (std::uint32_t y = 0; y < pixels.height; ++y) {
    const std::uint8_t* line = pixels.data + pixels.stride * y;
    std::uint16_t* r = rows.data() + std::size_t{width} * 3 * y;
    for (std::uint32_t x = 0; x < width; ++x, r += 3) {
      std::int32_t red = 0, green = 0, blue = 0;
      const std::uint8_t* p = line + std::size_t{across.start[x]} * 4;
      for (std::uint32_t k = across.offset[x]; k < across.offset[x + 1]; ++k, p += 4) {
        const std::int32_t w = across.weights[k];
        blue += p[0] * w;
        green += p[1] * w;
        red += p[2] * w;
      }
      r[0] = static_cast<std::uint16_t>((red + 128) >> 8);
      r[1] = static_cast<std::uint16_t>((green + 128) >> 8);
      r[2] = static_cast<std::uint16_t>((blue + 128) >> 8);
    }
  }
  const std::size_t row_values = std::size_t{width} * 3;
  // At most 16320 × 16384 in total per value: 32 bits suffice.
  std::vector<std::int32_t> sums(row_values);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::fill(sums.begin(), sums.end(), 1 << 19);
    for (std::uint32_t k = down.offset[y]; k < down.offset[y + 1]; ++k) {
      const std::int32_t w = down.weights[k];
      const std::uint16_t* r =
          rows.data() + row_values * (down.start[y] + (k - down.offset[y]));
      std::int32_t* sum = sums.data();
      for (std::size_t i = 0; i < row_values; ++i) sum[i] += r[i] * w;
    }
    std::uint8_t* line = o + row_values * y;
    for (std::size_t i = 0; i < row_values; ++i)
      line[i] = static_cast<std::uint8_t>(std::clamp(sums[i] >> 20, 0, 255));
  }
  return out;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> jpeg_picture_size(std::string_view jpeg) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(jpeg[i]); };
  auto u16 = [&](std::size_t i) { return static_cast<std::uint32_t>(byte(i) << 8 | byte(i + 1)); };
  if (jpeg.size() < 10) return std::nullopt;
  std::size_t i = 0;
  while (i + 9 < jpeg.size()) {
    if (byte(i) != 0xFF) {
      ++i;
      continue;
    }
    const std::uint8_t m = byte(i + 1);
    if (m == 0xC0 || m == 0xC2) return std::make_pair(u16(i + 7), u16(i + 5));
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD9)) {
      i += 2;
      continue;
    }
    if (i + 3 >= jpeg.size()) break;
    i += std::max<std::uint32_t>(u16(i + 2), 2) + 2;
  }
  return std::nullopt;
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
    throw util::Error(std::string("读取显示器失败: ") + e.what());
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
    return failed(std::string("读取显示器失败: ") + e.what());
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
    return failed(std::string("抓取屏幕失败: ") + e.what() + "。macOS 需要允许屏幕录制");
  }
  const auto [width, height] = scaled_size(pixels.width, pixels.height, max_width);
  RgbPicture picture = to_rgb(pixels, width, height);
  if (overlay) overlay(picture);
  // Compared before encoding: an unchanged screen costs the copy and a comparison, not a JPEG.
  if (!send_next_ && width == last_width_ && height == last_height_ &&
      picture.pixels == last_pixels_)
    return {};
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
  CaptureOutcome outcome;
  outcome.kind = CaptureOutcome::Kind::frame;
  outcome.frame = {std::move(jpeg), rect, width, height};
  return outcome;
}

}  // namespace halcyra::remote_desktop
