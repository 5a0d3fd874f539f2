// Recording the pictures received from the host: an AVI file with one Motion JPEG stream at
// 10 frames per second, every received JPEG written as it is. At most 1800 frames a file;
// frames of another size than the first are left out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace halcyra::app {
class App;
}

namespace halcyra::remote_desktop {

inline constexpr std::uint32_t kRecordingFrameLimit = 1800;
inline constexpr std::size_t kAviHeaderSize = 224;

// The 224-byte header for pictures of width x height, the counts and sizes left 0.
std::string avi_header(std::uint32_t width, std::uint32_t height);

class SessionRecording {
 public:
  explicit SessionRecording(app::App& app);
  ~SessionRecording();
  static SessionRecording& of(app::App& app);

  // Arms a new file "remote-<milliseconds>.avi" in "remote-desktop/recordings" of the data
  // folder. Throws util::Error "已经在录制", "创建录制目录失败: …", "创建录制文件失败: …".
  void start();
  // One received picture; dropped when nothing records. Failures are reported as
  // "remote-desktop:error"; the file is finished at the frame limit with a notice.
  void record_frame(std::string_view jpeg, std::uint32_t width, std::uint32_t height);
  // Ends the recording: the finished file's path, or none when nothing was recording, no frame
  // was written (the empty file is removed) or finishing failed.
  std::optional<std::filesystem::path> stop();
  bool recording();

 private:
  enum class Phase { Idle, Armed, Writing };
  struct State {
    Phase phase = Phase::Idle;
    std::filesystem::path path;
    int fd = -1;
    std::string index;
    std::uint32_t frame_count = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
  };
  static std::optional<std::filesystem::path> finish(State state);

  app::App& app_;
  std::filesystem::path folder_;
  std::mutex mutex_;  // held while one frame is written
  State state_;
};

}  // namespace halcyra::remote_desktop
