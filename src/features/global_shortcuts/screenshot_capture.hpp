// Where the screenshot shortcuts get their capture: the media subsystem's take_screenshot.
// That subsystem fills the slot when it is built; until then a capture fails with a logged
// text that says so.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/json.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::global_shortcuts {

struct ScreenshotBounds {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

struct ScreenshotOptions {
  std::optional<std::string> type;    // "fullscreen" when absent, or "region"
  std::optional<std::string> format;  // "png" when absent
  std::optional<ScreenshotBounds> bounds;
};

// Answers the JSON value describing the stored capture, or throws app::AppError.
using TakeScreenshot = json::Json (*)(app::App& app, const ScreenshotOptions& options);

void set_take_screenshot(TakeScreenshot capture);

inline constexpr const char* kCaptureUnavailableText =
    "screenshot capture is not available in this build (the media subsystem is not built)";

// Calls the capture in the slot; with an empty slot logs and throws AppError variant Message
// with kCaptureUnavailableText.
json::Json take_screenshot(app::App& app, const ScreenshotOptions& options);

}  // namespace halcyra::global_shortcuts
