#include "features/scrcpy_stream/ffmpeg.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include "util/text.hpp"

namespace halcyra::scrcpy_stream {

namespace fs = std::filesystem;

std::optional<fs::path> find_ffmpeg_in(const std::optional<std::string>& path_value,
                                       const std::vector<fs::path>& fixed_locations) {
  auto is_hit = [](const fs::path& candidate) {
    std::error_code ec;
    return fs::is_regular_file(candidate, ec);
  };
  if (path_value && util::is_valid_utf8(*path_value)) {
    for (const auto& dir : util::split(*path_value, ':')) {
      for (const char* name : {"ffmpeg", "ffmpeg.exe"}) {
        auto candidate = fs::path(dir) / name;
        if (is_hit(candidate)) return candidate;
      }
    }
  }
  for (const auto& candidate : fixed_locations)
    if (is_hit(candidate)) return candidate;
  return std::nullopt;
}

std::optional<fs::path> find_ffmpeg() {
  const char* path = std::getenv("PATH");
  return find_ffmpeg_in(path ? std::optional<std::string>(path) : std::nullopt,
                        {"/opt/homebrew/bin/ffmpeg", "/usr/local/bin/ffmpeg"});
}

}  // namespace halcyra::scrcpy_stream
