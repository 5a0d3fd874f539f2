// Completing and checking the start options against each other and the device's API level,
// choosing the streams, and building the scrcpy server's key=value arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "features/scrcpy/options.hpp"

namespace halcyra::scrcpy {

// The trimmed text of a text option, or none when it is absent or blank.
std::optional<std::string> trimmed_option_text(const std::optional<std::string>& option);

// maxFps defaults to 120; outside "jpeg" mode the codec is always h264.
void complete_start_options(ScrcpyStartOptions& options);

// The message of the first failing check, or none.
std::optional<std::string> check_start_options(const ScrcpyStartOptions& options,
                                               std::uint32_t api_level);

struct StreamChoice {
  bool video = true;
  bool audio = true;
  bool control = true;
};
inline constexpr const char* kNoStreamText = "视频、音频、控制至少留一个。";
// Throws util::Error with kNoStreamText when nothing is left.
StreamChoice choose_streams(const ScrcpyStartOptions& options, std::uint32_t api_level);

std::vector<std::string> build_server_arguments(const ScrcpyStartOptions& options,
                                                const std::string& scid, bool tunnel_forward,
                                                const StreamChoice& streams);

// One argument quoted for the device's POSIX shell (unchanged when it needs no quoting).
std::string quote_for_device_shell(const std::string& item);

// An unsigned 16-bit decimal port: an optional "+", then digits.
std::optional<std::uint16_t> parse_port(std::string_view text);

}  // namespace halcyra::scrcpy
