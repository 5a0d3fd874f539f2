#include "features/remote_desktop/service/client_forward.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "app/app.hpp"
#include "features/remote_desktop/service/host.hpp"
#include "platform/serve/loopback_listener.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace halcyra::remote_desktop {

ClientForwarding& ClientForwarding::of(app::App& app) {
  return app.state_or_make<ClientForwarding>(app);
}

ClientForwarding::ClientForwarding(app::App& app)
    : app_(app), relay_(ForwardRelay::Options{}) {
  // The relay stops talking to the session once the application goes, and is joined.
  app.on_shutdown([this] {
    closing_ = true;
    stop_all();
    relay_.stop();
  });
}

ClientForwarding::~ClientForwarding() {
  stop_all();
  relay_.stop();
}

std::uint16_t ClientForwarding::start(std::uint16_t local_port, const std::string& host,
                                      std::uint16_t port) {
  if (util::trim_unicode(host).empty() || port == 0) throw util::Error("转发目标无效");
  const auto failed = [local_port](int error) {
    return util::Error("监听 127.0.0.1:" + std::to_string(local_port) +
                       " 失败: " + util::os_error_text(error));
  };
  if (!relay_.start()) throw failed(errno);
  util::UniqueFd fd(platform::listen_on_loopback(local_port, SOMAXCONN));
  if (!fd.valid()) throw failed(errno);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  // The connection facility accepts; a plain forward takes each connection at once (the far
  // side may speak first) and only hands it to the relay, on the facility's own thread.
  auto self = std::make_shared<std::weak_ptr<platform::RawServer>>();
  auto server = std::make_shared<platform::RawServer>(
      [](std::string_view) { return platform::FirstMessage::Complete; },
      [this, host, port, self](platform::RawConnection c) {
        take(std::move(c), host, port, *self);
      },
      platform::run_in_place);
  *self = server;
  // The relay keeps each socket's place in the server's share; when the share is full, one
  // whose far end is gone and that only awaits its peer's end makes room for a new peer.
  server->set_reclaim([this] { return relay_.reclaim(); });
  server->adopt(std::move(fd));
  {
    std::lock_guard lock(mutex_);
    servers_.push_back(server);
  }
  server->start();
  return ntohs(a.sin_port);
}

void ClientForwarding::take(platform::RawConnection c, const std::string& host, std::uint16_t port,
                            const std::weak_ptr<platform::RawServer>& listener) {
  const std::string id = util::new_uuid_v4();
  auto link = relay_.open(
      id,
      [this](DesktopMessage& m, const std::shared_ptr<RoomWaiter>& room) {
        auto session = closing_ ? nullptr : RemoteDesktopService::of(app_).active_queue();
        return session ? session->offer(m, room) : Offered::gone;
      },
      [this] {
        auto session = closing_ ? nullptr : RemoteDesktopService::of(app_).active_queue();
        return session && !session->closed();
      });
  relay_.attach(link, std::move(c.fd), std::move(c.budget), std::move(c.bytes),
                msg::PfOpen{id, host, port},
                [this, listener] { end_forward(listener); });
}

void ClientForwarding::end_forward(const std::weak_ptr<platform::RawServer>& listener) {
  std::shared_ptr<platform::RawServer> ended;
  {
    std::lock_guard lock(mutex_);
    for (auto it = servers_.begin(); it != servers_.end(); ++it)
      if (*it == listener.lock()) {
        ended = std::move(*it);
        servers_.erase(it);
        break;
      }
  }
  // On the relay thread, which the facility's thread never waits for.
  if (ended) ended->stop();
}

void ClientForwarding::deliver(const std::string& id, std::string_view data_base64) {
  std::string bytes;
  try {
    bytes = util::base64_decode(data_base64);
  } catch (const util::Error&) {
    return;
  }
  relay_.deliver(id, std::move(bytes));
}

void ClientForwarding::closed_by_host(const std::string& id) { relay_.close(id); }

void ClientForwarding::stop_all() {
  std::vector<std::shared_ptr<platform::RawServer>> servers;
  {
    std::lock_guard lock(mutex_);
    servers.swap(servers_);
  }
  for (auto& server : servers) server->stop();
  relay_.close_all();
}

std::size_t ClientForwarding::open_count() { return relay_.open_count(); }

}  // namespace halcyra::remote_desktop
