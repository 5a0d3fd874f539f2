#include "features/global_shortcuts/screenshot_capture.hpp"

#include <atomic>

#include "app/errors.hpp"
#include "app/log.hpp"

namespace halcyra::global_shortcuts {

namespace {
std::atomic<TakeScreenshot> g_take_screenshot{nullptr};
}

void set_take_screenshot(TakeScreenshot capture) {
  g_take_screenshot = capture;
}

json::Json take_screenshot(app::App& app, const ScreenshotOptions& options) {
  TakeScreenshot capture = g_take_screenshot.load();
  if (!capture) {
    app::log::warn(std::string("screenshot from global shortcut failed: ") +
                   kCaptureUnavailableText);
    throw app::AppError::message(kCaptureUnavailableText);
  }
  return capture(app, options);
}

}  // namespace halcyra::global_shortcuts
