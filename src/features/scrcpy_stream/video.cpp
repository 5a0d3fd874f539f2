#include "features/scrcpy_stream/video.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "app/events.hpp"
#include "features/scrcpy_stream/annexb.hpp"
#include "features/scrcpy_stream/ffmpeg.hpp"
#include "features/scrcpy_stream/recorder.hpp"

namespace halcyra::scrcpy_stream {

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kMaxPacket = 0x800000;

bool set_blocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

bool set_read_timeout(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

enum class ReadEnd { Done, Closed, Failed };

// Reads exactly n bytes. Closed: the stream ended first; Failed: errno holds the reason.
ReadEnd read_exact(int fd, char* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = ::recv(fd, out + done, n - done, 0);
    if (r == 0) return ReadEnd::Closed;
    if (r < 0) {
      if (errno == EINTR) continue;
      return ReadEnd::Failed;
    }
    done += static_cast<std::size_t>(r);
  }
  return ReadEnd::Done;
}

std::string errno_text() { return std::strerror(errno); }

std::optional<std::string> read_video_codec_id(int fd, std::string& id) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  char buf[4];
  std::size_t have = 0;
  while (have < 4) {
    ssize_t r = ::recv(fd, buf + have, 4 - have, 0);
    if (r == 0) return std::string("读取视频编码失败: 视频连接已关闭");
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT) {
        if (std::chrono::steady_clock::now() >= deadline)
          return std::string("读取视频编码失败: 等待视频编码超时");
        std::this_thread::sleep_for(20ms);
        continue;
      }
      return "读取视频编码失败: " + errno_text();
    }
    have += static_cast<std::size_t>(r);
  }
  id.assign(buf, 4);
  return std::nullopt;
}

std::string hex_of(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::optional<std::string> run_stream(app::App& app, const VideoStreamInput& input) {
  const bool passthrough = input.playback && input.h264_delivery;
  const bool jpeg = input.playback && !input.h264_delivery;
  if (jpeg && !find_ffmpeg()) return std::string("找不到 ffmpeg，无法解码画面。");
  if (!set_blocking(input.fd)) return "设置视频连接为阻塞失败: " + errno_text();
  if (!set_read_timeout(input.fd, 20s)) return "设置视频读超时失败: " + errno_text();
  std::string id;
  if (passthrough) {
    char buf[4];
    switch (read_exact(input.fd, buf, 4)) {
      case ReadEnd::Closed:
        return std::string("读取视频编码失败: 视频连接已关闭");
      case ReadEnd::Failed:
        return "读取视频编码失败: " + errno_text();
      case ReadEnd::Done:
        id.assign(buf, 4);
    }
  } else if (auto error = read_video_codec_id(input.fd, id)) {
    return error;
  }
  if (!set_read_timeout(input.fd, 0ms)) return "取消视频读超时失败: " + errno_text();
  if (passthrough && id != "h264") return std::string("H.264 模式只接收 h264 画面。");
  auto name = video_codec_name(id);
  if (!name) return "暂不解码该视频编码: " + hex_of(id);
  recorder_register_video(app, input.scid, *name);
  // Delivery to the front end (H.264 events, JPEG frames) is not built yet: every mode feeds
  // the recorder the way the record-only mode does.
  return video_record_only_loop(app, input.fd, input.scid, *name == "h264",
                                *name == "av1" || *name == "vp8" || *name == "vp9");
}

}  // namespace

std::optional<std::string> video_codec_name(std::string_view id) {
  if (id == "h264") return "h264";
  if (id == "h265") return "hevc";
  if (id == std::string_view("\0av1", 4)) return "av1";
  if (id == std::string_view("\0vp8", 4)) return "vp8";
  if (id == std::string_view("\0vp9", 4)) return "vp9";
  return std::nullopt;
}

std::optional<std::string> video_record_only_loop(app::App& app, int fd, const std::string& scid,
                                                  bool h264, bool not_annexb) {
  std::size_t nal_length_size = 4;
  std::string pending;
  for (;;) {
    unsigned char header[12];
    switch (read_exact(fd, reinterpret_cast<char*>(header), 12)) {
      case ReadEnd::Closed:
        return std::nullopt;
      case ReadEnd::Failed:
        return "读取视频包失败: " + errno_text();
      case ReadEnd::Done:
        break;
    }
    if (header[0] & 0x80) continue;  // a session header: the size, no payload
    const bool config = header[0] & 0x40;
    std::uint32_t length = (std::uint32_t(header[8]) << 24) | (std::uint32_t(header[9]) << 16) |
                           (std::uint32_t(header[10]) << 8) | header[11];
    if (length == 0 || length > kMaxPacket) return "视频包长度无效: " + std::to_string(length);
    std::string payload(length, '\0');
    switch (read_exact(fd, payload.data(), length)) {
      case ReadEnd::Closed:
        return std::string("读取视频数据失败: 视频连接已关闭");
      case ReadEnd::Failed:
        return "读取视频数据失败: " + errno_text();
      case ReadEnd::Done:
        break;
    }
    std::string chunk;
    if (not_annexb) {
      chunk = std::move(payload);
    } else {
      chunk = config && h264 && static_cast<unsigned char>(payload[0]) == 1
                  ? avcc_config_to_annexb(payload, nal_length_size)
                  : packet_to_annexb(payload, nal_length_size);
      if (chunk.empty()) continue;
      if (config) {
        recorder_set_video_config(app, scid, chunk);
        pending = std::move(chunk);
        continue;
      }
    }
    if (!pending.empty()) recorder_push_video(app, scid, pending);
    recorder_push_video(app, scid, chunk);
    pending.clear();
  }
}

void video_stream_thread(app::App& app, VideoStreamInput input) {
  auto& threads = VideoThreads::of(app);
  ++threads.running;
  if (auto message = run_stream(app, input)) {
    try {
      app.events().emit("scrcpy:video-error", json::Json{{"scid", input.scid}, {"message", *message}});
    } catch (...) {
    }
  }
  ::close(input.fd);
  --threads.running;
}

}  // namespace halcyra::scrcpy_stream
