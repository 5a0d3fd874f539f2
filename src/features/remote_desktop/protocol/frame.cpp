#include "features/remote_desktop/protocol/frame.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/out_of_memory.hpp"
#include "platform/serve/send_all.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"

namespace halcyra::remote_desktop {
std::string encode_frame(const DesktopMessage& message) {
  std::string body;
  try {
    body = encode_message(message);
  } catch (const std::exception& e) {
    throw util::Error(std::string("编码消息失败: ") + app::failure_text(e));
  }
  if (body.size() > kMaxFrameBody) throw util::Error("消息过大");
  const auto length = static_cast<std::uint32_t>(body.size());
  std::string frame;
  frame.reserve(4 + body.size());
  frame += static_cast<char>((length >> 24) & 0xff);
  frame += static_cast<char>((length >> 16) & 0xff);
  frame += static_cast<char>((length >> 8) & 0xff);
  frame += static_cast<char>(length & 0xff);
  frame += body;
  return frame;
}

void write_frame_bytes(int fd, std::string_view bytes) {
  if (platform::send_all(fd, bytes)) return;
  if (errno != 0) throw util::Error("发送消息失败: " + util::os_error_text(errno));
  throw util::Error("发送消息失败: failed to write whole buffer");
}

void write_desktop_frame(int fd, const DesktopMessage& message) {
  write_frame_bytes(fd, encode_frame(message));
}

DesktopMessage rd_parse_frame_body(std::string_view body) {
  try {
    return parse_message(body);
  } catch (const std::exception& e) {
    throw util::Error(std::string("解析消息失败: ") + app::failure_text(e));
  }
}

std::optional<DesktopMessage> FrameReader::take_frame() {
  if (buffer_.size() < 4) return std::nullopt;
  const auto* b = reinterpret_cast<const unsigned char*>(buffer_.data());
  const std::uint32_t length = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                               (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
  if (length == 0 || length > max_body_) throw util::Error("消息长度非法");
  if (buffer_.size() < 4 + std::size_t{length}) return std::nullopt;
  std::string body = buffer_.substr(4, length);
  buffer_.erase(0, 4 + std::size_t{length});
  return rd_parse_frame_body(body);
}

std::optional<DesktopMessage> FrameReader::read_until(
    std::optional<std::chrono::steady_clock::time_point> deadline, int wake_fd) {
  char chunk[65536];
  while (true) {
    if (auto message = take_frame()) return message;
    if (deadline || wake_fd >= 0) {
      int wait_ms = -1;
      if (deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            *deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        wait_ms = static_cast<int>(left.count());
      }
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      int r = ::poll(p, wake_fd >= 0 ? 2 : 1, wait_ms);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) throw util::Error("连接已关闭");
      if (r == 0) return std::nullopt;
      if (wake_fd >= 0 && (p[1].revents & POLLIN) && !(p[0].revents & (POLLIN | POLLHUP)))
        return std::nullopt;
    }
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw util::Error("连接已关闭");
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

DesktopMessage FrameReader::read() { return *read_until(std::nullopt); }

std::optional<DesktopMessage> FrameReader::read_for(std::chrono::milliseconds timeout) {
  return read_until(std::chrono::steady_clock::now() + timeout);
}

std::optional<DesktopMessage> FrameReader::read_or_wake(int wake_fd) {
  return read_until(std::nullopt, wake_fd);
}

}  // namespace halcyra::remote_desktop
