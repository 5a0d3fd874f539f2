// Showing a file in the desktop's file manager, and saving single video frames as images
// through ffmpeg.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"

namespace halcyra::zulk_fs {

struct VideoFrameResult {
  bool success = false;
  std::string video_path;
  std::string image_path;
  std::optional<std::string> file_name;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::string> error;
};

VideoFrameResult video_thumbnail(const std::string& video_path, const std::string& image_path);
VideoFrameResult ffmpeg_extract_frame(const std::string& video_path, const std::string& image_path,
                                      double time_sec);

// Asks the file manager to show the file selected (the FreeDesktop FileManager1 interface on
// the session bus, through gdbus or dbus-send); when no file manager answers, opens the
// parent folder with xdg-open. Throws util::Error with the failure's text.
void show_in_folder(const std::string& file_path);

}  // namespace halcyra::zulk_fs

HALCYRA_RECORD(halcyra::zulk_fs::VideoFrameResult, "VideoFrameResult",
               field("success", &T::success), field("video_path", &T::video_path),
               field("image_path", &T::image_path), field("file_name", &T::file_name),
               field("width", &T::width), field("height", &T::height), field("error", &T::error));
