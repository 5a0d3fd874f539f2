#include "features/ssh_client/forward.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/libssh.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <list>

#include "app/app.hpp"
#include "app/log.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/text.hpp"

namespace halcyra::ssh_client {

namespace {

using namespace std::chrono_literals;

const char kSuccessReply[] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
const char kRefusedReply[] = {5, 5, 0, 1, 0, 0, 0, 0, 0, 0};
const char kUnsupportedReply[] = {5, 7, 0, 1, 0, 0, 0, 0, 0, 0};

bool read_exact(int fd, char* out, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::recv(fd, out + got, size - got, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

bool write_all(int fd, const char* data, std::size_t size) {
  std::size_t sent = 0;
  while (sent < size) {
    ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// A connection waiting for its channel.
struct Pending {
  int fd;
  std::string host;
  std::uint16_t port;
  bool socks;
};

// A connection being relayed.
struct Relay {
  int fd;
  ssh_channel channel;
  bool local_eof = false;   // the client has stopped sending
  bool remote_eof = false;  // the channel has stopped sending
};

}  // namespace

std::optional<SocksTarget> socks5_handshake(int fd) {
  unsigned char head[2];
  if (!read_exact(fd, reinterpret_cast<char*>(head), 2) || head[0] != 5) return std::nullopt;
  std::string methods(head[1], '\0');
  if (!methods.empty() && !read_exact(fd, methods.data(), methods.size())) return std::nullopt;
  // Only "no authentication" is offered by this relay; a client without it is told so.
  if (methods.find('\0') == std::string::npos) {
    const char none[] = {5, static_cast<char>(0xFF)};
    write_all(fd, none, 2);
    return std::nullopt;
  }
  const char chosen[] = {5, 0};
  if (!write_all(fd, chosen, 2)) return std::nullopt;
  unsigned char request[4];
  if (!read_exact(fd, reinterpret_cast<char*>(request), 4)) return std::nullopt;
  if (request[0] != 5 || request[1] != 1) {
    write_all(fd, kUnsupportedReply, sizeof kUnsupportedReply);
    return std::nullopt;
  }
  SocksTarget target;
  if (request[3] == 1) {
    unsigned char a[4];
    if (!read_exact(fd, reinterpret_cast<char*>(a), 4)) return std::nullopt;
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, a, text, sizeof text);
    target.host = text;
  } else if (request[3] == 3) {
    unsigned char length = 0;
    if (!read_exact(fd, reinterpret_cast<char*>(&length), 1)) return std::nullopt;
    std::string name(length, '\0');
    if (length && !read_exact(fd, name.data(), length)) return std::nullopt;
    if (util::to_valid_utf8(name) != name) return std::nullopt;
    target.host = name;
  } else if (request[3] == 4) {
    unsigned char a[16];
    if (!read_exact(fd, reinterpret_cast<char*>(a), 16)) return std::nullopt;
    char text[INET6_ADDRSTRLEN];
    ::inet_ntop(AF_INET6, a, text, sizeof text);
    target.host = text;
  } else {
    return std::nullopt;
  }
  unsigned char port[2];
  if (!read_exact(fd, reinterpret_cast<char*>(port), 2)) return std::nullopt;
  target.port = static_cast<std::uint16_t>((port[0] << 8) | port[1]);
  return target;
}

struct ForwardRegistry::Run {
  ForwardRow rule;
  SshConnection connection;
  int listener = -1;
  std::atomic<bool> stop{false};
  std::atomic<bool> ended{false};
  std::mutex mutex;
  std::deque<Pending> queue;
  std::list<int> greeting;  // sockets still in their SOCKS5 exchange
  struct Greeter {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Greeter> greeters;  // owner thread only
  std::thread owner;
};

ForwardRegistry& ForwardRegistry::of(app::App& app) {
  bool fresh = !app.has_state<ForwardRegistry>();
  ForwardRegistry& registry = app.state_or_make<ForwardRegistry>();
  if (fresh) app.on_shutdown([&registry] { registry.stop_all(); });
  return registry;
}

ForwardRegistry::~ForwardRegistry() { stop_all(); }

void ForwardRegistry::stop_all() {
  std::vector<std::shared_ptr<Run>> all;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    all.swap(all_);
    runs_.clear();
  }
  for (auto& run : all) {
    run->stop = true;
    if (run->owner.joinable()) run->owner.join();
  }
}

void ForwardRegistry::stop(const std::string& rule_id) {
  std::shared_ptr<Run> run;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = runs_.find(rule_id);
    if (it == runs_.end()) return;
    run = std::move(it->second);
    runs_.erase(it);
  }
  run->stop = true;
}

bool ForwardRegistry::running(const std::string& rule_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return runs_.count(rule_id) != 0;
}

void ForwardRegistry::remove_if(const std::string& rule_id, const Run* run) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = runs_.find(rule_id);
  if (it != runs_.end() && it->second.get() == run) runs_.erase(it);
}

namespace {

int bind_listener(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  std::string where = "无法监听 " + host + ":" + std::to_string(port) + ": ";
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), std::to_string(port).c_str(),
                         &hints, &found);
  if (rc != 0) throw util::Error(where + ::gai_strerror(rc));
  if (!found) throw util::Error(where + "could not resolve to any address");
  std::string cause = "could not resolve to any address";
  int fd = -1;
  for (addrinfo* a = found; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      cause = util::os_error_text(errno);
      continue;
    }
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 128) == 0) break;
    cause = util::os_error_text(errno);
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  if (fd < 0) throw util::Error(where + cause);
  return fd;
}

