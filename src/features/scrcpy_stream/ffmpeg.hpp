// Where the ffmpeg program is, for the Android stream work (recording, and later decoding and
// playback). Searched again on every call.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace halcyra::scrcpy_stream {

// The first regular file named "ffmpeg" (then "ffmpeg.exe") in a PATH directory, in PATH
// order, then "/opt/homebrew/bin/ffmpeg", then "/usr/local/bin/ffmpeg"; the hit as built
// (not resolved further). None when nothing is found.
std::optional<std::filesystem::path> find_ffmpeg();

// The same search over a given PATH value (none: PATH unset) and fixed locations.
std::optional<std::filesystem::path> find_ffmpeg_in(
    const std::optional<std::string>& path_value,
    const std::vector<std::filesystem::path>& fixed_locations);

}  // namespace halcyra::scrcpy_stream
