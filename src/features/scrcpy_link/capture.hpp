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

// The bytes from the first PNG signature on; what a device prints before it is dropped.
// None when there is no signature.
std::optional<std::string> png_from_output(const std::string& bytes);
// "adb exec-out screencap -p" as PNG bytes. Throws util::Error with the user's text.
std::string capture_device_png(app::App& app, const AdbTarget& target, const std::string& serial);

LinkReply screencap_reply(app::App& app, const AdbTarget& target, const std::string& serial);
LinkReply device_preview(app::App& app, const AdbTarget& target, const std::string& serial, bool refresh);
LinkReply save_bytes(const std::string& path, const std::string& data_base64);

// The file name a serial's preview is kept under: the serial with "/" and NUL made "_" (a
// serial is outside input), then ".jpg".
std::string preview_file_name(const std::string& serial);

LinkReply record_start(app::App& app, const AdbTarget& target, const std::string& serial);
LinkReply record_stop(app::App& app, const std::string& path, std::optional<std::uint32_t> fps);

}  // namespace halcyra::scrcpy_link
