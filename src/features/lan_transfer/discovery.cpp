#include "features/lan_transfer/discovery.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "features/lan_transfer/peer_client.hpp"
#include "features/lan_transfer/server.hpp"
#include "features/lan_transfer/sessions.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"

namespace halcyra::lan_transfer {

namespace {

constexpr std::size_t kDatagramLimit = 4096;
constexpr const char* kDefaultGroup = "224.0.0.167";

std::optional<in_addr> parse_ipv4(const std::string& text) {
  in_addr address{};
  // inet_pton accepts the dotted quad only (no "1.2.3" shorthand).
  if (::inet_pton(AF_INET, text.c_str(), &address) != 1) return std::nullopt;
  return address;
}

}  // namespace

MulticastDto build_multicast_dto(const LocalTransferSettings& settings, bool announce) {
  auto self = register_dto_from_settings(settings);
  return MulticastDto{self.alias, self.version,  self.device_model, self.device_type,
                      self.fingerprint, self.port, self.protocol,   self.download,
                      announce,   announce};
}

void send_multicast_announcement(const LocalTransferSettings& settings) {
  std::string body = json::dump(json::encode(build_multicast_dto(settings, true)));
  auto group = parse_ipv4(settings.multicast_group);
  if (!group) throw util::Error("组播地址无效: invalid IPv4 address syntax");
  for (int wait_ms : {100, 500, 2000}) {
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) util::throw_os_error(errno, "创建 UDP socket 失败: ");
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(settings.port);
    target.sin_addr = *group;
    if (::sendto(fd, body.data(), body.size(), 0, reinterpret_cast<sockaddr*>(&target),
                 sizeof target) < 0) {
      int error = errno;
      ::close(fd);
      util::throw_os_error(error, "发送 UDP 广播失败: ");
    }
    ::close(fd);
  }
}

bool AnnouncementGate::take(Bucket& bucket, std::size_t burst,
                            std::chrono::milliseconds interval, Clock::time_point now) {
  double gained = std::chrono::duration<double, std::milli>(now - bucket.last).count() /
                  double(std::max<std::int64_t>(1, interval.count()));
  bucket.tokens = std::min(double(burst), bucket.tokens + std::max(0.0, gained));
  bucket.last = now;
  if (bucket.tokens < 1) return false;
  bucket.tokens -= 1;
  return true;
}

bool AnnouncementGate::admit(const std::string& source, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!all_started_) {
    all_ = Bucket{double(limits_.all_burst), now};
    all_started_ = true;
  }
  auto found = sources_.find(source);
  if (found == sources_.end()) {
    if (sources_.size() >= limits_.remembered) {
      // A source whose bucket has filled up again is no different from a new one.
      auto refill = limits_.per_source_interval * std::int64_t(limits_.per_source_burst);
      std::erase_if(sources_, [&](const auto& entry) { return now - entry.second.last >= refill; });
      if (sources_.size() >= limits_.remembered) return false;
    }
    found = sources_.emplace(source, Bucket{double(limits_.per_source_burst), now}).first;
  }
  if (!take(found->second, limits_.per_source_burst, limits_.per_source_interval, now))
    return false;
  return take(all_, limits_.all_burst, limits_.all_interval, now);
}

bool AnnouncementGate::first_answer(const std::string& fingerprint, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = answered_.find(fingerprint);
  if (found != answered_.end()) {
    if (now - found->second < limits_.answer_again_after) return false;
    found->second = now;
    return true;
  }
  if (answered_.size() >= limits_.remembered) {
    std::erase_if(answered_, [&](const auto& entry) {
      return now - entry.second >= limits_.answer_again_after;
    });
    if (answered_.size() >= limits_.remembered) return false;
  }
  answered_.emplace(fingerprint, now);
  return true;
}

void AnnouncementGate::forget_answer(const std::string& fingerprint) {
  std::lock_guard<std::mutex> lock(mutex_);
  answered_.erase(fingerprint);
}

AnnouncementAnswers::AnnouncementAnswers(const AnnouncementLimits& limits)
    : gate(limits),
      pool_("lan-register", std::max<std::size_t>(1, limits.registering),
            std::max<std::size_t>(1, limits.registrations_waiting)) {}

