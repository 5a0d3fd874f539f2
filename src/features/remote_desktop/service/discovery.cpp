#include "features/remote_desktop/service/discovery.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/app.hpp"
#include "features/remote_desktop/service/host.hpp"
#include "features/remote_desktop/service/settings.hpp"
#include "platform/serve/broadcast_socket.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace halcyra::remote_desktop {
namespace {

constexpr std::uint64_t kVisibleMs = 12'000;

std::string find_local_mac() {
  std::error_code ec;
  std::vector<std::filesystem::path> adapters;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net", ec))
    adapters.push_back(entry.path());
  std::sort(adapters.begin(), adapters.end());
  for (const auto& adapter : adapters) {
    if (adapter.filename() == "lo") continue;
    try {
      std::string text(util::trim_unicode(util::read_file(adapter / "address")));
      std::size_t digits = 0, zeros = 0;
      for (char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c))) {
          ++digits;
          if (c == '0') ++zeros;
        }
      }
      if (digits == 12 && zeros != 12) return text;
    } catch (const std::exception&) {
    }
  }
  return "";
}

}  // namespace

std::string rd_local_mac() {
  static const std::string mac = find_local_mac();
  return mac;
}

std::string write_announcement(const RemoteDesktopSettings& settings, const std::string& mac) {
  return std::string(kDiscoveryMagic) +
         json::dump(json::encode(Announce{settings.deviceId, settings.deviceName,
                                          settings.listenPort, mac}));
}

std::optional<DiscoveredHost> parse_announcement(std::string_view datagram,
                                                 const std::string& source_ip) {
  if (!util::is_valid_utf8(datagram)) return std::nullopt;
  if (datagram.size() < kDiscoveryMagic.size() || datagram.substr(0, 5) != kDiscoveryMagic)
    return std::nullopt;
  if (datagram == kDiscoveryProbe) return std::nullopt;
  if (source_ip == "0.0.0.0" || source_ip == "::") return std::nullopt;
  Announce announce;
  try {
    json::ParseOptions options;
    options.keep_duplicates = true;
    announce = json::decode<Announce>(json::parse(datagram.substr(5), options));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (announce.port == 0 || announce.id.empty()) return std::nullopt;
  return DiscoveredHost{announce.id,   announce.name.empty() ? source_ip : announce.name,
                        source_ip,     announce.port,
                        announce.mac,  static_cast<std::uint64_t>(
                                           std::max<std::int64_t>(0, util::unix_millis()))};
}

LanDiscovery& LanDiscovery::of(app::App& app) { return app.state_or_make<LanDiscovery>(app); }

LanDiscovery::~LanDiscovery() {
  closing_ = true;
  reconsider();
  if (closing_wake_.valid()) {
    const std::uint64_t one = 1;
    (void)!::write(closing_wake_.get(), &one, sizeof one);
  }
  workers_.stop();
  if (fd_ >= 0) ::close(fd_);
}

void LanDiscovery::ensure() {
  // One start at a time: a second first call waits for the first and finds it started,
  // instead of failing to bind the port the first one holds.
  std::lock_guard starting(start_mutex_);
  {
    std::lock_guard lock(mutex_);
    if (started_) return;
  }
  platform::BroadcastSocket socket = platform::open_broadcast_socket(kDiscoveryPort);
  if (socket.failure == platform::BroadcastSocket::Failure::Bind) {
    std::string text = "局域网发现不可用: " + util::os_error_text(socket.error);
    std::lock_guard lock(mutex_);
    started_ = true;
    service_error_ = text;
    throw util::Error(text);
  }
  if (socket.failure == platform::BroadcastSocket::Failure::Broadcast)
    throw util::Error("打开广播失败: " + util::os_error_text(socket.error));
  {
    std::lock_guard lock(mutex_);
    started_ = true;
    service_error_.reset();
    fd_ = socket.fd.release();
  }
  closing_wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  workers_.spawn([this] { receive_loop(); });
  workers_.spawn([this] { announce_loop(); });
}

void LanDiscovery::reconsider() {
  {
    std::lock_guard lock(wake_mutex_);
    ++changes_;
  }
  woken_.notify_all();
}

void LanDiscovery::receive_loop() {
  std::vector<char> buffer(2048, 0);
  auto& host = RemoteDesktopService::of(app_);
  while (!closing_) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {closing_wake_.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) <= 0 || p[0].revents == 0) continue;
    sockaddr_in source{};
    socklen_t length = sizeof source;
    ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0,
                           reinterpret_cast<sockaddr*>(&source), &length);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n < 0) return;
    std::string_view datagram(buffer.data(), static_cast<std::size_t>(n));
    if (datagram == kDiscoveryProbe) {
      if (!host.host_online()) continue;
      try {
        std::string answer = write_announcement(SettingsStore::of(app_).load(), rd_local_mac());
        ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&source),
                 length);
      } catch (const std::exception&) {
      }
      continue;
    }
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &source.sin_addr, ip, sizeof ip);
    auto found = parse_announcement(datagram, ip);
    if (!found) continue;
    try {
      if (found->id == SettingsStore::of(app_).load().deviceId) continue;  // our own
    } catch (const std::exception&) {
    }
    record(std::move(*found));
  }
}

