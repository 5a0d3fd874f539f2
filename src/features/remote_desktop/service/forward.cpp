#include "features/remote_desktop/service/forward.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "app/app.hpp"
#include "features/remote_desktop/service/host.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"

namespace halcyra::remote_desktop {

namespace {

// The addresses of host:port in the resolver's order; a host name is looked up only when
// `names`. False with the resolver's text on failure; false with none when a name needs a
// lookup that was not asked for.
bool resolve(const std::string& host, std::uint16_t port, bool names,
             std::vector<sockaddr_storage>& addresses, std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (names ? 0 : AI_NUMERICHOST);
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    if (!names && rc == EAI_NONAME) return false;
    error = rc == EAI_SYSTEM ? util::os_error_text(errno) : ::gai_strerror(rc);
    return false;
  }
  for (addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    sockaddr_storage address{};
    std::memcpy(&address, a->ai_addr, a->ai_addrlen);
    addresses.push_back(address);
  }
  ::freeaddrinfo(found);
  return true;
}

}  // namespace

HostForwarding::HostForwarding() : relay_(ForwardRelay::Options{}) {}

HostForwarding& HostForwarding::of(app::App& app) {
  const bool fresh = !app.has_state<HostForwarding>();
  HostForwarding& forwarding = app.state_or_make<HostForwarding>();
  if (fresh) app.on_shutdown([&forwarding] { forwarding.shutdown(); });
  return forwarding;
}

HostForwarding::~HostForwarding() { shutdown(); }

void HostForwarding::shutdown() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    lookups_.clear();
  }
  wanted_.notify_all();
  if (resolver_.joinable()) resolver_.join();
  relay_.stop();
}

void HostForwarding::open_target(const std::string& id, const std::string& host,
                                 std::uint16_t port, std::shared_ptr<OutgoingQueue> session) {
  // Short of descriptors the relay may not stand yet: the open fails as a connect would.
  if (!relay_.start()) {
    const std::string error = util::os_error_text(errno);
    if (session && session->push(msg::Error{"端口转发连接失败: " + error}))
      session->push(msg::PfClose{id});
    return;
  }
  auto link = relay_.open(
      id,
      [session](DesktopMessage& m, const std::shared_ptr<RoomWaiter>& room) {
        return session ? session->offer(m, room) : Offered::gone;
      },
      [session] { return session && !session->closed(); });
  std::vector<sockaddr_storage> addresses;
  std::string error;
  if (resolve(host, port, false, addresses, error) || !error.empty()) {
    relay_.connect(link, std::move(addresses), connect_timeout, std::move(error));
    return;
  }
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  lookups_.push_back([this, link, host, port, timeout = connect_timeout] {
    std::vector<sockaddr_storage> found;
    std::string failure;
    resolve(host, port, true, found, failure);
    relay_.connect(link, std::move(found), timeout, std::move(failure));
  });
  wanted_.notify_one();
  if (!resolver_.joinable()) resolver_ = std::thread([this] { look_up(); });
}

void HostForwarding::look_up() {
  std::unique_lock lock(mutex_);
  while (true) {
    wanted_.wait(lock, [this] { return stopping_ || !lookups_.empty(); });
    if (stopping_) return;
    auto job = std::move(lookups_.front());
    lookups_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

void HostForwarding::accept(const std::string& id, std::string_view data_base64) {
  std::string bytes;
  try {
    bytes = util::base64_decode(data_base64);
  } catch (const util::Error&) {
    return;
  }
  relay_.deliver(id, std::move(bytes));
}

void HostForwarding::close(const std::string& id) { relay_.close(id); }

void HostForwarding::stop_all() { relay_.close_all(); }

std::size_t HostForwarding::open_count() { return relay_.open_count(); }

}  // namespace halcyra::remote_desktop
