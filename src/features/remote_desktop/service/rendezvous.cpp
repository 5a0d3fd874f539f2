#include "features/remote_desktop/service/rendezvous.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <cstring>
#include <exception>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/app.hpp"
#include "app/log.hpp"
#include "app/setup.hpp"
#include "json/json.hpp"
#include "platform/digest.hpp"
#include "platform/secrets.hpp"
#include "features/remote_desktop/service/host.hpp"
#include "features/remote_desktop/service/settings.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/text.hpp"
#include "util/files.hpp"

namespace halcyra::remote_desktop {
namespace {

constexpr std::size_t kLineLimit = 8192;
constexpr const char* kOffline = "对方不在线";
constexpr const char* kTaken = "设备 ID 已被其他主机注册";

void no_delay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool says_go(const std::string& line) { return line.find("\"go\"") != std::string::npos; }

// The address a connected socket's peer has, empty when unknown.
std::string peer_address(int fd) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return {};
  char text[INET6_ADDRSTRLEN] = {};
  if (peer.ss_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr, text, sizeof text);
  else if (peer.ss_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, text, sizeof text);
  return text;
}

// The viewer's address as the server's "go" line gives it; empty when it gives none.
std::string relayed_peer(const std::string& line) {
  try {
    json::Json go = json::parse(line);
    if (const json::Json* p = go.is_object() ? json::find_member(go, "peer") : nullptr;
        p && p->is_string())
      return p->get<std::string>();
  } catch (const std::exception&) {
  }
  return {};
}

std::string error_line(std::string_view message) {
  json::Json line = json::Json::object();
  line["op"] = "error";
  line["message"] = std::string(message);
  return json::dump(line);
}

// Copies one direction until its end; then lets the other side know nothing more comes.
void pump(int from, int to) {
  char buffer[8192];
  while (true) {
    ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) ::shutdown(from, SHUT_RDWR), ::shutdown(to, SHUT_RDWR);
      else ::shutdown(to, SHUT_WR);
      return;
    }
    std::size_t sent = 0;
    while (sent < static_cast<std::size_t>(n)) {
      ssize_t w = ::send(to, buffer + sent, static_cast<std::size_t>(n) - sent, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ::shutdown(from, SHUT_RDWR);
        ::shutdown(to, SHUT_RDWR);
        return;
      }
      sent += static_cast<std::size_t>(w);
    }
  }
}

}  // namespace

void send_id_line(int fd, std::string_view text) {
  std::string line(text);
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw util::Error("发送 ID 消息失败: " + util::os_error_text(errno));
    if (n == 0) throw util::Error("发送 ID 消息失败: failed to write whole buffer");
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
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
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(port) > 65535)
    throw util::Error("连接 ID 服务器失败: invalid port value");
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
  no_delay(fd);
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

// ---- the service --------------------------------------------------------------------------

Rendezvous& Rendezvous::of(app::App& app) { return app.state_or_make<Rendezvous>(app); }

Rendezvous::~Rendezvous() {
  closing_ = true;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, slot] : waiting_) {
      std::lock_guard slot_lock(slot->mutex);
      slot->replaced = true;
      slot->changed.notify_all();
    }
  }
  workers_.stop();
}

void Rendezvous::start() {
  if (started_.exchange(true)) return;
  workers_.spawn([this] { server_loop(); });
  workers_.spawn([this] { registration_loop(); });
}

namespace {

// Sleeps in short steps so that the end of the application is not held up.
void pause_for(std::chrono::milliseconds total, const std::atomic<bool>& closing) {
  auto until = std::chrono::steady_clock::now() + total;
  while (!closing && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(
        std::chrono::milliseconds(50), total));
}

bool run_id_server(app::App& app) {
  // The settings are a cached copy after the first read, so looking often costs little.
  try {
    return SettingsStore::of(app).load().runIdServer;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

int Rendezvous::slice() const {
  // Waits are cut short so that the end of the application is not held up.
  return static_cast<int>(std::min<std::chrono::milliseconds>(timings.settings_poll,
                                                             std::chrono::milliseconds(100))
                              .count());
}

void Rendezvous::server_loop() {
  while (!closing_) {
    if (!run_id_server(app_)) {
      pause_for(timings.settings_poll, closing_);
      continue;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(timings.server_port);
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 64) != 0) {
      std::string text = "监听 " + std::to_string(timings.server_port) + " 失败: " +
                         util::os_error_text(errno);
      if (fd >= 0) ::close(fd);
      app_.emit("remote-desktop:error", json::Json("ID 服务器: " + text));
      pause_for(timings.bind_retry, closing_);
      continue;
    }
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    server_port_ = ntohs(bound.sin_port);
    app::log::info("ID 服务器已监听 " + std::to_string(server_port_));
    while (!closing_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, slice()) > 0) {
        int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
          workers_.track(client);
          workers_.spawn([this, client] { serve_connection(client); });
        }
      }
      if (!run_id_server(app_)) break;
    }
    server_port_ = 0;
    ::close(fd);
  }
}