void LanDiscovery::announce_loop() {
  auto& host = RemoteDesktopService::of(app_);
  while (!closing_) {
    std::uint64_t seen;
    {
      std::lock_guard lock(wake_mutex_);
      seen = changes_;
    }
    const bool online = host.host_online();
    if (online) {
      try {
        std::string text = write_announcement(SettingsStore::of(app_).load(), rd_local_mac());
        (void)platform::send_broadcast(fd_, text, kDiscoveryPort);
      } catch (const std::exception&) {
      }
    }
    // The next announcement is due only while the host is online; offline, only its start
    // (or the end) wakes the thread.
    std::unique_lock lock(wake_mutex_);
    const auto changed = [&] { return closing_ || changes_ != seen; };
    if (online) woken_.wait_for(lock, announce_interval, changed);
    else woken_.wait(lock, changed);
  }
}

json::Json LanDiscovery::scan() {
  try {
    ensure();
  } catch (const util::Error&) {
    // the scan works without the responder, even when another program holds the port
  }
  platform::BroadcastSocket socket = platform::open_broadcast_socket(0);
  if (socket.failure == platform::BroadcastSocket::Failure::Bind)
    throw util::Error("扫描端口失败: " + util::os_error_text(socket.error));
  if (socket.failure == platform::BroadcastSocket::Failure::Broadcast)
    throw util::Error("打开广播失败: " + util::os_error_text(socket.error));
  const int fd = socket.fd.get();
  if (!platform::send_broadcast(fd, kDiscoveryProbe, kDiscoveryPort))
    throw util::Error("发送扫描失败: " + util::os_error_text(errno));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
  std::optional<std::string> own_id;
  try {
    own_id = SettingsStore::of(app_).load().deviceId;
  } catch (const std::exception&) {
  }
  std::vector<char> buffer(2048, 0);
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    sockaddr_in source{};
    socklen_t length = sizeof source;
    ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0,
                           reinterpret_cast<sockaddr*>(&source), &length);
    if (n < 0) break;
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &source.sin_addr, ip, sizeof ip);
    auto found =
        parse_announcement(std::string_view(buffer.data(), static_cast<std::size_t>(n)), ip);
    if (!found || (own_id && found->id == *own_id)) continue;
    record(std::move(*found));
  }
  return RemoteDesktopService::of(app_).state_view()["peers"];
}

void LanDiscovery::record(DiscoveredHost host) {
  {
    std::lock_guard lock(mutex_);
    discovered_[host.id] = std::move(host);
  }
  RemoteDesktopService::of(app_).emit_state();
}

std::string LanDiscovery::discovered_mac(const std::string& text) {
  std::lock_guard lock(mutex_);
  for (const auto& [id, host] : discovered_)
    if (host.id == text || host.host == text) return host.mac;
  return "";
}

json::Json LanDiscovery::visible_peers(const std::string& own_id) {
  const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(0, util::unix_millis()));
  std::vector<DiscoveredHost> visible;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, h] : discovered_) {
      const std::uint64_t age = now > h.lastSeen ? now - h.lastSeen : 0;
      if (age <= kVisibleMs && id != own_id) visible.push_back(h);
    }
  }
  std::stable_sort(visible.begin(), visible.end(),
                   [](const auto& a, const auto& b) { return a.name < b.name; });
  return json::encode(visible);
}

std::optional<std::string> LanDiscovery::service_error() {
  std::lock_guard lock(mutex_);
  return service_error_;
}

}  // namespace halcyra::remote_desktop
