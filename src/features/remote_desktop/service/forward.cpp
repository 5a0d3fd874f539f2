#include "features/remote_desktop/service/forward.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "app/app.hpp"
#include "features/remote_desktop/service/host.hpp"
#include "platform/send_all.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"

namespace halcyra::remote_desktop {

bool ByteBlockQueue::push(std::string block) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  blocks_.push_back(std::move(block));
  changed_.notify_all();
  return true;
}

std::optional<std::string> ByteBlockQueue::pop() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return closed_ || !blocks_.empty(); });
  if (blocks_.empty()) return std::nullopt;
  std::string block = std::move(blocks_.front());
  blocks_.pop_front();
  return block;
}

void ByteBlockQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

namespace {

// Connects to the first address of host:port that accepts within the time limit; -1 with the
// last failure's text otherwise. Gives up early once `cancelled` is set.
int connect_target(const std::string& host, std::uint16_t port,
                   std::chrono::milliseconds timeout, const std::atomic<bool>& cancelled,
                   std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    error = rc == EAI_SYSTEM ? util::os_error_text(errno) : ::gai_strerror(rc);
    return -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int connected = -1;
  error = util::os_error_text(ECONNREFUSED);
  for (addrinfo* a = found; a && connected < 0 && !cancelled; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      error = util::os_error_text(errno);
      continue;
    }
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      // Waited in short slices, so that the end of the session is noticed.
      while (!cancelled) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          errno = ETIMEDOUT;
          break;
        }
        pollfd p{fd, POLLOUT, 0};
        int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        if (ready == 0) continue;
        int so_error = 0;
        socklen_t length = sizeof so_error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &length);
        rc = so_error == 0 ? 0 : -1;
        errno = so_error;
        break;
      }
      if (cancelled) errno = ECANCELED;
    }
    if (rc == 0) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      connected = fd;
    } else {
      error = util::os_error_text(errno);
      ::close(fd);
    }
  }
  ::freeaddrinfo(found);
  return connected;
}

}  // namespace

HostForwarding& HostForwarding::of(app::App& app) { return app.state_or_make<HostForwarding>(); }

HostForwarding::~HostForwarding() { stop_all(); }

void HostForwarding::open_target(const std::string& id, const std::string& host,
                                 std::uint16_t port, std::shared_ptr<OutgoingQueue> session) {
  auto connection = std::make_shared<Connection>();
  std::shared_ptr<Connection> replaced;
  {
    std::lock_guard lock(mutex_);
    auto& slot = connections_[id];
    replaced = std::move(slot);
    slot = connection;
  }
  if (replaced) replaced->end();
  tasks_.spawn([this, id, host, port, connection, session = std::move(session),
                timeout = connect_timeout] {
    std::string error;
    int fd = connect_target(host, port, timeout, connection->ended, error);
    if (fd < 0) {
      if (forget(id, connection)) {
        session->push(msg::Error{"端口转发连接失败: " + error});
        session->push(msg::PfClose{id});
      }
      return;
    }
    relay(id, connection, fd, session);
  });
}

void HostForwarding::relay(const std::string& id, std::shared_ptr<Connection> connection, int fd,
                           std::shared_ptr<OutgoingQueue> session) {
  // The socket is closed once both directions are done with it.
  struct Socket {
    HostForwarding& owner;
    int fd;
    ~Socket() {
      owner.tasks_.untrack(fd);
      ::close(fd);
    }
  };
  std::shared_ptr<Socket> socket(new Socket{*this, fd});
  tasks_.track(fd);
  // Checked after tracking: a stop that came before saw no socket to shut down.
  if (connection->ended) return;
  tasks_.spawn([connection, socket] {
    while (auto block = connection->queue->pop())
      if (!platform::send_all(socket->fd, *block)) break;
    // Closed by the viewer or the session's end: what was queued is out, the target is done.
    ::shutdown(socket->fd, SHUT_RDWR);
  });
  char buffer[kForwardReadBlock];
  while (true) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view bytes(buffer, static_cast<std::size_t>(n));
    if (!session->push(msg::PfData{id, util::base64_encode(bytes)})) {
      forget(id, connection);  // the session is gone
      return;
    }
  }
  // The target ended its side: the viewer hears of it unless it closed the id itself.
  if (forget(id, connection)) session->push(msg::PfClose{id});
}

bool HostForwarding::forget(const std::string& id, const std::shared_ptr<Connection>& connection) {
  bool removed = false;
  {
    std::lock_guard lock(mutex_);
    auto it = connections_.find(id);
    if (it != connections_.end() && it->second == connection) {
      connections_.erase(it);
      removed = true;
    }
  }
  connection->end();
  return removed;
}

void HostForwarding::accept(const std::string& id, std::string_view data_base64) {
  std::string bytes;
  try {
    bytes = util::base64_decode(data_base64);
  } catch (const util::Error&) {
    return;
  }
  std::lock_guard lock(mutex_);
  auto it = connections_.find(id);
  if (it != connections_.end()) it->second->queue->push(std::move(bytes));
}

void HostForwarding::close(const std::string& id) {
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(mutex_);
    auto it = connections_.find(id);
    if (it == connections_.end()) return;
    connection = std::move(it->second);
    connections_.erase(it);
  }
  connection->end();
}

void HostForwarding::stop_all() {
  std::map<std::string, std::shared_ptr<Connection>> connections;
  {
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  for (auto& [id, connection] : connections) connection->end();
  tasks_.stop();
}

std::size_t HostForwarding::open_count() {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

}  // namespace halcyra::remote_desktop
