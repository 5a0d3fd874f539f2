#include "features/remote_desktop/service/wake.hpp"

#include <cctype>
#include <cerrno>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    std::string text = "打开唤醒端口失败: " + util::os_error_text(errno);
    if (fd >= 0) ::close(fd);
    throw util::Error(text);
  }
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) {
    std::string text = "打开广播失败: " + util::os_error_text(errno);
    ::close(fd);
    throw util::Error(text);
  }
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  target.sin_port = htons(9);
  if (::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&target),
               sizeof target) < 0) {
    std::string text = "发送唤醒包失败: " + util::os_error_text(errno);
    ::close(fd);
    throw util::Error(text);
  }
  ::close(fd);
}

}  // namespace halcyra::remote_desktop
