// Finding a template image on the primary screen and acting there with synthetic mouse input
// (XTest), for the desktop nodes of workflows.
//
// A search scores every candidate position by the correlation of the grey values ((R+G+B)/3)
// of the template's pixels whose alpha is at least 16 with the screen's pixels under them,
// after bringing the screen's longer side down to 1280 (template alike) and, above 1,000,000
// screen pixels, trying every second row and column only. The best score, the first in scan
// order on ties, is found when it reaches the confidence (limited to 0.5 … 1.0).
//
// The sums of the screen come from summed-area tables (an opaque template) or per-row prefix
// sums over the template's opaque runs, the cross term of 32 neighbouring positions at once
// from a vectorised integer multiply-add over the template's values; all are exact, so the scores
// are the exact correlations, and the few positions within reach of the best are scored again the
// plain way so that the result is the plain scan's to the last bit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/image/image_codec.hpp"

namespace halcyra::rpa_triggers {

struct ScreenTemplateMatch {
  bool found = false;
  std::int32_t x = 0;  // left edge of the best match, in screen pixels
  std::int32_t y = 0;
  std::uint32_t width = 0;  // the template as stored
  std::uint32_t height = 0;
};

struct ScreenPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// Both images 8-bit RGBA; the screen's alpha is not read.
ScreenTemplateMatch match_template(const platform::RgbaImage& screen,
                                   const platform::RgbaImage& templ, float confidence);
// The same by scoring every position in full the plain way: the reference of the tests and
// the benchmark.
ScreenTemplateMatch match_template_plain(const platform::RgbaImage& screen,
                                         const platform::RgbaImage& templ, float confidence);

// The primary monitor of DISPLAY as RGBA ("截屏失败: …"), and the monitor's origin on the
// desktop, which matches and mouse positions are offset by.
platform::RgbaImage capture_primary_screen(ScreenPoint* origin = nullptr);

// Reads the template ("读取模板图失败: …"), captures the screen and searches.
ScreenTemplateMatch screen_template_search(const std::filesystem::path& templ, float confidence);
// Searches until found, then answers the match; a timeout of 0 is 1 ms, an interval of at
// most 50 ms is 50 ms; "等待图像超时：屏幕上未找到模板" past the deadline (looked at after
// each search).
ScreenTemplateMatch wait_for_template(const std::filesystem::path& templ, float confidence,
                                      std::uint64_t timeout_ms, std::uint64_t interval_ms);
// One search, then the mouse at the match's centre; "屏幕上未找到模板图像" without a match.
ScreenPoint mouse_on_template(const std::filesystem::path& templ, float confidence,
                              const std::string& button, std::uint32_t count);
ScreenPoint hover_template(const std::filesystem::path& templ, float confidence);
ScreenPoint drag_template(const std::filesystem::path& templ, float confidence, std::int32_t x,
                          std::int32_t y);

// The real mouse ("鼠标操作失败: …"). A button text other than middle or right (any case)
// is the left one; a count of 0 clicks once; a wheel delta is in notches, positive away from
// the user, or to the right on the sideways wheel.
void move_cursor(std::int32_t x, std::int32_t y);
void mouse_click(std::int32_t x, std::int32_t y, const std::string& button, std::uint32_t count);
void mouse_drag(std::int32_t x, std::int32_t y, std::int32_t end_x, std::int32_t end_y);
void mouse_wheel(std::int32_t delta, bool horizontal);

}  // namespace halcyra::rpa_triggers
