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
#include "features/scrcpy_stream/socket_io.hpp"
#include "features/scrcpy_stream/jpeg.hpp"
#include "features/scrcpy_stream/passthrough.hpp"
#include "features/scrcpy_stream/stream_threads.hpp"
#include "features/scrcpy_stream/recorder.hpp"

namespace halcyra::scrcpy_stream {

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kMaxPacket = 0x800000;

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
  std::optional<std::filesystem::path> ffmpeg;
  if (jpeg && !(ffmpeg = find_ffmpeg())) return std::string("找不到 ffmpeg，无法解码画面。");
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
  if (passthrough) {
    recorder_register_video(app, input.scid, "h264");
    return video_passthrough(app, input.fd, input.scid);
  }
  recorder_register_video(app, input.scid, *name);
  const bool h264 = *name == "h264";
  const bool not_annexb = *name == "av1" || *name == "vp8" || *name == "vp9";
  if (jpeg) return jpeg_pipeline(app, input, *ffmpeg, *name, h264, not_annexb);
  return video_record_only_loop(app, input.fd, input.scid, h264, not_annexb);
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

PacketRead read_video_packet(int fd, VideoPacket& packet, std::string& error) {
  for (;;) {
    switch (read_exact(fd, reinterpret_cast<char*>(packet.header), 12)) {
      case ReadEnd::Closed:
        return PacketRead::End;
      case ReadEnd::Failed:
        error = "读取视频包失败: " + errno_text();
        return PacketRead::Failed;
      case ReadEnd::Done:
        break;
    }
    const unsigned char* h = packet.header;
    auto u32 = [&](int at) {
      return (std::uint32_t(h[at]) << 24) | (std::uint32_t(h[at + 1]) << 16) |
             (std::uint32_t(h[at + 2]) << 8) | h[at + 3];
    };
    packet.session_header = h[0] & 0x80;
    packet.payload.clear();
    if (packet.session_header) {
      packet.width = u32(4);
      packet.height = u32(8);
      return PacketRead::Packet;
    }
    packet.config = h[0] & 0x40;
    packet.key_frame = h[0] & 0x20;
    packet.device_time = ((std::uint64_t(u32(0)) << 32) | u32(4)) & ((1ull << 61) - 1);
    const std::uint32_t length = u32(8);
    if (length == 0 || length > kMaxPacket) {
      error = "视频包长度无效: " + std::to_string(length);
      return PacketRead::Failed;
    }
    packet.payload.assign(length, '\0');
    switch (read_exact(fd, packet.payload.data(), length)) {
      case ReadEnd::Closed:
        error = "读取视频数据失败: 视频连接已关闭";
        return PacketRead::Failed;
      case ReadEnd::Failed:
        error = "读取视频数据失败: " + errno_text();
        return PacketRead::Failed;
      case ReadEnd::Done:
        return PacketRead::Packet;
    }
  }
}

std::string prepare_annexb(const VideoPacket& packet, bool h264, std::size_t& nal_length_size) {
  return packet.config && h264 && static_cast<unsigned char>(packet.payload[0]) == 1
             ? avcc_config_to_annexb(packet.payload, nal_length_size)
             : packet_to_annexb(packet.payload, nal_length_size);
}

std::optional<std::string> for_each_video_packet(
    int fd, const std::function<std::optional<std::string>(VideoPacket&)>& on_packet) {
  VideoPacket packet;
  std::string error;
  for (;;) {
    switch (read_video_packet(fd, packet, error)) {
      case PacketRead::End:
        return std::nullopt;
      case PacketRead::Failed:
        return error;
      case PacketRead::Packet:
        break;
    }
    if (auto stop = on_packet(packet)) return stop;
  }
}

std::optional<std::string> VideoChunker::take(VideoPacket& packet, const Deliver& deliver) {
  std::string chunk;
  if (not_annexb_) {
    chunk = std::move(packet.payload);
  } else {
    chunk = prepare_annexb(packet, h264_, nal_length_size_);
    if (chunk.empty()) return std::nullopt;
    if (packet.config) {
      recorder_set_video_config(app_, scid_, chunk);
      pending_ = std::move(chunk);
      return std::nullopt;
    }
  }
  if (!pending_.empty())
    if (auto e = deliver(pending_)) return e;
  if (auto e = deliver(chunk)) return e;
  pending_.clear();
  return std::nullopt;
}

std::optional<std::string> video_record_only_loop(app::App& app, int fd, const std::string& scid,
                                                  bool h264, bool not_annexb) {
  VideoChunker chunker(app, scid, h264, not_annexb);
  return for_each_video_packet(fd, [&](VideoPacket& packet) -> std::optional<std::string> {
    if (packet.session_header) return std::nullopt;
    return chunker.take(packet, [&](const std::string& bytes) -> std::optional<std::string> {
      recorder_push_video(app, scid, bytes);
      return std::nullopt;
    });
  });
}

void emit_video_error(app::App& app, const std::string& scid, const std::string& message) {
  try {
    app.events().emit("scrcpy:video-error", json::Json{{"scid", scid}, {"message", message}});
  } catch (...) {
  }
}

void run_video_stream(app::App& app, const VideoStreamInput& input) {
  auto& threads = VideoThreads::of(app);
  ++threads.running;
  if (auto message = run_stream(app, input)) emit_video_error(app, input.scid, *message);
  --threads.running;
}

void video_stream_thread(app::App& app, VideoStreamInput input) {
  run_video_stream(app, input);
  ::close(input.fd);
}

void start_video_stream(app::App& app, VideoStreamInput input) {
  const int fd = input.fd;
  const std::string scid = input.scid;
  StreamThreads::of(app).start(scid, fd, [&app, input = std::move(input)] {
    run_video_stream(app, input);
  });
}

}  // namespace halcyra::scrcpy_stream
