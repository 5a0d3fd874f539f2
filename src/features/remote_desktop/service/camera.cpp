#include "features/remote_desktop/service/camera.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <system_error>

#include "app/app.hpp"
#include "platform/process/start_failure.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/text.hpp"

namespace halcyra::remote_desktop {

namespace {
// The longest the camera listing may take before ffmpeg is ended.
constexpr std::chrono::milliseconds kCameraListLimit{10000};
}  // namespace

std::vector<std::string> camera_list_args() { return {"-hide_banner", "-sources", "v4l2"}; }

std::vector<std::string> camera_stream_args(const std::string& device) {
  return {"-hide_banner", "-loglevel", "error", "-fflags", "nobuffer", "-f",    "v4l2",
          "-i",           device,      "-vf",   "scale=960:-1", "-q:v", "8",   "-f",
          "mjpeg",        "pipe:1"};
}

std::optional<std::string> camera_device_from_listing(std::string_view listing) {
  // ffmpeg lists each source on a line of its own: an optional "*" for the default, the
  // device path, then its name in brackets.
  for (std::string_view line : util::split(listing, '\n')) {
    auto at = line.find("/dev/");
    if (at == std::string_view::npos) continue;
    std::string_view rest = line.substr(at);
    auto end = rest.find_first_of(" \t\r[");
    std::string device(rest.substr(0, end));
    if (device.size() > 5) return device;
  }
  return std::nullopt;
}

std::vector<std::string> MjpegSplitter::feed(std::string_view bytes) {
  std::vector<std::string> pictures;
  buffer_.append(bytes);
  while (true) {
    auto start = buffer_.find("\xFF\xD8");
    if (start == std::string::npos) break;
    auto end = buffer_.find("\xFF\xD9", start + 2);
    if (end == std::string::npos) break;
    pictures.push_back(buffer_.substr(start, end + 2 - start));
    buffer_.erase(0, end + 2);
  }
  if (buffer_.size() > kCameraBufferLimit) buffer_.clear();  // no usable picture in sight
  return pictures;
}

HostCamera& HostCamera::of(app::App& app) { return app.state_or_make<HostCamera>(app); }

HostCamera::~HostCamera() {
  stop();
  readers_.stop();
}

void HostCamera::start() {
  if (on_) return;
  platform::ChildOptions list;
  list.argv = {program};
  for (auto& a : camera_list_args()) list.argv.push_back(a);
  platform::ChildResult listed;
  try {
    listed = platform::run_child_to_end(list, std::nullopt, kCameraListLimit);
  } catch (const std::system_error& e) {
    throw util::Error("列出摄像头失败: " + util::os_error_text(e.code()));
  }
  if (listed.timed_out)
    throw util::Error("列出摄像头失败: " +
                      platform::time_limit_failure_text(kCameraListLimit, listed.stderr_bytes,
                                                        listed.stdout_bytes));
  auto device = camera_device_from_listing(listed.stdout_bytes + "\n" + listed.stderr_bytes);
  if (!device) throw util::Error("没有找到摄像头");

  platform::ChildOptions stream;
  stream.argv = {program};
  for (auto& a : camera_stream_args(*device)) stream.argv.push_back(a);
  std::unique_ptr<platform::ChildProcess> child;
  try {
    child = std::make_unique<platform::ChildProcess>(platform::ChildProcess::spawn(stream));
  } catch (const std::system_error& e) {
    if (e.code().value() == ENOENT) throw util::Error("找不到 ffmpeg，摄像头需要本机已安装 ffmpeg");
    throw util::Error("启动摄像头失败: " + util::os_error_text(e.code()));
  }
  auto [out, err] = child->release_output_fds();
  if (out < 0) {
    if (err >= 0) ::close(err);
    throw util::Error("摄像头没有输出");
  }
  const pid_t child_pid = child->pid();
  const std::uint64_t generation = ++generation_;
  on_ = true;
  {
    std::lock_guard lock(child_mutex_);
    child_ = std::move(child);  // a stream that ended by itself is simply released
  }
  // The readers end with ffmpeg, whoever else holds its pipes.
  auto end = platform::ChildEndWatch::of(child_pid);
  readers_.spawn([this, fd = out, end, generation] { read_frames(fd, end, generation); });
  if (err >= 0)
    readers_.spawn([this, fd = err, end, generation] { watch_errors(fd, end, generation); });
}

void HostCamera::read_frames(int fd, std::shared_ptr<platform::ChildEndWatch> end,
                             std::uint64_t generation) {
  platform::ChildPipeReader pipe(fd, std::move(end));
  MjpegSplitter splitter;
  char buffer[16 * 1024];
  while (on_ && generation_ == generation) {
    ssize_t n = pipe.read(buffer, sizeof buffer);
    if (n <= 0) break;
    auto pictures = splitter.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
    if (pictures.empty()) continue;
    std::lock_guard lock(frame_mutex_);
    latest_ = std::move(pictures.back());
  }
  if (generation_ == generation) on_ = false;
}

void HostCamera::watch_errors(int fd, std::shared_ptr<platform::ChildEndWatch> end,
                              std::uint64_t generation) {
  std::string text;
  {
    platform::ChildPipeReader pipe(fd, std::move(end));
    char buffer[4096];
    for (ssize_t n; (n = pipe.read(buffer, sizeof buffer)) > 0;)
      text.append(buffer, static_cast<std::size_t>(n));
  }
  // Reported only when the stream stopped by itself, not through stop() or a newer start.
  if (generation_ != generation) return;
  on_ = false;
  std::string_view trimmed = util::trim_unicode(text);
  app_.emit("remote-desktop:error",
            json::Json(trimmed.empty() ? std::string("摄像头已停止")
                                       : "摄像头已停止: " + std::string(trimmed)));
}

void HostCamera::stop() {
  ++generation_;
  on_ = false;
  {
    std::lock_guard lock(frame_mutex_);
    latest_.reset();
  }
  std::unique_ptr<platform::ChildProcess> child;
  {
    std::lock_guard lock(child_mutex_);
    child = std::move(child_);
  }
  if (!child) return;
  child->kill_group(SIGKILL);
  try {
    child->wait();
  } catch (const std::system_error&) {
  }
}

std::optional<std::string> HostCamera::latest_frame() {
  if (!on_) return std::nullopt;
  std::lock_guard lock(frame_mutex_);
  return latest_;
}

}  // namespace halcyra::remote_desktop
