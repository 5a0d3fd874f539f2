#include "features/remote_desktop/service/client_forward.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "app/app.hpp"
#include "features/remote_desktop/service/host.hpp"
#include "platform/send_all.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"
#include "platform/connection_server.hpp"
#include "platform/loopback_listener.hpp"
#include "util/unique_fd.hpp"

namespace halcyra::remote_desktop {

ClientForwarding& ClientForwarding::of(app::App& app) {
  return app.state_or_make<ClientForwarding>(app);
}

ClientForwarding::ClientForwarding(app::App& app) : app_(app) {
  // Threads stop talking to the session once the application goes; they are joined when
  // this goes.
  app.on_shutdown([this] {
    closing_ = true;
    stop_all();
  });
}

ClientForwarding::Connection::~Connection() {
  if (fd >= 0) ::close(fd);
}

ClientForwarding::~ClientForwarding() {
  stop_all();
  tasks_.stop();
}

std::uint16_t ClientForwarding::start(std::uint16_t local_port, const std::string& host,
                                      std::uint16_t port) {
  if (util::trim_unicode(host).empty() || port == 0) throw util::Error("转发目标无效");
  int fd = platform::listen_on_loopback(local_port, 16);
  if (fd < 0) {
    const int error = errno;
    throw util::Error("监听 127.0.0.1:" + std::to_string(local_port) +
                      " 失败: " + util::os_error_text(error));
  }
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // The connection facility accepts; a plain forward takes each connection at once (the far
  // side may speak first), and its announcement, which can wait for the session's queue, runs
  // in a thread of its own.
  auto self = std::make_shared<std::weak_ptr<platform::RawServer>>();
  auto server = std::make_shared<platform::RawServer>(
      [](std::string_view) { return platform::FirstMessage::Complete; },
      [this, host, port, self](platform::RawConnection c) { take(std::move(c), host, port, *self); },
      [this](std::function<void()> job) { tasks_.spawn(std::move(job)); });
  *self = server;
  server->adopt(util::UniqueFd(fd));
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
  auto connection = std::make_shared<Connection>();
  connection->fd = c.fd.release();
  if (closing_ ||
      !RemoteDesktopService::of(app_).send_to_active_session(msg::PfOpen{id, host, port})) {
    // No session takes the connection: this forward ends and its port is released, from
    // another thread, since stopping waits for this call.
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
    if (ended) tasks_.spawn([ended] { ended->stop(); });
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (auto old = connections_.find(id); old != connections_.end()) old->second->queue->close();
    connections_[id] = connection;
  }
  if (!c.bytes.empty())
    RemoteDesktopService::of(app_).send_to_active_session(msg::PfData{id, util::base64_encode(c.bytes)});
  serve(id, connection);
}

void ClientForwarding::serve(const std::string& id, std::shared_ptr<Connection> connection) {
  tasks_.track(connection->fd);
  // Writer: the host's bytes to the local connection.
  tasks_.spawn([connection] {
    while (auto block = connection->queue->pop()) {
      if (!platform::send_all(connection->fd, *block)) return;
    }
    ::shutdown(connection->fd, SHUT_WR);
  });
  // Reader: the local connection's bytes to the host, paced by the session's queue.
  tasks_.spawn([this, id, connection] {
    std::string buffer(kForwardReadBlock, '\0');
    auto& service = RemoteDesktopService::of(app_);
    while (true) {
      const ssize_t n = ::recv(connection->fd, buffer.data(), buffer.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || closing_) break;
      if (!service.send_to_active_session(msg::PfData{
              id, util::base64_encode(std::string_view(buffer.data(), static_cast<std::size_t>(n)))})) {
        tasks_.untrack(connection->fd);
        return;
      }
    }
    if (!closing_) service.send_to_active_session(msg::PfClose{id});
    {
      std::lock_guard lock(mutex_);
      if (auto it = connections_.find(id); it != connections_.end() && it->second == connection) {
        it->second->queue->close();
        connections_.erase(it);
      }
    }
    tasks_.untrack(connection->fd);
  });
}

void ClientForwarding::deliver(const std::string& id, std::string_view data_base64) {
  std::string bytes;
  try {
    bytes = util::base64_decode(data_base64);
  } catch (const util::Error&) {
    return;
  }
  std::lock_guard lock(mutex_);
  if (auto it = connections_.find(id); it != connections_.end()) it->second->queue->push(std::move(bytes));
}

void ClientForwarding::closed_by_host(const std::string& id) {
  std::lock_guard lock(mutex_);
  if (auto it = connections_.find(id); it != connections_.end()) {
    it->second->queue->close();
    connections_.erase(it);
  }
}

void ClientForwarding::stop_all() {
  std::map<std::string, std::shared_ptr<Connection>> ended;
  std::vector<std::shared_ptr<platform::RawServer>> servers;
  {
    std::lock_guard lock(mutex_);
    ended.swap(connections_);
    servers.swap(servers_);
  }
  for (auto& server : servers) server->stop();
  for (auto& [id, c] : ended) {
    c->queue->close();
    ::shutdown(c->fd, SHUT_RDWR);
  }
}

std::size_t ClientForwarding::open_count() {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

}  // namespace halcyra::remote_desktop