// Moves what is ready in both directions; false once the relay is over.
bool pump(Relay& r) {
  char buffer[8192];
  bool busy = false;
  if (!r.local_eof) {
    ssize_t n = ::recv(r.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      if (ssh_channel_write(r.channel, buffer, static_cast<std::uint32_t>(n)) == SSH_ERROR)
        return false;
      busy = true;
    } else if (n == 0) {
      r.local_eof = true;
      ssh_channel_send_eof(r.channel);
    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return false;
    }
  }
  if (!r.remote_eof) {
    int n = ssh_channel_read_nonblocking(r.channel, buffer, sizeof buffer, 0);
    if (n == SSH_ERROR) return false;
    if (n > 0) {
      if (!write_all(r.fd, buffer, static_cast<std::size_t>(n))) return false;
      busy = true;
    } else if (ssh_channel_is_eof(r.channel) || ssh_channel_is_closed(r.channel)) {
      r.remote_eof = true;
      ::shutdown(r.fd, SHUT_WR);
    }
  }
  (void)busy;
  return !(r.local_eof && r.remote_eof);
}

}  // namespace

void ForwardRegistry::start(const ForwardRow& rule, SshConnection connection) {
  auto run = std::make_shared<Run>();
  run->rule = rule;
  run->listener = bind_listener(rule.listen_host, rule.listen_port);
  run->connection = std::move(connection);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto it = runs_.find(rule.id); it != runs_.end()) it->second->stop = true;
    runs_[rule.id] = run;
    std::erase_if(all_, [](const std::shared_ptr<Run>& r) {
      if (!r->ended || !r->owner.joinable()) return false;
      r->owner.join();
      return true;
    });
    all_.push_back(run);
  }
  Run* self = run.get();
  run->owner = std::thread([this, self] {
    ssh_session session = self->connection.session->handle();
    std::list<Relay> relays;
    while (true) {
      if (self->stop && self->listener >= 0) {
        // The port is free at once; connections still greeting are cut short.
        ::close(self->listener);
        self->listener = -1;
        std::lock_guard<std::mutex> lock(self->mutex);
        for (int fd : self->greeting) ::shutdown(fd, SHUT_RDWR);
      }
      if (self->listener >= 0) {
        int fd = ::accept4(self->listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          if (self->rule.kind == "dynamic") {
            std::lock_guard<std::mutex> lock(self->mutex);
            auto slot = self->greeting.insert(self->greeting.end(), fd);
            auto done = std::make_shared<std::atomic<bool>>(false);
            std::erase_if(self->greeters, [](Run::Greeter& g) {
              if (!g.done->load()) return false;
              g.thread.join();
              return true;
            });
            self->greeters.push_back({std::thread([self, fd, slot, done] {
                                        auto target = socks5_handshake(fd);
                                        std::lock_guard<std::mutex> lock(self->mutex);
                                        self->greeting.erase(slot);
                                        if (target)
                                          self->queue.push_back(
                                              {fd, target->host, target->port, true});
                                        else
                                          ::close(fd);
                                        done->store(true);
                                      }),
                                      done});
          } else if (self->rule.target_host && self->rule.target_port) {
            std::lock_guard<std::mutex> lock(self->mutex);
            self->queue.push_back({fd, *self->rule.target_host, *self->rule.target_port, false});
          } else {
            ::close(fd);
          }
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          self->stop = true;
        }
      }
      std::deque<Pending> ready;
      bool greeting_left = false;
      {
        std::lock_guard<std::mutex> lock(self->mutex);
        ready.swap(self->queue);
        greeting_left = !self->greeting.empty();
      }
      for (Pending& p : ready) {
        ssh_channel channel = ssh_channel_new(session);
        if (!channel || ssh_channel_open_forward(channel, p.host.c_str(), p.port, "127.0.0.1",
                                                 0) != SSH_OK) {
          app::log::warn(std::string("端口转发打开通道失败: ") + ssh_get_error(session));
          if (channel) ssh_channel_free(channel);
          if (p.socks) (void)::send(p.fd, kRefusedReply, sizeof kRefusedReply,
                                    MSG_NOSIGNAL | MSG_DONTWAIT);
          ::close(p.fd);
          continue;
        }
        if (p.socks && !write_all(p.fd, kSuccessReply, sizeof kSuccessReply)) {
          ssh_channel_free(channel);
          ::close(p.fd);
          continue;
        }
        relays.push_back({p.fd, channel});
      }
      for (auto it = relays.begin(); it != relays.end();) {
        if (pump(*it)) {
          ++it;
          continue;
        }
        ::close(it->fd);
        ssh_channel_close(it->channel);
        ssh_channel_free(it->channel);
        it = relays.erase(it);
      }
      if (self->listener < 0 && !greeting_left && ready.empty()) break;
      std::vector<pollfd> fds;
      if (self->listener >= 0) fds.push_back({self->listener, POLLIN, 0});
      for (Relay& r : relays)
        if (!r.local_eof) fds.push_back({r.fd, POLLIN, 0});
      ::poll(fds.data(), fds.size(), relays.empty() ? 20 : 2);
    }
    for (Relay& r : relays) {
      ::close(r.fd);
      ssh_channel_free(r.channel);
    }
    for (Run::Greeter& g : self->greeters) g.thread.join();
    self->connection.session->disconnect("forward closed");
    remove_if(self->rule.id, self);
    self->ended = true;
  });
}

}  // namespace halcyra::ssh_client