AnnouncementAnswers::~AnnouncementAnswers() {
  open_->store(false);  // what still waits is dropped; the pool's end waits for the rest
}

bool AnnouncementAnswers::submit(std::function<void()> registration) {
  return pool_.submit([open = open_, registration = std::move(registration)] {
    if (open->load()) registration();
  });
}

void handle_announcement(LanStores& stores, const LocalTransferSettings& settings,
                         std::string_view datagram, const std::string& sender_ip,
                         AnnouncementAnswers& answers) {
  MulticastDto dto;
  try {
    dto = json::decode<MulticastDto>(
        json::parse(datagram, json::ParseOptions{.keep_duplicates = true}));
  } catch (const std::exception&) {
    return;
  }
  if (dto.fingerprint == settings.fingerprint) return;
  auto now = AnnouncementGate::Clock::now();
  if (!answers.gate.admit(sender_ip, now)) return;
  RegisterDto info{dto.alias, dto.version, dto.device_model, dto.device_type,
                   dto.fingerprint, dto.port, dto.protocol, dto.download};
  auto device = nearby_device_from_register(info, sender_ip, "multicast", settings.port,
                                            settings.https);
  try {
    stores.devices->upsert(device);
  } catch (const util::Error&) {
  }
  bool announces = dto.announcement.value_or(false) || dto.announce.value_or(false);
  if (!announces || !stores.receiving->load() || !answers.gate.first_answer(dto.fingerprint, now))
    return;
  // The answer goes to the address the datagram came from, at the port of its server.
  bool made = answers.submit([host = sender_ip, port = device.port, https = device.https,
                               settings] { register_with_peer(host, port, https, settings); });
  if (!made) answers.gate.forget_answer(dto.fingerprint);
}

DiscoveryListener::~DiscoveryListener() { stop(); }

bool DiscoveryListener::running() {
  std::lock_guard<std::mutex> lock(mutex_);
  return flag_ && flag_->on.load();
}

void DiscoveryListener::start(app::App& app, const LocalTransferSettings& settings,
                              const AnnouncementLimits& limits) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (flag_ && flag_->on.load()) return;
  // A listener that ended by itself (its port was taken) is collected before a new start.
  if (thread_.joinable()) thread_.join();
  auto run_state = std::make_shared<Run>();
  run_state->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!run_state->wake.valid()) util::throw_os_error(errno, "无法启动局域网发现: ");
  flag_ = run_state;
  thread_ = std::thread([stores = LanStores::of(app), settings, limits, flag = flag_] {
    run(stores, settings, limits, flag);
  });
}

void DiscoveryListener::stop() {
  std::thread ending;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (flag_) {
      flag_->on.store(false);
      const std::uint64_t one = 1;
      (void)!::write(flag_->wake.get(), &one, sizeof one);
    }
    flag_.reset();
    ending = std::move(thread_);
  }
  if (ending.joinable()) ending.join();
}

void DiscoveryListener::run(LanStores stores, LocalTransferSettings settings,
                            AnnouncementLimits limits, std::shared_ptr<Run> flag) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(settings.port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) ::close(fd);
    flag->on.store(false);  // a later start may try again
    return;
  }
  ip_mreq membership{};
  membership.imr_multiaddr = parse_ipv4(settings.multicast_group)
                                 .value_or(*parse_ipv4(kDefaultGroup));
  membership.imr_interface.s_addr = htonl(INADDR_ANY);
  ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership);
  char buffer[kDatagramLimit + 1];
  AnnouncementAnswers answers(limits);
  while (flag->on.load()) {
    sockaddr_in sender{};
    socklen_t length = sizeof sender;
    ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender),
                           &length);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Nothing waits: sleep until a datagram comes or the stop.
      pollfd fds[2] = {{fd, POLLIN, 0}, {flag->wake.get(), POLLIN, 0}};
      (void)::poll(fds, 2, -1);
      continue;
    }
    if (n < 0 || std::size_t(n) > kDatagramLimit) continue;  // an error or too long
    char text[INET_ADDRSTRLEN];
    if (!::inet_ntop(AF_INET, &sender.sin_addr, text, sizeof text)) continue;
    handle_announcement(stores, settings, std::string_view(buffer, std::size_t(n)), text,
                        answers);
  }
  ::close(fd);
}

}  // namespace halcyra::lan_transfer
