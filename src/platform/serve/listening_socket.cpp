#include "platform/serve/listening_socket.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace halcyra::platform {

namespace {

// Makes, binds and listens on one address; the socket, or an invalid one with errno set and
// `failed` naming the call.
util::UniqueFd listen_at(const sockaddr* address, socklen_t length, const ListenOptions& options,
                         const char*& failed) {
  failed = nullptr;
  int type = SOCK_STREAM | SOCK_CLOEXEC | (options.nonblocking ? SOCK_NONBLOCK : 0);
  util::UniqueFd fd(::socket(address->sa_family, type, 0));
  auto fail = [&](const char* call) {
    const int error = errno;
    fd.reset();
    errno = error;
    failed = call;
    return util::UniqueFd();
  };
  if (!fd.valid()) return fail("socket");
  int yes = 1;
  if (options.reuse_address && address->sa_family != AF_UNIX &&
      ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0)
    return fail("setsockopt");
  if (::bind(fd.get(), address, length) != 0) return fail("bind");
  if (::listen(fd.get(), options.backlog) != 0) return fail("listen");
  return fd;
}

std::uint16_t bound_port(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port);
  return 0;
}

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// The addresses to try for host:port: a written-out address as it stands (no resolver), else
// what the resolver gives; none, with `not_found` set, when the host has none.
std::vector<Address> addresses_of(const std::string& host, std::uint16_t port,
                                  const ListenOptions& options, std::string& not_found) {
  std::vector<Address> out;
  auto add = [&](const void* address, socklen_t length) {
    Address& a = out.emplace_back();
    std::memcpy(&a.storage, address, length);
    a.length = length;
  };
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(port);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(port);
  if (!host.empty() && ::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    add(&v4, sizeof v4);
    return out;
  }
  if (!host.empty() && options.family != AF_INET &&
      ::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
    add(&v6, sizeof v6);
    return out;
  }
  if (options.numeric_host) {
    not_found = "not an address";
    return out;
  }
  addrinfo hints{};
  hints.ai_family = options.family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), std::to_string(port).c_str(),
                               &hints, &found);
  if (rc != 0) {
    not_found = ::gai_strerror(rc);
    return out;
  }
  for (addrinfo* a = found; a; a = a->ai_next)
    if (a->ai_addrlen <= sizeof(sockaddr_storage)) add(a->ai_addr, a->ai_addrlen);
  ::freeaddrinfo(found);
  return out;
}

}  // namespace

Listening listen_tcp(const std::string& host, std::uint16_t port, const ListenOptions& options) {
  Listening result;
  for (const Address& a : addresses_of(host, port, options, result.not_found)) {
    result.fd = listen_at(reinterpret_cast<const sockaddr*>(&a.storage), a.length, options,
                          result.failed_call);
    if (result.fd.valid()) {
      result.error = 0;
      result.port = bound_port(result.fd.get());
      return result;
    }
    result.error = errno;
  }
  return result;
}

Listening listen_local(const sockaddr* address, socklen_t length, const ListenOptions& options) {
  Listening result;
  result.fd = listen_at(address, length, options, result.failed_call);
  if (!result.fd.valid()) result.error = errno;
  return result;
}

}  // namespace halcyra::platform
