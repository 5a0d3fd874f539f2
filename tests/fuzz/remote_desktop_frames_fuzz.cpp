// Fuzz target: the remote-desktop frame reader, over a socket as a peer's bytes arrive, and
// the frame body parser on the input itself.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string_view>

#include "features/remote_desktop/protocol/frame.hpp"
#include "util/error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace rd = halcyra::remote_desktop;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  try {
    (void)rd::encode_frame(rd::rd_parse_frame_body(input));
  } catch (const halcyra::util::Error&) {
  }
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  int room = 1 << 20;
  ::setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  ::setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  std::size_t sent = 0;
  while (sent < size) {
    ssize_t n = ::send(pair[1], data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(pair[1], SHUT_WR);
  rd::FrameReader reader(pair[0]);
  try {
    for (int frames = 0; frames < 1000; ++frames) (void)rd::encode_frame(reader.read());
  } catch (const halcyra::util::Error&) {
  }
  ::close(pair[0]);
  ::close(pair[1]);
  return 0;
}