void Rendezvous::serve_connection(int fd) {
  std::optional<int> handed_over;
  try {
    no_delay(fd);
    std::string line = read_id_line(fd);
    json::Json request;
    try {
      request = json::parse(line);
    } catch (const std::exception& e) {
      throw util::Error(std::string("ID 消息无法解析: ") + e.what());
    }
    std::string op, id, secret;
    if (request.is_object()) {
      if (auto* v = json::find_member(request, "op"); v && v->is_string()) op = v->get<std::string>();
      if (auto* v = json::find_member(request, "id"); v && v->is_string()) id = v->get<std::string>();
      if (auto* v = json::find_member(request, "secret"); v && v->is_string())
        secret = v->get<std::string>();
    }
    if (id.empty()) throw util::Error("缺少设备 ID");
    if (op == "register") {
      serve_registration(fd, id, secret);
    } else if (op == "relay") {
      serve_relay(fd, id);
      workers_.untrack(fd);
      return;  // the connection now belongs to the waiting registration
    } else {
      throw util::Error("不认识的 ID 操作");
    }
  } catch (const std::exception& e) {
    app::log::info(std::string("ID 连接结束: ") + e.what());
  }
  workers_.untrack(fd);
  ::close(fd);
}

namespace {

// Only a digest of each host's secret is kept: the file proves ownership without holding
// anything a reader could register with.
std::string secret_digest(const std::string& secret) { return platform::sha256_hex(secret); }

}  // namespace

std::filesystem::path Rendezvous::owners_file() const {
  return app_.paths().data_dir() / "remote-desktop" / "id-owners.json";
}

void Rendezvous::load_owners() {
  if (owners_loaded_) return;
  owners_loaded_ = true;
  std::ifstream in(owners_file());
  if (!in) return;
  try {
    const json::Json value = json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
    if (!value.is_object()) return;
    for (auto it = value.begin(); it != value.end(); ++it)
      if (it.value().is_string()) owners_[it.key()] = it.value().get<std::string>();
  } catch (const std::exception& e) {
    app::log::warn(std::string("读取 ID 归属失败: ") + e.what());
  }
}

void Rendezvous::store_owners() {
  json::Json value = json::Json::object();
  for (const auto& [id, digest] : owners_) value[id] = digest;
  const auto file = owners_file();
  try {
    app::create_private_folder(file.parent_path());
    util::replace_file_atomically(file, json::dump(value), true);
  } catch (const std::exception& e) {
    app::log::warn(std::string("保存 ID 归属失败: ") + e.what());
  }
}

