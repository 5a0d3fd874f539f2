#include "features/remote_desktop/service/whiteboard.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "app/app.hpp"

namespace halcyra::remote_desktop {
namespace {

struct Pixel {
  std::int64_t x;
  std::int64_t y;
};

Pixel to_pixel(const WhitePoint& p, std::uint32_t width, std::uint32_t height) {
  auto scale = [](double v, std::uint32_t size) {
    if (std::isnan(v)) v = 0;
    return static_cast<std::int64_t>(std::clamp(v, 0.0, 1.0) * (size - 1));
  };
  return {scale(p.x, width), scale(p.y, height)};
}

void paint(std::span<std::uint8_t> rgb, std::uint32_t width, std::uint32_t height, Pixel centre) {
  for (std::int64_t dy = -1; dy <= 1; ++dy)
    for (std::int64_t dx = -1; dx <= 1; ++dx) {
      const std::int64_t x = centre.x + dx, y = centre.y + dy;
      if (x < 0 || y < 0 || x >= std::int64_t{width} || y >= std::int64_t{height}) continue;
      const std::size_t at =
          (static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)) * 3;
      if (at + 2 >= rgb.size()) continue;
      rgb[at] = 255;
      rgb[at + 1] = 48;
      rgb[at + 2] = 48;
    }
}

// Bresenham's walk from a to b, both ends included.
void line(std::span<std::uint8_t> rgb, std::uint32_t width, std::uint32_t height, Pixel a,
          Pixel b) {
  const std::int64_t dx = std::llabs(b.x - a.x), dy = std::llabs(b.y - a.y);
  const std::int64_t sx = a.x < b.x ? 1 : -1, sy = a.y < b.y ? 1 : -1;
  std::int64_t error = dx - dy;
  while (true) {
    paint(rgb, width, height, a);
    if (a.x == b.x && a.y == b.y) break;
    const std::int64_t twice = 2 * error;
    if (twice >= -dy) {
      error -= dy;
      a.x += sx;
    }
    if (twice <= dx) {
      error += dx;
      a.y += sy;
    }
  }
}

}  // namespace

Whiteboard& Whiteboard::of(app::App& app) { return app.state_or_make<Whiteboard>(); }

void Whiteboard::apply(app::App& app, bool clear, std::vector<WhitePoint> points) {
  std::size_t count = 0;
  {
    std::lock_guard lock(mutex_);
    ++revision_;
    if (clear) strokes_.clear();
    if (points.size() >= 2) strokes_.push_back(std::move(points));
    if (strokes_.size() > kWhiteboardMaxStrokes)
      strokes_.erase(strokes_.begin(),
                     strokes_.begin() + static_cast<std::ptrdiff_t>(strokes_.size() -
                                                                     kWhiteboardMaxStrokes));
    count = strokes_.size();
  }
  app.emit("remote-desktop:white", json::Json{{"count", count}});
}

void Whiteboard::draw(std::span<std::uint8_t> rgb, std::uint32_t width, std::uint32_t height) {
  std::vector<std::vector<WhitePoint>> strokes;
  {
    std::lock_guard lock(mutex_);
    if (strokes_.empty()) return;
    strokes = strokes_;
  }
  if (width < 2 || height < 2) return;
  for (const auto& stroke : strokes)
    for (std::size_t i = 1; i < stroke.size(); ++i)
      line(rgb, width, height, to_pixel(stroke[i - 1], width, height),
           to_pixel(stroke[i], width, height));
}

void Whiteboard::clear() {
  std::lock_guard lock(mutex_);
  ++revision_;
  strokes_.clear();
}

std::uint64_t Whiteboard::revision() {
  std::lock_guard lock(mutex_);
  return revision_;
}

std::size_t Whiteboard::count() {
  std::lock_guard lock(mutex_);
  return strokes_.size();
}

}  // namespace halcyra::remote_desktop
