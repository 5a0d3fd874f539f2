// Frames of the remote-desktop connection: a 4-byte big-endian body length, then the message
// as compact JSON. The same framing runs over a direct connection and a relayed one.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "features/remote_desktop/protocol/message.hpp"

namespace halcyra::remote_desktop {

inline constexpr std::size_t kMaxFrameBody = 8 * 1024 * 1024;
// The largest frame a peer may send before it has authenticated: a "hello" needs far less.
inline constexpr std::size_t kMaxHelloFrameBody = 8 * 1024;

// The 4 header bytes and the body. Throws util::Error "编码消息失败: …" or "消息过大".
std::string encode_frame(const DesktopMessage& message);

// Writes one whole frame to a connected socket (blocking). Throws util::Error: "消息过大"
// before anything is written, "发送消息失败: " and the system's text when the socket fails.
void write_desktop_frame(int fd, const DesktopMessage& message);
// Writes bytes that are already a frame (or several).
void write_frame_bytes(int fd, std::string_view bytes);

// A frame body read as a message. Throws util::Error "解析消息失败: " and the reader's text.
DesktopMessage rd_parse_frame_body(std::string_view body);

// Takes frames off the reading half of a socket. A read under a deadline that passes first
// gives none and keeps what has arrived, so the next read continues the same frame.
class FrameReader {
 public:
  explicit FrameReader(int fd) : fd_(fd) {}
  // Over a socket of which `already_read` was taken before (by the listener that judged the
  // first frame complete): those bytes are read first.
  FrameReader(int fd, std::string already_read) : fd_(fd), buffer_(std::move(already_read)) {}

  // The largest frame body taken from now on; a longer one is "消息长度非法" as soon as its
  // length arrives.
  void limit(std::size_t max_body) { max_body_ = max_body; }

  // Throws util::Error: "消息长度非法", "连接已关闭", "解析消息失败: …".
  DesktopMessage read();
  std::optional<DesktopMessage> read_for(std::chrono::milliseconds timeout);
  // Waits without a time limit for a whole frame, or until `wake_fd` is readable (a session's
  // stop): none then. A session's reader sleeps this way, on its socket and its stop only.
  std::optional<DesktopMessage> read_or_wake(int wake_fd);

  // Bytes received past the last whole frame (for a connection handed to another reader).
  const std::string& buffered() const { return buffer_; }

 private:
  std::optional<DesktopMessage> read_until(std::optional<std::chrono::steady_clock::time_point>,
                                          int wake_fd = -1);
  std::optional<DesktopMessage> take_frame();

  int fd_;
  std::string buffer_;
  std::size_t max_body_ = kMaxFrameBody;
};

}  // namespace halcyra::remote_desktop