void Rendezvous::serve_registration(int fd, const std::string& id, const std::string& secret) {
  auto slot = std::make_shared<Slot>();
  std::shared_ptr<Slot> replaced;
  bool taken = false;
  {
    std::lock_guard lock(mutex_);
    load_owners();
    const std::string proof = secret.empty() ? std::string() : secret_digest(secret);
    auto owner = owners_.find(id);
    if (owner != owners_.end() && owner->second != proof) {
      taken = true;
    } else {
      if (owner == owners_.end() && !secret.empty()) {
        owners_[id] = proof;
        store_owners();
      }
      auto& entry = waiting_[id];
      replaced = std::move(entry);
      entry = slot;
    }
  }
  if (taken) {
    send_id_line(fd, error_line(kTaken));
    throw util::Error(kTaken);
  }
  if (replaced) {
    std::lock_guard lock(replaced->mutex);
    replaced->replaced = true;
    replaced->changed.notify_all();
  }
  // Waits for a client, watching the host's connection: a host that went away leaves the
  // registry at once instead of swallowing the next client.
  int client = -1;
  while (true) {
    {
      std::unique_lock lock(slot->mutex);
      slot->changed.wait_for(lock, std::chrono::milliseconds(200),
                             [&] { return slot->client || slot->replaced; });
      if (slot->client) {
        client = *slot->client;
        break;
      }
      if (slot->replaced) {
        slot->receiver_gone = true;
        throw util::Error("注册连接已被替换");
      }
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) {
      char c;
      if (::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) {
        std::unique_lock lock(slot->mutex);
        if (!slot->client) {
          slot->receiver_gone = true;
          lock.unlock();
          std::lock_guard registry(mutex_);
          if (auto it = waiting_.find(id); it != waiting_.end() && it->second == slot)
            waiting_.erase(it);
          throw util::Error("ID 连接已关闭");
        }
        client = *slot->client;
        break;
      }
    }
  }
  workers_.track(client);
  try {
    // The host learns where the viewer connects from: its wait after wrong passwords is the
    // viewer's own, not one shared by everyone who comes through this server.
    json::Json go = json::Json::object();
    go["op"] = "go";
    go["peer"] = peer_address(client);
    send_id_line(fd, json::dump(go));
    send_id_line(client, R"({"op":"go"})");
  } catch (...) {
    workers_.untrack(client);
    ::close(client);
    throw;
  }
  std::thread back([fd, client] { pump(client, fd); });
  pump(fd, client);
  back.join();
  workers_.untrack(client);
  ::close(client);
}

void Rendezvous::serve_relay(int fd, const std::string& id) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mutex_);
    if (auto it = waiting_.find(id); it != waiting_.end()) {
      slot = std::move(it->second);
      waiting_.erase(it);
    }
  }
  if (!slot) {
    send_id_line(fd, error_line(kOffline));
    throw util::Error(kOffline);
  }
  std::lock_guard lock(slot->mutex);
  if (slot->receiver_gone || slot->replaced) throw util::Error("对方注册已失效");
  slot->client = fd;
  slot->changed.notify_all();
}

// ---- the host's registration ---------------------------------------------------------------

std::string Rendezvous::host_secret() {
  std::lock_guard lock(mutex_);
  if (!secret_) {
    auto folder = app_.paths().data_dir() / "remote-desktop";
    app::create_private_folder(folder);
    auto key = platform::load_or_create_secret_key(folder / "rendezvous.key");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (auto b : key) {
      text += kHex[b >> 4];
      text += kHex[b & 0x0f];
    }
    secret_ = text;
  }
  return *secret_;
}

void Rendezvous::registration_loop() {
  auto& host = RemoteDesktopService::of(app_);
  while (!closing_) {
    std::string note;
    try {
      const RemoteDesktopSettings settings = SettingsStore::of(app_).load();
      const std::string server(util::trim_unicode(settings.idServer));
      if (!server.empty() && host.host_online()) {
        int fd = connect_id_server(server);
        workers_.track(fd);
        try {
          no_delay(fd);
          json::Json line = json::Json::object();
          line["op"] = "register";
          line["id"] = settings.deviceId;
          line["name"] = settings.deviceName;
          line["secret"] = host_secret();
          send_id_line(fd, json::dump(line));
          bool watch_fired = false;
          while (!closing_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, slice()) > 0) break;
            RemoteDesktopSettings now;
            try {
              now = SettingsStore::of(app_).load();
            } catch (const std::exception&) {
              watch_fired = true;
              break;
            }
            if (!host.host_online() || now.idServer != settings.idServer ||
                now.deviceId != settings.deviceId) {
              watch_fired = true;
              break;
            }
          }
          if (!watch_fired && !closing_) {
            std::string answer = read_id_line(fd);
            if (says_go(answer)) {
              try {
                host.accept_desktop_handshake(fd, server, relayed_peer(answer));
              } catch (const std::exception& e) {
                app::log::info(std::string("中继会话结束: ") + e.what());
              }
            } else {
              note = answer;
            }
          }
        } catch (const std::exception& e) {
          note = e.what();
        }
        workers_.untrack(fd);
        ::close(fd);
      }
    } catch (const std::exception& e) {
      note = e.what();
    }
    if (!note.empty()) app::log::info("ID 注册: " + note);
    pause_for(timings.registration_pause, closing_);
  }
}

}  // namespace halcyra::remote_desktop
