// Media fixtures made by ffmpeg and the streams of a file as ffprobe sees them, for the
// recording tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process/child_process.hpp"
#include "util/text.hpp"

namespace halcyra::testing {

// Runs ffmpeg with the arguments; fails the test with its complaint.
inline void make_media(std::vector<std::string> args) {
  args.insert(args.begin(), {"ffmpeg", "-y", "-hide_banner", "-loglevel", "error"});
  auto result = platform::run_capture(args);
  ASSERT_EQ(result.exit_code, 0) << result.stderr_text;
}

// "codec_name,codec_type,packets" per stream, one line each; empty when ffprobe cannot read
// the file as media.
inline std::string probe_streams(const std::filesystem::path& file) {
  auto result = platform::run_capture({"ffprobe", "-v", "error", "-count_packets", "-show_entries",
                                       "stream=codec_name,codec_type,nb_read_packets", "-of",
                                       "csv=p=0", file.string()});
  if (result.exit_code != 0) return {};
  // Side data (a rotation) adds empty columns after the three asked for.
  std::string lines;
  for (auto line : util::split(result.stdout_text, '\n')) {
    while (!line.empty() && line.back() == ',') line.remove_suffix(1);
    if (!line.empty()) lines += std::string(line) + "\n";
  }
  return lines;
}

// The packet count of the first stream of a probe line ("h264,video,12" gives 12).
inline int probe_packets(const std::string& line) {
  auto comma = line.rfind(',');
  return comma == std::string::npos ? 0 : std::atoi(line.c_str() + comma + 1);
}

}  // namespace halcyra::testing
