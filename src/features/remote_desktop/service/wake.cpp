#include "features/remote_desktop/service/wake.hpp"

#include <cctype>
#include <cerrno>

#include "platform/serve/broadcast_socket.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/text_parse.hpp"

namespace halcyra::remote_desktop {

std::string wake_packet(std::string_view mac) {
  std::string digits;
  for (char c : mac)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  if (digits.size() != 12) throw util::Error("MAC 地址无效");
  std::string address;
  for (std::size_t i = 0; i < 12; i += 2)
    address += static_cast<char>(util::parse_hex_uint64(digits.substr(i, 2), 255).value_or(0));
  std::string packet(6, '\xff');
  for (int i = 0; i < 16; ++i) packet += address;
  return packet;
}

void remote_desktop_wake(std::string_view mac) {
  const std::string packet = wake_packet(mac);
  platform::BroadcastSocket socket = platform::open_broadcast_socket(0);
  if (socket.failure == platform::BroadcastSocket::Failure::Bind)
    throw util::Error("打开唤醒端口失败: " + util::os_error_text(socket.error));
  if (socket.failure == platform::BroadcastSocket::Failure::Broadcast)
    throw util::Error("打开广播失败: " + util::os_error_text(socket.error));
  if (!platform::send_broadcast(socket.fd.get(), packet, 9))
    throw util::Error("发送唤醒包失败: " + util::os_error_text(errno));
}

}  // namespace halcyra::remote_desktop
