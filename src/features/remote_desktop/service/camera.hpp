// The host's camera in place of its screen: ffmpeg streams the first video4linux camera as
// Motion JPEG on its standard output; a reader keeps the newest whole picture, which the
// screen capture sends instead of the screen while the camera is on.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/child_process.hpp"
#include "platform/process/pipe_reader.hpp"
#include "features/remote_desktop/service/workers.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::remote_desktop {

inline constexpr std::size_t kCameraBufferLimit = 2'000'000;

// The arguments after the program: the listing of video4linux sources, and the stream of one
// device (960 pixels wide, quality 8, Motion JPEG on standard output).
std::vector<std::string> camera_list_args();
std::vector<std::string> camera_stream_args(const std::string& device);
// The first device the listing names (a "/dev/…" path), or none.
std::optional<std::string> camera_device_from_listing(std::string_view listing);

// Cuts a Motion JPEG byte stream into pictures: each complete picture, from its start marker
// (FF D8) through its end marker (FF D9), is handed out; bytes before a start marker go with it.
class MjpegSplitter {
 public:
  // Appends bytes and answers the pictures completed by them, in order.
  std::vector<std::string> feed(std::string_view bytes);
  std::size_t buffered() const { return buffer_.size(); }

 private:
  std::string buffer_;
};

class HostCamera {
 public:
  explicit HostCamera(app::App& app) : app_(app) {}
  ~HostCamera();
  static HostCamera& of(app::App& app);

  // The ffmpeg to run: a name looked up on PATH, or a path.
  std::string program = "ffmpeg";

  // Starts streaming the first camera; nothing when already on. Throws util::Error
  // "列出摄像头失败: …", "没有找到摄像头", "找不到 ffmpeg，摄像头需要本机已安装 ffmpeg",
  // "启动摄像头失败: …".
  void start();
  // Stops the stream and drops the last picture.
  void stop();
  bool on() const { return on_; }
  // The newest picture while the camera is on.
  std::optional<std::string> latest_frame();

 private:
  void read_frames(int fd, std::shared_ptr<platform::ChildEndWatch> end,
                   std::uint64_t generation);
  void watch_errors(int fd, std::shared_ptr<platform::ChildEndWatch> end,
                    std::uint64_t generation);

  app::App& app_;
  std::atomic<bool> on_{false};
  std::atomic<std::uint64_t> generation_{0};  // one per start and stop
  std::mutex child_mutex_;
  std::unique_ptr<platform::ChildProcess> child_;
  std::mutex frame_mutex_;
  std::optional<std::string> latest_;
  WorkerSet readers_;  // last: joined before the fields above go
};

}  // namespace halcyra::remote_desktop
