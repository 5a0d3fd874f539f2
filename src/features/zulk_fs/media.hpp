// Showing a file in the desktop's file manager, and saving single video frames as images
// through ffmpeg.
#pragma once

#include <chrono>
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

// How long one frame extraction may take, every run of ffmpeg and ffprobe it makes together
// (media::kMediaProbeLimit, the frame decode's bound): past it the run is ended with its tree
// and the reply's error is "NAME 运行超过 60 秒未完成，已终止：" and what the program said.
inline constexpr std::chrono::milliseconds kFrameCallLimit{std::chrono::seconds(60)};
// How long the file manager may take to answer a show-in-folder before the folder is opened
// by the desktop instead (D-Bus's own default wait for a method's reply).
inline constexpr std::chrono::milliseconds kShowInFolderLimit{std::chrono::seconds(25)};

// stop_fd (a descriptor readable once the caller is gone, platform::StopFd; -1 for none) ends
// the extraction's run with its tree; the reply's error then says so.
VideoFrameResult video_thumbnail(const std::string& video_path, const std::string& image_path,
                                 int stop_fd = -1);
VideoFrameResult ffmpeg_extract_frame(const std::string& video_path, const std::string& image_path,
                                      double time_sec, int stop_fd = -1);

// Asks the file manager to show the file selected (the FreeDesktop FileManager1 interface on
// the session bus, through gdbus or dbus-send); when no file manager answers, opens the
// parent folder with xdg-open, started detached (the desktop's, outliving the call). The file
// manager's answer is waited for at most kShowInFolderLimit, and no longer than the caller stays
// (stop_fd, as for the frames: platform::ChildStoppedError, nothing opened). Throws util::Error
// with the failure's text.
void show_in_folder(const std::string& file_path, int stop_fd = -1);

}  // namespace halcyra::zulk_fs

HALCYRA_RECORD(halcyra::zulk_fs::VideoFrameResult, "VideoFrameResult",
               field("success", &T::success), field("video_path", &T::video_path),
               field("image_path", &T::image_path), field("file_name", &T::file_name),
               field("width", &T::width), field("height", &T::height), field("error", &T::error));
