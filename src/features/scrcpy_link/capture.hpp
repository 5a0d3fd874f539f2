// The device's screen: full screenshots (PNG), the small preview kept per device across
// restarts, saving bytes the front end holds, and one screen recording at a time saved as MP4
// or GIF through ffmpeg.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "features/scrcpy_link/reply.hpp"
#include "features/scrcpy_link/wireless.hpp"

namespace halcyra::scrcpy_link {

// "adb exec-out screencap -p" as PNG bytes, read whole up to adb::kAdbPictureBudget. Throws
// util::Error with the user's text (past the budget the runner's text naming it).
std::string capture_device_png(app::App& app, const AdbTarget& target, const std::string& serial);

LinkReply screencap_reply(app::App& app, const AdbTarget& target, const std::string& serial);
LinkReply device_preview(app::App& app, const AdbTarget& target, const std::string& serial,
                         bool refresh);
LinkReply save_bytes(const std::string& path, const std::string& data_base64);

// The preview's size: 240 wide (239 where rounding gives it), the screen's aspect kept.
inline constexpr std::uint32_t kPreviewWidth = 240;
struct PreviewSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
PreviewSize preview_size(std::uint32_t width, std::uint32_t height);
// The PNG screenshot as the preview's JPEG (quality 80). Throws util::Error
// "解码截屏失败: …" or "生成预览失败: …".
std::string preview_jpeg(const std::string& png);

// The file name a serial's preview is kept under: the serial with "/" and NUL made "_" (a
// serial is outside input), then ".jpg".
std::string preview_file_name(const std::string& serial);

LinkReply record_start(app::App& app, const AdbTarget& target, const std::string& serial);
LinkReply record_stop(app::App& app, const std::string& path, std::optional<std::uint32_t> fps);

}  // namespace halcyra::scrcpy_link
