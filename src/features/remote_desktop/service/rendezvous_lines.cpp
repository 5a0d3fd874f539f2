// The line protocol of the rendezvous service as its clients speak it: one JSON line each way,
// the connection to a configured ID server, and the client's relay request.
#include "features/remote_desktop/service/rendezvous.hpp"

#include <cerrno>
#include <exception>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "features/remote_desktop/service/rendezvous_internal.hpp"
#include "json/json.hpp"
#include "platform/serve/send_all.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/text.hpp"
#include "util/text_parse.hpp"

namespace halcyra::remote_desktop {

bool says_go(const std::string& line) { return line.find("\"go\"") != std::string::npos; }

std::string text_member(const json::Json& value, const char* key) {
  const json::Json* v = json::find_member(value, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

void send_id_line(int fd, std::string_view text) {
  std::string line(text);
  line += '\n';
  if (platform::send_all(fd, line)) return;
  if (errno != 0) throw util::Error("发送 ID 消息失败: " + util::os_error_text(errno));
  throw util::Error("发送 ID 消息失败: failed to write whole buffer");
}

std::string read_id_line(int fd) {
  std::string line;
  while (true) {
    char c = 0;
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw util::Error("读取 ID 消息失败: " + util::os_error_text(errno));
    if (n == 0) throw util::Error("ID 连接已关闭");
    if (c == '\r') continue;
    if (c == '\n') break;
    line += c;
    if (line.size() > kLineLimit) throw util::Error("ID 消息过长");
  }
  if (!util::is_valid_utf8(line)) throw util::Error("ID 消息不是文本: invalid utf-8 sequence");
  return line;
}

// Text with a colon is taken as it stands, other text gets the default port; the result is a
// host, a colon and a decimal port, an IPv6 literal in brackets. A host that cannot be one (a
// bare IPv6 address keeps its colons) resolves to no address.
int connect_id_server(const std::string& address) {
  constexpr const char* kNoAddress = "连接 ID 服务器失败: could not resolve to any address";
  std::string target(util::trim_unicode(address));
  if (target.find(':') == std::string::npos) target += ":" + std::to_string(kIdServerPort);
  const auto colon = target.rfind(':');
  std::string host = target.substr(0, colon), port = target.substr(colon + 1);
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  if (!util::parse_port(port, true)) throw util::Error("连接 ID 服务器失败: invalid port value");
  if (!bracketed && host.find(':') != std::string::npos) throw util::Error(kNoAddress);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (bracketed ? AI_NUMERICHOST : 0);
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    if (rc == EAI_NONAME || rc == EAI_NODATA) throw util::Error(kNoAddress);
    throw util::Error(std::string("连接 ID 服务器失败: ") + ::gai_strerror(rc));
  }
  if (!found) throw util::Error(kNoAddress);
  std::string last;
  int fd = -1;
  for (addrinfo* a = found; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    last = util::os_error_text(errno);
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  if (fd < 0) throw util::Error("连接 ID 服务器失败: " + last);
  return fd;
}

int rd_id_relay_request(const std::string& server, const std::string& device_id) {
  int fd = connect_id_server(server);
  platform::set_no_delay(fd);
  try {
    json::Json request = json::Json::object();
    request["op"] = "relay";
    request["id"] = device_id;
    send_id_line(fd, json::dump(request));
    std::string line = read_id_line(fd);
    if (says_go(line)) return fd;
    std::string text = line;
    try {
      json::Json answer = json::parse(line);
      if (const json::Json* m = answer.is_object() ? json::find_member(answer, "message") : nullptr;
          m && m->is_string())
        text = m->get<std::string>();
    } catch (const std::exception&) {
    }
    throw util::Error(text);
  } catch (...) {
    ::close(fd);
    throw;
  }
}

}  // namespace halcyra::remote_desktop
