// A server's name looked up under a connect's limit: the lookup runs on a thread of its own
// and the connect waits for it only while its limit holds.
#include <netdb.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "features/db_client/connect_wait.hpp"
#include "util/error.hpp"

namespace halcyra::db_client {

namespace {

struct Lookup {
  std::mutex mutex;
  bool done = false;
  int rc = 0;
  std::vector<ResolvedAddress> found;
  util::UniqueFd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
};

int look_up(const std::string& host, const std::string& port, int flags,
            std::vector<ResolvedAddress>& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) return rc;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    ResolvedAddress r;
    std::memcpy(&r.address, a->ai_addr, a->ai_addrlen);
    r.length = a->ai_addrlen;
    r.family = a->ai_family;
    r.socktype = a->ai_socktype;
    r.protocol = a->ai_protocol;
    out.push_back(r);
  }
  ::freeaddrinfo(found);
  return 0;
}

}  // namespace

std::string ResolvedAddress::text() const {
  char host[NI_MAXHOST] = {};
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, nullptr,
                    0, NI_NUMERICHOST) != 0)
    return {};
  return host;
}

std::vector<ResolvedAddress> resolve_within(const std::string& host, std::uint16_t port,
                                            const ConnectLimit& limit) {
  const std::string service = std::to_string(port);
  std::vector<ResolvedAddress> out;
  // An address given as such needs no lookup.
  if (look_up(host, service, AI_NUMERICHOST, out) == 0) return out;
  if (limit.stop.stop_requested()) throw util::Error(kConnectEnded);
  auto lookup = std::make_shared<Lookup>();
  if (!lookup->wake.valid()) {
    const int rc = look_up(host, service, 0, out);
    if (rc != 0) throw LookupFailed(rc);
    return out;
  }
  try {
    // The thread owns what it fills; a connect that stopped waiting leaves it to end with the
    // resolver's own time-outs, holding nothing of the connect's.
    std::thread([lookup, host, service] {
      std::vector<ResolvedAddress> found;
      const int rc = look_up(host, service, 0, found);
      std::lock_guard hold(lookup->mutex);
      lookup->rc = rc;
      lookup->found = std::move(found);
      lookup->done = true;
      std::uint64_t one = 1;
      (void)!::write(lookup->wake.get(), &one, sizeof one);
    }).detach();
  } catch (const std::system_error&) {
    const int rc = look_up(host, service, 0, out);  // no thread to be had: looked up here
    if (rc != 0) throw LookupFailed(rc);
    return out;
  }
  ConnectWait waits(limit);
  for (;;) {
    {
      std::lock_guard hold(lookup->mutex);
      if (lookup->done) {
        if (lookup->rc != 0) throw LookupFailed(lookup->rc);
        return std::move(lookup->found);
      }
    }
    std::optional<short> happened = waits.wait(lookup->wake.get(), POLLIN, -1);
    if (!happened) {
      if (limit.stop.stop_requested()) throw util::Error(kConnectEnded);
      throw LookupFailed(EAI_AGAIN);  // the connect's time-out passed first
    }
  }
}

}  // namespace halcyra::db_client
