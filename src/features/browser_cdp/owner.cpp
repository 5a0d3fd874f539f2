#include "features/browser_cdp/owner.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace halcyra::browser_cdp {

namespace {

// One line of /proc/net/tcp or tcp6: local and remote "ADDRESS:PORT" in hex, state, uid.
struct SocketLine {
  std::string local_address;
  std::uint16_t local_port = 0;
  std::string remote_address;
  std::uint16_t remote_port = 0;
  unsigned state = 0;
  uid_t uid = 0;
};

constexpr unsigned kListen = 0x0A;

bool split_endpoint(const std::string& text, std::string& address, std::uint16_t& port) {
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  address = text.substr(0, colon);
  try {
    port = static_cast<std::uint16_t>(std::stoul(text.substr(colon + 1), nullptr, 16));
  } catch (const std::invalid_argument&) {
    return false;
  } catch (const std::out_of_range&) {
    return false;
  }
  return true;
}

// Calls each with every socket both tables list; stops when it answers true.
void for_each_socket(const std::function<bool(const SocketLine&)>& each) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits;
      unsigned long uid = 0;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid))
        continue;
      SocketLine s;
      if (!split_endpoint(local, s.local_address, s.local_port) ||
          !split_endpoint(remote, s.remote_address, s.remote_port))
        continue;
      try {
        s.state = static_cast<unsigned>(std::stoul(state, nullptr, 16));
      } catch (const std::exception&) {
        continue;
      }
      s.uid = static_cast<uid_t>(uid);
      if (each(s)) return;
    }
  }
}

// A listening address (hex, as the tables write it) that a loopback connection may reach.
bool reaches_loopback(const std::string& hex) {
  if (hex == "00000000" || hex == "00000000000000000000000000000000") return true;  // any
  if (hex.size() == 8) return hex.substr(6) == "7F";  // 127.x.x.x, in host order
  if (hex == "00000000000000000000000001000000") return true;  // ::1
  return hex.starts_with("0000000000000000FFFF0000") && hex.substr(30) == "7F";  // ::ffff:127.x
}

}  // namespace

bool is_loopback_address(std::string_view address) {
  std::string text(address);
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

std::optional<uid_t> loopback_peer_uid(std::uint16_t near_port, std::uint16_t far_port) {
  std::optional<uid_t> owner;
  for_each_socket([&](const SocketLine& s) {
    if (s.state == kListen || s.local_port != far_port || s.remote_port != near_port) return false;
    owner = s.uid;
    return true;
  });
  return owner;
}

std::optional<uid_t> loopback_listener_uid(std::uint16_t port) {
  std::optional<uid_t> owner;
  for_each_socket([&](const SocketLine& s) {
    if (s.state != kListen || s.local_port != port || !reaches_loopback(s.local_address))
      return false;
    // Another's listener among several on the port is what counts.
    if (!owner || s.uid != ::geteuid()) owner = s.uid;
    return s.uid != ::geteuid();
  });
  return owner;
}

std::string foreign_peer_refusal(std::uint16_t near_port, std::uint16_t far_port) {
  const std::optional<uid_t> owner = loopback_peer_uid(near_port, far_port);
  if (owner && *owner == ::geteuid()) return {};
  const std::string port = std::to_string(far_port);
  if (!owner) return "无法确认端口 " + port + " 上的浏览器调试服务属于当前用户，已拒绝连接";
  return "端口 " + port + " 上的浏览器调试服务属于另一个用户（uid " + std::to_string(*owner) +
         "），已拒绝连接";
}

}  // namespace halcyra::browser_cdp
